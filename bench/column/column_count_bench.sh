#!/usr/bin/env bash
# The column-backed count of `value > x` beside DuckDB running
# SELECT count(*) FROM t WHERE v > x on the same values in memory, alternating
# in rounds (bench/column/column_count_bench.cpp); the last line is the ratio of rows
# per second against the goal of at least DuckDB's speed.
#
# Usage: bench/column/column_count_bench.sh [path/to/column_count_bench] [benchmark flags, e.g. --rounds=7]
#   COLUMN_COUNT_BENCH_ROWS  rows of the column (default 100000000)
#   COLUMN_COUNT_BENCH_DIR   where the column store goes (default: beside the
#                            benchmark binary)
# Installs node and npm when they are missing and the peer's pinned npm
# package into bench/column/column_peer/node_modules (git-ignored). Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude column_count_bench "$@"
peer_npm "$bench_root/bench/column/column_peer" @duckdb/node-api
COLUMN_COUNT_BENCH_DIR=${COLUMN_COUNT_BENCH_DIR:-$bench_bin_dir} exec "$bench_bin" "${bench_args[@]}"
