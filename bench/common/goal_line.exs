# The ratio line of the Elixir benchmarks, in the shape of harness.hpp's goal_line: the
# median over the counted rounds with min and max, the goal, and "BELOW GOAL"
# last when the median misses it. No round counted is no pass.
defmodule GoalLine do
  def median([]), do: 0.0

  def median(xs) do
    s = Enum.sort(xs)
    n = length(s)
    if rem(n, 2) == 1, do: Enum.at(s, div(n, 2)), else: (Enum.at(s, div(n, 2) - 1) + Enum.at(s, div(n, 2))) / 2
  end

  def line(what, [], goal), do: IO.puts("ratio #{what}: n/a, no round counted (goal >= #{fmt(goal)}x) BELOW GOAL")

  def line(what, ratios, goal) do
    m = median(ratios)
    verdict = if m >= goal, do: " ok", else: " BELOW GOAL"

    IO.puts(
      "ratio #{what}: #{fmt(m)}x [#{fmt(Enum.min(ratios))} .. #{fmt(Enum.max(ratios))}] over #{length(ratios)} rounds " <>
        "(goal >= #{fmt(goal)}x)#{verdict}"
    )
  end

  # The machine's load beside a figure taken on a shared machine.
  def load, do: "load average #{File.read!("/proc/loadavg") |> String.split() |> Enum.take(3) |> Enum.join(" ")}"

  defp fmt(x), do: :erlang.float_to_binary(x / 1, decimals: 2)
end
