defmodule ShardAppendRefreshTest do
  # Appends long enough that the image is refreshed under them several
  # times, from several appenders at once: the refreshed image answers every
  # container as it was appended, before and after a reopen, and a writer VM
  # killed at any point of it (mid-append, mid-refresh) leaves a store that
  # reopens to every acknowledged container.
  use ExUnit.Case, async: true
  import ShardLogBytes

  alias OrvaneCore.Shard.Native, as: N

  @per_batch 16_384

  setup do
    {:ok, path: temp_log("shard_append_refresh")}
  end

  # A record whose payload tells its id and generation apart from any other.
  defp record(id, gen), do: container(0x10, 0, gen, 0, id, rem(id * 7 + gen, 251))

  defp batch(first, count, gen) do
    for id <- first..(first + count - 1), into: <<>>, do: record(id, gen)
  end

  defp query(ids), do: for(id <- ids, into: <<>>, do: <<id::little-64>>)

  # Ids of batch k of appender t: each appender its own id range.
  defp first_id(t, k, per_appender), do: (t * per_appender + k) * @per_batch + 1

  # Every id of every batch's first and last page, and a spread between.
  defp sample(first) do
    Enum.to_list(first..(first + 63)) ++
      Enum.to_list((first + @per_batch - 64)..(first + @per_batch - 1)) ++
      Enum.to_list(first..(first + @per_batch - 1)//509)
  end

  defp open!(path) do
    assert {:ok, s} = N.shard_open(path)
    s
  end

  defp check(s, want, label) do
    want
    |> Enum.chunk_every(20_000)
    |> Enum.each(fn chunk ->
      ids = Enum.map(chunk, &elem(&1, 0))
      expected = for {_id, c} <- chunk, into: <<>>, do: c
      assert N.shard_fetch_batch(s, query(ids)) == expected, label
    end)
  end

  test "the image the appends refresh answers every container as appended", %{path: path} do
    appenders = 4
    per_appender = 40
    s = open!(path)

    tasks =
      for t <- 0..(appenders - 1) do
        Task.async(fn ->
          for k <- 0..(per_appender - 1) do
            first = first_id(t, k, per_appender)
            {:ok, _at} = N.shard_append(s, batch(first, @per_batch, 1))

            # Now and then a short batch (its page closed with pads) that
            # rewrites ids appended earlier, also ones the image holds.
            if rem(k, 13) == 12 do
              old = first_id(t, k - 12, per_appender)
              {:ok, _} = N.shard_append(s, batch(old, 100, 2))
            end
          end
        end)
      end

    Task.await_many(tasks, :infinity)

    # Every id appended, each at its last generation.
    generation = fn id ->
      k = rem(div(id - 1, @per_batch), per_appender)
      if rem(k, 13) == 0 and k + 12 < per_appender and rem(id - 1, @per_batch) < 100, do: 2, else: 1
    end

    want = Stream.map(1..(appenders * per_appender * @per_batch), fn id -> {id, record(id, generation.(id))} end)

    # The image covers most of what was appended: 160 MiB is past two
    # refresh marks.
    sampled = for t <- 0..(appenders - 1), k <- 0..(per_appender - 1), id <- sample(first_id(t, k, per_appender)), do: id
    in_image = Enum.count(sampled, fn id -> N.shard_resolve(s, id) == 64 * id + 64 end)
    assert in_image > div(length(sampled), 3)
    check(s, want, "live")
    assert N.shard_close(s) == :ok

    s = open!(path)
    check(s, want, "reopened")
    assert N.shard_close(s) == :ok
  end

  test "multi-slice appends past the refresh mark leave each store's image answering every slice", %{path: path} do
    other = String.replace_suffix(path, ".log", "_b.log")
    a = open!(path)
    b = open!(other)
    calls = 80

    for k <- 0..(calls - 1) do
      {:ok, _, [{_, _}, {_, _}]} =
        N.shard_append_multi([{a, batch(2 * k * @per_batch + 1, @per_batch, 1)}, {b, batch((2 * k + 1) * @per_batch + 1, @per_batch, 1)}])
    end

    for {s, side} <- [{a, 0}, {b, 1}] do
      want = for k <- 0..(calls - 1), id <- sample((2 * k + side) * @per_batch + 1), do: {id, record(id, 1)}
      in_image = Enum.count(want, fn {id, _} -> N.shard_resolve(s, id) == 64 * id + 64 end)
      assert in_image > div(length(want), 3)

      # Every id of every slice.
      all = for k <- 0..(calls - 1), j <- 0..(@per_batch - 1), do: (2 * k + side) * @per_batch + 1 + j
      check(s, Enum.map(all, &{&1, record(&1, 1)}), "store #{side}")
      assert N.shard_close(s) == :ok
    end
  end

  # Tombstones of ids the image holds keep the refresh back to the held
  # mark: the tail past the image is longer when the writer dies, and every
  # acknowledged tombstone must still read as a deletion after the reopen.
  test "every acknowledged tombstone of image-held ids survives a writer VM killed past the refresh mark",
       %{path: path} do
    records = 100 * @per_batch
    want_acks = 70

    code = """
    alias OrvaneCore.Shard.Native, as: N
    {:ok, s} = N.shard_open(#{inspect(path)})
    rec = fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id * 7 + 1, 251)>>, 48) end
    for k <- 0..#{div(records, @per_batch) - 1} do
      first = k * #{@per_batch} + 1
      {:ok, _} = N.shard_append(s, for(id <- first..(first + #{@per_batch} - 1), into: <<>>, do: rec.(id)))
    end
    {:ok, {}} = N.shard_checkpoint(s)
    for k <- 0..#{div(records, @per_batch) - 1} do
      first = k * #{@per_batch} + 1
      {:ok, #{@per_batch}} = N.shard_tombstone_ids(s, for(id <- first..(first + #{@per_batch} - 1), into: <<>>, do: <<id::little-64>>))
      IO.puts("ACK \#{first}")
    end
    Process.sleep(:infinity)
    """

    acks =
      code
      |> ShardCrash.run(want_acks, timeout: 120_000)
      |> Enum.map(&String.to_integer/1)

    assert length(acks) >= want_acks
    s = ShardCrash.reopen!(path, &N.shard_open/1)
    zero = :binary.copy(<<0>>, 64)

    for first <- acks do
      ids = sample(first)
      assert N.shard_fetch_batch(s, query(ids)) == :binary.copy(zero, length(ids)), "a tombstone of the call at #{first}"
    end

    # Calls past the last acknowledged one and the one in flight were never
    # made: their ids are still the records.
    assert Enum.max(acks) + 3 * @per_batch < records, "the writer died before its last call"
    ids = Enum.take_every((Enum.max(acks) + 3 * @per_batch)..records, 997)
    check(s, Enum.map(ids, &{&1, record(&1, 1)}), "untouched after the kill")

    assert N.shard_close(s) == :ok
  end

  for {label, want_acks} <- [{"near the first refresh", 70}, {"after several refreshes", 150}] do
    test "every acknowledged container survives a writer VM killed #{label}", %{path: path} do
      want_acks = unquote(want_acks)

      code = """
      alias OrvaneCore.Shard.Native, as: N
      {:ok, s} = N.shard_open(#{inspect(path)})
      rec = fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id * 7 + 1, 251)>>, 48) end
      for t <- 0..3 do
        spawn(fn ->
          for k <- 0..100_000 do
            first = (k * 4 + t) * #{@per_batch} + 1
            b = for id <- first..(first + #{@per_batch} - 1), into: <<>>, do: rec.(id)
            {:ok, at} = N.shard_append(s, b)
            IO.puts("ACK \#{first} \#{at}")
          end
        end)
      end
      Process.sleep(:infinity)
      """

      acks =
        code
        |> ShardCrash.run(want_acks)
        |> Enum.map(fn line -> line |> String.split() |> Enum.map(&String.to_integer/1) end)

      assert length(acks) >= want_acks
      s = ShardCrash.reopen!(path, &N.shard_open/1)

      want =
        for [first, at] <- acks, j <- Enum.uniq([0, 1, 63, 64, 5000, @per_batch - 1]) do
          id = first + j
          assert N.shard_resolve(s, id) in [at + 64 * j, 64 * id + 64], "id #{id} of the batch at #{at}"
          {id, record(id, 1)}
        end

      check(s, want, "reopened after the kill")
      assert N.shard_close(s) == :ok
    end
  end
end
