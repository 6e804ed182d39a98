defmodule ShardVectorsTest do
  # The vector NIFs through the VM: stored vectors are laid by this test's own
  # writer (layout-1 pieces, layout-2 runs, code containers) and appended
  # with shard_append/2; answers are checked against a brute force written
  # here. Each NIF on its main path and with a bad argument.
  use ExUnit.Case, async: false

  import Bitwise
  alias OrvaneCore.Shard.Native, as: N

  setup do
    base = Path.join(System.tmp_dir!(), "shard_vectors_#{:os.getpid()}_#{System.unique_integer([:positive])}")
    on_exit(fn -> for f <- Path.wildcard(base <> "*"), do: File.rm(f) end)
    {:ok, base: base}
  end

  defp open(base, tag) do
    {:ok, s} = N.shard_open("#{base}_#{tag}.log")
    s
  end

  defp f32s(xs), do: for(x <- xs, into: <<>>, do: <<x::little-float-32>>)

  defp container(kind, b1, gen, u16, id, payload) do
    body = payload <> :binary.copy(<<0>>, 48 - byte_size(payload))
    <<kind, b1, gen::little-32, u16::little-16, id::little-64>> <> body
  end

  # Layout 1: pieces at 16·v + j, 11 components each but the last.
  def pieces(v, xs) do
    xs
    |> Enum.chunk_every(11)
    |> Enum.with_index()
    |> Enum.map(fn {part, j} -> container(0x42, length(part), 1, 0, 16 * v + j, f32s(part)) end)
    |> IO.iodata_to_binary()
  end

  # Layout 2: the lines (label, then components in pairs) and the header,
  # its locator left zero for the append to stamp.
  def run(v, xs, run_gen \\ 1) do
    d = length(xs)
    cells = d - div(d, 2) + 1
    n = div(cells + 6, 7)
    stream = <<v::little-64>> <> f32s(xs) <> :binary.copy(<<0>>, 8 * cells - 8 - 4 * d)
    stream = stream <> :binary.copy(<<0>>, 56 * n - byte_size(stream))

    lines =
      for k <- 0..(n - 1), into: <<>> do
        used = if k < n - 1, do: 7, else: cells - 7 * (n - 1)
        cellbytes = binary_part(stream, 56 * k, 56)
        <<0x48, used, run_gen::little-32, k::little-16>> <> cellbytes
      end

    header =
      <<0x44, 1, run_gen::little-32, 0::16, v::little-64, d::little-32, n::little-32, run_gen::little-32, 1>> <>
        :binary.copy(<<0>>, 23) <> <<0::little-64>> <> <<0::32>>

    lines <> header
  end

  def code(id, bytes), do: container(0x40, 0, 1, 0, id, bytes)

  # The squared distance as the engine must compute it: per component in
  # order, t = q - x rounded to f32, then acc = fma(t, t, acc), the exact
  # t*t + acc rounded once to f32 (taken exactly with rationals here).
  defp fma_dist(q, x) do
    Enum.zip(q, x)
    |> Enum.reduce(0.0, fn {a, b}, acc ->
      {bn, bd} = rat(b)
      t = round_rat32(radd(rat(a), {-bn, bd}))
      fma32(t, t, acc)
    end)
  end

  defp round32(x), do: (<<y::float-32>> = <<x::float-32>>; y)

  defp fma32(t, t, acc) do
    exact = rat(t) |> rmul(rat(t)) |> radd(rat(acc))
    round_rat32(exact)
  end

  defp rat(f) do
    <<s::1, e::11, m::52>> = <<f::float-64>>
    {num, exp} = if e == 0, do: {m, -1074}, else: {m + (1 <<< 52), e - 1075}
    num = if s == 1, do: -num, else: num
    if exp >= 0, do: {num * (1 <<< exp), 1}, else: {num, 1 <<< -exp}
  end

  defp rmul({a, b}, {c, d}), do: {a * c, b * d}
  defp radd({a, b}, {c, d}), do: {a * d + c * b, b * d}

  # Round a rational to the nearest f32, ties to even.
  defp round_rat32({0, _}), do: 0.0

  defp round_rat32({n, d}) do
    sign = if n < 0, do: -1, else: 1
    n = abs(n)
    # e such that 2^23 <= n/d * 2^-e < 2^24
    e = bits(n) - bits(d) - 24
    e = adjust(n, d, e)
    e = max(e, -149)
    {q, r} = if e >= 0, do: {div(n, d * (1 <<< e)), rem(n, d * (1 <<< e))}, else: {div(n * (1 <<< -e), d), rem(n * (1 <<< -e), d)}
    den = if e >= 0, do: d * (1 <<< e), else: d
    q = cond do
      2 * r > den -> q + 1
      2 * r == den and rem(q, 2) == 1 -> q + 1
      true -> q
    end
    sign * q * :math.pow(2, e)
  end

  defp bits(0), do: 0
  defp bits(n), do: length(Integer.digits(n, 2))

  defp adjust(n, d, e) do
    scaled = fn e -> if e >= 0, do: n >= d * (1 <<< (e + 23)), else: n * (1 <<< -e) >= d * (1 <<< 23) end
    cond do
      not scaled.(e) -> adjust(n, d, e - 1)
      scaled.(e + 1) -> adjust(n, d, e + 1)
      true -> e
    end
  end

  defp brute(stored, q, k) do
    stored
    |> Enum.map(fn {id, x} -> {id, fma_dist(q, x)} end)
    |> Enum.sort_by(fn {id, dist} -> {dist, id} end)
    |> Enum.take(k)
  end

  defp rand_vec(d), do: for(_ <- 1..d, do: round32(:rand.uniform() * 8.0 - 4.0))

  test "exact L2 over mixed layouts in one and several shards, and over named ids", %{base: base} do
    :rand.seed(:exsss, {1, 2, 3})
    d = 24
    a = open(base, "a")
    b = open(base, "b")
    # Layout-1 ids below 1000, runs from 100_000: no id is two things.
    sa = for n <- 1..300, into: %{}, do: {if(rem(n, 2) == 0, do: 100_000 + n, else: n), rand_vec(d)}
    sb = for n <- 301..400, into: %{}, do: {100_000 + n, rand_vec(d)}
    bytes = fn stored -> for {id, x} <- stored, into: <<>>, do: if(id >= 100_000, do: run(id, x), else: pieces(id, x)) end
    {:ok, _} = N.shard_append(a, bytes.(sa))
    {:ok, _} = N.shard_append(b, bytes.(sb))
    qs = for _ <- 1..3, do: rand_vec(d)
    qbin = qs |> List.flatten() |> f32s()

    {:ok, lists} = N.shard_top_k_l2(a, qbin, 3, d, 5)
    assert lists == for(q <- qs, do: brute(sa, q, 5))

    {:ok, both} = N.shards_top_k_l2([a, b], qbin, 3, d, 5)
    assert both == for(q <- qs, do: brute(Map.merge(sa, sb), q, 5))

    # An unaligned sub-binary answers as the aligned one.
    <<_::binary-size(1), odd::binary>> = <<0>> <> qbin
    assert N.shard_top_k_l2(a, odd, 3, d, 5) == {:ok, lists}

    named = [1, 100_002, 3, 3, 999_999, 100_301]
    {:ok, {nl, absent, not_vec, tomb}} = N.shards_top_k_l2_ids([a, b], qbin, 3, d, [named, [100_301, 7]], 2)
    want_a = Map.take(sa, [1, 100_002, 3])
    want_b = Map.take(sb, [100_301])
    assert nl == for(q <- qs, do: brute(Map.merge(want_a, want_b), q, 2))
    assert absent == [100_301, 999_999, 7]
    assert not_vec == []
    assert tomb == []

    assert N.shard_top_k_l2(a, qbin, 0, d, 5) == {:ok, []}
    assert N.shard_top_k_l2(a, qbin, 3, d, 0) == {:ok, [[], [], []]}
    assert N.shard_top_k_l2(a, binary_part(qbin, 0, 3 * d * 4 - 1), 3, d, 5) ==
             {:error, "queries binary is #{3 * d * 4 - 1} bytes < q*d*4 = #{3 * d * 4}"}
    assert N.shard_top_k_l2(a, qbin, 1 <<< 40, 1 <<< 40, 5) ==
             {:error, "queries binary is #{byte_size(qbin)} bytes < q*d*4 = 18446744073709551615"}
    assert N.shards_top_k_l2_ids([a, b], qbin, 3, d, [[1], [2], [3]], 2) ==
             {:error, "top_k_l2_ids: 3 id lists for 2 engines"}
    assert N.shard_top_k_l2(a, qbin, 3, d + 1, 5) |> elem(0) == :error

    assert_raise ArgumentError, fn -> N.shard_top_k_l2(:nope, qbin, 3, d, 5) end
    assert_raise ArgumentError, fn -> N.shards_top_k_l2([a, :nope], qbin, 3, d, 5) end
    assert_raise ArgumentError, fn -> N.shards_top_k_l2_ids([a], qbin, 3, d, [[-1]], 2) end
    N.shard_close(a)
    N.shard_close(b)
  end

  defp popcount_dist(code, q) do
    m = min(byte_size(q), 44)
    Enum.sum(for i <- 0..(m - 1)//1, do: popcount(bxor(:binary.at(code, i), :binary.at(q, i))))
  end

  defp popcount(0), do: 0
  defp popcount(n), do: (n &&& 1) + popcount(n >>> 1)

  test "Hamming top-k and code reads against a popcount brute force", %{base: base} do
    :rand.seed(:exsss, {4, 5, 6})
    s = open(base, "codes")
    codes = for id <- 1..400, into: %{}, do: {id, :crypto.strong_rand_bytes(44)}
    {:ok, _} = N.shard_append(s, for({id, c} <- codes, into: <<>>, do: code(id, c)))
    # A record of another family and a non-code vector kind never answer.
    {:ok, _} = N.shard_append(s, container(0x10, 0, 1, 0, 5000, :binary.copy(<<7>>, 48)) <> container(0x41, 0, 1, 0, 5001, <<1, 2>>))

    for len <- [0, 5, 10, 44, 60] do
      q = :crypto.strong_rand_bytes(len)
      want = codes |> Enum.map(fn {id, c} -> {id, popcount_dist(c, q)} end) |> Enum.sort_by(fn {id, d} -> {d, id} end)
      assert N.shard_top_k_hamming(s, q, 7, 0) == {:ok, Enum.take(want, 7)}
      assert N.shard_top_k_hamming(s, q, 1000, 123) == {:ok, want}
    end

    assert N.shard_top_k_hamming(s, <<>>, 0, 0) == {:ok, []}
    # Deleted codes drop out of the answer.
    {:ok, _} = N.shard_tombstone_ids(s, <<1::little-64, 2::little-64>>)
    assert N.shard_top_k_hamming(s, <<>>, 3, 0) == {:ok, [{3, 0}, {4, 0}, {5, 0}]}

    ids = <<3::little-64, 5000::little-64, 5001::little-64, 1::little-64, 3::little-64, 9, 9, 9>>
    got = N.shard_read_vec_codes(s, ids)
    assert byte_size(got) == 5 * 44
    assert binary_part(got, 0, 44) == codes[3]
    assert binary_part(got, 44, 44) == :binary.copy(<<7>>, 44)
    assert binary_part(got, 88, 88) == :binary.copy(<<0>>, 88)
    assert binary_part(got, 176, 44) == codes[3]
    assert N.shard_read_vec_codes(s, <<1, 2, 3>>) == <<>>

    assert_raise ArgumentError, fn -> N.shard_top_k_hamming(s, <<>>, -1, 0) end
    assert_raise ArgumentError, fn -> N.shard_top_k_hamming(s, <<>>, 1, -1) end
    assert_raise ArgumentError, fn -> N.shard_read_vec_codes(s, [1]) end
    N.shard_close(s)
  end
end
