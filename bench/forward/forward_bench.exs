# Ours for bench/forward/forward_bench.sh: the qwen3 file read from disk, then one
# fwd_run/5 prefill of PREFILL tokens and DECODE - 1 one-token fwd_run/5 steps
# at the pool's full width, greedy. Prints the seconds, the tokens, the pool
# width and the weight bytes one token reads.
#
# Usage (from elixir/): mix run ../bench/forward/forward_bench.exs DIR PREFILL DECODE
[dir, prefill, decode] = System.argv()
{prefill, decode} = {String.to_integer(prefill), String.to_integer(decode)}
alias Models.Native, as: M
{run, query, abi} = OrvaneCore.Shard.Native.pool_entry()
{:ok, {width, _, _}} = M.install_engine_pool(run, query, abi)
config = File.read!(Path.join(dir, "config.json"))
raw = File.read!(Path.join(dir, "model.safetensors"))
<<n::little-64, header::binary-size(n), data::binary>> = raw

tensors =
  Regex.scan(~r/"([^"]+)":\{"dtype":"BF16","shape":\[([\d,]+)\],"data_offsets":\[(\d+),(\d+)\]\}/, header)
  |> Enum.map(fn [_, name, shape, s, e] ->
    dims = shape |> String.split(",") |> Enum.map(&String.to_integer/1)
    [s, e] = [String.to_integer(s), String.to_integer(e)]
    cols = List.last(dims)
    rows = div(e - s, 2 * cols)
    {name, binary_part(data, s, e - s), rows, 2 * cols, 2 * cols, nil, :bf16}
  end)

{:ok, spec} = M.fwd_spec(config, nil, nil, nil, Enum.map(tensors, &elem(&1, 0)))
{:ok, s, _} = M.fwd_session(spec, 1, [])
vocab = config |> then(&Regex.run(~r/"vocab_size":\s*(\d+)/, &1)) |> List.last() |> String.to_integer()
prompt = for i <- 0..(prefill - 1), do: rem(i * 7919 + 13, vocab)
t0 = System.monotonic_time(:microsecond)
{:ok, [first]} = M.fwd_run(s, [prompt], 0, tensors, {:sample, nil})
t1 = System.monotonic_time(:microsecond)

tokens =
  Enum.reduce(2..decode//1, [first], fn _, [t | _] = acc ->
    {:ok, [next]} = M.fwd_run(s, [[t]], 0, tensors, {:sample, nil})
    [next | acc]
  end)
  |> Enum.reverse()

t2 = System.monotonic_time(:microsecond)
IO.puts("prefill_s #{(t1 - t0) / 1.0e6}")
IO.puts("decode_s #{(t2 - t1) / 1.0e6}")
IO.puts("tokens #{Enum.join(tokens, " ")}")
IO.puts("threads #{width}")
# Each decode step reads every layer weight and the (tied) head once.
IO.puts("token_bytes #{byte_size(data)}")
# The VM's peak resident set: the file read whole, the session, the pool.
[_, hwm] = Regex.run(~r/VmHWM:\s+(\d+) kB/, File.read!("/proc/self/status"))
IO.puts("peak_rss_kb #{hwm}")
