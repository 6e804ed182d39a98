defmodule ArithDamageTest do
  # The arith images of a closed store damaged on a copy: the reopened copy
  # answers every fetch, id list and scan as the undamaged store does. A
  # zeroed page reads as empty slots, which the image's count of occupied
  # slots tells from ids never written; the vector image of a partition gets
  # the arith image's rules.
  use ExUnit.Case, async: true

  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  defp record(id, gen \\ 1), do: <<0x10, 0, gen::little-32, 1::little-16, id::little-64, id::little-64, 0::320>>
  defp u64s(ids), do: for(id <- ids, into: <<>>, do: <<id::little-64>>)

  defp answers(path, ids, open) do
    {:ok, s} = open.(path)

    got = {
      N.shard_fetch_batch(s, u64s(ids)),
      Enum.map(Enum.take_every(ids, 37), &N.shard_fetch(s, &1)),
      N.shard_live_ids(s),
      N.shard_scan_count_cmp(s, 16, 0, 0),
      N.shard_scan_histogram(s, 16, 2)
    }

    :ok = N.shard_close(s)
    got
  end

  # Writes the store, tombstones `dead`, checkpoints and closes it.
  defp store!(path, ids, dead, open) do
    {:ok, s} = open.(path)
    {:ok, _} = N.shard_append(s, for(id <- ids, into: <<>>, do: record(id)))
    if dead != [], do: {:ok, _} = N.shard_tombstone_ids(s, u64s(dead))
    {:ok, {}} = N.shard_checkpoint(s)
    :ok = N.shard_close(s)
  end

  defp trials(base, good_log, suffix, ids, open, damages) do
    want = answers(good_log, ids, open)
    orig = File.read!(good_log <> suffix)

    # Each damage has a copy of its own, so the trials run side by side: one
    # after another they took most of the test's time limit under a
    # sanitizer on a busy machine.
    damages
    |> Enum.with_index()
    |> Task.async_stream(
      fn {{name, damage}, k} ->
        copy = DerivedDamage.copy_store(good_log, "#{base}.copy#{k}.log")
        File.write!(copy <> suffix, damage.(orig))
        # Twice: the first open builds the refused image again, the second
        # adopts what the first built.
        {name, for(_round <- 1..2, do: answers(copy, ids, open))}
      end,
      max_concurrency: 8,
      timeout: :infinity
    )
    |> Enum.each(fn {:ok, {name, got}} ->
      for {g, round} <- Enum.with_index(got, 1), do: assert(g == want, "#{suffix} #{name}, open #{round}")
    end)
  end

  test "a zeroed, cut or overwritten page of an arith image: the same answers" do
    base = temp_base("arith_damage")
    good = base <> ".good.log"
    ids = Enum.to_list(1..5000)
    store!(good, ids, [17, 300, 4000], &N.shard_open/1)
    size = File.stat!(good <> ".arith").size

    trials(base, good, ".arith", ids, &N.shard_open/1, [
      {"page 2 zeroed", &DerivedDamage.put(&1, 8192, :binary.copy(<<0>>, 4096))},
      {"the last slot page zeroed", &DerivedDamage.put(&1, size - 8192, :binary.copy(<<0>>, 4096))},
      {"page 1 holding page 2", fn b -> DerivedDamage.put(b, 4096, binary_part(b, 8192, 4096)) end},
      {"one slot zeroed", &DerivedDamage.put(&1, 64 * 1001, :binary.copy(<<0>>, 64))},
      {"the count of occupied slots taken out", fn b ->
         commit = size - 4096 + Enum.find(0..63, fn k -> binary_part(b, size - 4096 + 64 * k + 8, 8) == "CALEVROK" end) * 64
         DerivedDamage.put(b, commit + 1, <<0>>)
       end}
    ])
  end

  test "a vector image zeroed, cut short or with a flipped kind or id bit: the same answers" do
    base = temp_base("varith_damage")
    good = base <> ".good.log"
    open = &N.shard_open_partitioned(&1, 4, 1)
    # Shard 1 of 4 keeps ids 1, 5, 9, ... in its arith image; of the others,
    # those below 16 and those whose id >> 4 is 1 modulo 4 go to its vector
    # image.
    ids = Enum.to_list(1..6000)
    store!(good, ids, [2, 18, 19, 3000], open)
    assert File.exists?(good <> ".varith")
    orig = File.read!(good <> ".varith")
    size = byte_size(orig)
    assert size >= 3 * 4096
    # Slots that hold something, past the header.
    held = for s <- 0..(div(size, 64) - 2), binary_part(orig, 64 + 64 * s, 64) != <<0::512>>, do: 64 + 64 * s
    assert length(held) > 100

    flips =
      for at <- Enum.take_every(held, div(length(held), 12)), {off, bit} <- [{0, 0}, {0, 4}, {1, 0}, {9, 3}] do
        {"bit #{bit} of byte #{off} of the slot at #{at}", &DerivedDamage.flip(&1, at + off, bit)}
      end

    trials(base, good, ".varith", ids, open, [
      {"page 1 zeroed", &DerivedDamage.put(&1, 4096, :binary.copy(<<0>>, 4096))},
      {"cut one page short", &binary_part(&1, 0, size - 4096)},
      {"cut to its header page", &binary_part(&1, 0, 4096)},
      {"a page appended", &(&1 <> :binary.copy(<<0>>, 4096))}
      | flips
    ])
  end
end
