# The driver of bench/ingest_edges_bench.sh: per list, rounds of ours then
# each peer; the medians and the ratios against the goals.
alias OrvaneCore.Shard.Native, as: N
Code.require_file("bench_run.exs", __DIR__)

[dir, rounds, py, nx_mib | lists] = System.argv()
rounds = String.to_integer(rounds)
nx_max = String.to_integer(nx_mib) * 1024 * 1024
import Bitwise
buffer_mib = 4

defmodule Bench do
  alias OrvaneCore.Shard.Native, as: N

  def drain(c, n) do
    case N.edgelist_next(c) do
      {:ok, :done} -> n
      {:ok, {e, _}} -> drain(c, n + div(byte_size(e), 64))
    end
  end

  def python(py, code, path) do
    {out, 0} = System.cmd(py, ["-c", code, path])
    [edges, secs] = out |> String.trim() |> String.split(" ")
    {String.to_float(secs), String.to_integer(edges)}
  end

  def median(xs), do: xs |> Enum.sort() |> Enum.at(div(length(xs), 2))
end

igraph = "import igraph, sys, time\nt = time.time()\ng = igraph.Graph.Read_Edgelist(sys.argv[1], directed=True)\nprint(g.ecount(), time.time() - t)"
networkx = "import networkx as nx, sys, time\nt = time.time()\ng = nx.read_edgelist(sys.argv[1], create_using=nx.MultiDiGraph, nodetype=int)\nprint(g.number_of_edges(), time.time() - t)"
buffer = min(buffer_mib * 1024 * 1024, max(System.schedulers_online(), 1) * 512 * 1024)

for path <- lists do
  size = File.stat!(path).size
  want = path |> File.stream!([], 1 <<< 20) |> Enum.reduce(0, fn b, n -> n + length(:binary.matches(b, "\n")) end)
  mb = size / 1.0e6
  rows =
    for r <- 1..rounds do
      {ours, n} = BenchRun.seconds(fn ->
        {:ok, c} = N.edgelist_open(path, buffer_mib, false, nil)
        Bench.drain(c, 0)
      end)
      fio = BenchRun.fio(["--filename=#{path}", "--rw=read", "--bs=#{buffer}", "--iodepth=3"])
      {ig, ig_n} = Bench.python(py, igraph, path)
      {nx, nx_n} = if size <= nx_max, do: Bench.python(py, networkx, path), else: {nil, want}
      log = Path.join(dir, "shard_#{r}.log")
      {ingest, {:ok, counts}} = BenchRun.seconds(fn ->
        {:ok, s} = N.shard_open(log)
        answer = N.shard_ingest_edgelist_bulk(s, path, nil)
        :ok = N.shard_close(s)
        answer
      end)
      appended = File.stat!(log).size
      for f <- Path.wildcard(log <> "*"), do: File.rm!(f)
      out = Path.join(dir, "fio_write")
      peer_ingest =
        BenchRun.fio(["--filename=#{path}", "--rw=read", "--bs=1m", "--iodepth=8", "--loops=2"]) +
          BenchRun.fio(["--filename=#{out}", "--rw=write", "--bs=1m", "--iodepth=8", "--size=#{appended}"])
      File.rm(out)
      ok = n == want and ig_n == want and nx_n == want and elem(counts, 1) == want
      unless ok, do: IO.puts("   round #{r}: an edge count differs (want #{want}: ours #{n}, igraph #{ig_n}, networkx #{nx_n}, ingest #{elem(counts, 1)}); not counted")
      %{ok: ok, ours: ours, fio: fio, ig: ig, nx: nx, ingest: ingest, peer_ingest: peer_ingest}
    end
  counted = Enum.filter(rows, & &1.ok)
  IO.puts("== #{Path.basename(path)}: #{Float.round(mb, 1)} MB, #{want} edges; #{length(counted)} of #{rounds} rounds counted")
  if counted != [] do
    m = fn key -> Bench.median(Enum.map(counted, &Map.fetch!(&1, key))) end
    rate = &Float.round(mb / &1, 1)
    IO.puts("   cursor read-and-parse #{rate.(m.(:ours))} MB/s, fio O_DIRECT read at #{div(buffer, 1024)} KiB #{rate.(m.(:fio))} MB/s, " <>
              "igraph #{rate.(m.(:ig))} MB/s" <> if(Enum.all?(counted, & &1.nx), do: ", networkx #{rate.(m.(:nx))} MB/s", else: ", networkx n/a (over INGEST_BENCH_NX_MIB)"))
    line = fn what, v, goal, cmp ->
      verdict = if cmp.(v, goal), do: "ok", else: "BELOW GOAL"
      IO.puts("   #{what} #{Float.round(v, 2)} (goal #{goal}) #{verdict}")
    end
    line.("cursor / fio read", m.(:fio) / m.(:ours), ">= 0.8", fn v, _ -> v >= 0.8 end)
    line.("cursor / igraph", m.(:ig) / m.(:ours), ">= 10", fn v, _ -> v >= 10 end)
    if Enum.all?(counted, & &1.nx), do: line.("cursor / networkx", m.(:nx) / m.(:ours), "(no goal)", fn _, _ -> true end)
    IO.puts("   bulk ingest #{Float.round(m.(:ingest), 3)} s, fio reading twice and writing the appended bytes #{Float.round(m.(:peer_ingest), 3)} s")
    line.("bulk ingest time / fio time", m.(:ingest) / m.(:peer_ingest), "<= 2", fn v, _ -> v <= 2 end)
  end
end
