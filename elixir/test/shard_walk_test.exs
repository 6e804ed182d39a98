defmodule ShardWalkTest do
  # Partition walks and the row splits through the VM.
  use ExUnit.Case, async: true

  import Bitwise
  alias OrvaneCore.Shard.Native, as: N

  defp row(kind, id, fields \\ []) do
    base = <<kind, 0, 1::little-32, 1::little-16, id::little-64>> <> :binary.copy(<<0>>, 48)
    Enum.reduce(fields, base, fn {at, v}, acc ->
      <<pre::binary-size(at), _::binary-size(8), post::binary>> = acc
      <<pre::binary, v::little-64, post::binary>>
    end)
  end

  defp edge(id, src), do: row(0x20, id, [{16, src}])

  describe "shard_partition_by_disk/4" do
    test "each disk gets its rows in batch order" do
      # Edge rows key by their source: (src mod 8) mod 3.
      rows = for i <- 0..299, do: edge(1000 + i, i * 7)
      assert {:ok, parts} = N.shard_partition_by_disk(IO.iodata_to_binary(rows), 8, 3, 0)
      assert length(parts) == 3

      want =
        Enum.group_by(Enum.with_index(rows), fn {_, i} -> rem(rem(i * 7, 8), 3) end, fn {r, _} -> r end)

      for d <- 0..2, do: assert(Enum.at(parts, d) == IO.iodata_to_binary(Map.get(want, d, [])))
      # Source 10 over 8 shards and 3 disks: disk 2, whatever its own id.
      assert {:ok, [<<>>, <<>>, one]} = N.shard_partition_by_disk(edge(5, 10), 8, 3, 0)
      assert byte_size(one) == 64
    end

    test "the key table and an empty batch" do
      # 0x42 with id 16 * 7 + 3 keys by 7; id_off 56 keys by the last bytes.
      assert {:ok, parts} = N.shard_partition_by_disk(row(0x42, 16 * 7 + 3), 16, 16, 0)
      assert byte_size(Enum.at(parts, 7)) == 64
      assert {:ok, parts} = N.shard_partition_by_disk(row(0x30, 1, [{56, 5}]), 16, 16, 56)
      assert byte_size(Enum.at(parts, 5)) == 64
      assert {:ok, [<<>>, <<>>, <<>>]} = N.shard_partition_by_disk(<<>>, 8, 3, 0)
    end

    test "k-NN rows go to the disk of the vector they index" do
      # The tags read "KNN_AJD1" / "KNN_ENT1" in file order: a slot row keys
      # by its node (id >> 4), an entry-set row by its first entry.
      slot = row(0x10, 16 * 5 + 12, [{16, :binary.decode_unsigned("KNN_AJD1", :little)}])
      entry = row(0x10, 12, [{16, :binary.decode_unsigned("KNN_ENT1", :little)}, {32, 5}])
      for r <- [slot, entry] do
        assert {:ok, parts} = N.shard_partition_by_disk(r, 100, 100, 0)
        assert Enum.map(parts, &byte_size/1) == for(d <- 0..99, do: if(d == 5, do: 64, else: 0))
      end

      # What the engine's own k-NN link writes goes the same way: the entry
      # set (first entry 5) with node 5, each node's slots with its pieces.
      base = Path.join(System.tmp_dir!(), "shard_walk_knn_#{:os.getpid()}_#{System.unique_integer([:positive])}")
      on_exit(fn -> for f <- Path.wildcard(base <> "*"), do: File.rm(f) end)
      {:ok, s} = N.shard_open(base <> ".log")
      piece = fn v, xs ->
        <<0x42, length(xs), 1::little-32, 0::little-16, 16 * v::little-64>> <>
          for(x <- xs, into: <<>>, do: <<x::little-float-32>>) <> :binary.copy(<<0>>, 48 - 4 * length(xs))
      end
      pieces = piece.(5, [1.0, 2.0, 3.0]) <> piece.(7, [1.0, 2.0, 4.0])
      {:ok, _} = N.shard_append(s, pieces)
      {:ok, {[first], _, []}} = N.shards_knn_link([s], [], [[5]], 3)
      {:ok, _} = N.shard_append(s, first)
      {:ok, {[second], {1, 1, 0, _}, []}} = N.shards_knn_link([s], [], [[7]], 3)
      N.shard_close(s)
      assert byte_size(second) == 9 * 64

      ids = fn bin -> for <<_::binary-size(8), id::little-64, _::binary-size(48) <- bin>>, do: id end
      assert {:ok, parts} = N.shard_partition_by_disk(pieces <> second, 100, 100, 0)
      assert ids.(Enum.at(parts, 5)) == [80, 12, 92, 93, 94, 95]
      assert ids.(Enum.at(parts, 7)) == [112, 124, 125, 126, 127]
      assert Enum.sum(Enum.map(parts, &byte_size/1)) == 11 * 64
    end

    test "refusals and bad arguments" do
      assert {:error, "partition: batch must be a multiple of 64 bytes, got 100"} =
               N.shard_partition_by_disk(:binary.copy(<<0>>, 100), 8, 3, 0)

      assert {:error, "partition: n_shards (8) and n_disks (0) must be >= 1"} =
               N.shard_partition_by_disk(<<>>, 8, 0, 0)

      assert {:error, "partition: id_off 57 + 8 exceeds the 64-byte container"} =
               N.shard_partition_by_disk(<<>>, 8, 3, 57)

      assert {:error, "partition: RUN_TORN_AT_APPEND: container 0 (vector 9): " <> _} =
               N.shard_partition_by_disk(row(0x44, 9), 8, 3, 0)

      # One answer per disk: a disk count past the shards or the bound sizes
      # nothing.
      for {shards, disks} <- [{8, 9}, {1 <<< 22, 1 <<< 22}, {1 <<< 62, 1 <<< 62}] do
        assert {:error, "partition: n_disks (#{disks}) must be at most n_shards (#{shards}) and at most 65536"} ==
                 N.shard_partition_by_disk(edge(5, 10), shards, disks, 0)
      end

      assert {:ok, parts} = N.shard_partition_by_disk(edge(5, 10), 65536, 65536, 0)
      assert length(parts) == 65536
      assert_raise ArgumentError, fn -> N.shard_partition_by_disk(:nope, 8, 3, 0) end
      assert_raise ArgumentError, fn -> N.shard_partition_by_disk(<<>>, -1, 3, 0) end
    end
  end

  describe "partition walks over simulated nodes" do
    setup do
      base = Path.join(System.tmp_dir!(), "shard_walk_#{:os.getpid()}_#{System.unique_integer([:positive])}")
      on_exit(fn -> for f <- Path.wildcard(base <> "*"), do: File.rm(f) end)
      {:ok, base: base}
    end

    @fixtures Path.expand("../../fixtures", __DIR__)

    test "level counts, collected ids and edges equal a reference BFS", %{base: base} do
      {roget, _} = FatImage.roget(Path.join(@fixtures, "roget_dat.txt.gz"))
      graphs = [{"roget", roget, 1}, {"power-law", WalkCluster.power_law(2000, 3, 11), 0}]

      for {name, edges, seed} <- graphs,
          {layout, opts} <- [{"dense", [rank_table: false]}, {"sparse", [rank_table: true, nodes: [1 <<< 41]]}] do
        images = WalkCluster.images(edges, 4, "#{base}.#{name}.#{layout}", opts)
        {sizes, reach, followed} = WalkCluster.bfs_levels(edges, [seed])

        for nodes <- [2, 3], width <- [8, 12] do
          {counts, collected, _visited, work} = WalkCluster.walk(images, 4, nodes, [seed], width: width)
          tag = "#{name} #{layout} #{nodes} nodes width #{width}"
          assert counts == sizes, tag
          assert collected == reach, tag
          assert work == followed, tag
        end
      end
    end
  end

  describe "walks that spill their frontiers to run files and read them back, with the belt disarmed" do
    # A child VM of its own builds and walks the graph: under the sanitizers
    # on a busy machine that takes more than a minute.
    @tag timeout: 300_000
    test "still equal the reference BFS" do
      base = Path.join(System.tmp_dir!(), "shard_walk_spill_#{:os.getpid()}_#{System.unique_integer([:positive])}")
      on_exit(fn -> for f <- Path.wildcard(base <> "*"), do: File.rm(f) end)

      answer =
        ShardChild.answer(
          """
          import Bitwise
          alias OrvaneCore.Shard.Native, as: N
          edges = WalkCluster.power_law(20000, 3, 5)
          {sizes, reach, followed} = WalkCluster.bfs_levels(edges, [0])
          [{_, first, _} | _] = N.shard_conveyor_wire_layout() |> Enum.filter(&(elem(&1, 0) == "walk_extra"))
          # Pages written to run files and pages read back.
          runs = fn -> N.shard_conveyor_report() |> Enum.slice(first, 2) end
          before = runs.()

          rows =
            for {layout, opts} <- [{:dense, [rank_table: false]}, {:sparse, [rank_table: true, nodes: [1 <<< 41]]}] do
              images = WalkCluster.images(edges, 2, "#{base}.\#{layout}", opts)
              {counts, ids, _, work} = WalkCluster.walk(images, 2, 2, [0], width: 8)
              stores = Enum.map(images, &elem(&1, 1))
              {:ok, {_, lwork, lcounts, _, _, lids, _}} =
                N.shard_partition_walk_local(stores, [0, 1], 2, <<0::little-64, 0::little-32>>, 64, 0, true)
              lids = Enum.sort(for <<x::little-64 <- lids>>, do: x)
              {layout, counts == sizes and ids == reach and work == followed,
               lcounts == sizes and lids == reach and lwork == followed}
            end

          {rows, Enum.zip_with(runs.(), before, &(&1 - &2 > 0))}
          """,
          # One page in memory per run, and chunks larger than any level, so
          # the levels stay in their level runs and spill.
          [{"KORVEL_FIFO_RES_BYTES", "0"}, {"KORVEL_WALK_CHUNK_RANKS", "100000"}, {"KORVEL_WALK_FRONTIER_BUDGET_PAGES", "1"}]
        )

      assert {[{:dense, true, true}, {:sparse, true, true}], [true, true]} = answer
    end
  end

  describe "walk entries" do
    setup do
      base = Path.join(System.tmp_dir!(), "shard_walk_e_#{:os.getpid()}_#{System.unique_integer([:positive])}")
      on_exit(fn -> for f <- Path.wildcard(base <> "*"), do: File.rm(f) end)
      # 0 -> 1, 2; 1 -> 3; 2 -> 3; 3 -> 4 over two partitions.
      edges = [{0, 1}, {0, 2}, {1, 3}, {2, 3}, {3, 4}]
      images = WalkCluster.images(edges, 2, base, rank_table: false)
      {:ok, base: base, images: images, edges: edges}
    end

    defp seed(id, level \\ 0), do: <<id::little-64, level::little-32>>

    test "step answers, refusals and the finish fan", %{images: images, base: base} do
      stores = Enum.map(images, &elem(&1, 1))
      {:ok, w} = N.shard_partition_walk_new(stores, [0, 1], 2, seed(0) <> <<9>>, 8)
      assert {:ok, {wp, v, e, cut, cut_in, mem, live}} = N.shard_partition_walk_budget(w)
      assert Enum.all?([wp, v, e, cut, cut_in, mem, live], &(&1 > 0))
      route = <<0::little-32, 0::little-32>>

      refusals = [
        {<<>>, 8, <<>>, "cut route: 0 bytes is not a non-empty list of u32 disk destinations"},
        {<<0, 0, 0>>, 8, <<>>, "cut route: 3 bytes is not a non-empty list of u32 disk destinations"},
        {<<0::little-32, 5::little-32>>, 8, <<>>, "cut route: destination 5 is past the walk's 1 nodes"},
        {route, 12, :binary.copy(<<0>>, 20), "partition_walk_step: an incoming cut of 20 bytes is not whole 12-byte records"},
        {route, 10, :binary.copy(<<0>>, 24), "partition_walk_step: an incoming cut of 24 bytes is not whole 10-byte records"},
        {route, 10, :binary.copy(<<0>>, 20), "partition_walk_step: a cut record of 10 bytes (only 8 or 12)"}
      ]

      for {r, width, cut, text} <- refusals do
        assert {:error, ^text} = N.shard_partition_walk_step(w, 0, cut, 0, r, 1, width)
      end

      # The refusals left the walk as it was: the levels still run.
      # The first step's visited count includes the seed marked at creation.
      assert {:ok, {3, 2, [<<>>], true}} = N.shard_partition_walk_step(w, 0, <<>>, 0, route, 1, 8)
      assert {:ok, {1, 2, [<<>>], true}} = N.shard_partition_walk_step(w, 1, <<>>, 0, route, 1, 12)

      assert {:error, "walk_budget_refused: level 3's incoming cut holds 1000 ids (16000 B), over the walk's incoming cap cut_in " <> rest} =
               N.shard_partition_walk_refuse_incoming(w, 3, 1000, 4096)
      assert rest =~ "(declared 4096 B: a sixteenth of the node's memory, KORVEL_WALK_CUT_CAP_BYTES)"

      assert {:ok, <<>>} = N.shard_partition_walk_collected(w)
      assert {:ok, [1, 2]} = N.shard_partition_walk_finish(w)
      assert {:ok, [1, 2]} = N.shard_partition_walk_finish(w)
      assert {:ok, {^wp, ^v, ^e, ^cut, ^cut_in, ^mem, ^live}} = N.shard_partition_walk_budget(w)

      assert {:error, "partition_walk: step(2) on a released walk: the finish fan already returned its state"} =
               N.shard_partition_walk_step(w, 2, <<>>, 0, route, 1, 8)

      assert {:error, "partition_walk: take_collected on a released walk: the finish fan must run after the collect fan"} =
               N.shard_partition_walk_collected(w)

      # The image checks.
      assert {:error, "partition_walk_new: images/shard_gs mismatch"} = N.shard_partition_walk_new([], [], 2, <<>>, 1)
      assert {:error, "partition_walk_new: images/shard_gs mismatch"} = N.shard_partition_walk_new(stores, [0], 2, <<>>, 1)
      {:ok, log} = N.shard_open(base <> ".log")
      assert {:error, "partition_walk_new: not a fat image"} = N.shard_partition_walk_new([log], [0], 1, <<>>, 1)

      # The same store twice is one image.
      [{_, s0} | _] = images
      assert {:ok, w2} = N.shard_partition_walk_new([s0, s0], [0, 1], 2, seed(0), 3)
      assert {:ok, {3, 2, [<<>>], true}} = N.shard_partition_walk_step(w2, 0, <<>>, 0, route, 1, 8)
    end

    test "cuts go to the node that holds the id's disk", %{images: [{0, s0}, {1, s1}]} do
      route = <<0::little-32, 1::little-32>>
      {:ok, a} = N.shard_partition_walk_new([s0], [0], 2, seed(0), 8)
      {:ok, b} = N.shard_partition_walk_new([s1], [1], 2, seed(0), 8)
      # Node 0 expands 0 -> 1, 2: id 1 (odd) goes to node 1, in 12-byte records at level 1.
      assert {:ok, {2, 2, [<<>>, <<1::little-64, 1::little-32>>], true}} = N.shard_partition_walk_step(a, 0, <<>>, 0, route, 2, 12)
      assert {:ok, {0, 0, [<<>>, <<>>], false}} = N.shard_partition_walk_step(b, 0, <<>>, 0, route, 2, 12)
      # A received record's own level is not read: 9 lands at the step's level; 1 -> 3 stays here.
      assert {:ok, {2, 1, [<<>>, <<>>], true}} =
               N.shard_partition_walk_step(b, 1, <<1::little-64, 9::little-32>>, 0, route, 2, 12)
      # A disk whose node is not in the walk refuses the ids bound for it.
      {:ok, c} = N.shard_partition_walk_new([s0], [0], 2, seed(0), 8)
      assert {:error, "partition_walk_step: 1 cut ids on a disk whose node is not in the walk: refused"} =
               N.shard_partition_walk_step(c, 0, <<>>, 0, <<0::little-32, 0xFFFFFFFF::little-32>>, 1, 8)
      # The lost ids keep failing the walk, whatever the later route: it can
      # no longer be whole.
      assert {:error, "partition_walk_step: 1 cut ids" <> _} = N.shard_partition_walk_step(c, 1, <<>>, 0, route, 2, 8)
      assert {:error, "partition_walk_step: 1 cut ids" <> _} = N.shard_partition_walk_collected(c)
      assert {:ok, [1]} = N.shard_partition_walk_finish(c)
    end

    test "node-local walks: the exits of the modes, the protocol's answer and a store that is not local",
         %{images: images, edges: edges} do
      stores = Enum.map(images, &elem(&1, 1))
      before = N.shard_walk_snh_mode(1)

      try do
        assert {:ok, {v, work, counts, micros, budget, ids, {0, nil, nil}}} =
                 N.shard_partition_walk_local(stores, [0, 1], 2, seed(0), 8, 0, true)

        {sizes, reach, followed} = WalkCluster.bfs_levels(edges, [0])
        assert counts == sizes
        assert length(micros) == length(counts)
        assert tuple_size(budget) == 7
        assert Enum.sort(for <<x::little-64 <- ids>>, do: x) == reach
        assert work == followed
        assert v == length(reach)

        assert 1 = N.shard_walk_snh_mode(7)
        assert 2 = N.shard_walk_snh_mode(2)
        assert {:ok, {_, _, ^counts, _, _, <<>>, {_, 0, :dirty_mode}}} =
                 N.shard_partition_walk_local(stores, [0, 1], 2, seed(0), 8, 0, false)

        # Level bound 0 steps level 0 only.
        assert {:ok, {_, _, [1], [_], _, _, _}} = N.shard_partition_walk_local(stores, [0, 1], 2, seed(0), 0, 0, false)

        # Partition 1 has no image here: its ids would leave the node.
        [{0, s0} | _] = images
        assert {:error, {0, "walk_budget_refused: a node-local walk sent 1 ids to another node at level 1: the store is not node-local (the level protocol walks it)"}} =
                 N.shard_partition_walk_local([s0], [0], 2, seed(0), 8, 0, false)

        assert {:error, {nil, "partition_walk_local: images/shard_gs mismatch"}} =
                 N.shard_partition_walk_local(stores, [0], 2, seed(0), 8, 0, false)
      after
        N.shard_walk_snh_mode(before)
      end
    end

    test "a gated node-local walk on the normal scheduler answers as the protocol does", %{images: images, edges: edges} do
      stores = Enum.map(images, &elem(&1, 1))
      before = N.shard_walk_snh_mode(0)

      try do
        assert {:ok, {_, _, counts, _, _, ids, {_yields, _at, _reason}}} =
                 N.shard_partition_walk_local(stores, [0, 1], 2, seed(0), 8, 0, true)

        {sizes, reach, _} = WalkCluster.bfs_levels(edges, [0])
        assert counts == sizes
        assert Enum.sort(for <<x::little-64 <- ids>>, do: x) == reach
      after
        N.shard_walk_snh_mode(before)
      end
    end

    test "a partition count or a node count sizes no table", %{images: images} do
      stores = Enum.map(images, &elem(&1, 1))
      route = <<0::little-32, 0::little-32>>
      # Partitions named by no image stay out of the walk's table: of 2^62
      # partitions this node holds 0 and 1, and id 2 (partition 2) leaves in
      # the cut.
      {:ok, w} = N.shard_partition_walk_new(stores, [0, 1], 1 <<< 62, seed(0), 8)
      assert {:ok, {2, 2, [<<2::little-64>>], true}} = N.shard_partition_walk_step(w, 0, <<>>, 0, route, 1, 8)

      # One cut per node: more nodes than the route has disks is refused.
      for nodes <- [3, 0xFFFFFFFF] do
        assert {:error, "cut route: #{nodes} nodes for a route of 2 disks: every node of the walk holds a disk"} ==
                 N.shard_partition_walk_step(w, 1, <<>>, 0, route, nodes, 8)
      end

      # The node-local walk builds the same table before its first yield.
      before = N.shard_walk_snh_mode(0)

      try do
        {answer, holds} =
          LongSchedule.run(fn -> N.shard_partition_walk_local(stores, [0, 1], 1 <<< 28, seed(0), 8, 0, false) end, 50)

        assert holds == []
        assert {:error, {_, "walk_budget_refused: a node-local walk sent 1 ids to another node at level 1" <> _}} = answer
      after
        N.shard_walk_snh_mode(before)
      end
    end

    test "stray levels: the last u32 level and a level far past the walk", %{images: [{_, s0} | _]} do
      route = <<0::little-32>>
      top = 0xFFFFFFFF
      {:ok, w} = N.shard_partition_walk_new([s0], [0], 2, seed(0), top)
      assert {:ok, {2, 2, [<<1::little-64>>], true}} = N.shard_partition_walk_step(w, 0, <<>>, 0, route, 1, 8)
      assert {:ok, {0, 0, [<<>>], false}} = N.shard_partition_walk_step(w, 1_000_000_000, <<>>, 0, route, 1, 8)
      assert {:ok, {0, 0, [<<>>], false}} = N.shard_partition_walk_step(w, top, <<2::little-64>>, 0, route, 1, 8)
      assert {:ok, [1]} = N.shard_partition_walk_finish(w)
    end

    test "bad arguments raise badarg", %{images: [{_, s0} | _]} do
      {:ok, w} = N.shard_partition_walk_new([s0], [0], 1, <<>>, 1)
      calls = [
        fn -> N.shard_partition_walk_new(:x, [0], 1, <<>>, 1) end,
        fn -> N.shard_partition_walk_new([s0], [-1], 1, <<>>, 1) end,
        fn -> N.shard_partition_walk_step(:x, 0, <<>>, 0, <<0::32>>, 1, 8) end,
        fn -> N.shard_partition_walk_step(w, -1, <<>>, 0, <<0::32>>, 1, 8) end,
        fn -> N.shard_partition_walk_collect_on(s0) end,
        fn -> N.shard_partition_walk_collected(:x) end,
        fn -> N.shard_partition_walk_budget(1) end,
        fn -> N.shard_partition_walk_finish("w") end,
        fn -> N.shard_partition_walk_refuse_incoming(w, :a, 1, 1) end,
        fn -> N.shard_walk_snh_mode(-1) end,
        fn -> N.shard_partition_walk_local([s0], [0], 1, <<>>, 1, 0, :maybe) end,
        fn -> N.cluster_route_ids(<<>>, -1, <<>>) end,
        fn -> N.cluster_scatter(<<>>, [:x], 8) end
      ]

      for c <- calls, do: assert_raise(ArgumentError, c)
    end
  end

  describe "cluster routing" do
    test "route then scatter gives the batch back" do
      ids = <<1::little-64, 2::little-64, 3::little-64, 4::little-64>>
      assert {[<<2::little-64, 4::little-64>>, <<1::little-64, 3::little-64>>], <<1, 0, 1, 0>>} =
               N.cluster_route_ids(ids, 2, <<0, 1>>)

      assert {[<<>>, <<>>, <<>>, ^ids], <<3, 3, 3, 3>>} = N.cluster_route_ids(ids, 1, <<3>>)
      assert {[<<>>, ^ids], <<1, 1, 1, 1>>} = N.cluster_route_ids(ids, 0, <<1, 0>>)
      assert {[], <<>>} = N.cluster_route_ids(<<>>, 2, <<>>)

      # Replies of destination 0 (ids 2, 4) and 1 (ids 1, 3), one row per id.
      parts = [<<20::little-64, 40::little-64>>, <<10::little-64, 30::little-64>>]
      assert <<10::little-64, 20::little-64, 30::little-64, 40::little-64>> = N.cluster_scatter(<<1, 0, 1, 0>>, parts, 8)
      # A destination past the parts and a part that runs short give zero rows.
      assert <<0::64, 20::little-64, 0::64>> = N.cluster_scatter(<<7, 0, 0>>, [<<20::little-64>>], 8)
    end

    test "refusals" do
      assert {:error, "cluster_route_ids: 1 ids and an empty ShardDest: no destination to route them to"} =
               N.cluster_route_ids(<<1::little-64>>, 2, <<>>)

      assert {:error, "cluster_scatter: 2 rows of 9223372036854775808 bytes overflow a 64-bit size"} =
               N.cluster_scatter(<<0, 0>>, [<<>>], 1 <<< 63)

      # A row no part could fill: the answer would be zeros sized by the
      # row length alone.
      assert {:error, "cluster_scatter: rows of 67108864 bytes, longer than every part (0 bytes at most): no row can be filled"} =
               N.cluster_scatter(:binary.copy(<<0>>, 12), [], 1 <<< 26)

      assert {:error, "cluster_scatter: rows of 9 bytes, longer than every part (8 bytes at most): no row can be filled"} =
               N.cluster_scatter(<<0, 1>>, [<<1::64>>, <<>>], 9)

      assert <<>> = N.cluster_scatter(<<>>, [], 1 <<< 26)
    end
  end
end
