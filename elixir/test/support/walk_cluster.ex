defmodule WalkCluster do
  @moduledoc """
  A partitioned graph walked as several nodes would, inside one VM: one fat
  image per partition (written by `FatImage`, each holding the edges of the
  sources it owns and every id as a rank), disks = partitions, disk d on node
  d mod nodes. `walk/4` runs the level protocol over the simulated nodes,
  moving each step's cuts to their nodes; `bfs_levels/3` is the test's own
  reference.
  """

  alias OrvaneCore.Shard.Native, as: N

  @doc "Writes the P images under `base` and opens them: [{partition, store}]."
  def images(edges, p, base, opts \\ []) do
    ids = Enum.flat_map(edges, fn {s, d} -> [s, d] end) |> Enum.concat(Keyword.get(opts, :nodes, [])) |> Enum.uniq()
    ranked = Keyword.get(opts, :rank_table, true)
    nodes = if ranked, do: ids, else: Enum.to_list(0..Enum.max(ids))

    for g <- 0..(p - 1) do
      own = Enum.filter(edges, fn {s, _} -> rem(s, p) == g end)
      path = "#{base}.p#{g}.fat"
      File.write!(path, FatImage.build(own, rank_table: ranked, nodes: nodes))
      {:ok, s} = N.shard_open_fatnode(path)
      {g, s}
    end
  end

  @doc "The route binary: disk d (= partition d) on node rem(d, nodes)."
  def route(p, nodes), do: for(d <- 0..(p - 1), into: <<>>, do: <<rem(d, nodes)::little-32>>)

  @doc """
  Walks from `seeds` over `nodes` simulated nodes; answers
  {summed level counts, collected ids sorted, visited total, edges total}.
  """
  def walk(images, p, nodes, seeds, opts \\ []) do
    max_level = Keyword.get(opts, :max_level, 64)
    width = Keyword.get(opts, :width, 8)
    depth = Keyword.get(opts, :depth, 0)
    seed_bin = for s <- seeds, into: <<>>, do: <<s::little-64, 0::little-32>>
    route = route(p, nodes)

    walks =
      for n <- 0..(nodes - 1) do
        mine = Enum.filter(images, fn {g, _} -> rem(g, nodes) == n end)
        {:ok, w} = N.shard_partition_walk_new(Enum.map(mine, &elem(&1, 1)), Enum.map(mine, &elem(&1, 0)), p, seed_bin, max_level)
        {:ok, {}} = N.shard_partition_walk_collect_on(w)
        w
      end

    {visited, edges} = steps(walks, 0, List.duplicate(<<>>, nodes), route, nodes, width, depth, max_level, {0, 0})
    collected = walks |> Enum.flat_map(fn w -> {:ok, ids} = N.shard_partition_walk_collected(w); for <<x::little-64 <- ids>>, do: x end)
    counts = Enum.map(walks, fn w -> {:ok, c} = N.shard_partition_walk_finish(w); c end)
    len = counts |> Enum.map(&length/1) |> Enum.max()
    summed = for l <- 0..(len - 1)//1, do: Enum.sum(for c <- counts, do: Enum.at(c, l, 0))
    {Enum.reverse(Enum.drop_while(Enum.reverse(summed), &(&1 == 0))), Enum.sort(collected), visited, edges}
  end

  defp steps(walks, level, incoming, route, nodes, width, depth, max_level, {v, e}) do
    answers =
      for {w, cut} <- Enum.zip(walks, incoming) do
        {:ok, a} = N.shard_partition_walk_step(w, level, cut, depth, route, nodes, width)
        a
      end

    v = v + Enum.sum(for {dv, _, _, _} <- answers, do: dv)
    e = e + Enum.sum(for {_, de, _, _} <- answers, do: de)
    next = for n <- 0..(nodes - 1), do: IO.iodata_to_binary(for {_, _, cuts, _} <- answers, do: Enum.at(cuts, n))
    more = Enum.any?(answers, fn {_, _, _, m} -> m end) or Enum.any?(next, &(&1 != <<>>))

    if more and level < max_level,
      do: steps(walks, level + 1, next, route, nodes, width, depth, max_level, {v, e}),
      else: {v, e}
  end

  @doc "Level sizes, reachable set and edges followed of the test's own BFS, `max_level` levels deep."
  def bfs_levels(edges, seeds, max_level \\ 64) do
    adj = Enum.group_by(edges, &elem(&1, 0), &elem(&1, 1))
    front = Enum.uniq(seeds)
    loop(adj, front, MapSet.new(front), 0, max_level, [], 0)
  end

  defp loop(_adj, [], seen, _l, _m, sizes, f), do: {Enum.reverse(sizes), Enum.sort(seen), f}

  defp loop(adj, front, seen, l, m, sizes, f) do
    sizes = [length(front) | sizes]

    if l >= m do
      {Enum.reverse(sizes), Enum.sort(seen), f}
    else
      {next, seen, f} =
        Enum.reduce(front, {[], seen, f}, fn u, acc ->
          Enum.reduce(Map.get(adj, u, []), acc, fn v, {nx, s, f} ->
            if MapSet.member?(s, v), do: {nx, s, f + 1}, else: {[v | nx], MapSet.put(s, v), f + 1}
          end)
        end)

      loop(adj, Enum.reverse(next), seen, l + 1, m, sizes, f)
    end
  end

  @doc "A seeded power-law multigraph: preferential attachment with repeats and self-loops kept."
  def power_law(n, m, seed) do
    :rand.seed(:exsss, {seed, seed * 7 + 1, seed * 13 + 5})

    {edges, _} =
      Enum.reduce(1..(n - 1), {[], [0]}, fn v, {es, ends} ->
        picks = for _ <- 1..m, do: Enum.random(ends)
        new = Enum.map(picks, &{v, &1}) ++ Enum.map(Enum.take(picks, 1), &{&1, v})
        {new ++ es, picks ++ List.duplicate(v, m) ++ ends}
      end)

    Enum.reverse(edges)
  end
end
