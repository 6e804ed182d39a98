# The column store's grouped answers beside a live scan of the same
# question, then a fold that keeps a histogram current as appends arrive.
defmodule DemoColumns do
  alias OrvaneCore.Shard.Native, as: N
  import Bitwise

  def run do
    IO.puts("== dravik: grouped answers from the column store, and a fold\n")
    path = Path.join(System.tmp_dir!(), "orvane_demo_columns_#{System.unique_integer([:positive])}.log")
    # Node records: a category 0..9 at byte 16, a region 0..9 at byte 24.
    record = fn id, gen, cat, region ->
      <<0x10, 0, gen::little-32, 0::16, id::little-64, cat::little-64, region::little-64>> <> :binary.copy(<<0>>, 32)
    end

    rows = for id <- 1..100_000, do: {id, rem(id * 7, 10), rem(div(id * 13, 10), 10)}
    {:ok, s} = N.shard_open(path)

    for batch <- Enum.chunk_every(rows, 16_384) do
      {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for {id, c, r} <- batch, do: record.(id, 1, c, r)))
    end

    {} = N.shard_register_column(s, 16, 0)
    {} = N.shard_register_column(s, 24, 0)
    {:ok, {}} = N.shard_checkpoint(s)

    {us, {:ok, by_cat}} = :timer.tc(fn -> N.shard_column_backed_group_count(s, [{16, 0, 1, 9}], 10) end)
    {:ok, live} = N.shard_scan_histogram(s, 16, 10)
    IO.puts("   rows per category from .col (#{us} us): #{inspect(by_cat)}")
    IO.puts("   the live histogram scan:              #{inspect(live)}  same: #{by_cat == live}")

    {:ok, two} = N.shard_column_backed_group_count(s, [{16, 0, 1, 9}, {24, 0, 10, 9}], 100)
    model = Enum.frequencies(for {_, c, r} <- rows, do: 10 * r + c)
    IO.puts("   rows per (region, category), 100 groups: #{Enum.sum(two)} counted, " <>
              "equal to the records' own tally: #{two == Enum.map(0..99, &Map.get(model, &1, 0))}")

    {:ok, sums} = N.shard_column_backed_sum_grouped(s, 16, 24, 10)
    sums = Enum.map(sums, fn {hi, lo} -> hi * (1 <<< 64) + lo end)
    IO.puts("   region summed per category from .col:  #{inspect(sums)}")

    tallied = for c <- 0..9, do: Enum.sum(for {_, ^c, r} <- rows, do: r)
    IO.puts("   the same sums tallied from the records: #{inspect(tallied)}  same: #{sums == tallied}")
    # Summing a column grouped by itself is a question the live scan answers
    # too: the sum of the values equal to each group.
    {:ok, self_sums} = N.shard_column_backed_sum_grouped(s, 24, 24, 10)
    live = for g <- 0..9, do: elem(elem(N.shard_scan_sum_cmp(s, 24, 4, g), 1), 2)
    IO.puts("   region summed per region from .col: #{inspect(Enum.map(self_sums, &elem(&1, 1)))}, " <>
              "by live sum scans: #{inspect(live)}")

    {:ok, true} = N.shard_set_fold_hist(s, 24, 10)
    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for id <- 1..1000, do: record.(id, 2, 0, 9)))
    {us2, {:ok, {matched, folded}}} = :timer.tc(fn -> N.shard_group_by_hist(s, 24, 10) end)
    {:ok, scanned} = N.shard_scan_histogram(s, 24, 10)
    IO.puts("   a fold of region mod 10, then 1000 rows moved to region 9:")
    IO.puts("     shard_group_by_hist from the fold (#{matched}, #{us2} us): #{inspect(folded)}")
    IO.puts("     a fresh histogram scan:                   #{inspect(scanned)}  same: #{folded == scanned}")
    :ok = N.shard_close(s)
    for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    IO.puts("")
  end
end

DemoColumns.run()
