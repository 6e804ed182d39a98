#!/usr/bin/env bash
# The value histogram and the edge-destination counts over a belt-resident
# log of edges beside a plain multi-threaded u64 sweep of the same bytes
# (goal for the histogram: at least 60 % of its bytes per second), and the
# edge-destination counts beside DuckDB running the same GROUP BY over the
# same pairs in memory at our pool's width (goal: at least DuckDB's speed; the
# last lines), and the join count over a log of node records beside DuckDB's
# join count over the same records and ids (goal: at least DuckDB's speed), at
# three sizes, alternating in rounds (bench/scan/edge_scan_bench.cpp).
#
# Usage: bench/scan/edge_scan_bench.sh [path/to/edge_scan_bench] [benchmark flags, e.g. --rounds=7]
#   EDGE_SCAN_BENCH_DIR       where the logs go (default /tmp); it must take O_DIRECT.
#   EDGE_SCAN_BENCH_MILLIONS  three edge counts in millions (default 1,2,4; 50 for the figure the
#                             edge counts are judged by)
#   EDGE_SCAN_BENCH_TOMBSTONES 1: 1 % of the ids tombstoned after the edges (the scans judge every edge)
#   EDGE_SCAN_BENCH_TWO_READS 1: also the counts made to read a tombstoned log twice (a same-binary "before")
# Installs node and npm when they are missing and the peer's pinned npm
# package into bench/column/column_peer/node_modules (git-ignored). Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude edge_scan_bench "$@"
peer_npm "$bench_root/bench/column/column_peer" @duckdb/node-api
exec "$bench_bin" "${bench_args[@]}"
