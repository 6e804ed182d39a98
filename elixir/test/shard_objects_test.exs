defmodule ShardObjectsTest do
  # Owned objects through the VM: puts over a handle's engines (inline,
  # shared-page runs, multi-page runs in whole and home mode), priors,
  # deletes, the get (resident first attempt and the dirty continuation),
  # heads, blocks, plans and layouts. Each NIF on its main path and with a
  # bad argument.
  use ExUnit.Case, async: false

  import Bitwise
  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  setup do
    base = temp_base("objects")
    N.shard_rget_mode(0)
    {:ok, base: base}
  end

  defp open(base, n) do
    for i <- 0..(n - 1) do
      {:ok, s} = N.shard_open("#{base}_#{i}.log")
      s
    end
  end

  defp close_all(engines), do: Enum.each(engines, &N.shard_close/1)
  defp u64s(list), do: for(v <- list, into: <<>>, do: <<v::little-64>>)
  defp u32s(list), do: for(v <- list, into: <<>>, do: <<v::little-32>>)
  defp routes(n), do: u32s(Enum.to_list(0..(n - 1)))
  defp bytes(id, len), do: :binary.copy(<<rem(id * 7 + 3, 251)>>, len) |> binary_part(0, len)

  defp data(id, len) do
    :rand.seed(:exsss, {id, len, 1})
    for _ <- 1..len, into: <<>>, do: <<:rand.uniform(256) - 1>>
  end

  defp put(engines, n, objs, skip \\ false) do
    ids = u64s(Enum.map(objs, &elem(&1, 0)))
    tags = u64s(Enum.map(objs, fn {id, _} -> id + 1000 end))
    lens = u64s(Enum.map(objs, fn {_, d} -> byte_size(d) end))
    parts = Enum.map(objs, &elem(&1, 1))
    N.shard_owned_objects_put(engines, n, routes(length(engines)), ids, tags, lens, parts, [], skip, false)
  end

  defp get(engines, n, ids, budget \\ 1 <<< 40),
    do: N.shard_owned_objects_get(engines, n, routes(length(engines)), u64s(ids), budget)

  defp counters(section) do
    layout = N.shard_conveyor_wire_layout()
    {_, first, width} = Enum.find(layout, fn {name, _, _} -> name == section end)
    N.shard_conveyor_report() |> Enum.slice(first, width)
  end

  test "objects of every form put over four shards read back whole, also after a reopen", %{base: base} do
    engines = open(base, 4)
    sizes = [0, 5, 20, 21, 100, 2728, 2772, 44 * 300, 100_000, 1_000_000]
    objs = for {len, k} <- Enum.with_index(sizes), do: {k * 13 + 1, data(k, len)}
    assert {:ok, {10, 0, pages}} = put(engines, 4, objs)
    assert pages > 1_000_000 / 4096

    ids = Enum.map(objs, &elem(&1, 0))
    {:ok, {st, _de, got, _pages}} = get(engines, 4, ids)
    assert st == :binary.copy(<<1>>, 10)
    assert got == IO.iodata_to_binary(Enum.map(objs, &elem(&1, 1)))

    close_all(engines)
    engines = open(base, 4)
    {:ok, {^st, _, ^got, _}} = get(engines, 4, ids)
    close_all(engines)
  end

  test "twenty-two 21-byte objects on one shard fill one page and open a second", %{base: base} do
    [e] = open(base, 1)
    objs = for id <- 1..22, do: {id, bytes(id, 21)}
    assert {:ok, {22, 0, 2}} = put([e], 1, objs)
    {:ok, {_, _, got, _}} = get([e], 1, Enum.to_list(1..22))
    assert got == IO.iodata_to_binary(Enum.map(objs, &elem(&1, 1)))
    close_all([e])
  end

  test "skip_present counts present objects and writes nothing for them", %{base: base} do
    [e] = open(base, 1)
    assert {:ok, {2, 0, 1}} = put([e], 1, [{1, "a"}, {2, bytes(2, 30)}])
    assert {:ok, {0, 2, 0}} = put([e], 1, [{1, "b"}, {2, "c"}], true)
    assert {:ok, {1, 2, 1}} = put([e], 1, [{1, "b"}, {2, "c"}, {3, "d"}], true)
    {:ok, {_, _, got, _}} = get([e], 1, [1, 2, 3])
    assert got == "a" <> bytes(2, 30) <> "d"
    close_all([e])
  end

  test "put refusals write nothing", %{base: base} do
    engines = open(base, 2)
    r = routes(2)

    assert {:error, "objects_duplicate_id: id 4 appears twice in one put; nothing written"} =
             put(engines, 2, [{4, "a"}, {4, "b"}])

    # A whole-mode object whose block 1 lies on a shard of another node.
    assert {:error, "objects_member_not_owned: shard 1 is not one of this handle's engines" <> _} =
             N.shard_owned_objects_put(engines, 2, u32s([0, 7]), u64s([0]), u64s([0]), u64s([20_000]),
               [data(1, 20_000)], [], false, false)

    assert {:error, "objects_put_invalid: id 2 names 30 B and carries 29; nothing written"} =
             N.shard_owned_objects_put(engines, 2, r, u64s([2]), u64s([0]), u64s([30]), [bytes(2, 29)], [],
               false, false)

    assert {:error, "objects_put_invalid: id 2 names 5 B and its head carries 4; nothing written"} =
             N.shard_owned_objects_put(engines, 2, r, u64s([2]), u64s([0]), u64s([5]), ["abcd"], [], false, false)

    assert {:error, "shard_owned_objects_put: 1 ids, 0 tags, 1 lens, 1 parts, 0 cells"} =
             N.shard_owned_objects_put(engines, 2, r, u64s([2]), <<>>, u64s([5]), ["abcde"], [], false, false)

    assert_raise ArgumentError, fn ->
      N.shard_owned_objects_put(engines, 2, r, u64s([2]), u64s([0]), u64s([5]), ["abcde"], [], :no, false)
    end

    {:ok, {st, _, "", _}} = get(engines, 2, [0, 2, 4])
    assert st == <<0, 0, 0>>
    close_all(engines)
  end

  test "priors: never written, inline, run, tombstoned; routing refusals", %{base: base} do
    engines = open(base, 2)
    r = routes(2)
    assert {:ok, {4, 0, _}} = put(engines, 2, [{2, "x"}, {3, bytes(3, 100)}, {4, "y"}, {6, "z"}])
    assert {:ok, 1} = N.shard_owned_objects_delete(engines, 2, r, u64s([4]))

    assert {:ok, {<<0, 1, 1, 0>>, gens}} = N.shard_owned_object_priors(engines, 2, r, u64s([8, 2, 3, 4]))
    assert [1, 3, 3, 5] == for(<<g::little-32 <- gens>>, do: g)

    # n_shards 0 routes every id to shard 0; a short route table refuses.
    assert {:ok, {<<1, 1>>, _}} = N.shard_owned_object_priors(engines, 0, r, u64s([2, 6]))
    assert {:error, "objects_member_not_owned: shard 1 is not one of this handle's engines" <> _} =
             N.shard_owned_object_priors(engines, 2, u32s([0]), u64s([3]))

    assert_raise ArgumentError, fn -> N.shard_owned_object_priors(engines, -1, r, u64s([3])) end
    close_all(engines)
  end

  test "an object the engine holds but cannot read refuses priors, put and delete", %{base: base} do
    [e] = open(base, 1)
    r = routes(1)
    {:ok, {1, 0, 1}} = put([e], 1, [{5, bytes(5, 300)}])
    # The page under the run is lost: zeros on the device, nothing resident.
    {:ok, f} = :file.open("#{base}_0.log", [:read, :write, :binary, :raw])
    :ok = :file.pwrite(f, 0, :binary.copy(<<0>>, 4096))
    :ok = :file.sync(f)
    :ok = :file.close(f)
    N.fifo_clear_all()
    N.shard_purge_resident(e)
    text = "objects_read_failed: id 5 is held by #{base}_0.log but its current container could not be read; nothing written"
    assert {:error, ^text} = N.shard_owned_object_priors([e], 1, r, u64s([5]))
    assert {:error, ^text} = put([e], 1, [{5, "abc"}], true)
    assert {:error, ^text} = N.shard_owned_objects_delete([e], 1, r, u64s([5]))
    close_all([e])
  end

  test "delete: tombstones answer deleted; a replaced or deleted run records its head and manifest",
       %{base: base} do
    engines = open(base, 4)
    r = routes(4)
    assert {:ok, {3, 0, _}} = put(engines, 4, [{1, "tiny"}, {2, data(2, 100_000)}, {3, data(3, 300)}])
    reloc0 = Enum.at(counters("object_extra"), 6)
    assert {:ok, {1, 0, _}} = put(engines, 4, [{2, data(9, 200_000)}])
    # Head + one manifest container of the replaced run.
    assert Enum.at(counters("object_extra"), 6) - reloc0 == 2
    # Deleting the two runs (200,000 B and the one-page 300 B) records 2 each;
    # the inline object none.
    assert {:ok, 3} = N.shard_owned_objects_delete(engines, 4, r, u64s([1, 2, 3]))
    assert Enum.at(counters("object_extra"), 6) - reloc0 == 6
    {:ok, {st, de, "", _}} = get(engines, 4, [1, 2, 3, 5])
    assert st == <<2, 2, 2, 0>>
    assert [_, _, _, 0] = for(<<d::little-64 <- de>>, do: d)
    assert {:ok, 0} = N.shard_owned_objects_delete(engines, 4, r, <<>>)
    assert_raise ArgumentError, fn -> N.shard_owned_objects_delete(engines, 4, r, 7) end
    close_all(engines)
  end

  test "a run with a 3-container manifest is relocated as 4 pairs when deleted", %{base: base} do
    engines = open(base, 16)
    r = routes(16)
    # 900 cells over 16 shards plan 15 blocks: ceil(15 / 5) = 3 manifest
    # containers.
    [{15, false, _}] = N.object_layout_blocks(u64s([44 * 900]), 16)
    {:ok, {1, 0, _}} = put(engines, 16, [{16, data(16, 44 * 900)}])
    {:ok, {heads, _}} = N.shard_owned_object_priors(engines, 16, r, u64s([16]))
    assert heads == <<1>>
    reloc0 = Enum.at(counters("object_extra"), 6)
    assert {:ok, 1} = N.shard_owned_objects_delete(engines, 16, r, u64s([16]))
    assert Enum.at(counters("object_extra"), 6) - reloc0 == 4
    close_all(engines)
  end

  test "home mode: remote blocks written on one handle, block 0 and the head on another", %{base: base} do
    all = open(base, 4)
    [e0, e1, e2, e3] = all
    id = 8
    obj = data(8, 100_000)
    [{4, false, ranges}] = N.object_layout_blocks(u64s([100_000]), 4)
    # Blocks 1..3 on the node that holds shards 1..3.
    remote = [e1, e2, e3]
    rr = u32s([0xFFFFFFFF, 0, 1, 2])
    blocks = for j <- 1..3, {s, t} = Enum.at(ranges, j), do: binary_part(obj, s, t - s)
    {:ok, {prior, gens}} = N.shard_owned_object_priors([e0], 4, u32s([0, 9, 9, 9]), u64s([id]))
    assert prior == <<0>>
    <<gen::little-32>> = gens

    assert {:ok, {words, pages}} =
             N.shard_owned_object_blocks_write(remote, 4, rr, u64s([id, id, id]), u64s([100_000, 100_000, 100_000]),
               u32s([4, 4, 4]), u32s([1, 2, 3]), u32s([gen, gen, gen]), blocks)

    assert pages == 27
    locs = for <<w::little-64 <- words>>, do: w
    assert Enum.map(locs, &(&1 >>> 48)) == [1, 2, 3]
    {s0, t0} = hd(ranges)
    cells = u64s([0 | locs])

    assert {:ok, {1, 0, 9}} =
             N.shard_owned_objects_put([e0], 4, u32s([0, 9, 9, 9]), u64s([id]), u64s([5]), u64s([100_000]),
               [binary_part(obj, s0, t0 - s0)], [cells], false, true)

    {:ok, {<<1>>, _, ^obj, _}} = get(all, 4, [id])

    # Block 0 and the writer's refusals.
    assert {:error, "objects_block_invalid: id 8 block 0 of a 100000 B object 4 wide; nothing written"} =
             N.shard_owned_object_blocks_write(remote, 4, rr, u64s([id]), u64s([100_000]), u32s([4]), u32s([0]),
               u32s([1]), [hd(blocks)])

    assert {:error, "objects_block_invalid: id 8 block 1 carries 25343 B, not 25344; nothing written"} =
             N.shard_owned_object_blocks_write(remote, 4, rr, u64s([id]), u64s([100_000]), u32s([4]), u32s([1]),
               u32s([1]), [binary_part(hd(blocks), 0, 25_343)])

    assert {:error, "shard_owned_object_blocks_write: 1 ids and mismatched columns"} =
             N.shard_owned_object_blocks_write(remote, 4, rr, u64s([id]), u64s([100_000]), u32s([4]), <<>>,
               u32s([1]), [hd(blocks)])

    assert {:ok, {"", 0}} = N.shard_owned_object_blocks_write(remote, 4, rr, <<>>, <<>>, <<>>, <<>>, <<>>, [])
    assert_raise ArgumentError, fn -> N.shard_owned_object_blocks_write(remote, 4, rr, 1, <<>>, <<>>, <<>>, <<>>, []) end
    close_all(all)
  end

  test "heads and blocks read the runs the put wrote", %{base: base} do
    engines = open(base, 4)
    r = routes(4)
    small = data(1, 1000)
    big = data(2, 100_000)
    {:ok, {2, 0, _}} = put(engines, 4, [{1, small}, {2, big}])
    {:ok, {<<1, 1>>, _, _, _}} = get(engines, 4, [1, 2])
    # The heads as the store holds them.
    {:ok, heads} = N.shard_owned_fetch_batch_status(engines, 4, r, u64s([1, 2]), [])
    <<h1::binary-64, h2::binary-64>> = elem(heads, 0)

    assert {:ok, {{<<0, 0>>, _, words, counts, ^small}, 2}} =
             N.shard_owned_object_heads(engines, 4, r, h1 <> h2 <> <<0, 0, 0>>)

    assert [1, 4] == for(<<c::little-32 <- counts>>, do: c)
    locs = for <<w::little-64 <- words>>, do: w
    big_locs = Enum.drop(locs, 1)

    assert {:ok, {{<<0, 0, 0, 0>>, _, lens, data}, _}} =
             N.shard_owned_object_blocks_read(engines, 4, r, :binary.copy(h2, 4), u32s([0, 1, 2, 3]), u64s(big_locs))

    assert data == big
    assert [25256, 25344, 25344, 24056] == for(<<l::little-64 <- lens>>, do: l)

    assert {:error, "object_blocks_read: 1 anchors, 1 blocks, 0 cells"} =
             N.shard_owned_object_blocks_read(engines, 4, r, h2, u32s([0]), <<>>)

    assert {:error, "objects_block_invalid: request 0 names block 4 of an anchor with no such block"} =
             N.shard_owned_object_blocks_read(engines, 4, r, h2, u32s([4]), u64s([0]))

    # An anchor whose size field claims more than the logs hold: refused
    # before the answer is allocated or a page read.
    <<head::binary-24, _::little-64, tail::binary>> = h2
    forged = head <> <<44 * 64 * 1000 * 4::little-64>> <> tail

    assert {:error, "objects_block_invalid: request 0 names block 0 of " <> rest} =
             N.shard_owned_object_blocks_read(engines, 4, r, forged, u32s([0]), u64s([hd(big_locs)]))

    assert rest =~ "past the end of its log"

    # A not-a-head anchor costs no read; a wrong-shard locator is caught.
    assert {:ok, {{<<4>>, <<0::64>>, "", <<0::32>>, ""}, 0}} =
             N.shard_owned_object_heads(engines, 4, r, :binary.copy(<<0>>, 64))

    assert_raise ArgumentError, fn -> N.shard_owned_object_heads(engines, 4, r, 5) end
    assert_raise ArgumentError, fn -> N.shard_owned_object_blocks_read(engines, 4, r, h2, 0, <<>>) end
    close_all(engines)
  end

  test "object_layout_blocks/2 and shard_objects_plan_of/6" do
    assert [{1, true, [{0, 1000}]}] = N.object_layout_blocks(u64s([1000]), 1)

    assert [{4, false, [{0, 25256}, {25256, 50600}, {50600, 75944}, {75944, 100_000}]}] =
             N.object_layout_blocks(u64s([100_000]), 4)

    assert [nil, {1, true, [{0, 21}]}, {1, false, [{0, 5000}]}] = N.object_layout_blocks(u64s([20, 21, 5000]), 0)
    assert [] = N.object_layout_blocks(<<1, 2, 3, 4, 5, 6, 7>>, 4)
    assert_raise ArgumentError, fn -> N.object_layout_blocks(u64s([1]), -1) end

    inline = fn len -> <<0x10, 0, 1::little-32, 1::little-16, 9::little-64, 0::64, len::little-64, 0::256>> end
    tomb = <<0x01, 0, 3::little-32, 1::little-16, 9::little-64, 0::384>>
    odd = <<0x12, 3, 1::little-32, 1::little-16, 9::little-64, 0::64, 30::little-64, 0::256>>
    rows = inline.(600) <> inline.(500) <> inline.(400) <> tomb <> odd <> :binary.copy(<<0>>, 64)
    # The 600 and 500 B "inline" heads are object records past 20 B: state 6.
    assert {:ok, {<<6, 6, 6, 7, 6, 2>>, sizes, 0}} =
             N.shard_objects_plan_of(u64s([1, 2, 3, 4, 5, 6]), rows, <<1, 1, 1, 1, 1, 2>>, <<>>, <<>>, 1000)

    assert [600, 500, 400, 0, 30, 0] == for(<<s::little-64 <- sizes>>, do: s)
    small = for l <- [6, 5, 4], into: <<>>, do: inline.(l)

    assert {:ok, {<<1, 5, 1>>, _, 10}} =
             N.shard_objects_plan_of(u64s([1, 2, 3]), small, <<1, 1, 1>>, <<>>, <<>>, 10)

    assert {:ok, {<<3, 2>>, vals, 0}} =
             N.shard_objects_plan_of(u64s([1, 2]), :binary.copy(<<0>>, 128), <<3, 2>>, u32s([7]), u32s([-2 &&& 0xFFFFFFFF]), 0)

    assert [0xFFFFFFFFFFFFFFFE, 7] == for(<<v::little-64 <- vals>>, do: v)

    assert {:error, "objects_plan_of: 2 ids with 127 row bytes and 2 states"} =
             N.shard_objects_plan_of(u64s([1, 2]), :binary.copy(<<0>>, 127), <<1, 1>>, <<>>, <<>>, 0)

    assert_raise ArgumentError, fn -> N.shard_objects_plan_of(u64s([1]), <<>>, <<>>, <<>>, <<>>, -1) end
  end

  test "plans and layouts of many objects leave the normal scheduler", %{base: base} do
    # 2 M sizes of 100 kB over up to 4 blocks: 8 M ranges.
    sizes = :binary.copy(<<100_000::little-64>>, 2_000_000)
    ids = :binary.copy(<<9::little-64>>, 2_000_000)
    rows = :binary.copy(<<0>>, 64 * 2_000_000)
    states = :binary.copy(<<1>>, 2_000_000)

    # The answer is summed up in the watched process: sending the whole
    # list would copy it there in one go.
    {[layouts, plan], holds} =
      LongSchedule.run(fn ->
        l = N.object_layout_blocks(sizes, 4)
        [{length(l), hd(l)}, N.shard_objects_plan_of(ids, rows, states, <<>>, <<>>, 1000)]
      end)

    assert holds == []
    assert layouts == {2_000_000, {4, false, [{0, 25256}, {25256, 50600}, {50600, 75944}, {75944, 100_000}]}}
    assert {:ok, {st, _, 0}} = plan
    assert byte_size(st) == 2_000_000

    # A get of many ids moves before it copies them: a route no engine
    # serves refuses it at its first id, on the dirty scheduler.
    [e] = open(base, 1)
    many = :binary.copy(<<1::little-64>>, 16_000_000)
    {got, holds} = LongSchedule.run(fn -> N.shard_owned_objects_get([e], 2, u32s([0, 1]), many, 1 <<< 40) end)
    assert holds == []
    assert {:error, _} = got
    close_all([e])
  end

  test "the get: resident first attempt, the continuation, modes and their counters", %{base: base} do
    engines = open(base, 2)
    objs = for id <- 1..257, do: {id, bytes(id, 1000)}
    {:ok, {257, 0, _}} = put(engines, 2, objs)
    ids = Enum.to_list(1..257)
    want = fn list -> IO.iodata_to_binary(for id <- list, do: bytes(id, 1000)) end
    # Warm the pages: a dirty get reads them onto the belt.
    {:ok, {_, _, _, _}} = get(engines, 2, ids)
    c0 = counters("resident_get_extra")
    {:ok, {_, _, got, _}} = get(engines, 2, Enum.take(ids, 256))
    assert got == want.(Enum.take(ids, 256))
    c1 = counters("resident_get_extra")
    assert Enum.zip_with(c1, c0, &-/2) == [1, 0, 0]

    # 257 ids in mode 0 go straight to the continuation.
    {:ok, {_, _, got, _}} = get(engines, 2, ids)
    assert got == want.(ids)
    c2 = counters("resident_get_extra")
    assert Enum.zip_with(c2, c1, &-/2) == [0, 0, 1]

    # Mode 2 tries, the plan refuses more than 256 ids, and the call moves on.
    assert N.shard_rget_mode(2) == 0
    {:ok, {_, _, ^got, _}} = get(engines, 2, ids)
    c3 = counters("resident_get_extra")
    assert Enum.zip_with(c3, c2, &-/2) == [0, 1, 0]

    # Mode 1 never tries.
    assert N.shard_rget_mode(1) == 2
    {:ok, {_, _, _, _}} = get(engines, 2, [1])
    assert Enum.zip_with(counters("resident_get_extra"), c3, &-/2) == [0, 0, 1]
    assert N.shard_rget_mode(0) == 1
    assert_raise ArgumentError, fn -> N.shard_rget_mode(:x) end
    assert_raise ArgumentError, fn -> get(engines, 2, [1], -1) end
    close_all(engines)
  end

  test "answers of exactly 256 KiB stay on the scheduler; one byte more moves", %{base: base} do
    [e] = open(base, 1)
    {:ok, {2, 0, _}} = put([e], 1, [{1, data(1, 262_144 - 100)}, {2, data(2, 100)}, {3, data(3, 101)}] |> Enum.take(2))
    {:ok, {1, 0, _}} = put([e], 1, [{3, data(3, 101)}])
    {:ok, _} = get([e], 1, [1, 2, 3])
    c0 = counters("resident_get_extra")
    {:ok, {<<1, 1>>, _, got, _}} = get([e], 1, [1, 2])
    assert byte_size(got) == 262_144
    c1 = counters("resident_get_extra")
    assert Enum.zip_with(c1, c0, &-/2) == [1, 0, 0]
    {:ok, {<<1, 1>>, _, _, _}} = get([e], 1, [1, 3])
    assert Enum.zip_with(counters("resident_get_extra"), c1, &-/2) == [0, 0, 1]
    close_all([e])
  end

  test "a closed handle raises shard_closed, also in the continuation's check", %{base: base} do
    [a, b] = open(base, 2)
    N.shard_close(b)
    assert {:shard_closed, _} = catch_error(get([a, b], 2, [0]))
    assert {:shard_closed, _} = catch_error(N.shard_owned_objects_delete([a, b], 2, routes(2), u64s([0])))
    close_all([a])
  end
