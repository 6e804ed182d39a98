defmodule LongSchedule do
  @moduledoc """
  Runs a function in a process of its own with the VM's `long_schedule`
  monitor on, and answers {result, holds}: holds lists the milliseconds of
  every time that process kept a normal scheduler for `limit_ms` or longer.
  The monitor is one per VM, so callers take turns (a global lock) and the
  monitor that was set before is put back. The result is sent back whole,
  which holds the scheduler for a large term: answer a summary of one.
  """

  def run(fun, limit_ms \\ 20) do
    :global.trans({__MODULE__, self()}, fn -> watched(fun, limit_ms) end, [node()], :infinity)
  end

  defp watched(fun, limit_ms) do
    parent = self()
    ref = make_ref()
    {pid, mon} = spawn_monitor(fn ->
      receive do
        {:go, ^ref} -> send(parent, {ref, fun.()})
      end
    end)

    before = :erlang.system_monitor(self(), [{:long_schedule, limit_ms}])

    result =
      try do
        send(pid, {:go, ref})

        r =
          receive do
            {^ref, r} -> r
            {:DOWN, ^mon, :process, ^pid, why} -> raise "the watched function died: #{inspect(why)}"
          end

        # The monitor reports a hold when the process is scheduled out: by
        # its exit every hold is reported, and a short wait lets the last
        # report arrive.
        receive do
          {:DOWN, ^mon, :process, ^pid, _} -> :ok
        end

        Process.sleep(100)
        r
      after
        restore(before)
      end

    {result, holds(pid, [])}
  end

  defp restore(:undefined), do: :erlang.system_monitor(:undefined)
  defp restore({pid, opts}), do: :erlang.system_monitor(pid, opts)

  defp holds(pid, acc) do
    receive do
      {:monitor, ^pid, :long_schedule, info} -> holds(pid, [Keyword.fetch!(info, :timeout) | acc])
    after
      0 -> Enum.reverse(acc)
    end
  end
end
