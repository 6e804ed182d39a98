defmodule ShardResidencyTest do
  # The residency, access and statistics NIFs through the VM: the inert pins,
  # the warm-slot purge and the belt clears, the access log that fetches fill
  # and the drains empty (capped, wrapped), the shard and tier statistics
  # around reads, the footprint of the log on disk and the free bytes of a
  # file system. Every NIF also answers on a closed shard, and refuses a
  # term of the wrong shape with badarg.
  use ExUnit.Case, async: true

  import ShardLogBytes
  alias OrvaneCore.Shard.Native, as: N

  # Ids past the dense range: the store has no image and serves fetches
  # from its warm page slots.
  @big 0x1_0000_0000_0

  setup do
    {:ok, path: temp_log("shard_residency")}
  end

  defp record(id, gen), do: container(0x10, 0, gen, 0, id, rem(id, 251))

  defp ids_bin(ids), do: IO.iodata_to_binary(for id <- ids, do: <<id::little-64>>)

  defp open_with!(path, ids) do
    assert {:ok, s} = N.shard_open(path)
    assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(Enum.map(ids, &record(&1, 1))))
    s
  end

  # A log written before the open, whole pages: a store of large ids only
  # opens without an image.
  defp open_written!(path, ids) do
    File.write!(path, pages(Enum.map(ids, &record(&1, 1))))
    assert {:ok, s} = N.shard_open(path)
    s
  end

  test "the inert pins answer zeros and change nothing", %{path: path} do
    s = open_with!(path, [@big + 1])
    assert N.shard_fetch(s, @big + 1) == record(@big + 1, 1)
    before = N.shard_stats(s)
    assert N.shard_residency_pin(s, 1, 2) == {:ok, {0, 0}}
    assert N.shard_residency_repin_band(s, 0, 2 ** 64 - 1) == {:ok, {0, 0}}
    assert N.shard_residency_arm_bands(s, 5, 6) == {:ok, {0, 0}}
    assert N.shard_residency_repin_tip(s, 7) == {:ok, {0, 0}}
    assert N.shard_residency_unpin(s) == 0
    assert N.shard_residency_stats(s) == {0, 0, 0}
    assert N.shard_stats(s) == before
    assert N.shard_close(s) == :ok
  end

  test "fetches fill the access log; drains hand each id out once, capped to the newest", %{path: path} do
    ids = for k <- 1..300, do: @big + k
    s = open_with!(path, ids)
    assert N.shard_drain_access(s) == []
    assert N.shard_access_pending(s) == 0

    for id <- Enum.take(ids, 3), do: assert(N.shard_fetch(s, id) == record(id, 1))
    batch = Enum.slice(ids, 10, 5)
    assert byte_size(N.shard_fetch_batch(s, ids_bin(batch))) == 320
    assert N.shard_access_pending(s) == 8
    assert N.shard_drain_access(s) == Enum.take(ids, 3) ++ batch
    assert N.shard_drain_access(s) == []

    # Cap 0 is no cap; cap 1 takes only the newest and drops the rest.
    _ = N.shard_fetch_batch(s, ids_bin(Enum.take(ids, 4)))
    assert N.shard_drain_access_capped(s, 0) == Enum.take(ids, 4)
    _ = N.shard_fetch_batch(s, ids_bin(Enum.take(ids, 4)))
    assert N.shard_drain_access_capped(s, 1) == [Enum.at(ids, 3)]
    assert N.shard_access_pending(s) == 0

    # The warm id reads record too, an empty list nothing.
    assert {:ok, {_, 2, _}} = N.shard_read_warm_ids(s, ids_bin([@big + 7, @big + 8]))
    assert {:ok, {0, 0, 0}} = N.shard_read_warm_ids(s, <<>>)
    assert N.shard_drain_access_capped(s, 10) == [@big + 7, @big + 8]

    # More than a ring of records: the drain keeps the newest ring-full.
    n = 70_000
    many = for k <- 1..n, do: @big + 1 + rem(k, 300)
    _ = N.shard_fetch_batch(s, ids_bin(many))
    got = N.shard_drain_access(s)
    assert length(got) <= n
    assert got == Enum.drop(many, n - length(got))
    assert N.shard_close(s) == :ok
    # A closed shard still drains.
    assert N.shard_drain_access(s) == []
    assert N.shard_access_pending(s) == 0
    assert N.shard_drain_access_capped(s, 3) == []
  end

  test "the warm slots purge, the belt clears and the memory figures", %{path: path} do
    # Two ids on two log pages.
    ids = for k <- 1..100, do: @big + k
    s = open_written!(path, ids)
    assert N.shard_purge_resident(s) == 0
    {0, tail} = N.shard_mem_stats(s)
    assert tail == 8192
    assert N.shard_fetch(s, @big + 1) == record(@big + 1, 1)
    assert N.shard_fetch(s, @big + 90) == record(@big + 90, 1)
    assert N.shard_mem_stats(s) == {8192, 8192}
    assert N.shard_purge_resident(s) == 8192
    assert N.shard_purge_resident(s) == 0
    assert N.shard_mem_stats(s) == {0, 8192}
    # Fetches after a purge read the pages again.
    assert N.shard_fetch(s, @big + 90) == record(@big + 90, 1)

    assert is_integer(N.shard_fifo_clear(s))
    assert N.shard_fifo_clear(s) == 0
    assert is_integer(N.fifo_clear_all())
    assert N.shard_close(s) == :ok
    assert N.shard_purge_resident(s) == 4096
    assert N.shard_fifo_clear(s) == 0
    assert N.shard_mem_stats(s) == {0, 8192}
  end

  test "an image-backed store fetches the ids its log holds through the warm page slots", %{path: path} do
    # Every store opened empty is image-backed; 20 appends, one page each.
    assert {:ok, s} = N.shard_open(path)
    for k <- 1..20, do: assert({:ok, _} = N.shard_append(s, record(k, 1)))
    assert N.shard_reset_stats(s) == {}
    assert N.shard_mem_stats(s) == {0, 81920}
    # First fetches read each page from the device into its slot; the
    # second ones find it there.
    for k <- 1..20, do: assert(N.shard_fetch(s, k) == record(k, 1))
    assert N.shard_tier_stats(s) == {20, 0, 0, 20, 20}
    assert N.shard_mem_stats(s) == {81920, 81920}
    for k <- 1..20, do: assert(N.shard_fetch(s, k) == record(k, 1))
    assert N.shard_tier_stats(s) == {20, 0, 20, 40, 20}
    assert N.shard_purge_resident(s) == 81920
    assert N.shard_mem_stats(s) == {0, 81920}

    # Past a checkpoint the image serves its ids (not through the slots); a
    # rewrite past the image is the log's again, unless its generation is
    # below the image's.
    assert {:ok, _} = N.shard_append(s, record(5, 2))
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert N.shard_purge_resident(s) == 0
    assert N.shard_fetch(s, 4) == record(4, 1)
    assert N.shard_fetch(s, 5) == record(5, 2)
    assert {0, 86016} = N.shard_mem_stats(s)
    assert {:ok, _} = N.shard_append(s, record(3, 2) <> record(5, 1))
    assert N.shard_fetch(s, 5) == record(5, 2)
    assert {0, 90112} = N.shard_mem_stats(s)
    assert N.shard_fetch(s, 3) == record(3, 2)
    assert {4096, 90112} = N.shard_mem_stats(s)
    assert N.shard_fetch(s, 21) == nil
    assert N.shard_close(s) == :ok
  end

  test "a shard's pages leave the belt with shard_fifo_clear and fifo_clear_all", %{path: path} do
    # An image-backed store reads its image pages through the belt.
    ids = for k <- 1..2000, do: k
    s = open_with!(path, ids)
    assert N.shard_checkpoint(s) == {:ok, {}}
    assert byte_size(N.shard_fetch_batch(s, ids_bin(ids))) == 64 * 2000
    cleared = N.shard_fifo_clear(s)
    assert cleared > 0
    assert N.shard_fifo_clear(s) == 0
    assert byte_size(N.shard_fetch_batch(s, ids_bin(ids))) == 64 * 2000
    all = N.fifo_clear_all()
    assert all >= 4096 and rem(all, 4096) == 0
    assert N.shard_fifo_clear(s) == 0
    assert N.shard_close(s) == :ok
  end

  test "shard and tier statistics around reads", %{path: path} do
    s = open_with!(path, for(k <- 1..100, do: k))
    # The live index sees the appended ids at its next catch-up (a read).
    assert N.shard_fetch(s, 100) == record(100, 1)
    {tail, appended, _dense_high, 0, _sparse, max_id, true} = N.shard_stats(s)
    assert tail == 8192
    assert appended == 6400
    assert max_id == 100
    assert N.shard_close(s) == :ok

    ids = for k <- 1..100, do: @big + k
    path = path <> ".big"
    s = open_written!(path, ids)
    {8192, 0, _, 0, sparse, _, true} = N.shard_stats(s)
    assert sparse == 100
    assert {:ok, _} = N.shard_append(s, record(@big + 500, 1))
    assert N.shard_fetch(s, @big + 500) == record(@big + 500, 1)
    # The highest id follows the live index's catch-up, which may still be
    # on its way; the close waits for it.
    {tail, appended, _, 0, 101, max_id, true} = N.shard_stats(s)
    assert {tail, appended} == {12288, 64}
    assert max_id in [@big + 100, @big + 500]
    # Recording is off unless KORVEL_TIER_STATS says so; a reset switches it on.
    before = N.shard_tier_stats(s)
    assert N.shard_reset_stats(s) == {}
    assert N.shard_tier_stats(s) == {0, 0, 0, 0, 0}
    assert N.shard_tier_snapshot(s) == {0, 0, 0, 0, 0}
    assert N.shard_purge_resident(s) >= 0
    assert N.shard_fetch(s, @big + 1) == record(@big + 1, 1)
    assert N.shard_fetch(s, @big + 2) == record(@big + 2, 1)
    {t1, t2, t3, sum, t4} = N.shard_tier_stats(s)
    assert t1 + t2 + t3 >= 2 and sum == t1 + t2 + t3
    assert t4 >= t1 - 1 and t4 >= 0
    {^t1, ^t2, ^t3, ^t4, _t5} = N.shard_tier_snapshot(s)
    assert N.shard_tier_reset(s) == {}
    assert N.shard_tier_snapshot(s) == {0, 0, 0, 0, 0}
    assert is_tuple(before)
    assert N.shard_close(s) == :ok
    assert {^tail, ^appended, _, 0, _, closed_max, true} = N.shard_stats(s)
    assert closed_max == @big + 500
    assert N.shard_tier_stats(s) == {0, 0, 0, 0, 0}
    assert N.shard_tier_snapshot(s) == {0, 0, 0, 0, 0}
    assert N.shard_reset_stats(s) == {}
    assert N.shard_tier_reset(s) == {}
  end

  test "footprint and free bytes", %{path: path} do
    s = open_with!(path, for(k <- 1..100, do: @big + k))
    {allocated, durable} = N.shard_footprint(s)
    %File.Stat{size: size} = File.stat!(path)
    assert durable == min(8192, size)
    assert allocated >= durable
    dir = Path.dirname(path)
    {avail, total} = N.shard_free_bytes(dir)
    assert total > 0 and avail <= total
    assert N.shard_free_bytes(path <> ".nowhere/x") == {0, 0}
    assert N.shard_free_bytes("a\0b") == {0, 0}
    # A path of 16 MiB is copied and checked off the normal scheduler.
    long = :binary.copy("a", 16 * 1024 * 1024)
    assert {{0, 0}, []} = LongSchedule.run(fn -> N.shard_free_bytes(long) end)
    assert N.shard_close(s) == :ok
    assert {_, ^durable} = N.shard_footprint(s)
  end

  test "a term of the wrong shape raises badarg" do
    calls = [
      fn -> N.shard_residency_pin(:x, 1, 2) end,
      fn -> N.shard_residency_repin_band(:x, 1, 2) end,
      fn -> N.shard_residency_arm_bands(:x, 1, 2) end,
      fn -> N.shard_residency_repin_tip(:x, 1) end,
      fn -> N.shard_residency_unpin(:x) end,
      fn -> N.shard_residency_stats(:x) end,
      fn -> N.shard_purge_resident(:x) end,
      fn -> N.shard_fifo_clear(:x) end,
      fn -> N.shard_drain_access(:x) end,
      fn -> N.shard_access_pending(:x) end,
      fn -> N.shard_drain_access_capped(:x, 0) end,
      fn -> N.shard_stats(:x) end,
      fn -> N.shard_tier_stats(:x) end,
      fn -> N.shard_tier_snapshot(:x) end,
      fn -> N.shard_reset_stats(:x) end,
      fn -> N.shard_tier_reset(:x) end,
      fn -> N.shard_mem_stats(:x) end,
      fn -> N.shard_footprint(:x) end,
      fn -> N.shard_free_bytes(:x) end,
      fn -> N.shard_free_bytes(<<0xFF, 0xFE>>) end
    ]

    for call <- calls, do: assert_raise(ArgumentError, call)
  end

  test "a shard argument with a bad integer raises badarg", %{path: path} do
    s = open_with!(path, [@big + 1])
    assert_raise ArgumentError, fn -> N.shard_residency_pin(s, -1, 2) end
    assert_raise ArgumentError, fn -> N.shard_residency_repin_tip(s, :a) end
    assert_raise ArgumentError, fn -> N.shard_drain_access_capped(s, -1) end
    assert_raise ArgumentError, fn -> N.shard_residency_arm_bands(s, 1, 1.5) end
    assert N.shard_close(s) == :ok
  end
end
