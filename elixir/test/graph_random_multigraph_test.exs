defmodule GraphRandomMultigraphTest do
  # Random multigraphs written to a shard's log (loops, repeated edges,
  # several relations between one pair, a hub, edge tombstones, re-inserts,
  # forgotten sources, one brought back, nodes left without edges), then
  # read as users read them: a fat image built from the log (out-edges,
  # neighbours, reachable sets and cold walks), the log shard's own fat view
  # (the log walk), the log overlay over an image of a prefix, and packs of
  # both edge forms folded (degrees, components, triangles). Every answer is
  # held against what this test works out from the log it wrote.
  use ExUnit.Case, async: false

  import Bitwise
  alias OrvaneCore.Shard.Native, as: N

  @all 1 <<< 40

  setup do
    base =
      Path.join(
        System.tmp_dir!(),
        "graph_multi_#{:os.getpid()}_#{System.unique_integer([:positive])}"
      )

    on_exit(fn -> for f <- Path.wildcard(base <> "*"), do: File.rm(f) end)
    {:ok, base: base}
  end

  # ---- the log --------------------------------------------------------------

  defp edge(s, d, r), do: FoldReference.edge(s, d, r)
  defp tomb(id, sub), do: <<0x01, sub, 1::little-32, 0::16, id::little-64, 0::384>>
  # A source brought back after its forget carries a later generation.
  defp node_container(id), do: <<0x10, 0, 2::little-32, 1::little-16, id::little-64, 0::384>>

  defp container({:edge, s, d, r}), do: edge(s, d, r)
  defp container({:untie, s, d, r}), do: tomb(FoldReference.edge_id(s, d, r), 1)
  defp container({:forget, x}), do: tomb(x, 0)
  defp container({:node, x}), do: node_container(x)

  # Operations over the node ids `ids`: `m` edges with relations 0..2, about
  # one in twenty-five a loop and one in ten a repeat of an earlier edge, a
  # hub of `hub` edges; then edges untied (some tied again later), two
  # sources forgotten, the first of them brought back with edges after.
  defp ops(seed, ids, m, hub) do
    :rand.seed(:exsss, {seed, 34, 33})
    ids = List.to_tuple(ids)
    pick = fn -> elem(ids, :rand.uniform(tuple_size(ids)) - 1) end
    # Sources drawn from the first two thirds, so the rest are sinks.
    src = fn -> elem(ids, :rand.uniform(div(2 * tuple_size(ids), 3)) - 1) end

    base =
      Enum.reduce(1..m, [], fn _, acc ->
        case :rand.uniform(100) do
          x when x <= 4 ->
            s = src.()
            [{:edge, s, s, :rand.uniform(3) - 1} | acc]

          x when x <= 14 and acc != [] ->
            [Enum.random(acc) | acc]

          _ ->
            [{:edge, src.(), pick.(), :rand.uniform(3) - 1} | acc]
        end
      end)
      |> Enum.reverse()

    h = elem(ids, 1)
    hub_ops = for _ <- 1..hub//1, do: {:edge, h, pick.(), :rand.uniform(3) - 1}
    edges = base ++ hub_ops

    untied =
      edges
      |> Enum.take_random(div(m, 20))
      |> Enum.map(fn {:edge, s, d, r} -> {:untie, s, d, r} end)

    retied =
      untied
      |> Enum.take(div(length(untied), 3))
      |> Enum.map(fn {:untie, s, d, r} -> {:edge, s, d, r} end)

    [f1, f2] =
      edges
      |> Enum.map(&elem(&1, 1))
      |> Enum.uniq()
      |> Enum.reject(&(&1 == h))
      |> Enum.take_random(2)

    back = [{:node, f1}, {:edge, f1, pick.(), 0}, {:edge, f1, f1, 1}]
    edges ++ untied ++ [{:forget, f1}, {:forget, f2}] ++ retied ++ back
  end

  # The live edges after `ops`, each source's in the order of their newest
  # copies: an edge is dead when it was untied after its newest copy, when
  # its source was forgotten after it, or when its source stays forgotten.
  defp live(ops) do
    indexed = Enum.with_index(ops)
    newest = for {{:edge, s, d, r}, p} <- indexed, into: %{}, do: {{s, d, r}, p}
    untie = for {{:untie, s, d, r}, p} <- indexed, into: %{}, do: {{s, d, r}, p}
    forget = for {{:forget, x}, p} <- indexed, into: %{}, do: {x, p}
    back = for {{:node, x}, p} <- indexed, into: %{}, do: {x, p}

    newest
    |> Enum.reject(fn {{s, _, _} = e, p} ->
      Map.get(untie, e, -1) > p or Map.get(forget, s, -1) > p or
        (Map.has_key?(forget, s) and Map.get(back, s, -1) < forget[s])
    end)
    |> Enum.sort_by(&elem(&1, 1))
    |> Enum.map(&elem(&1, 0))
  end

  defp log!(path, ops) do
    {:ok, s} = N.shard_open(path)
    assert {:ok, _} = N.shard_append(s, ops |> Enum.map(&container/1) |> IO.iodata_to_binary())
    s
  end

  defp append!(s, ops),
    do:
      assert({:ok, _} = N.shard_append(s, ops |> Enum.map(&container/1) |> IO.iodata_to_binary()))

  # Every id an edge op of the log names, once, in the order first named.
  defp endpoints(ops), do: Enum.flat_map(ops, fn {:edge, a, b, _} -> [a, b]; _ -> [] end) |> Enum.uniq()

  defp u64s(list), do: for(x <- list, into: <<>>, do: <<x::little-64>>)
  defp ids(bin), do: for(<<x::little-64 <- bin>>, do: x)

  # ---- the graphs -------------------------------------------------------------

  # Dense small ids; spread ids (a rank table, or a dense table with gaps);
  # a hub of several hundred edges over few nodes.
  defp graphs do
    [
      {"small", ops(1, Enum.to_list(0..59), 240, 0)},
      {"hub", ops(2, Enum.to_list(0..399), 2500, 700)},
      {"spread", ops(3, Enum.map(0..299, &(&1 * 7919 + 5)), 1200, 150)}
    ]
  end

  # The image's ids by rank: its rank table, or the ranks themselves.
  defp rank_ids(path) do
    <<kind, _::binary-size(15), n::little-64, _::binary>> = bin = File.read!(path)

    if band(kind, 0x04) != 0 do
      <<_::binary-size(64), table::binary-size(8 * n), _::binary>> = bin
      ids(table)
    else
      Enum.to_list(0..(n - 1)//1)
    end
  end

  defp base_of(path) do
    <<kind, _::binary-size(15), n::little-64, _::binary>> = File.read!(path)
    FatModel.base(n, band(kind, 0x04) != 0)
  end

  test "fat images built from the log answer as the log's own model", %{base: base} do
    for {name, ops} <- graphs() do
      edges = live(ops)
      s = log!("#{base}.#{name}.log", ops)
      fat = "#{base}.#{name}.fat"
      assert {:ok, emitted} = N.shard_build_fatnode(s, fat, 0)
      assert emitted == length(edges), name
      {:ok, g} = N.shard_open_fatnode(fat)

      by_src = Enum.group_by(edges, &elem(&1, 0), fn {_, d, r} -> {d, r} end)
      ends = ends(edges)
      table = rank_ids(fat)
      # Every live endpoint is a node; whatever else the image holds has no edges.
      assert MapSet.subset?(MapSet.new(ends), MapSet.new(table)), name

      touched = endpoints(ops)

      # Out-edges of every id the log names (and two it does not), with rels,
      # in the order of their newest copies.
      asked = touched ++ [Enum.max(touched) + 1, Enum.max(touched) + 1000]

      assert {:ok, rows} =
               N.shard_out_edges(g, u64s(asked), u64s(Enum.map(asked, fn _ -> 0 end)), @all, true)

      for {id, {:edges, dsts, rels}} <- Enum.zip(asked, rows) do
        want = Map.get(by_src, id, [])
        assert Enum.zip(ids(dsts), ids(rels)) == want, "#{name}: out-edges of #{id}"
        assert N.shard_neighbours(g, id) == {:ok, Enum.map(want, &elem(&1, 0))}
      end

      # Reachable sets from a few seeds and depths: the rank table maps back.
      pairs = Enum.map(edges, fn {a, b, _} -> {a, b} end)
      by_rank = List.to_tuple(table)
      rank = table |> Enum.with_index() |> Map.new()
      seeds = [hd(ends), Enum.at(ends, div(length(ends), 2)), List.last(ends)]
      hub = elem(hd(Enum.sort_by(by_src, fn {_, out} -> -length(out) end)), 0)

      for seed_set <- [[hd(seeds)], seeds, [hub, hub]], levels <- [0, 1, 2, 1000] do
        assert {:ok, set} = N.shard_reachable_fatnode_seeds(g, u64s(seed_set), levels, 0)
        got = N.shard_idset_take(set, @all) |> Enum.map(&elem(by_rank, &1)) |> Enum.sort()

        assert got == FatImage.bfs(pairs, seed_set, levels),
               "#{name}: reach #{inspect(seed_set)} #{levels}"

        # Live and edges of the cold walk do not depend on the split.
        adj =
          Map.new(by_src, fn {sid, out} ->
            {rank[sid], Enum.map(out, fn {d, _} -> rank[d] end)}
          end)

        seed_ranks = Enum.map(seed_set, &rank[&1])

        {_, live, walked, per_level, _} =
          FatModel.cold(length(table), adj, %{}, base_of(fat), seed_ranks, levels, 1)

        assert {:ok, {_fold, ^live, ^walked}} =
                 N.shard_traverse_fatnode_cold_seeds(g, u64s(seed_set), levels, 3)

        # The log shard's own fat view walks the same graph.
        cut = per_level |> Enum.reverse() |> Enum.drop_while(&(&1 == 0)) |> Enum.reverse()
        d = max(length(cut) - 1, 0)

        figure =
          cond do
            cut == [] -> 0
            d < levels -> d + 1
            true -> -1
          end

        assert N.shard_walk_log_batched(s, seed_set, levels, 0) ==
                 {:ok, {live, walked, {levels, d, figure, cut}}},
               "#{name}: log walk #{inspect(seed_set)} #{levels}"
      end

      # A range over every rank reads every node once.
      {_, live, walked, _, _} =
        FatModel.cold(
          length(table),
          %{},
          %{},
          base_of(fat),
          Enum.to_list(0..(length(table) - 1)),
          0,
          1
        )

      assert {:ok, {_, ^live, ^walked}} = N.shard_traverse_fatnode_cold(g, 0, @all, 0, 0)
      assert {:ok, {_, ^live, all_edges}} = N.shard_traverse_fatnode_cold(g, 0, @all, 1, 0)
      assert all_edges == length(edges)
      N.shard_close(s)
    end
  end

  test "the overlay over an image of a prefix equals a fresh build of the whole log", %{
    base: base
  } do
    for {name, ops} <- graphs() do
      {prefix, rest} = Enum.split(ops, div(length(ops), 2))
      s = log!("#{base}.#{name}.log", prefix)
      assert {:ok, _} = N.shard_build_fatnode(s, "#{base}.#{name}.prefix.fat", 0)
      {:ok, p} = N.shard_open_fatnode("#{base}.#{name}.prefix.fat")
      append!(s, rest)
      assert {:ok, _} = N.shard_build_fatnode(s, "#{base}.#{name}.full.fat", 0)
      {:ok, full} = N.shard_open_fatnode("#{base}.#{name}.full.fat")

      asked = endpoints(ops)

      after0 = u64s(Enum.map(asked, fn _ -> 0 end))
      assert {:ok, want} = N.shard_out_edges(full, u64s(asked), after0, @all, true)

      assert {:ok, {{:overlaid, folded, _}, rows}} =
               N.shard_out_edges_overlay(p, [{0, s}], 1, u64s(asked), after0, @all, true, 0)

      assert folded > 0

      for {id, a, b} <- Enum.zip([asked, rows, want]),
          do: assert(a == b, "#{name}: overlaid out-edges of #{id}")

      N.shard_close(s)
    end
  end

  # ---- packs ------------------------------------------------------------------

  defp degree_top(edges, out_only) do
    edges
    |> Enum.flat_map(fn {a, b, _} -> if out_only, do: [a], else: [a, b] end)
    |> Enum.frequencies()
    |> then(fn f -> if out_only, do: Map.merge(Map.new(ends(edges), &{&1, 0}), f), else: f end)
    |> Enum.sort_by(fn {id, d} -> {-d, id} end)
    |> Enum.take(32)
  end

  defp ends(edges), do: edges |> Enum.flat_map(fn {a, b, _} -> [a, b] end) |> Enum.uniq()

  defp components(edges) do
    parent = Enum.reduce(edges, %{}, fn {a, b, _}, p -> union(p, a, b) end)
    roots = Enum.map(ends(edges), &find(parent, &1)) |> Enum.frequencies()
    {map_size(roots), roots |> Map.values() |> Enum.max(fn -> 0 end)}
  end

  defp find(p, x),
    do:
      (case Map.get(p, x, x) do
         ^x -> x
         y -> find(p, y)
       end)

  defp union(p, a, b) do
    {ra, rb} = {find(p, a), find(p, b)}
    if ra == rb, do: p, else: Map.put(p, max(ra, rb), min(ra, rb))
  end

  defp triangles(edges) do
    adj =
      for {a, b, _} <- edges, a != b, reduce: %{} do
        m ->
          m
          |> Map.update(a, MapSet.new([b]), &MapSet.put(&1, b))
          |> Map.update(b, MapSet.new([a]), &MapSet.put(&1, a))
      end

    for {a, na} <- adj,
        b <- na,
        b > a,
        c <- MapSet.intersection(na, adj[b]),
        c > b,
        reduce: 0,
        do: (n -> n + 1)
  end

  test "packs of both edge forms fold as the log's own model", %{base: base} do
    for {name, ops} <- graphs(), edge8b <- [true, false] do
      if edge8b,
        do: System.delete_env("KORVEL_EDGE8B"),
        else: System.put_env("KORVEL_EDGE8B", "0")

      edges = live(ops)
      path = "#{base}.#{name}.#{edge8b}.log"
      s = log!(path, ops)
      assert {:ok, e} = N.shard_pack_graph(s)
      System.delete_env("KORVEL_EDGE8B")
      assert e == length(edges), name
      N.shard_close(s)
      {:ok, c} = N.coloc_open([path <> ".coloc"])
      sources = edges |> Enum.map(&elem(&1, 0)) |> Enum.uniq() |> length()
      assert N.coloc_stats(c) == {sources, e}, name
      present = length(ends(edges))
      m = length(edges)
      tag = "#{name}, edge8b #{edge8b}"

      top = degree_top(edges, false)
      assert {:ok, {{1, ^present, ^m, _}, _, ^top}} = N.coloc_fold(c, :degree, 0.0, 0, @all), tag
      top_out = degree_top(edges, true)

      assert {:ok, {{1, ^present, ^m, _}, _, ^top_out}} =
               N.coloc_fold(c, :degree_out, 0.0, 0, @all),
             tag

      {comps, largest} = components(edges)
      assert {:ok, {_, {^comps, ^largest, 0}, []}} = N.coloc_fold(c, :wcc, 0.0, 0, @all), tag
      tri = triangles(edges)
      assert {:ok, {_, {0, 0, ^tri}, []}} = N.coloc_fold(c, :triangle, 0.0, 0, @all), tag
    end
  end
end
