#!/usr/bin/env bash
# The adjacency fold and the pack build beside their peers, in alternating
# rounds (bench/graph/coloc_fold_bench.cpp): the pack build beside fio's I/O floor,
# the degree fold's pack reads beside fio's sequential reads of the same
# pack in the fold's shape, and the four kernels beside igraph (python3-igraph, run by
# bench/graph/coloc_igraph_peer.py) on the same edges. The goal lines come last.
#
# Usage: bench/graph/coloc_fold_bench.sh [--quick] [path/to/coloc_fold_bench]
#   --quick: 1M edges, one round.
#   COLOC_FOLD_SIZES, COLOC_FOLD_ROUNDS, COLOC_FOLD_DIR, COLOC_FOLD_KERNELS_ONLY:
#   see the program.
# Installs fio and python3-igraph when they are missing. Never run in CI.
set -euo pipefail

if [ "${1:-}" = "--quick" ]; then
  shift
  export COLOC_FOLD_SIZES=1000000 COLOC_FOLD_ROUNDS=1
fi
. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude coloc_fold_bench "$@"
peer_need fio python3-igraph:igraph
"$bench_bin" "${bench_args[@]}"
