#!/usr/bin/env bash
# The I/O conveyor's sequential O_DIRECT sweep beside fio reading the same
# file the same way (io_uring, direct, sequential, 1 MiB, queue depth 64), in
# one run, with the ratio of the two. The target is at least 90 % of fio's
# bandwidth.
#
# Usage: bench/conveyor_bench.sh [path/to/conveyor_bench]
#   CONVEYOR_BENCH_DIR  where the 1 GiB file goes (default: beside the
#                       benchmark binary); it must take O_DIRECT, so not tmpfs.
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/peer_common.sh"
peer_prelude conveyor_bench build/bench/conveyor_bench "${1:-}"
peer_random_file "${CONVEYOR_BENCH_DIR:-$(dirname "$bench_bin")}" sweep.bin $((1024 * 1024 * 1024))
file=$peer_file

# bytes_per_second of the median sweep, from the CSV.
ours=$(CONVEYOR_BENCH_FILE="$file" "$bench_bin" --benchmark_filter=BM_ConveyorSweep --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '/^name,/ { for (i = 1; i <= NF; i++) if ($i == "\"bytes_per_second\"" || $i == "bytes_per_second") col = i; next }
           /_median"?,/ { printf "%.0f\n", $col }')
# fio: terse field 7 is the read bandwidth in KiB/s.
fio_kib=$(fio --name=sweep --filename="$file" --direct=1 --ioengine=io_uring --rw=read --bs=1M --iodepth=64 \
  --size=1G --runtime=5 --time_based --minimal | cut -d';' -f7)
if [ -z "$ours" ] || [ -z "$fio_kib" ]; then
  echo "conveyor_bench: a run gave no result" >&2
  exit 1
fi
awk -v o="$ours" -v f="$((fio_kib * 1024))" 'BEGIN {
  r = 100 * o / f
  printf "sequential 1 MiB x 64: conveyor %.0f MiB/s, fio %.0f MiB/s: %.1f %% (target >= 90 %%) %s\n",
         o / 1048576, f / 1048576, r, (r >= 90 ? "ok" : "BELOW TARGET")
  exit (r >= 90 ? 0 : 1)
}'
