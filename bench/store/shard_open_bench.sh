#!/usr/bin/env bash
# The open of a shard log with an adopted image and a tail, and of the same
# log without an image (scan rebuild), each beside fio reading what that open
# must read (--rw=read --bs=1M --iodepth=64 --direct=1), alternating in rounds
# (bench/store/shard_open_bench.cpp); the last lines are the ratios against the goal
# of at most 1.5 times fio's time.
#
# Usage: bench/store/shard_open_bench.sh [path/to/shard_open_bench] [benchmark flags, e.g. --rounds=7]
#   SHARD_OPEN_BENCH_DIR       where the store goes (default: beside the
#                              benchmark binary); it must take O_DIRECT, so
#                              not tmpfs.
#   SHARD_OPEN_BENCH_MIB       the log in MiB (default 128; 1024 for the
#                              figure the open is judged by)
#   SHARD_OPEN_BENCH_TAIL_MIB  the tail past the image in MiB (default an
#                              eighth of the log, at most 64)
# The sizes are checked by the program. Installs fio when it is missing.
# Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude shard_open_bench "$@"
peer_install fio fio
SHARD_OPEN_BENCH_DIR=${SHARD_OPEN_BENCH_DIR:-$bench_bin_dir} "$bench_bin" "${bench_args[@]}"
