#!/usr/bin/env bash
# Grid put, cold grid read and warm lend at three sizes (default 256, 512 and
# 1024 MiB), rounds alternating ours and the peers on the same bytes in one
# run (bench/grid/grid_io_bench.exs): the put of 16 MiB weight values over 4
# engines beside fio's O_DIRECT sequential writes (goal >= 0.85), the cold
# read of those runs beside fio --rw=read --bs=1M --iodepth=64 --direct=1 on
# the same logs (goal >= 0.85), and the warm lend of 512 KiB runs from belt
# slabs beside a memcpy of the same bytes (goal >= 5).
#
# Usage: bench/grid/grid_io_bench.sh [rounds]
#   GRID_IO_DIR  where the stores go (default /tmp); it must take O_DIRECT
#   GRID_IO_MIB  the three sizes in MiB (default 256,512,1024)
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common/peer_common.sh"
peer_script_prelude grid_io_bench
rounds=${1:-3}
peer_need fio
peer_list GRID_IO_MIB 256,512,1024
peer_temp_dir "${GRID_IO_DIR:-/tmp}"
cd "$bench_root/elixir"
LC_ALL=C.UTF-8 MIX_ENV=test mix run "$here/grid_io_bench.exs" "$peer_dir" "$rounds" "${peer_sizes[@]}"
