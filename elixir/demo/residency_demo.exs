# Residency: five checkpoints' plane runs merged by the janitor (the plane
# file's allocated bytes shrink as merged-away runs are punched), 200
# scattered ids fetched until the janitor relocates them next to each other
# at the log's tail, and the shard's statistics around a warm read.
defmodule DemoResidency do
  alias OrvaneCore.Shard.Native, as: N

  @big 0x1_0000_0000_0

  defp record(id), do: <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48)
  defp edge(id, src, dst), do: <<0x20, 0, 1::little-32, 0::16, id::little-64, src::little-64, dst::little-64>> <> <<0::256>>

  defp allocated(path) do
    case System.cmd("stat", ["-c", "%b %B %s", path], stderr_to_stdout: true) do
      {out, 0} ->
        [blocks, unit, size] = out |> String.trim() |> String.split() |> Enum.map(&String.to_integer/1)
        {blocks * unit, size}

      _ ->
        {0, 0}
    end
  end

  defp wait_until(fun, ms) when ms <= 0, do: fun.()

  defp wait_until(fun, ms) do
    if fun.(), do: true, else: (Process.sleep(100); wait_until(fun, ms - 100))
  end

  def plane do
    path = Path.join(System.tmp_dir!(), "residency_demo_plane_#{:os.getpid()}.log")
    {:ok, s} = N.shard_open(path)
    for round <- 1..5 do
      edges = for k <- 1..2000, do: edge(1_000_000 * round + k, k, k + 1)
      {:ok, _} = N.shard_append(s, IO.iodata_to_binary(edges))
      {:ok, {}} = N.shard_checkpoint(s)
    end
    runs = path <> ".runs"
    {alloc0, size0} = allocated(runs)
    IO.puts("   after 5 checkpoints: #{runs} holds #{size0} bytes, #{alloc0} allocated")
    _ = wait_until(fn -> elem(allocated(runs), 0) < alloc0 end, 4000)
    {alloc1, size1} = allocated(runs)
    IO.puts("   after the janitor's merge: #{size1} bytes, #{alloc1} allocated (merged-away runs punched)")
    :ok = N.shard_close(s)
    for f <- Path.wildcard(path <> "*"), do: File.rm(f)
  end

  def relocation do
    path = Path.join(System.tmp_dir!(), "residency_demo_reloc_#{:os.getpid()}.log")
    # 200 hot ids, each on a page of its own among 63 cold ids.
    pages =
      for p <- 0..199 do
        body = IO.iodata_to_binary(for k <- 0..63, do: record(@big + p * 64 + k))
        body
      end

    File.write!(path, IO.iodata_to_binary(pages))
    {:ok, s} = N.shard_open(path)
    hot = for p <- 0..199, do: @big + p * 64 + 7
    bin = IO.iodata_to_binary(for id <- hot, do: <<id::little-64>>)
    tail0 = elem(N.shard_stats(s), 0)
    IO.puts("   200 scattered ids over 200 log pages; claimed tail #{tail0}")

    for round <- 1..2 do
      for _ <- 1..660, do: _ = N.shard_fetch_batch(s, bin)
      IO.puts("   round #{round}: #{N.shard_access_pending(s)} access records wait for the janitor")
      _ = wait_until(fn -> N.shard_access_pending(s) < 1000 end, 7000)
    end

    _ = wait_until(fn -> elem(N.shard_stats(s), 0) > tail0 end, 6000)
    tail1 = elem(N.shard_stats(s), 0)
    IO.puts("   claimed tail now #{tail1}: #{div(tail1 - tail0, 4096)} new pages hold the hot ids")
    ok = Enum.all?(hot, fn id -> N.shard_fetch(s, id) == record(id) end)
    IO.puts("   every hot id still reads its container: #{ok}")
    :ok = N.shard_close(s)
    for f <- Path.wildcard(path <> "*"), do: File.rm(f)
  end

  def statistics do
    path = Path.join(System.tmp_dir!(), "residency_demo_stats_#{:os.getpid()}.log")
    File.write!(path, IO.iodata_to_binary(for k <- 1..128, do: record(@big + k)))
    {:ok, s} = N.shard_open(path)
    {} = N.shard_reset_stats(s)
    IO.puts("   before:  shard_stats #{inspect(N.shard_stats(s))}, mem #{inspect(N.shard_mem_stats(s))}, " <>
              "footprint #{inspect(N.shard_footprint(s))}, tiers #{inspect(N.shard_tier_stats(s))}")
    _ = N.shard_fetch(s, @big + 1)
    _ = N.shard_fetch(s, @big + 2)
    _ = N.shard_fetch(s, @big + 100)
    IO.puts("   after 3 warm reads: shard_stats #{inspect(N.shard_stats(s))}, mem #{inspect(N.shard_mem_stats(s))}, " <>
              "footprint #{inspect(N.shard_footprint(s))}, tiers #{inspect(N.shard_tier_stats(s))}")
    IO.puts("   purged #{N.shard_purge_resident(s)} warm bytes; access log drained: #{inspect(N.shard_drain_access(s))}")
    :ok = N.shard_close(s)
    for f <- Path.wildcard(path <> "*"), do: File.rm(f)
  end

  def run do
    IO.puts("\n== dravik: residency (plane merges, hot-id relocation, statistics)\n")
    plane()
    relocation()
    statistics()
  end
end

DemoResidency.run()
