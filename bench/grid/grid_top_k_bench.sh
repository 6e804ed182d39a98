#!/usr/bin/env bash
# Exact wide-vector top-k, warm: an 8-engine grid store of n random vectors
# of d = 768 (n = 50,000, 100,000, 200,000 by default), k = 10, q = 1, 16 and
# 64 queries per call, queries/s beside FAISS IndexFlatL2 (Debian
# python3-faiss, as many threads as ours) on the same vectors, rounds alternating
# (bench/grid/grid_top_k_bench.exs). An answer counts only when its ids are a
# numpy brute force's and its distances the scalar fused multiply-add loop's
# (bench/grid/grid_top_k_peer.py). Goals: >= 1.5x FAISS at q = 1 and 16, >= 1.0x
# at q = 64.
#
# Usage: bench/grid/grid_top_k_bench.sh [rounds]
#   GRID_TOPK_DIR  where the stores and vectors go (default /tmp)
#   GRID_TOPK_N    the store sizes (default 50000,100000,200000)
#   KORVEL_WIDTH_THREADS  threads of ours and of FAISS (default 8)
# Installs python3-faiss and python3-numpy when missing. Never run in CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common/peer_common.sh"
peer_script_prelude grid_top_k_bench
rounds=${1:-3}
py=/usr/bin/python3
peer_need python3-faiss:faiss python3-numpy:numpy
# Ours and FAISS on the same number of threads: our pool's width, FAISS's
# OpenMP and its BLAS's.
width=${KORVEL_WIDTH_THREADS:-8}
[[ $width =~ ^[0-9]+$ ]] || { echo "grid_top_k_bench: KORVEL_WIDTH_THREADS holds '$width'" >&2; exit 1; }
export KORVEL_WIDTH_THREADS=$width OMP_NUM_THREADS=$width OPENBLAS_NUM_THREADS=$width
peer_list GRID_TOPK_N 50000,100000,200000
peer_temp_dir "${GRID_TOPK_DIR:-/tmp}"
cd "$bench_root/elixir"
LC_ALL=C.UTF-8 MIX_ENV=test mix run "$here/grid_top_k_bench.exs" "$peer_dir" "$rounds" "$py" "$here/grid_top_k_peer.py" \
  "${peer_sizes[@]}"
