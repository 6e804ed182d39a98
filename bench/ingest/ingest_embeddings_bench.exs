# The driver of bench/ingest/ingest_embeddings_bench.sh: per text, rounds of ours
# then each peer; the medians with min and max, and the ratios round by
# round against the goals, the goal lines last.
alias OrvaneCore.Shard.Native, as: N
Code.require_file("../common/goal_line.exs", __DIR__)
Code.require_file("../common/bench_run.exs", __DIR__)
Code.require_file("ingest_rates.exs", __DIR__)

[dir, rounds, py, reader, np_mib, dims | texts] = System.argv()
rounds = String.to_integer(rounds)
np_max = String.to_integer(np_mib) * 1024 * 1024
dims = String.to_integer(dims)

numpy =
  "import numpy as np, sys, time\nt = time.time()\n" <>
    "a = np.loadtxt(sys.argv[1], dtype=np.float32, usecols=range(1, #{dims + 1}), comments=None, delimiter=' ')\n" <>
    "print(a.shape[0], a.shape[1], time.time() - t)"

import Bitwise

for path <- texts do
  size = File.stat!(path).size
  mb = size / 1.0e6
  lines = path |> File.stream!([], 1 <<< 20) |> Enum.reduce(0, fn b, n -> n + length(:binary.matches(b, "\n")) end)

  rows =
    for r <- 1..rounds do
      log = Path.join(dir, "emb_#{r}.log")
      {:ok, s} = N.shard_open(log)
      {ours, {:ok, {d, words}}} = BenchRun.seconds(fn -> N.shard_emb_load_glove(s, path, lines + 1) end)
      :ok = N.shard_close(s)
      for f <- Path.wildcard(log <> "*"), do: File.rm!(f)
      {c_out, 0} = System.cmd(reader, [path])
      [c_words, c_dims, c_s] = c_out |> String.trim() |> String.split(" ")

      {np, np_words, np_dims} =
        if size <= np_max do
          {out, 0} = System.cmd(py, ["-c", numpy, path])
          [w, k, t] = out |> String.trim() |> String.split(" ")
          {String.to_float(t), String.to_integer(w), String.to_integer(k)}
        else
          {nil, lines, dims}
        end

      ok =
        {d, words} == {dims, lines} and {String.to_integer(c_words), String.to_integer(c_dims)} == {lines, dims} and
          {np_words, np_dims} == {lines, dims}

      unless ok, do: IO.puts("   round #{r}: words or dims differ (want #{lines} x #{dims}: ours #{words} x #{d}, C #{c_words} x #{c_dims}, numpy #{np_words} x #{np_dims}); not counted")
      %{ok: ok, ours: ours, c: String.to_float(c_s), np: np}
    end

  counted = Enum.filter(rows, & &1.ok)
  IO.puts("== #{Path.basename(path)}: #{Float.round(mb, 1)} MB, #{lines} words x #{dims}; #{length(counted)} of #{rounds} rounds counted")
  IO.puts("   #{GoalLine.load()}")
  with_np = Enum.all?(counted, & &1.np)

  if counted != [] do
    spread = &IngestRates.spread(counted, &1, mb)

    IO.puts("   shard_emb_load_glove #{spread.(:ours)}, C reader #{spread.(:c)}" <> if(with_np, do: ", numpy.loadtxt #{spread.(:np)}", else: ", numpy n/a (over INGEST_BENCH_NP_MIB)"))
  end

  ratios = fn peer, ours -> Enum.map(counted, &(&1[peer] / &1[ours])) end
  name = Path.basename(path)
  if with_np, do: GoalLine.line("#{name} emb load / numpy.loadtxt", ratios.(:np, :ours), 5.0)
  GoalLine.line("#{name} emb load / plain C reader", ratios.(:c, :ours), 0.8)
end
