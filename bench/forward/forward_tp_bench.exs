# Ours for bench/forward/forward_tp_bench.sh, on the qwen3 file of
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
#     continued by one token (branch b: token (b * 7 + 3) mod vocab); the
#     resident memory a prefix session adds, read over 240 more such
#     sessions, all kept alive.
# Prints seconds, tokens and sizes, one "key value" line each.
#
# Usage (from elixir/): mix run ../bench/forward/forward_tp_bench.exs DIR PREFILL DECODE PREFIX_LEN BRANCHES
[dir, prefill, decode, prefix_len, branches] = System.argv()
[prefill, decode, prefix_len, branches] = Enum.map([prefill, decode, prefix_len, branches], &String.to_integer/1)
alias Models.Native, as: M
{run, query, abi} = OrvaneCore.Shard.Native.pool_entry()
{:ok, {width, _, _}} = M.install_engine_pool(run, query, abi)
Code.require_file("forward_tp_cut.exs", __DIR__)
%{config: config, read: read, tensors: tensors, stage: stage_grids, dims: [h, layers, heads, kv, hd, inter, vocab]} =
  ForwardTpCut.read(dir)
_ = h

{:ok, whole} = M.fwd_spec(config, nil, nil, nil, Map.keys(read))
{:ok, cut} = M.fwd_spec(config, nil, nil, ~S({"tp_cut":true}), [])
prompt = for i <- 0..(prefill - 1), do: rem(i * 7919 + 13, vocab)
now = fn -> System.monotonic_time(:microsecond) end

# One rank.
{one_tokens, one_prefill_s, one_decode_s} = ForwardTpCut.one_rank(whole, prompt, decode, tensors)

# The host route (ForwardTpCut.HostRoute): each step on both ranks side by
# side, then every exchange gathered and resumed on both.
alias ForwardTpCut.HostRoute

ranks = for r <- 0..1, do: elem(M.fwd_session(cut, 1, [{:tp, {r, 2}}]), 1)
rank_grids = ForwardTpCut.rank_stages(cut, stage_grids, 2)
t3 = now.()
hfirst = HostRoute.token(ranks, rank_grids, [prompt], true, layers)
t4 = now.()
host_tokens =
  Enum.reduce(2..decode//1, [hfirst], fn _, [t | _] = acc -> [HostRoute.token(ranks, rank_grids, [[t]], false, layers) | acc] end)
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
# One branch first, closed again, so that the step's scratch is warm.
{:ok, w, _} = M.fwd_session_from_prefixes(whole, [prefix], [])
{:ok, _} = M.fwd_run(w, [[1]], 0, tensors, {:sample, nil})
{:ok, :closed} = M.fwd_close(w)
branch = fn b ->
  {:ok, sb, _} = M.fwd_session_from_prefixes(whole, [prefix], [])
  {:ok, [t]} = M.fwd_run(sb, [[rem(b * 7 + 3, vocab)]], 0, tensors, {:sample, nil})
  {sb, t}
end
t6 = now.()
kept = for b <- 0..(branches - 1), do: branch.(b)
t7 = now.()
# The resident size a prefix session adds is read over many more sessions
# than the timed ones, all kept. It is a coarse reading: the resident size
# moves only when an allocator takes pages from the kernel or gives them
# back, so a session's few hundred kB may land in heap the prefill left
# free, and an arena trimmed meanwhile reads as a negative size. Every
# process is collected first, so that no binary of the runs above is freed
# inside the window.
settle = fn -> for p <- Process.list(), do: :erlang.garbage_collect(p) end
more = 240
settle.()
m0 = rss.()
held = for b <- branches..(branches + more - 1), do: branch.(b)
settle.()
m1 = rss.()
_ = held

IO.puts("threads #{width}")
IO.puts("one_prefill_s #{one_prefill_s}")
IO.puts("one_decode_s #{one_decode_s}")
IO.puts("one_tokens #{Enum.join(one_tokens, " ")}")
IO.puts("host_prefill_s #{(t4 - t3) / 1.0e6}")
IO.puts("host_decode_s #{(t5 - t4) / 1.0e6}")
IO.puts("host_tokens #{Enum.join(host_tokens, " ")}")
IO.puts("branches_s #{(t7 - t6) / 1.0e6}")
IO.puts("branch_tokens #{kept |> Enum.map(&elem(&1, 1)) |> Enum.join(" ")}")
IO.puts("branch_rss_bytes #{div((m1 - m0) * 1024, more)}")
# A qwen3 layer has no recurrent state: one token's cache is K and V of every layer.
IO.puts("token_cache_bytes #{layers * 2 * kv * hd * 4}")
IO.puts("peak_rss_kb #{File.read!("/proc/self/status") |> then(&Regex.run(~r/VmHWM:\s+(\d+) kB/, &1)) |> List.last()}")
_ = {heads, inter}
