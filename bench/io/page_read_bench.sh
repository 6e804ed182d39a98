#!/usr/bin/env bash
# Random 4 KiB O_DIRECT page reads through read_pages_batch (belt disarmed)
# beside fio reading the same file the same way at queue depths 64, 128 and
# 256, alternating in rounds (bench/io/page_read_bench.cpp); the last lines are
# the ratios against the goal of 85 % of fio's reads per second.
#
# Usage: bench/io/page_read_bench.sh [path/to/page_read_bench] [benchmark flags, e.g. --rounds=7]
#   PAGE_READ_BENCH_DIR  where the file goes (default: beside the benchmark
#                        binary); it must take O_DIRECT, so not tmpfs.
#   PAGE_READ_BENCH_MIB  its size in MiB (default 1024, at least 32: each call
#                        draws 4096 distinct pages from at least twice as many)
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude page_read_bench "$@"
peer_install fio fio
peer_mib PAGE_READ_BENCH_MIB 1024
if [ "$peer_bytes" -lt $((32 * 1024 * 1024)) ]; then
  echo "page_read_bench: PAGE_READ_BENCH_MIB must be at least 32" >&2
  exit 1
fi
peer_random_file "${PAGE_READ_BENCH_DIR:-$bench_bin_dir}" pages.bin "$peer_bytes"
PAGE_READ_BENCH_FILE=$peer_file "$bench_bin" "${bench_args[@]}"
