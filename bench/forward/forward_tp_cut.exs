# The qwen3 file of forward_model_writer.py read back and stored cut for
# tensor-parallel ranks, shared by forward_tp_bench.exs and the child VMs of
# forward_tp_window_bench.exs so that both routes read the same grids.
defmodule ForwardTpCut do
  # %{config, read, tensors (whole), stage (grids per stage), flat (every
  # cut grid, for fwd_run/5), dims}.
  # One rank's greedy run over the whole grids: the prompt, then decode - 1
  # tokens one at a time: {tokens, prefill seconds, decode seconds}.
  def one_rank(spec, prompt, decode, tensors) do
    now = fn -> System.monotonic_time(:microsecond) end
    {:ok, s, _} = Models.Native.fwd_session(spec, 1, [])
    t0 = now.()
    {:ok, [first]} = Models.Native.fwd_run(s, [prompt], 0, tensors, {:sample, nil})
    t1 = now.()

    tokens =
      Enum.reduce(2..decode//1, [first], fn _, [t | _] = acc ->
        {:ok, [next]} = Models.Native.fwd_run(s, [[t]], 0, tensors, {:sample, nil})
        [next | acc]
      end)
      |> Enum.reverse()

    t2 = now.()
    {:ok, :closed} = Models.Native.fwd_close(s)
    {tokens, (t1 - t0) / 1.0e6, (t2 - t1) / 1.0e6}
  end

  def read(dir) do
    config = File.read!(Path.join(dir, "config.json"))
    raw = File.read!(Path.join(dir, "model.safetensors"))
    <<n::little-64, header::binary-size(n), data::binary>> = raw
    int = fn key -> config |> then(&Regex.run(~r/"#{key}":\s*(\d+)/, &1)) |> List.last() |> String.to_integer() end
    [h, layers, heads, kv, hd, inter, vocab] =
      Enum.map(~w(hidden_size num_hidden_layers num_attention_heads num_key_value_heads head_dim intermediate_size vocab_size), int)

    read =
      Regex.scan(~r/"([^"]+)":\{"dtype":"BF16","shape":\[([\d,]+)\],"data_offsets":\[(\d+),(\d+)\]\}/, header)
      |> Map.new(fn [_, name, shape, s, e] ->
        cols = shape |> String.split(",") |> Enum.map(&String.to_integer/1) |> List.last()
        [s, e] = [String.to_integer(s), String.to_integer(e)]
        {name, %{bytes: binary_part(data, s, e - s), rows: div(e - s, 2 * cols), cols: cols}}
      end)

    grid = fn name, bytes, rows, cols -> {name, bytes, rows, 2 * cols, 2 * cols, nil, :bf16} end
    tensors = for {name, t} <- read, do: grid.(name, t.bytes, t.rows, t.cols)
    gname = fn name, g -> name <> "#g" <> String.pad_leading(Integer.to_string(g), 4, "0") end
    rows_of = fn t, r0, r1 -> binary_part(t.bytes, 2 * r0 * t.cols, 2 * (r1 - r0) * t.cols) end
    cols_of = fn t, c0, c1 ->
      for r <- 0..(t.rows - 1), into: <<>>, do: binary_part(t.bytes, 2 * (r * t.cols + c0), 2 * (c1 - c0))
    end
    row_groups = fn name, unit ->
      t = read[name]
      for g <- 0..(div(t.rows + unit - 1, unit) - 1) do
        r1 = min(t.rows, (g + 1) * unit)
        grid.(gname.(name, g), rows_of.(t, g * unit, r1), r1 - g * unit, t.cols)
      end
    end
    col_groups = fn name, unit ->
      t = read[name]
      for g <- 0..(div(t.cols + unit - 1, unit) - 1) do
        c1 = min(t.cols, (g + 1) * unit)
        grid.(gname.(name, g), cols_of.(t, g * unit, c1), t.rows, c1 - g * unit)
      end
    end

    # Each step is handed only its stage's grids, as a host that asks
    # fwd_names/2 per stage would: the base rows, one layer's tensors, the head.
    base_grids =
      [grid.("model.embed_tokens.weight", read["model.embed_tokens.weight"].bytes, vocab, h),
       grid.("model.norm.weight", read["model.norm.weight"].bytes, 1, h)]
    head_grids = base_grids ++ row_groups.("model.embed_tokens.weight", 128)
    layer_grids =
      Enum.map(0..(layers - 1), fn l ->
          p = "model.layers.#{l}."
          small = for s <- ~w(input_layernorm.weight post_attention_layernorm.weight self_attn.q_norm.weight self_attn.k_norm.weight),
                    do: grid.(p <> s, read[p <> s].bytes, 1, read[p <> s].cols)
          small ++ row_groups.(p <> "self_attn.q_proj.weight", hd) ++ row_groups.(p <> "self_attn.k_proj.weight", hd) ++
            row_groups.(p <> "self_attn.v_proj.weight", hd) ++ col_groups.(p <> "self_attn.o_proj.weight", hd) ++
            row_groups.(p <> "mlp.gate_proj.weight", 128) ++ row_groups.(p <> "mlp.up_proj.weight", 128) ++
            col_groups.(p <> "mlp.down_proj.weight", 128)
        end)
    stage_grids = %{base: base_grids, head: head_grids, layers: List.to_tuple(layer_grids)}

    flat = head_grids ++ List.flatten(layer_grids)
    %{config: config, read: read, tensors: tensors, stage: stage_grids, flat: flat,
      dims: [h, layers, heads, kv, hd, inter, vocab]}
  end

  # A session's stages that count nanoseconds (the byte tallies and kernel
  # counters left out), as a map.
  def stage_times(s) do
    for {name, v} <- Models.Native.fwd_timing(s), not String.starts_with?(name, "bytes: "),
        not String.contains?(name, "(count)"),
        name not in ~w(fused_fans fused_matrices kernel_tile_calls kernel_f32widen_calls mx_stage_simd_calls
                       mx_stage_scalar_calls mx_tile_calls),
        not String.starts_with?(name, "kernel_tile: "),
        into: %{},
        do: {name, v}
  end

  # Each rank's own stage grids, as a host that asks fwd_names/3 per stage
  # and rank would hand them: of a cut tensor only the rank's groups (half
  # of each layer's terms and of the head's on two ranks), every term decoded
  # by each step call that gets it. The begin's base rows stay whole.
  def rank_stages(spec, stage, ranks) do
    layers = tuple_size(stage.layers)
    for r <- 0..(ranks - 1) do
      only = fn grids, st ->
        names = Models.Native.fwd_names(spec, st, {r, ranks}) |> MapSet.new(fn {name, _} -> name end)
        Enum.filter(grids, fn g -> MapSet.member?(names, elem(g, 0)) end)
      end
      %{base: stage.base, head: only.(stage.head, :finish),
        layers: List.to_tuple(for l <- 0..(layers - 1), do: only.(elem(stage.layers, l), {:layer, l}))}
    end
  end
