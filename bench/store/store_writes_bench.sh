#!/usr/bin/env bash
# The store's validated writes beside their peers (bench/store/store_writes_bench.cpp):
#   multi-slice appends of four 1 MiB slices over 4 shards, beside our plain
#   appends of the same bytes from 4 appenders (goals 0.9 without vector runs,
#   0.6 on stores holding them) and fio (4 jobs, io_uring, --direct=1) as the
#   device's limit;
#   tombstones in calls of 16,384 beside RocksDB WriteBatch deletes (goal 1.0),
#   and ids served by the image beside RocksDB Get + Delete (no goal).
# The last lines are the goals' ratios.
#
# Usage: bench/store/store_writes_bench.sh [path/to/store_writes_bench] [benchmark flags, e.g. --rounds=5]
#   STORE_WRITES_BENCH_DIR   where the stores go (default: beside the binary);
#                            it must take O_DIRECT, so not tmpfs
#   STORE_WRITES_BENCH_MIB   MiB per shard for the appends, a comma list
#                            (default 16,64,256)
# Installs fio and librocksdb-dev when missing and builds the benchmark of the
# default build tree against RocksDB. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude store_writes_bench "$@"
peer_install fio fio
peer_install_dev /usr/include/rocksdb/db.h librocksdb-dev
peer_rebuild store_writes_bench
STORE_WRITES_BENCH_DIR=${STORE_WRITES_BENCH_DIR:-$bench_bin_dir} "$bench_bin" "${bench_args[@]}"
