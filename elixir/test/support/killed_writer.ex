defmodule KilledWriter do
  @moduledoc false
  # A writer VM killed with SIGKILL mid-write. The child runs `code`, which
  # prints one line "ACK <payload>" per acknowledged write; once `want` acks
  # have arrived the child is killed, and every ack it printed before it died
  # is answered (payloads as strings, oldest first).

  def run(code, want, timeout \\ 60_000) do
    ebin = Path.dirname(:code.which(OrvaneCore.Shard.Native))

    port =
      Port.open({:spawn_executable, System.find_executable("elixir")}, [
        :binary,
        :exit_status,
        {:line, 1024},
        args: ["-pa", ebin, "-e", code]
      ])

    {:os_pid, os_pid} = Port.info(port, :os_pid)
    seen = collect(port, [], want, timeout)
    {_, 0} = System.cmd("kill", ["-KILL", to_string(os_pid)])
    Enum.reverse(drain(port, seen))
  end

  @doc "Calls `open` until it answers {:ok, handle}: the dead writer's lock takes a moment to go."
  def reopen(open, tries \\ 400)
  def reopen(_open, 0), do: raise("the store did not open again")

  def reopen(open, tries) do
    case open.() do
      {:ok, s} -> s
      {:error, _} -> Process.sleep(25) && reopen(open, tries - 1)
    end
  end

  defp collect(_port, seen, 0, _timeout), do: seen

  defp collect(port, seen, n, timeout) do
    receive do
      {^port, {:data, {:eol, "ACK " <> payload}}} -> collect(port, [payload | seen], n - 1, timeout)
      {^port, {:data, _}} -> collect(port, seen, n, timeout)
      {^port, {:exit_status, st}} -> raise "the writer VM ended early (#{st})"
    after
      timeout -> raise "no ack from the writer VM"
    end
  end

  defp drain(port, seen) do
    receive do
      {^port, {:data, {:eol, "ACK " <> payload}}} -> drain(port, [payload | seen])
      {^port, {:data, _}} -> drain(port, seen)
      {^port, {:exit_status, _}} -> seen
    after
      10_000 -> seen
    end
  end
end
