defmodule KilledWriter do
  @moduledoc false
  # A writer VM killed with SIGKILL mid-write, in one call over ShardCrash.
  # The child runs `code`, which prints one line "ACK <payload>" per
  # acknowledged write; once `want` acks have arrived the child is killed, and
  # every ack it printed before it died is answered (payloads as strings,
  # oldest first).

  def run(code, want, timeout \\ 60_000) do
    port = ShardCrash.start(code)
    port |> ShardCrash.kill(ShardCrash.acks(port, want, timeout)) |> Enum.reverse()
  end

  @doc "Calls `open` until it answers {:ok, handle}: the dead writer's lock takes a moment to go."
  def reopen(open), do: ShardCrash.reopen!("the store", fn _ -> open.() end)
end
