defmodule ShardColumnTest do
  # The column store NIFs through the VM: a column registered, built by the
  # checkpoint, answering a histogram equal to a model of the records, then
  # standing aside once an append is not in it; a bad argument for each.
  use ExUnit.Case, async: true
  import Bitwise

  alias OrvaneCore.Shard.Native, as: N

  setup do
    path = Path.join(System.tmp_dir!(), "shard_column_#{:os.getpid()}_#{System.unique_integer([:positive])}.log")

    on_exit(fn ->
      for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    end)

    {:ok, path: path}
  end

  # A node record whose u64 at byte 24 is `v`.
  defp record(id, v) do
    <<0x10, 0, 1::little-32, 0::16, id::little-64, 0::64, v::little-64>> <> :binary.copy(<<0>>, 32)
  end

  defp values, do: for(id <- 1..5000, do: {id, rem(id * 104_729, 1_000_003)})

  defp hist(pairs, n) do
    Enum.reduce(pairs, List.duplicate(0, n), fn {_, v}, acc -> List.update_at(acc, rem(v, n), &(&1 + 1)) end)
  end

  test "a registered column answers from the store after a checkpoint and stands aside after an append", %{path: path} do
    {:ok, s} = N.shard_open(path)
    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for {id, v} <- values(), do: record(id, v)))
    assert N.shard_column_backed_hist(s, 24, 10) == {:ok, nil}
    assert N.shard_register_column(s, 24, 0) == {}
    # A second registration of the key keeps the first kind.
    assert N.shard_register_column(s, 24, 7) == {}
    refute N.shard_column_ready(s, 24)
    assert {:ok, {}} = N.shard_checkpoint(s)
    assert N.shard_column_ready(s, 24)
    refute N.shard_column_ready(s, 32)
    refute N.shard_column_ready(s, 1 <<< 32)
    assert File.exists?(path <> ".col")

    for n <- [1, 3, 64, 1000] do
      assert N.shard_column_backed_hist(s, 24, n) == {:ok, hist(values(), n)}
    end

    assert N.shard_column_miss_count(s) == 0
    {:ok, _} = N.shard_append(s, record(9999, 5))
    assert N.shard_column_backed_hist(s, 24, 10) == {:ok, nil}
    assert {:ok, {}} = N.shard_checkpoint(s)
    assert N.shard_column_backed_hist(s, 24, 10) == {:ok, hist([{9999, 5} | values()], 10)}
    :ok = N.shard_close(s)
  end

  test "bucket counts of 0 and past the limit are refused with a text", %{path: path} do
    {:ok, s} = N.shard_open(path)
    assert {:error, "shard_column_backed_hist: n_buckets must be > 0"} = N.shard_column_backed_hist(s, 24, 0)
    assert {:error, "shard_column_backed_hist: n_buckets " <> _} = N.shard_column_backed_hist(s, 24, 1 <<< 40)
    :ok = N.shard_close(s)
  end

  test "a fresh shard has no misses", %{path: path} do
    {:ok, s} = N.shard_open(path)
    assert N.shard_column_miss_count(s) == 0
    :ok = N.shard_close(s)
  end

  test "bad arguments raise badarg", %{path: path} do
    {:ok, s} = N.shard_open(path)
    assert_raise ArgumentError, fn -> N.shard_register_column(s, -1, 0) end
    assert_raise ArgumentError, fn -> N.shard_register_column(s, 24, 1 <<< 32) end
    assert_raise ArgumentError, fn -> N.shard_register_column(:nope, 24, 0) end
    assert_raise ArgumentError, fn -> N.shard_column_ready(s, -1) end
    assert_raise ArgumentError, fn -> N.shard_column_miss_count(make_ref()) end
    assert_raise ArgumentError, fn -> N.shard_column_backed_hist(s, 24, :ten) end
    :ok = N.shard_close(s)
  end
end
