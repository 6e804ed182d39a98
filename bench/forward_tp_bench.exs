# Ours for bench/forward_tp_bench.sh, on the qwen3 file of
# forward_model_writer.py:
#   - one rank: fwd_run/5, a prefill of PREFILL tokens then DECODE - 1
#     one-token steps, greedy;
#   - the host route: the same weights stored cut for two ranks (head
#     groups, the output projections by input columns, 128-row MLP blocks and
#     vocabulary groups), two sessions in this VM whose steps run side by side
#     and whose exchanges the host gathers and hands back through
#     fwd_resume/4, the same prefill and decode;
#   - prefix sessions: one prefill of PREFIX_LEN tokens, fwd_snapshot/2, then
#     BRANCHES sessions from that prefix (fwd_session_from_prefixes/3), each
#     continued by one token (branch b: token (b * 7 + 3) mod vocab), kept
#     alive to the end so that the resident memory they add can be read.
# Prints seconds, tokens and sizes, one "key value" line each.
#
# Usage (from elixir/): mix run ../bench/forward_tp_bench.exs DIR PREFILL DECODE PREFIX_LEN BRANCHES
[dir, prefill, decode, prefix_len, branches] = System.argv()
[prefill, decode, prefix_len, branches] = Enum.map([prefill, decode, prefix_len, branches], &String.to_integer/1)
alias Models.Native, as: M
{run, query, abi} = OrvaneCore.Shard.Native.pool_entry()
{:ok, {width, _, _}} = M.install_engine_pool(run, query, abi)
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

{:ok, whole} = M.fwd_spec(config, nil, nil, nil, Map.keys(read))
{:ok, cut} = M.fwd_spec(config, nil, nil, ~S({"tp_cut":true}), [])
prompt = for i <- 0..(prefill - 1), do: rem(i * 7919 + 13, vocab)
now = fn -> System.monotonic_time(:microsecond) end

# One rank.
{:ok, s, _} = M.fwd_session(whole, 1, [])
t0 = now.()
{:ok, [first]} = M.fwd_run(s, [prompt], 0, tensors, {:sample, nil})
t1 = now.()
one_tokens =
  Enum.reduce(2..decode//1, [first], fn _, [t | _] = acc ->
    {:ok, [next]} = M.fwd_run(s, [[t]], 0, tensors, {:sample, nil})
    [next | acc]
  end)
  |> Enum.reverse()
t2 = now.()
{:ok, :closed} = M.fwd_close(s)

# The host route: each step on both ranks side by side, then every exchange
# gathered and resumed on both.
defmodule HostRoute do
  alias Models.Native, as: M

  def all(sessions, g, step) do
    sessions |> Enum.map(&Task.async(fn -> step.(&1) end)) |> Task.await_many(:infinity) |> resume(sessions, g)
  end

  defp resume([{:exchange, kind, _} | _] = answers, sessions, g) do
    parts = Enum.map(answers, fn {:exchange, ^kind, p} -> p end)
    all(sessions, g, &M.fwd_resume(&1, kind, parts, g))
  end

  defp resume(answers, _, _), do: answers

  # One pass of every rank; answers the greedy token, the same on every rank.
  def token(sessions, sg, texts, begin?, layers) do
    b = sg.base
    all(sessions, b, fn s -> if begin?, do: M.fwd_begin(s, texts, b), else: M.fwd_continue(s, texts, b) end)

    for l <- 0..(layers - 1) do
      g = elem(sg.layers, l)
      [:done | _] = all(sessions, g, &M.fwd_layer(&1, l, g))
    end

    g = sg.head

    [{:ok, [t]} | rest] =
      case all(sessions, g, &M.fwd_finish(&1, g, {:sample, nil})) do
        [:done | _] -> all(sessions, g, &M.fwd_finish(&1, g, {:sample, nil}))
        answers -> answers
      end

    true = Enum.all?(rest, &(&1 == {:ok, [t]}))
    t
  end
end

ranks = for r <- 0..1, do: elem(M.fwd_session(cut, 1, [{:tp, {r, 2}}]), 1)
t3 = now.()
hfirst = HostRoute.token(ranks, stage_grids, [prompt], true, layers)
t4 = now.()
host_tokens =
  Enum.reduce(2..decode//1, [hfirst], fn _, [t | _] = acc -> [HostRoute.token(ranks, stage_grids, [[t]], false, layers) | acc] end)
  |> Enum.reverse()
t5 = now.()
for r <- ranks, do: M.fwd_close(r)

# Prefix sessions.
rss = fn ->
  File.read!("/proc/self/status") |> then(&Regex.run(~r/VmRSS:\s+(\d+) kB/, &1)) |> List.last() |> String.to_integer()
end
long = for i <- 0..(prefix_len - 1), do: rem(i * 7919 + 13, vocab)
{:ok, a, _} = M.fwd_session(whole, 1, [])
{:ok, _} = M.fwd_run(a, [long], 0, tensors, {:sample, nil})
{:ok, prefix} = M.fwd_snapshot(a, 0)
# One branch first, closed again, so that the allocator's arenas and the
# step's scratch are warm before the resident size is read.
{:ok, w, _} = M.fwd_session_from_prefixes(whole, [prefix], [])
{:ok, _} = M.fwd_run(w, [[1]], 0, tensors, {:sample, nil})
{:ok, :closed} = M.fwd_close(w)
:erlang.garbage_collect()
m0 = rss.()
t6 = now.()
kept =
  for b <- 0..(branches - 1) do
    {:ok, sb, _} = M.fwd_session_from_prefixes(whole, [prefix], [])
    {:ok, [t]} = M.fwd_run(sb, [[rem(b * 7 + 3, vocab)]], 0, tensors, {:sample, nil})
    {sb, t}
  end
t7 = now.()
:erlang.garbage_collect()
m1 = rss.()

IO.puts("threads #{width}")
IO.puts("one_prefill_s #{(t1 - t0) / 1.0e6}")
IO.puts("one_decode_s #{(t2 - t1) / 1.0e6}")
IO.puts("one_tokens #{Enum.join(one_tokens, " ")}")
IO.puts("host_prefill_s #{(t4 - t3) / 1.0e6}")
IO.puts("host_decode_s #{(t5 - t4) / 1.0e6}")
IO.puts("host_tokens #{Enum.join(host_tokens, " ")}")
IO.puts("branches_s #{(t7 - t6) / 1.0e6}")
IO.puts("branch_tokens #{kept |> Enum.map(&elem(&1, 1)) |> Enum.join(" ")}")
IO.puts("branch_rss_bytes #{div((m1 - m0) * 1024, max(branches, 1))}")
# A qwen3 layer has no recurrent state: one token's cache is K and V of every layer.
IO.puts("token_cache_bytes #{layers * 2 * kv * hd * 4}")
_ = {heads, inter}
