defmodule ShardStoreTest do
  # The shard log store through the VM on real files: logs written here byte
  # by byte (not by the engine), rebuilt at open into an adopted image,
  # resolved, checkpointed, replayed past the image after a reopen; the live
  # ids and the raw slices of the log; a bad argument for every store NIF.
  use ExUnit.Case, async: true
  import ShardLogBytes

  alias OrvaneCore.Shard.Native, as: N

  setup do
    {:ok, path: temp_log("shard_store")}
  end

  defp record(id, gen), do: container(0x10, 0, gen, 0, id, rem(id, 251))

  # The model: offset of each container in `pages(list)` and the winner of
  # each id (higher generation, ties to the later offset).
  defp model(list, base \\ 0) do
    list
    |> Enum.with_index()
    |> Enum.reduce(%{}, fn {c, i}, acc ->
      <<kind, _sub, gen::little-32, _::16, id::little-64, _::binary>> = c
      at = base + div(i, 64) * 4096 + rem(i, 64) * 64
      entry = {gen, at, kind == 0x01}

      Map.update(acc, id, entry, fn {g0, a0, _} = old ->
        if gen > g0 or (gen == g0 and at > a0), do: entry, else: old
      end)
    end)
  end

  defp open!(path) do
    assert {:ok, s} = N.shard_open(path)
    s
  end

  test "an empty shard opens with an adopted image and knows no id", %{path: path} do
    s = open!(path)
    assert N.shard_resolve(s, 0) == nil
    assert N.shard_resolve(s, 12345) == nil
    assert N.shard_live_ids(s) == <<>>
    assert File.exists?(path <> ".arith")
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_close(s) == :ok
    s = open!(path)
    assert N.shard_resolve(s, 1) == nil
    assert N.shard_close(s) == :ok
  end

  test "a rebuilt log resolves every id through its image, before and after a checkpoint and a reopen",
       %{path: path} do
    :rand.seed(:exsss, {1, 2, 3})
    ids = Enum.map(1..3000, fn _ -> :rand.uniform(4_000_000) end) |> Enum.uniq()
    rewrites = Enum.take_every(ids, 7) |> Enum.map(&record(&1, 2))
    # An equal generation later in the log wins too.
    ties = Enum.take_every(ids, 11) |> Enum.map(&record(&1, 1))
    dead = Enum.take_every(ids, 13)
    list = Enum.map(ids, &record(&1, 1)) ++ rewrites ++ ties ++ Enum.map(dead, &tombstone(&1, 3))
    File.write!(path, pages(list))
    winners = model(list)

    check = fn s ->
      for {id, {_gen, _at, dead?}} <- winners do
        got = N.shard_resolve(s, id)
        if dead?, do: assert(got == nil, "id #{id}"), else: assert(got == 64 * id + 64, "id #{id}")
      end
    end

    s = open!(path)
    assert N.shard_watermark(s) == byte_size(pages(list))
    check.(s)
    live = for {id, {_, _, false}} <- winners, do: id
    assert N.shard_live_ids(s) == IO.iodata_to_binary(for id <- Enum.sort(live), do: <<id::little-64>>)
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_checkpoint(s) == {:ok, {}}
    check.(s)
    assert N.shard_close(s) == :ok
    assert {:error, "shard handle CLOSED for write" <> _} = N.shard_checkpoint(s)

    s = open!(path)
    check.(s)
    assert N.shard_close(s) == :ok
  end

  test "containers written past the image are replayed at the next open", %{path: path} do
    s = open!(path)
    assert N.shard_close(s) == :ok
    # The image of the empty log covers nothing: all of this is its tail.
    list = Enum.map(1..200, &record(&1, 1)) ++ Enum.map(50..120, &record(&1, 2)) ++
             [tombstone(60, 5), record(5_000_000_000, 1), tombstone(70, 1)]
    File.write!(path, pages(list), [:append])
    winners = model(list)

    exact = fn s ->
      for {id, {_gen, at, dead?}} <- winners do
        assert N.shard_resolve(s, id) == if(dead?, do: nil, else: at), "id #{id}"
      end
    end

    s = open!(path)
    assert N.shard_watermark(s) == byte_size(pages(list))
    exact.(s)
    # Ids past the dense range keep the index maps: the image is not touched.
    assert N.shard_checkpoint(s) == {:ok, {}}
    exact.(s)
    assert N.shard_close(s) == :ok
    s = open!(path)
    exact.(s)
    assert N.shard_close(s) == :ok
  end

  test "a checkpoint folds the tail into the image and a long tail is folded at the open", %{path: path} do
    s = open!(path)
    assert N.shard_close(s) == :ok
    head = Enum.map(1..300, &record(&1, 1)) ++ [tombstone(60, 2)]
    File.write!(path, pages(head), [:append])
    base = byte_size(pages(head))

    s = open!(path)
    assert N.shard_resolve(s, 10) == div(9, 64) * 4096 + rem(9, 64) * 64
    assert N.shard_resolve(s, 60) == nil
    assert N.shard_checkpoint(s) == {:ok, {}}
    # Served by the image now; the tombstone answers as before.
    assert N.shard_resolve(s, 10) == 64 * 10 + 64
    assert N.shard_resolve(s, 60) == nil
    assert N.shard_close(s) == :ok

    tail = Enum.map(250..400, &record(&1, 2)) ++ [tombstone(10, 3)]
    File.write!(path, pages(tail), [:append])
    s = open!(path)
    assert N.shard_watermark(s) == base + byte_size(pages(tail))

    for id <- 1..400 do
      want = if id in [10, 60], do: nil, else: 64 * id + 64
      assert N.shard_resolve(s, id) == want, "id #{id}"
    end

    assert N.shard_close(s) == :ok
  end

  # The first resolve leaves the image page on the belt; the checkpoint that
  # writes the tombstone into that page must take it off again.
  test "an image page read before a checkpoint is not served after it", %{path: path} do
    s = open!(path)
    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(Enum.map(1..100, &record(&1, 1))))
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_resolve(s, 10) == 64 * 10 + 64
    {:ok, _} = N.shard_append(s, tombstone(10, 2))
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_resolve(s, 10) == nil
    assert N.shard_resolve(s, 11) == 64 * 11 + 64
    assert N.shard_close(s) == :ok
  end

  test "the scan rebuild answers its seven counts", %{path: path} do
    edge = <<0x20, 0, 1::little-32, 0::16, 77::little-64, 9::little-64, 31::little-64>> <> :binary.copy(<<0>>, 32)
    list = [record(1, 1), record(2, 1), edge, tombstone(2, 2)]
    File.write!(path, pages(list) <> :binary.copy(<<0>>, 4096))
    s = open!(path)
    # Four containers and 60 pads.
    assert N.shard_scan_rebuild(s) == {:ok, {64, 2, 1, 1, 4096, 8192, 31}}
    assert N.shard_resolve(s, 1) == 128
    assert N.shard_resolve(s, 2) == nil
    assert N.shard_close(s) == :ok
  end

  test "the log reads back as the slices its pages hold", %{path: path} do
    File.write!(path, pages([record(1, 1), record(2, 1)]) <> pages([record(3, 1)]))
    s = open!(path)
    assert {:ok, [{0, a}, {4096, b}]} = N.shard_read_log_slices(s, 0, 8192)
    assert a == record(1, 1) <> record(2, 1)
    assert binary_part(b, 0, 64) == record(3, 1)
    assert N.shard_read_log_slices(s, 0, 0) == {:ok, []}
    assert {:error, "read_log_range: offset and length must be whole pages"} = N.shard_read_log_slices(s, 1, 4096)
    assert N.shard_close(s) == :ok
  end

  test "appends are page-aligned, resolvable, and refused after the close", %{path: path} do
    s = open!(path)
    assert N.shard_append(s, record(7, 1)) == {:ok, 0}
    assert N.shard_append(s, IO.iodata_to_binary(for id <- 100..163, do: record(id, 1))) == {:ok, 4096}
    assert N.shard_append(s, record(8, 1) <> record(7, 2)) == {:ok, 8192}
    assert N.shard_flush(s) == {:ok, {}}
    assert N.shard_watermark(s) == 12288
    assert N.shard_claimed_tail(s) == 12288
    assert N.shard_resolve(s, 7) == 8192 + 64
    assert N.shard_resolve(s, 163) == 4096 + 63 * 64
    assert N.shard_append(s, tombstone(8, 2)) == {:ok, 12288}
    assert N.shard_resolve(s, 8) == nil
    assert {:ok, [{12288, t}]} = N.shard_read_log_slices(s, 12288, 4096)
    assert binary_part(t, 0, 64) == tombstone(8, 2)
    assert N.shard_append(s, "") == {:error, "batch must be a non-empty multiple of 64 bytes"}
    assert N.shard_append(s, :binary.copy(<<1>>, 65)) == {:error, "batch must be a non-empty multiple of 64 bytes"}
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_resolve(s, 8) == nil
    assert N.shard_resolve(s, 7) == 64 * 7 + 64
    assert N.shard_close(s) == :ok
    assert {:error, "shard handle CLOSED for write (Shard.close/1): " <> _} = N.shard_append(s, record(9, 1))
    assert N.shard_claimed_tail(s) == 16384
    s = open!(path)
    assert N.shard_resolve(s, 8) == nil
    assert N.shard_resolve(s, 7) == 64 * 7 + 64
    assert N.shard_append(s, record(9, 1)) == {:ok, 16384}
    assert N.shard_close(s) == :ok
  end

  # A page its writer did not finish: containers, then zeros to the page end.
  defp torn_page(list), do: IO.iodata_to_binary(list) |> then(&(&1 <> :binary.copy(<<0>>, 4096 - byte_size(&1))))

  test "a log whose data ends inside its last page keeps every record and appends on the page grid",
       %{path: path} do
    # {what lies before the torn page, the ids in it, an image beside the log}:
    # the data ending 128 bytes into the page and on a 512-byte boundary, on
    # the rebuild of a log without an image and on the replay past one.
    cases = [
      {pages(Enum.map(1..3, &record(&1, 1))), [4, 5], false},
      {pages(Enum.map(1..3, &record(&1, 1))), Enum.to_list(4..11), false},
      {pages(Enum.map(1..3, &record(&1, 1))), [4, 5], true},
      {"", [1, 2, 3, 4, 5], false}
    ]

    for {before, torn_ids, imaged?} <- cases do
      File.rm(path)
      for f <- Path.wildcard(path <> ".*"), do: File.rm(f)

      if imaged? do
        s = open!(path)
        assert N.shard_append(s, before) == {:ok, 0}
        assert N.shard_checkpoint(s) == {:ok, {}}
        assert N.shard_close(s) == :ok
        File.write!(path, torn_page(Enum.map(torn_ids, &record(&1, 1))), [:append])
      else
        File.write!(path, before <> torn_page(Enum.map(torn_ids, &record(&1, 1))))
      end

      top = List.last(torn_ids)
      want = IO.iodata_to_binary(for id <- 1..top, do: record(id, 1)) <> <<0::512>>
      query = IO.iodata_to_binary(for id <- 1..(top + 1), do: <<id::little-64>>)
      label = "#{length(torn_ids)} torn ids, image #{imaged?}"
      page_at = byte_size(before)

      s = open!(path)
      assert N.shard_fetch_batch(s, query) == want, label
      assert N.shard_watermark(s) == page_at + 4096, label
      # The rest of the page holds pads, as an append leaves its own.
      <<_::binary-size(page_at), page::binary-size(4096), _::binary>> = File.read!(path)
      tail = binary_part(page, 64 * length(torn_ids), 4096 - 64 * length(torn_ids))
      assert tail == :binary.copy(pad(), div(byte_size(tail), 64)), label
      assert N.shard_append(s, record(top + 1, 1)) == {:ok, page_at + 4096}, label
      assert N.shard_close(s) == :ok

      # The second open (beside the image the first one left) answers the same.
      s = open!(path)
      assert N.shard_fetch_batch(s, query) == binary_part(want, 0, 64 * top) <> record(top + 1, 1), label
      assert N.shard_append(s, record(top + 2, 1)) == {:ok, page_at + 8192}, label
      assert N.shard_close(s) == :ok
    end
  end

  test "concurrent appenders get disjoint extents and every id resolves", %{path: path} do
    s = open!(path)

    extents =
      1..12
      |> Enum.map(fn t ->
        Task.async(fn ->
          for b <- 0..19 do
            ids = for j <- 0..99, do: 1 + t * 1_000_000 + b * 100 + j
            {:ok, at} = N.shard_append(s, IO.iodata_to_binary(for id <- ids, do: record(id, 1)))
            {at, ids}
          end
        end)
      end)
      |> Enum.flat_map(&Task.await(&1, 60_000))

    starts = Enum.map(extents, &elem(&1, 0))
    assert length(Enum.uniq(starts)) == length(starts)
    assert Enum.all?(starts, &(rem(&1, 4096) == 0))
    assert N.shard_watermark(s) == N.shard_claimed_tail(s)

    for {at, ids} <- extents, {id, j} <- Enum.with_index(ids) do
      assert N.shard_resolve(s, id) == at + 64 * j
    end

    assert N.shard_close(s) == :ok
  end

  test "a scan rebuild beside running appenders never moves the cursor under them", %{path: path} do
    s = open!(path)

    writers =
      for t <- 1..4 do
        Task.async(fn ->
          for b <- 0..29 do
            ids = for j <- 0..255, do: t * 100_000 + b * 256 + j
            {:ok, at} = N.shard_append(s, IO.iodata_to_binary(for id <- ids, do: record(id, 1)))
            {at, ids}
          end
        end)
      end

    rebuilds = for _ <- 1..5, do: N.shard_scan_rebuild(s)
    extents = Enum.flat_map(writers, &Task.await(&1, 60_000))
    assert Enum.all?(rebuilds, &match?({:ok, {_, _, 0, 0, _, _, 0}}, &1))
    starts = Enum.map(extents, &elem(&1, 0))
    assert length(Enum.uniq(starts)) == length(starts)
    assert N.shard_watermark(s) == N.shard_claimed_tail(s)
    assert N.shard_watermark(s) == 4 * 30 * 16_384

    for {at, ids} <- extents, {id, j} <- Enum.with_index(ids) do
      assert N.shard_resolve(s, id) in [at + 64 * j, 64 * id + 64], "id #{id}"
    end

    assert N.shard_close(s) == :ok
  end

  # Batches of 64 KiB to 1 MiB of containers with random ids (some of them
  # written again later), appended, closed, reopened: the newest container of
  # every id is found again, at its log offset or at its image slot.
  @tag timeout: 300_000
  test "a million appended containers are found again after a reopen", %{path: path} do
    :rand.seed(:exsss, {7, 8, 9})
    s = open!(path)
    deadline = System.monotonic_time(:millisecond) + 8_000

    {written, _} =
      Enum.reduce_while(1..100_000, {%{}, 0}, fn _, {acc, n} ->
        if n >= 1_000_000 or System.monotonic_time(:millisecond) > deadline do
          {:halt, {acc, n}}
        else
          count = 1024 * :rand.uniform(16)
          ids = for _ <- 1..count, do: :rand.uniform(8_000_000)
          {:ok, at} = N.shard_append(s, IO.iodata_to_binary(for id <- ids, do: record(id, 1)))

          acc =
            ids |> Enum.with_index() |> Enum.reduce(acc, fn {id, j}, m -> Map.put(m, id, at + 64 * j) end)

          {:cont, {acc, n + count}}
        end
      end)
      |> then(fn {acc, n} -> {acc, n} end)

    assert N.shard_flush(s) == {:ok, {}}
    sample = written |> Enum.take_random(2000)

    for {id, at} <- sample, do: assert(N.shard_resolve(s, id) in [at, 64 * id + 64], "id #{id}")
    assert N.shard_close(s) == :ok

    # Every id, checked from as many processes as there are schedulers.
    s = open!(path)

    lost =
      written
      |> Enum.chunk_every(20_000)
      |> Task.async_stream(fn chunk -> Enum.reject(chunk, fn {id, at} -> N.shard_resolve(s, id) in [at, 64 * id + 64] end) end,
        timeout: :infinity
      )
      |> Enum.flat_map(fn {:ok, l} -> l end)

    assert lost == []
    assert N.shard_close(s) == :ok
  end

  test "every acknowledged append survives a writer VM killed mid-write", %{path: path} do
    rec = ~s|fn id -> <<0x10, 0, 1::little-32, 0::16, id::little-64>> <> :binary.copy(<<rem(id, 251)>>, 48) end|

    code = """
    {:ok, s} = OrvaneCore.Shard.Native.shard_open(#{inspect(path)})
    rec = #{rec}
    for k <- 0..100_000 do
      batch = IO.iodata_to_binary(for j <- 0..2047, do: rec.(k * 2048 + j + 1))
      {:ok, at} = OrvaneCore.Shard.Native.shard_append(s, batch)
      IO.puts("ACK \#{k} \#{at}")
    end
    """

    # {batch, its offset} of every acknowledged append.
    acks =
      for ack <- ShardCrash.run(code, 200) do
        [k, at] = ack |> String.split() |> Enum.map(&String.to_integer/1)
        {k, at}
      end

    assert length(acks) >= 200

    s = ShardCrash.reopen!(path, &N.shard_open/1)

    for {k, at} <- acks, j <- [0, 1, 1000, 2047] do
      id = k * 2048 + j + 1
      assert N.shard_resolve(s, id) in [at + 64 * j, 64 * id + 64], "batch #{k} id #{id}"
    end

    # Every id of every acknowledged batch is live; past them only ids of the
    # one batch in flight at the kill (or whose ack the kill cut off) may be.
    {last_k, last_at} = Enum.max_by(acks, &elem(&1, 0))
    acked = (last_k + 1) * 2048
    live = for <<id::little-64 <- N.shard_live_ids(s)>>, do: id
    assert Enum.take(live, acked) == Enum.to_list(1..acked)
    assert length(live) >= acked and length(live) <= acked + 2048

    # The log goes on after the last acknowledged extent.
    assert N.shard_watermark(s) >= last_at + 2048 * 64
    assert last_k == length(acks) - 1
    assert N.shard_close(s) == :ok
  end

  test "the live NIFs raise on a closed engine", %{path: path} do
    s = open!(path)
    assert N.shard_close(s) == :ok
    assert {:shard_closed, ^path} = catch_error(N.shard_resolve(s, 1))
    assert {:shard_closed, ^path} = catch_error(N.shard_live_ids(s))
  end

  test "bad arguments raise badarg", %{path: path} do
    s = open!(path)
    assert_raise ArgumentError, fn -> N.shard_resolve(s, -1) end
    assert_raise ArgumentError, fn -> N.shard_resolve(:nope, 1) end
    assert_raise ArgumentError, fn -> N.shard_live_ids("x") end
    assert_raise ArgumentError, fn -> N.shard_read_log_slices(s, 0, :all) end
    assert_raise ArgumentError, fn -> N.shard_checkpoint(1) end
    assert_raise ArgumentError, fn -> N.shard_scan_rebuild(nil) end
    assert_raise ArgumentError, fn -> N.shard_append(s, [1, 2]) end
    assert_raise ArgumentError, fn -> N.shard_flush(:s) end
    assert N.shard_close(s) == :ok
  end
end
