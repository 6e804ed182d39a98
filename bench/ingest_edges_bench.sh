#!/usr/bin/env bash
# Edge lists in, at three sizes of a generated list ("src dst" lines of
# random ids below 4 M), rounds alternating ours and the peers on the same
# file in one run (bench/ingest_edges_bench.exs):
# - the cursor's read-and-parse (edgelist_open/4, edgelist_next/1 until done)
#   beside fio --rw=read --direct=1 --ioengine=io_uring at the cursor's
#   buffer size (goal >= 0.8), and beside python3-igraph's Read_Edgelist and
#   networkx's read_edgelist into a MultiDiGraph (goal >= 10x igraph);
# - the bulk ingest into a fresh shard beside fio reading the file twice and
#   writing as many bytes as the ingest appended (goal <= 2x fio's time).
# A round counts only when every side read the list's edge count.
#
# Usage: bench/ingest_edges_bench.sh [rounds]
#   INGEST_BENCH_DIR   where the lists and shards go (default /tmp); it must take O_DIRECT
#   INGEST_BENCH_MIB   three list sizes in MiB (default 64,256,1024; 2048 for the figure the
#                      goals are judged by)
#   INGEST_BENCH_NX_MIB  the largest list networkx is asked to read (default 64: it keeps
#                      every edge as Python objects)
# Installs fio, python3-igraph, python3-networkx and python3-numpy when missing. Never run in CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/peer_common.sh"
peer_script_prelude ingest_edges_bench
root=$bench_root
rounds=${1:-3}
py=/usr/bin/python3
peer_need fio python3-igraph:igraph python3-networkx:networkx python3-numpy:numpy
dir=$(mktemp -d "${INGEST_BENCH_DIR:-/tmp}/ingest_edges_bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT
IFS=, read -r -a sizes <<<"${INGEST_BENCH_MIB:-64,256,1024}"
lists=()
for mib in "${sizes[@]}"; do
  [[ $mib =~ ^[0-9]+$ ]] || { echo "ingest_edges_bench: INGEST_BENCH_MIB holds '$mib'" >&2; exit 1; }
  # About 15.4 bytes a line, so the list comes out near the size asked.
  lines=$((mib * 1024 * 1024 * 10 / 154))
  mawk -v n="$lines" 'BEGIN { srand(7); for (i = 0; i < n; i++) printf "%d %d\n", int(rand() * 4000000) + 1, int(rand() * 4000000) + 1 }' \
    >"$dir/list_$mib.txt"
  lists+=("$dir/list_$mib.txt")
done
cd "$root/elixir"
LC_ALL=C.UTF-8 MIX_ENV=test mix run "$here/ingest_edges_bench.exs" "$dir" "$rounds" "$py" "${INGEST_BENCH_NX_MIB:-64}" "${lists[@]}"
