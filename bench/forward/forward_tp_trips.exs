# Where the host route's round trips go: the two ranks of forward_tp_cut.exs
# run apart (one rank's step, then the other's), and every step call of the
# decode tokens is timed from the host, beside the stage time that the
# session counted inside that call. A call's wall time less its stages is
# what the trip through the host costs: the hop to a dirty scheduler and
# back, decoding the call's grid terms, the parts' copies and the answer.
# Beside that, floors of a bare call, each a refused resume that runs no
# step: with no grids, with one layer's grids (the terms decoded), the same
# from a process that has just received a message (the host's gather before
# each resume), and the same after the pool or the host was busy elsewhere
# (right after and 5 ms after one rank's whole token, after 5 ms asleep,
# after 30 ms of the host's own work).
# Prints per call kind: calls a token, wall us a call, stages us a call, the
# rest us a call, and the rest in ms a token; then the floors and the host's
# own time between calls (ms a token).
#
# Usage (from elixir/): mix run ../bench/forward/forward_tp_trips.exs DIR PREFILL DECODE
[dir, prefill, decode] = System.argv()
[prefill, decode] = Enum.map([prefill, decode], &String.to_integer/1)
alias Models.Native, as: M
{run, query, abi} = OrvaneCore.Shard.Native.pool_entry()
{:ok, {width, _, _}} = M.install_engine_pool(run, query, abi)
Code.require_file("forward_tp_cut.exs", __DIR__)
%{config: config, read: read, tensors: tensors, stage: stage, dims: [_, layers, _, _, _, _, vocab]} =
  ForwardTpCut.read(dir)
{:ok, cut} = M.fwd_spec(config, nil, nil, ~S({"tp_cut":true}), [])
# Each rank's own groups (fwd_names/3), or with FORWARD_TP_ALL_GROUPS=1
# every group of a stage on every rank.
sgs =
  if System.get_env("FORWARD_TP_ALL_GROUPS") == "1",
    do: [stage, stage],
    else: ForwardTpCut.rank_stages(cut, stage, 2)
prompt = for i <- 0..(prefill - 1), do: rem(i * 7919 + 13, vocab)
now = fn -> System.monotonic_time(:nanosecond) end

stage_ns = fn s -> ForwardTpCut.stage_times(s) |> Map.values() |> Enum.sum() end

# A call on every rank one after the other, each timed; the tally maps a
# kind to {calls, wall ns, stage ns}.
tally = :ets.new(:tally, [:set, :public])
add = fn kind, wall, st ->
  {c, w, s} = case :ets.lookup(tally, kind) do [{_, v}] -> v; [] -> {0, 0, 0} end
  :ets.insert(tally, {kind, {c + 1, w + wall, s + st}})
end
host_gap = :counters.new(1, [])
last_end = :counters.new(1, [])

timed = fn kind, sessions, gs, call ->
  Enum.zip(sessions, gs)
  |> Enum.map(fn {s, g} ->
    st0 = stage_ns.(s)
    t0 = now.()
    if :counters.get(last_end, 1) != 0, do: :counters.add(host_gap, 1, t0 - :counters.get(last_end, 1))
    a = call.(s, g)
    t1 = now.()
    :counters.put(last_end, 1, t1)
    add.(kind, t1 - t0, stage_ns.(s) - st0)
    a
  end)
end

resume_all = fn resume_all, answers, sessions, gs ->
  case answers do
    [{:exchange, kind, _} | _] ->
      parts = Enum.map(answers, fn {:exchange, ^kind, p} -> p end)
      name = case kind do {k, _} -> "resume #{k}"; k -> "resume #{k}" end
      resume_all.(resume_all, timed.(name, sessions, gs, &M.fwd_resume(&1, kind, parts, &2)), sessions, gs)
    _ -> answers
  end
end

token = fn sessions, texts, begin? ->
  b = Enum.map(sgs, & &1.base)
  a = timed.(if(begin?, do: "begin", else: "continue"), sessions, b,
             fn s, b -> if begin?, do: M.fwd_begin(s, texts, b), else: M.fwd_continue(s, texts, b) end)
  resume_all.(resume_all, a, sessions, b)
  for l <- 0..(layers - 1) do
    g = Enum.map(sgs, &elem(&1.layers, l))
    [:done | _] = resume_all.(resume_all, timed.("layer", sessions, g, &M.fwd_layer(&1, l, &2)), sessions, g)
  end
  # As ForwardTpCut.HostRoute: the head's resume and the finish after it
  # read no tensor and get none (FORWARD_TP_HEAD_GRIDS=1: the head's again).
  g = Enum.map(sgs, & &1.head)
  after_head = if System.get_env("FORWARD_TP_HEAD_GRIDS") == "1", do: g, else: Enum.map(sgs, fn _ -> [] end)
  [{:ok, [t]} | _] =
    case resume_all.(resume_all, timed.("finish", sessions, g, &M.fwd_finish(&1, &2, {:sample, nil})), sessions, after_head) do
      [:done | _] -> timed.("finish", sessions, after_head, &M.fwd_finish(&1, &2, {:sample, nil}))
      answers -> answers
    end
  t
