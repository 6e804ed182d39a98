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

if [ "${CI:-}" = "true" ]; then
  echo "grid_top_k_bench: not run in CI" >&2
  exit 0
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=${1:-3}
py=/usr/bin/python3
need=()
"$py" -c 'import faiss' 2>/dev/null || need+=(python3-faiss)
"$py" -c 'import numpy' 2>/dev/null || need+=(python3-numpy)
if [ ${#need[@]} -gt 0 ]; then
  echo "grid_top_k_bench: installing ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi
# Ours and FAISS on the same number of threads: our pool's width, FAISS's
# OpenMP and its BLAS's.
width=${KORVEL_WIDTH_THREADS:-8}
[[ $width =~ ^[0-9]+$ ]] || { echo "grid_top_k_bench: KORVEL_WIDTH_THREADS holds '$width'" >&2; exit 1; }
export KORVEL_WIDTH_THREADS=$width OMP_NUM_THREADS=$width OPENBLAS_NUM_THREADS=$width
IFS=, read -r -a sizes <<<"${GRID_TOPK_N:-50000,100000,200000}"
for n in "${sizes[@]}"; do
  [[ $n =~ ^[0-9]+$ ]] || { echo "grid_top_k_bench: GRID_TOPK_N holds '$n'" >&2; exit 1; }
done
dir=$(mktemp -d "${GRID_TOPK_DIR:-/tmp}/grid_top_k_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$root/elixir"
LC_ALL=C.UTF-8 MIX_ENV=test mix run "$here/grid_top_k_bench.exs" "$dir" "$rounds" "$py" "$here/grid_top_k_peer.py" "${sizes[@]}"
