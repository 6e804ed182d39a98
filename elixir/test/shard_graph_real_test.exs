defmodule ShardGraphRealTest do
  # Traversals over two real graphs from Debian's python3-networkx examples
  # (fetched by `make test` into fixtures/): Roget's thesaurus of 1879 and
  # WormNet v3. The image is written by test/support/fat_image.ex; the
  # reachable sets, level counts and edge totals must equal a BFS of the
  # test's own over the same edge list, with and without a rank table.
  use ExUnit.Case, async: true
  import Bitwise

  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  @fixtures Path.expand("../../fixtures", __DIR__)

  setup do
    base = temp_base("shard_graph_real")
    {:ok, base: base}
  end

  defp wormnet_edges(path) do
    lines = path |> File.read!() |> String.split("\n", trim: true) |> Enum.map(&String.split(&1, "\t"))
    names = lines |> List.flatten() |> Enum.uniq() |> Enum.sort() |> Enum.with_index() |> Map.new()
    for [a, b | _] <- lines, do: {Map.fetch!(names, a), Map.fetch!(names, b)}
  end

  defp u64s(list), do: for(x <- list, into: <<>>, do: <<x::little-64>>)

  # Level sizes and reachable set of the test's own BFS.
  defp bfs_levels(edges, seeds) do
    adj = Enum.group_by(edges, &elem(&1, 0), &elem(&1, 1))
    seeds = Enum.uniq(seeds)
    Stream.unfold({seeds, MapSet.new(seeds)}, fn
      {[], _} -> nil
      {front, seen} ->
        {next, seen} =
          Enum.reduce(front, {[], seen}, fn u, acc ->
            Enum.reduce(Map.get(adj, u, []), acc, fn v, {nx, s} ->
              if MapSet.member?(s, v), do: {nx, s}, else: {[v | nx], MapSet.put(s, v)}
            end)
          end)

        {{length(front), front}, {next, seen}}
    end)
    |> Enum.to_list()
  end

  defp check(base, name, edges, seeds, ranked) do
    # With a rank table the ids are spread out, so a rank is never its id.
    {edges, seeds} =
      if ranked,
        do: {Enum.map(edges, fn {a, b} -> {3 * a + 5, 3 * b + 5} end), Enum.map(seeds, &(3 * &1 + 5))},
        else: {edges, seeds}

    bin = FatImage.build(edges, rank_table: ranked)
    path = "#{base}.#{name}.fat"
    File.write!(path, bin)
    {:ok, s} = N.shard_open_fatnode(path)
    levels = bfs_levels(edges, seeds)
    reached = levels |> Enum.flat_map(&elem(&1, 1)) |> Enum.sort()
    ids = edges |> Enum.flat_map(fn {a, b} -> [a, b] end) |> Enum.uniq() |> Enum.sort() |> List.to_tuple()
    to_id = if ranked, do: &elem(ids, &1), else: & &1
    {:ok, set} = N.shard_reachable_fatnode_seeds(s, u64s(seeds), 1 <<< 31, 0)
    assert N.shard_idset_len(set) == length(reached)
    assert Enum.map(N.shard_idset_take(set, 1 <<< 40), to_id) |> Enum.sort() == reached
    out_degree = Enum.frequencies_by(edges, &elem(&1, 0))
    want_edges = reached |> Enum.map(&Map.get(out_degree, &1, 0)) |> Enum.sum()
    assert {:ok, {_fold, live, ^want_edges}} = N.shard_traverse_fatnode_cold_seeds(s, u64s(seeds), 1 <<< 31, 3)
    assert live == length(reached)
    per_level = Enum.map(levels, &elem(&1, 0))
    assert {:ok, {^live, ^want_edges, {_, d, figure, ^per_level}}} = N.shard_walk_log_batched(s, seeds, 1 <<< 31, 0)
    assert d == length(per_level) - 1
    assert figure == d + 1
    # Out-edges of every seed equal its adjacency, in edge order.
    for seed <- seeds do
      want = for {^seed, d} <- edges, do: d
      assert {:ok, ^want} = N.shard_neighbours(s, seed)
    end

    length(reached)
  end

  test "Roget's thesaurus", %{base: base} do
    {edges, _words} = FatImage.roget(Path.join(@fixtures, "roget_dat.txt.gz"))
    assert length(edges) == 5075
    n = check(base, "roget_plain", edges, [1, 400], false)
    assert n == check(base, "roget_ranked", edges, [1, 400], true)
    assert n > 900
  end

  test "WormNet v3", %{base: base} do
    edges = wormnet_edges(Path.join(@fixtures, "WormNet.v3.benchmark.txt"))
    assert length(edges) == 78_736
    seeds = [0, 17, 1234]
    n = check(base, "worm_plain", edges, seeds, false)
    assert n == check(base, "worm_ranked", edges, seeds, true)
  end
end
