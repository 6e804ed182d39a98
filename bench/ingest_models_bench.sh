#!/usr/bin/env bash
# Models in, at three sizes of a generated safetensors directory (BF16
# tensors of up to 64 MiB, random bytes), rounds alternating ours and the
# peers on the same files in one run (bench/ingest_models_bench.exs):
# - model_export_read_at/3 in 64 MiB ranges over every tensor beside
#   numpy.memmap copies of the same tensors from a cold page cache (goal >=
#   1.0x) and fio --direct=1 --ioengine=io_uring reading as read_at does
#   (256 KiB reads, 32 in flight) (goal >= 0.8);
#   a round counts only when the SHA-256 of the bytes both sides read agree;
# - ssi_stream_backbone/7 of every tensor into two weight-graph stores beside
#   fio reading the model and writing as many bytes as the stores took (goal
#   >= 0.5 of fio's rate); a round counts only when every tensor was written.
#
# Usage: bench/ingest_models_bench.sh [rounds]
#   INGEST_BENCH_DIR   where the models and stores go (default /tmp); it must take O_DIRECT
#   INGEST_BENCH_MIB   three model sizes in MiB (default 64,256,1024; 4096 for the figure
#                      the goals are judged by)
# Installs fio and python3-numpy when missing. Never run in CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer_common.sh"
peer_script_prelude ingest_models_bench
root=$bench_root
rounds=${1:-3}
py=/usr/bin/python3
peer_need fio python3-numpy:numpy
dir=$(mktemp -d "${INGEST_BENCH_DIR:-/tmp}/ingest_models_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
IFS=, read -r -a sizes <<<"${INGEST_BENCH_MIB:-64,256,1024}"
models=()
for mib in "${sizes[@]}"; do
  [[ $mib =~ ^[0-9]+$ ]] && [ "$mib" -gt 0 ] || { echo "ingest_models_bench: INGEST_BENCH_MIB holds '$mib'" >&2; exit 1; }
  mkdir -p "$dir/model_$mib"
  "$py" "$here/ingest_models_writer.py" "$dir/model_$mib" "$mib"
  models+=("$dir/model_$mib")
done
cd "$root/elixir"
LC_ALL=C.UTF-8 MIX_ENV=test mix run "$here/ingest_models_bench.exs" "$dir" "$rounds" "$py" "$here/ingest_models_peer.py" \
  "${models[@]}"
