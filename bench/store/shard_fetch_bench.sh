#!/usr/bin/env bash
# Fetches by id beside their peers, in two runs of the program
# (bench/store/shard_fetch_bench.cpp):
#   cold: one batch of ids spread one per 4 KiB image page through the fetch
#         door with the belt disarmed, beside fio --rw=randread --bs=4k
#         --iodepth=256 --direct=1 --ioengine=io_uring on the same file
#         (goal: at least 85 % of fio's pages per second);
#   warm: random single fetches and batches of 256 with every page on the
#         belt, from 1 thread and from every core, beside LMDB random gets of
#         the same keys and 64-byte values (goal: at least LMDB) and RocksDB
#         point gets of them (for reference), with the
#         access recording on, as in every open shard (the run prints the ids
#         it recorded).
# The last lines of each run are its ratios.
#
# Usage: bench/store/shard_fetch_bench.sh [path/to/shard_fetch_bench] [benchmark flags, e.g. --rounds=7]
#   SHARD_FETCH_BENCH_DIR   where the store goes (default: beside the benchmark
#                           binary); it must take O_DIRECT, so not tmpfs. For a
#                           cold figure the image must not fit the device's
#                           own cache.
#   SHARD_FETCH_BENCH_MIB   the log in MiB (default 1024 cold, 64 warm)
# Installs fio and liblmdb-dev when missing, then builds the benchmark of the
# default build tree again so that it links LMDB (a binary given by path is
# the caller's to build). A warm run built without LMDB fails. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude shard_fetch_bench "$@"
peer_install fio fio
peer_install_dev /usr/include/lmdb.h liblmdb-dev
peer_install_dev /usr/include/rocksdb/db.h librocksdb-dev
peer_rebuild shard_fetch_bench
dir=${SHARD_FETCH_BENCH_DIR:-$bench_bin_dir}
SHARD_FETCH_BENCH_MODE=cold SHARD_FETCH_BENCH_DIR=$dir "$bench_bin" "${bench_args[@]}"
SHARD_FETCH_BENCH_MODE=warm SHARD_FETCH_BENCH_DIR=$dir "$bench_bin" "${bench_args[@]}"
