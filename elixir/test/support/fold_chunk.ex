defmodule FoldChunk do
  @moduledoc false
  # Writes the chunk layout that fold_chunk/1 takes, from a plain description:
  #
  #   %{ns: "app", table: "users", first: 0,
  #     columns: [{"id", "int"}, {"email", "text"}],
  #     keys: [0],
  #     fks: [{column_index, column_name, referenced_table, referenced_column}],
  #     rows: [["1", "a@b.example"], ["2", nil], ["3", {2, "flag two"}]]}
  #
  # A cell is nil (null), a binary (present, flag 1) or {flag, binary}.
  # Also reads the 64-byte records back into maps for display.

  def encode(c) do
    cols = Map.get(c, :columns, [])
    keys = Map.get(c, :keys, [])
    fks = Map.get(c, :fks, [])
    rows = Map.get(c, :rows, [])

    IO.iodata_to_binary([
      str(c.ns),
      str(c.table),
      <<Map.get(c, :first, 0)::little-signed-64>>,
      <<length(cols)::little-32>>,
      Enum.map(cols, fn {name, type} -> [str(name), str(type)] end),
      <<length(keys)::little-32>>,
      Enum.map(keys, &<<&1::little-32>>),
      <<length(fks)::little-32>>,
      Enum.map(fks, fn {idx, name, rt, rc} -> [<<idx::little-signed-64>>, str(name), str(rt), str(rc)] end),
      <<Map.get(c, :row_count, length(rows))::little-32>>,
      Enum.map(rows, fn row -> Enum.map(row, &cell/1) end)
    ])
  end

  defp str(b), do: <<byte_size(b)::little-32, b::binary>>
  defp cell(nil), do: <<0>>
  defp cell({flag, v}), do: [<<flag>>, str(v)]
  defp cell(v) when is_binary(v), do: [<<1>>, str(v)]

  def records(bin), do: for(<<r::binary-64 <- bin>>, do: record(r))

  def record(<<0x10, 0, 1::little-32, 1::little-16, id::little-64, code::little-64, len::little-64,
               text::binary-20, next::little-64, 0::32>>) do
    %{kind: :node, id: id, code: code, length: len, text: text, next: next}
  end

  def record(<<0x20, 0, 1::little-32, 1::little-16, id::little-64, src::little-64, dst::little-64,
               rel::little-64, 0::192>>) do
    %{kind: :edge, id: id, source: src, destination: dst, relation: rel}
  end

  def ids(bin), do: for(<<id::little-64 <- bin>>, do: id)
end
