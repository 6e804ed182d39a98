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
peer_install node nodejs
peer_install npm npm
peer=$bench_root/bench/column/column_peer
if [ ! -d "$peer/node_modules/@duckdb/node-api" ]; then
  echo "column_count_bench: installing the peer" >&2
  (cd "$peer" && npm install --no-audit --no-fund --no-package-lock >&2)
fi
COLUMN_COUNT_BENCH_DIR=${COLUMN_COUNT_BENCH_DIR:-$(dirname "$bench_bin")} exec "$bench_bin" "${bench_args[@]}"
