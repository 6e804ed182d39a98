#!/usr/bin/env bash
# Sidecar load of a weight file beside fio reading the same file the same way
# (the loader's block size and depth), into ordinary and into huge pages,
# alternating in rounds (bench/snn/spikel_sidecar_bench.cpp); the last lines are
# the ratios against the goal of 80 % of fio's bandwidth.
#
# Usage: bench/snn/spikel_sidecar_bench.sh [path/to/spikel_sidecar_bench] [benchmark flags, e.g. --rounds=7]
#   SIDECAR_BENCH_DIR  where the file goes (default: beside the benchmark
#                      binary); it must take O_DIRECT, so not tmpfs.
#   SIDECAR_BENCH_MIB  its size in MiB (default 256)
# Installs fio when it is missing, and reserves huge pages for fio's buffers
# for the run when this user may (vm.nr_hugepages is put back at exit).
# Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude spikel_sidecar_bench "$@"
peer_install fio fio
peer_mib SIDECAR_BENCH_MIB 256
peer_random_file "${SIDECAR_BENCH_DIR:-$bench_bin_dir}" w1.bin "$peer_bytes"
# fio's buffer, as the loader reads: chunks of the smallest power of two
# (4096 at least) that cuts the file into at most 64, all in flight; in 2 MiB
# pages, with slack for fio's alignment.
chunk=4096
while [ $(((peer_bytes + chunk - 1) / chunk)) -gt 64 ]; do chunk=$((chunk * 2)); done
buffer=$(((peer_bytes + chunk - 1) / chunk * chunk))
peer_reserve_hugepages $(((buffer + (2 << 20) - 1) / (2 << 20) + 2))
SPIKEL_SIDECAR_FILE=$peer_file "$bench_bin" "${bench_args[@]}"
