defmodule PackDamageTest do
  # Colocated packs damaged on a copy: every answer of the damaged copy is the
  # undamaged one's, or the open or the fold refuses. Header figures the file
  # cannot hold are refused at the open; node groups off their header's
  # figures are refused by the fold.
  use ExUnit.Case, async: false

  import Bitwise
  import ShardLogBytes, only: [edge: 3, temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  @kinds [:degree, :degree_out, :wcc, :triangle]

  defp pack!(base, edge8b) do
    if edge8b, do: System.delete_env("KORVEL_EDGE8B"), else: System.put_env("KORVEL_EDGE8B", "0")
    path = "#{base}.#{edge8b}.log"
    {:ok, s} = N.shard_open(path)
    # 60 sources of 10 edges each: 600 edges.
    pairs = for a <- 0..59, k <- 1..10, do: {a, rem(a * 13 + k * 7, 97)}
    bin = IO.iodata_to_binary(for {{a, b}, i} <- Enum.with_index(pairs, 1), do: edge(i, a, b))
    assert {:ok, _} = N.shard_append(s, bin)
    assert {:ok, 600} = N.shard_pack_graph(s)
    N.shard_close(s)
    System.delete_env("KORVEL_EDGE8B")
    File.read!(path <> ".coloc")
  end

  defp answers(path) do
    case N.coloc_open([path]) do
      {:error, _} = e ->
        e

      {:ok, c} ->
        {N.coloc_stats(c), for(k <- @kinds, do: N.coloc_fold(c, k, 0.0, 0, 1_000_000))}
    end
  end

  defp refused?({:error, _}), do: true
  defp refused?({_stats, folds}), do: Enum.any?(folds, &match?({:error, _}, &1))

  # The slots of the node containers, walked group by group from slot 1 (a
  # destination block's first byte may look like a node's).
  defp node_slots(bin, edge8b) do
    x = DerivedDamage.u64_at(bin, 24)

    Stream.unfold(1, fn s ->
      if 64 * s < x and :binary.at(bin, 64 * s) == 0x10 do
        d = DerivedDamage.u64_at(bin, 64 * s + 24)
        {s, s + 1 + if(edge8b, do: div(d + 7, 8), else: d)}
      end
    end)
    |> Enum.to_list()
  end

  setup do
    {:ok, base: temp_base("pack_damage")}
  end

  test "huge fields, wrapped sums, region offsets and bodies: the same answers or a refusal", %{base: base} do
    for asked <- [true, false] do
      good = pack!(base, asked)
      # The form the pack took (its header's EDGE8B bit).
      edge8b = Bitwise.band(:binary.at(good, 0), 2) != 0
      File.write!(base <> ".good", good)
      want = answers(base <> ".good")
      assert {{60, 600}, folds} = want
      refute Enum.any?(folds, &match?({:error, _}, &1))
      x = DerivedDamage.u64_at(good, 24)
      nodes = node_slots(good, edge8b)
      assert length(nodes) == 60, "edge8b #{edge8b}: #{inspect(nodes)}"
      second = Enum.at(nodes, 1)

      must_refuse = [
        {:nodes_huge, DerivedDamage.u64(good, 16, 0xFFFFFFFFFFFFFFFF)},
        {:nodes_wrap, DerivedDamage.u64(good, 16, 0xFFFFFFFFFFFFFFFF - 59 + 300)},
        {:edges_huge, DerivedDamage.u64(good, 32, 1 <<< 62)},
        {:region_huge, DerivedDamage.u64(good, 24, 0xFFFFFFFFFFFFFFFF)},
        {:region_past_end, DerivedDamage.u64(good, 24, x + 4096)},
        {:region_unaligned, DerivedDamage.u64(good, 24, x - 64)},
        {:degree_huge, DerivedDamage.u64(good, 64 * second + 24, 1 <<< 40)},
        {:degree_more, DerivedDamage.u64(good, 64 * second + 24, 11)},
        {:degree_less, DerivedDamage.u64(good, 64 * second + 24, 9)},
        {:node_zeroed, DerivedDamage.put(good, 64 * second, :binary.copy(<<0>>, 64))},
        {:body_page_zeroed, DerivedDamage.put(good, 4096, :binary.copy(<<0>>, 4096))},
        {:cut, binary_part(good, 0, x - 4096)}
      ]

      for {name, bin} <- must_refuse do
        path = "#{base}.#{edge8b}.#{name}"
        File.write!(path, bin)
        got = answers(path)
        assert refused?(got), "#{name} (edge8b #{edge8b}) answered #{inspect(got)}"
      end

      # The edge containers carry their source: one moved to another node's
      # group is refused too.
      unless edge8b do
        bin = DerivedDamage.u64(good, 64 * (second + 1) + 16, 59)
        File.write!(base <> ".src", bin)
        assert refused?(answers(base <> ".src"))
      end

      # Any figure of the header, any degree, and (container form) any
      # edge's source set huge: the undamaged copy's answers, or a refusal.
      sources = if edge8b, do: [], else: for(s <- 1..(div(x, 64) - 1), s not in nodes, :binary.at(good, 64 * s) == 0x20, do: 64 * s + 16)
      for at <- Enum.concat([[16, 24, 32, 40, 48], Enum.map(nodes, &(64 * &1 + 24)), Enum.take_every(sources, 7)]) do
        path = "#{base}.#{edge8b}.at#{at}"
        File.write!(path, DerivedDamage.u64(good, at, 0xFFFFFFFFFFFFFFFF))
        got = answers(path)
        assert got == want or refused?(got), "u64 at #{at} (edge8b #{edge8b}) answered #{inspect(got)}"
      end
    end
  end
end
