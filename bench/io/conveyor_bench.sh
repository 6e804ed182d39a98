#!/usr/bin/env bash
# The I/O conveyor's sequential O_DIRECT sweep beside fio reading the same file
# the same way, alternating in rounds (bench/io/conveyor_bench.cpp); the last
# lines are the ratios against the goal of 90 % of fio's bandwidth.
#
# Usage: bench/io/conveyor_bench.sh [path/to/conveyor_bench] [benchmark flags, e.g. --rounds=7]
#   CONVEYOR_BENCH_DIR  where the file goes (default: beside the benchmark
#                       binary); it must take O_DIRECT, so not tmpfs.
#   CONVEYOR_BENCH_MIB  its size in MiB (default 1024)
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude conveyor_bench "$@"
peer_install fio fio
peer_mib CONVEYOR_BENCH_MIB 1024
peer_random_file "${CONVEYOR_BENCH_DIR:-$bench_bin_dir}" sweep.bin "$peer_bytes"
CONVEYOR_BENCH_FILE=$peer_file "$bench_bin" "${bench_args[@]}"
