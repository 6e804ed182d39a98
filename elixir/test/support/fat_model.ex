defmodule FatModel do
  @moduledoc """
  The cold traversal of a fat image worked out by the tests themselves,
  level by level as the engine's walk is specified: each level's frontier
  split into `bk` buckets by node page, each bucket folding its counted
  nodes in frontier order, the bucket folds combined with XOR; the next
  frontier takes the inline destinations first, then those of the overflow
  extents, both in bucket order. The fold therefore depends on `bk`, which
  is the engine's pool width.

  The graph is given by ranks: `adj` maps a rank to its destination ranks
  in edge order (duplicates and loops kept), `flags` a rank to its extra
  node flag bits (bit 0: the node is read but neither counted nor
  expanded), as `FatImage.write/4` lays them out: a node of up to nine
  edges keeps them inline, one of more in an overflow extent. The byte the
  fold takes is the low byte of the rank, which that writer stores at 8.
  """

  import Bitwise

  @mask 0xFFFFFFFFFFFFFFFF

  @doc """
  {fold, live, edges, per_level, reached} of a walk from `seeds` (ranks, in
  order) over `n` ranks whose node table starts at `base`.
  """
  def cold(n, adj, flags, base, seeds, max_levels, bk) do
    {frontier, seen} = mark_all(seeds, [], MapSet.new())
    level(n, adj, flags, base, frontier, seen, 0, max_levels, bk, {0, 0, 0, [], []})
  end

  @doc "The node table base of an image of `n` ranks, with or without a rank table."
  def base(n, ranked), do: if(ranked, do: div(64 + 8 * n + 4095, 4096) * 4096, else: 64)

  defp level(_n, _adj, _flags, _base, [], _seen, _lv, _max, _bk, {f, l, e, per, reached}),
    do: {f, l, e, Enum.reverse(per), Enum.sort(reached)}

  defp level(n, adj, flags, base, frontier, seen, lv, max, bk, {fold, live, edges, per, reached}) do
    expand = lv < max
    buckets = Enum.group_by(frontier, fn r -> rem(div(base + 64 * r, 4096), bk) end)

    {fold, level_live, edges, inline, overflow, reached} =
      Enum.reduce(0..(bk - 1), {fold, 0, edges, [], [], reached}, fn b,
                                                                     {fo, ll, ed, inl, ovf, rc} ->
        counted =
          Enum.reject(Map.get(buckets, b, []), fn r -> band(Map.get(flags, r, 0), 1) == 1 end)

        bucket_fold = Enum.reduce(counted, 0, fn r, acc -> rotl(bxor(acc, band(r, 0xFF))) end)

        {ed, inl, ovf} =
          if expand do
            Enum.reduce(counted, {ed, inl, ovf}, fn r, {e, i, o} ->
              out = Map.get(adj, r, [])
              # The writer keeps up to nine edges inline.
              if length(out) <= 9,
                do: {e + length(out), [out | i], o},
                else: {e + length(out), i, [out | o]}
            end)
          else
            {ed, inl, ovf}
          end

        {bxor(fo, bucket_fold), ll + length(counted), ed, inl, ovf, counted ++ rc}
      end)

    dests =
      (Enum.reverse(inline) ++ Enum.reverse(overflow)) |> Enum.concat() |> Enum.filter(&(&1 < n))

    {next, seen} = mark_all(dests, [], seen)

    level(
      n,
      adj,
      flags,
      base,
      next,
      seen,
      lv + 1,
      max,
      bk,
      {fold, live + level_live, edges, [level_live | per], reached}
    )
  end

  defp mark_all([], acc, seen), do: {Enum.reverse(acc), seen}

  defp mark_all([r | rest], acc, seen) do
    if MapSet.member?(seen, r),
      do: mark_all(rest, acc, seen),
      else: mark_all(rest, [r | acc], MapSet.put(seen, r))
  end

  defp rotl(x), do: band(x <<< 1, @mask) ||| x >>> 63
end
