defmodule GridTopKTest do
  # Exact k nearest wide vectors through the VM: the full sweep and the named
  # ids, on the real digit images of Debian's python3-sklearn (their squared
  # distances are whole numbers, exact in f32, so the test's own brute force
  # gives the same bits), mixed dimensions, rewritten and deleted vectors,
  # the read seam, and the argument refusals.
  use ExUnit.Case, async: false

  import Bitwise
  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  @fixtures Path.expand("../../fixtures", __DIR__)

  setup do
    base = temp_base("grid_top_k")
    {:ok, base: base}
  end

  defp open_store(base, n), do: for(i <- 0..(n - 1), do: elem(N.shard_open_grid("#{base}_#{i}.log"), 1))
  defp close_all(engines), do: Enum.each(engines, &N.shard_close/1)
  defp f32s(list), do: for(x <- list, into: <<>>, do: <<x::float-little-32>>)
  defp ids(list), do: for(i <- list, into: <<>>, do: <<i::little-64>>)

  # A wide vector as grid put takes it: one row of ceil(d / 2) cells, payload
  # word 0 the dimension and words 2, 3 the id.
  defp vector(id, comps) do
    d = length(comps)
    data = f32s(comps) <> if(rem(d, 2) == 1, do: <<0::32>>, else: <<>>)
    payload = <<d::little-32, 0::32, id::little-64, 0::128>>
    {id, :vector, :f32x2, 1, byte_size(data), payload, {:binary, data}}
  end

  defp put!(engines, values) do
    res = N.shard_owned_grid_put(engines, values, :binary.copy(<<0>>, length(values)))
    assert Enum.all?(res, &match?({:written, _}, &1)), inspect(res)
  end

  defp digits do
    Path.join(@fixtures, "digits.csv.gz")
    |> File.read!()
    |> :zlib.gunzip()
    |> String.split("\n", trim: true)
    |> Enum.map(fn line -> line |> String.split(",") |> Enum.map(&String.to_integer/1) |> Enum.take(64) end)
  end

  defp brute(vectors, query, k) do
    vectors
    |> Enum.map(fn {id, v} -> {Enum.zip_with(query, v, fn a, b -> (a - b) * (a - b) end) |> Enum.sum(), id} end)
    |> Enum.sort()
    |> Enum.take(k)
    |> Enum.map(fn {d, id} -> {d * 1.0, id} end)
  end

  test "the sweep and the named ids answer the brute force over the digits", %{base: base} do
    engines = open_store(base, 3)
    vectors = digits() |> Enum.with_index(fn v, i -> {i + 1, v} end)
    assert length(vectors) == 1797
    vectors |> Enum.chunk_every(300) |> Enum.each(fn chunk -> put!(engines, Enum.map(chunk, fn {id, v} -> vector(id, v) end)) end)

    # Queries: 9 digits of the set and a blank image; 9 queries take the
    # lanes across queries, one query the scalar loop.
    picks = [1, 17, 250, 999, 1797, 3, 640, 1200, 77]
    queries = Enum.map(picks, fn i -> elem(Enum.at(vectors, i - 1), 1) end) ++ [List.duplicate(0, 64)]
    qbin = f32s(List.flatten(queries))
    want = Enum.map(queries, &brute(vectors, &1, 10))

    assert {:ok, {lists, {1797, 0, 0, bytes_read, verified}}} = N.shard_owned_grid_top_k_l2(engines, qbin, 10, 64, 10)
    assert lists == want
    assert bytes_read > 1797 * 256 and verified > 0
    # The same bits every time, and one query alone answers as in the batch.
    assert {:ok, {^lists, _}} = N.shard_owned_grid_top_k_l2(engines, qbin, 10, 64, 10)
    assert {:ok, {[first], _}} = N.shard_owned_grid_top_k_l2(engines, f32s(hd(queries)), 1, 64, 10)
    assert first == hd(want)
    assert hd(hd(lists)) == {0.0, 1}

    # Named ids: every id once, with a seam of 40 KiB (160 runs of 256 B).
    all = Enum.map(vectors, &elem(&1, 0))
    assert {:ok, {^lists, [], [], []}} = N.shard_owned_grid_top_k_l2_ids(engines, qbin, 10, 64, ids(all), 10, 40 * 1024)
    assert {:ok, {^lists, [], [], []}} = N.shard_owned_grid_top_k_l2_ids(engines, qbin, 10, 64, ids(all), 10, 1 <<< 40)
    close_all(engines)
  end

  test "mixed dimensions, rewrites, deletes, the id lists and refusals", %{base: base} do
    engines = open_store(base, 2)
    put!(engines, [vector(1, [1.0, 0.0, 0.0]), vector(2, [5.0, 5.0, 5.0]), vector(3, [1.0, 1.0, 1.0, 1.0]),
      {4, :column, :u64, 1, 8, <<0::256>>, {:binary, <<1::64>>}}])
    q = f32s([0.0, 0.0, 0.0])
    assert {:ok, {[[{1.0, 1}, {75.0, 2}]], {2, 1, 1, _, 2}}} = N.shard_owned_grid_top_k_l2(engines, q, 1, 3, 10)

    # Vector 1 rewritten far away: its old copy, nearer, is still in the log
    # (its distance is computed) and must not answer.
    put!(engines, [vector(1, [9.0, 9.0, 9.0])])
    assert {:ok, {[[{75.0, 2}, {243.0, 1}]], {3, _, _, _, 2}}} = N.shard_owned_grid_top_k_l2(engines, q, 1, 3, 10)

    assert {:ok, {[[{75.0, 2}, {243.0, 1}]], [99, 99], [3], [4]}} =
             N.shard_owned_grid_top_k_l2_ids(engines, q, 1, 3, ids([3, 99, 2, 1, 4, 99]) <> <<1, 2, 3, 4>>, 10, 1 <<< 20)

    assert {:ok, {[[]], [99], [3], [4]}} = N.shard_owned_grid_top_k_l2_ids(engines, q, 1, 3, ids([3, 99, 4]), 0, 1 <<< 20)
    assert {:ok, {[[]], {0, 0, 0, 0, 0}}} = N.shard_owned_grid_top_k_l2(engines, q, 1, 3, 0)

    assert {:error, "wide_vector_could_not_read: candidate 2 answered state 5 (64)"} =
             N.shard_owned_grid_top_k_l2_ids(engines, q, 1, 3, ids([2]), 10, 63)

    assert {:error, "wide_vector_bad_queries: 20 bytes for q = 2 x d = 3 f32"} =
             N.shard_owned_grid_top_k_l2(engines, :binary.copy(<<0>>, 20), 2, 3, 1)

    assert {:error, "wide_vector_bad_queries: 0 f32 for q = 0 x d = 4"} = N.shard_owned_grid_top_k_l2(engines, <<>>, 0, 4, 1)

    assert {:error, "wide_vector_bad_dims: d = 4097; the grid board takes 1..=4096"} =
             N.shard_owned_grid_top_k_l2(engines, :binary.copy(<<0>>, 4 * 4097), 1, 4097, 1)

    {:ok, plain} = N.shard_open("#{base}_plain.log")

    assert {:error, "grid_store_required: " <> _} =
             N.shard_owned_grid_top_k_l2_ids([plain], q, 1, 3, ids([1]), 1, 1 <<< 20)

    assert_raise ArgumentError, fn -> N.shard_owned_grid_top_k_l2(engines, q, -1, 3, 1) end
    assert_raise ArgumentError, fn -> N.shard_owned_grid_top_k_l2_ids(engines, q, 1, 3, :ids, 1, 1) end
    N.shard_close(plain)
    close_all(engines)
    assert_raise ErlangError, fn -> N.shard_owned_grid_top_k_l2(engines, q, 1, 3, 1) end
  end
end
