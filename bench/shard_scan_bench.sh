#!/usr/bin/env bash
# The count and histogram scans over a belt-resident dense image beside a
# plain multi-threaded u64 sweep of the same bytes (goal: at least 60 % of
# its bytes per second), and the cold count with the belt disarmed beside fio
# reading the image file (--rw=read --bs=1M --iodepth=64 --direct=1; goal at
# least 80 %), alternating in rounds (bench/shard_scan_bench.cpp).
#
# Usage: bench/shard_scan_bench.sh [path/to/shard_scan_bench] [benchmark flags, e.g. --rounds=7]
#   SHARD_SCAN_BENCH_DIR       where the store goes (default /tmp); it must
#                              take O_DIRECT.
#   SHARD_SCAN_BENCH_MILLIONS  containers in millions (default 16; 100 for the
#                              figure the scans are judged by)
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/peer_common.sh"
peer_prelude shard_scan_bench "$@"
peer_install fio fio
"$bench_bin" "${bench_args[@]}"
