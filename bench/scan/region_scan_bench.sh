#!/usr/bin/env bash
# The cold region scan (belt disarmed) beside fio --ioengine=io_uring
# --rw=read --bs=1M --iodepth=64 --direct=1 --fixedbufs (goal at least 90 %),
# and the sequential log checksum beside fio --ioengine=psync --bs=1M
# --direct=1 (goal at least 90 %), and the striped region scan over four shards
# beside fio --numjobs=4 (goal at least 85 %), on the same log files of three sizes,
# alternating in rounds (bench/scan/region_scan_bench.cpp).
#
# Usage: bench/scan/region_scan_bench.sh [path/to/region_scan_bench] [benchmark flags, e.g. --rounds=7]
#   REGION_SCAN_BENCH_DIR  where the logs go (default /tmp); it must take O_DIRECT.
#   REGION_SCAN_BENCH_MIB  the three sizes in MiB (default 256,1024,4096); the striped
#                          scan reads four shards of a quarter of each.
#   REGION_SCAN_BENCH_STRIPED_MIB  the sizes the striped scan runs at (default every
#                          size; "none" for none): its logs double the bytes on disk.
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude region_scan_bench "$@"
peer_install fio fio
"$bench_bin" "${bench_args[@]}"