end

# The host route: each step on every rank side by side (or, with
# side_by_side? false, one rank after the other, so that each rank's stage
# times hold its own work alone), then every exchange gathered and resumed on
# every rank.
defmodule ForwardTpCut.HostRoute do
  alias Models.Native, as: M

  # gs: each session's grids for this stage (its resumes get them too);
  # step takes a session and its grids.
  def all(sessions, gs, step, side_by_side? \\ true) do
    sessions |> each(gs, step, side_by_side?) |> resume(sessions, gs, side_by_side?)
  end

  defp each(sessions, gs, step, side_by_side?) do
    pairs = Enum.zip(sessions, gs)
    if side_by_side? do
      pairs |> Enum.map(fn {s, g} -> Task.async(fn -> step.(s, g) end) end) |> Task.await_many(:infinity)
    else
      Enum.map(pairs, fn {s, g} -> step.(s, g) end)
    end
  end

  defp resume([{:exchange, kind, _} | _] = answers, sessions, gs, side_by_side?) do
    parts = Enum.map(answers, fn {:exchange, ^kind, p} -> p end)
    all(sessions, gs, &M.fwd_resume(&1, kind, parts, &2), side_by_side?)
  end

  defp resume(answers, _, _, _), do: answers

  # One pass of every rank; answers the greedy token, the same on every rank.
  # sgs: each session's stage grids (ForwardTpCut.rank_stages/3).
  def token(sessions, sgs, texts, begin?, layers, side_by_side? \\ true) do
    b = Enum.map(sgs, & &1.base)
    all(sessions, b, fn s, b -> if begin?, do: M.fwd_begin(s, texts, b), else: M.fwd_continue(s, texts, b) end,
        side_by_side?)

    for l <- 0..(layers - 1) do
      g = Enum.map(sgs, &elem(&1.layers, l))
      [:done | _] = all(sessions, g, &M.fwd_layer(&1, l, &2), side_by_side?)
    end

    # The head's resume only merges the ranks' parts and the finish after it
    # answers what the resume kept: neither reads a tensor, so a host hands
    # them none (FORWARD_TP_HEAD_GRIDS=1 hands both the head's grids again).
    g = Enum.map(sgs, & &1.head)
    after_head = if System.get_env("FORWARD_TP_HEAD_GRIDS") == "1", do: g, else: Enum.map(sgs, fn _ -> [] end)
    finish = &M.fwd_finish(&1, &2, {:sample, nil})

    [{:ok, [t]} | rest] =
      case each(sessions, g, finish, side_by_side?) do
        [{:exchange, :head, _} | _] = answers ->
          [:done | _] = resume(answers, sessions, after_head, side_by_side?)
          each(sessions, after_head, finish, side_by_side?)

        answers ->
          answers
      end

    true = Enum.all?(rest, &(&1 == {:ok, [t]}))
    t
  end
end
