defmodule ModelsFwdSpecTest do
  # The spec entries through the VM: fwd_spec/5 over hand-written configs of
  # the six families, then the name, count and size queries on the spec.
  use ExUnit.Case, async: true

  alias Models.Native, as: M

  @qwen3 ~S({"model_type":"qwen3","hidden_act":"silu","hidden_size":64,"num_hidden_layers":2,
   "num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,"rms_norm_eps":1e-6,"rope_theta":1000000,
   "intermediate_size":128,"vocab_size":1000,"tie_word_embeddings":false})

  @qwen4 ~S({"model_type":"qwen4_exp","text_config":{"model_type":"qwen4_exp_text","hidden_act":"silu",
   "output_gate_type":"sigmoid","hidden_size":64,"num_hidden_layers":2,"rms_norm_eps":1e-6,"num_attention_heads":4,
   "num_key_value_heads":2,"head_dim":16,"rope_parameters":{"rope_theta":10000,"partial_rotary_factor":0.25},
   "hc_count":2,"hc_lowrank":4,"indexer_budget":2048,"indexer_compress_ratio":4,
   "layer_types":["linear_attention","full_attention"],"linear_num_key_heads":2,"linear_num_value_heads":4,
   "linear_key_head_dim":8,"linear_value_head_dim":8,"linear_conv_kernel_dim":4,"num_experts":8,
   "num_experts_per_tok":2,"moe_intermediate_size":32,"shared_expert_intermediate_size":64,"ple_layer_ids":[1],
   "eos_token_id":7,"ngram_size":3,"heads_per_ngram":2,"ngram_vocab_size_base":10,"vocab_size":1000,
   "make_ngram_vocab_size_divisible_by":4,"split_ngram_parts":4}})

  @gemma4 ~S({"model_type":"gemma4","text_config":{"hidden_activation":"gelu_pytorch_tanh","hidden_size":64,
   "num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,"global_head_dim":32,
   "rms_norm_eps":1e-6,"sliding_window":512,"vocab_size":1000,"intermediate_size":128,
   "layer_types":["sliding_attention","full_attention"],"rope_parameters":{"sliding_attention":{"rope_theta":10000},
   "full_attention":{"rope_theta":1000000}}}})

  @emb_gemma ~S({"model_type":"embedding_gemma2","text_config":{"hidden_size":64,"num_hidden_layers":2,
   "num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,"rms_norm_eps":1e-6,"sliding_window":256,
   "intermediate_size":128,"hidden_size_per_layer_input":8,"embedding_dim":32,"vocab_size":1000,
   "hidden_activation":"gelu_pytorch_tanh","layer_types":["sliding_attention","full_attention"],
   "rope_parameters":{"sliding_attention":{"rope_theta":10000},"full_attention":{"rope_theta":1000000}}}})

  @mistral4 ~S({"model_type":"mistral4","hidden_act":"silu","n_group":1,"topk_group":1,"routed_scaling_factor":1.0,
   "hidden_size":64,"num_hidden_layers":3,"rms_norm_eps":1e-6,"qk_nope_head_dim":16,"qk_rope_head_dim":8,
   "v_head_dim":16,"rope_parameters":{"rope_theta":10000},"num_attention_heads":4,"kv_lora_rank":16,
   "n_shared_experts":0,"n_routed_experts":8,"num_experts_per_tok":2,"moe_intermediate_size":32,
   "first_k_dense_replace":1,"intermediate_size":128,"vocab_size":1000})

  @kimi ~S({"model_type":"kimi_linear","hidden_act":"situ","moe_router_activation_func":"sigmoid",
   "topk_method":"noaux_tc","num_expert_group":1,"topk_group":1,"moe_layer_freq":1,"mla_use_nope":true,
   "hidden_size":64,"num_hidden_layers":2,"rms_norm_eps":1e-6,"linear_attn_config":{"kda_layers":[1],
   "full_attn_layers":[2],"num_heads":4,"head_dim":16,"short_conv_kernel_size":4},"qk_nope_head_dim":16,
   "qk_rope_head_dim":8,"v_head_dim":16,"num_attention_heads":4,"kv_lora_rank":16,"activation_situ_beta":1.0,
   "activation_situ_linear_beta":2.0,"moe_intermediate_size":32,"num_shared_experts":0,"num_experts":8,
   "num_experts_per_token":2,"routed_scaling_factor":2.5,"first_k_dense_replace":0,"attn_res_block_size":2,
   "vocab_size":1000})

  defp spec!(config, pooling \\ nil, korvel \\ nil, names \\ []) do
    assert {:ok, spec} = M.fwd_spec(config, pooling, nil, korvel, names)
    assert is_reference(spec)
    spec
  end

  test "fwd_spec/5 builds a spec for each of the six families" do
    for {config, pooling} <- [
          {@qwen3, nil},
          {@qwen4, nil},
          {@gemma4, nil},
          {@emb_gemma, ~S({"pooling_mode":"mean"})},
          {@mistral4, nil},
          {@kimi, nil}
        ] do
      spec = spec!(config, pooling)
      assert [{name, :call_ids} | _] = M.fwd_names(spec, :begin)
      assert String.ends_with?(name, "embed_tokens.weight")
    end
  end

  test "fwd_spec/5 answers the builder's refusal and raises badarg on a wrong shape" do
    assert M.fwd_spec("[1]", nil, nil, nil, []) == {:error, "MODEL_RED config.json: no model_type"}
    assert M.fwd_spec(~S({"model_type":"llama"}), nil, nil, nil, []) ==
             {:error, "MODEL_RED unsupported_model_type llama"}
    assert M.fwd_spec(@emb_gemma, nil, "Normalize", nil, []) ==
             {:error, "MODEL_RED embedding_gemma2: an embedder needs its 1_Pooling/config.json"}

    assert_raise ArgumentError, fn -> M.fwd_spec(@qwen3, 5, nil, nil, []) end
    assert_raise ArgumentError, fn -> M.fwd_spec(@qwen3, nil, nil, nil, [1]) end
    assert_raise ArgumentError, fn -> M.fwd_spec(@qwen3, nil, nil, nil, [<<0xFF>>]) end
    assert_raise ArgumentError, fn -> M.fwd_spec(:config, nil, nil, nil, []) end
    assert_raise ErlangError, ~r/nif_panicked/, fn -> M.fwd_spec(@qwen3, nil, nil, nil, ["a" | "b"]) end
  end

  test "fwd_spec/5 refuses sizes that pass 64 bits" do
    huge = String.replace(@qwen3, ~S("vocab_size":1000), ~S("vocab_size":1e30))

    assert M.fwd_spec(huge, nil, nil, nil, []) ==
             {:error, "MODEL_RED config.json: sizes past 64 bits (2 layers, hidden 64, vocab 18446744073709551615)"}
  end

  test "fwd_names/2 answers a bare list and refuses a stage it does not know" do
    spec = spec!(@qwen3)
    assert M.fwd_names(spec, {:begin_ids, [5, 3, 5]}) == [{"model.embed_tokens.weight", [3, 5]}]
    assert M.fwd_names(spec, {:begin_ids, []}) == []
    assert M.fwd_names(spec, :finish) == [{"model.norm.weight", nil}, {"lm_head.weight", nil}]
    assert [{"model.layers.1.input_layernorm.weight", nil} | _] = M.fwd_names(spec, {:layer, 1})

    for {stage, text} <- [
          {{:layer, 2}, "{layer,2}"},
          {{:begin_ids, 5}, "{begin_ids,5}"},
          {{:begin, []}, "{'begin',[]}"},
          {{:end, :Fun}, "{'end','Fun'}"},
          {{:begin_ids, [4_294_967_296]}, "{begin_ids,[4294967296]}"},
          {:middle, "middle"},
          {{:layer, -1}, "{layer,-1}"}
        ] do
      assert M.fwd_names(spec, stage) == {:error, "fwd_invalid: stage " <> text}
    end

    assert_raise ArgumentError, fn -> M.fwd_names(make_ref(), :begin) end
  end

  test "in a fresh VM: a refusal prints a bounded prefix of a stage of any size, at once" do
    # fwd_names runs on a normal scheduler: printing the whole of such a
    # stage would hold it for minutes (the child's await gives up first).
    code = """
    {:ok, spec} = Models.Native.fwd_spec(#{inspect(@qwen3)}, nil, nil, nil, [])
    stages = [{:x, :binary.copy(<<7>>, 10_000_000)}, Enum.to_list(1..1_000_000), List.duplicate(?a, 2_000_000),
              List.to_tuple(Enum.to_list(1..100_000)), Enum.reduce(1..100_000, [], &[&2, &1]),
              {:big, :erlang.bsl(1, 16_777_216)}, <<1::size(8_000_001)>>, Map.new(1..100_000, &{&1, &1})]
    for stage <- stages do
      Task.async(fn -> Models.Native.fwd_names(spec, stage) end) |> Task.await(20_000)
    end
    """

    answers = ShardChild.answer(code)
    cut = String.duplicate("7,", 100)
    p = "fwd_invalid: stage "

    for {{:error, text}, k} <- Enum.with_index(answers) do
      assert byte_size(text) <= byte_size(p) + 1024 + 3, "stage #{k}"
      assert String.starts_with?(text, p)
      if k in [0, 1, 2, 3, 4, 7], do: assert(String.ends_with?(text, "..."), "stage #{k}")
    end

    assert [{:error, "fwd_invalid: stage {x,<<" <> bytes} | _] = answers
    assert String.starts_with?(bytes, cut)
    assert Enum.at(answers, 1) |> elem(1) |> String.starts_with?(p <> "[1,2,3,4,5,")
    assert Enum.at(answers, 2) == {:error, p <> "\"" <> String.duplicate("a", 1023) <> "..."}
    assert Enum.at(answers, 4) |> elem(1) |> String.starts_with?(p <> "[[[[[[")
    assert Enum.at(answers, 5) == {:error, p <> "{big,'...'}"}
  end

  test "fwd_names/3 lists each rank's row groups of a cut model" do
    spec = spec!(@qwen3, nil, ~S({"tp_cut":true}))
    s = "model.layers.1."

    assert M.fwd_names(spec, {:layer, 1}, {1, 2}) == [
             {s <> "input_layernorm.weight", nil},
             {s <> "self_attn.q_proj.weight#g0002", nil},
             {s <> "self_attn.q_proj.weight#g0003", nil},
             {s <> "self_attn.k_proj.weight#g0001", nil},
             {s <> "self_attn.v_proj.weight#g0001", nil},
             {s <> "self_attn.o_proj.weight#g0002", nil},
             {s <> "self_attn.o_proj.weight#g0003", nil},
             {s <> "self_attn.q_norm.weight", nil},
             {s <> "self_attn.k_norm.weight", nil},
             {s <> "post_attention_layernorm.weight", nil},
             {s <> "mlp.gate_proj.weight#g0000", nil},
             {s <> "mlp.up_proj.weight#g0000", nil},
             {s <> "mlp.down_proj.weight#g0000", nil}
           ]

    assert M.fwd_names(spec, {:layer, 1}, {0, 4}) == [
             {s <> "input_layernorm.weight", nil},
             {s <> "post_attention_layernorm.weight", nil}
           ]

    for {rank, groups} <- [{0, [0, 1]}, {1, [2, 3]}, {2, [4, 5]}, {3, [6, 7]}] do
      heads = for g <- groups, do: {"lm_head.weight#g000#{g}", nil}
      assert M.fwd_names(spec, :finish, {rank, 4}) == [{"model.norm.weight", nil} | heads]
    end

    assert M.fwd_names(spec, {:finish_ids, [999, 0, 256]}, {3, 4}) ==
             [{"model.norm.weight", nil}, {"lm_head.weight", [999]}]

    assert M.fwd_names(spec, :bogus, {1, 1}) == {:error, "fwd_invalid: tp {1, 1}"}
    assert_raise ArgumentError, fn -> M.fwd_names(spec, :begin, {1, 2, 3}) end
    assert_raise ArgumentError, fn -> M.fwd_names(spec, :begin, {-1, 2}) end
  end

  test "a router among the store's tensor names is read whole by every rank" do
    router = "model.layers.1.mlp.gate.weight"
    cut = ~S({"tp_cut":true})
    unlisted = spec!(@mistral4, nil, cut)
    listed = spec!(@mistral4, nil, cut, ["other", router])
    # Eight experts make one 128-row group; unlisted, it falls to the last rank.
    refute Enum.any?(M.fwd_names(unlisted, {:layer, 1}, {0, 2}), &(elem(&1, 0) == router <> "#g0000"))
    assert {router <> "#g0000", nil} in M.fwd_names(unlisted, {:layer, 1}, {1, 2})
    assert {router <> "#g0000", nil} in M.fwd_names(listed, {:layer, 1}, {0, 2})
  end

  test "fwd_name_count/3 agrees with the lists" do
    for {config, korvel} <- [{@qwen3, ~S({"tp_cut":true})}, {@gemma4, nil}, {@kimi, ~S({"tp_cut":true})}],
        ranks <- [1, 2, 4],
        rank <- 0..(ranks - 1) do
      spec = spec!(config, nil, korvel)
      layers = count_layers(spec)

      listed =
        [:begin, :finish | Enum.map(0..(layers - 1), &{:layer, &1})]
        |> Enum.map(&length(M.fwd_names(spec, &1, {rank, ranks})))
        |> Enum.sum()

      experts = if config == @kimi, do: experts_of(ranks, rank), else: 0
      assert M.fwd_name_count(spec, rank, ranks) == listed + experts
    end

    spec = spec!(@qwen3)
    assert M.fwd_name_count(spec, 2, 2) == {:error, "fwd_invalid: tp {2, 2}"}
    assert_raise ArgumentError, fn -> M.fwd_name_count(spec, -1, 2) end
  end

  # kimi: two MoE layers of 8 split experts (3 tensors each), shared by rank.
  defp experts_of(ranks, rank), do: 2 * (div(8 * (rank + 1), ranks) - div(8 * rank, ranks)) * 3 * 2

  defp count_layers(spec), do: count_layers(spec, 0)

  defp count_layers(spec, l) do
    case M.fwd_names(spec, {:layer, l}) do
      {:error, _} -> l
      _ -> count_layers(spec, l + 1)
    end
  end

  test "fwd_bytes/1 answers the sizing pair" do
    # Two attention layers, no delta or n-gram layer: no per-text state.
    assert M.fwd_bytes(spec!(@qwen3)) == {0, 4 * (2 * 2 * 2 * 16 + 64 + (5 * 64 + 2 * 64 + 2 * 32 + 3 * 128))}
    {per_text, per_token} = M.fwd_bytes(spec!(@kimi))
    assert per_text == 4 * ((4 - 1) * (64 + 2 * 64) + 64 * 16)
    assert per_token > 0
    assert_raise ArgumentError, fn -> M.fwd_bytes(:spec) end
  end
end
