defmodule ShardEdgeScanTest do
  # The scans of the edges a shard's log holds, judged live from the log
  # itself: the value histogram by decimal digits and the in-degree per
  # destination of one relation; and the join count over a caller's ids.
  # Each against what a model kept here says, and with its refusals.
  use ExUnit.Case, async: true

  import Bitwise
  alias OrvaneCore.Shard.Native, as: N

  setup do
    path = Path.join(System.tmp_dir!(), "shard_edge_#{:os.getpid()}_#{System.unique_integer([:positive])}.log")

    on_exit(fn ->
      for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    end)

    {:ok, s} = N.shard_open(path)
    {:ok, s: s}
  end

  @u64 (1 <<< 64) - 1

  defp edge(id, src, dst, rel, value \\ 0, gen \\ 1) do
    <<0x20, 0, gen::little-32, 0::16, id::little-64, src::little-64, dst::little-64, rel::little-64,
      value::little-64, 0::128>>
  end

  defp node(id, gen, field) do
    <<0x10, 0, gen::little-32, 0::16, id::little-64, field::little-64, 0::320>>
  end

  defp tomb(id, gen), do: <<0x01, 1, gen::little-32, 0::16, id::little-64, 0::384>>

  defp append!(s, list), do: assert({:ok, _} = N.shard_append(s, IO.iodata_to_binary(list)))

  defp pairs(bin), do: for(<<d::little-64, c::little-64 <- bin>>, do: {d, c})

  test "value histogram: decimal digits, the last bucket taking the rest, dead edges left out", %{s: s} do
    values = [0, 9, 10, 99, 100, 10 ** 19 - 1, @u64]
    append!(s, for({v, i} <- Enum.with_index(values, 1), do: edge(i, 1000 + i, 5, 1, v)))
    # An edge killed by a tombstone of its own id at a higher generation.
    append!(s, [edge(50, 2000, 5, 1, 12_345), tomb(50, 2)])
    want = [1, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1]
    assert N.shard_scan_value_histogram(s, 40, 21) == {:ok, want}
    assert N.shard_scan_value_histogram(s, 40, 23) == {:ok, want ++ [0, 0]}
    assert N.shard_scan_value_histogram(s, 40, 4) == {:ok, [1, 1, 2, 3]}
    assert N.shard_scan_value_histogram(s, 40, 1) == {:ok, [7]}
  end

  test "value histogram refusals", %{s: s} do
    assert {:error, "n_buckets " <> _} = N.shard_scan_value_histogram(s, 8, (1 <<< 24) + 1)
    assert_raise ErlangError, ~r/nif_panicked/, fn -> N.shard_scan_value_histogram(s, 57, 4) end
    assert_raise ErlangError, ~r/nif_panicked/, fn -> N.shard_scan_value_histogram(s, 8, 0) end
    assert_raise ArgumentError, fn -> N.shard_scan_value_histogram(s, -1, 4) end
  end

  test "edge destination counts: pairs ascending, tombstones judged, stats", %{s: s} do
    # 7 edges to 3 and 2 to 5 of relation 9; another relation beside them.
    append!(s, for(i <- 1..7, do: edge(i, 100 + i, 3, 9)) ++ [edge(8, 200, 5, 9), edge(9, 201, 5, 9)])
    append!(s, [edge(10, 300, 3, 4), edge(11, 300, 6, 4)])
    assert {:ok, {bin, stats}} = N.shard_edge_dst_counts(s, 9, true, 1 <<< 30, 0)
    assert pairs(bin) == [{3, 7}, {5, 2}]
    # Each append fills whole pages, so every edge lies below the scanned end.
    scanned = N.shard_watermark(s)
    assert [1, ^scanned, 9, 2, 0, peak, _t1, 0, 0] = stats
    assert peak >= 2 * 34
    assert {:ok, {^bin, _}} = N.shard_edge_dst_counts(s, 9, false, 1 <<< 30, 2)
    assert {:ok, {"", _}} = N.shard_edge_dst_counts(s, 77, true, 1 <<< 30, 0)

    # A source deleted and never brought back takes its edges with it.
    append!(s, [tomb(200, 1)])
    assert {:ok, {bin, [3, _, 8, 2, 1 | _]}} = N.shard_edge_dst_counts(s, 9, true, 1 <<< 30, 0)
    assert pairs(bin) == [{3, 7}, {5, 1}]
    assert {:ok, {^bin, _}} = N.shard_edge_dst_counts(s, 9, false, 1 <<< 30, 0)
  end

  @dep_fields %{"Depends" => 1, "Pre-Depends" => 2, "Recommends" => 3, "Suggests" => 4, "Breaks" => 5,
                "Conflicts" => 6}

  # Debian's dependency graph as this machine's package lists hold it: one
  # edge per package named in a dependency field (alternatives each), one
  # relation per field.
  defp debian_edges(limit) do
    {out, 0} = System.cmd("apt-cache", ["dumpavail"])

    stanzas = out |> String.split("\n\n", trim: true) |> Enum.take(limit)

    {edges, _ids} =
      Enum.flat_map_reduce(stanzas, %{}, fn stanza, ids ->
        fields =
          for line <- String.split(stanza, "\n"), [k, v] <- [String.split(line, ": ", parts: 2)], into: %{},
              do: {k, v}

        {src, ids} = id_of(ids, fields["Package"])

        Enum.flat_map_reduce(@dep_fields, ids, fn {field, rel}, ids ->
          names =
            for item <- String.split(fields[field] || "", [",", "|"], trim: true),
                name = item |> String.trim() |> String.split([" ", ":"]) |> hd(),
                name != "",
                do: name

          Enum.map_reduce(names, ids, fn name, ids ->
            {dst, ids} = id_of(ids, name)
            {{src, dst, rel}, ids}
          end)
        end)
      end)

    edges
  end

  defp id_of(ids, name) do
    case ids do
      %{^name => id} -> {id, ids}
      _ -> {map_size(ids) + 1, Map.put(ids, name, map_size(ids) + 1)}
    end
  end

  test "Debian's dependency graph: the pairs of each relation are its destinations counted", %{s: s} do
    edges = debian_edges(20_000)
    assert length(edges) > 10_000
    indexed = Enum.with_index(edges, 1)

    for chunk <- Enum.chunk_every(indexed, 20_000) do
      append!(s, for({{src, dst, rel}, i} <- chunk, do: edge(1_000_000 + i, src, dst, rel)))
    end

    # Every 97th source package deleted: its edges go with it; every third of
    # those brought back, with one edge written after it, which counts.
    dead = edges |> Enum.map(&elem(&1, 0)) |> Enum.uniq() |> Enum.take_every(97)
    back = Enum.take_every(dead, 3)
    append!(s, for(src <- dead, do: tomb(src, 2)))
    append!(s, for(src <- back, do: node(src, 2, 0)))
    append!(s, for({src, k} <- Enum.with_index(back), do: edge(9_000_000 + k, src, 424_242, 1)))
    dead = MapSet.new(dead)

    for rel <- Map.values(@dep_fields) do
      live = for {src, dst, ^rel} <- edges, not MapSet.member?(dead, src), do: dst
      live = if rel == 1, do: live ++ List.duplicate(424_242, length(back)), else: live
      want = live |> Enum.frequencies() |> Enum.sort()
      assert {:ok, {bin, [3 | _]}} = N.shard_edge_dst_counts(s, rel, true, 1 <<< 32, 0)
      assert pairs(bin) == want, "relation #{rel}"
      assert {:ok, {^bin, _}} = N.shard_edge_dst_counts(s, rel, false, 1 <<< 32, 3)
    end
  end

  test "edge destination count refusals", %{s: s} do
    append!(s, [edge(1, 2, 3, 9)])
    assert {:error, "edge_count_over_admission: the live edge count's map at 1 distinct dsts" <> _} =
             N.shard_edge_dst_counts(s, 9, true, 33, 0)
    # The task's map and the total it merges into are held together.
    assert {:error, _} = N.shard_edge_dst_counts(s, 9, true, 67, 0)
    assert {:ok, _} = N.shard_edge_dst_counts(s, 9, true, 68, 65536)
    assert_raise ErlangError, ~r/nif_panicked/, fn -> N.shard_edge_dst_counts(s, 9, true, 68, 65537) end
    assert_raise ArgumentError, fn -> N.shard_edge_dst_counts(s, 9, :maybe, 34, 0) end
  end

  test "join count: the op table over listed node ids", %{s: s} do
    append!(s, [node(1, 1, 5), node(2, 1, @u64), node(3, 1, 0), edge(4, 1, 2, 9)])
    ids = for id <- [1, 2, 3, 4, 99], into: <<>>, do: <<id::little-64>>
    # Signed and unsigned greater-than part on a field of all ones.
    assert N.shard_join_count_cmp(s, ids, 16, 0, 0) == {:ok, 2}
    assert N.shard_join_count_cmp(s, ids, 16, 6, 0) == {:ok, 1}
    assert N.shard_join_count_cmp(s, ids, 16, 4, 5) == N.shard_join_count_cmp(s, ids, 16, 10, 5)
    assert N.shard_join_count_cmp(s, ids, 16, 11, 5) == {:ok, 2}
    # 17 bytes are two ids; fewer than 8 none.
    assert N.shard_join_count_cmp(s, binary_part(ids, 0, 17), 16, 5, 12345) == {:ok, 2}
    assert N.shard_join_count_cmp(s, <<1, 2, 3>>, 16, 5, 12345) == {:ok, 0}
  end

  test "join count refusals: the op before the offset", %{s: s} do
    assert {:error, "op 12 is not a compare" <> _} = N.shard_join_count_cmp(s, <<1::64>>, 57, 12, 0)
    assert {:error, "field_offset 57 leaves no whole u64" <> _} = N.shard_join_count_cmp(s, <<1::64>>, 57, 11, 0)
    assert_raise ArgumentError, fn -> N.shard_join_count_cmp(s, :ids, 8, 0, 0) end
  end
end
