# The driver of bench/grid/grid_io_bench.sh: per size, rounds of
# - the grid put of 16 MiB weight values over 4 fresh engines beside fio
#   writing the same bytes O_DIRECT sequentially into 4 files (goal >= 0.85);
# - the cold grid read of every run of those values (belt cleared first) beside fio
#   --rw=read --bs=1M --iodepth=64 --direct=1 over the same logs (goal >= 0.85);
# - the warm lend of 512 KiB runs read ahead into belt slabs beside a memcpy
#   of the same bytes (goal >= 5).
# A round counts only when every value read back equals what was put.
import Bitwise
alias OrvaneCore.Shard.Native, as: N

[dir, rounds | sizes] = System.argv()
rounds = String.to_integer(rounds)
mib = 1 <<< 20

Code.require_file("../common/goal_line.exs", __DIR__)
Code.require_file("../common/bench_run.exs", __DIR__)

defmodule Bench do
  def ids(list), do: for(i <- list, into: <<>>, do: <<i::little-64>>)
  def ks(n), do: :binary.copy(<<0::32>>, n)

  def store(dir, tag), do: for(e <- 0..3, do: elem(N.shard_open_grid(Path.join(dir, "#{tag}_#{e}.log")), 1))
  def drop(dir, tag, engines) do
    Enum.each(engines, &N.shard_close/1)
    for f <- Path.wildcard(Path.join(dir, "#{tag}_*")), do: File.rm(f)
  end

  # The run count of each value, in value order.
  def put(engines, values) do
    res = N.shard_owned_grid_put(engines, values, :binary.copy(<<0>>, length(values)))
    for {:written, runs} <- res, do: length(runs)
  end

  # One request per run of every value.
  def requests(values, runs) do
    pairs = for {{v, _, _, _, _, _, _}, n} <- Enum.zip(values, runs), k <- 0..(n - 1), do: {v, k}
    {for({v, _} <- pairs, into: <<>>, do: <<v::little-64>>), for({_, k} <- pairs, into: <<>>, do: <<k::little-32>>)}
  end

  # The bytes every value of a size is a slice of: one binary for the big
  # and the small values alike (the stores differ), so that the driver holds
  # the size once. Its period of 251 bytes divides no value's length, so no
  # two values of one store are equal.
  def base(size), do: binary_part(:binary.copy(for(i <- 0..250, into: <<>>, do: <<i * 7 + 3>>), div(size, 251) + 1), 0, size)

  def values(base, count, bytes) do
    for v <- 1..count do
      data = binary_part(base, (v - 1) * bytes, bytes)
      {v, :weight, :u8x8, div(bytes, 4096), 4096, <<0::256>>, {:binary, data}}
    end
  end

  def read_all(engines, {ids, ks}), do: N.shard_owned_grid_read(engines, ids, ks, <<>>, 1 <<< 40)

  # The runs of each value, joined, equal the value's bytes.
  def same?(answers, values, runs) do
    if Enum.all?(answers, &match?({:ok, _}, &1)) do
      datas = for {:ok, {_, _, _, d}} <- answers, do: d
      {joined, []} =
        Enum.map_reduce(runs, datas, fn n, rest -> {IO.iodata_to_binary(Enum.take(rest, n)), Enum.drop(rest, n)} end)
      Enum.zip(joined, values) |> Enum.all?(fn {d, {_, _, _, _, _, _, {:binary, b}}} -> d == b end)
    else
      false
    end
  end
end

IO.puts("grid I/O: 4 engines in #{dir}; #{rounds} rounds")

