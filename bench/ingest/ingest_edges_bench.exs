# The driver of bench/ingest/ingest_edges_bench.sh: per list, rounds of ours then
# each peer; the medians with min and max, and the ratios round by round
# against the goals, the goal lines last.
alias OrvaneCore.Shard.Native, as: N
Code.require_file("../common/goal_line.exs", __DIR__)
Code.require_file("../common/bench_run.exs", __DIR__)
Code.require_file("ingest_rates.exs", __DIR__)

[dir, rounds, py, nx_mib, ingest_mib, rows_only | lists] = System.argv()
rounds = String.to_integer(rounds)
# "ingest": the bulk and striped ingest rows alone, igraph's answers taken
# once per list for the checks (the cursor, igraph and networkx rows are
# left out).
ingest_only = rows_only == "ingest"

nx_max = String.to_integer(nx_mib) * 1024 * 1024
ingest_max = String.to_integer(ingest_mib) * 1024 * 1024
import Bitwise
buffer_mib = 4

defmodule Bench do
  alias OrvaneCore.Shard.Native, as: N
  import Bitwise

  def drain(c, n) do
    case N.edgelist_next(c) do
      {:ok, :done} -> n
      {:ok, {e, _}} -> drain(c, n + div(byte_size(e), 64))
    end
  end

  # Every edge's source and destination summed mod 2^64, and the largest id:
  # what igraph's graph is checked against (untimed).
  def sums(c, acc) do
    case N.edgelist_next(c) do
      {:ok, :done} ->
        acc

      {:ok, {e, _}} ->
        acc =
          for <<_::binary-16, s::little-64, d::little-64, _::binary-32 <- e>>, reduce: acc do
            {ss, ds, top} -> {band(ss + s, 0xFFFFFFFFFFFFFFFF), band(ds + d, 0xFFFFFFFFFFFFFFFF), max(top, max(s, d))}
          end

        sums(c, acc)
    end
  end

  def python(py, code, path) do
    {out, 0} = System.cmd(py, ["-c", code, path])
    [edges, secs | rest] = out |> String.trim() |> String.split(" ")
    {String.to_float(secs), String.to_integer(edges), Enum.map(rest, &String.to_integer/1)}
  end

  def fresh(dir, name) do
    log = Path.join(dir, name)
    {:ok, s} = N.shard_open(log)
    {log, s}
  end

  def drop(log) do
    bytes = File.stat!(log).size
    for f <- Path.wildcard(log <> "*"), do: File.rm!(f)
    bytes
  end

  def counts({nodes, edges}), do: {nodes, edges}
  def counts({nodes, edges, _}), do: {nodes, edges}
end

# The timing covers the read only; the sums, the largest id and the count of
# distinct endpoints are taken after it.
igraph =
  "import igraph, sys, time\nt = time.time()\ng = igraph.Graph.Read_Edgelist(sys.argv[1], directed=True)\n" <>
    "s = time.time() - t\nout, inn = g.outdegree(), g.indegree()\nm = (1 << 64) - 1\n" <>
    "print(g.ecount(), s, sum(i * d for i, d in enumerate(out)) & m, sum(i * d for i, d in enumerate(inn)) & m, " <>
    "g.vcount() - 1, sum(1 for a, b in zip(out, inn) if a + b > 0))"

networkx =
  "import networkx as nx, sys, time\nt = time.time()\ng = nx.read_edgelist(sys.argv[1], create_using=nx.MultiDiGraph, nodetype=int)\nprint(g.number_of_edges(), time.time() - t)"

buffer = min(buffer_mib * 1024 * 1024, max(System.schedulers_online(), 1) * 512 * 1024)

