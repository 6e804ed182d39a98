defmodule CellRuns do
  @moduledoc false
  # A writer of CELL runs (object runs of layout 2) straight into log files,
  # independent of the engine's writers: head, manifest of block locators,
  # geometry (five words a shape), and per block a block header and data
  # containers of 56 bytes, each row starting in a fresh data container. A
  # run starts on a page of its home shard's log; block b goes to the log of
  # shard (home + b). One generation throughout.
  #
  # An object is {id, blocks, shapes, rows} with shapes [{attribute, rank,
  # row_len, row_count, dims}] and rows the rows' bytes, concatenated, or
  # {:padded, stream} for the data stream itself (rows padded to 56 bytes).
  import Bitwise

  defp ceil_div(a, b), do: div(a + b - 1, b)
  defp pad, do: <<0::48, 1::little-16, 0::448>>

  def lines(shapes), do: Enum.sum(for {_, _, l, r, _} <- shapes, do: ceil_div(l, 56) * r)

  # The padded data stream: every row zero-padded to a multiple of 56 bytes.
  def stream(shapes, rows) do
    {parts, _} =
      Enum.flat_map_reduce(shapes, 0, fn {_, _, l, r, _}, at ->
        {for(k <- 0..(r - 1), do: binary_part(rows, at + k * l, l) <> :binary.copy(<<0>>, ceil_div(l, 56) * 56 - l)),
         at + l * r}
      end)

    IO.iodata_to_binary(parts)
  end

  @doc """
  Writes the objects into the logs at `paths` (one per shard, empty or
  absent), n_shards = length(paths). Answers nothing.
  """
  def write!(paths, objects, gen \\ 3) do
    n = length(paths)
    logs = for _ <- paths, do: []

    logs =
      Enum.reduce(objects, logs, fn {id, blocks, shapes, rows}, logs ->
        home = rem(id, n)
        g = length(shapes)
        m = ceil_div(blocks, 5)
        d = lines(shapes)
        t = 1 + m + g + blocks + d
        p = ceil_div(t, 64)
        {q, r} = {div(p, blocks), rem(p, blocks)}
        bp = for b <- 0..(blocks - 1), do: {q * b + min(r, b), q + if(b < r, do: 1, else: 0)}
        # Each block's log offset: the current end of its shard's log.
        offs = for b <- 0..(blocks - 1), do: 4096 * length(Enum.at(logs, rem(home + b, n)))
        locs = for b <- 0..(blocks - 1), do: rem(home + b, n) <<< 48 ||| div(Enum.at(offs, b), 64)
        geo = Enum.flat_map(shapes, fn {a, rank, l, rc, dims} ->
          [d0, d1, d2, d3] = dims ++ List.duplicate(0, 4 - length(dims))
          [a <<< 32 ||| rank, l, rc, d1 <<< 32 ||| d0, d3 <<< 32 ||| d2]
        end)
        b_total = Enum.sum(for {_, _, l, rc, _} <- shapes, do: l * rc)
        head = <<0x12, 2, gen::little-32, 1::little-16, id::little-64, 0::64, b_total::little-64, g::little-64,
                 d::little-64, 0::32, hd(offs)::little-64, blocks::little-32>>
        manifest =
          for {chunk, i} <- Enum.with_index(Enum.chunk_every(locs, 5)) do
            body = for(v <- chunk, into: <<>>, do: <<v::little-64>>)
            <<0x36, 8 * length(chunk), gen::little-32, 1::little-16, id::little-64, body::binary,
              0::size((44 - byte_size(body)) * 8), i::little-32>>
          end
        geometry =
          for {chunk, i} <- Enum.with_index(Enum.chunk_every(geo, 5)) do
            body = for(v <- chunk, into: <<>>, do: <<v::little-64>>)
            <<0x36, 40, gen::little-32, 1::little-16, id::little-64, body::binary, 0::32, (m + i)::little-32>>
          end
        data =
          case rows do
            {:padded, padded} -> padded
            _ -> stream(shapes, rows)
          end
        {containers, _} =
          Enum.map_reduce(Enum.with_index(bp), 0, fn {{f, np}, b}, before ->
            header_at = if b == 0, do: 1 + m + g, else: 64 * f
            end_at = min(t, 64 * (f + np))
            h = end_at - header_at - 1
            header = <<0x48, 4, gen::little-32, 0::16, id::little-64, b::little-64, blocks::little-64, h::little-64,
                       0::192>>
            cells =
              for k <- 1..h//1, do: <<0x48, 7, gen::little-32, k::little-16, binary_part(data, (before + k - 1) * 56, 56)::binary>>
            lead = if b == 0, do: [head | manifest] ++ geometry, else: []
            page_bytes = IO.iodata_to_binary(lead ++ [header | cells])
            padded = page_bytes <> IO.iodata_to_binary(List.duplicate(pad(), np * 64 - div(byte_size(page_bytes), 64)))
            {padded, before + h}
          end)
        Enum.reduce(Enum.with_index(containers), logs, fn {bytes, b}, logs ->
          s = rem(home + b, n)
          pages = for <<pg::binary-4096 <- bytes>>, do: pg
          List.update_at(logs, s, &(&1 ++ pages))
        end)
      end)

    for {p, pages} <- Enum.zip(paths, logs), do: File.write!(p, IO.iodata_to_binary(pages))
    :ok
  end
end

defmodule CellReads do
  @moduledoc false
  # The objects of a CELL read ({data, map words}) as CellRuns objects: each
  # object's shapes and its padded data stream, gathered line by line from
  # the read's blocks.
  def objects({data, map, items}, blocks_for) do
    words = for <<w::little-64 <- map>>, do: w
    [1, n | rest] = words
    ids = for <<i::little-64 <- items>>, do: i
    {objs, []} =
      Enum.map_reduce(1..n, rest, fn k, [1, 0, base, cells, pairs | more] ->
        {cell_words, more} = Enum.split(more, 9 * cells)
        {pair_words, more} = Enum.split(more, 2 * pairs)
        shapes =
          for [t, rows, rb, _first, rank | dims] <- Enum.chunk_every(cell_words, 9),
              do: {t, rank, rb, rows, Enum.take(dims, rank)}
        total = CellRuns.lines(shapes)
        spans = Enum.chunk_every(pair_words, 2)
        ends = Enum.map(Enum.drop(spans, 1), fn [_, before] -> before end) ++ [total]
        stream =
          for {[begin, before], stop} <- Enum.zip(spans, ends), stop > before, into: <<>> do
            chunk = binary_part(data, base + 64 * (begin + 1), 64 * (stop - before))
            for <<_::binary-8, line::binary-56 <- chunk>>, into: <<>>, do: line
          end
        id = Enum.at(ids, k - 1)
        {{id, blocks_for.(total, length(shapes)), shapes, {:padded, stream}}, more}
      end)
    objs
  end
end
