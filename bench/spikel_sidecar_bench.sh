#!/usr/bin/env bash
# Sidecar load of a 256 MiB weight file beside fio reading the same file the
# same way (O_DIRECT through io_uring, 1 MiB blocks, 64 in flight), in one run,
# and the ratio of the two. The target is a ratio of at least 80 %.
#
# Usage: bench/spikel_sidecar_bench.sh [path/to/spikel_sidecar_bench]
#   SIDECAR_BENCH_DIR  where the 256 MiB file goes (default: beside the
#                      benchmark binary); it must be on a file system that
#                      takes O_DIRECT, so not tmpfs.
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/peer_common.sh"
peer_prelude spikel_sidecar_bench build/bench/spikel_sidecar_bench "${1:-}"
peer_random_file "${SIDECAR_BENCH_DIR:-$(dirname "$bench_bin")}" w1.bin $((256 * 1024 * 1024))
file=$peer_file

# Rounds alternate fio and the loader so that both see the same disk and the
# same neighbours; each side's best round counts.
rounds=${SIDECAR_BENCH_ROUNDS:-3}
fio_best=0
loader_best=0
for round in $(seq 1 "$rounds"); do
  # fio: terse field 7 is the read bandwidth in KiB/s.
  fio_kib=$(fio --name=sidecar --filename="$file" --direct=1 --ioengine=io_uring --rw=read --bs=1M \
    --iodepth=64 --size=256M --loops=3 --minimal | cut -d';' -f7)
  fio_bps=$((fio_kib * 1024))

  # The loader: the median of its repetitions, bytes_per_second from the CSV.
  loader_bps=$(SPIKEL_SIDECAR_FILE="$file" "$bench_bin" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '/^name,/ { for (i = 1; i <= NF; i++) if ($i == "bytes_per_second") col = i; next }
             /_median"?,/ { printf "%.0f\n", $col }')
  if [ -z "$loader_bps" ]; then
    echo "spikel_sidecar_bench: the loader benchmark gave no result" >&2
    SPIKEL_SIDECAR_FILE="$file" "$bench_bin" --benchmark_min_time=0.1 >&2 || true
    exit 1
  fi
  awk -v n="$round" -v l="$loader_bps" -v f="$fio_bps" \
    'BEGIN { printf "round %d: sidecar_load %.0f MiB/s, fio %.0f MiB/s\n", n, l / 1048576, f / 1048576 }'
  [ "$fio_bps" -gt "$fio_best" ] && fio_best=$fio_bps
  [ "$loader_bps" -gt "$loader_best" ] && loader_best=$loader_bps
done

awk -v l="$loader_best" -v f="$fio_best" 'BEGIN {
  r = 100 * l / f
  printf "sidecar_load %.0f MiB/s, fio %.0f MiB/s: %.1f %% (target >= 80 %%) %s\n",
         l / 1048576, f / 1048576, r, (r >= 80 ? "ok" : "BELOW TARGET")
}'
