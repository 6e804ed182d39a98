defmodule ForeignDerivedTest do
  # Derived files of another store of the same shape (the same ids, other
  # values) put beside a copy of a store: each is refused, and the copy
  # answers as the store itself does; a column-backed answer is its own or
  # nil, never the other store's.
  use ExUnit.Case, async: true

  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  defp record(id, salt),
    do: <<0x10, 0, 1::little-32, 0::16, id::little-64, rem(id * salt, 17)::little-64, 0::128, rem(id + salt, 2)::little-64,
          (id * salt)::little-64, 0::64>>

  defp u64s(ids), do: for(id <- ids, into: <<>>, do: <<id::little-64>>)

  @ids Enum.to_list(1..4000)

  defp store!(path, salt, open) do
    {:ok, s} = open.(path)
    {} = N.shard_register_column(s, 16, 0)
    {} = N.shard_register_column(s, 40, 7)
    {} = N.shard_register_column(s, 48, 0)
    {:ok, _} = N.shard_append(s, for(id <- @ids, into: <<>>, do: record(id, salt)))
    {:ok, {}} = N.shard_checkpoint(s)
    :ok = N.shard_close(s)
  end

  defp answers(path, open) do
    {:ok, s} = open.(path)
    {:ok, _} = N.shard_janitor_control(s, 3)
    {} = N.shard_register_column(s, 16, 0)
    {} = N.shard_register_column(s, 40, 7)
    {} = N.shard_register_column(s, 48, 0)

    got = %{
      fetched: N.shard_fetch_batch(s, u64s(@ids)),
      some: Enum.map(Enum.take_every(@ids, 29), &N.shard_fetch(s, &1)),
      live: N.shard_live_ids(s),
      scans: {N.shard_scan_histogram(s, 16, 17), N.shard_scan_count_cmp(s, 48, 1, 2000), N.shard_scan_sum_cmp(s, 48, 0, 0)},
      backed: [N.shard_column_backed_hist(s, 16, 17), N.shard_column_backed_popcount(s, 40),
               N.shard_column_backed_sum_grouped(s, 16, 48, 17)]
    }

    :ok = N.shard_close(s)
    got
  end

  # A partition's store keeps other partitions' ids beside its image, so
  # its column answers are nil whatever its files hold.
  for {name, open, backed} <- [{"a store", quote(do: &N.shard_open/1), true},
                               {"a partition of four", quote(do: &N.shard_open_partitioned(&1, 4, 2)), false}] do
    test "#{name}: another store's .arith, .varith and .col are refused" do
      open = unquote(open)
      base = temp_base("foreign_derived")
      ours = base <> ".ours.log"
      theirs = base <> ".theirs.log"
      store!(ours, 3, open)
      store!(theirs, 5, open)
      want = answers(ours, open)
      other = answers(theirs, open)
      assert want.fetched != other.fetched
      if unquote(backed), do: assert(Enum.all?(want.backed, &match?({:ok, v} when v != nil, &1)), inspect(want.backed))

      suffixes = Enum.filter([".arith", ".varith", ".col"], &File.exists?(ours <> &1))
      assert ".arith" in suffixes and ".col" in suffixes

      for {swap, k} <- Enum.with_index(Enum.map(suffixes, &[&1]) ++ [suffixes]) do
        copy = DerivedDamage.copy_store(ours, "#{base}.copy#{k}.log")
        for suffix <- swap, do: File.cp!(theirs <> suffix, copy <> suffix)

        for round <- 1..2 do
          got = answers(copy, open)
          for key <- [:fetched, :some, :live, :scans] do
            assert got[key] == want[key], "#{inspect(swap)}, open #{round}, #{key}: #{inspect(got[key], limit: 8)}"
          end

          for {g, w} <- Enum.zip(got.backed, want.backed) do
            assert g in [w, {:ok, nil}], "#{inspect(swap)}, open #{round}: #{inspect(g)} for #{inspect(w)}"
          end
        end
      end
    end
  end
end
