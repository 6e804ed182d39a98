# The window lines of bench/forward/forward_tp_bench.sh, on the qwen3 file of
# forward_model_writer.py stored cut for two ranks:
#   - one rank at the pool's full width: fwd_run/5, a prefill of PREFILL
#     tokens then DECODE - 1 one-token steps, greedy;
#   - the same through windows: two rank sessions in this VM, side by side
#     over its one pool, links armed between them over the tests' record
#     layer (no kernel TLS here), tp_window/2 + fwd_window/4, then fwd_run/5
#     alone on each;
#   - on the same links, after the decode, tp_exchange_all/5 as many times
#     as the decode made windows, each rank moving one hidden row (H x 4 B):
#     the size of the Attn and Mlp sums, 2 x layers of the 2 + 2 x layers
#     exchanges a token makes (Embed and Head move less, so the link's figure
#     is if anything the heavier one). A window's time also holds the wait
#     for the slower rank's step; the back-to-back link calls have none.
# The two ranks share one VM because the engine pins its workers to the first
# CPUs its cgroup allows: two VMs in one cgroup would pin both pools to the
# same CPUs and leave the rest idle, which no host running two ranks would
# do (it gives each its own cpuset; this machine's cgroups are read-only).
# Prints one "key value" line each. Needs MIX_ENV=test (the record layer's
# library lives with the tests).
#
# Usage (from elixir/): MIX_ENV=test mix run ../bench/forward/forward_tp_window_bench.exs DIR PREFILL DECODE
[dir, prefill, decode] = System.argv()
[prefill, decode] = Enum.map([prefill, decode], &String.to_integer/1)
alias Models.Native, as: M
alias Dravik.TpTestNative, as: T
Code.require_file("forward_tp_cut.exs", __DIR__)
{run, query, abi} = OrvaneCore.Shard.Native.pool_entry()
{:ok, {width, _, _}} = M.install_engine_pool(run, query, abi)
{table, 1} = T.tp_entry()
{:ok, 1} = M.install_tp_entry(table, 1)
%{config: config, tensors: tensors, flat: grids, dims: [h, _, _, _, _, _, vocab]} = ForwardTpCut.read(dir)
prompt = for i <- 0..(prefill - 1), do: rem(i * 7919 + 13, vocab)

{:ok, whole} = M.fwd_spec(config, nil, nil, nil, Enum.map(tensors, &elem(&1, 0)))
{one_tokens, _, one_decode_s} = ForwardTpCut.one_rank(whole, prompt, decode, tensors)
{:ok, cut} = M.fwd_spec(config, nil, nil, ~S({"tp_cut":true}), [])

keys = for _ <- 0..1, do: for(_ <- 0..1, do: :crypto.strong_rand_bytes(44))
addr = fn i -> <<127, 0, 0, i + 1>> end
port =
  (fn ->
     {:ok, l} = :gen_tcp.listen(0, ip: {127, 0, 0, 1}, reuseaddr: true)
     {:ok, port} = :inet.port(l)
     :gen_tcp.close(l)
     port
   end).()
{:ok, {listener, _}} = T.tp_link_listen(addr.(0), port)

link_of = fn
  0 ->
    {:ok, {link, _, _}} = T.tp_link_accept(listener, [addr.(1)], 60000)
    link

  1 ->
    {:ok, {link, _}} = T.tp_link_bind(addr.(1))
    {:ok, :ok} = T.tp_link_connect(link, addr.(0), port, 60000)
    link
end

rank = fn me ->
  {:ok, s, _} = M.fwd_session(cut, 1, [{:tp, {me, 2}}])
  link = link_of.(me)
  peer = 1 - me
  {:ok, :ok} = T.tp_link_arm(link, keys |> Enum.at(me) |> Enum.at(peer), keys |> Enum.at(peer) |> Enum.at(me))
  slots = if me == 0, do: [nil, link], else: [link, nil]
  {:ok, {_win, handle}} = T.tp_window(slots, me)
  :ok = M.fwd_window(s, handle, 41, 60000)
  timing = fn -> m = Map.new(M.fwd_timing(s)); {Map.get(m, "tp: window", 0), Map.get(m, "tp: windows (count)", 0)} end
  now = fn -> System.monotonic_time(:microsecond) end
  {:ok, [first]} = M.fwd_run(s, [prompt], 0, grids, {:sample, nil})
  {w0, c0} = timing.()
  t0 = now.()
  tokens =
    Enum.reduce(2..decode//1, [first], fn _, [t | _] = acc ->
      {:ok, [next]} = M.fwd_run(s, [[t]], 0, grids, {:sample, nil})
      [next | acc]
    end)
  t1 = now.()
  {w1, c1} = timing.()
  len = 4 * h
  header = <<9::64-little, 1::64-little, 0::32, 2::32-little, len::32-little, 0::32>>
  part = :binary.copy(<<me + 1>>, len)
  l0 = System.monotonic_time(:nanosecond)
  for _ <- 1..max(c1 - c0, 1), do: {:ok, _} = T.tp_exchange_all(slots, header, part, [len, len], 60000)
  l1 = System.monotonic_time(:nanosecond)
  {:ok, :closed} = M.fwd_close(s)
  {Enum.reverse(tokens), (t1 - t0) / 1.0e6, w1 - w0, c1 - c0, l1 - l0, max(c1 - c0, 1)}
end

[r0, r1] = for(me <- 0..1, do: Task.async(fn -> rank.(me) end)) |> Task.await_many(:infinity)
{tokens, decode_s, win_ns, win_count, link_ns, link_count} = r0
{tokens1, _, _, _, _, _} = r1
IO.puts("window_threads #{width}")
IO.puts("one_decode_s #{one_decode_s}")
IO.puts("one_tokens #{Enum.join(one_tokens, " ")}")
IO.puts("window_decode_s #{decode_s}")
IO.puts("window_tokens #{Enum.join(tokens, " ")}")
IO.puts("window_tokens_equal #{tokens == tokens1}")
IO.puts("window_exchange_ns #{div(win_ns, max(win_count, 1))}")
IO.puts("window_exchanges #{win_count}")
IO.puts("link_exchange_ns #{div(link_ns, link_count)}")
