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

    test "refusals and bad arguments" do
      assert {:error, "partition: batch must be a multiple of 64 bytes, got 100"} =
               N.shard_partition_by_disk(:binary.copy(<<0>>, 100), 8, 3, 0)

      assert {:error, "partition: n_shards (8) and n_disks (0) must be >= 1"} =
               N.shard_partition_by_disk(<<>>, 8, 0, 0)

      assert {:error, "partition: id_off 57 + 8 exceeds the 64-byte container"} =
               N.shard_partition_by_disk(<<>>, 8, 3, 57)

      assert {:error, "partition: RUN_TORN_AT_APPEND: container 0 (vector 9): " <> _} =
               N.shard_partition_by_disk(row(0x44, 9), 8, 3, 0)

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
end
