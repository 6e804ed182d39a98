defmodule PlaneDamageTest do
  # The id-run plane of a closed store damaged on a copy: the reopened copy
  # answers every edge fetch, batch and scan as the undamaged store does (a
  # run whose pages are not those its digest was taken of is built again,
  # with the image, from the log).
  use ExUnit.Case, async: true

  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  defp record(id), do: <<0x10, 0, 1::little-32, 0::16, id::little-64, rem(id, 9)::little-64, 0::320>>

  defp edge(id, src),
    do: <<0x20, 0, 1::little-32, 0::16, id::little-64, src::little-64, rem(id, 13)::little-64, 4::little-64,
          rem(id, 9)::little-64, 0::128>>

  defp u64s(ids), do: for(id <- ids, into: <<>>, do: <<id::little-64>>)

  @edges Enum.to_list(10_001..12_000)
  @dead [10_005, 10_500, 11_999]

  defp answers(path) do
    {:ok, s} = N.shard_open(path)

    got = {
      N.shard_fetch_batch(s, u64s(@edges)),
      Enum.map(Enum.take_every(@edges, 7) ++ @dead, &N.shard_fetch(s, &1)),
      N.shard_scan_count_cmp(s, 32, 4, 4),
      N.shard_scan_histogram(s, 40, 9)
    }

    :ok = N.shard_close(s)
    got
  end

  test "a data page zeroed, an entry's bits flipped, a tombstone's word zeroed: the same answers" do
    base = temp_base("plane_damage")
    good = base <> ".good.log"
    {:ok, s} = N.shard_open(good)
    {:ok, _} = N.shard_append(s, for(id <- 1..300, into: <<>>, do: record(id)))
    {:ok, _} = N.shard_append(s, for(id <- @edges, into: <<>>, do: edge(id, rem(id, 300) + 1)))
    {:ok, _} = N.shard_tombstone_edge_ids(s, u64s(@dead))
    {:ok, {}} = N.shard_checkpoint(s)
    :ok = N.shard_close(s)
    want = answers(good)
    assert elem(want, 0) |> byte_size() == 64 * length(@edges)

    plane = File.read!(good <> ".runs")
    <<_::binary-40, runs::little-64, _::binary-16, first_page::little-64, _::binary>> = plane
    assert runs >= 1
    data = 4096 * (first_page + 1)
    # The entry of a dead edge: its gen * 2 + dead word at 16.
    entry_of = fn id ->
      Enum.find(0..div(byte_size(plane) - data, 32) - 1, fn k -> DerivedDamage.u64_at(plane, data + 32 * k) == id end)
    end
    dead_at = data + 32 * entry_of.(10_500)

    damages = [
      {"a data page zeroed", &DerivedDamage.put(&1, data + 4096, :binary.copy(<<0>>, 4096))},
      {"an entry's offset bit flipped", &DerivedDamage.flip(&1, data + 32 * 77 + 9, 2)},
      {"an entry's id bit flipped", &DerivedDamage.flip(&1, data + 32 * 300 + 1, 0)},
      {"a dead entry's generation word zeroed", &DerivedDamage.put(&1, dead_at + 16, <<0::64>>)},
      {"the root keys zeroed", &DerivedDamage.put(&1, 4096 * first_page + 64, :binary.copy(<<0>>, 64))},
      {"the last data page zeroed", &DerivedDamage.put(&1, byte_size(&1) - 4096, :binary.copy(<<0>>, 4096))}
    ]

    for {{name, damage}, k} <- Enum.with_index(damages) do
      copy = DerivedDamage.copy_store(good, "#{base}.copy#{k}.log")
      File.write!(copy <> ".runs", damage.(plane))
      for round <- 1..2 do
        got = answers(copy)

        for i <- 0..(tuple_size(want) - 1) do
          assert elem(got, i) == elem(want, i), "#{name}, open #{round}, answer #{i}: #{inspect(elem(got, i))}"
        end
      end
    end
  end
end
