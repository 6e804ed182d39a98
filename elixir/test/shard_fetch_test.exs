defmodule ShardFetchTest do
  # The by-id read NIFs through the VM on real files: single fetches and
  # batches against a model of what was written (logs written here byte by
  # byte, and appends), on a store served by its image and on one of large
  # ids only (served by its fetch arm); concurrent writers and readers
  # checked against the acknowledged versions; a bad argument for each NIF.
  use ExUnit.Case, async: true
  import ShardLogBytes

  alias OrvaneCore.Shard.Native, as: N

  setup do
    {:ok, path: temp_log("shard_fetch")}
  end

  defp record(id, gen), do: container(0x10, 0, gen, 0, id, rem(id + gen, 251))

  # id -> the winning container (higher generation, ties to the later one).
  defp model(list) do
    Enum.reduce(list, %{}, fn <<_k, _s, gen::little-32, _::16, id::little-64, _::binary>> = c,
                              acc ->
      Map.update(acc, id, {gen, c}, fn {g0, _} = old -> if gen >= g0, do: {gen, c}, else: old end)
    end)
  end

  defp expected({_gen, <<0x01, _::binary>>}), do: {:error, :deleted}
  defp expected({_gen, c}), do: c

  defp ids_bin(ids), do: IO.iodata_to_binary(for id <- ids, do: <<id::little-64>>)

  defp open!(path) do
    assert {:ok, s} = N.shard_open(path)
    s
  end

  defp check_all(s, winners, absent) do
    for {id, w} <- winners, do: assert(N.shard_fetch(s, id) == expected(w), "id #{id}")
    for id <- absent, do: assert(N.shard_fetch(s, id) == nil, "absent id #{id}")
    ids = Map.keys(winners) ++ absent
    batch = N.shard_fetch_batch(s, ids_bin(ids))
    assert byte_size(batch) == 64 * length(ids)

    want =
      IO.iodata_to_binary(
        for id <- ids do
          case Map.get(winners, id) do
            {_, <<0x01, _::binary>>} -> <<0::512>>
            {_, c} -> c
            nil -> <<0::512>>
          end
        end
      )

    assert batch == want
  end

  for {name, base} <- [
        {"an image-backed store", 1},
        {"a store of large ids only", 0x1_0000_0000_0}
      ] do
    test "single and batch fetches answer the newest container on #{name}", %{path: path} do
      base = unquote(base)
      ids = for k <- 1..700, do: base + k * 3
      rewrites = for id <- Enum.take_every(ids, 5), do: record(id, 2)
      dead = for id <- Enum.take_every(ids, 7), do: tombstone(id, 3)
      list = Enum.map(ids, &record(&1, 1)) ++ rewrites ++ dead
      File.write!(path, pages(list))
      winners = model(list)
      absent = [base + 1, base + 2, base + 100_000]

      s = open!(path)
      check_all(s, winners, absent)
      # Appends after the open are served at once, by id and in batches.
      more = for k <- 1..200, do: record(base + 5_000_000 + k, 1)
      assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(more))
      assert {:ok, _} = N.shard_append(s, tombstone(base + 3, 4))
      winners = Map.merge(winners, model(more ++ [tombstone(base + 3, 4)]))
      check_all(s, winners, absent)
      assert N.shard_checkpoint(s) == {:ok, {}}
      check_all(s, winners, absent)
      assert N.shard_close(s) == :ok
      assert {:shard_closed, ^path} = catch_error(N.shard_fetch(s, base + 3))
      assert {:shard_closed, ^path} = catch_error(N.shard_fetch_batch(s, ids_bin([base + 3])))

      s = open!(path)
      check_all(s, winners, absent)
      assert N.shard_close(s) == :ok
    end
  end

  test "an id slot nothing was written to is never answered as a record", %{path: path} do
    s = open!(path)
    assert N.shard_fetch(s, 0) == nil
    assert N.shard_fetch(s, 5) == nil
    assert N.shard_append(s, record(5, 1)) == {:ok, 0}
    assert N.shard_fetch(s, 0) == nil
    assert N.shard_fetch_batch(s, ids_bin([0, 5])) == <<0::512>> <> record(5, 1)
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_fetch(s, 0) == nil
    assert N.shard_fetch(s, 4) == nil
    assert N.shard_append(s, record(0, 1)) == {:ok, 4096}
    assert N.shard_fetch(s, 0) == record(0, 1)
    assert N.shard_close(s) == :ok
  end

  test "an id whose image slot holds another id is answered from the log, never nil", %{path: path} do
    File.write!(path, pages(Enum.map(1..150, &record(&1, 1))))
    s = open!(path)
    assert N.shard_close(s) == :ok
    s = open!(path)
    # The image slot of id 107 made to hold id 108's container behind the
    # open engine's back (an open would see it and build the image again).
    {:ok, f} = :file.open(String.to_charlist(path <> ".arith"), [:read, :write, :binary, :raw])
    :ok = :file.pwrite(f, 64 * 107 + 64, record(108, 1))
    :ok = :file.close(f)
    assert N.shard_fetch(s, 106) == record(106, 1)
    assert N.shard_fetch(s, 107) == record(107, 1)
    assert N.shard_fetch_batch(s, ids_bin([106, 107])) == record(106, 1) <> record(107, 1)
    assert N.shard_scan_count_cmp(s, 16, 0, 0) == {:ok, 150}
    assert N.shard_close(s) == :ok
  end

  test "batch binaries: trailing bytes are ignored and an empty list answers empty", %{path: path} do
    s = open!(path)
    assert N.shard_append(s, record(9, 1)) == {:ok, 0}
    assert N.shard_fetch_batch(s, <<9::little-64, 1, 2, 3, 4>>) == record(9, 1)
    assert N.shard_fetch_batch(s, <<>>) == <<>>
    assert N.shard_fetch_batch(s, <<1, 2, 3>>) == <<>>
    assert N.shard_close(s) == :ok
  end

  test "warm reads fold the ids they read", %{path: path} do
    big = 0x1_0000_0000_0
    ids = for k <- 1..300, do: big + k
    File.write!(path, pages(Enum.map(ids, &record(&1, 1))))
    s = open!(path)
    assert N.shard_read_warm_ids(s, <<>>) == {:ok, {0, 0, 0}}
    want = Enum.reduce(ids, 0, fn id, c -> rotl(Bitwise.bxor(c, id)) end)
    assert {:ok, {^want, 300, hits}} = N.shard_read_warm_ids(s, ids_bin(ids))
    assert hits >= 300 - 5
    assert {:ok, {^want, 300, 300}} = N.shard_read_warm_ids(s, ids_bin(ids))
    assert {:ok, {0, 0, 0}} = N.shard_read_warm_ids(s, ids_bin([big + 1000]))
    assert N.shard_close(s) == :ok
    assert {:ok, {^want, 300, 300}} = N.shard_read_warm_ids(s, ids_bin(ids))
  end

  defp rotl(c),
    do: Bitwise.band(Bitwise.bor(Bitwise.bsl(c, 1), Bitwise.bsr(c, 63)), 0xFFFF_FFFF_FFFF_FFFF)

  test "a bad argument raises badarg", %{path: path} do
    s = open!(path)
    assert_raise ArgumentError, fn -> N.shard_fetch(s, -1) end
    assert_raise ArgumentError, fn -> N.shard_fetch(:not_a_shard, 1) end
    assert_raise ArgumentError, fn -> N.shard_fetch_batch(s, [1, 2]) end
    assert_raise ArgumentError, fn -> N.shard_read_warm_ids(:nope, <<>>) end
    assert_raise ArgumentError, fn -> N.shard_read_warm_ids(s, 12) end
    assert N.shard_close(s) == :ok
  end

  # Writers append new versions and tombstones and record each version once
  # its append is acknowledged; readers meanwhile fetch by id and in batches
  # and must see, for every id, the version acknowledged before the fetch
  # began or a newer one, and always a whole container of that id.
  for {name, base} <- [
        {"an image-backed store", 1},
        {"a store of large ids only", 0x1_0000_0000_0}
      ] do
    test "concurrent fetches see acknowledged versions on #{name}", %{path: path} do
      base = unquote(base)
      s = open!(path)
      acked = :ets.new(:acked, [:public, :set, write_concurrency: true, read_concurrency: true])
      tombs = :ets.new(:tombs, [:public, :bag, write_concurrency: true, read_concurrency: true])
      n_ids = 2000
      id_of = fn k -> base + k end

      assert {:ok, _} =
               N.shard_append(
                 s,
                 IO.iodata_to_binary(for k <- 0..(n_ids - 1), do: record(id_of.(k), 1))
               )

      for k <- 0..(n_ids - 1), do: :ets.insert(acked, {id_of.(k), 1})

      # Two phases; the checkpoint between them (with no writer running)
      # puts the first phase's versions into the image.
      for phase <- 0..1 do
        if phase == 1, do: assert(N.shard_checkpoint(s) == {:ok, {}})

        writers =
          for w <- 0..3 do
            Task.async(fn ->
              :rand.seed(:exsss, {w, 11, 13 + phase})

              for round <- (1 + 40 * phase)..(40 + 40 * phase) do
                ks = Enum.filter(0..(n_ids - 1), &(rem(&1, 4) == w)) |> Enum.take_random(50)
                gen = round + 1

                batch =
                  IO.iodata_to_binary(
                    for k <- ks do
                      if rem(k + round, 9) == 0,
                        do: tombstone(id_of.(k), gen),
                        else: record(id_of.(k), gen)
                    end
                  )

                for k <- ks, rem(k + round, 9) == 0, do: :ets.insert(tombs, {id_of.(k), gen})
                {:ok, _} = N.shard_append(s, batch)
                for k <- ks, do: :ets.insert(acked, {id_of.(k), gen})
              end
            end)
          end

        readers =
          for r <- 0..7 do
            Task.async(fn ->
              :rand.seed(:exsss, {r, 5, 7 + phase})

              for _ <- 1..60 do
                ks = for _ <- 1..40, do: :rand.uniform(n_ids) - 1
                ids = Enum.map(ks, id_of)
                floor = for id <- ids, do: :ets.lookup_element(acked, id, 2)

                got =
                  if rem(r, 2) == 0 do
                    bin = N.shard_fetch_batch(s, ids_bin(ids))
                    for <<c::binary-64 <- bin>>, do: if(c == <<0::512>>, do: :none, else: c)
                  else
                    for id <- ids do
                      case N.shard_fetch(s, id) do
                        {:error, :deleted} -> :deleted
                        c when is_binary(c) -> c
                      end
                    end
                  end

                for {{id, min_gen}, g} <- Enum.zip(Enum.zip(ids, floor), got) do
                  case g do
                    <<kind, _, gen::little-32, _::16, ^id::little-64, rest::binary>> ->
                      assert kind == 0x10, "id #{id}"
                      assert gen >= min_gen, "id #{id}: generation #{gen} older than #{min_gen}"

                      assert rest == :binary.copy(<<rem(id + gen, 251)>>, 48),
                             "torn container of id #{id}"

                    deleted when deleted in [:deleted, :none] ->
                      # A tombstone at least as new as the floor was written.
                      assert Enum.any?(:ets.lookup(tombs, id), fn {_, t} -> t >= min_gen end),
                             "id #{id} answered deleted with no tombstone at or past generation #{min_gen}"

                    other ->
                      flunk("id #{id}: #{inspect(other)}")
                  end
                end
              end
            end)
          end

        Enum.each(writers ++ readers, &Task.await(&1, 120_000))
      end

      assert N.shard_close(s) == :ok
    end
  end

  # Two shards whose images are at the same generation hold the same ids with
  # different bytes: each answers its own, however often both are read.
  test "image pages of two shards never stand in for each other", %{path: path} do
    other = path <> ".other"
    on_exit(fn -> for f <- Path.wildcard(other <> "*"), do: File.rm(f) end)
    a = open!(path)
    b = open!(other)
    {:ok, _} = N.shard_append(a, IO.iodata_to_binary(Enum.map(1..200, &record(&1, 1))))
    {:ok, _} = N.shard_append(b, IO.iodata_to_binary(Enum.map(1..200, &record(&1, 2))))
    assert N.shard_checkpoint(a) == {:ok, {}}
    assert N.shard_checkpoint(b) == {:ok, {}}

    for _ <- 1..3, id <- [1, 64, 150] do
      assert N.shard_fetch(a, id) == record(id, 1)
      assert N.shard_fetch(b, id) == record(id, 2)
      assert N.shard_fetch_batch(b, ids_bin([id])) == record(id, 2)
      assert N.shard_fetch_batch(a, ids_bin([id])) == record(id, 1)
    end

    assert N.shard_close(a) == :ok
    assert N.shard_close(b) == :ok
  end


  # Checkpoints fold the log into the image and move pages under readers;
  # an acknowledged version must stay visible through every one of them.
  @tag timeout: 300_000
  test "acknowledged versions stay visible while checkpoints run beside the appends", %{path: path} do
    s = open!(path)
    stop = :atomics.new(1, [])

    checkpointer =
      Task.async(fn ->
        Stream.repeatedly(fn -> :atomics.get(stop, 1) end)
        |> Enum.take_while(&(&1 == 0))
        |> Enum.each(fn _ -> assert N.shard_checkpoint(s) == {:ok, {}} end)
      end)

    writers =
      for t <- 0..3 do
        Task.async(fn ->
          mine = Enum.filter(1..1000, &(rem(&1, 4) == t))

          Enum.flat_map(1..40, fn g ->
            {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for id <- mine, do: record(id, g)))

            for id <- Enum.take_random(mine, 10),
                c = N.shard_fetch(s, id),
                not match?(<<0x10, 0, ^g::little-32, _::binary>>, c),
                do: {id, g, c}
          end)
        end)
      end

    stale = Enum.flat_map(writers, &Task.await(&1, 280_000))
    :atomics.put(stop, 1, 1)
    Task.await(checkpointer, 280_000)
    assert stale == []
    for id <- 1..1000, do: assert(N.shard_fetch(s, id) == record(id, 40), "id #{id}")
    assert N.shard_close(s) == :ok
  end

end
