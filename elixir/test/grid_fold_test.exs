defmodule GridFoldTest do
  # The grid fold over column values (compare ops, signed sums, validity
  # maps, values that cannot be folded) and the grid read-ahead onto the
  # belt, through the VM. Each on its main path and with bad arguments.
  use ExUnit.Case, async: false

  import Bitwise
  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  setup do
    base = temp_base("grid_fold")
    {:ok, base: base}
  end

  @payload :binary.copy(<<0>>, 32)

  defp open_store(base, n), do: for(i <- 0..(n - 1), do: elem(N.shard_open_grid("#{base}_#{i}.log"), 1))
  defp close_all(engines), do: Enum.each(engines, &N.shard_close/1)
  defp ids(list), do: for(i <- list, into: <<>>, do: <<i::little-64>>)
  defp ks(list), do: for(k <- list, into: <<>>, do: <<k::little-32>>)

  defp column(id, cells, dtype \\ :u64) do
    data = for c <- cells, into: <<>>, do: <<c::little-signed-64>>
    {id, :column, dtype, 1, 8 * length(cells), @payload, {:binary, data}}
  end

  defp put!(engines, values) do
    res = N.shard_owned_grid_put(engines, values, :binary.copy(<<0>>, length(values)))
    assert Enum.all?(res, &match?({:written, _}, &1)), inspect(res)
  end

  test "fold: compare ops, signed sums, validity maps and values that cannot be folded", %{base: base} do
    engines = open_store(base, 3)
    bits128 = for(i <- 0..127, reduce: 0, do: (acc -> if rem(i, 3) == 0, do: acc ||| 1 <<< i, else: acc))
    map2 = [bits128 &&& 0xFFFFFFFFFFFFFFFF, bits128 >>> 64]
    cells128 = Enum.to_list(1..128)

    put!(engines, [
      column(1, [0, 3, 0, 7, 0, 0, 0, 0, 9]),
      column(2, [-3, 5], :i64),
      column(3, cells128),
      column(4, Enum.to_list(1..129)),
      column(5, map2),
      column(6, [1, 2], :f64)
    ])

    # NE 0 unsigned: the non-zero cells.
    assert {:ok, {3, 0, 19, [], {1, 0, 9, _, _}}} = N.shard_owned_grid_fold_cmp(engines, ids([1]), ids([0]), 5, 0)
    # LT 0 signed over -3 and 5: one cell, the 128-bit sum -3.
    assert {:ok, {1, -1, low, [], _}} = N.shard_owned_grid_fold_cmp(engines, ids([2]), ids([0]), 8, 0)
    assert low == (1 <<< 64) - 3

    # A map of 128 bits covers 128 cells, not 129; an f64 column and an
    # absent id are not folded either.
    selected = for i <- 0..127, rem(i, 3) == 0, do: i + 1

    assert {:ok, {f0, 0, sum, misses, {1, 3, 128, _, _}}} =
             N.shard_owned_grid_fold_cmp(engines, ids([3, 4, 6, 99]), ids([5, 5, 0, 0]), 1, 0)

    assert f0 == length(selected) and sum == Enum.sum(selected)
    assert misses == [{1, {:not_a_column, 1}}, {2, {:not_a_column, 0}}, {3, :absent}]
    # Across engines the totals add up: GT 4 over values 1 and 3.
    assert {:ok, {n, 0, s, [], {2, 0, 137, _, _}}} = N.shard_owned_grid_fold_cmp(engines, ids([1, 3]), ids([0, 0]), 0, 4)
    assert n == 2 + 124 and s == 7 + 9 + Enum.sum(5..128)

    assert {:error, "shard_owned_grid_fold_cmp: 2 column runs, 1 validity ids (one per run)"} =
             N.shard_owned_grid_fold_cmp(engines, ids([1, 3]), ids([0]), 12, 0)

    assert {:error, "grid fold: op 12 is not a compare code 0..=11"} =
             N.shard_owned_grid_fold_cmp(engines, ids([1]), ids([0]), 12, 0)

    assert {:error, "grid fold: no engine"} = N.shard_owned_grid_fold_cmp([], ids([1]), ids([0]), 0, 0)
    assert_raise ArgumentError, fn -> N.shard_owned_grid_fold_cmp(engines, ids([1]), ids([0]), -1, 0) end
    close_all(engines)
    assert_raise ErlangError, fn -> N.shard_owned_grid_fold_cmp(engines, ids([1]), ids([0]), 0, 0) end
  end

  test "read-ahead: the run's pages go to the belt; misses are named by index", %{base: base} do
    engines = open_store(base, 2)
    put!(engines, [{1, :weight, :u8x8, 4, 4096, @payload, {:binary, :binary.copy(<<7>>, 4 * 4096)}}])
    ranges = <<0::little-64, (1 <<< 64) - 1::little-64, 256::little-64, 1::little-64, 0::little-64, 1::little-64>>

    assert {:ok, {c0, c1, c2, c3, [{1, {:range_outside_run, 256}}, {2, :absent}]}} =
             N.shard_owned_grid_read_ahead(engines, ids([1, 1, 42]), ks([0, 0, 0]), ranges)

    # The run's 4 data pages, counted under one of the three arm answers,
    # and its header page queued apart at most once.
    assert c0 + c1 + c2 == 4 and c3 in [0, 1]
    assert [{:ok, {_, :weight, _, data}}] = N.shard_owned_grid_read(engines, ids([1]), ks([0]), <<>>, 1 <<< 20)
    assert data == :binary.copy(<<7>>, 4 * 4096)

    assert {:error, "shard_owned_grid_read_ahead: 2 value ids, 1 ks"} =
             N.shard_owned_grid_read_ahead(engines, ids([1, 2]), ks([0]), <<>>)

    assert {:error, "shard_owned_grid_read_ahead: 1 value ids, 8 ranges B (none, or 16 B per ref)"} =
             N.shard_owned_grid_read_ahead(engines, ids([1]), ks([0]), <<0::64>>)

    assert {:error, "grid read-ahead: no engine"} = N.shard_owned_grid_read_ahead([], ids([1]), ks([0]), <<>>)
    assert_raise ArgumentError, fn -> N.shard_owned_grid_read_ahead(engines, ids([1]), :ks, <<>>) end
    close_all(engines)
  end

  test "read-ahead with the belt disarmed is refused once a run is found", %{base: base} do
    path = "#{base}_off.log"

    answer =
      ShardChild.answer(
        """
        alias OrvaneCore.Shard.Native, as: N
        {:ok, e} = N.shard_open_grid(#{inspect(path)})
        p = :binary.copy(<<0>>, 32)
        [{:written, _}] = N.shard_owned_grid_put([e], [{1, :column, :u64, 1, 64, p, {:binary, :binary.copy(<<1>>, 64)}}], <<0>>)
        absent = N.shard_owned_grid_read_ahead([e], <<5::little-64>>, <<0::little-32>>, <<>>)
        found = N.shard_owned_grid_read_ahead([e], <<1::little-64>>, <<0::little-32>>, <<>>)
        {absent, found}
        """,
        [{"KORVEL_FIFO_RES_BYTES", "0"}]
      )

    assert {{:ok, {0, 0, 0, 0, [{0, :absent}]}},
            {:error, "belt_off: the belt is disarmed (KORVEL_FIFO_RES_BYTES=0), nothing to read ahead into"}} = answer
  end
end
