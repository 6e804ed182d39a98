#!/usr/bin/env bash
# Store upkeep beside fio, alternating in rounds (bench/store/store_upkeep_bench.cpp):
# relocation of ids one per fourth page with the belt emptied beside fio
# reading those pages (read:12k, 4 KiB, depth 64, O_DIRECT, io_uring) and
# writing them packed (goal 0.7x); 1 MiB lock-free appends with the log
# runway on (1 s margin) beside the same without it (goal 0.8x), fio writing
# the bytes twice printed as the floor. The last lines are the ratios.
#
# Usage: bench/store/store_upkeep_bench.sh [path/to/store_upkeep_bench] [benchmark flags, e.g. --rounds=5]
#   STORE_UPKEEP_BENCH_DIR  where the logs go (default: beside the binary); it
#                           must take O_DIRECT, so not tmpfs
#   STORE_UPKEEP_BENCH_MIB  the three log sizes in MiB, comma-separated
#                           (default 32,64,128; 1024 holds 65,536 ids)
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude store_upkeep_bench "$@"
peer_install fio fio
peer_list STORE_UPKEEP_BENCH_MIB 32,64,128
peer_load
STORE_UPKEEP_BENCH_MIB=$(IFS=,; echo "${peer_sizes[*]}") STORE_UPKEEP_BENCH_DIR=${STORE_UPKEEP_BENCH_DIR:-$bench_bin_dir} \
  "$bench_bin" "${bench_args[@]}"
