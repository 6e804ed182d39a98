#!/usr/bin/env bash
# The full build of an arith image from a log of 50 million node records,
# beside fio reading the same log bytes (--rw=read --bs=1M --iodepth=64
# --direct=1), alternating in rounds (bench/store/arith_build_bench.cpp); the last
# line is the ratio of the build's time to fio's. The build's rows also carry
# containers per second (items_per_second) and its peak resident memory
# beside the RAM budget (peak_rss_MiB, ram_budget_MiB).
#
# Usage: bench/store/arith_build_bench.sh [path/to/arith_build_bench] [benchmark flags, e.g. --rounds=5]
#   ARITH_BUILD_BENCH_DIR       where the log goes (default: beside the
#                               benchmark binary); it must take O_DIRECT, so
#                               not tmpfs, and hold about 10 GB while the
#                               build runs (log, spills, image)
#   ARITH_BUILD_BENCH_MILLIONS  containers in millions (default 50)
#   KORVEL_COLOC_RAM_BUDGET     the build's RAM budget (default 8 GiB)
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude arith_build_bench "$@"
peer_install fio fio
ARITH_BUILD_BENCH_DIR=${ARITH_BUILD_BENCH_DIR:-$bench_bin_dir} "$bench_bin" "${bench_args[@]}"
