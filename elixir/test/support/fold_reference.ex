defmodule FoldReference do
  @moduledoc false
  # An independent model of the row fold, written from the record layout and
  # hashed with the VM's own SHA-256 (:crypto), to compare fold_chunk/1 with.
  import Bitwise

  @m 0xFFFFFFFFFFFFFFFF

  def fold_id(tag, parts) do
    framed = for p <- [tag | parts], into: <<>>, do: <<byte_size(p)::little-32, p::binary>>
    <<id::little-64, _::binary>> = :crypto.hash(:sha256, framed)
    if id == 0, do: 1, else: id
  end

  def edge_id(s, d, r) do
    rot = (d <<< 32 ||| d >>> 32) &&& @m
    x = bxor(bxor(s * 0xFF51AFD7ED558CCD &&& @m, rot * 0xC4CEB9FE1A85EC53 &&& @m), r * 0x9E3779B97F4A7C15 &&& @m)
    x = bxor(x, x >>> 33)
    x = x * 0xFF51AFD7ED558CCD &&& @m
    x = bxor(x, x >>> 33)
    x = x * 0xC4CEB9FE1A85EC53 &&& @m
    bxor(x, x >>> 33)
  end

  @ws [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20]

  def email_shaped?(value) do
    v = strip_lf(value)
    l = byte_size(v)
    bytes = :binary.bin_to_list(v)

    case Enum.find_index(bytes, &(&1 in @ws or &1 == ?@)) do
      nil ->
        false

      a ->
        rest = Enum.drop(bytes, a + 1)

        Enum.at(bytes, a) == ?@ and a >= 1 and not Enum.any?(rest, &(&1 in @ws or &1 == ?@)) and
          l - a - 1 >= 3 and
          Enum.any?((a + 2)..(l - 2)//1, &(Enum.at(bytes, &1) == ?.))
    end
  end

  def uuid_shaped?(value) do
    v = strip_lf(value)

    byte_size(v) == 36 and
      v
      |> :binary.bin_to_list()
      |> Enum.with_index()
      |> Enum.all?(fn {b, i} ->
        if i in [8, 13, 18, 23], do: b == ?-, else: b in ?0..?9 or b in ?a..?f or b in ?A..?F
      end)
  end

  defp strip_lf(v) do
    if byte_size(v) > 0 and :binary.last(v) == ?\n, do: binary_part(v, 0, byte_size(v) - 1), else: v
  end

  def global?(name, type, value) do
    type == "uuid" or String.contains?(ascii_downcase(name), "email") or email_shaped?(value) or
      uuid_shaped?(value)
  end

  defp ascii_downcase(b), do: for(<<c <- b>>, into: <<>>, do: <<if(c in ?A..?Z, do: c + 32, else: c)>>)

  def value_id(c, scope, name, type, value) do
    if global?(name, type, value) do
      fold_id("VG", [value])
    else
      s = Map.get(scope, name, c.ns <> "." <> c.table <> "." <> name)
      fold_id("VD", [s, value])
    end
  end

  def node(id, code, len, text, next) do
    pad = binary_part(text, 0, min(20, byte_size(text)))
    <<0x10, 0, 1::little-32, 1::little-16, id::little-64, code::little-64, len::little-64, pad::binary,
      0::size(8 * (20 - byte_size(pad))), next::little-64, 0::32>>
  end

  def edge(s, d, r), do: <<0x20, 0, 1::little-32, 1::little-16, edge_id(s, d, r)::little-64, s::little-64,
                           d::little-64, r::little-64, 0::192>>

  defp value_of(nil), do: nil
  defp value_of({0, _}), do: nil
  defp value_of({_flag, v}), do: v
  defp value_of(v), do: v

  @doc "The answer fold_chunk/1 must give for the description `c` (see FoldChunk)."
  def fold(c) do
    cols = Map.get(c, :columns, [])
    keys = Map.get(c, :keys, [])
    fks = Map.get(c, :fks, [])
    rows = Map.get(c, :rows, [])
    n = length(cols)
    scope = Map.new(fks, fn {_i, name, rt, rc} -> {name, c.ns <> "." <> rt <> "." <> rc} end)

    if rows != [] and Enum.any?(keys, &(&1 >= n)) do
      {:error, "null/absent primary-key value"}
    else
      init = %{seen: MapSet.new(), vals: MapSet.new(), nodes: [], edges: [], dv: [], cv: [], rows: []}

      rows
      |> Enum.with_index()
      |> Enum.reduce_while(init, fn {row, r}, st ->
        cells = Enum.map(row, &value_of/1)
        key_cells = Enum.map(keys, &Enum.at(cells, &1))

        if Enum.any?(key_cells, &is_nil/1) do
          {:halt, {:error, "null/absent primary-key value"}}
        else
          {:cont, fold_row(c, cols, fks, scope, cells, key_cells, r, st)}
        end
      end)
      |> case do
        {:error, _} = e ->
          e

        st ->
          ids = fn l -> for id <- Enum.reverse(l), into: <<>>, do: <<id::little-64>> end
          {:ok,
           {IO.iodata_to_binary(Enum.reverse(st.nodes)), IO.iodata_to_binary(Enum.reverse(st.edges)),
            ids.(st.dv), ids.(st.cv), ids.(st.rows)}}
      end
    end
  end

  defp fold_row(c, cols, fks, scope, cells, key_cells, r, st) do
    row_id =
      if key_cells == [] do
        ord = (Map.get(c, :first, 0) + r) |> band(@m)
        cells_key = for v <- cells, into: <<>>, do: if(v == nil, do: <<0, 0x1F>>, else: <<1, v::binary, 0x1F>>)
        fold_id("R", [c.ns, c.table, "#ord", <<ord::little-64>>, cells_key])
      else
        fold_id("R", [c.ns, c.table, Enum.join(key_cells, <<0x1F>>)])
      end

    display = c.table <> "#" <> Enum.join(key_cells, ",")
    st = emit(st, row_id, node(row_id, 2, 0, display, 0))
    st = %{st | rows: [row_id | st.rows]}

    st =
      cols
      |> Enum.zip(cells)
      |> Enum.reduce(st, fn
        {_, nil}, st ->
          st

        {{name, type}, v}, st ->
          vid = value_id(c, scope, name, type, v)
          st = value_nodes(st, vid, v)
          st = if MapSet.member?(st.vals, vid), do: st, else: %{st | vals: MapSet.put(st.vals, vid), dv: [vid | st.dv]}
          col_id = fold_id("C", [c.ns, c.table, name])
          %{st | edges: [edge(row_id, vid, col_id) | st.edges], cv: [vid | st.cv]}
      end)

    Enum.reduce(fks, st, fn {idx, name, rt, _rc}, st ->
      v = if idx >= 0 and idx < length(cells), do: Enum.at(cells, idx)

      if v == nil do
        st
      else
        dst = fold_id("R", [c.ns, rt, v])
        fk = fold_id("FK", [c.ns, c.table, name])
        %{st | edges: [edge(row_id, dst, fk) | st.edges]}
      end
    end)
  end

  defp emit(st, id, record) do
    if MapSet.member?(st.seen, id), do: st, else: %{st | seen: MapSet.put(st.seen, id), nodes: [record | st.nodes]}
  end

  defp value_nodes(st, vid, v) when byte_size(v) <= 20, do: emit(st, vid, node(vid, 1, byte_size(v), v, 0))

  defp value_nodes(st, vid, v) do
    chunks = for <<piece::binary-size(20) <- v>>, do: piece
    tail = rem(byte_size(v), 20)
    chunks = if tail > 0, do: chunks ++ [binary_part(v, byte_size(v) - tail, tail)], else: chunks
    ids = [vid | for(k <- 1..(length(chunks) - 1)//1, do: fold_id("VC", [<<vid::little-64>>, <<k::little-64>>]))]
    nexts = tl(ids) ++ [0]

    [chunks, ids, nexts]
    |> Enum.zip()
    |> Enum.with_index()
    |> Enum.reduce(st, fn {{piece, id, next}, k}, st ->
      len = if k == 0, do: byte_size(v), else: byte_size(piece)
      emit(st, id, node(id, 1, len, piece, next))
    end)
  end
end
