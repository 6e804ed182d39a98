defmodule ModelsGemmaCellsTest do
  # The Gemma cell entries through the VM over synthetic CELL reads of the
  # full geometry (pooled weights, see GemmaCells): the catalogue, a token
  # through all thirty layers and the head, the co-access take, the refusal
  # texts of the entries, badarg on terms of the wrong shape, and the stage
  # timing switch in child VMs.
  use ExUnit.Case, async: false

  alias Models.Native, as: M

  setup_all do
    TinyModels.install_pool!()
    {:ok, model: GemmaCells.model(30)}
  end

  test "the catalogue names the items of a step" do
    assert M.gemma_cells_layer_items(5) == Enum.to_list(100..118)
    assert length(M.gemma_cells_layer_items(4)) == 20
    assert M.gemma_cells_layer_items(30) == []
    assert M.gemma_cells_expert_items(1, [3, 0]) == [725, 728]
    assert M.gemma_cells_expert_items(29, [127]) == [4436]
    assert M.gemma_cells_head_items() == {596, 595}
    for l <- [0, 5, 6, 29], do: assert(M.gemma_cells_layer_items(l) == Enum.sort(layer_items_closed(l)))
    assert_raise ArgumentError, fn -> M.gemma_cells_layer_items(-1) end
    assert_raise ArgumentError, fn -> M.gemma_cells_expert_items(1, [:x]) end
  end

  defp layer_items_closed(l) do
    for s <- 0..19, not (rem(l, 6) == 5 and s == 3), do: l * 20 + s - div(l, 6) - if(rem(l, 6) == 5 and s > 3, do: 1, else: 0)
  end

  test "one token through thirty layers and the head, the same on two sessions", %{model: b} do
    s1 = M.gemma_cells_session_new(11, 22, 0, true)
    s2 = M.gemma_cells_session_new(nil, nil, 1000, true)
    {next1, routed1} = GemmaCells.run_token(b, s1, 4242, 0, 30)
    {next2, routed2} = GemmaCells.run_token(b, s2, 4242, 0, 30)
    assert next1 == next2 and routed1 == routed2
    assert next1 in 0..262_143
    for experts <- routed1 do
      assert length(experts) == 8 and length(Enum.uniq(experts)) == 8
      assert Enum.all?(experts, &(&1 in 0..127))
    end

    # A second token at position 1 continues the caches.
    {next3, _} = GemmaCells.run_token(b, s1, next1, 1, 30)
    assert next3 in 0..262_143

    {:ok, {records, 0}} = M.gemma_cells_coaccess_take(s1)
    triples = for <<a::little-64, b::little-64, k::little-64 <- records>>, do: {a, b, k}
    assert rem(byte_size(records), 24) == 0
    assert triples == Enum.sort(Enum.uniq(triples))
    [e0, e1 | _] = hd(routed1)
    assert {min(597 + e0, 597 + e1), max(597 + e0, 597 + e1), 4} in triples
    assert {22, 597 + e0, 6} in triples and {11, 597 + e0, 7} in triples
    [l0, l1 | _] = routed1
    assert {597 + hd(l0), 597 + 128 + hd(l1), 5} in triples
    assert M.gemma_cells_coaccess_take(s1) == {:ok, {<<>>, 0}}

    {:ok, {records2, 0}} = M.gemma_cells_coaccess_take(s2)
    assert Enum.all?(for(<<a::little-64, _::little-64, k::little-64 <- records2>>, do: {a, k}), fn {a, k} ->
             k in [4, 5] and a >= 1597
           end)
  end

  test "a switched-off fold answers nothing; a session term of another shape is badarg", %{model: b} do
    s = M.gemma_cells_session_new(nil, 5, 0, false)
    {data, map, items} = GemmaCells.embed_read(b, 3)
    {:ok, {}} = M.gemma_wc_token_begin_cells(s, 3, 0, data, map, items, GemmaCells.row_groups())
    {data, map, items} = GemmaCells.layer_read(b, 0)
    {:ok, {_, nm}} = M.gemma_wc_layer_pre_cells(s, 0, data, map, items)
    assert byte_size(nm) == 11264
    assert M.gemma_cells_coaccess_take(s) == {:ok, {<<>>, 0}}
    assert_raise ArgumentError, fn -> M.gemma_cells_session_new(:undefined, nil, 0, true) end
    assert_raise ArgumentError, fn -> M.gemma_cells_session_new(nil, nil, 0, :yes) end
    assert_raise ArgumentError, fn -> M.gemma_cells_coaccess_take(make_ref()) end
  end

  test "a refused layer pre folds nothing and can be run again", %{model: b} do
    s = M.gemma_cells_session_new(nil, nil, 0, true)
    {data, map, items} = GemmaCells.embed_read(b, 3)
    {:ok, {}} = M.gemma_wc_token_begin_cells(s, 3, 0, data, map, items, GemmaCells.row_groups())
    up = GemmaCells.item(5, "ffn_up.weight")
    {data, map, _} = GemmaCells.layer_read(b, 5)
    {_, map_missing, missing} = GemmaCells.read(b, M.gemma_cells_layer_items(5) -- [up])
    assert M.gemma_wc_layer_pre_cells(s, 5, data, map_missing, missing) ==
             {:error, "bin_cells: `blk.5.ffn_up.weight` (item #{up}) is not in this call's read"}
    assert M.gemma_cells_coaccess_take(s) == {:ok, {<<>>, 0}}
    s = M.gemma_cells_session_new(nil, nil, 0, true)
    {edata, emap, eitems} = GemmaCells.embed_read(b, 3)
    {:ok, {}} = M.gemma_wc_token_begin_cells(s, 3, 0, edata, emap, eitems, GemmaCells.row_groups())
    assert {:error, _} = M.gemma_wc_layer_pre_cells(s, 5, data, map_missing, missing)
    {_, _, items} = GemmaCells.layer_read(b, 5)
    assert {:ok, {experts, _}} = M.gemma_wc_layer_pre_cells(s, 5, data, map, items)
    {:ok, {records, 0}} = M.gemma_cells_coaccess_take(s)
    assert byte_size(records) == 28 * 24 and length(experts) == 8
  end

  test "the steps answer their refusal texts and raise badarg on wrong shapes", %{model: b} do
    s = M.gemma_cells_session_new(nil, nil, 0, true)
    {data, map, items} = GemmaCells.embed_read(b, 3)
    rg = GemmaCells.row_groups()
    short_map = binary_part(map, 0, 12)
    assert M.gemma_wc_token_begin_cells(s, 3, 0, data, short_map, items, rg) ==
             {:error, "map: 12 B is not a whole number of u64-LE words"}
    assert M.gemma_wc_token_begin_cells(s, 2 ** 32 + 5, 0, data, map, items, rg) ==
             {:error, "embed 4294967301: a token number past 32 bits"}
    assert {:error, "embed 262144: bin_cells: " <> _} = M.gemma_wc_token_begin_cells(s, 262_144, 0, data, map, items, rg)
    assert_raise ArgumentError, fn -> M.gemma_wc_token_begin_cells(s, 3, 0, data, map, items, {1, 2}) end
    assert_raise ArgumentError, fn -> M.gemma_wc_token_begin_cells(s, -3, 0, data, map, items, rg) end

    {data, map, items} = GemmaCells.layer_read(b, 0)
    assert M.gemma_wc_layer_pre_cells(s, 0, data, map, binary_part(items, 0, 7)) ==
             {:error, "items: 7 B is not a whole number of u64-LE words"}
    assert {:error, "wc_layer_pre: the residual holds 0 values" <> _} = M.gemma_wc_layer_pre_cells(s, 0, data, map, items)
    assert_raise ArgumentError, fn -> M.gemma_wc_layer_pre_cells(:s, 0, data, map, items) end

    assert M.gemma_wc_layer_post_cells(s, 0, <<>>, data, map, items) ==
             {:error, "layer_post: des is 0 B, not a whole number of HID f32 vectors"}
    assert M.gemma_wc_layer_post_cells(s, 0, :binary.copy(<<0>>, 11265), data, map, items) ==
             {:error, "layer_post: des is 11265 B, not a whole number of HID f32 vectors"}
    assert M.gemma_wc_layer_post_cells(s, 0, :binary.copy(<<0>>, 11264), data, map, items) ==
             {:error, "wc_layer_post: layer 0 != staged 18446744073709551615"}
    assert_raise ArgumentError, fn -> M.gemma_wc_layer_post_cells(s, 0, [1], data, map, items) end

    {edata, emap, eitems} = GemmaCells.expert_read(b, 0, [1, 2])
    assert M.gemma_moe_partials_cells(0, :binary.copy(<<0>>, 2815 * 4), [1, 2], edata, emap, eitems) ==
             {:error, "moe_partials nm: 11260 B, expected 11264 (2816 f32 LE)"}
    assert {:ok, des} = M.gemma_moe_partials_cells(0, :binary.copy(<<0>>, 11264), [1, 2], edata, emap, eitems)
    assert byte_size(des) == 2 * 11264
    assert M.gemma_moe_partials_cells(0, :binary.copy(<<0>>, 11264), [], edata, emap, eitems) == {:ok, <<>>}
    assert {:error, "bin_cells: `expert` (item 600) is not in this call's read"} =
             M.gemma_moe_partials_cells(0, :binary.copy(<<0>>, 11264), [3], edata, emap, eitems)
    assert_raise ArgumentError, fn -> M.gemma_moe_partials_cells(0, <<>>, [1, :x], edata, emap, eitems) end
    {data, map, items} = GemmaCells.embed_read(b, 3)
    assert M.gemma_wc_token_begin_cells(s, 3, 0, data, map, items, {1_000_000, 4096, 0}) ==
             {:error, "embed 3: bin_cells: row groups of zero rows or zero row bytes"}
    # A triple claiming more rows per group than the groups hold: the row past
    # them is refused with a text.
    {data, map, items} = GemmaCells.embed_read(b, 70)
    assert M.gemma_wc_token_begin_cells(s, 70, 0, data, map, items, {1_000_000, 4096, 128}) ==
             {:error, "embed 70: bin_cells: `token_embd.weight` row 70 is row 70 of item 1000000, which holds 64"}

    # An expert cell without its down matrix aborts the call, not the VM.
    one_sub = GemmaCells.real(b, GemmaCells.expert_item(0, 9), [{2, 1408, 5632, [1408, 2816], :binary.copy(<<0>>, 1408 * 5632)}])
    {odata, omap, oitems} = GemmaCells.read(GemmaCells.seal(one_sub), [GemmaCells.expert_item(0, 9)])
    assert_raise ErlangError, ~r/nif_panicked/, fn ->
      M.gemma_moe_partials_cells(0, :binary.copy(<<0>>, 11264), [9], odata, omap, oitems)
    end
    assert {:ok, _} = M.gemma_moe_partials_cells(0, :binary.copy(<<0>>, 11264), [1, 2], edata, emap, eitems)

    {hdata, hmap, hitems} = GemmaCells.read(b, [596])
    assert {:error, "bin_cells: `token_embd.weight`'s 4096 row groups are not all in this call's read"} =
             M.gemma_wc_finish_cells(s, hdata, hmap, hitems, rg)
    assert_raise ArgumentError, fn -> M.gemma_wc_finish_cells(s, hdata, hmap, hitems, :none) end
  end

  @child """
  {run, query, abi} = OrvaneCore.Shard.Native.pool_entry()
  {:ok, _} = Models.Native.install_engine_pool(run, query, abi)
  b = GemmaCells.model(1)
  s = Models.Native.gemma_cells_session_new(nil, nil, 0, true)
  {data, map, items} = GemmaCells.embed_read(b, 3)
  {:ok, {}} = Models.Native.gemma_wc_token_begin_cells(s, 3, 0, data, map, items, GemmaCells.row_groups())
  {data, map, items} = GemmaCells.layer_read(b, 0)
  {:ok, {experts, nm}} = Models.Native.gemma_wc_layer_pre_cells(s, 0, data, map, items)
  {ed, em, ei} = GemmaCells.expert_read(b, 0, experts)
  {:ok, des} = Models.Native.gemma_moe_partials_cells(0, nm, experts, ed, em, ei)
  {:ok, {}} = Models.Native.gemma_wc_layer_post_cells(s, 0, des, data, map, items)
  {on, list} = Models.Native.gemma_cells_timing_take()
  {on, Map.new(list), Models.Native.gemma_cells_timing_take()}
  """

  test "stage timing is on exactly for KORVEL_TIMING=1, read once per VM" do
    {true, ns, {true, again}} = ShardChild.answer(@child, [{"KORVEL_TIMING", "1"}])
    assert Map.keys(ns) |> Enum.sort() ==
             Enum.sort(~w(attn_ns dense_ns glue_ns head_ns head_view_ns moe_router_ns moe_view_ns moe_compute_ns
                          moe_combine_ns))
    for k <- ~w(attn_ns dense_ns glue_ns moe_router_ns moe_view_ns moe_compute_ns moe_combine_ns),
        do: assert(ns[k] > 0, k)
    assert ns["head_ns"] == 0
    assert Enum.all?(again, fn {_, v} -> v == 0 end)

    for v <- ["true", "01", " 1", nil] do
      {false, ns, _} = ShardChild.answer(@child, [{"KORVEL_TIMING", v}])
      assert Enum.all?(ns, fn {_, v} -> v == 0 end), inspect(v)
    end
  end
end
