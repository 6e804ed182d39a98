#!/usr/bin/env bash
# Exact L2 top-k (96-d runs, 64-d layout-1 pieces; k = 10, q = 1, 16, 100)
# and Hamming top-k (352-bit codes, k = 10) beside FAISS's IndexFlatL2 and
# IndexBinaryFlat on the same data at the same thread count, alternating in
# rounds; a round counts only when the top-10 ids equal the peer's (ties
# within 1e-6 aside). Each line ends in the ratio against its goal. At q = 1
# the log bytes/s also run beside a multi-threaded memory read sweep of the
# same bytes (goal >= 70 %).
# The cold L2 scan of the runs log (reopened, its pages dropped from the page
# cache and on no belt) runs beside fio reading the same log
# (--rw=read --bs=1M --iodepth=32 --direct=1 --ioengine=io_uring; goal
# >= 80 %). The k-NN index over 4 shards of clustered 64-d vectors runs
# beside FAISS IndexHNSWFlat (M 16, efConstruction 200) and IndexFlatL2 at
# Ef = 16, 64, 200: recall@10, queries/s one per call and in batches of 100
# (goal at Ef 64: recall within 0.03 of HNSW's, one-query rate >= 10x the
# flat index's), and the link time beside HNSW's build, FAISS's and
# hnswlib's (python3-hnswlib, its threads set to ours; goal <= 2x hnswlib's).
#
# Usage: bench/vectors/vector_search_bench.sh [path/to/vector_search_bench]
#   VECTOR_BENCH_SIZES   vectors per size, comma-separated (default 100000,300000,1000000)
#   VECTOR_BENCH_KNN_SIZES  k-NN vectors per size (default 20000,50000,200000)
#   VECTOR_BENCH_ROUNDS  rounds per figure (default 3)
#   VECTOR_BENCH_DIR     where the shard logs go (default: beside the binary)
#   VECTOR_BENCH_PARTS   which of l2, hamming, knn run (default all three;
#                        l2runs: only the run cases of l2; l2cold: only
#                        their cold scan beside fio, each round printed)
#   VECTOR_BENCH_RUN_DIMS  widths of the run cases (default 96; 768 is the
#                        width the layout is for: 1M x 768 needs ~12 GiB)
#   VECTOR_BENCH_L2_PIECES  the cold scan also with its tasks taking pieces
#                        of these MiB (comma-separated; 0: each task's range
#                        whole), in every round beside the engine's own
#   VECTOR_BENCH_L2_DEPTHS  the cold scan also with its tasks keeping at most
#                        this many 1 MiB reads in flight in all
#                        (comma-separated), in every round beside the engine's own
#   VECTOR_BENCH_L2_TASKS  the cold scan also with this many tasks
#                        (comma-separated), in every round beside the engine's own
#   VECTOR_BENCH_L2_ADMIT_TOTAL  1: the cold scan also with its read pages put
#                        on the belt only when the whole scan fits in half of it
# Installs python3-faiss, python3-numpy, python3-hnswlib and fio when they
# are missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude vector_search_bench "$@"
python=${VECTOR_BENCH_PYTHON:-/usr/bin/python3}
peer_python=$python peer_need fio python3-faiss:faiss python3-numpy:numpy python3-hnswlib:hnswlib
VECTOR_BENCH_PYTHON=$python VECTOR_BENCH_PEER="$bench_root/bench/vectors/vector_search_peer.py" \
  VECTOR_BENCH_DIR=${VECTOR_BENCH_DIR:-$bench_bin_dir} exec "$bench_bin" "${bench_args[@]}"
