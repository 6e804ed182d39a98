# Store upkeep: a scattered set of ids packed by relocation, a store opened
# as shard 1 of 4 and reopened with every id, and a log whose runway keeps a
# zero-filled stretch ahead of its appends.
defmodule DemoUpkeep do
  alias OrvaneCore.Shard.Native, as: N

  defp record(id), do: <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48)
  defp append!(s, ids), do: {:ok, _} = N.shard_append(s, ids |> Enum.map(&record/1) |> IO.iodata_to_binary())
  defp found(s, ids), do: Enum.count(ids, &(N.shard_fetch(s, &1) == record(&1)))
  defp tmp(tag), do: Path.join(System.tmp_dir!(), "orvane_upkeep_#{tag}_#{System.unique_integer([:positive])}.log")
  defp clean(path), do: for(f <- Path.wildcard(path <> "*"), do: File.rm(f))

  def relocation do
    path = tmp("reloc")
    {:ok, s} = N.shard_open(path)
    # One target per page, each beside 63 others: 200 ids over 200 pages.
    targets = Enum.to_list(1..200)
    for {id, k} <- Enum.with_index(targets), do: append!(s, [id | Enum.map(1..63, &(1_000_000 + k * 64 + &1))])
    {:ok, stats} = N.shard_relocate_batch_stats(s, targets)
    IO.puts("   relocated 200 scattered ids: {Relocated, PagesBefore, PagesAfter} = #{inspect(stats)}")
    {:ok, {}} = N.shard_checkpoint(s)
    :ok = N.shard_close(s)
    {:ok, s} = N.shard_open(path)
    IO.puts("   reopened: #{found(s, targets)} of 200 fetched with their bytes; " <>
              "#{div(File.stat!(path <> ".reloc").size - 64, 16)} records in .reloc")
    :ok = N.shard_close(s)
    clean(path)
  end

  def partition do
    path = tmp("part")
    {:ok, s} = N.shard_open_partitioned(path, 4, 1)
    ids = Enum.to_list(1..1000)
    append!(s, ids)
    {:ok, {}} = N.shard_checkpoint(s)
    append!(s, 1001..1100 |> Enum.to_list())
    :ok = N.shard_close(s)
    {:ok, s} = N.shard_open_partitioned(path, 4, 1)
    IO.puts("   shard 1 of 4 reopened: #{found(s, Enum.to_list(1..1100))} of 1100 ids found (every residue)")
    :ok = N.shard_close(s)
    clean(path)
  end

  # The runway switch is read from the process environment, which the VM's
  # own System.put_env does not reach: the runway part runs in a VM of its own.
  def runway do
    path = tmp("runway")

    code = """
    alias OrvaneCore.Shard.Native, as: N
    path = #{inspect(path)}
    rec = fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48) end
    {:ok, s} = N.shard_open(path)
    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for id <- 1..640, do: rec.(id)))
    Process.sleep(200)
    mark = N.shard_watermark(s)
    size = File.stat!(path).size
    {:ok, f} = :file.open(path, [:read, :binary, :raw])
    {:ok, ahead} = :file.pread(f, mark, size - mark)
    :ok = :file.close(f)
    zero = ahead == :binary.copy(<<0>>, byte_size(ahead))
    IO.puts("   runway armed (1 s margin): appends end at \#{mark}, the log is \#{size} B; " <>
              "the \#{size - mark} B ahead are \#{if zero, do: "all zeros", else: "NOT zeros"}")
    IO.puts("   relocation on a runway store: \#{inspect(N.shard_relocate_batch_stats(s, [1]))}")
    :ok = N.shard_close(s)
    """

    ebin = Path.dirname(:code.which(N))
    env = ["KORVEL_LOG_RUNWAY=1", "KORVEL_LOG_RUNWAY_MARGIN_MS=1000", "KORVEL_LOG_RUNWAY_WAIT_OPEN=1"]
    {out, 0} = System.cmd("env", env ++ ["elixir", "-pa", ebin, "-e", code], stderr_to_stdout: true)
    out |> String.split("\n") |> Enum.filter(&String.starts_with?(&1, "   ")) |> Enum.each(&IO.puts/1)
    clean(path)
  end

  def run do
    IO.puts("\n== dravik: store upkeep (relocation, partitioned open, log runway)\n")
    relocation()
    partition()
    runway()
  end
end

DemoUpkeep.run()
