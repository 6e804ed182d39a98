# Where a decode token's time goes, one rank beside the host route's two, on
# the qwen3 file of forward_model_writer.py (the grids of forward_tp_cut.exs):
# a prompt of PREFILL tokens, then DECODE greedy tokens; the sessions'
# fwd_timing/1 stages over the decode alone, in ms a token, and the wall time
# a token beside them (the host route's wall time holds what neither rank's
# stages count: the tasks, the gathers and the step calls themselves).
# With SIDE "apart" the host route runs its ranks' steps one after the other,
# so that each rank's stages hold its own work without the other's batches
# queued on the one pool before its own ("side", the default, runs them side
# by side as forward_tp_bench.exs does).
# Prints one "stage<TAB>one rank<TAB>rank 0<TAB>rank 1" line per stage.
#
# Usage (from elixir/): mix run ../bench/forward/forward_tp_stages.exs DIR PREFILL DECODE [SIDE]
[dir, prefill, decode | side] = System.argv()
[prefill, decode] = Enum.map([prefill, decode], &String.to_integer/1)
side_by_side? = side != ["apart"]
alias Models.Native, as: M
alias ForwardTpCut.HostRoute
{run, query, abi} = OrvaneCore.Shard.Native.pool_entry()
{:ok, {width, _, _}} = M.install_engine_pool(run, query, abi)
Code.require_file("forward_tp_cut.exs", __DIR__)
%{config: config, read: read, tensors: tensors, stage: stage_grids, dims: [_, layers, _, _, _, _, vocab]} =
  ForwardTpCut.read(dir)
{:ok, whole} = M.fwd_spec(config, nil, nil, nil, Map.keys(read))
{:ok, cut} = M.fwd_spec(config, nil, nil, ~S({"tp_cut":true}), [])
prompt = for i <- 0..(prefill - 1), do: rem(i * 7919 + 13, vocab)
now = fn -> System.monotonic_time(:microsecond) end
times = &ForwardTpCut.stage_times/1
diff = fn a, b -> Map.new(b, fn {k, v} -> {k, v - Map.get(a, k, 0)} end) end

{:ok, one, _} = M.fwd_session(whole, 1, [])
{:ok, [t]} = M.fwd_run(one, [prompt], 0, tensors, {:sample, nil})
one0 = times.(one)
w0 = now.()
one_tokens =
  Enum.reduce(1..decode//1, [t], fn _, [t | _] = acc ->
    {:ok, [next]} = M.fwd_run(one, [[t]], 0, tensors, {:sample, nil})
    [next | acc]
  end)
one_wall = now.() - w0
one_d = diff.(one0, times.(one))

ranks = for r <- 0..1, do: elem(M.fwd_session(cut, 1, [{:tp, {r, 2}}]), 1)
# Each rank is handed its own groups, as fwd_names/3 lists them; with
# FORWARD_TP_ALL_GROUPS=1 every rank gets every group of a stage, as this
# script's host did before (the steps read only their own).
rank_grids =
  if System.get_env("FORWARD_TP_ALL_GROUPS") == "1",
    do: [stage_grids, stage_grids],
    else: ForwardTpCut.rank_stages(cut, stage_grids, 2)
t = HostRoute.token(ranks, rank_grids, [prompt], true, layers, side_by_side?)
host0 = Enum.map(ranks, times)
w1 = now.()
host_tokens =
  Enum.reduce(1..decode//1, [t], fn _, [t | _] = acc ->
    [HostRoute.token(ranks, rank_grids, [[t]], false, layers, side_by_side?) | acc]
  end)
host_wall = now.() - w1
host_d = Enum.zip_with(host0, Enum.map(ranks, times), diff)
true = one_tokens == host_tokens

ms = fn ns -> :io_lib.format("~.3f", [ns / 1.0e6 / decode]) end
IO.puts("threads #{width}, #{decode} decode tokens after a prompt of #{prefill}, host route ranks " <>
          if(side_by_side?, do: "side by side", else: "apart") <> "; ms a token")
IO.puts("stage\tone rank\trank 0\trank 1")
names = (Map.keys(one_d) ++ Enum.flat_map(host_d, &Map.keys/1)) |> Enum.uniq() |> Enum.sort()
for n <- names do
  IO.puts("#{n}\t#{ms.(Map.get(one_d, n, 0))}\t#{ms.(Map.get(Enum.at(host_d, 0), n, 0))}\t#{ms.(Map.get(Enum.at(host_d, 1), n, 0))}")
end
sum = fn m -> m |> Map.values() |> Enum.sum() end
IO.puts("stages in all\t#{ms.(sum.(one_d))}\t#{ms.(sum.(Enum.at(host_d, 0)))}\t#{ms.(sum.(Enum.at(host_d, 1)))}")
IO.puts("wall\t#{ms.(one_wall * 1000)}\t#{ms.(host_wall * 1000)}\t#{ms.(host_wall * 1000)}")
IO.puts("host route / one rank, tokens a second\t#{:io_lib.format("~.3f", [one_wall / host_wall])}")
IO.puts(:os.cmd(~c"cat /proc/loadavg") |> to_string() |> String.trim() |> then(&"load #{&1}"))
