defmodule ShardReadTest do
  # The measured read NIFs through the VM on logs written here byte by byte:
  # every answer checked against the same fold computed in this test from
  # the log file's bytes (and from shard_fetch_batch/2), on a store served
  # by its image and on one of large ids only (no image); ranges cut at the
  # store's id end; read errors answered, never folded; a bad argument for
  # each NIF.
  use ExUnit.Case, async: true
  import ShardLogBytes
  import Bitwise

  alias OrvaneCore.Shard.Native, as: N

  @mask 0xFFFF_FFFF_FFFF_FFFF
  @top 0xFFFF_FFFF_FFFF_FFFF

  setup do
    {:ok, path: temp_log("shard_read")}
  end

  defp record(id, gen), do: container(0x10, 0, gen, 0, id, rem(id + gen, 251))

  defp rotl1(h), do: (h <<< 1 ||| h >>> 63) &&& @mask
  defp fold(values), do: Enum.reduce(values, 0, fn v, h -> rotl1(bxor(h, v)) end)

  defp u64s(bin), do: for(<<w::little-64 <- bin>>, do: w)

  # The log file read back: id -> {offset, container} of its winning
  # version (higher generation, ties to the later one).
  defp winners(log) do
    for {<<_k, _s, gen::little-32, _::16, id::little-64, _::binary>> = c, i} <-
          Enum.with_index(for <<c::binary-64 <- log>>, do: c),
        gen != 0,
        reduce: %{} do
      acc ->
        Map.update(acc, id, {gen, i * 64, c}, fn {g0, _, _} = old ->
          if gen >= g0, do: {gen, i * 64, c}, else: old
        end)
    end
  end

  defp live?({_g, _o, <<0x01, _::binary>>}), do: false
  defp live?(_), do: true

  # read_pages_uring's answer from the file: runs of consecutive offsets (at
  # most 256 pages) each fold every container's id word; runs XOR.
  defp pages_checksum(log, offsets) do
    offsets
    |> Enum.reduce([], fn
      o, [{first, n} | rest] when o == first + n * 4096 and n < 256 -> [{first, n + 1} | rest]
      o, runs -> [{o, 1} | runs]
    end)
    |> Enum.reduce(0, fn {first, n}, x ->
      ids = for <<_::64, id::little-64, _::binary-48 <- binary_part(log, first, n * 4096)>>, do: id
      bxor(x, fold(ids))
    end)
  end

  defp dataset(base) do
    ids = for k <- 1..700, do: base + k
    rewrites = for id <- Enum.take_every(ids, 5), do: record(id, 2)
    dead = for id <- Enum.take_every(ids, 7), do: tombstone(id, 3)
    {ids, Enum.map(ids, &record(&1, 1)) ++ rewrites ++ dead}
  end

  defp open!(path) do
    assert {:ok, s} = N.shard_open(path)
    s
  end

  test "a store of large ids only: every read agrees with the log file", %{path: path} do
    base = 0x1_0000_0000_0
    {ids, list} = dataset(base)
    log = pages(list)
    File.write!(path, log)
    w = winners(log)
    s = open!(path)

    {lo, hi} = {base + 3, base + 650}
    live = for id <- lo..(hi - 1), live?(Map.get(w, id, {0, 0, <<0x01>>})), do: id
    lows = for id <- live, do: id &&& 0xFF
    byte_fold = {fold(lows), length(live)}

    assert N.shard_read_checksum(s, lo, hi) == byte_fold
    assert N.shard_read_band_batched(s, lo, hi, 0) == {:ok, byte_fold}
    assert {:ok, {c, n, _hits}} = N.shard_read_warm(s, lo, hi)
    assert {c, n} == byte_fold

    # The coalesced read folds in page order, id order within a page.
    by_page =
      live
      |> Enum.sort_by(fn id -> {div(elem(w[id], 1), 4096), id} end)
      |> Enum.map(&(&1 &&& 0xFF))

    assert N.shard_read_coalesced_checksum(s, lo, hi) == {fold(by_page), length(live)}

    # The whole id word of every record, in id order.
    assert N.shard_read_band_batched_pos(s, lo, hi, 0) == {:ok, {fold(live), length(live)}}
    # The seqlock read reads every located container, tombstones included.
    located = for id <- lo..(hi - 1), Map.has_key?(w, id), do: id
    assert {:ok, {c2, n2, _}} = N.shard_read_warm_seqlock(s, lo, hi)
    assert {c2, n2} == {fold(located), length(located)}

    # Ring reads of the located, live ids' pages against the file.
    pages = live |> Enum.map(&(div(elem(w[&1], 1), 4096) * 4096)) |> Enum.uniq() |> Enum.sort()
    assert {:ok, {cu, ^n, ns}} = N.shard_read_coalesced_uring(s, lo, hi, 0)
    assert cu == pages_checksum(log, pages) and ns >= 1
    assert N.shard_read_pages_uring(s, pages, 64) == {:ok, pages_checksum(log, pages)}
    assert N.shard_read_pages_uring(s, [0, 0], 3) == {:ok, 0}
    assert N.shard_read_pages_uring(s, [], 0) == {:ok, 0}

    # The same fold from the fetched containers.
    batch = N.shard_fetch_batch(s, IO.iodata_to_binary(for id <- lo..(hi - 1), do: <<id::little-64>>))
    fetched = for <<k, _::binary-7, id::little-64, _::binary-48 <- batch>>, k != 0, do: id &&& 0xFF
    assert {fold(fetched), length(fetched)} == byte_fold

    # An end far past the store's ids is cut at its id end, not walked.
    all_live = for id <- ids, live?(w[id]), do: id
    want_all = {fold(for id <- all_live, do: id &&& 0xFF), length(all_live)}
    assert N.shard_read_checksum(s, base, @top) == want_all
    assert N.shard_read_band_batched(s, base, @top, 1000) == {:ok, want_all}
    # A range still too long after the cut is refused by name.
    assert {:error, text} = N.shard_read_band_batched_pos(s, 0, @top, 7)
    assert text =~ "cut at the store's id end #{base + 701}" and text =~ "4294967296"
    assert N.shard_read_checksum(s, hi, lo) == {0, 0}
    assert N.shard_read_warm(s, hi, lo) == {:ok, {0, 0, 0}}

    # Closed shards read on.
    assert N.shard_close(s) == :ok
    assert N.shard_read_checksum(s, lo, hi) == byte_fold
  end

  test "an image-backed store: planned, image-run and warm reads agree", %{path: path} do
    {ids, list} = dataset(0)
    log = pages(list)
    File.write!(path, log)
    w = winners(log)
    s = open!(path)
    {lo, hi} = {3, 650}
    live = for id <- lo..(hi - 1), live?(Map.get(w, id, {0, 0, <<0x01>>})), do: id
    byte_fold = {fold(for id <- live, do: id &&& 0xFF), length(live)}

    assert N.shard_read_checksum(s, lo, hi) == byte_fold
    assert N.shard_read_coalesced_checksum(s, lo, hi) == byte_fold
    assert N.shard_read_band_batched(s, lo, hi, 0) == {:ok, byte_fold}
    # Every live id is read, through the slots or from its image slot.
    assert {:ok, {c, n, _}} = N.shard_read_warm(s, lo, hi)
    assert {c, n} == byte_fold
    # No later write: 1 MiB runs of the image file.
    assert {:ok, {cu, nu, _}} = N.shard_read_coalesced_uring(s, lo, hi, 3)
    assert {cu, nu} == byte_fold
    assert N.shard_read_band_batched_pos(s, lo, hi, 0) == {:ok, {fold(live), length(live)}}
    # Ids only the image holds are not read by the seqlock read.
    assert N.shard_read_warm_seqlock(s, lo, hi) == {:ok, {0, 0, 0}}

    # Appends after the open: the planned road, and the seqlock read of the
    # appended containers.
    more = for id <- [5, 9, 800, 801], do: record(id, 7)
    assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(more))
    live2 = Enum.sort(Enum.uniq(live ++ [5, 9]))
    want2 = {fold(for id <- live2, do: id &&& 0xFF), length(live2)}
    assert N.shard_read_checksum(s, lo, hi) == want2
    assert {:ok, {cp, np, _}} = N.shard_read_coalesced_uring(s, lo, hi, 0)
    assert {cp, np} == want2
    assert {:ok, {c4, 4, _}} = N.shard_read_warm_seqlock(s, 0, @top)
    assert c4 == fold([5, 9, 800, 801])
    all = Enum.sort(Enum.uniq((for id <- ids, live?(w[id]), do: id) ++ [5, 9, 800, 801]))
    assert N.shard_read_checksum(s, 0, @top) == {fold(for id <- all, do: id &&& 0xFF), length(all)}
    assert N.shard_close(s) == :ok
  end

  test "ring reads answer the device's refusals", %{path: path} do
    {_ids, list} = dataset(0x1_0000_0000_0)
    File.write!(path, pages(list))
    s = open!(path)
    size = File.stat!(path).size
    assert {:error, text} = N.shard_read_pages_uring(s, [size], 8)
    assert text =~ "short run read in read_pages_uring"
    assert {:error, text} = N.shard_read_pages_uring(s, [100], 8)
    assert text =~ "os error"
    assert N.shard_close(s) == :ok
  end

  test "reads of a page the log no longer holds answer an error", %{path: path} do
    base = 0x1_0000_0000_0
    {_ids, list} = dataset(base)
    File.write!(path, pages(list))
    s = open!(path)
    # The log cut short behind the engine's back: the located ids of its
    # last pages cannot be read.
    {:ok, f} = :file.open(path, [:read, :write, :raw])
    {:ok, _} = :file.position(f, 8192)
    :ok = :file.truncate(f)
    :ok = :file.close(f)
    assert {:error, t1} = N.shard_read_checksum(s, base, @top)
    assert t1 =~ "read_checksum: id "
    assert {:error, t2} = N.shard_read_coalesced_checksum(s, base, @top)
    assert t2 =~ "could not be read"
    assert {:error, _} = N.shard_read_band_batched(s, base, @top, 0)
    assert {:error, _} = N.shard_read_warm(s, base, @top)
    assert {:error, _} = N.shard_read_coalesced_uring(s, base, @top, 0)
    # Ids whose current containers lie on the pages still there read on.
    assert N.shard_read_checksum(s, base + 2, base + 6) == {fold([2, 3, 4, 5]), 4}
    assert N.shard_close(s) == :ok
  end

  test "resident reads over a copy of the log head", %{path: path} do
    base = 0x1_0000_0000_0
    {_ids, list} = dataset(base)
    log = pages(list)
    File.write!(path, log)
    s = open!(path)
    containers = for <<c::binary-64 <- log>>, do: c
    xor8 = fn c -> Enum.reduce(u64s(c), 0, &bxor/2) end
    needle = xor8.(Enum.at(containers, 5))
    matches = Enum.count(containers, &(xor8.(&1) == needle))
    n = length(containers)

    assert {:ok, {m, scanned, _ns}} = N.shard_scan_resident(s, n, 3, needle)
    assert {m, scanned} == {3 * matches, 3 * n}
    assert {:ok, {0, 0, _}} = N.shard_scan_resident(s, n, 0, needle)

    # The random reads recomputed here: the MMIX step from seed | 1, the
    # container at the high half of x * n.
    picks = fn seed, reads, count ->
      Enum.reduce(1..reads, {seed ||| 1, 0}, fn _, {x, acc} ->
        x = (x * 0x5851F42D4C957F2D + 0x14057B7EF767814F) &&& @mask
        {x, bxor(acc, xor8.(Enum.at(containers, (x * count) >>> 64)))}
      end)
      |> elem(1)
    end

    assert {:ok, {r, 50, ns}} = N.shard_read_random_resident(s, 1000, 50, 1, 99)
    assert r == picks.(99, 50, min(1000, n)) and ns >= 1
    assert {:ok, {0, 0, _}} = N.shard_read_random_resident(s, 1000, 50, 0, 99)
    # One read: only lane 0 reads, with seed XOR 0.
    assert {:ok, {f1, 1, _}} = N.shard_read_resident_fanned(s, 1000, 1, 1, 7)
    assert f1 == picks.(7, 1, min(1000, n))


    assert N.shard_close(s) == :ok
  end

  test "the random page benchmark reads distinct pages of the durable log", %{path: path} do
    {_ids, list} = dataset(0x1_0000_0000_0)
    log = pages(list)
    File.write!(path, log)
    s = open!(path)
    log_pages = div(byte_size(log), 4096)
    assert {:ok, {0, _}} = N.shard_bench_random_page_reads(s, 0, 8, 1)
    assert {:ok, {got, _}} = N.shard_bench_random_page_reads(s, 1000, 256, 1)
    assert got <= log_pages and got > 0
    assert {:ok, {2, _}} = N.shard_bench_random_page_reads(s, 2, 8, 5)
    assert N.shard_close(s) == :ok
  end

  test "a bad argument raises badarg on every read NIF", %{path: path} do
    File.write!(path, pages([record(1, 1)]))
    s = open!(path)
    calls = [
      fn -> N.shard_read_warm(s, -1, 5) end,
      fn -> N.shard_read_warm_seqlock(s, 0, :x) end,
      fn -> N.shard_read_pages_uring(s, [4096, -1], 8) end,
      fn -> N.shard_read_pages_uring(s, :nope, 8) end,
      fn -> N.shard_read_coalesced_uring(s, 0, 5, 1.5) end,
      fn -> N.shard_read_checksum(s, "0", 5) end,
      fn -> N.shard_read_coalesced_checksum(:s, 0, 5) end,
      fn -> N.shard_read_band_batched(s, 0, 5, -3) end,
      fn -> N.shard_read_band_batched_pos(s, 0, 5, -1) end,
      fn -> N.shard_read_band_batched_pos(s, 0, 5, :spare) end,
      fn -> N.shard_scan_resident(s, 10, 1 <<< 32, 0) end,
      fn -> N.shard_read_random_resident(s, 10, 5, -1, 0) end,
      fn -> N.shard_read_resident_fanned(s, 10, 5, 1, 1 <<< 64) end,
      fn -> N.shard_bench_random_page_reads(s, 10, "8", 0) end
    ]

    for call <- calls, do: assert_raise(ArgumentError, call)
    assert N.shard_close(s) == :ok
  end
end
