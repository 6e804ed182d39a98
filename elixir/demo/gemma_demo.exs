# One Gemma token through a few layers over synthetic CELL reads of the full
# geometry, with the stage timings; `demo.exs` runs it in a VM of its own.
Code.require_file("../test/support/gemma_cells.ex", __DIR__)

defmodule GemmaDemo do
  alias Models.Native, as: M

  def run(layers) do
    IO.puts("\n== moventa: one Gemma token through #{layers} layers over synthetic CELL reads")
    {run, query, abi} = OrvaneCore.Shard.Native.pool_entry()
    {:ok, _} = M.install_engine_pool(run, query, abi)
    {us, b} = :timer.tc(fn -> GemmaCells.model(layers) end)
    IO.puts("   synthetic weights laid out in #{div(us, 1000)} ms (#{div(byte_size(b.data), 1024 * 1024)} MiB of cells)")
    s = M.gemma_cells_session_new(nil, nil, 0, true)
    {us, {next, routed}} = :timer.tc(fn -> GemmaCells.run_token(b, s, 4242, 0, layers) end)
    for {experts, l} <- Enum.with_index(routed), do: IO.puts("   layer #{l}: experts #{inspect(experts)}")
    IO.puts("   token 4242 -> greedy next token #{next} in #{div(us, 1000)} ms")
    {:ok, {records, _}} = M.gemma_cells_coaccess_take(s)
    IO.puts("   co-access records: #{div(byte_size(records), 24)}")
    {on, list} = M.gemma_cells_timing_take()
    IO.puts("   stage timing (#{if on, do: "on", else: "off"}):")
    for {name, ns} <- list, do: IO.puts("     #{String.pad_trailing(name, 15)} #{Float.round(ns / 1.0e6, 3)} ms")
  end
end

GemmaDemo.run(3)
