#!/usr/bin/env bash
# The ID-run plane's merge beside its peers (bench/residency/residency_bench.cpp):
#   8 level-0 runs of N entries each (random ids, a third of them in several
#   runs) merged into one level-1 run, entries per second, beside RocksDB
#   compacting 8 level-0 files of the same 8-byte keys and 24-byte values into
#   one level (no compression, no bloom filter, direct I/O, one thread); both
#   outputs are checked against the sorted, deduplicated input first (goal
#   1.0); fio writing and reading the same bytes (1 MiB blocks, direct) as the
#   device's time for them.
# Then the relocation's payoff (bench/residency/relocation_payoff_bench.cpp, the program
# beside residency_bench), in two runs: a cold shard_fetch_batch/2 of H hot
# ids, one per 64 KiB of a log of H x 64 KiB, beside fio --rw=randread
# --bs=4k --iodepth=256 --direct=1 over as many of its pages (goal 0.85 of
# fio's pages/s); and the same batch after the janitor's relocation steps
# packed them at the log's tail, beside fio --rw=read --bs=1M over the
# relocated pages (goal: within 1.5x of fio's time).
# The last lines of each run are its ratios.
#
# Usage: bench/residency/residency_bench.sh [path/to/residency_bench] [benchmark flags, e.g. --rounds=5]
#   RESIDENCY_BENCH_DIR      where the planes, databases and logs go (default:
#                            /tmp); it must take O_DIRECT, so not tmpfs
#   RESIDENCY_BENCH_ENTRIES  entries per run, a comma list (default
#                            131072,524288,1048576)
#   RELOCATION_BENCH_HOT     hot ids per log, a comma list of multiples of 64
#                            (default 4096,8192,16384: logs of 256 MiB to 1 GiB)
# Installs fio and librocksdb-dev when missing and builds the benchmark of the
# default build tree against RocksDB. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude residency_bench "$@"
peer_install fio fio
peer_install_dev /usr/include/rocksdb/db.h librocksdb-dev
peer_rebuild residency_bench
peer_load
"$bench_bin" "${bench_args[@]}"
payoff_bin=$bench_bin_dir/relocation_payoff_bench
dir=${RESIDENCY_BENCH_DIR:-/tmp}
RELOCATION_BENCH_MODE=before RELOCATION_BENCH_DIR=$dir "$payoff_bin" "${bench_args[@]}"
RELOCATION_BENCH_MODE=after RELOCATION_BENCH_DIR=$dir "$payoff_bin" "${bench_args[@]}"
