#!/usr/bin/env bash
# The caller's own instructions in a token's layer products, whole and cut,
# apart from their jobs': gemm_kernels_bench's BM_LayersSerial under
# callgrind over GEMM_TOKEN_LAYERS layers (default 2), counted only inside
# the layers' calls (its two passes: a layer's figure is their mean). On the pool the jobs' share runs on every worker at
# once and the caller's does not, so the caller's share is what a batch
# costs beyond its products. Never run in CI.
#
# Usage: bench/forward/layers_serial_callgrind.sh [BINARY]
set -euo pipefail
. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude gemm_kernels_bench "$@"
peer_install valgrind valgrind
out=$(mktemp -d)
peer_on_exit "rm -rf '$out'"
layers=${GEMM_TOKEN_LAYERS:-2}
for c in 0 1; do
  calls=token_layers
  [ "$c" = 1 ] && calls=cut_layers
  GEMM_TOKEN_LAYERS=$layers valgrind --tool=callgrind --callgrind-out-file="$out/cg.$c" \
    --toggle-collect="*$calls*" "$bench_bin" --benchmark_filter="BM_LayersSerial/$c" \
    --benchmark_min_time=0.01 --rounds=1 >/dev/null 2>&1
  total=$(callgrind_annotate "$out/cg.$c" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  jobs=$(callgrind_annotate --inclusive=yes --threshold=100 "$out/cg.$c" 2>/dev/null |
    awk '/serial_jobs_run/ && !seen {gsub(",", "", $1); print $1; seen = 1}')
  what=whole
  [ "$c" = 1 ] && what="cut (rank 0 of 2)"
  echo "$what, $layers layers: $(( (total - jobs) / (2 * layers) )) instructions a layer on the caller, $(( jobs / (2 * layers) )) in its jobs"
done
