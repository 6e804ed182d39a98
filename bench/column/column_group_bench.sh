#!/usr/bin/env bash
# The column-backed group count (two digit specs, 100 groups) and grouped sum
# (1,000 groups) beside DuckDB running the same GROUP BY over the same values
# in memory at our pool's width, alternating in rounds, at three row counts
# (bench/column/column_group_bench.cpp); the last lines are the ratios of rows per
# second against the goal of at least DuckDB's speed.
#
# Usage: bench/column/column_group_bench.sh [path/to/column_group_bench] [benchmark flags, e.g. --rounds=7]
#   COLUMN_GROUP_BENCH_ROWS  the three row counts (default 1000000,10000000,100000000)
#   COLUMN_GROUP_BENCH_DIR   where the column stores go (default: beside the
#                            benchmark binary)
# Installs node and npm when they are missing and the peer's pinned npm
# package into bench/column/column_peer/node_modules (git-ignored). Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude column_group_bench "$@"
peer_npm "$bench_root/bench/column/column_peer" @duckdb/node-api
COLUMN_GROUP_BENCH_DIR=${COLUMN_GROUP_BENCH_DIR:-$bench_bin_dir} exec "$bench_bin" "${bench_args[@]}"
