#!/usr/bin/env bash
# The value histogram and the edge-destination counts over a belt-resident
# log of edges beside a plain multi-threaded u64 sweep of the same bytes
# (goal for the histogram: at least 60 % of its bytes per second), at three
# sizes, alternating in rounds (bench/edge_scan_bench.cpp).
#
# Usage: bench/edge_scan_bench.sh [path/to/edge_scan_bench] [benchmark flags, e.g. --rounds=7]
#   EDGE_SCAN_BENCH_DIR       where the logs go (default /tmp); it must take O_DIRECT.
#   EDGE_SCAN_BENCH_MILLIONS  three edge counts in millions (default 1,4,16; 50 for the figure the
#                             edge counts are judged by)
# Never run in CI.
set -euo pipefail

. "$(dirname "$0")/peer_common.sh"
peer_prelude edge_scan_bench "$@"
"$bench_bin" "${bench_args[@]}"
