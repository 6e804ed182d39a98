# The fat-node graph: Roget's thesaurus (1879) as a fat image, opened as a
# store, walked from one word, and the cross-references of another.
Code.require_file("../test/support/fat_image.ex", __DIR__)

defmodule DemoGraph do
  alias OrvaneCore.Shard.Native, as: N
  import Bitwise

  def run do
    IO.puts("\n== dravik: the fat-node graph of Roget's thesaurus\n")
    {edges, words} = FatImage.roget(Path.expand("../../fixtures/roget_dat.txt.gz", __DIR__))
    dir = Path.join(System.tmp_dir!(), "graph_demo_#{:os.getpid()}")
    File.mkdir_p!(dir)
    path = Path.join(dir, "roget.fat")
    File.write!(path, FatImage.build(edges, rank_table: false))
    {:ok, g} = N.shard_open_fatnode(path)
    IO.puts("   #{map_size(words)} categories, #{length(edges)} cross-references, image #{File.stat!(path).size} bytes")

    {:ok, set} = N.shard_reachable_fatnode_seeds(g, <<1::little-64>>, 2, 0)
    near = N.shard_idset_take(set, 1 <<< 20)
    IO.puts("   within two steps of #{words[1]}: #{N.shard_idset_len(set)} categories, e.g. " <>
              Enum.map_join(Enum.take(near, 8), ", ", &words[&1]))
    {:ok, {fold, live, followed}} = N.shard_traverse_fatnode_cold_seeds(g, <<1::little-64>>, 1 <<< 20, 0)
    IO.puts("   the cold walk from #{words[1]}: #{live} categories reached, #{followed} references followed (fold #{fold})")
    {:ok, {_, _, {_, d, _, per_level}}} = N.shard_walk_log_batched(g, [1], 1 <<< 20, 0)
    IO.puts("   categories per level: #{inspect(per_level)} (#{d + 1} levels)")

    {:ok, refs} = N.shard_neighbours(g, 400)
    IO.puts("   #{words[400]} refers to: #{Enum.map_join(refs, ", ", &words[&1])}")

    {:ok, log} = N.shard_open(Path.join(dir, "words.log"))
    view = N.shard_fat_view_ensure(log)
    IO.puts("   a log shard's out-edges through its fat view: #{inspect(view)}")
    N.shard_close(log)
    File.rm_rf!(dir)
  end
end

DemoGraph.run()
