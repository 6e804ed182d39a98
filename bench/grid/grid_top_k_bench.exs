# The driver of bench/grid/grid_top_k_bench.sh: per store size, the vectors put
# into an 8-engine grid store; per query count, rounds of our warm search
# then FAISS's; the answer checked before its figures count; the medians and
# the ratios against the goals.
alias OrvaneCore.Shard.Native, as: N

[dir, rounds, py, peer | sizes] = System.argv()
rounds = String.to_integer(rounds)
d = 768
k = 10
engines_n = 8
qs = [1, 16, 64]
reps = 5
goals = %{1 => 1.5, 16 => 1.5, 64 => 1.0}

Code.require_file("../common/goal_line.exs", __DIR__)
Code.require_file("../common/bench_run.exs", __DIR__)

defmodule Bench do
  def py!(py, args) do
    {out, 0} = System.cmd(py, args)
    out
  end
end

qpath = Path.join(dir, "queries.f32")
Bench.py!(py, [peer, "gen", qpath, "64", "#{d}", "99"])
queries = File.read!(qpath)

for n_text <- sizes do
  n = String.to_integer(n_text)
  xpath = Path.join(dir, "x_#{n}.f32")
  Bench.py!(py, [peer, "gen", xpath, "#{n}", "#{d}", "7"])
  engines = for e <- 0..(engines_n - 1), do: elem(N.shard_open_grid(Path.join(dir, "s#{n}_#{e}.log")), 1)
  bytes = 4 * d
  payload = fn id -> <<d::little-32, 0::32, id::little-64, 0::128>> end

  {put_s, _} =
    BenchRun.seconds(fn ->
      File.open!(xpath, [:read, :binary, :raw], fn f ->
        Stream.unfold(0, fn at ->
          case IO.binread(f, 2000 * bytes) do
            :eof -> nil
            data -> {{at, data}, at + div(byte_size(data), bytes)}
          end
        end)
        |> Enum.each(fn {at, data} ->
          count = div(byte_size(data), bytes)
          vals = for i <- 0..(count - 1), do: {at + i + 1, :vector, :f32x2, 1, bytes, payload.(at + i + 1), {:binary, binary_part(data, i * bytes, bytes)}}
          res = N.shard_owned_grid_put(engines, vals, :binary.copy(<<0>>, count))
          true = Enum.all?(res, &match?({:written, _}, &1))
        end)
      end)
    end)

  IO.puts("n = #{n} vectors of d = #{d} over #{engines_n} engines (put in #{Float.round(put_s, 1)} s), k = #{k}, #{GoalLine.load()}")

  for q <- qs do
    qbin = binary_part(queries, 0, q * d * 4)
    {:ok, {lists, _}} = N.shard_owned_grid_top_k_l2(engines, qbin, q, d, k)
    answers = for list <- lists, {dist, id} <- list, into: <<>>, do: <<id::little-64, dist::float-little-32, 0::32>>
    apath = Path.join(dir, "answers.bin")
    File.write!(apath, answers)
    check = Bench.py!(py, [peer, "check", xpath, "#{n}", "#{d}", qpath, "#{q}", "#{k}", apath]) |> String.trim()

    rows =
      for _ <- 1..rounds do
        ours =
          GoalLine.median(
            for _ <- 1..reps do
              {s, {:ok, {^lists, _}}} = BenchRun.seconds(fn -> N.shard_owned_grid_top_k_l2(engines, qbin, q, d, k) end)
              s
            end
          )

        [t | _] = Bench.py!(py, [peer, "faiss", xpath, "#{n}", "#{d}", qpath, "#{q}", "#{k}", "#{reps}"]) |> String.split("\n")
        {q / ours, q / String.to_float(t)}
      end

    ours = GoalLine.median(Enum.map(rows, &elem(&1, 0)))
    faiss = GoalLine.median(Enum.map(rows, &elem(&1, 1)))
    counted = if check == "ok", do: Enum.map(rows, fn {a, b} -> a / b end), else: []

    IO.puts(
      "  q = #{String.pad_leading("#{q}", 2)}: ours #{Float.round(ours, 1)} queries/s, FAISS IndexFlatL2 #{Float.round(faiss, 1)} queries/s" <>
        if(check == "ok", do: "", else: " (NOT COUNTED: #{check})")
    )

    GoalLine.line("n = #{n} q = #{q} ours / FAISS", counted, goals[q])
  end

  Enum.each(engines, &N.shard_close/1)
  for f <- Path.wildcard(Path.join(dir, "s#{n}_*")) ++ [xpath], do: File.rm(f)
end
