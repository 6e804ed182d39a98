defmodule ShardGraphTest do
  # The fat-node graph NIFs through the VM over images this test writes
  # itself (test/support/fat_image.ex): the open, the cold and reachable
  # traversals, the IdSet readers, out-edges and neighbours, the fat view
  # and the log walk; a bad argument for each.
  use ExUnit.Case, async: true

  import Bitwise
  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  setup do
    base = temp_base("shard_graph")
    {:ok, base: base}
  end

  defp image!(base, name, bin) do
    path = "#{base}.#{name}.fat"
    File.write!(path, bin)
    assert {:ok, s} = N.shard_open_fatnode(path)
    s
  end

  defp u64s(list), do: for(x <- list, into: <<>>, do: <<x::little-64>>)
  defp ids(bin), do: for(<<x::little-64 <- bin>>, do: x)

  # a -> b -> c, d alone; ids 10, 20, 30, 40 in a rank table.
  @chain [{10, 20, 7}, {20, 30, 8}]

  test "open: a fat image opens, anything else answers its text", %{base: base} do
    s = image!(base, "chain", FatImage.build(@chain, nodes: [40]))
    assert is_reference(s)
    File.write!(base <> ".bad", :binary.copy(<<0>>, 4096))
    assert N.shard_open_fatnode(base <> ".bad") ==
             {:error, "open_fatnode: not a fat-node store (bad/absent/torn header)"}

    <<_, rest::binary>> = FatImage.build(@chain)
    File.write!(base <> ".incomplete", <<0x64>> <> rest)
    assert {:error, "open_fatnode: fat-node store INCOMPLETE" <> _} = N.shard_open_fatnode(base <> ".incomplete")
    assert {:error, "acking (writable) node requires O_DIRECT" <> _} = N.shard_open_fatnode(base <> ".absent")
    assert_raise ArgumentError, fn -> N.shard_open_fatnode(:not_a_path) end
  end

  test "a traversal leaves each level's frontier in the access log", %{base: base} do
    # A star and a chain: 10 -> 20, 30; 30 -> 40. Ranks 0..3 are ids 10..40.
    s = image!(base, "access", FatImage.build([{10, 20, 1}, {10, 30, 1}, {30, 40, 1}]))
    assert N.shard_drain_access(s) == []
    assert {:ok, {_, 4, 3}} = N.shard_traverse_fatnode_cold(s, 0, 1, 5, 0)
    # Level by level: the seed, then 20 and 30, then 40 (ranks, in order).
    assert N.shard_drain_access(s) == [0, 1, 2, 3]
    assert {:ok, set} = N.shard_reachable_fatnode_seeds(s, u64s([30]), 5, 0)
    assert N.shard_idset_len(set) == 2
    assert N.shard_drain_access(s) == [2, 3]
  end

  test "cold traversals from ranges, seeds and many ranges", %{base: base} do
    s = image!(base, "chain", FatImage.build(@chain, nodes: [40]))
    # Ranks 0..3 are ids 10..40; from rank 0 with depth 5: a, b, c.
    assert {:ok, {_fold, 3, 2}} = N.shard_traverse_fatnode_cold(s, 0, 1, 5, 0)
    assert {:ok, {_, 2, 1}} = N.shard_traverse_fatnode_cold(s, 0, 1, 1, 0)
    assert {:ok, {_, 1, 0}} = N.shard_traverse_fatnode_cold(s, 0, 1, 0, 0)
    assert N.shard_traverse_fatnode_cold(s, 2, 1, 5, 0) == {:ok, {0, 0, 0}}
    assert {:ok, {_, 4, 2}} = N.shard_traverse_fatnode_cold(s, 0, 99, 5, 8)
    # A 12-byte seed binary seeds one id; absent ids are ignored.
    assert {:ok, {_, 2, 1}} = N.shard_traverse_fatnode_cold_seeds(s, u64s([20]) <> <<1, 2, 3, 4>>, 5, 0)
    assert N.shard_traverse_fatnode_cold_seeds(s, u64s([999]), 5, 0) == {:ok, {0, 0, 0}}
    assert {:ok, [{_, 3, 2}, {_, 1, 0}, {0, 0, 0}]} = N.shard_traverse_fatnode_cold_multi(s, [{0, 1}, {3, 4}, {9, 9}], 5, 0)
    assert N.shard_traverse_fatnode_cold_multi(s, [], 5, 0) == {:ok, []}

    assert_raise ArgumentError, fn -> N.shard_traverse_fatnode_cold(:nope, 0, 1, 5, 0) end
    assert_raise ArgumentError, fn -> N.shard_traverse_fatnode_cold_seeds(s, [20], 5, 0) end
    assert_raise ArgumentError, fn -> N.shard_traverse_fatnode_cold_multi(s, [{0, -1}], 5, 0) end
  end

  test "a log shard is not a fat-node store", %{base: base} do
    {:ok, log} = N.shard_open(base <> ".log")
    assert N.shard_traverse_fatnode_cold(log, 0, 1, 5, 0) == {:error, "not a fat-node store (open via open_fatnode)"}
    assert N.shard_reachable_fatnode(log, 0, 1, 5, 0) == {:error, "not a fat-node store (open via open_fatnode)"}
    N.shard_close(log)
  end

  test "reachable sets in an IdSet hold ranks, sorted and without duplicates", %{base: base} do
    # Without a rank table ranks are the ids.
    edges = [{5, 3}, {5, 9}, {3, 9}, {9, 1}, {1, 5}, {7, 2}]
    s = image!(base, "plain", FatImage.build(edges, rank_table: false))
    assert {:ok, set} = N.shard_reachable_fatnode_seeds(s, u64s([5, 5]), 10, 0)
    assert N.shard_idset_len(set) == 4
    assert N.shard_idset_take(set, 100) == [1, 3, 5, 9]
    assert N.shard_idset_take(set, 2) == [1, 3]
    assert N.shard_idset_take(set, 2) == [1, 3]
    assert N.shard_idset_take(set, 0) == []
    assert {:ok, range_set} = N.shard_reachable_fatnode(s, 7, 8, 10, 0)
    assert N.shard_idset_take(range_set, 10) == [2, 7]
    assert {:ok, empty} = N.shard_reachable_fatnode_seeds(s, <<>>, 10, 0)
    assert N.shard_idset_len(empty) == 0

    assert_raise ArgumentError, fn -> N.shard_reachable_fatnode(s, -1, 8, 10, 0) end
    assert_raise ArgumentError, fn -> N.shard_reachable_fatnode_seeds(s, u64s([5]), 1 <<< 32, 0) end
    assert_raise ArgumentError, fn -> N.shard_idset_len(s) end
    assert_raise ArgumentError, fn -> N.shard_idset_take(set, -1) end
  end

  test "reachable sets equal a BFS of the test's own, with and without a rank table", %{base: base} do
    edges = for i <- 0..1999, k <- 0..rem(i * 7, 23), do: {i * 3, rem(i * 3 + k * 51 + 17, 6000) |> div(3) |> Kernel.*(3)}
    edges = Enum.uniq(edges)
    want = FatImage.bfs(edges, [0], 1000)
    ranked = image!(base, "ranked", FatImage.build(edges))
    plain = image!(base, "plain", FatImage.build(edges, rank_table: false))
    {:ok, set} = N.shard_reachable_fatnode_seeds(plain, u64s([0]), 1000, 0)
    assert N.shard_idset_take(set, 1 <<< 40) == want
    # With a rank table the set holds ranks: map them back through the sorted ids.
    ids = edges |> Enum.flat_map(fn {a, b} -> [a, b] end) |> Enum.uniq() |> Enum.sort() |> List.to_tuple()
    {:ok, rset} = N.shard_reachable_fatnode_seeds(ranked, u64s([0]), 1000, 0)
    assert Enum.map(N.shard_idset_take(rset, 1 <<< 40), &elem(ids, &1)) == want
  end

  test "out-edges in windows, with rels, and neighbours", %{base: base} do
    heavy = for k <- 1..25, do: {1, 100 + k, k}
    s = image!(base, "edges", FatImage.build(@chain ++ heavy))
    assert {:ok, [row]} = N.shard_out_edges(s, u64s([1]), u64s([0]), 1 <<< 40, true)
    assert {:edges, dsts, rels} = row
    assert ids(dsts) == Enum.map(1..25, &(100 + &1))
    assert ids(rels) == Enum.to_list(1..25)
    assert {:ok, [page, absent, absent_after]} =
             N.shard_out_edges(s, u64s([1, 999, 999]), u64s([10, 0, 3]), 5, false)

    assert {:page, p, "", 15, 25} = page
    assert ids(p) == [111, 112, 113, 114, 115]
    assert absent == {:edges, "", ""}
    assert absent_after == {:page, "", "", nil, 0}
    # A limit of 0 reads one edge per source.
    assert {:ok, [{:page, one, "", 1, 25}]} = N.shard_out_edges(s, u64s([1]), u64s([0]), 0, false)
    assert byte_size(one) == 8
    assert N.shard_out_edges(s, u64s([1, 2]), u64s([0]), 5, false) ==
             {:error, "out_edges: 16 src bytes and 8 after bytes (u64-LE each, one per src)"}

    assert N.shard_neighbours(s, 10) == {:ok, [20]}
    assert N.shard_neighbours(s, 999) == {:ok, []}
    assert_raise ArgumentError, fn -> N.shard_out_edges(s, [1], u64s([0]), 5, false) end
    assert_raise ArgumentError, fn -> N.shard_out_edges(s, u64s([1]), u64s([0]), 5, :maybe) end
    assert_raise ArgumentError, fn -> N.shard_neighbours(s, -3) end
  end

  test "out-edges of an image without rels answer image_without_rel", %{base: base} do
    s = image!(base, "norel", FatImage.build(@chain, rels: false))
    assert N.shard_out_edges(s, u64s([10]), u64s([0]), 5, true) == {:ok, [{:could_not_read, "image_without_rel"}]}
    assert {:ok, [{:edges, _, ""}]} = N.shard_out_edges(s, u64s([10]), u64s([0]), 5, false)
  end

  test "the fat view and the log walk", %{base: base} do
    s = image!(base, "chain", FatImage.build(@chain, nodes: [40]))
    assert N.shard_fat_view_ensure(s) == {:ok, false}
    # The log walk from a, on a store that is its own image.
    assert N.shard_walk_log_batched(s, [10], 5, 0) == {:ok, {3, 2, {5, 2, 3, [1, 1, 1]}}}
    assert N.shard_walk_log_batched(s, [10], 1, 0) == {:ok, {2, 1, {1, 1, -1, [1, 1]}}}
    # A log shard builds its view with the fat image build: an empty log
    # gives an empty view.
    {:ok, log} = N.shard_open(base <> ".log")
    assert {:ok, true} = N.shard_fat_view_ensure(log)
    assert {:ok, []} = N.shard_neighbours(log, 1)
    assert {:ok, _} = N.shard_walk_log_batched(log, [1], 5, 0)
    N.shard_close(log)
    assert_raise ArgumentError, fn -> N.shard_fat_view_ensure(:nope) end
    assert_raise ArgumentError, fn -> N.shard_walk_log_batched(s, u64s([10]), 5, 0) end
  end

  test "trace paths: the readers refuse anything else" do
    assert_raise ArgumentError, fn -> N.shard_trace_path_len(make_ref()) end
    assert_raise ArgumentError, fn -> N.shard_trace_path_take(make_ref(), 3) end
  end

  test "image states against live shards", %{base: base} do
    path = base <> ".states.fat"
    File.write!(path, FatImage.build(@chain, rows: [{0, 4096, 12345, 0}], placement: 3))
    empty = base <> ".empty.fat"
    File.write!(empty, FatImage.build(@chain, placement: 3))
    other = base <> ".other.fat"
    File.write!(other, FatImage.build(@chain, placement: 1))
    {:ok, log} = N.shard_open(base <> ".log")

    assert {:ok, [fresh, recreated, placement, missing]} =
             N.shard_fat_image_states(
               [{empty, [], []}, {path, [log], [0]}, {other, [], []}, {base <> ".none", [], []}],
               3
             )

    assert fresh == {:fresh, "", 0, 0}
    assert {:invalid, "shard 0: its log was recreated since the build", _, _} = recreated
    assert placement == {:invalid, "built for placement 1 != live 3", 0, 0}
    assert {:invalid, "no image at " <> _, 0, 0} = missing
    assert N.shard_fat_image_states([], 0) == {:ok, []}

    assert N.shard_fat_image_states([{path, [log], []}], 3) ==
             {:error, "shard_fat_image_states: #{path}: 1 handles for 0 shard ids"}

    assert_raise ArgumentError, fn -> N.shard_fat_image_states([{path, [:x], [0]}], 3) end
    N.shard_close(log)
  end

  test "out-edges with the log overlay, and its counters", %{base: base} do
    # An image of no source logs overlays nothing: the image's rows.
    s = image!(base, "bare", FatImage.build(@chain))
    {answers, _, _, refusals, _} = N.shard_fat_overlay_counters()
    assert N.shard_out_edges_overlay(s, [], 1, u64s([10, 20, 99]), u64s([0, 0, 0]), 0, true, 0) ==
             {:ok, {{:overlaid, 0, 0}, [{:edges, u64s([20]), u64s([7])}, {:edges, u64s([30]), u64s([8])}, {:edges, "", ""}]}}

    # An image whose one source is a log this shard is not.
    {:ok, log} = N.shard_open(base <> ".log")
    t = image!(base, "sourced", FatImage.build(@chain, rows: [{0, 0, 1, 0}]))
    assert N.shard_out_edges_overlay(t, [{0, log}], 1, u64s([10]), u64s([0]), 5, false, 0) ==
             {:ok, {{:invalid, "shard 0: the log is not the one the image was built from"}, []}}

    assert N.shard_out_edges_overlay(t, [], 1, u64s([10]), u64s([0]), 5, false, 0) ==
             {:ok, {{:invalid, "no log given for the image's shard 0"}, []}}

    assert N.shard_out_edges_overlay(s, [], 1, u64s([10]), <<>>, 5, false, 0) ==
             {:error, "out_edges_overlay: 8 src bytes and 0 after bytes (u64-LE each, one per src)"}

    assert {:error, "out_edges_overlaid: not a fat image (open via open_fatnode)"} =
             N.shard_out_edges_overlay(log, [], 1, u64s([10]), u64s([0]), 5, false, 0)

    {answers2, _, _, refusals2, _} = N.shard_fat_overlay_counters()
    assert answers2 >= answers + 1
    assert refusals2 >= refusals + 2
    assert_raise ArgumentError, fn -> N.shard_out_edges_overlay(s, [{0, :x}], 1, <<>>, <<>>, 5, false, 0) end
    assert_raise ArgumentError, fn -> N.shard_out_edges_overlay(s, [], -1, <<>>, <<>>, 5, false, 0) end
    N.shard_close(log)
  end
end
