# A forward session on one rank: a tiny qwen3 and a tiny gemma4 written as
# config.json + safetensors, read back from disk and decoded greedily through
# fwd_run/5, with the tokens, the rate and the session's stage times.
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
  end
end

FwdDemo.run()
