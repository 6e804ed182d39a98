#!/usr/bin/env bash
# Models in, at three sizes of a generated safetensors directory (BF16
# tensors of up to 64 MiB, random bytes), rounds alternating ours and the
# peers on the same files in one run (bench/ingest/ingest_models_bench.exs):
# - model_export_read_at/3 in 64 MiB ranges over every tensor beside
#   numpy.memmap copies of the same tensors from a cold page cache (goal >=
#   1.0x) and fio --direct=1 --ioengine=io_uring reading as read_at does
#   (256 KiB reads, 32 in flight) (goal >= 0.85);
#   a round counts only when the SHA-256 of the bytes both sides read agree;
# - ssi_stream_backbone/7 of every tensor into two weight-graph stores beside
#   fio reading the model and writing as many bytes as the stores took (goal
#   >= 0.7 of fio's rate); a round counts only when every tensor was written.
#
# Usage: bench/ingest/ingest_models_bench.sh [rounds]
#   INGEST_BENCH_DIR   where the models and stores go (default /tmp); it must take O_DIRECT
#   INGEST_BENCH_MIB   the model sizes in MiB (default 64,256,1024; add 4096 for the figure
#                      the goals are judged by). One size's model and stores are on disk at a
#                      time, about twice the model at the peak (the model, then its two stores
#                      or fio's file of as many bytes): 8 GiB for 4096
#   INGEST_BENCH_SSI_MIB  the largest model ssi_stream_backbone is run on (default: every
#                      size); a larger model runs the read_at rows only and takes the model's
#                      own size on disk (4 GiB for 4096 with INGEST_BENCH_SSI_MIB=1024)
# Installs fio and python3-numpy when missing. Never run in CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/ingest_setup.sh"
ingest_setup ingest_models_bench 64,256,1024 fio python3-numpy:numpy
rounds=${1:-3}
ingest_each ingest_model "$here/ingest_models_bench.exs" "$ingest_dir" "$rounds" "$py" "$here/ingest_models_peer.py" \
  "${INGEST_BENCH_SSI_MIB:-0}"
