#!/usr/bin/env bash
# Whole BFS walks over Barabasi-Albert graphs in four fat images, node-local
# and over two simulated nodes, beside igraph's BFS (Debian's python3-igraph)
# on the same edge list (bench/graph/partition_walk_bench.cpp); then the same walk
# cold (belt disarmed) beside fio's random reads of an image; then the
# partition by disk and the cluster route beside memcpy.
#
# Usage: bench/graph/partition_walk_bench.sh [path/to/partition_walk_bench] [--quick]
#   --quick: 1M edges, one round. WALK_SIZES, WALK_ROUNDS, WALK_DIR, WALK_COLD_SLICES,
#   WALK_PARTITION_MIB: see the program. Installs the peers when missing.
#   Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude partition_walk_bench "$@"
python=${WALK_PYTHON:-/usr/bin/python3}
peer_python=$python peer_need python3-igraph:igraph fio
partition_mib=${WALK_PARTITION_MIB:-64,256,1024}
for a in "${bench_args[@]}"; do [ "$a" = "--quick" ] && partition_mib=${WALK_PARTITION_MIB:-256}; done
WALK_PYTHON=$python WALK_PEER="$bench_root/bench/graph/graph_reach_peer.py" "$bench_bin" "${bench_args[@]}"
WALK_COLD=1 KORVEL_FIFO_RES_BYTES=0 "$bench_bin" "${bench_args[@]}"
WALK_PARTITION=1 WALK_PARTITION_MIB=$partition_mib "$bench_bin" "${bench_args[@]}"