end

defmodule ShardObjectsCrashTest do
  # Puts are all or nothing across a SIGKILL: a writer VM killed mid-put
  # reopens with every acknowledged put whole, and the put in flight wholly
  # present or wholly absent, its replaced object then reading the version
  # before it.
  use ExUnit.Case, async: false
  import Bitwise
  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  setup do
    base = temp_base("objects_crash")
    {:ok, base: base}
  end

  # Every object of batch k: an inline one, a shared-page run and two runs
  # spanning pages (blocks on all three shards), new ids each; and a new
  # version of one run object every batch replaces.
  @sizes [5, 300, 30_000, 120_000]
  @replaced 5_000_000
  @replaced_len 40_000
  def object(id, len), do: :binary.copy(<<rem(id, 251), rem(div(id, 251), 251)>>, div(len, 2) + 1) |> binary_part(0, len)
  def version(k), do: object(@replaced + 7 * k, @replaced_len)

  test "a writer VM killed mid-put: every acknowledged put reopens whole, the one in flight whole or absent",
       %{base: base} do
    paths = for i <- 0..2, do: "#{base}_#{i}.log"
    sizes = inspect(@sizes ++ [@replaced_len])

    code = """
    alias OrvaneCore.Shard.Native, as: N
    engines = for p <- #{inspect(paths)}, do: elem(N.shard_open(p), 1)
    u64s = fn l -> for v <- l, into: <<>>, do: <<v::little-64>> end
    object = fn id, len -> :binary.copy(<<rem(id, 251), rem(div(id, 251), 251)>>, div(len, 2) + 1) |> binary_part(0, len) end
    for k <- 0..1_000_000 do
      ids = (for j <- 0..3, do: k * 4 + j) ++ [#{@replaced}]
      lens = #{sizes}
      parts = for {id, len} <- Enum.zip(Enum.take(ids, 4), Enum.take(lens, 4)), do: object.(id, len)
      parts = parts ++ [object.(#{@replaced} + 7 * k, #{@replaced_len})]
      {:ok, {5, 0, _}} = N.shard_owned_objects_put(engines, 3, <<0::little-32, 1::little-32, 2::little-32>>,
        u64s.(ids), u64s.(ids), u64s.(lens), parts, [], false, false)
      IO.puts("ACK \#{k}")
    end
    """

    acks = ShardCrash.run(code, 60) |> Enum.map(&String.to_integer/1)
    assert length(acks) >= 60
    engines = for p <- paths, do: ShardCrash.reopen!(p, &N.shard_open/1)
    routes = <<0::little-32, 1::little-32, 2::little-32>>
    last = Enum.max(acks)

    # Each batch's four new objects: all present or all absent.
    stands =
      for k <- 0..(last + 2) do
        ids = for j <- 0..3, do: k * 4 + j
        {:ok, {st, _, data, _}} =
          N.shard_owned_objects_get(engines, 3, routes, for(i <- ids, into: <<>>, do: <<i::little-64>>), 1 <<< 40)

        sts = :binary.bin_to_list(st)
        assert sts in [[1, 1, 1, 1], [0, 0, 0, 0]], "batch #{k}: #{inspect(sts)}"
        if k <= last, do: assert(sts == [1, 1, 1, 1], "acknowledged batch #{k}: #{inspect(sts)}")
        if k > last + 1, do: assert(sts == [0, 0, 0, 0], "batch #{k} never began: #{inspect(sts)}")
        want = for {id, len, s} <- Enum.zip([ids, @sizes, sts]), s == 1, into: <<>>, do: object(id, len)
        assert data == want, "batch #{k}"
        sts == [1, 1, 1, 1]
      end

    # The replaced object reads the version of the last batch that stands.
    newest = Enum.count(stands, & &1) - 1
    {:ok, {<<1>>, _, got, _}} = N.shard_owned_objects_get(engines, 3, routes, <<@replaced::little-64>>, 1 <<< 40)
    assert got == version(newest), "the replaced object is not batch #{newest}'s version"

    Enum.each(engines, &N.shard_close/1)
  end
