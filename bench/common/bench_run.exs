# What the Elixir benchmark drivers time their rounds with: a function's wall
# time, and fio's own runtime of a job (its start-up is not the peer's cost).
defmodule BenchRun do
  # {seconds, the function's value}.
  def seconds(fun) do
    t = System.monotonic_time(:microsecond)
    v = fun.()
    {(System.monotonic_time(:microsecond) - t) / 1.0e6, v}
  end

  # fio's runtime in seconds, reads and writes, over all its jobs together
  # (io_uring, O_DIRECT, terse output; `args` name the files and the job).
  def fio(args) do
    {out, 0} =
      System.cmd("fio", [
        "--name=peer",
        "--ioengine=io_uring",
        "--direct=1",
        "--output-format=terse",
        "--terse-version=3",
        "--group_reporting" | args
      ])

    f = out |> String.trim() |> String.split("\n") |> List.last() |> String.split(";")
    (String.to_integer(Enum.at(f, 8)) + String.to_integer(Enum.at(f, 49))) / 1000
  end
end
