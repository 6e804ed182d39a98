#!/usr/bin/env bash
# The ID-run plane's merge beside its peers (bench/residency_bench.cpp):
#   8 level-0 runs of N entries each (random ids, a third of them in several
#   runs) merged into one level-1 run, entries per second, beside RocksDB
#   compacting 8 level-0 files of the same 8-byte keys and 24-byte values into
#   one level (no compression, no bloom filter, direct I/O, one thread); both
#   outputs are checked against the sorted, deduplicated input first (goal
#   1.0); fio writing and reading the same bytes (1 MiB blocks, direct) as the
#   device's time for them.
# The last lines are the ratios.
#
# Usage: bench/residency_bench.sh [path/to/residency_bench] [benchmark flags, e.g. --rounds=5]
#   RESIDENCY_BENCH_DIR      where the planes and databases go (default: /tmp);
#                            it must take O_DIRECT, so not tmpfs
#   RESIDENCY_BENCH_ENTRIES  entries per run, a comma list (default
#                            131072,524288,1048576)
# Installs fio and librocksdb-dev when missing (rebuild the benchmark after
# RocksDB is installed). Never run in CI.
set -euo pipefail

. "$(dirname "$0")/peer_common.sh"
peer_prelude residency_bench "$@"
peer_install fio fio
if [ ! -e /usr/include/rocksdb/db.h ]; then
  echo "$bench_name: installing librocksdb-dev" >&2
  export DEBIAN_FRONTEND=noninteractive
  peer_as_root apt-get update -qq
  peer_as_root apt-get install -y -qq --no-install-recommends librocksdb-dev
  peer_rebuild residency_bench
fi
"$bench_bin" "${bench_args[@]}"