end

defmodule ShardObjectsCellsTest do
  # CELL runs written by the tests' own layout-2 writer into logs before they
  # are opened, read with shard_owned_objects_cells_read/4 and by the get.
  use ExUnit.Case, async: false
  import Bitwise
  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  setup do
    base = temp_base("objects_cells")
    {:ok, base: base}
  end

  defp u64s(list), do: for(v <- list, into: <<>>, do: <<v::little-64>>)
  defp words(bin), do: for(<<w::little-64 <- bin>>, do: w)
  defp rows(n, seed), do: for(i <- 1..n, into: <<>>, do: <<rem(i * 31 + seed, 256)>>)

  test "the CELL read's index and data, the get of a CELL object, and the read's refusals", %{base: base} do
    paths = for i <- 0..1, do: "#{base}_#{i}.log"
    # Object 4: one block, a rank-2 cell of 3 rows of 100 B (6 data
    # containers) and a rank-1 cell of 2 rows of 56 B. Object 7: two blocks,
    # 200 rows of 100 B over both shards.
    s4 = [{7, 2, 100, 3, [10, 10]}, {9, 1, 56, 2, [14]}]
    r4 = rows(412, 1)
    s7 = [{1, 1, 100, 200, [50]}]
    r7 = rows(20_000, 2)
    :ok = CellRuns.write!(paths, [{4, 1, s4, r4}, {7, 2, s7, r7}])
    engines = for p <- paths, do: elem(N.shard_open(p), 1)
    routes = <<0::little-32, 1::little-32>>

    {states, data, index} = N.shard_owned_objects_cells_read(engines, 2, routes, u64s([4, 7, 5]))
    assert states == <<1, 1, 0>>
    assert byte_size(data) == 4096 * (1 + 7)
    w = words(index)
    assert Enum.take(w, 2) == [1, 3]
    # Object 4: its run starts the data, at its head's slot 0.
    assert Enum.slice(w, 2, 5) == [1, 0, 0, 2, 1]
    assert Enum.slice(w, 7, 9) == [7, 3, 100, 0, 2, 10, 10, 0, 0]
    assert Enum.slice(w, 16, 9) == [9, 2, 56, 6, 1, 14, 0, 0, 0]
    # One block: it begins at M + G + 1 = 4, no data before it.
    assert Enum.slice(w, 25, 2) == [4, 0]
    # Object 7 starts on the next page: 2 blocks of 7 pages (4 + 3).
    assert Enum.slice(w, 27, 5) == [1, 0, 4096, 1, 2]
    assert Enum.slice(w, 32 + 9, 4) == [3, 0, 256, 252]
    # The absent id is a failed group.
    assert Enum.slice(w, 45, 5) == [4, 0, 0, 0, 0]
    assert length(w) == 50

    # The get answers the rows without their padding.
    {:ok, {<<1, 1>>, sizes, got, pages}} = N.shard_owned_objects_get(engines, 2, routes, u64s([4, 7]), 1 <<< 30)
    assert words(sizes) == [412, 20_000]
    assert got == r4 <> r7
    assert pages > 0

    # Every id failed: 2 + 5N words.
    {_, _, index} = N.shard_owned_objects_cells_read(engines, 2, routes, u64s([1, 3, 5]))
    assert length(words(index)) == 2 + 5 * 3

    # A head read refuses a CELL run; a route that leaves a home shard unowned
    # refuses the read.
    {:ok, {heads, _, _, _}} = N.shard_owned_fetch_batch_status(engines, 2, routes, u64s([4]), [])
    assert {:error, "objects_head_invalid: anchor 0 is a CELL run; a CELL run reads through owned_objects_cells_read"} =
             N.shard_owned_object_heads(engines, 2, routes, heads)

    assert {:error, "owned_presence: id 7 routes to global shard 1" <> _} =
             N.shard_owned_objects_cells_read(engines, 2, <<0::little-32, 9::little-32>>, u64s([7]))

    assert_raise ArgumentError, fn -> N.shard_owned_objects_cells_read(engines, 2, routes, :ids) end
    Enum.each(engines, &N.shard_close/1)
  end