for path <- lists do
  size = File.stat!(path).size
  want = path |> File.stream!([], 1 <<< 20) |> Enum.reduce(0, fn b, n -> n + length(:binary.matches(b, "\n")) end)
  mb = size / 1.0e6
  {:ok, c} = N.edgelist_open(path, buffer_mib, false, nil)
  {src_sum, dst_sum, top} = Bench.sums(c, {0, 0, 0})
  once = if ingest_only, do: Bench.python(py, igraph, path)

  rows =
    for r <- 1..rounds do
      {ours, n} =
        if ingest_only,
          do: {nil, want},
          else:
            BenchRun.seconds(fn ->
              {:ok, c} = N.edgelist_open(path, buffer_mib, false, nil)
              Bench.drain(c, 0)
            end)

      fio = if ingest_only, do: nil, else: BenchRun.fio(["--filename=#{path}", "--rw=read", "--bs=#{buffer}", "--iodepth=3"])
      {ig, ig_n, [ig_src, ig_dst, ig_top, ig_nodes]} = if ingest_only, do: once, else: Bench.python(py, igraph, path)
      {nx, nx_n, _} = if size <= nx_max and not ingest_only, do: Bench.python(py, networkx, path), else: {nil, want, []}

      {ingest, counts, peer_ingest, one, one_counts, four, four_counts} =
        if size <= ingest_max do
          {log, s} = Bench.fresh(dir, "shard_#{r}.log")
          {ingest, {:ok, counts}} = BenchRun.seconds(fn -> N.shard_ingest_edgelist_bulk(s, path, nil) end)
          :ok = N.shard_close(s)
          appended = Bench.drop(log)
          out = Path.join(dir, "fio_write")

          peer_ingest =
            BenchRun.fio(["--filename=#{path}", "--rw=read", "--bs=1m", "--iodepth=8", "--loops=2"]) +
              BenchRun.fio(["--filename=#{out}", "--rw=write", "--bs=1m", "--iodepth=8", "--size=#{appended}"])

          File.rm(out)

          striped = fn k ->
            shards = for i <- 1..k, do: Bench.fresh(dir, "striped_#{r}_#{k}_#{i}.log")
            {t, {:ok, got}} = BenchRun.seconds(fn -> N.shard_ingest_edgelist_bulk_striped(Enum.map(shards, &elem(&1, 1)), path, nil) end)
            for {log, s} <- shards, do: (:ok = N.shard_close(s); Bench.drop(log))
            {t, Bench.counts(got)}
          end

          {one, one_counts} = striped.(1)
          {four, four_counts} = striped.(4)
          {ingest, Bench.counts(counts), peer_ingest, one, one_counts, four, four_counts}
        else
          # Not run: every count stands as right.
          {nil, {ig_nodes, want}, nil, nil, {ig_nodes, want}, nil, {ig_nodes, want}}
        end

      ok =
        n == want and ig_n == want and nx_n == want and counts == {ig_nodes, want} and
          {src_sum, dst_sum, top} == {ig_src, ig_dst, ig_top} and one_counts == {ig_nodes, want} and
          four_counts == {ig_nodes, want}

      unless ok,
        do:
          IO.puts(
            "   round #{r}: an answer differs (want #{want} edges, #{ig_nodes} nodes: ours #{n}, igraph #{ig_n}, " <>
              "networkx #{nx_n}, ingest #{inspect(counts)}, striped #{inspect(one_counts)} #{inspect(four_counts)}; " <>
              "sums #{src_sum} #{dst_sum} #{top} vs igraph #{ig_src} #{ig_dst} #{ig_top}); not counted"
          )

      %{ok: ok, ours: ours, fio: fio, ig: ig, nx: nx, ingest: ingest, peer_ingest: peer_ingest, one: one, four: four}
    end

  counted = Enum.filter(rows, & &1.ok)
  IO.puts("== #{Path.basename(path)}: #{Float.round(mb, 1)} MB, #{want} edges; #{length(counted)} of #{rounds} rounds counted")
  IO.puts("   #{GoalLine.load()}")

  if counted != [] do
    spread = &IngestRates.spread(counted, &1, mb)

    unless ingest_only do
      IO.puts("   cursor read-and-parse #{spread.(:ours)}, fio O_DIRECT read at #{div(buffer, 1024)} KiB #{spread.(:fio)}")
      IO.puts("   igraph Read_Edgelist #{spread.(:ig)}" <> if(Enum.all?(counted, & &1.nx), do: ", networkx #{spread.(:nx)}", else: ", networkx n/a (over INGEST_BENCH_NX_MIB)"))
    end
    if size <= ingest_max do
      IO.puts("   bulk ingest #{spread.(:ingest)}, fio reading twice and writing the appended bytes #{spread.(:peer_ingest)}")
      IO.puts("   striped ingest over one shard #{spread.(:one)}, over four #{spread.(:four)}")
    else
      IO.puts("   bulk and striped ingests not run (the list is over INGEST_BENCH_INGEST_MIB)")
    end
  end

  ratios = fn peer, ours -> Enum.map(counted, &(&1[peer] / &1[ours])) end
  name = Path.basename(path)
  unless ingest_only do
    if Enum.all?(counted, & &1.nx), do: IO.puts("   (networkx, no goal: #{Float.round(GoalLine.median(ratios.(:nx, :ours)), 1)}x)")
    GoalLine.line("#{name} cursor / fio read", ratios.(:fio, :ours), 0.8)
    GoalLine.line("#{name} cursor / igraph", ratios.(:ig, :ours), 20.0)
  end
  if size <= ingest_max do
    # At most twice fio's time is at least half its rate.
    GoalLine.line("#{name} bulk ingest / fio reading twice and writing once", ratios.(:peer_ingest, :ingest), 0.5)
    GoalLine.line("#{name} striped over four / over one, per byte", ratios.(:one, :four), 0.9)
  end
end
