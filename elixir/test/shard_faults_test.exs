defmodule ShardFaultsTest do
  # Inputs and conditions that once ended the VM or gave wrong answers, each
  # in a child VM of its own, where a crash or a hang fails the test instead
  # of the suite.
  use ExUnit.Case, async: true

  # The child's part: a store of `n` records, written, read back whole.
  @store """
  alias OrvaneCore.Shard.Native, as: N
  path = Path.join(System.tmp_dir!(), "shard_faults_\#{System.pid()}_\#{System.unique_integer([:positive])}.log")
  record = fn id -> <<0x10, 0, 1::little-32, 1::little-16, id::little-64, id::little-64, 0::320>> end
  n = 5000
  all = for id <- 1..n, into: <<>>, do: record.(id)
  ids = for id <- 1..n, into: <<>>, do: <<id::little-64>>
  {:ok, s} = N.shard_open(path)
  {:ok, _} = N.shard_append(s, all)
  """

  defp run_child(code) do
    ShardChild.answer(@store <> code <> "\n")
  end

  test "in a child VM under an address-space limit, scans and batch reads answer an error and the VM goes on" do
    # The limit leaves the VM a few MiB past what it holds: the engine's
    # first large buffers are refused. Each call answers, whatever it
    # answers; then, without the limit, a close and a reopen serve every
    # record again.
    answer =
      run_child("""
      [vm] = for "VmSize:" <> kb <- String.split(File.read!("/proc/self/status"), "\\n"),
                 do: kb |> String.trim() |> String.trim_trailing(" kB") |> String.to_integer()
      {_, 0} = System.cmd("prlimit", ["--pid", System.pid(), "--as=\#{(vm + 48 * 1024) * 1024}:"])
      calls = [fn -> N.shard_scan_count_cmp(s, 16, 0, 0) end, fn -> N.shard_scan_sum_cmp(s, 16, 0, 0) end,
               fn -> N.shard_scan_histogram(s, 16, 4) end, fn -> N.shard_fetch_batch(s, ids) == all end,
               fn -> N.shard_live_ids(s) == ids end, fn -> N.shard_fetch(s, 7) end]
      limited = for f <- calls do
        try do
          f.()
        rescue
          e in ErlangError -> {:raised, e.original}
        end
      end
      {_, 0} = System.cmd("prlimit", ["--pid", System.pid(), "--as=unlimited:"])
      :ok = N.shard_close(s)
      {:ok, s} = N.shard_open(path)
      again = {N.shard_fetch_batch(s, ids) == all, N.shard_live_ids(s) == ids, N.shard_scan_count_cmp(s, 16, 0, 0)}
      for f <- Path.wildcard(path <> "*"), do: File.rm(f)
      {limited, again}
      """)

    {limited, again} = answer
    assert length(limited) == 6

    for a <- limited do
      assert match?({:ok, _}, a) or match?({:error, _}, a) or a in [true, {:raised, :nif_panicked}],
             "answered #{inspect(a)}"
    end

    # Refused, not silently wrong: a scan answers the full count or an error.
    for a <- Enum.take(limited, 1), match?({:ok, _}, a), do: assert(a == {:ok, 5000})
    assert again == {true, true, {:ok, 5000}}
  end

  test "a checkpoint builds no column over ids far sparser than their records; the live path answers" do
    alias OrvaneCore.Shard.Native, as: N
    path = Path.join(System.tmp_dir!(), "shard_faults_col_#{System.unique_integer([:positive])}.log")
    on_exit(fn -> for f <- Path.wildcard(path <> "*"), do: File.rm(f) end)
    {:ok, s} = N.shard_open(path)
    # Two records, one of id 30,000,000: a column of it would take 274 MB
    # for 128 bytes of records.
    for id <- [3, 30_000_000] do
      {:ok, _} = N.shard_append(s, <<0x10, 0, 1::little-32, 1::little-16, id::little-64, 0::64, 5::little-64, 0::256>>)
    end

    assert N.shard_register_column(s, 24, 0) == {}
    assert {:ok, {}} = N.shard_checkpoint(s)
    refute File.exists?(path <> ".col") and File.stat!(path <> ".col").size > 1_000_000
    refute N.shard_column_ready(s, 24)
    assert N.shard_column_backed_hist(s, 24, 2) == {:ok, nil}
    assert N.shard_scan_histogram(s, 24, 2) == {:ok, [0, 2]}
    assert N.shard_column_miss_count(s) == 1
    :ok = N.shard_close(s)
  end
end