end

defmodule ShardOwnedFetchTest do
  # The owned fetch and presence entries over a handle's engines.
  use ExUnit.Case, async: false
  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  setup do
    base = temp_base("owned_fetch")
    engines = for i <- 0..1, do: elem(N.shard_open("#{base}_#{i}.log"), 1)
    on_exit(fn -> Enum.each(engines, &N.shard_close/1) end)
    {:ok, engines: engines}
  end

  defp u64s(list), do: for(v <- list, into: <<>>, do: <<v::little-64>>)
  @r <<0::little-32, 1::little-32>>

  defp put(engines, ids) do
    {:ok, _} =
      N.shard_owned_objects_put(engines, 2, @r, u64s(ids), u64s(ids), u64s(Enum.map(ids, fn _ -> 3 end)),
        Enum.map(ids, fn _ -> "abc" end), [], false, false)
  end

  test "10,000 ids with two deleted: states, tomb generations, containers", %{engines: engines} do
    ids = Enum.to_list(1..10_000)
    put(engines, ids)
    {:ok, 2} = N.shard_owned_objects_delete(engines, 2, @r, u64s([6, 9001]))
    {:ok, {st, tombs, ""}} = N.shard_owned_presence(engines, 2, @r, <<>>, u64s(ids))
    assert :binary.at(st, 5) == 2 and :binary.at(st, 9000) == 2
    assert st |> :binary.bin_to_list() |> Enum.count(&(&1 == 1)) == 9998
    assert [3, 3] == for(<<g::little-32 <- tombs>>, do: g)

    {:ok, {rows, st2, tombs2, ""}} = N.shard_owned_fetch_batch_status(engines, 2, @r, u64s(ids), [])
    assert st2 == st and tombs2 == tombs
    assert byte_size(rows) == 640_000
    assert binary_part(rows, 64 * 5, 64) == :binary.copy(<<0>>, 64)
    assert N.shard_owned_fetch_batch(engines, 2, @r, u64s(ids), engines) == rows
    assert N.shard_striped_fetch_batch(engines, u64s(ids)) == rows
  end

  test "shapes, unowned routes and bad route words", %{engines: engines} do
    put(engines, [1, 2])
    twelve = u64s([1]) <> <<0, 0, 0, 0>>
    assert {:error, "shard_owned_presence: ids must be packed u64 little-endian, got 12 bytes"} =
             N.shard_owned_presence(engines, 2, @r, <<>>, twelve)

    assert {:error, "shard_owned_fetch_batch_status: ids must be packed u64 little-endian, got 12 bytes"} =
             N.shard_owned_fetch_batch_status(engines, 2, @r, twelve, [])

    assert <<_::binary-64>> = N.shard_owned_fetch_batch(engines, 2, @r, twelve, [])
    assert <<_::binary-64>> = N.shard_striped_fetch_batch(engines, twelve)

    assert {:error, "shard_owned_presence: 4 bytes of shard routes for 2 ids (want 4 per id, or none)"} =
             N.shard_owned_presence(engines, 2, @r, <<0::32>>, u64s([1, 2]))

    unowned = <<0::little-32, 0xFFFFFFFF::little-32>>
    assert {:error, "owned_presence: id 1 routes to global shard 1, which this node does not own" <> _} =
             N.shard_owned_presence(engines, 2, unowned, <<>>, u64s([1]))

    assert {:error, "shard_owned_fetch_batch: route table entry 5 for global shard 1" <> _} =
             N.shard_owned_fetch_batch(engines, 2, <<0::little-32, 5::little-32>>, u64s([1]), [])

    assert {:ok, {"", "", ""}} = N.shard_owned_presence(engines, 2, @r, <<>>, <<>>)
    assert N.shard_striped_fetch_batch([], u64s([1])) == :binary.copy(<<0>>, 64)
    assert_raise ArgumentError, fn -> N.shard_owned_presence(engines, 2, @r, <<>>, 1) end
    assert_raise ArgumentError, fn -> N.shard_owned_fetch_batch(engines, 2, @r, <<>>, :x) end
    assert_raise ArgumentError, fn -> N.shard_owned_fetch_batch_status(:x, 2, @r, <<>>, []) end
    assert_raise ArgumentError, fn -> N.shard_striped_fetch_batch(engines, 1) end
  end
end
