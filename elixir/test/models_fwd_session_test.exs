defmodule ModelsFwdSessionTest do
  # The forward session through the VM: a tiny qwen3 model written by the test
  # as config.json + safetensors and read back from disk, decoded by the step
  # NIFs and by fwd_run/5 against a double-precision reference written in the
  # test support; the order texts, close, timing and every NIF's bad argument.
  use ExUnit.Case, async: false

  alias Models.Native, as: M

  setup_all do
    TinyModels.install_pool!()
  end

  setup do
    tensors = TinyModels.qwen3_tensors(3)
    {config, read} = TinyModels.written_qwen3!("fwd_session_test", tensors)
    {:ok, spec} = M.fwd_spec(config, nil, nil, nil, Map.keys(read))
    %{spec: spec, tensors: tensors, grids: TinyModels.grids(read)}
  end

  defp floats(bin), do: for(<<f::float-little-32 <- bin>>, do: f)

  defp step_pass(s, texts, grids, begin?) do
    answer = if begin?, do: M.fwd_begin(s, texts, grids), else: M.fwd_continue(s, texts, grids)
    assert answer == {:ok, texts |> Enum.map(&length/1) |> Enum.sum()}
    for l <- 0..1, do: assert(M.fwd_layer(s, l, grids) == :done)
    M.fwd_finish(s, grids, {:logits_of, Enum.to_list(0..63)})
  end

  test "the step NIFs decode the reference's logits and tokens", %{spec: spec, tensors: t, grids: g} do
    texts = [[3, 17, 41, 5], [60, 2, 9]]
    assert {:ok, s, 2} = M.fwd_session(spec, 2, [])
    assert {:ok, bin} = step_pass(s, texts, g, true)
    got = floats(bin)
    want = TinyModels.qwen3_reference(t, texts) |> List.flatten()
    assert length(got) == 128

    for {a, b} <- Enum.zip(got, want) do
      assert abs(a - b) <= 2.0e-3 * (1 + abs(b)), "#{a} vs #{b}"
    end

    # Greedy ids where the top-2 gap is wider than the tolerance.
    assert {:ok, ids} = M.fwd_finish(s, g, {:sample, nil})

    for {id, logits} <- Enum.zip(ids, TinyModels.qwen3_reference(t, texts)) do
      [a, b | _] = Enum.sort(logits, :desc)
      if a - b > 1.0e-2, do: assert(id == Enum.find_index(logits, &(&1 == a)))
    end

    assert {:ok, :closed} = M.fwd_close(s)
  end

  test "fwd_run/5 answers what the steps answer, bit for bit, prefill and decode", %{spec: spec, grids: g} do
    pick = {:logits_of, Enum.to_list(0..63)}
    {:ok, a, _} = M.fwd_session(spec, 1, [])
    {:ok, b, _} = M.fwd_session(spec, 1, [])
    {:ok, c, _} = M.fwd_session(spec, 1, [])
    assert {:ok, _} = prefill = M.fwd_run(b, [[7, 8, 9]], 0, g, pick)
    assert step_pass(a, [[7, 8, 9]], g, true) == prefill
    # One token at a time ends where the prefill of three ended.
    assert {:ok, _} = M.fwd_run(c, [[7]], 0, g, pick)
    assert {:ok, _} = M.fwd_run(c, [[8]], 0, g, pick)
    assert M.fwd_run(c, [[9]], 0, g, pick) == prefill
    assert M.fwd_run(b, [[4]], 0, g, pick) == step_pass(a, [[4]], g, false)
    # Greedy decoding through fwd_run/5 agrees with the step NIFs.
    {:ok, d, _} = M.fwd_session(spec, 1, [])
    {:ok, e, _} = M.fwd_session(spec, 1, [])
    {:ok, [t1]} = M.fwd_run(d, [[1, 2, 3]], 0, g, {:sample, nil})
    assert step_pass(e, [[1, 2, 3]], g, true) |> elem(0) == :ok
    assert M.fwd_finish(e, g, {:sample, nil}) == {:ok, [t1]}
    {:ok, [t2]} = M.fwd_run(d, [[t1]], 0, g, {:sample, nil})
    step_pass(e, [[t1]], g, false)
    assert M.fwd_finish(e, g, {:sample, nil}) == {:ok, [t2]}
  end

  test "a MoE layer's experts run on exactly what their need list names" do
    tensors = TinyModels.gemma4_moe_tensors(23)
    names = Map.keys(tensors)
    {:ok, spec} = M.fwd_spec(TinyModels.gemma4_moe_config(), nil, nil, nil, names)
    all = TinyModels.grids(tensors)
    experts = Enum.filter(names, &String.contains?(&1, ".experts."))
    layer_grids = TinyModels.grids(tensors, names -- experts)
    pick = {:logits_of, Enum.to_list(0..63)}
    {:ok, whole, _} = M.fwd_session(spec, 1, [])
    assert {:ok, _} = want = M.fwd_run(whole, [[4, 50, 17]], 0, all, pick)

    {:ok, s, 2} = M.fwd_session(spec, 1, [])
    assert M.fwd_begin(s, [[4, 50, 17]], layer_grids) == {:ok, 3}

    for l <- 0..1 do
      assert {:need, list} = M.fwd_layer(s, l, layer_grids)
      stem = "model.language_model.layers.#{l}."
      listed = Enum.map(list, &elem(&1, 0))
      # Each tensor whole, the layer tensors the step reads after the experts.
      for {n, runs} <- list, do: assert(runs == [{0, tensors[n].rows}], n)
      for n <- ~w(router.per_expert_scale pre_feedforward_layernorm.weight mlp.down_proj.weight
                  post_feedforward_layernorm.weight layer_scalar),
          do: assert((stem <> n) in listed, n)
      assert M.fwd_experts(s, l, TinyModels.grids(tensors, listed)) == :done
    end

    assert M.fwd_finish(s, layer_grids, pick) == want
  end

  test "the order machine answers its texts; a failed step poisons, a refusal does not", %{spec: spec, grids: g} do
    {:ok, s, 2} = M.fwd_session(spec, 1, [])
    assert M.fwd_layer(s, 0, g) == {:error, "fwd_order: layer before begin"}
    assert M.fwd_experts(s, 0, g) == {:error, "fwd_order: experts before begin"}
    assert M.fwd_finish(s, g, {:sample, nil}) == {:error, "fwd_order: finish before begin"}
    assert M.fwd_continue(s, [[1]], g) == {:error, "fwd_order: continue before begin"}
    assert M.fwd_run(s, [[1]], 1, g, {:sample, nil}) == {:error, "fwd_order: fwd_run from a later layer before begin"}
    assert M.fwd_begin(s, [[1], [2]], g) == {:error, "fwd_invalid: 2 texts for a session of 1"}
    assert M.fwd_begin(s, [[]], g) == {:error, "fwd_invalid: an empty text"}
    assert M.fwd_begin(s, [[64]], g) == {:error, "fwd_invalid: token 64 >= vocab 64"}
    assert M.fwd_begin(s, [[1, 2]], g) == {:ok, 2}
    assert M.fwd_begin(s, [[1]], g) == {:error, "fwd_order: begin twice"}
    assert M.fwd_layer(s, 1, g) == {:error, "fwd_order: layer 1, expected 0"}
    assert M.fwd_finish(s, g, {:sample, nil}) == {:error, "fwd_order: finish after 0 of 2 layers"}
    assert M.fwd_continue(s, [[1]], g) == {:error, "fwd_order: a continuation after 0 of 2 layers"}
    assert M.fwd_experts(s, 0, g) == {:error, "fwd_order: experts for layer 0 with nothing pending"}
    assert M.fwd_layer(s, 0, g) == :done
    # A missing weight fails the step and poisons the session for good.
    short = Enum.reject(g, fn {n, _, _, _, _, _, _} -> n == "model.layers.1.mlp.up_proj.weight" end)
    assert M.fwd_layer(s, 1, short) == {:error, "grid_missing: model.layers.1.mlp.up_proj.weight"}
    poisoned = "fwd_poisoned: an earlier step failed; open a new session"
    assert M.fwd_layer(s, 1, g) == {:error, poisoned}
    assert M.fwd_experts(s, 1, g) == {:error, poisoned}
    assert M.fwd_finish(s, g, {:sample, nil}) == {:error, poisoned}
    assert M.fwd_continue(s, [[1]], g) == {:error, poisoned}
    assert M.fwd_close(s) == {:ok, :closed}
    assert M.fwd_close(s) == {:ok, :already_closed}
    assert M.fwd_layer(s, 1, g) == {:error, "fwd_order: the session is closed"}
    assert M.fwd_timing(s) == []
  end

  test "finish picks and their refusals", %{spec: spec, grids: g} do
    {:ok, s, _} = M.fwd_session(spec, 2, [])
    {:ok, _} = step_pass(s, [[4], [5]], g, true)
    # A continuation that feeds text 1 only answers text 1's row.
    assert M.fwd_continue(s, [[], [6]], g) == {:ok, 1}
    for l <- 0..1, do: assert(M.fwd_layer(s, l, g) == :done)
    assert {:ok, <<_::32>>} = M.fwd_finish(s, g, {:logits_of, [3]})
    assert {:ok, bin} = M.fwd_finish(s, g, {:logits_of, [5, 5, 2]})
    [a, b, c] = floats(bin)
    assert a == b and a != c
    assert M.fwd_finish(s, g, {:logits_of, []}) == {:error, "fwd_invalid: logits_of no ids"}
    assert M.fwd_finish(s, g, {:logits_of, [64]}) == {:error, "fwd_invalid: id 64 >= vocab 64"}
    assert M.fwd_finish(s, g, {:logits_of, [-1]}) == {:error, "fwd_invalid: {:logits_of, ids} with ids [-1]"}
    assert M.fwd_finish(s, g, {:sample, true}) == {:error, "fwd_component_not_built: grammar-constrained sampling"}
    assert M.fwd_finish(s, g, {:top, 3}) == {:error, "fwd_invalid: pick {top,3}"}
    assert M.fwd_finish(s, g, :begin) == {:error, "fwd_invalid: pick 'begin'"}
    assert M.fwd_finish(s, g, {:embed, 8}) ==
             {:error, "fwd_invalid: {:embed, dims} on a model without a pooling config (MODEL_RED no pooling config)"}

    # The head named with only the asked rows, as fwd_names/2 names it.
    [{"model.norm.weight", nil}, {"lm_head.weight", [2, 5]}] = M.fwd_names(spec, {:finish_ids, [5, 2]})
    {_, head, _, rb, _, _, _} = Enum.find(g, &(elem(&1, 0) == "lm_head.weight"))
    sub = {"lm_head.weight", binary_part(head, 2 * rb, rb) <> binary_part(head, 5 * rb, rb), 2, rb, rb, <<2::little-32, 5::little-32>>, :bf16}
    g2 = [sub | Enum.reject(g, &(elem(&1, 0) == "lm_head.weight"))]
    assert {:ok, whole} = M.fwd_finish(s, g, {:logits_of, [5, 2]})
    assert M.fwd_finish(s, g2, {:logits_of, [5, 2]}) == {:ok, whole}
  end

  test "fwd_timing/1 reports the stages, the byte tallies and the counters", %{spec: spec, grids: g} do
    {:ok, s, _} = M.fwd_session(spec, 1, [])
    assert M.fwd_timing(s) == []
    {:ok, _} = M.fwd_run(s, [[1, 2]], 0, g, {:sample, nil})
    entries = M.fwd_timing(s)
    names = Enum.map(entries, &elem(&1, 0))
    assert "begin (embed rows + PLE)" in names
    assert "bytes: mlp: dense" in names
    assert Enum.take(names, -8) == ~w(fused_fans fused_matrices kernel_tile_calls kernel_f32widen_calls) ++
             ["kernel_tile: tile-fma/kc1024", "mx_stage_simd_calls", "mx_stage_scalar_calls", "mx_tile_calls"]
    assert Enum.at(entries, -4) == {"kernel_tile: tile-fma/kc1024", 1}
  end

  test "a two-rank begin over a cut model answers this rank's embedding part", %{grids: g} do
    {:ok, spec} = M.fwd_spec(TinyModels.qwen3_config(), nil, nil, ~S({"tp_cut":true}), [])
    # The 64-token vocabulary is one 128-row group, which falls to rank 1.
    {:ok, r0, _} = M.fwd_session(spec, 1, [{:tp, {0, 2}}])
    {:ok, r1, _} = M.fwd_session(spec, 1, [{:tp, {1, 2}}])
    assert M.fwd_begin(r0, [[1, 2, 3]], g) == {:exchange, :embed, <<>>}
    assert {:exchange, :embed, part} = M.fwd_begin(r1, [[1, 2, 3]], g)
    assert byte_size(part) == 3 * 32 * 4
    assert M.fwd_layer(r1, 0, g) == {:error, "fwd_order: layer 0 while the exchange Embed is pending"}
    assert M.fwd_finish(r1, g, {:sample, nil}) == {:error, "fwd_order: finish while the exchange Embed is pending"}
  end

  test "fwd_session/3 reads the tp option; every entry raises badarg on a wrong shape", %{spec: spec, grids: g} do
    assert M.fwd_session(spec, 0, [{:tp, :bad}]) == {:error, "fwd_invalid: a session of 0 texts"}
    assert {:ok, _, 2} = M.fwd_session(spec, 1, [{:tp, {1, 2}}, 7])
    assert M.fwd_session(spec, 1, [{:tp, {2, 2}}]) == {:error, "fwd_invalid: tp {2, 2}"}
    assert M.fwd_session(spec, 1, [{:tp, [1, 2]}]) == {:error, "fwd_invalid: tp [1,2] (expected {rank, size})"}
    {:ok, two, _} = M.fwd_session(spec, 1, [{:tp, {0, 2}}])
    assert M.fwd_begin(two, [[1]], g) ==
             {:error,
              "fwd_invalid: a session of 2 ranks over a model the ingest did not cut (no korvel_tp_cut: its tensors are not stored as groups)"}
    assert M.fwd_run(two, [[1]], 0, g, {:sample, nil}) ==
             {:error, "fwd_run_tp: rank 0 of 2 has no TP window (fwd_window/4 after the links are up): the stage loop serves it"}

    {:ok, s, _} = M.fwd_session(spec, 1, [])
    bad = make_ref()
    assert_raise ArgumentError, fn -> M.fwd_session(bad, 1, []) end
    assert_raise ArgumentError, fn -> M.fwd_begin(s, [[-1]], g) end
    assert_raise ArgumentError, fn -> M.fwd_continue(s, :texts, g) end
    assert_raise ArgumentError, fn -> M.fwd_layer(s, -1, g) end
    assert_raise ArgumentError, fn -> M.fwd_experts(s, 0, [{"a", <<>>}]) end
    assert_raise ArgumentError, fn -> M.fwd_finish(bad, g, {:sample, nil}) end
    assert_raise ArgumentError, fn -> M.fwd_run(s, [[1]], 0, [{"a", <<>>, 1, 2, 2, 5, :bf16}], {:sample, nil}) end
    assert_raise ArgumentError, fn -> M.fwd_close(:session) end
    assert_raise ArgumentError, fn -> M.fwd_timing(:session) end
    # Step-term refusals of a well-shaped term.
    assert M.fwd_begin(s, [[1]], [{"w", <<0::64>>, 2, 6, 8, nil, :f32}]) ==
             {:error, "grid_shape: w: an F32 value's row_bytes 6 is not a multiple of 4"}
    assert M.fwd_begin(s, [[1]], [{"w", <<0::104>>, 2, 6, 8, nil, :u8}]) == {:error, "grid_short: w: 13 B for 2 rows at stride 8"}
    assert M.fwd_begin(s, [[1]], [{"w", <<0::64>>, 2, 4, 4, <<3::little-32, 3::little-32>>, :bf16}]) ==
             {:error, "grid_ids: w: 2 ids for 2 rows, or not strictly ascending"}
    assert M.fwd_begin(s, [[1]], [{"w", <<0::64>>, 2, 4, 4, <<3, 0>>, :bf16}]) ==
             {:error, "grid: tensor w: ids binary is 2 B, not a multiple of 4 (u32 LE)"}
    assert M.fwd_begin(s, [[1]], [{"w", <<0::64>>, 2, 4, 4, nil, :F32}]) ==
             {:error, "grid: tensor w: elem :F32 is not a grid element (bf16 | f32 | u8 | mxfp4x16 | e8m0x8 | fp8e4m3x8 | bf16e4)"}
    # Each term's elem is its own, whatever the terms before it named.
    a = {"a", <<0::64>>, 2, 4, 4, nil, :bf16}
    assert M.fwd_begin(s, [[1]], [a, {"b", <<0::128>>, 2, 6, 8, nil, :f32}]) ==
             {:error, "grid_shape: b: an F32 value's row_bytes 6 is not a multiple of 4"}
    assert M.fwd_begin(s, [[1]], [a, a, {"w", <<0::64>>, 2, 4, 4, nil, :F32}, a]) ==
             {:error, "grid: tensor w: elem :F32 is not a grid element (bf16 | f32 | u8 | mxfp4x16 | e8m0x8 | fp8e4m3x8 | bf16e4)"}
    assert M.fwd_begin(s, [[1]], [a, {"w", <<0::64>>, 2, 4, 4, nil, "bf16"}]) ==
             {:error, "grid: tensor w: elem is not an atom (the door states the stored element)"}
    assert M.fwd_begin(s, [[1]], [{"c", <<0::128>>, 2, 8, 8, nil, :f32}, {"d", <<0::64>>, 2, 6, 8, nil, :bf16}]) ==
             {:error, "grid_short: d: 8 B for 2 rows at stride 8"}
  end
end
