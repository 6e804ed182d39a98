#!/usr/bin/env bash
# Edge lists in, at three sizes of a generated list ("src dst" lines of
# random ids below 4 M), rounds alternating ours and the peers on the same
# file in one run (bench/ingest/ingest_edges_bench.exs):
# - the cursor's read-and-parse (edgelist_open/4, edgelist_next/1 until done)
#   beside fio --rw=read --direct=1 --ioengine=io_uring at the cursor's
#   buffer size (goal >= 0.8), and beside python3-igraph's Read_Edgelist and
#   networkx's read_edgelist into a MultiDiGraph (goal >= 20x igraph);
# - the bulk ingest into a fresh shard beside fio reading the file twice and
#   writing as many bytes as the ingest appended (goal <= 2x fio's time);
# - the striped bulk ingest over four fresh shards beside the same over one,
#   per byte of the list (goal >= 0.9 of one shard's rate).
# A round counts only when every side read the list's edge count, and the
# ingests' answers agree with it, and the cursor's edges sum (sources,
# destinations, the largest id) to what igraph's graph does.
#
# Usage: bench/ingest/ingest_edges_bench.sh [rounds]
#   INGEST_BENCH_DIR   where the lists and shards go (default /tmp); it must take O_DIRECT
#   INGEST_BENCH_MIB   the list sizes in MiB (default 64,512,2048, the sizes the goals are
#                      judged at). One size's list and shards are on disk at a time: a list
#                      of M MiB appends about 7.5 M MiB to a shard log (a 64 MiB list, 485
#                      MiB), so an ingested 512 MiB list takes some 4.5 GiB at its peak and
#                      a 2048 MiB one some 17 GiB; the cursor rows alone take the list only
#   INGEST_BENCH_NX_MIB  the largest list networkx is asked to read (default 64: it keeps
#                      every edge as Python objects)
#   INGEST_BENCH_INGEST_MIB  the largest list the bulk and striped ingests are run on
#                      (default 100, which takes the 64 MiB list: they run at 3 to 5 MB/s
#                      of list on a shared machine today, three ingests a round); larger
#                      lists run the cursor rows only
#   INGEST_BENCH_ROWS  "ingest" runs the bulk and striped ingest rows alone (with
#                      their fio peers; igraph's answers are taken once per list for
#                      the checks), for the sizes the cursor rows are not needed at:
#                      INGEST_BENCH_ROWS=ingest INGEST_BENCH_MIB=64,256 INGEST_BENCH_INGEST_MIB=300
# Installs fio, python3-igraph, python3-networkx and python3-numpy when missing. Never run in CI.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/ingest_setup.sh"
ingest_setup ingest_edges_bench 64,512,2048 fio python3-igraph:igraph python3-networkx:networkx python3-numpy:numpy
rounds=${1:-3}
ingest_each ingest_edge_list "$here/ingest_edges_bench.exs" "$ingest_dir" "$rounds" "$py" "${INGEST_BENCH_NX_MIB:-64}" \
  "${INGEST_BENCH_INGEST_MIB:-100}" "${INGEST_BENCH_ROWS:-all}"
