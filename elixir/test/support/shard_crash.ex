defmodule ShardCrash do
  @moduledoc false
  # A writer VM to kill mid-write: it runs Elixir code that prints one
  # "ACK <token>" line per acknowledged write; the test collects tokens,
  # kills the VM with SIGKILL and drains what it printed before dying.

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

  @doc "SIGKILLs the VM and answers `seen` with the acks it printed before."
  def kill(port, seen) do
    {:os_pid, os_pid} = Port.info(port, :os_pid)
    {_, 0} = System.cmd("kill", ["-KILL", to_string(os_pid)])
    drain(port, seen)
  end

  @doc "Opens `path` again with `open` once the dead writer's lock is gone."
  def reopen!(path, open, tries \\ 400)
  def reopen!(path, _open, 0), do: raise("#{path} did not open again")

  def reopen!(path, open, tries) do
    case open.(path) do
      {:ok, s} -> s
      {:error, _} -> Process.sleep(25) && reopen!(path, open, tries - 1)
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
      10_000 -> seen
    end
  end
end
