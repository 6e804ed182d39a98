#!/usr/bin/env bash
# Random 4 KiB O_DIRECT page reads through read_pages_batch (belt disarmed)
# beside fio reading the same file the same way (io_uring, direct, randread,
# 4 KiB) at queue depths 64, 128 and 256, in one run, with the ratio of the
# two. The target is at least 85 % of fio's IOPS.
#
# Usage: bench/page_read_bench.sh [path/to/page_read_bench]
#   PAGE_READ_BENCH_DIR  where the 1 GiB file goes (default: beside the
#                        benchmark binary); it must take O_DIRECT, so not tmpfs.
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/peer_common.sh"
peer_prelude page_read_bench build/bench/page_read_bench "${1:-}"
peer_random_file "${PAGE_READ_BENCH_DIR:-$(dirname "$bench_bin")}" pages.bin $((1024 * 1024 * 1024))
file=$peer_file

# Rounds alternate the reader and fio at each depth so that both see the same
# disk and the same neighbours; each side's best round counts.
rounds=${PAGE_READ_BENCH_ROUNDS:-3}
status=0
for depth in 64 128 256; do
  ours_best=0
  fio_best=0
  for round in $(seq 1 "$rounds"); do
    # The reader: the iops counter from the CSV.
    ours=$(PAGE_READ_BENCH_FILE="$file" "$bench_bin" --benchmark_filter="/$depth/" --benchmark_min_time=3 \
      --benchmark_format=csv 2>/dev/null |
      awk -F, '/^name,/ { for (i = 1; i <= NF; i++) if ($i == "\"iops\"" || $i == "iops") col = i; next }
               col && NF >= col { printf "%.0f\n", $col }')
    # fio: terse field 8 is the read IOPS.
    fio_iops=$(fio --name=pages --filename="$file" --direct=1 --ioengine=io_uring --rw=randread --bs=4k \
      --iodepth="$depth" --size=1G --runtime=3 --time_based --minimal | cut -d';' -f8)
    if [ -z "$ours" ]; then
      echo "page_read_bench: no result for depth $depth" >&2
      status=1
      continue 2
    fi
    echo "depth $depth round $round: read_pages_batch $ours IOPS, fio $fio_iops IOPS"
    [ "$ours" -gt "$ours_best" ] && ours_best=$ours
    [ "$fio_iops" -gt "$fio_best" ] && fio_best=$fio_iops
  done
  awk -v d="$depth" -v o="$ours_best" -v f="$fio_best" 'BEGIN {
    r = 100 * o / f
    printf "depth %3d: read_pages_batch %.0f IOPS, fio %.0f IOPS: %.1f %% (target >= 85 %%) %s\n",
           d, o, f, r, (r >= 85 ? "ok" : "BELOW TARGET")
  }'
done
exit $status
