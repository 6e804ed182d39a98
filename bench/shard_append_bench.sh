#!/usr/bin/env bash
# Appends beside their peers (bench/shard_append_bench.cpp): fio writing as
# the appenders write, LMDB and RocksDB appending the same records with
# sequential and with random ids, and the live index's bytes per container.
# The last lines are the ratios, the goal line last.
#
# Usage: bench/shard_append_bench.sh [path/to/shard_append_bench] [benchmark flags, e.g. --rounds=5]
#   SHARD_APPEND_BENCH_DIR  where the logs go (default: beside the benchmark
#                           binary); it must take O_DIRECT, so not tmpfs.
# Installs fio, liblmdb-dev and librocksdb-dev when missing, then builds the
# benchmark of the default build tree again so that it links LMDB and
# RocksDB. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/peer_common.sh"
peer_prelude shard_append_bench "$@"
peer_install fio fio
if [ ! -e /usr/include/lmdb.h ]; then
  echo "$bench_name: installing liblmdb-dev" >&2
  export DEBIAN_FRONTEND=noninteractive
  peer_as_root apt-get update -qq
  peer_as_root apt-get install -y -qq --no-install-recommends liblmdb-dev
fi
if [ ! -e /usr/include/rocksdb/db.h ]; then
  echo "$bench_name: installing librocksdb-dev" >&2
  export DEBIAN_FRONTEND=noninteractive
  peer_as_root apt-get update -qq
  peer_as_root apt-get install -y -qq --no-install-recommends librocksdb-dev
fi
peer_rebuild shard_append_bench
SHARD_APPEND_BENCH_DIR=${SHARD_APPEND_BENCH_DIR:-$(dirname "$bench_bin")} "$bench_bin" "${bench_args[@]}"
