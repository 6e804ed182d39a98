defmodule FatImage do
  @moduledoc """
  Fat images written from an edge list, byte by byte from the image format,
  without the engine: the header, an optional rank table, the node table,
  the rel region, the overflow blocks and the watermark block with its W3
  trailer. The graph tests and the demo open them with
  `OrvaneCore.Shard.Native.shard_open_fatnode/1`.
  """

  import Bitwise

  @page 4096

  @doc """
  The image of `edges` ({src, dst} or {src, dst, rel} ids, in edge order per
  source) over the nodes they name plus `opts[:nodes]`.

  With `rank_table: true` (the default) ranks are the sorted ids; with
  `false` the ids must be small integers and rank = id, over `0..max`.
  `rows` are watermark rows {shard, prefix_end, identity, dropped};
  `placement` goes into the trailer; `flags` maps a rank to extra node flag
  bits.
  """
  def build(edges, opts \\ []) do
    edges = Enum.map(edges, fn {s, d} -> {s, d, 0}; {s, d, r} -> {s, d, r} end)
    ranked = Keyword.get(opts, :rank_table, true)
    node_ids = Keyword.get(opts, :nodes, [])
    ids = Enum.flat_map(edges, fn {s, d, _} -> [s, d] end) |> Enum.concat(node_ids) |> Enum.uniq() |> Enum.sort()

    {n, rank_of, table} =
      if ranked do
        m = ids |> Enum.with_index() |> Map.new()
        {length(ids), m, ids}
      else
        n = if ids == [], do: 0, else: List.last(ids) + 1
        {n, nil, []}
      end

    rank = fn id -> if rank_of, do: Map.fetch!(rank_of, id), else: id end
    adj = Enum.group_by(edges, fn {s, _, _} -> rank.(s) end, fn {_, d, r} -> {rank.(d), r} end)
    write(n, table, adj, opts)
  end

  @doc "The image of `n` ranks with `adj` (rank => [{dst_rank, rel}]) and the rank table `table`."
  def write(n, table, adj, opts \\ []) do
    flags = Keyword.get(opts, :flags, %{})
    rows = Keyword.get(opts, :rows, [])
    placement = Keyword.get(opts, :placement, 0)
    rel_flag = if Keyword.get(opts, :rels, true), do: 1, else: 0
    base = if table == [], do: 64, else: up(64 + 8 * n)
    degrees = for r <- 0..(n - 1)//1, do: length(Map.get(adj, r, []))
    edges = Enum.sum(degrees)
    blocks = degrees |> Enum.filter(&(&1 >= 10)) |> Enum.map(&div(&1 + 9, 10)) |> Enum.sum()
    rel_at = up(base + 64 * n)
    ovf_at = up(rel_at + 8 * edges)
    wm_at = up(ovf_at + 64 * blocks)
    len = wm_at + up(32 * length(rows) + 64)

    header =
      <<if(table == [], do: 0x61, else: 0x65), rel_flag, 1::little-32, 1::little-16, "7FLEVROK", n::little-64,
        ovf_at::little-64, edges::little-64, 1::little-64, 0::little-64, 64::little-64>>

    {nodes, rels, blocks_bin, _, _} =
      Enum.reduce(0..(n - 1)//1, {[], [], [], 0, ovf_at}, fn r, {ns, rs, bs, ord, next} ->
        out = Map.get(adj, r, [])
        d = length(out)
        dests = Enum.map(out, &elem(&1, 0))
        rs = [Enum.map(out, fn {_, rel} -> <<rel::little-64>> end) | rs]
        fl = Map.get(flags, r, 0)

        if d <= 9 do
          inl = Enum.map(dests, &<<&1::little-32>>) |> IO.iodata_to_binary()
          inl = inl <> :binary.copy(<<0>>, 36 - byte_size(inl))

          node =
            <<0x70, fl, 1::little-32, d, ord >>> 32, r::little-32, d::little-32, 0::little-64, inl::binary,
              ord &&& 0xFFFFFFFF::little-32>>

          {[node | ns], rs, bs, ord + d, next}
        else
          chunks = Enum.chunk_every(dests, 10)
          nb = length(chunks)

          bl =
            chunks
            |> Enum.with_index()
            |> Enum.map(fn {c, j} ->
              link = if j + 1 < nb, do: next + 64 * (j + 1), else: 0
              body = Enum.map(c, &<<&1::little-32>>) |> IO.iodata_to_binary()
              body = body <> :binary.copy(<<0>>, 40 - byte_size(body))
              <<0x80, 0, 1::little-32, length(c)::little-16, r::little-32, link::little-64, body::binary, 0::32>>
            end)

          node =
            <<0x70, bor(fl, 2), 1::little-32, 0, ord >>> 32, r::little-32, d::little-32, next::little-64,
              0::size(36)-unit(8), ord &&& 0xFFFFFFFF::little-32>>

          {[node | ns], rs, [bl | bs], ord + d, next + 64 * nb}
        end
      end)

    table_bin = Enum.map(table, &<<&1::little-64>>) |> IO.iodata_to_binary()

    row_bin =
      Enum.map(rows, fn {s, p, i, dr} -> <<s::little-64, p::little-64, i::little-64, dr::little-64>> end)
      |> IO.iodata_to_binary()

    trailer =
      <<0x60, 0, 0::32, 1::little-16, "3WLEVROK", length(rows)::little-64, 0::little-64, placement::little-64,
        wm_at::little-64, 0::little-64, 64::little-64>>

    [
      header,
      table_bin,
      pad_to(64 + byte_size(table_bin), base),
      Enum.reverse(nodes),
      pad_to(base + 64 * n, rel_at),
      Enum.reverse(rels),
      pad_to(rel_at + 8 * edges, ovf_at),
      Enum.reverse(blocks_bin),
      pad_to(ovf_at + 64 * blocks, wm_at),
      row_bin,
      pad_to(wm_at + byte_size(row_bin), len - 64),
      trailer
    ]
    |> IO.iodata_to_binary()
  end

  defp up(x), do: div(x + @page - 1, @page) * @page
  defp pad_to(from, to), do: :binary.copy(<<0>>, max(to - from, 0))

  @doc "Reachable ids from `seed` by the test's own BFS, `levels` levels deep."
  def bfs(edges, seeds, levels) do
    adj = Enum.group_by(edges, &elem(&1, 0), &elem(&1, 1))
    seeds = Enum.uniq(seeds)
    walk(adj, seeds, MapSet.new(seeds), 0, levels)
  end

  defp walk(_adj, [], seen, _level, _levels), do: seen |> Enum.sort()
  defp walk(_adj, _frontier, seen, level, levels) when level >= levels, do: seen |> Enum.sort()

  defp walk(adj, frontier, seen, level, levels) do
    {next, seen} =
      Enum.reduce(frontier, {[], seen}, fn u, acc ->
        Enum.reduce(Map.get(adj, u, []), acc, fn v, {nx, s} ->
          if MapSet.member?(s, v), do: {nx, s}, else: {[v | nx], MapSet.put(s, v)}
        end)
      end)

    walk(adj, Enum.reverse(next), seen, level + 1, levels)
  end

  @doc """
  Roget's thesaurus (the Stanford GraphBase "roget.dat" as networkx ships it,
  gzipped): {edges, words}, edges {category, cross-reference} in file order,
  words category => its word.
  """
  def roget(path) do
    lines =
      path
      |> File.read!()
      |> :zlib.gunzip()
      |> String.split("\n")
      |> Enum.reject(&String.starts_with?(&1, "*"))
      |> Enum.reduce({[], nil}, fn line, {acc, held} ->
        line = if held, do: held <> line, else: line

        cond do
          String.ends_with?(line, "\\") -> {acc, String.trim_trailing(line, "\\")}
          String.trim(line) == "" -> {acc, nil}
          true -> {[line | acc], nil}
        end
      end)
      |> elem(0)
      |> Enum.reverse()

    parsed =
      for line <- lines do
        [head, tails] = String.split(line, ":", parts: 2)
        [_, num, word] = Regex.run(~r/^(\d+)(.*)$/, head)
        {String.to_integer(num), word, Enum.map(String.split(tails), &String.to_integer/1)}
      end

    edges = for {h, _, tails} <- parsed, t <- tails, do: {h, t}
    {edges, Map.new(parsed, fn {h, w, _} -> {h, w} end)}
  end
end
