defmodule TinyModels do
  # Tiny transformer models for the forward-session tests and the demo:
  # random weights rounded to bf16, written as a safetensors file beside a
  # config.json and read back from disk as a host would, plus the grid terms
  # a step takes and a double-precision qwen3 forward of the same formulas.

  import Bitwise

  # ---- bf16 ----------------------------------------------------------------

  def bf16_bits(f) do
    <<u::32>> = <<f::float-32>>
    ((u + 0x7FFF + ((u >>> 16) &&& 1)) >>> 16) &&& 0xFFFF
  end

  def bf16_value(b) do
    <<f::float-32>> = <<b <<< 16::32>>
    f
  end

  # A rows x cols tensor of values center + scale * U(-1, 1), rounded to bf16.
  def tensor(rows, cols, scale, center, seed) do
    :rand.seed(:exsss, {seed, rows, cols})
    bits = for _ <- 1..(rows * cols), do: bf16_bits(center + scale * (2 * :rand.uniform() - 1))
    values = Enum.map(bits, &bf16_value/1)
    bytes = for b <- bits, into: <<>>, do: <<b::little-16>>
    %{rows: rows, cols: cols, bytes: bytes, values: values}
  end

  # ---- qwen3 ----------------------------------------------------------------

  def qwen3_dims, do: %{h: 32, heads: 4, kv: 2, hd: 8, i: 48, vocab: 64, layers: 2}

  def qwen3_config(d \\ qwen3_dims()) do
    ~s({"model_type":"qwen3","hidden_act":"silu","hidden_size":#{d.h},"num_hidden_layers":#{d.layers},) <>
      ~s("num_attention_heads":#{d.heads},"num_key_value_heads":#{d.kv},"head_dim":#{d.hd},"rms_norm_eps":1e-6,) <>
      ~s("rope_theta":10000,"intermediate_size":#{d.i},"vocab_size":#{d.vocab},"tie_word_embeddings":false})
  end

  def qwen3_tensors(seed, d \\ qwen3_dims()) do
    layer =
      for l <- 0..(d.layers - 1), {n, r, c, s, m} <- [
            {"input_layernorm.weight", 1, d.h, 0.2, 1.0},
            {"self_attn.q_proj.weight", d.heads * d.hd, d.h, 0.3, 0.0},
            {"self_attn.k_proj.weight", d.kv * d.hd, d.h, 0.3, 0.0},
            {"self_attn.v_proj.weight", d.kv * d.hd, d.h, 0.3, 0.0},
            {"self_attn.o_proj.weight", d.h, d.heads * d.hd, 0.3, 0.0},
            {"self_attn.q_norm.weight", 1, d.hd, 0.2, 1.0},
            {"self_attn.k_norm.weight", 1, d.hd, 0.2, 1.0},
            {"post_attention_layernorm.weight", 1, d.h, 0.2, 1.0},
            {"mlp.gate_proj.weight", d.i, d.h, 0.3, 0.0},
            {"mlp.up_proj.weight", d.i, d.h, 0.3, 0.0},
            {"mlp.down_proj.weight", d.h, d.i, 0.3, 0.0}
          ],
          do: {"model.layers.#{l}." <> n, r, c, s, m}

    ([{"model.embed_tokens.weight", d.vocab, d.h, 1.0, 0.0}] ++
       layer ++ [{"model.norm.weight", 1, d.h, 0.2, 1.0}, {"lm_head.weight", d.vocab, d.h, 0.3, 0.0}])
    |> Enum.with_index()
    |> Map.new(fn {{n, r, c, s, m}, i} -> {n, tensor(r, c, s, m, seed * 1000 + i)} end)
  end

  # ---- gemma4 ----------------------------------------------------------------

  # Sliding and full layers, the last two sharing K/V, K = V and a
  # proportional rope on the full layers, per-layer embeddings, a soft cap.
  def gemma4_config do
    ~s({"model_type":"gemma4","text_config":{"hidden_activation":"gelu_pytorch_tanh","hidden_size":32,) <>
      ~s("num_hidden_layers":4,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,"global_head_dim":16,) <>
      ~s("num_global_key_value_heads":1,"rms_norm_eps":1e-6,"sliding_window":2,"vocab_size":64,) <>
      ~s("intermediate_size":48,"hidden_size_per_layer_input":4,"vocab_size_per_layer_input":64,) <>
      ~s("num_kv_shared_layers":2,"attention_k_eq_v":true,"final_logit_softcapping":30.0,) <>
      ~s("layer_types":["sliding_attention","full_attention","sliding_attention","full_attention"],) <>
      ~s("rope_parameters":{"sliding_attention":{"rope_theta":10000},) <>
      ~s("full_attention":{"rope_theta":1000000,"rope_type":"proportional","partial_rotary_factor":0.5}}}})
  end

  def gemma4_tensors(seed) do
    {h, heads, m, l_count, vocab, i} = {32, 4, 4, 4, 64, 48}
    p = "model.language_model."

    layer =
      for l <- 0..(l_count - 1) do
        full = rem(l, 2) == 1
        shared = l >= 2
        {hd, kv} = if full, do: {16, 1}, else: {8, 2}
        s = p <> "layers.#{l}."

        [
          {"input_layernorm.weight", 1, h, 0.2, 1.0},
          {"self_attn.q_proj.weight", heads * hd, h, 0.3, 0.0},
          {"self_attn.q_norm.weight", 1, hd, 0.2, 1.0},
          {"self_attn.o_proj.weight", h, heads * hd, 0.3, 0.0},
          {"post_attention_layernorm.weight", 1, h, 0.2, 1.0},
          {"pre_feedforward_layernorm.weight", 1, h, 0.2, 1.0},
          {"post_feedforward_layernorm.weight", 1, h, 0.2, 1.0},
          {"mlp.gate_proj.weight", i, h, 0.3, 0.0},
          {"mlp.up_proj.weight", i, h, 0.3, 0.0},
          {"mlp.down_proj.weight", h, i, 0.3, 0.0},
          {"layer_scalar", 1, 1, 0.2, 0.8},
          {"per_layer_input_gate.weight", m, h, 0.3, 0.0},
          {"per_layer_projection.weight", h, m, 0.3, 0.0},
          {"post_per_layer_input_norm.weight", 1, h, 0.2, 1.0}
        ] ++
          if(shared,
            do: [],
            else:
              [{"self_attn.k_proj.weight", kv * hd, h, 0.3, 0.0}, {"self_attn.k_norm.weight", 1, hd, 0.2, 1.0}] ++
                if(full, do: [], else: [{"self_attn.v_proj.weight", kv * hd, h, 0.3, 0.0}])
          )
        |> Enum.map(fn {n, r, c, sc, ce} -> {s <> n, r, c, sc, ce} end)
      end
      |> List.flatten()

    ([
       {p <> "embed_tokens.weight", vocab, h, 0.3, 0.0},
       {p <> "embed_tokens_per_layer.weight", vocab, l_count * m, 0.5, 0.0},
       {p <> "per_layer_model_projection.weight", l_count * m, h, 0.3, 0.0},
       {p <> "per_layer_projection_norm.weight", 1, m, 0.2, 1.0},
       {p <> "norm.weight", 1, h, 0.2, 1.0}
     ] ++ layer)
    |> Enum.with_index()
    |> Map.new(fn {{n, r, c, sc, ce}, k} -> {n, tensor(r, c, sc, ce, seed * 1000 + k)} end)
  end

  # gemma4 with its MoE block on both layers: softmax-routed experts with
  # per-expert output scales beside the dense MLP, the five feed-forward norms.
  def gemma4_moe_config do
    ~s({"model_type":"gemma4","text_config":{"hidden_activation":"gelu_pytorch_tanh","hidden_size":32,) <>
      ~s("num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,"global_head_dim":16,) <>
      ~s("num_global_key_value_heads":1,"rms_norm_eps":1e-6,"sliding_window":2,"vocab_size":64,) <>
      ~s("enable_moe_block":true,"num_experts":8,"top_k_experts":2,"moe_intermediate_size":16,) <>
      ~s("intermediate_size":48,"attention_k_eq_v":true,"final_logit_softcapping":30.0,) <>
      ~s("layer_types":["sliding_attention","full_attention"],) <>
      ~s("rope_parameters":{"sliding_attention":{"rope_theta":10000},) <>
      ~s("full_attention":{"rope_theta":1000000,"rope_type":"proportional","partial_rotary_factor":0.5}}}})
  end

  def gemma4_moe_tensors(seed) do
    {h, heads, vocab, i, e, c} = {32, 4, 64, 48, 8, 16}
    p = "model.language_model."
    ex = fn n, x -> n <> "#e" <> String.pad_leading(Integer.to_string(x), 3, "0") end

    layer =
      for l <- 0..1 do
        {hd, kv} = if l == 1, do: {16, 1}, else: {8, 2}
        s = p <> "layers.#{l}."

        norms =
          for n <- ~w(input_layernorm post_attention_layernorm pre_feedforward_layernorm post_feedforward_layernorm
                      pre_feedforward_layernorm_2 post_feedforward_layernorm_1 post_feedforward_layernorm_2),
              do: {n <> ".weight", 1, h, 0.2, 1.0}

        experts =
          for x <- 0..(e - 1),
              t <- [{ex.("experts.gate_up_proj", x), 2 * c, h, 0.3, 0.0}, {ex.("experts.down_proj", x), h, c, 0.3, 0.0}],
              do: t

        (norms ++
           [
             {"self_attn.q_proj.weight", heads * hd, h, 0.3, 0.0},
             {"self_attn.k_proj.weight", kv * hd, h, 0.3, 0.0},
             {"self_attn.q_norm.weight", 1, hd, 0.2, 1.0},
             {"self_attn.k_norm.weight", 1, hd, 0.2, 1.0},
             {"self_attn.o_proj.weight", h, heads * hd, 0.3, 0.0},
             {"mlp.gate_proj.weight", i, h, 0.3, 0.0},
             {"mlp.up_proj.weight", i, h, 0.3, 0.0},
             {"mlp.down_proj.weight", h, i, 0.3, 0.0},
             {"router.proj.weight", e, h, 0.8, 0.0},
             {"router.scale", 1, h, 0.3, 1.0},
             {"router.per_expert_scale", 1, e, 0.3, 1.0},
             {"layer_scalar", 1, 1, 0.2, 0.8}
           ] ++ if(l == 1, do: [], else: [{"self_attn.v_proj.weight", kv * hd, h, 0.3, 0.0}]) ++ experts)
        |> Enum.map(fn {n, r, cols, sc, ce} -> {s <> n, r, cols, sc, ce} end)
      end
      |> List.flatten()

    ([{p <> "embed_tokens.weight", vocab, h, 0.3, 0.0}, {p <> "norm.weight", 1, h, 0.2, 1.0}] ++ layer)
    |> Enum.with_index()
    |> Map.new(fn {{n, r, cols, sc, ce}, k} -> {n, tensor(r, cols, sc, ce, seed * 1000 + k)} end)
  end

  # ---- tokenizers ----------------------------------------------------------------

  # A piece-mode tokenizer.json with byte fallback: <0x00>..<0xFF> are ids
  # 3..258, "a b" merges to "ab" (262); `extra` goes in front of its keys.
  def piece_tokenizer_json(extra \\ "") do
    bytes = for b <- 0..255, do: "\"<0x" <> Base.encode16(<<b>>) <> ">\":" <> Integer.to_string(3 + b)

    ~s|{#{extra}"normalizer":{"type":"Replace","pattern":{"String":" "},"content":"▁"},
      "pre_tokenizer":null,
      "post_processor":{"type":"TemplateProcessing",
        "single":[{"SpecialToken":{"id":"<s>"}},{"Sequence":{"id":"A"}}],
        "special_tokens":{"<s>":{"ids":[1]}}},
      "decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},
        {"type":"ByteFallback"},{"type":"Fuse"}]},
      "added_tokens":[{"id":1,"content":"<s>","normalized":false}],
      "model":{"type":"BPE","byte_fallback":true,
        "vocab":{"<unk>":0,"<s>":1,"</s>":2,#{Enum.join(bytes, ",")},"▁":259,"a":260,"b":261,"ab":262},
        "merges":["a b"]}}|
  end

  # Hands moventa dravik's worker pool, which every forward needs first.
  def install_pool! do
    {run, query, abi} = OrvaneCore.Shard.Native.pool_entry()
    {:ok, _} = Models.Native.install_engine_pool(run, query, abi)
    :ok
  end

  # The tiny qwen3 of `seed` written into a fresh folder named after `tag`
  # (removed when the test ends) and read back: {config, read tensors}.
  def written_qwen3!(tag, tensors) do
    dir = Path.join(System.tmp_dir!(), "#{tag}_#{System.unique_integer([:positive])}")
    ExUnit.Callbacks.on_exit(fn -> File.rm_rf!(dir) end)
    write_model(dir, qwen3_config(), tensors)
    read_model(dir)
  end

  # ---- safetensors ---------------------------------------------------------------

  # Writes the tensors (bf16) and config.json into dir.
  def write_model(dir, config, tensors) do
    File.mkdir_p!(dir)
    File.write!(Path.join(dir, "config.json"), config)
    names = tensors |> Map.keys() |> Enum.sort()

    {entries, _} =
      Enum.map_reduce(names, 0, fn n, at ->
        t = tensors[n]
        size = byte_size(t.bytes)

        {~s("#{n}":{"dtype":"BF16","shape":[#{t.rows},#{t.cols}],"data_offsets":[#{at},#{at + size}]}),
         at + size}
      end)

    header = "{" <> Enum.join(entries, ",") <> "}"
    pad = rem(8 - rem(byte_size(header), 8), 8)
    header = header <> String.duplicate(" ", pad)
    data = for n <- names, into: <<>>, do: tensors[n].bytes
    File.write!(Path.join(dir, "model.safetensors"), <<byte_size(header)::little-64>> <> header <> data)
    dir
  end

  # {config text, %{name => %{rows, cols, bytes}}} read back from dir.
  def read_model(dir) do
    config = File.read!(Path.join(dir, "config.json"))
    <<n::little-64, rest::binary>> = File.read!(Path.join(dir, "model.safetensors"))
    <<header::binary-size(n), data::binary>> = rest

    tensors =
      Regex.scan(~r/"([^"]+)":\{"dtype":"BF16","shape":\[(\d+),(\d+)\],"data_offsets":\[(\d+),(\d+)\]\}/, header)
      |> Map.new(fn [_, name, r, c, s, e] ->
        [r, c, s, e] = Enum.map([r, c, s, e], &String.to_integer/1)
        {name, %{rows: r, cols: c, bytes: binary_part(data, s, e - s)}}
      end)

    {config, tensors}
  end

  # The grid terms of the named tensors (all when names is nil).
  def grids(tensors, names \\ nil) do
    for {n, t} <- tensors, names == nil or n in names,
        do: {n, t.bytes, t.rows, 2 * t.cols, 2 * t.cols, nil, :bf16}
  end

  # The qwen3 weights as a cut store keeps them for tensor-parallel ranks:
  # attention in head groups (the output projection by input columns), the
  # MLP and the head in 128-row groups, the head also whole (read by id).
  defp gname(n, g), do: n <> "#g" <> String.pad_leading(Integer.to_string(g), 4, "0")

  # Rows [r0, r1) and columns [c0, c1) of a bf16 tensor.
  defp block(t, r0, r1, c0, c1) do
    for r <- r0..(r1 - 1)//1, into: <<>>, do: binary_part(t.bytes, 2 * (r * t.cols + c0), 2 * (c1 - c0))
  end

  defp grid(n, bytes, rows, cols), do: {n, bytes, rows, 2 * cols, 2 * cols, nil, :bf16}

  def qwen3_cut_grids(read) do
    d = qwen3_dims()
    # The head is read by id for a logits pick, by groups for a sample.
    plain = ~w(model.embed_tokens.weight model.norm.weight lm_head.weight)
    head = read["lm_head.weight"]

    base =
      for n <- plain, do: grid(n, read[n].bytes, read[n].rows, read[n].cols)

    layers =
      for l <- 0..(d.layers - 1), reduce: [] do
        acc ->
          p = "model.layers.#{l}."
          small =
            for n <- ~w(input_layernorm.weight post_attention_layernorm.weight self_attn.q_norm.weight self_attn.k_norm.weight),
                do: grid(p <> n, read[p <> n].bytes, 1, read[p <> n].cols)

          q = read[p <> "self_attn.q_proj.weight"]
          o = read[p <> "self_attn.o_proj.weight"]

          heads =
            for h <- 0..(d.heads - 1) do
              [grid(gname(p <> "self_attn.q_proj.weight", h), block(q, h * d.hd, (h + 1) * d.hd, 0, d.h), d.hd, d.h),
               grid(gname(p <> "self_attn.o_proj.weight", h), block(o, 0, d.h, h * d.hd, (h + 1) * d.hd), d.h, d.hd)]
            end

          kv =
            for g <- 0..(d.kv - 1), n <- ~w(self_attn.k_proj.weight self_attn.v_proj.weight) do
              t = read[p <> n]
              grid(gname(p <> n, g), block(t, g * d.hd, (g + 1) * d.hd, 0, d.h), d.hd, d.h)
            end

          mlp =
            for n <- ~w(mlp.gate_proj.weight mlp.up_proj.weight mlp.down_proj.weight) do
              t = read[p <> n]
              grid(gname(p <> n, 0), t.bytes, t.rows, t.cols)
            end

          acc ++ small ++ List.flatten(heads) ++ kv ++ mlp
      end

    base ++ [grid(gname("lm_head.weight", 0), head.bytes, head.rows, head.cols)] ++ layers
  end

  # ---- The qwen3 reference in doubles ----------------------------------------------

  defp row(t, r), do: Enum.slice(t.values, r * t.cols, t.cols)

  defp matvec(t, x) do
    for r <- 0..(t.rows - 1), do: Enum.zip(row(t, r), x) |> Enum.reduce(0.0, fn {a, b}, s -> s + a * b end)
  end

  defp rms(x, w) do
    s = Enum.reduce(x, 0.0, &(&1 * &1 + &2))
    r = 1.0 / :math.sqrt(1.0e-6 + s / length(x))
    Enum.zip(x, w) |> Enum.map(fn {v, wv} -> v * r * wv end)
  end

  defp rope(h, pos) do
    d = length(h)
    half = div(d, 2)
    {a, b} = Enum.split(h, half)

    rot =
      for i <- 0..(half - 1) do
        ang = pos * :math.pow(10000.0, -2.0 * i / d)
        {Enum.at(a, i), Enum.at(b, i), :math.cos(ang), :math.sin(ang)}
      end

    Enum.map(rot, fn {x0, x1, c, s} -> c * x0 - s * x1 end) ++ Enum.map(rot, fn {x0, x1, c, s} -> c * x1 + s * x0 end)
  end

  defp heads(v, n, hd), do: Enum.chunk_every(v, hd) |> Enum.take(n)

  # The logits of each text's last token.
  def qwen3_reference(tensors, texts, d \\ qwen3_dims()) do
    t = fn name -> tensors[name] end

    for text <- texts do
      {last, _} =
        text
        |> Enum.with_index()
        |> Enum.reduce({nil, %{}}, fn {tok, pos}, {_, cache} ->
          x = row(t.("model.embed_tokens.weight"), tok)

          {x, cache} =
            Enum.reduce(0..(d.layers - 1), {x, cache}, fn l, {x, cache} ->
              p = "model.layers.#{l}."
              xn = rms(x, t.(p <> "input_layernorm.weight").values)
              qn = t.(p <> "self_attn.q_norm.weight").values
              kn = t.(p <> "self_attn.k_norm.weight").values
              q = matvec(t.(p <> "self_attn.q_proj.weight"), xn) |> heads(d.heads, d.hd) |> Enum.map(&rope(rms(&1, qn), pos))
              k = matvec(t.(p <> "self_attn.k_proj.weight"), xn) |> heads(d.kv, d.hd) |> Enum.map(&rope(rms(&1, kn), pos))
              v = matvec(t.(p <> "self_attn.v_proj.weight"), xn) |> heads(d.kv, d.hd)
              {ks, vs} = Map.get(cache, l, {[], []})
              ks = ks ++ [k]
              vs = vs ++ [v]
              scale = 1.0 / :math.sqrt(d.hd)

              att =
                for {qh, h} <- Enum.with_index(q) do
                  g = div(h, div(d.heads, d.kv))
                  sc = for kt <- ks, do: scale * (Enum.zip(qh, Enum.at(kt, g)) |> Enum.reduce(0.0, fn {a, b}, s -> s + a * b end))
                  mx = Enum.max(sc)
                  e = Enum.map(sc, &:math.exp(&1 - mx))
                  z = Enum.sum(e)

                  Enum.zip(e, vs)
                  |> Enum.reduce(List.duplicate(0.0, d.hd), fn {w, vt}, acc ->
                    Enum.zip(acc, Enum.at(vt, g)) |> Enum.map(fn {a, b} -> a + w / z * b end)
                  end)
                end
                |> List.flatten()

              o = matvec(t.(p <> "self_attn.o_proj.weight"), att)
              x = Enum.zip(x, o) |> Enum.map(fn {a, b} -> a + b end)
              xm = rms(x, t.(p <> "post_attention_layernorm.weight").values)
              g = matvec(t.(p <> "mlp.gate_proj.weight"), xm)
              u = matvec(t.(p <> "mlp.up_proj.weight"), xm)
              a = Enum.zip(g, u) |> Enum.map(fn {gv, uv} -> gv / (1.0 + :math.exp(-gv)) * uv end)
              dn = matvec(t.(p <> "mlp.down_proj.weight"), a)
              {Enum.zip(x, dn) |> Enum.map(fn {a, b} -> a + b end), Map.put(cache, l, {ks, vs})}
            end)

          {x, cache}
        end)

      matvec(t.("lm_head.weight"), rms(last, t.("model.norm.weight").values))
    end
  end
end
