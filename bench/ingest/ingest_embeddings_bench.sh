#!/usr/bin/env bash
# Embeddings in, at three sizes of a generated GloVe-style text (a word and
# 50 numbers a line), rounds alternating ours and the peers on the same file
# in one run (bench/ingest/ingest_embeddings_bench.exs): shard_emb_load_glove/3 into
# a fresh shard beside numpy.loadtxt of the numbers (goal >= 5x) and a plain
# C reader (getline and strtof, bench/ingest/ingest_glove_reader.c) (goal >= 0.8).
# A round counts only when every side read the file's words and dims.
#
# Usage: bench/ingest/ingest_embeddings_bench.sh [rounds]
#   INGEST_BENCH_DIR     where the texts and shards go (default /tmp); it must take O_DIRECT
#   INGEST_BENCH_MIB     the text sizes in MiB (default 16,64,256)
#   INGEST_BENCH_NP_MIB  the largest text numpy.loadtxt is asked to read (default 64: it
#                        reads some 10 MB/s)
# Installs python3-numpy when missing. Never run in CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/ingest_setup.sh"
ingest_setup ingest_embeddings_bench 16,64,256 python3-numpy:numpy
rounds=${1:-3}
gcc -O2 -o "$ingest_dir/glove_reader" "$here/ingest_glove_reader.c"
# The dims of the text ingest_glove writes.
ingest_each ingest_glove "$here/ingest_embeddings_bench.exs" "$ingest_dir" "$rounds" "$py" "$ingest_dir/glove_reader" \
  "${INGEST_BENCH_NP_MIB:-64}" 50
