#!/usr/bin/env bash
# The measured reads beside their peers, in three runs of the program
# (bench/store/shard_read_bench.cpp):
#   warm:     the single fetch and read_warm_seqlock ranges of 64, 4,096 and
#             65,536 ids with every page warm, from 1, 8 and 15 threads,
#             beside LMDB random gets of the same keys (64-byte values) and
#             cursor walks of the same ranges (goal: at least LMDB);
#   ring:     read_pages_uring over a quarter, half and all of the log's
#             pages at depth 64 beside fio --rw=read --bs=1M --iodepth=64
#             (goal 0.9), and the random page benchmark at depth 256 beside
#             fio --rw=randread --bs=4k --iodepth=256 (goal 0.85);
#   resident: scan_resident over a quarter, half and all of the log head on
#             1 and 15 threads beside a plain read sweep of the same bytes on
#             the same threads (goal 0.8).
# The last lines of each run are its ratios.
#
# Usage: bench/store/shard_read_bench.sh [path/to/shard_read_bench] [benchmark flags, e.g. --rounds=7]
#   SHARD_READ_BENCH_DIR   where the store goes (default: beside the benchmark
#                          binary); it must take O_DIRECT, so not tmpfs
#   SHARD_READ_BENCH_MIB   the log in MiB (default 32 warm, 1024 ring, 4096
#                          resident)
# Installs fio and liblmdb-dev when missing and builds the benchmark of the
# default build tree against LMDB. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude shard_read_bench "$@"
peer_install fio fio
peer_install_dev /usr/include/lmdb.h liblmdb-dev
peer_rebuild shard_read_bench
dir=${SHARD_READ_BENCH_DIR:-$bench_bin_dir}
for mode in warm ring resident; do
  SHARD_READ_BENCH_MODE=$mode SHARD_READ_BENCH_DIR=$dir "$bench_bin" "${bench_args[@]}"
done
