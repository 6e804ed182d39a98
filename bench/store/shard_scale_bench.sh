#!/usr/bin/env bash
# The store as its log grows (bench/store/shard_scale_bench.cpp): one appender of
# 1 MiB batches writing a fresh log of each size and the open of that log,
# beside fio appending the same bytes; the last lines are the curve, each
# size beside the smallest, the goal line last.
#
# Usage: bench/store/shard_scale_bench.sh [path/to/shard_scale_bench] [benchmark flags, e.g. --rounds=5]
#   SHARD_SCALE_BENCH_DIR  where the logs go (default: beside the benchmark
#                          binary); it must take O_DIRECT, so not tmpfs, and
#                          hold twice the largest size (the log and its image)
#   SHARD_SCALE_BENCH_MIB  the log sizes in MiB, a comma list (default
#                          256,1024,4096; 1024,4096,16384 on a quiet machine)
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude shard_scale_bench "$@"
peer_install fio fio
SHARD_SCALE_BENCH_DIR=${SHARD_SCALE_BENCH_DIR:-$bench_bin_dir} "$bench_bin" "${bench_args[@]}"
