defmodule ShardCrash do
  @moduledoc false
  # A writer VM to kill mid-write: it runs Elixir code that prints one
  # "ACK <token>" line per acknowledged write (other lines are passed over);
  # the test collects tokens, kills the VM with SIGKILL, drains what it
  # printed before dying, and opens the store again once the dead writer's
  # lock has gone.

  @doc "Starts `code` in a fresh VM with `env` ({name, value} pairs); answers the port."
  def start(code, env \\ []) do
    ebin = Path.dirname(:code.which(OrvaneCore.Shard.Native))

    Port.open({:spawn_executable, System.find_executable("elixir")}, [
      :binary,
      :exit_status,
      {:line, 1024},
      env: Enum.map(env, fn {k, v} -> {String.to_charlist(k), v && String.to_charlist(v)} end),
      args: ["-pa", ebin, "-e", code]
    ])
  end

  @doc "Waits for `n` acks (`timeout` ms at most between two); answers the tokens, newest first."
  def acks(port, n, timeout \\ 60_000), do: collect(port, [], n, timeout)

  @doc """
  SIGKILLs the VM and answers `seen` with the acks it printed before, newest
  first; raises when the VM has not ended 30 s after the kill.
  """
  def kill(port, seen) do
    {:os_pid, os_pid} = Port.info(port, :os_pid)
    # The launch scripts exec the VM, so the port's process is the VM itself.
    {_, 0} = System.cmd("kill", ["-KILL", to_string(os_pid)])
    drain(port, seen)
  end

  @doc """
  The whole crash in one call: starts `code`, kills the VM once `want` acks
  have arrived and answers every ack it printed before it died, oldest
  first. Options: `env` for the VM (see start/2), `timeout` between two acks
  (see acks/3), `linger` ms between the last awaited ack and the kill, so
  that it lands somewhere inside a later write.
  """
  def run(code, want, opts \\ []) do
    port = start(code, Keyword.get(opts, :env, []))
    seen = acks(port, want, Keyword.get(opts, :timeout, 60_000))
    Process.sleep(Keyword.get(opts, :linger, 0))
    port |> kill(seen) |> Enum.reverse()
  end

  @doc """
  Opens `path` with `open` until it answers {:ok, handle}, `tries` times at
  most 25 ms apart: a dead or dropped holder's lock takes a moment to go.
  Raises with the last answer when it never opens.
  """
  def reopen!(path, open, tries \\ 400) do
    case open.(path) do
      {:ok, s} -> s
      {:error, _} when tries > 1 -> Process.sleep(25) && reopen!(path, open, tries - 1)
      other -> raise "#{path} did not open again: #{inspect(other)}"
    end
  end

  defp collect(_port, seen, 0, _timeout), do: seen

  defp collect(port, seen, n, timeout) do
    receive do
      {^port, {:data, {:eol, "ACK " <> k}}} -> collect(port, [k | seen], n - 1, timeout)
      {^port, {:data, _}} -> collect(port, seen, n, timeout)
      {^port, {:exit_status, st}} -> raise "the writer VM ended early (#{st})"
    after
      timeout -> raise "no ack from the writer VM"
    end
  end

  defp drain(port, seen) do
    receive do
      {^port, {:data, {:eol, "ACK " <> k}}} -> drain(port, [k | seen])
      {^port, {:data, _}} -> drain(port, seen)
      {^port, {:exit_status, _}} -> seen
    after
      30_000 -> raise "the writer VM did not end after its SIGKILL"
    end
  end
end
