defmodule OutsideFiles do
  @moduledoc false
  # Paths that name no regular file, for the calls that read an outside
  # path: a FIFO nobody writes (a blocking open of it waits for ever) and
  # symbolic links to endless devices. Devices are only ever read through
  # here, never written or replaced.

  @doc "A fresh FIFO at `path`."
  def fifo(path) do
    File.rm(path)
    {_, 0} = System.cmd("mkfifo", [path])
    path
  end

  @doc "A symbolic link at `path` to `target` (a device, say)."
  def link(path, target) do
    File.rm(path)
    :ok = File.ln_s(target, path)
    path
  end

  @doc """
  The answer of `fun` within `ms`. A call still blocked then fails the test;
  before that, each FIFO in `fifos` gets a writer that opens and closes it,
  so that a call stuck in its open returns and frees its scheduler.
  """
  def answer_within(fifos, ms, fun) do
    task = Task.async(fun)

    case Task.yield(task, ms) do
      {:ok, answer} ->
        answer

      nil ->
        for f <- fifos, do: spawn(fn -> :os.cmd(~c"exec 3>'#{f}'; exec 3>&-") end)
        Task.shutdown(task, 2_000)
        ExUnit.Assertions.flunk("still blocked after #{ms} ms on a FIFO (#{inspect(fifos)})")
    end
  end
end
