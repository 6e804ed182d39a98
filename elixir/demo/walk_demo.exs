# A partition walk: Roget's thesaurus split by id over four fat images (one
# per disk), walked from one category as two nodes would walk it (the cuts
# moved between them here), and again node-locally inside one NIF call chain.
Code.require_file("../test/support/fat_image.ex", __DIR__)
Code.require_file("../test/support/walk_cluster.ex", __DIR__)

defmodule DemoWalk do
  alias OrvaneCore.Shard.Native, as: N

  def run do
    IO.puts("\n== dravik: a partition walk over four images on two simulated nodes\n")
    {edges, words} = FatImage.roget(Path.expand("../../fixtures/roget_dat.txt.gz", __DIR__))
    dir = Path.join(System.tmp_dir!(), "walk_demo_#{:os.getpid()}")
    File.mkdir_p!(dir)
    images = WalkCluster.images(edges, 4, Path.join(dir, "roget"), rank_table: false)
    IO.puts("   #{length(edges)} cross-references in 4 partitions (id mod 4), disks 0 and 2 on node 0, 1 and 3 on node 1")

    {counts, ids, visited, followed} = WalkCluster.walk(images, 4, 2, [1], width: 12)
    IO.puts("   from #{words[1]}: level counts #{inspect(counts)}")
    IO.puts("   #{length(ids)} categories collected over both nodes, #{visited} marked, #{followed} references followed")

    stores = Enum.map(images, &elem(&1, 1))
    {:ok, {_, _, local_counts, micros, _budget, _ids, exit}} =
      N.shard_partition_walk_local(stores, [0, 1, 2, 3], 4, <<1::little-64, 0::little-32>>, 64, 0, false)

    IO.puts("   node-locally: level counts #{inspect(local_counts)}")
    IO.puts("   #{length(micros)} levels in #{Enum.sum(micros)} us; exit {yields, moved at, reason} = #{inspect(exit)}")
    File.rm_rf!(dir)
  end
end

DemoWalk.run()
