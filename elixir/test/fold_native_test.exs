defmodule FoldNativeTest do
  # foldra through the VM, against the independent model in FoldReference.
  use ExUnit.Case, async: true

  alias DbIngestOrvane.Fold.Native, as: Fold

  @customers %{
    ns: "shop",
    table: "customers",
    first: 0,
    columns: [{"id", "int"}, {"name", "text"}, {"WorkEmail", "text"}, {"token", "uuid"}],
    keys: [0],
    rows: [
      ["1", "Ada Lovelace", "ada@example.org", "6f1c2a9e-0b7d-4c55-9a3e-2d8f1b7c6a01"],
      ["2", "a name that is longer than forty one bytes, surely", nil, nil],
      # A duplicate key: one row node, the row id listed twice.
      ["1", {2, "flag two counts as present"}, "", nil]
    ]
  }

  @orders %{
    ns: "shop",
    table: "orders",
    first: 100,
    columns: [{"customer_id", "int"}, {"note", "text"}, {"mail", "text"}],
    keys: [],
    fks: [
      {0, "customer_id", "customers", "id"},
      {-1, "negative", "customers", "id"},
      {7, "too_large", "customers", "id"}
    ],
    rows: [
      ["1", "exactly twenty bytes", "bob@example.com\n"],
      ["2", "twenty-one bytes long", "not an address"],
      [nil, nil, nil],
      [nil, nil, nil]
    ]
  }

  defp fold(c), do: Fold.fold_chunk(FoldChunk.encode(c))

  test "probes answer and a panic leaves the library usable" do
    assert Fold.fold_probe() == 1
    assert catch_error(Fold.panic_probe()) == :nif_panicked
    assert Fold.fold_probe() == 1
    assert {:ok, _} = fold(@customers)
  end

  test "arguments that are not binaries raise badarg" do
    for bad <- [:atom, [1, 2], 42, {<<>>}, <<1::size(3)>>] do
      assert_raise ArgumentError, fn -> Fold.fold_chunk(bad) end
    end
  end

  test "the empty binary and truncated chunks answer one eof text each" do
    assert Fold.fold_chunk(<<>>) == {:error, "eof:u32"}
    chunk = FoldChunk.encode(@orders)
    texts = ["eof:u8", "eof:i64", "eof:u32", "eof:bytes"]

    for len <- 0..(byte_size(chunk) - 1) do
      assert {:error, text} = Fold.fold_chunk(binary_part(chunk, 0, len))
      assert text in texts, "prefix #{len} answered #{inspect(text)}"
    end
  end

  test "records match the model byte for byte" do
    for c <- [@customers, @orders] do
      assert fold(c) == FoldReference.fold(c)
    end
  end

  test "a foreign-key edge lands on the referenced row's id" do
    {:ok, {_, _, _, _, customer_rows}} = fold(@customers)
    {:ok, {_, edges, _, _, _}} = fold(@orders)
    [ada_row | _] = FoldChunk.ids(customer_rows)
    fk = FoldReference.fold_id("FK", ["shop", "orders", "customer_id"])

    fk_edges = for %{relation: ^fk} = e <- FoldChunk.records(edges), do: e
    # Only the valid item gives edges, one per row with a present cell.
    assert length(fk_edges) == 2
    assert hd(fk_edges).destination == ada_row
  end

  test "the scope of a foreign-key column is the referenced column" do
    {:ok, {_, _, _, cust_values, _}} = fold(@customers)
    {:ok, {_, _, _, order_values, _}} = fold(@orders)
    # customers.id = "1" and orders.customer_id = "1" are one value node.
    assert hd(FoldChunk.ids(cust_values)) == hd(FoldChunk.ids(order_values))
  end

  test "refusals of keys" do
    null_key = %{@customers | rows: [["1", "x", nil, nil], [nil, "y", nil, nil]]}
    assert fold(null_key) == {:error, "null/absent primary-key value"}

    key_past_end = %{@customers | keys: [4]}
    assert fold(key_past_end) == {:error, "null/absent primary-key value"}
    assert fold(%{key_past_end | rows: []}) == {:ok, {"", "", "", "", ""}}
  end

  test "extra bytes after the last row change nothing" do
    chunk = FoldChunk.encode(@customers)
    assert Fold.fold_chunk(chunk <> "trailing junk") == Fold.fold_chunk(chunk)
  end

  test "a chunk without columns folds modest row counts and refuses huge ones" do
    none = %{ns: "n", table: "t", first: -2, columns: [], keys: [], rows: List.duplicate([], 5)}
    assert {:ok, {nodes, "", "", "", rows}} = fold(none)
    assert fold(none) == FoldReference.fold(none)
    # Rows at different ordinals differ.
    assert length(Enum.uniq(FoldChunk.ids(rows))) == 5
    assert byte_size(nodes) == 5 * 64

    huge = FoldChunk.encode(%{none | rows: []} |> Map.put(:row_count, 4_294_967_295))
    assert {:error, "rows: " <> _} = Fold.fold_chunk(huge)
  end

  # Table "t" with one text column: `keys` copies of key index 0, `items`
  # foreign-key items on it, and these rows.
  defp one_column(keys, items, rows) do
    %{ns: "n", table: "t", first: 0, columns: [{"c", "text"}], keys: List.duplicate(0, keys),
      fks: List.duplicate({0, "c", "p", "id"}, items), rows: rows}
  end

  test "key hashing past the chunk's bound is refused before any hashing" do
    mib = String.duplicate("k", 1_048_576)

    # 200,000 copies of one key index over a 1 MiB value (a 1.8 MB chunk).
    assert fold(one_column(200_000, 0, [[mib]])) ==
             {:error, "keys: too much key hashing for the chunk (at most 16 bytes per chunk byte, or 64 MiB)"}

    # 100,000 foreign-key items hashing the same 1 MiB value.
    assert {:error, "keys: " <> _} = fold(one_column(0, 100_000, [[mib]]))
    # A null key or a cut row keeps its own answer.
    assert fold(one_column(200_000, 0, [[mib], [nil]])) == {:error, "null/absent primary-key value"}
    chunk = FoldChunk.encode(one_column(200_000, 0, [[mib], [mib]]))
    assert Fold.fold_chunk(binary_part(chunk, 0, byte_size(chunk) - 1)) == {:error, "eof:bytes"}
  end

  test "an answer past the chunk's bound is refused" do
    # 4,000 items on one column and 4,000 rows: 16 M edges asked by 124 KB.
    assert fold(one_column(0, 4_000, List.duplicate(["v"], 4_000))) ==
             {:error, "foreign keys: answer too large for the chunk (at most 128 bytes per chunk byte, or 64 MiB)"}
  end

  test "repeated key indexes and foreign keys within the bounds match the model" do
    for c <- [one_column(3, 0, [["ab"], ["c"], ["ab"]]), one_column(2, 5, [["1"], ["2"]]),
              %{one_column(1, 300, [["x"], [nil], ["y"]]) | keys: []}] do
      assert {:ok, _} = fold(c)
      assert fold(c) == FoldReference.fold(c)
    end
  end

  test "random chunks match the model" do
    :rand.seed(:exsss, {7, 11, 13})

    for _ <- 1..60 do
      c = random_chunk()
      assert fold(c) == FoldReference.fold(c), inspect(c, limit: :infinity)
    end
  end

  test "concurrent folds give the same answer" do
    chunk = FoldChunk.encode(@orders)
    expected = Fold.fold_chunk(chunk)

    1..16
    |> Task.async_stream(fn _ -> Fold.fold_chunk(chunk) end, max_concurrency: 16)
    |> Enum.each(fn {:ok, answer} -> assert answer == expected end)
  end

  @values ["", "1", "x", "ada@example.org", "a@b.c", "@no.pe", "a@b@c.d", "x y@z.com", "u@v.w\n",
           "6F1C2A9E-0B7D-4C55-9A3E-2D8F1B7C6A01", "6f1c2a9e0b7d-4c55-9a3e-2d8f1b7c6a01-",
           String.duplicate("long", 11), String.duplicate("z", 40), "\n"]
  @names ["id", "email", "E_MAIL", "mail", "WorkEmail", "ref", "note"]
  @types ["uuid", "UUID", "text"]

  defp random_chunk do
    n = :rand.uniform(4) - 1
    cols = for _ <- 1..n//1, do: {Enum.random(@names), Enum.random(@types)}
    keys = if n > 0 and :rand.uniform(2) == 1, do: [:rand.uniform(n) - 1], else: []
    fks = for _ <- 1..(:rand.uniform(3) - 1)//1, do: {:rand.uniform(n + 2) - 2, Enum.random(@names), "other", "id"}

    rows =
      for _ <- 1..:rand.uniform(6) do
        for col <- 0..(n - 1)//1 do
          cond do
            col in keys -> Enum.random(Enum.drop(@values, 1))
            :rand.uniform(4) == 1 -> nil
            :rand.uniform(6) == 1 -> {3, Enum.random(@values)}
            true -> Enum.random(@values)
          end
        end
      end

    %{ns: "ns", table: Enum.random(["t", "a_table_name_of_twenty_plus"]), first: :rand.uniform(1000) - 500,
      columns: cols, keys: keys, fks: fks, rows: rows}
  end
end
