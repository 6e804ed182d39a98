#!/usr/bin/env bash
# Appends beside their peers (bench/store/shard_append_bench.cpp): fio writing as
# the appenders write, LMDB and RocksDB appending the same records with
# sequential and with random ids, and the live index's bytes per container.
# The last lines are the ratios, the goal line last.
#
# Usage: bench/store/shard_append_bench.sh [path/to/shard_append_bench] [benchmark flags, e.g. --rounds=5]
#   SHARD_APPEND_BENCH_DIR  where the logs go (default: beside the benchmark
#                           binary); it must take O_DIRECT, so not tmpfs.
# Installs fio, liblmdb-dev and librocksdb-dev when missing, then builds the
# benchmark of the default build tree again so that it links LMDB and
# RocksDB. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude shard_append_bench "$@"
peer_install fio fio
peer_install_dev /usr/include/lmdb.h liblmdb-dev
peer_install_dev /usr/include/rocksdb/db.h librocksdb-dev
peer_rebuild shard_append_bench
SHARD_APPEND_BENCH_DIR=${SHARD_APPEND_BENCH_DIR:-$bench_bin_dir} "$bench_bin" "${bench_args[@]}"
