defmodule ShardFoldTest do
  # Folds through the VM: a histogram fold installed on a shard, kept
  # current by many processes rewriting the same ids at once, answering
  # shard_group_by_hist/3 with the counts a fresh histogram scan finds,
  # before and after a checkpoint; its figures, replacement and refusals.
  use ExUnit.Case, async: true
  import Bitwise

  alias OrvaneCore.Shard.Native, as: N

  setup do
    path = Path.join(System.tmp_dir!(), "shard_fold_#{:os.getpid()}_#{System.unique_integer([:positive])}.log")

    on_exit(fn ->
      for f <- Path.wildcard(path <> "*"), do: File.rm(f)
    end)

    {:ok, s} = N.shard_open(path)
    {:ok, s: s, path: path}
  end

  # A node record with `a` at byte 24 and `b` at byte 32.
  defp record(id, gen, a, b, kind \\ 0x10) do
    <<kind, 0, gen::little-32, 0::16, id::little-64, 0::64, a::little-64, b::little-64>> <> :binary.copy(<<0>>, 24)
  end

  defp tombstone(id, gen), do: <<0x01, 0, gen::little-32, 0::16, id::little-64>> <> :binary.copy(<<0>>, 48)

  test "an installed fold answers what the histogram scan answers while many processes rewrite the same ids",
       %{s: s} do
    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for id <- 1..300, do: record(id, 1, id, 3 * id)))
    assert N.shard_set_fold_hist(s, 24, 16) == {:ok, true}

    writers =
      for w <- 1..8 do
        Task.async(fn ->
          :rand.seed(:exsss, {w, 2, 3})

          for round <- 1..25 do
            batch =
              for _ <- 1..20 do
                id = :rand.uniform(300)
                gen = 1 + :rand.uniform(40)

                case :rand.uniform(10) do
                  1 -> tombstone(id, gen)
                  2 -> record(id, gen, :rand.uniform(1000), round, 0x11)
                  _ -> record(id, gen, :rand.uniform(1000), round)
                end
              end

            {:ok, _} = N.shard_append(s, IO.iodata_to_binary(batch))
          end
        end)
      end

    Enum.each(writers, &Task.await(&1, 60_000))
    {:ok, scanned} = N.shard_scan_histogram(s, 24, 16)
    assert N.shard_group_by_hist(s, 24, 16) == {:ok, {true, scanned}}
    {count, _, _, buckets} = N.shard_fold(s)
    assert count == Enum.sum(scanned)
    assert Enum.map(buckets, &elem(&1, 2)) |> Enum.sum() == count

    assert {:ok, {}} = N.shard_checkpoint(s)
    assert N.shard_scan_histogram(s, 24, 16) == {:ok, scanned}
    assert N.shard_group_by_hist(s, 24, 16) == {:ok, {true, scanned}}
    # Rewrites after the checkpoint take out the image's versions.
    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for id <- 1..50, do: record(id, 100, 7, 0)))
    {:ok, after_rewrite} = N.shard_scan_histogram(s, 24, 16)
    assert N.shard_group_by_hist(s, 24, 16) == {:ok, {true, after_rewrite}}
    # Another question is no match: the scan answers it.
    assert N.shard_group_by_hist(s, 24, 17) == {:ok, {false, elem(N.shard_scan_histogram(s, 24, 17), 1)}}
    :ok = N.shard_close(s)
  end

  test "the figures: count, lane sums and per-bucket keys of the folded field", %{s: s} do
    assert N.shard_fold(s) == nil
    assert N.shard_set_fold_hist24(s) == {:ok, true}
    assert N.shard_fold(s) == {0, 0, 0, []}
    {:ok, _} = N.shard_append(s, record(1, 1, 65, 1000) <> record(2, 1, 1, 2000) <> record(3, 1, 2, 5))
    assert N.shard_fold(s) == {3, 68, 0, [{1, 66, 2}, {2, 2, 1}]}
    # A version that is not newer than the stored one changes nothing.
    {:ok, _} = N.shard_append(s, record(3, 0, 9, 9))
    assert N.shard_fold(s) == {3, 68, 0, [{1, 66, 2}, {2, 2, 1}]}
    assert N.shard_group_by_hist(s, 24, 64) == {:ok, {true, elem(N.shard_scan_histogram(s, 24, 64), 1)}}
    # The same buckets as the /3 form over byte 24 modulo 64.
    assert N.shard_set_fold_hist(s, 24, 64) == {:ok, true}
    assert N.shard_fold(s) == {3, 68, 0, [{1, 66, 2}, {2, 2, 1}]}
    # A second install replaces the first; its lane 0 is its own field.
    assert N.shard_set_fold_hist(s, 32, 3) == {:ok, true}
    assert N.shard_fold(s) == {3, 3005, 0, [{1, 1000, 1}, {2, 2005, 2}]}
    assert {:ok, {false, _}} = N.shard_group_by_hist(s, 24, 64)
    {:ok, counts} = N.shard_scan_histogram(s, 32, 3)
    assert N.shard_group_by_hist(s, 32, 3) == {:ok, {true, counts}}
    :ok = N.shard_close(s)
  end

  test "a fold installed over a log keeps appends written while it seeds", %{s: s} do
    {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for id <- 1..20_000, do: record(id, 1, id, 0)))
    writer = Task.async(fn -> for k <- 1..40, do: {:ok, _} = N.shard_append(s, record(100_000 + k, 1, k, 0)) end)
    assert N.shard_set_fold_hist(s, 24, 8) == {:ok, true}
    Task.await(writer, 30_000)
    {:ok, scanned} = N.shard_scan_histogram(s, 24, 8)
    assert N.shard_group_by_hist(s, 24, 8) == {:ok, {true, scanned}}
    :ok = N.shard_close(s)
  end

  test "specs that cannot be folded are refused before the seed and keep the fold", %{s: s, path: path} do
    assert N.shard_set_fold_hist24(s) == {:ok, true}
    assert {:error, "fold 'histogram(field % n)' field offset 57" <> _} = N.shard_set_fold_hist(s, 57, 4)
    assert {:error, "fold 'histogram(field % n)' n_buckets must be > 0"} = N.shard_set_fold_hist(s, 24, 0)
    # The scan's bucket bound holds for a fold too, and for an answer from one.
    assert {:error, "fold 'histogram(field % n)' n_buckets 16777217 is above the histogram bound of 16777216 buckets"} =
             N.shard_set_fold_hist(s, 24, (1 <<< 24) + 1)

    assert {:error, "n_buckets 67108864 is above the histogram bound of 16777216 buckets" <> _} =
             N.shard_group_by_hist(s, 24, 1 <<< 26)
    assert {:ok, {true, _}} = N.shard_group_by_hist(s, 24, 64)
    {:ok, g} = N.shard_open_grid(path <> ".grid")
    assert {:error, "grid_store_walker_refused: set_fold_spec walks" <> _} = N.shard_set_fold_hist24(g)
    assert N.shard_fold(g) == nil
    :ok = N.shard_close(g)
    :ok = N.shard_close(s)
  end

  test "group_by_hist without a fold scans; zero buckets and an offset past 56 panic", %{s: s} do
    {:ok, _} = N.shard_append(s, record(1, 1, 5, 0) <> record(2, 1, 6, 0))
    assert N.shard_group_by_hist(s, 24, 4) == {:ok, {false, [0, 1, 1, 0]}}
    assert_raise ErlangError, ~r/nif_panicked/, fn -> N.shard_group_by_hist(s, 24, 0) end
    assert_raise ErlangError, ~r/nif_panicked/, fn -> N.shard_group_by_hist(s, 57, 4) end
    :ok = N.shard_close(s)
  end

  test "bad arguments raise badarg", %{s: s} do
    assert_raise ArgumentError, fn -> N.shard_set_fold_hist24(:nope) end
    assert_raise ArgumentError, fn -> N.shard_set_fold_hist(s, -1, 4) end
    assert_raise ArgumentError, fn -> N.shard_fold(make_ref()) end
    assert_raise ArgumentError, fn -> N.shard_group_by_hist(s, 24, 1 <<< 64) end
    :ok = N.shard_close(s)
  end
end
