# What each built library does, in the BEAM. Run with `make demo`.
Code.require_file("../test/support/fold_chunk.ex", __DIR__)

defmodule Demo do
  alias DbIngestOrvane.Fold.Native, as: Fold

  def hex(id), do: "0x" <> String.pad_leading(Integer.to_string(id, 16), 16, "0")

  def show_text(text), do: inspect(String.trim_trailing(text, <<0>>), binaries: :as_strings)

  def fold do
    IO.puts("== foldra: two tables folded into node and edge records\n")

    customers = %{
      ns: "shop",
      table: "customers",
      columns: [{"id", "int"}, {"name", "text"}, {"email", "text"}],
      keys: [0],
      rows: [["1", "Ada Lovelace", "ada@example.org"], ["2", "Charles Babbage", nil]]
    }

    orders = %{
      ns: "shop",
      table: "orders",
      columns: [{"id", "int"}, {"customer_id", "int"}, {"item", "text"}],
      keys: [0],
      fks: [{1, "customer_id", "customers", "id"}],
      rows: [["10", "1", "Analytical Engine manual"], ["11", "2", "Difference engine"]]
    }

    rows_of =
      for c <- [customers, orders], into: %{} do
        {:ok, {nodes, edges, distinct, cells, rows}} = Fold.fold_chunk(FoldChunk.encode(c))
        IO.puts("-- #{c.table}: #{div(byte_size(nodes), 64)} nodes, #{div(byte_size(edges), 64)} edges, " <>
                  "#{div(byte_size(distinct), 8)} distinct values, #{div(byte_size(cells), 8)} cell values")

        for r <- FoldChunk.records(nodes) do
          kind = if r.code == 2, do: "row  ", else: "value"
          next = if r.next == 0, do: "", else: "  next #{hex(r.next)}"
          IO.puts("   node #{kind} #{hex(r.id)}  len #{String.pad_leading(to_string(r.length), 2)}  #{show_text(r.text)}#{next}")
        end

        for e <- FoldChunk.records(edges) do
          IO.puts("   edge #{hex(e.id)}  #{hex(e.source)} -> #{hex(e.destination)}  rel #{hex(e.relation)}")
        end

        IO.puts("")
        {c.table, FoldChunk.ids(rows)}
      end

    {:ok, {_, edges, _, _, _}} = Fold.fold_chunk(FoldChunk.encode(orders))
    [ada | _] = rows_of["customers"]
    [first_order | _] = rows_of["orders"]

    fk_edge =
      edges
      |> FoldChunk.records()
      |> Enum.find(&(&1.source == first_order and &1.destination == ada))

    IO.puts("order 10's foreign key lands on customer 1's row id #{hex(ada)}: #{fk_edge != nil}")
  end

  def loaded do
    IO.puts("\n== libraries loaded in this VM")

    for {mod, lib} <- [{OrvaneCore.Shard.Native, "dravik"}, {Models.Native, "moventa"},
                       {OrvaneCore.Snn.Native, "spikel"}, {DbIngestOrvane.Fold.Native, "foldra"}] do
      {:module, _} = Code.ensure_loaded(mod)
      IO.puts("   #{lib}: #{inspect(mod)} (#{length(mod.__nifs__())} NIFs declared)")
    end
  end
end

Demo.fold()
Demo.loaded()
