defmodule ColumnDamageTest do
  # A column store damaged on a copy of a checkpointed store: the copy,
  # reopened with its columns registered again, answers every scan as the
  # undamaged store does, and every column-backed answer is the undamaged
  # one's or nil (the store does not stand for the shard).
  use ExUnit.Case, async: true

  import Bitwise
  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  @n 3000

  # A value at 16 (some records without one: their column slot is empty),
  # a bit at 40, a value at 48.
  defp record(i),
    do: <<0x10, 0, 1::little-32, 0::16, i::little-64, rem(i * 7, 23)::little-64, 0::128, (i &&& 1)::little-64,
          i::little-64, 0::64>>

  defp ids, do: Enum.reject(1..@n, &(rem(&1, 11) == 0))

  defp registered(path) do
    {:ok, s} = N.shard_open(path)
    {:ok, _} = N.shard_janitor_control(s, 3)
    {} = N.shard_register_column(s, 16, 0)
    {} = N.shard_register_column(s, 40, 7)
    {} = N.shard_register_column(s, 48, 0)
    s
  end

  defp scans(s) do
    {N.shard_scan_histogram(s, 16, 10), N.shard_scan_count_cmp(s, 16, 0, 5), N.shard_scan_sum_cmp(s, 48, 1, 100),
     N.shard_scan_count_cmp(s, 40, 4, 1)}
  end

  defp backed(s) do
    [N.shard_column_backed_hist(s, 16, 10), N.shard_column_backed_popcount(s, 40),
     N.shard_column_backed_sum_grouped(s, 16, 48, 4)]
  end

  test "bytes of a column block damaged: the same scans, column answers equal or nil" do
    base = temp_base("col_damage")
    good = base <> ".good.log"
    s = registered(good)
    {:ok, _} = N.shard_append(s, for(i <- ids(), into: <<>>, do: record(i)))
    {:ok, {}} = N.shard_checkpoint(s)
    assert N.shard_column_ready(s, 16) and N.shard_column_ready(s, 48)
    :ok = N.shard_close(s)

    s = registered(good)
    want_scans = scans(s)
    want_backed = backed(s)
    assert Enum.all?(want_backed, &match?({:ok, v} when v != nil, &1)), inspect(want_backed)
    :ok = N.shard_close(s)

    col = File.read!(good <> ".col")
    <<_::binary-32, n::little-64, _::binary>> = col
    block = 64 * (64 * div(div(n + 6, 7), 64) + 64)
    # Lines of the first block (key 16): line h at 64 + 64 h.
    line = fn h -> 64 + 64 * h end
    # Id 11 was never written: slot 11 of the value column is empty.
    empty = line.(div(11, 7)) + 8 + 8 * rem(11, 7)

    damages =
      [
        {"64 bytes of 0xFF over a line", &DerivedDamage.put(&1, line.(3), :binary.copy(<<0xFF>>, 64))},
        {"0xFF over one value", &DerivedDamage.put(&1, line.(5) + 16, :binary.copy(<<0xFF>>, 8))},
        {"a bit of an empty slot flipped", &DerivedDamage.flip(&1, empty, 2)},
        {"a line zeroed", &DerivedDamage.put(&1, line.(9), :binary.copy(<<0>>, 64))},
        {"a page of the second block zeroed", &DerivedDamage.put(&1, block + 4096, :binary.copy(<<0>>, 4096))},
        {"a line in the padding", &DerivedDamage.put(&1, block - 64, binary_part(&1, line.(1), 64))},
        {"cut inside the last block", &binary_part(&1, 0, byte_size(&1) - 4096)}
      ] ++
        for at <- Enum.take_every(64..(byte_size(col) - 1), 997), at - div(at, block) * block >= 64 do
          {"bit 3 of byte #{at}", &DerivedDamage.flip(&1, at, 3)}
        end

    for {{name, damage}, k} <- Enum.with_index(damages) do
      copy = DerivedDamage.copy_store(good, "#{base}.copy#{k}.log")
      File.write!(copy <> ".col", damage.(col))
      s = registered(copy)
      assert scans(s) == want_scans, name

      for {got, want} <- Enum.zip(backed(s), want_backed) do
        assert got in [want, {:ok, nil}], "#{name}: #{inspect(got)} for #{inspect(want)}"
      end

      :ok = N.shard_close(s)
    end
  end
end
