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

    # A log shard of the same cross-references, read through its fat view
    # (built from the log on first use).
    {:ok, log} = N.shard_open(Path.join(dir, "words.log"))
    {:ok, _} = N.shard_append(log, IO.iodata_to_binary(for {{a, b}, i} <- Enum.with_index(edges, 1), do: edge(i, a, b)))
    {:ok, true} = N.shard_fat_view_ensure(log)
    {:ok, [{:edges, dsts, _rels}]} = N.shard_out_edges(log, <<400::little-64>>, <<0::little-64>>, 1000, true)
    via_view = for <<d::little-64 <- dsts>>, do: words[d]
    IO.puts("   the log shard's out-edges of #{words[400]} through its fat view: #{Enum.join(via_view, ", ")}")
    N.shard_close(log)

    karate(dir)
    File.rm_rf!(dir)
  end

  defp edge(id, src, dst) do
    <<0x20, 0, 1::little-32, 0::16, id::little-64, src::little-64, dst::little-64, 1::little-64, 0::192>>
  end

  defp f64(bits), do: (<<x::float-64>> = <<bits::64>>; x)

  # Zachary's karate club packed from a shard's log, then asked graph
  # questions over the pack.
  defp karate(dir) do
    IO.puts("\n== dravik: the karate club packed and folded\n")
    pairs =
      Path.expand("../../fixtures/karate_club.edgelist", __DIR__)
      |> File.read!()
      |> String.split("\n", trim: true)
      |> Enum.map(fn l -> [a, b] = String.split(l, " "); {String.to_integer(a), String.to_integer(b)} end)
    log_path = Path.join(dir, "karate.log")
    {:ok, s} = N.shard_open(log_path)
    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for {{a, b}, i} <- Enum.with_index(pairs, 1), do: edge(i, a, b)))
    {:ok, packed} = N.shard_pack_graph(s)
    N.shard_close(s)
    {:ok, c} = N.coloc_open([log_path <> ".coloc"])
    {nodes, total} = N.coloc_stats(c)
    IO.puts("   packed #{packed} friendships: the pack holds #{nodes} members with out-edges, #{total} edges")
    {:ok, {_, _, degrees}} = N.coloc_fold(c, :degree, 0.0, 0, 1 <<< 20)
    IO.puts("   most friends (member, friends): " <> Enum.map_join(Enum.take(degrees, 5), ", ", fn {m, d} -> "#{m}: #{d}" end))
    {:ok, {{sweeps, present, _, _}, {comps, largest, _}, _}} = N.coloc_fold(c, :wcc, 0.0, 0, 1 <<< 20)
    IO.puts("   #{present} members in #{comps} component(s), the largest of #{largest} (#{sweeps} sweeps)")
    {:ok, {_, {_, _, triangles}, _}} = N.coloc_fold(c, :triangle, 0.0, 0, 1 <<< 20)
    IO.puts("   #{triangles} triangles of friends")
    {:ok, {_, _, ranks}} = N.coloc_fold(c, :pagerank, 0.85, 20, 1 <<< 20)
    IO.puts("   top PageRank (edges run from the lower member; 20 iterations, damping 0.85): " <>
              Enum.map_join(Enum.take(ranks, 5), ", ", fn {m, r} -> "#{m}: #{Float.round(f64(r), 4)}" end))
  end
end

DemoGraph.run()