for size_text <- sizes do
  size = String.to_integer(size_text) * mib
  base = Bench.base(size)
  big = Bench.values(base, div(size, 16 * mib), 16 * mib)
  small = Bench.values(base, div(size, 512 * 1024), 512 * 1024)
  rows =
    for r <- 1..rounds do
      tag = "p#{r}"
      engines = Bench.store(dir, tag)
      {put_s, runs} = BenchRun.seconds(fn -> Bench.put(engines, big) end)
      reqs = Bench.requests(big, runs)
      fio_w = BenchRun.fio(["--directory=#{dir}", "--filename_format=fio_w.$jobnum", "--rw=write", "--bs=1M", "--iodepth=8", "--numjobs=4", "--size=#{div(size, 4)}"])
      for f <- Path.wildcard(Path.join(dir, "fio_w.*")), do: File.rm(f)

      N.fifo_clear_all()
      {cold_s, answers} = BenchRun.seconds(fn -> Bench.read_all(engines, reqs) end)
      ok_cold = Bench.same?(answers, big, runs)
      # The lent runs go before the next read's: one size's runs at a time.
      :erlang.garbage_collect()
      logs = Enum.map(0..3, &Path.join(dir, "#{tag}_#{&1}.log"))
      fio_r = BenchRun.fio(["--filename=#{Enum.join(logs, ":")}", "--rw=read", "--bs=1M", "--iodepth=64", "--size=#{size}"])
      Bench.drop(dir, tag, engines)

      wtag = "w#{r}"
      wengines = Bench.store(dir, wtag)
      wruns = Bench.put(wengines, small)
      {wids, wks} = wreqs = Bench.requests(small, wruns)
      N.fifo_clear_all()
      {:ok, {_, _, _, _, []}} = N.shard_owned_grid_read_ahead(wengines, wids, wks, <<>>)
      Process.sleep(2000)
      {warm_s, wanswers} = BenchRun.seconds(fn -> Bench.read_all(wengines, wreqs) end)
      ok_warm = Bench.same?(wanswers, small, wruns)
      datas = for {:ok, {_, _, _, d}} <- wanswers, do: d
      {copy_s, _} = BenchRun.seconds(fn -> Enum.each(datas, &:binary.copy/1) end)
      Bench.drop(dir, wtag, wengines)
      :erlang.garbage_collect()
      unless ok_cold and ok_warm, do: IO.puts("   round #{r}: a value read back differs; not counted")
      IO.puts("   round #{r}: put #{Float.round(size / put_s / 1.0e6, 1)} MB/s, fio write #{Float.round(size / fio_w / 1.0e6, 1)} MB/s; " <>
                "cold read #{Float.round(size / cold_s / 1.0e9, 2)} GB/s, fio read #{Float.round(size / fio_r / 1.0e9, 2)} GB/s (#{GoalLine.load()})")
      %{ok: ok_cold and ok_warm, put: size / put_s, fio_w: size / fio_w, cold: size / cold_s, fio_r: size / fio_r,
        warm: size / warm_s, copy: size / copy_s}
    end

  good = Enum.filter(rows, & &1.ok)
  m = fn key -> GoalLine.median(Enum.map(good, &Map.fetch!(&1, key))) end
  ratios = fn a, b -> Enum.map(good, &(Map.fetch!(&1, a) / Map.fetch!(&1, b))) end
  IO.puts("#{size_text} MiB (#{GoalLine.load()}):")
  IO.puts("  put       #{Float.round(m.(:put) / 1.0e6, 1)} MB/s   fio write #{Float.round(m.(:fio_w) / 1.0e6, 1)} MB/s")
  IO.puts("  cold read #{Float.round(m.(:cold) / 1.0e9, 2)} GB/s   fio read #{Float.round(m.(:fio_r) / 1.0e9, 2)} GB/s")
  IO.puts("  warm lend #{Float.round(m.(:warm) / 1.0e9, 2)} GB/s   memcpy #{Float.round(m.(:copy) / 1.0e9, 2)} GB/s")
  GoalLine.line("#{size_text} MiB put / fio write", ratios.(:put, :fio_w), 0.85)
  GoalLine.line("#{size_text} MiB cold read / fio read", ratios.(:cold, :fio_r), 0.85)
  GoalLine.line("#{size_text} MiB warm lend / memcpy", ratios.(:warm, :copy), 5.0)
end
