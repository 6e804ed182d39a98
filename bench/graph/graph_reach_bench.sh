#!/usr/bin/env bash
# Warm reachability over power-law fat images beside igraph's BFS (Debian's
# python3-igraph) and networkx's (python3-networkx) on the same edge list, in
# alternating rounds (bench/graph/graph_reach_bench.cpp); the ratio lines compare
# against the goal of 2x igraph. A second run disarms the belt and compares
# the cold traversal's node pages per second with fio's random reads of the
# image (goal 0.8x in every round).
#
# Usage: bench/graph/graph_reach_bench.sh [path/to/graph_reach_bench]
#   GRAPH_REACH_SIZES, GRAPH_REACH_ROUNDS, GRAPH_REACH_DIR, GRAPH_COLD_SLICES:
#   see the program. GRAPH_REACH_COLD_ONLY=1 runs the cold traversal alone.
# Installs the peers when they are missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude graph_reach_bench "$@"
python=${GRAPH_REACH_PYTHON:-/usr/bin/python3}
peer_python=$python peer_need python3-igraph:igraph python3-networkx:networkx fio
if [ "${GRAPH_REACH_COLD_ONLY:-}" != "1" ]; then
  GRAPH_REACH_PYTHON=$python GRAPH_REACH_PEER="$bench_root/bench/graph/graph_reach_peer.py" "$bench_bin" "${bench_args[@]}"
fi
# The cold traversal with the belt disarmed, beside fio.
GRAPH_COLD=1 KORVEL_FIFO_RES_BYTES=0 "$bench_bin" "${bench_args[@]}"
