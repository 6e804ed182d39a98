#!/usr/bin/env bash
# Grid put, cold grid read and warm lend at three sizes (default 256, 512 and
# 1024 MiB), rounds alternating ours and the peers on the same bytes in one
# run (bench/grid/grid_io_bench.exs): the put of 16 MiB weight values over 4
# engines beside fio's O_DIRECT sequential writes (goal >= 0.8), the cold
# read of those runs beside fio --rw=read --bs=1M --iodepth=64 --direct=1 on
# the same logs (goal >= 0.85), and the warm lend of 512 KiB runs from belt
# slabs beside a memcpy of the same bytes (goal >= 5).
#
# Usage: bench/grid/grid_io_bench.sh [rounds]
#   GRID_IO_DIR  where the stores go (default /tmp); it must take O_DIRECT
#   GRID_IO_MIB  the three sizes in MiB (default 256,512,1024)
# Installs fio when it is missing. Never run in CI.
set -euo pipefail

if [ "${CI:-}" = "true" ]; then
  echo "grid_io_bench: not run in CI" >&2
  exit 0
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
rounds=${1:-3}
if ! command -v fio >/dev/null 2>&1; then
  echo "grid_io_bench: installing fio" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends fio >&2
fi
IFS=, read -r -a sizes <<<"${GRID_IO_MIB:-256,512,1024}"
for s in "${sizes[@]}"; do
  [[ $s =~ ^[0-9]+$ ]] || { echo "grid_io_bench: GRID_IO_MIB holds '$s'" >&2; exit 1; }
done
dir=$(mktemp -d "${GRID_IO_DIR:-/tmp}/grid_io_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$root/elixir"
LC_ALL=C.UTF-8 MIX_ENV=test mix run "$here/grid_io_bench.exs" "$dir" "$rounds" "${sizes[@]}"
