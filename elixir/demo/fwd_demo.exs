# A forward session on one rank: a tiny qwen3 and a tiny gemma4 written as
# config.json + safetensors, read back from disk and decoded greedily through
# fwd_run/5, with the tokens, the rate and the session's stage times; then
# the qwen3 stored cut on two ranks in one VM beside one rank, and two texts
# continued from one snapshot.
Code.require_file("../test/support/tiny_models.ex", __DIR__)

defmodule FwdDemo do
  alias Models.Native, as: M

  def decode(label, config, tensors, prompt, count) do
    dir = Path.join(System.tmp_dir!(), "fwd_demo_#{label}_#{System.unique_integer([:positive])}")
    TinyModels.write_model(dir, config, tensors)
    {config, read} = TinyModels.read_model(dir)
    File.rm_rf!(dir)
    {:ok, spec} = M.fwd_spec(config, nil, nil, nil, Map.keys(read))
    {:ok, s, layers} = M.fwd_session(spec, 1, [])
    grids = TinyModels.grids(read)

    {us, tokens} =
      :timer.tc(fn ->
        Enum.reduce(1..count, {prompt, []}, fn _, {feed, out} ->
          {:ok, [next]} = M.fwd_run(s, [feed], 0, grids, {:sample, nil})
          {[next], [next | out]}
        end)
        |> elem(1)
        |> Enum.reverse()
      end)

    IO.puts("   #{label} (#{layers} layers, #{map_size(read)} tensors): prompt #{inspect(prompt)}")
    IO.puts("     #{count} greedy tokens: #{inspect(tokens)}")
    IO.puts("     #{Float.round(count / (us / 1.0e6), 1)} tokens/s (prefill of #{length(prompt)} included)")

    for {name, v} <- M.fwd_timing(s), not String.starts_with?(name, "bytes: "), v > 0, name =~ ~r/^[a-z]+[ (:]/ do
      IO.puts("     #{String.pad_trailing(name, 40)} #{Float.round(v / 1.0e6, 3)} ms")
    end

    {:ok, :closed} = M.fwd_close(s)
  end

  def run do
    IO.puts("\n== moventa: greedy decoding through fwd_run/5")
    {run, query, abi} = OrvaneCore.Shard.Native.pool_entry()
    {:ok, _} = M.install_engine_pool(run, query, abi)
    decode("qwen3", TinyModels.qwen3_config(), TinyModels.qwen3_tensors(1), [3, 17, 41, 5], 16)
    decode("gemma4", TinyModels.gemma4_config(), TinyModels.gemma4_tensors(2), [4, 50, 17], 16)
    two_ranks_and_prefixes()
  end

  # Every rank's step, then while they answer exchanges, every rank resumed
  # with all ranks' parts (what the host does between ranks).
  defp all_ranks(ranks, grids, step) do
    Stream.iterate(Enum.map(ranks, step), fn answers ->
      {kind, parts} = {elem(hd(answers), 1), Enum.map(answers, &elem(&1, 2))}
      Enum.map(ranks, &M.fwd_resume(&1, kind, parts, grids))
    end)
    |> Enum.find(fn [a | _] -> not match?({:exchange, _, _}, a) end)
  end

  defp tp_token(ranks, grids, feed, begin?) do
    all_ranks(ranks, grids, fn s -> if begin?, do: M.fwd_begin(s, [feed], grids), else: M.fwd_continue(s, [feed], grids) end)
    for l <- 0..1, do: all_ranks(ranks, grids, &M.fwd_layer(&1, l, grids))
    all_ranks(ranks, grids, &M.fwd_finish(&1, grids, {:sample, nil}))
    [{:ok, [t]} | _] = Enum.map(ranks, &M.fwd_finish(&1, grids, {:sample, nil}))
    t
  end

  def two_ranks_and_prefixes do
    IO.puts("\n== moventa: a cut qwen3 on two ranks in one VM through fwd_resume/4, then one snapshot continued twice")
    dir = Path.join(System.tmp_dir!(), "fwd_demo_tp_#{System.unique_integer([:positive])}")
    TinyModels.write_model(dir, TinyModels.qwen3_config(), TinyModels.qwen3_tensors(1))
    {config, read} = TinyModels.read_model(dir)
    File.rm_rf!(dir)
    {:ok, whole} = M.fwd_spec(config, nil, nil, nil, Map.keys(read))
    {:ok, cut} = M.fwd_spec(config, nil, nil, ~S({"tp_cut":true}), [])
    grids = TinyModels.grids(read)
    cut_grids = TinyModels.qwen3_cut_grids(read)
    prompt = [3, 17, 41, 5]
    ranks = for r <- 0..1, do: elem(M.fwd_session(cut, 1, [{:tp, {r, 2}}]), 1)
    {:ok, one, _} = M.fwd_session(whole, 1, [])

    {_, tp} =
      Enum.reduce(1..8, {prompt, []}, fn i, {feed, out} ->
        t = tp_token(ranks, cut_grids, feed, i == 1)
        {[t], out ++ [t]}
      end)

    {_, single} =
      Enum.reduce(1..8, {prompt, []}, fn _, {feed, out} ->
        {:ok, [t]} = M.fwd_run(one, [feed], 0, grids, {:sample, nil})
        {[t], out ++ [t]}
      end)

    IO.puts("   two ranks: #{inspect(tp)}")
    IO.puts("   one rank:  #{inspect(single)}  #{if tp == single, do: "(equal)", else: "(DIFFER)"}")

    {:ok, a, _} = M.fwd_session(whole, 1, [])
    {:ok, _} = M.fwd_run(a, [prompt], 0, grids, {:sample, nil})
    {:ok, p} = M.fwd_snapshot(a, 0)
    {:ok, b, _} = M.fwd_session_from_prefixes(whole, [p, p], [])
    {:ok, ids} = M.fwd_run(b, [[7], [60]], 0, grids, {:sample, nil})
    IO.puts("   prefix #{inspect(prompt)} continued by [7] and [60]: next tokens #{inspect(ids)}")
  end
end

FwdDemo.run()