end

ranks = for r <- 0..1, do: elem(M.fwd_session(cut, 1, [{:tp, {r, 2}}]), 1)
t = token.(ranks, [prompt], true)
:ets.delete_all_objects(tally)
:counters.put(host_gap, 1, 0)
:counters.put(last_end, 1, 0)
w0 = now.()
Enum.reduce(1..decode//1, t, fn _, t -> token.(ranks, [[t]], false) end)
wall = now.() - w0
gap = :counters.get(host_gap, 1)

# The floors: a resume refused before any step runs (no exchange is pending
# after a finished token).
g0 = elem(hd(sgs).layers, 0)
# before runs ahead of each timed call (for the message case: a message
# from a fresh process, received).
floor = fn grids, n, before ->
  Enum.map(1..n, fn _ ->
    before.()
    t0 = now.()
    {:error, _} = M.fwd_resume(hd(ranks), {:mlp, 0}, [], grids)
    now.() - t0
  end)
  |> Enum.sort() |> Enum.at(div(n, 2))
end
nothing = fn -> :ok end
message = fn ->
  me = self()
  spawn(fn -> send(me, :go) end)
  receive do :go -> :ok end
end
f_empty = floor.([], 400, nothing)
f_grids = floor.(g0, 400, nothing)
f_msg = floor.(g0, 400, message)
# The same after the host or the pool was busy elsewhere, as every step call
# of the route comes: right after a whole token of one rank (fwd_run/5 over
# the whole weights: the pool's workers still poll, the token's weights
# have passed through the caches), 5 ms after such a token (the workers
# asleep), after 5 ms asleep in the host alone, and after 30 ms of the
# host's own work (the dirty schedulers idle, the caches the host's).
{:ok, whole} = M.fwd_spec(config, nil, nil, nil, Map.keys(read))
{:ok, one, _} = M.fwd_session(whole, 1, [])
{:ok, [t1]} = M.fwd_run(one, [prompt], 0, tensors, {:sample, nil})
last = :counters.new(1, [])
:counters.put(last, 1, t1)
after_token = fn ->
  {:ok, [t]} = M.fwd_run(one, [[:counters.get(last, 1)]], 0, tensors, {:sample, nil})
  :counters.put(last, 1, t)
end
busy = fn busy, until -> if now.() < until, do: busy.(busy, until), else: :ok end
f_token = floor.(g0, 60, after_token)
f_token_later = floor.(g0, 60, fn -> after_token.(); Process.sleep(5) end)
f_sleep = floor.(g0, 60, fn -> Process.sleep(5) end)
f_busy = floor.(g0, 60, fn -> busy.(busy, now.() + 30_000_000) end)
{:ok, :closed} = M.fwd_close(one)

us = fn ns -> :io_lib.format("~.1f", [ns / 1.0e3]) end
ms = fn ns -> :io_lib.format("~.3f", [ns / 1.0e6 / decode]) end
IO.puts("threads #{width}, #{decode} decode tokens after a prompt of #{prefill}, 2 ranks apart, #{length(g0)} grid terms a layer")
IO.puts("call\tcalls a token\twall us\tstages us\trest us\trest ms a token")
rows = :ets.tab2list(tally) |> Enum.sort()
for {kind, {c, w, s}} <- rows do
  IO.puts("#{kind}\t#{div(c, decode)}\t#{us.(w / c)}\t#{us.(s / c)}\t#{us.((w - s) / c)}\t#{ms.(w - s)}")
end
{calls, walls, stages} = Enum.reduce(rows, {0, 0, 0}, fn {_, {c, w, s}}, {a, b, d} -> {a + c, b + w, d + s} end)
IO.puts("all calls\t#{div(calls, decode)}\t#{us.(walls / calls)}\t#{us.(stages / calls)}\t#{us.((walls - stages) / calls)}\t#{ms.(walls - stages)}")
IO.puts("host between calls\t\t\t\t\t#{ms.(gap)}")
IO.puts("wall a token\t\t\t\t\t#{ms.(wall)}")
IO.puts("floor: refused resume, no grids\t#{us.(f_empty)} us")
IO.puts("floor: refused resume, one layer's grids\t#{us.(f_grids)} us")
IO.puts("floor: the same right after a message\t#{us.(f_msg)} us")
IO.puts("floor: the same right after one rank's whole token\t#{us.(f_token)} us")
IO.puts("floor: the same 5 ms after one rank's whole token\t#{us.(f_token_later)} us")
IO.puts("floor: the same after 5 ms asleep\t#{us.(f_sleep)} us")
IO.puts("floor: the same after 30 ms of the host's own work\t#{us.(f_busy)} us")
IO.puts(:os.cmd(~c"cat /proc/loadavg") |> to_string() |> String.trim() |> then(&"load #{&1}"))
