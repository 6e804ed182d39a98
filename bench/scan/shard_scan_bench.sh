#!/usr/bin/env bash
# The count and histogram scans over a belt-resident dense image beside a
# plain multi-threaded u64 sweep of the same bytes (goal: at least 60 % of
# its bytes per second), and the cold count with the belt disarmed beside fio
# reading the image file as the sweep reads it (a job per sweep task at its
# depth, 1 MiB direct reads into registered huge-page buffers; goal at least
# 80 %), alternating in rounds (bench/scan/shard_scan_bench.cpp).
#
# Usage: bench/scan/shard_scan_bench.sh [path/to/shard_scan_bench] [benchmark flags, e.g. --rounds=7]
#   SHARD_SCAN_BENCH_DIR       where the store goes (default /tmp); it must
#                              take O_DIRECT.
#   SHARD_SCAN_BENCH_MILLIONS  containers in millions (default 16; 100 for the
#                              figure the scans are judged by)
# Installs fio when it is missing, and reserves fio's huge pages for the run
# when this user may (vm.nr_hugepages is put back at exit). Never run in CI.
set -euo pipefail

. "$(dirname "$0")/../common/peer_common.sh"
peer_prelude shard_scan_bench "$@"
peer_install fio fio
# Huge pages for both sides: the process's rings take them first where there
# are any (the sweep's and the scan pool's, 64 MiB each, up to one a worker
# in each pool), and fio's jobs need theirs (one a worker, 32 reads of 1 MiB
# unless KORVEL_URING_QD says otherwise, with a page of slack).
depth=${KORVEL_URING_QD:-32}
peer_reserve_hugepages $(($(nproc) * (64 + depth / 2 + 1) + 64))
"$bench_bin" "${bench_args[@]}"
