# The rate line of the ingest benchmarks' drivers: the median rate of the
# counted rounds with the slowest and fastest round's.
defmodule IngestRates do
  def spread(rows, key, mb) do
    xs = Enum.map(rows, &Map.fetch!(&1, key))
    rate = &Float.round(mb / &1, 1)
    "#{rate.(GoalLine.median(xs))} MB/s [#{rate.(Enum.max(xs))} .. #{rate.(Enum.min(xs))}]"
  end
end
