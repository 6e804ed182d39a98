#!/usr/bin/env bash
# Owned objects beside their peers (bench/objects/objects_bench.cpp): puts of 4 KiB
# objects over 4 shards beside RocksDB write batches with the WAL on and no
# sync (goal 1.5x), puts of 16 MiB objects beside fio sequential O_DIRECT
# writes (goal 0.8x), cold gets of 1 MiB objects beside fio --rw=randread
# --bs=1M --iodepth=64 --direct=1 (goal 0.6x), and resident gets beside LMDB
# gets in one read transaction (goal 1.0x). The last lines are the ratios.
#
# Usage: bench/objects/objects_bench.sh [path/to/objects_bench] [benchmark flags, e.g. --rounds=5]
#   OBJECTS_BENCH_DIR   where the stores go (default: beside the binary); it
#                       must take O_DIRECT, so not tmpfs
#   OBJECTS_BENCH_ONLY  put4k, put16m, cold or resident: only those rows
# Installs fio, librocksdb-dev and liblmdb-dev when missing, then builds the
# benchmark of the default build tree again so that it links them. Never run
# in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude objects_bench "$@"
peer_install fio fio
peer_install_dev /usr/include/rocksdb/db.h librocksdb-dev
peer_install_dev /usr/include/lmdb.h liblmdb-dev
peer_rebuild objects_bench
OBJECTS_BENCH_DIR=${OBJECTS_BENCH_DIR:-$bench_bin_dir} "$bench_bin" "${bench_args[@]}"
