defmodule ShardVectorsTest do
  # The vector NIFs through the VM: stored vectors are laid by this test's own
  # writer (layout-1 pieces, layout-2 runs, code containers) and appended
  # with shard_append/2; answers are checked against a brute force written
  # here. Each NIF on its main path and with a bad argument.
  use ExUnit.Case, async: false

  import Bitwise
  import ShardLogBytes, only: [temp_base: 1]
  alias OrvaneCore.Shard.Native, as: N

  setup do
    base = temp_base("shard_vectors")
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

  test "a distance that is no Erlang float raises badarg, and only when it is answered", %{base: base} do
    s = open(base, "nan")
    nan = <<0x7FC00000::little-32>>
    # Piece 0 of vector 1 holds a NaN first component; vector 2 overflows f32
    # against the query; vector 3 is plain.
    <<head::binary-size(16), _::binary-size(4), rest::binary>> = pieces(1, [0.0, 0.0])
    {:ok, _} = N.shard_append(s, head <> nan <> rest)
    {:ok, _} = N.shard_append(s, pieces(2, [3.0e38, 3.0e38]) <> run(3, [1.0, 2.0]))
    q = f32s([0.0, 0.0])
    # The NaN sorts after every number and +inf before it: k = 1 answers
    # the plain vector alone, k = 2 reaches the infinity, k = 3 the NaN.
    assert N.shard_top_k_l2(s, q, 1, 2, 1) == {:ok, [[{3, 5.0}]]}
    for k <- [2, 3] do
      assert_raise ArgumentError, fn -> N.shard_top_k_l2(s, q, 1, 2, k) end
    end

    assert {:ok, {[[{3, _}]], [], [], []}} = N.shards_top_k_l2_ids([s], q, 1, 2, [[3, 1]], 1)
    assert_raise ArgumentError, fn -> N.shards_top_k_l2_ids([s], q, 1, 2, [[3, 1]], 2) end
    assert_raise ArgumentError, fn -> N.shards_top_k_l2([s], q, 1, 2, 3) end
    N.shard_close(s)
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

  @fixtures Path.expand("../../fixtures", __DIR__)
  @mask64 0xFFFFFFFFFFFFFFFF

  defp f32add(a, b), do: round_rat32(radd(rat(a), rat(b)))
  defp f32div(a, b) do
    {an, ad} = rat(a)
    {bn, bd} = rat(b)
    {n, d} = if bn < 0, do: {-an * bd, ad * -bn}, else: {an * bd, ad * bn}
    round_rat32({n, d})
  end

  defp f32mul(a, b), do: round_rat32(rmul(rat(a), rat(b)))

  defp splitmix(x) do
    z = band(x + 0x9E3779B97F4A7C15, @mask64)
    z = band(bxor(z, z >>> 30) * 0xBF58476D1CE4E5B9, @mask64)
    z = band(bxor(z, z >>> 27) * 0x94D049BB133111EB, @mask64)
    bxor(z, z >>> 31)
  end

  # The text vector and code written out from their definitions.
  defp ref_words(text) do
    spaced = for <<c <- text>>, into: "", do: if(c in ?a..?z or c in ?0..?9 or c in ?A..?Z, do: <<c>>, else: " ")
    spaced |> String.downcase() |> String.split(" ", trim: true)
  end

  defp ref_vector(table, dims, text) do
    known = for w <- ref_words(text), Map.has_key?(table, w), do: table[w]
    if known == [] do
      nil
    else
      sum = Enum.reduce(known, List.duplicate(0.0, dims), fn v, acc -> Enum.zip_with(acc, v, &f32add/2) end)
      n = round32(length(known) * 1.0)
      mean = Enum.map(sum, &f32div(&1, n))
      sq = Enum.reduce(mean, 0.0, fn x, acc -> f32add(acc, f32mul(x, x)) end)
      norm = round32(:math.sqrt(sq))
      norm = if norm < 1.0e-9, do: round32(1.0e-9), else: norm
      Enum.map(mean, &f32div(&1, norm))
    end
  end

  defp ref_code(v) do
    bits =
      for j <- 0..351 do
        s =
          v
          |> Enum.with_index()
          |> Enum.reduce(0.0, fn {x, i}, s ->
            h = splitmix(bxor(band(j * 0x10000010000001B3 + i, @mask64), 0xA5A55A5AC3C33C3C))
            if band(h, 1) == 1, do: f32add(s, -x), else: f32add(s, x)
          end)

        if s >= 0.0, do: 1, else: 0
      end

    for byte <- Enum.chunk_every(bits, 8), into: <<>> do
      <<Enum.reduce(Enum.with_index(byte), 0, fn {b, i}, acc -> acc ||| b <<< i end)>>
    end
  end

  defp read_table(path, max) do
    path
    |> File.read!()
    |> String.split("\n")
    |> Enum.take(max)
    |> Enum.reduce({%{}, nil}, fn line, {t, dims} ->
      [word | rest] = String.split(line, " ")
      xs = for tok <- rest, tok != "", do: round32(to_number(tok))
      cond do
        length(xs) < 8 -> {t, dims}
        dims != nil and length(xs) != dims -> {t, dims}
        true -> {Map.put(t, word, xs), length(xs)}
      end
    end)
  end

  # The fixture's numbers: decimals, a few with an exponent. A double
  # rounded to f32 is the nearest f32 of the decimal here (the decimals
  # carry far fewer digits than a double holds).
  defp to_number(tok) do
    {f, ""} = Float.parse(tok)
    f
  end

  test "a wide table is embedded off the normal scheduler", %{base: base} do
    file = base <> ".wide.glove"
    File.write!(file, "wide " <> Enum.map_join(1..200_000, " ", &Integer.to_string(rem(&1, 7) - 3)) <> "\n")
    s = open(base, "wide")
    assert N.shard_emb_load_glove(s, file, 10) == {:ok, {200_000, 1}}
    assert {<<_::binary-44>>, []} = LongSchedule.run(fn -> N.shard_embed_code("wide") end)
    assert N.shard_embed_code("narrow") == <<>>
  end

  test "embeddings: the word2vec sample loads, reloads in a new VM, and codes texts as computed here", %{base: base} do
    path = Path.join(@fixtures, "word2vec_vectors.txt")
    s = open(base, "emb")
    assert N.shard_emb_load_glove(s, path, 100_000) == {:ok, {200, 2631}}
    assert N.shard_emb_stats() == {200, 2631, true}
    {table, 200} = read_table(path, 100_000)

    for text <- ["the king and my lord", "Hello, WORLD! to be or not to be", "the the"] do
      want = ref_code(ref_vector(table, 200, text))
      assert N.shard_embed_code(text) == want, text
    end

    assert N.shard_embed_code("zzzz qqqq") == <<>>
    assert N.shard_embed_code("") == <<>>
    assert_raise ArgumentError, fn -> N.shard_embed_code(<<0xFF>>) end

    # A long text is embedded off the normal scheduler.
    long = :binary.copy("the king and my lord ", 400_000)
    assert {<<_::binary-44>>, []} = LongSchedule.run(fn -> N.shard_embed_code(long) end)

    # A second load of the first 50 lines writes one generation above the
    # first; the reload in a fresh VM takes the newest pieces only.
    assert N.shard_emb_load_glove(s, path, 50) == {:ok, {200, 50}}
    N.shard_close(s)
    log = "#{base}_emb.log"

    got =
      ShardChild.answer("""
      alias OrvaneCore.Shard.Native, as: N
      {:ok, s} = N.shard_open(#{inspect(log)})
      {N.shard_emb_stats(), N.shard_emb_reload(s), N.shard_emb_stats(), N.shard_embed_code("the king")}
      """)

    {t50, 200} = read_table(path, 51)
    assert got == {{0, 0, false}, {:ok, {200, 50}}, {200, 50, true}, ref_code(ref_vector(t50, 200, "the king"))}

    none = base <> ".none"
    assert N.shard_emb_load_glove(open(base, "x"), none, 5) == {:error, "#{none}: No such file or directory (os error 2)"}
    assert_raise ArgumentError, fn -> N.shard_emb_load_glove(:nope, path, 1) end
    assert_raise ArgumentError, fn -> N.shard_emb_reload(:nope) end
  end

  # A FIFO would hold the dirty scheduler in its open until a writer came; a
  # device would be read until memory ran out. Both are refused by name.
  test "the GloVe load and the binary recall read only regular files", %{base: base} do
    fifo = OutsideFiles.fifo(base <> ".fifo")
    zero = OutsideFiles.link(base <> ".zero", "/dev/zero")
    s = open(base, "dev")

    calls = [
      fn p -> N.shard_emb_load_glove(s, p, 5) end,
      fn p -> N.shard_binary_recall(s, p, 5, 1, 1, 64) end
    ]

    for call <- calls,
        {path, kind} <- [{fifo, "FIFO"}, {zero, "character device"}, {"/dev/urandom", "character device"}] do
      assert OutsideFiles.answer_within([fifo], 10_000, fn -> call.(path) end) ==
               {:error, "#{path}: not a regular file (#{kind})"}
    end

    N.shard_close(s)
  end

  test "embedding load: the parser's table, a 300-byte word, foreign ids refused, a cut blob", %{base: base} do
    nums = fn n -> Enum.map_join(1..n, " ", &"#{&1}.5") end
    long = String.duplicate("w", 300)

    text =
      Enum.join(
        [
          "2631 200",
          "seven " <> nums.(7),
          "eight " <> nums.(8),
          "gap 1  2 3 4 5 6 7 8",
          "tabs\t1\t2\t3\t4\t5\t6\t7\t8",
          "crlf " <> nums.(8) <> "\r",
          "odd nan -Inf 1e-3 0x1p3 1,5 +2. .5 7 8 9",
          "nine " <> nums.(9),
          long <> " " <> nums.(8),
          "eight " <> Enum.map_join(1..8, " ", fn _ -> "2" end)
        ],
        "\n"
      )

    file = base <> ".glove"
    File.write!(file, text)
    s = open(base, "parse")
    # eight, gap, crlf, odd, the long word: 5 words (eight replaced by the
    # last line); "nine" has another width.
    assert N.shard_emb_load_glove(s, file, 100) == {:ok, {8, 5}}
    assert N.shard_emb_stats() == {8, 5, true}
    assert byte_size(N.shard_embed_code("eight gap crlf")) == 44
    assert N.shard_emb_load_glove(s, file, 0) == {:error, "no embedding vectors parsed"}
    assert N.shard_emb_load_glove(s, file, 2) == {:ok, {8, 2}}
    # The reload finds the last load's 2 words; the 300-byte word never
    # reached a blob.
    assert N.shard_emb_reload(s) == {:ok, {8, 2}}
    assert N.shard_emb_reload(open(base, "empty")) == {:error, "no T_EMB weights in store"}

    # A shard whose low ids hold records refuses the load, writing nothing.
    r = open(base, "records")
    {:ok, _} = N.shard_append(r, container(0x10, 0, 1, 0, 1, <<1>>))
    assert {:error, "emb_load: id 1 of " <> rest} = N.shard_emb_load_glove(r, file, 100)
    assert rest =~ "holds a container of kind 0x10"
    assert N.shard_emb_reload(r) == {:error, "no T_EMB weights in store"}

    # A blob whose last record is cut short.
    c = open(base, "cut")
    blob = <<8::little-32, 2::little-32, 1, "a">> <> :binary.copy(<<0>>, 32) <> <<1, "b">> <> :binary.copy(<<0>>, 8)
    pieces =
      for {chunk, j} <- Enum.with_index(for <<p::binary-size(44) <- blob <> :binary.copy(<<0>>, 44 - rem(byte_size(blob), 44))>>, do: p) do
        n = min(44, byte_size(blob) - 44 * j)
        <<0xB0, n, 1::little-32, 1::little-16, j::little-64>> <> binary_part(chunk, 0, n) <> :binary.copy(<<0>>, 48 - n)
      end

    {:ok, _} = N.shard_append(c, IO.iodata_to_binary(pieces))
    before = N.shard_emb_stats()
    assert N.shard_emb_reload(c) == {:error, "corrupt embedding blob"}
    assert N.shard_emb_stats() == before
  end

  test "recall meters: text codes against dot products, hyperplane codes against cosines", %{base: base} do
    path = Path.join(@fixtures, "word2vec_vectors.txt")
    s = open(base, "recall")
    {:ok, _} = N.shard_emb_load_glove(s, path, 100_000)
    corpus = ["the king", "my lord", "good night", "sweet prince", "to be", "the queen", "my good lord", "zzz"]
    {:ok, {r, 2}} = N.shard_emb_recall(["the king", "good lord", "qqq"], corpus, 7)
    assert r == 100.0
    {:ok, {r3, 2}} = N.shard_emb_recall(["the king", "good lord"], corpus, 3)
    assert r3 >= 0.0 and r3 <= 100.0
    assert N.shard_emb_recall([], corpus, 3) == {:ok, {0.0, 0}}
    assert N.shard_emb_recall(["the"], corpus, 8) == {:ok, {0.0, 0}}
    assert_raise ArgumentError, fn -> N.shard_emb_recall(["the"], corpus, 0) end
    assert_raise ArgumentError, fn -> N.shard_emb_recall([1], corpus, 1) end

    {:ok, pct} = N.shard_binary_recall(s, path, 400, 20, 10, 256)
    assert is_float(pct) and pct > 0.0 and pct <= 100.0
    assert N.shard_binary_recall(s, path, 0, 20, 10, 64) == {:ok, 0.0}
    # k near 2^64 is fewer vectors than k + 2, never a wrapped comparison.
    assert N.shard_binary_recall(s, path, 50, 5, 0xFFFFFFFFFFFFFFFF, 64) == {:ok, 0.0}
    assert {:error, "binary_recall: " <> _} = N.shard_binary_recall(s, path, 50, 5, 3, 1 <<< 50)
    none = base <> ".none"
    assert N.shard_binary_recall(s, none, 5, 1, 1, 1) == {:error, "#{none}: No such file or directory (os error 2)"}
    assert_raise ArgumentError, fn -> N.shard_binary_recall(s, path, 50, 0, 3, 64) end
    assert_raise ArgumentError, fn -> N.shard_binary_recall(s, <<0xFF>>, 50, 1, 3, 64) end
  end

  test "greedy walk over a fat-node store by code distance", %{base: base} do
    path = "#{base}.chain.fat"
    File.write!(path, FatImage.build([{10, 20, 7}, {20, 30, 8}], nodes: [40]))
    {:ok, g} = N.shard_open_fatnode(path)
    # The store holds no codes: every code reads as zeros, so a query's
    # distance is its own popcount everywhere and ties go by node id.
    q = <<0xFF, 0x0F>>
    assert N.shard_ann_greedy(g, q, [10, 10], 2, 5, 0) == {:ok, [{10, 12}, {20, 12}, {30, 12}]}
    # W = 1: the entry alone; equal distances are not admitted to a full set.
    assert N.shard_ann_greedy(g, q, [30, 10], 1, 1, 0) == {:ok, [{10, 12}]}
    assert N.shard_ann_greedy(g, <<>>, [10], 0, 0, 0) == {:ok, []}
    assert N.shard_ann_greedy(g, <<>>, [], 4, 4, 0) == {:ok, []}
    assert N.shard_ann_greedy(g, :binary.copy(<<1>>, 60), [40, 20], 8, 8, 1000) == {:ok, [{20, 44}, {30, 44}, {40, 44}]}
    assert_raise ArgumentError, fn -> N.shard_ann_greedy(g, <<>>, [-1], 1, 1, 0) end

    # A plain shard holds no fat-node graph, even with codes at the ids: the
    # first neighbour read fails the walk; with no entry there is no read.
    plain = open(base, "plain")
    {:ok, _} = N.shard_append(plain, code(10, :binary.copy(<<0xFF>>, 44)) <> code(20, <<0>>))
    assert N.shard_ann_greedy(plain, q, [10, 20], 2, 2, 0) ==
             {:error, "neighbours: not a fat-node store (open via open_fatnode)"}
    assert N.shard_ann_greedy(plain, q, [], 2, 2, 0) == {:ok, []}
    N.shard_close(plain)
  end

  @none 0xFFFFFFFFFFFFFFFF

  defp knn_box(id, gen, magic, places) do
    places = places ++ List.duplicate(@none, 4 - length(places))
    <<0x10, 0, gen::little-32, 1::little-16, id::little-64>> <> magic <> <<0::64>> <>
      for(p <- places, into: <<>>, do: <<p::little-64>>)
  end

  defp slots(v, gen, list) do
    for c <- 0..3, into: <<>>, do: knn_box(16 * v + 12 + c, gen, "KNN_AJD1", Enum.slice(list, 4 * c, 4))
  end

  defp link!(s, ids, d) do
    {:ok, {[bin], counts, refusals}} = N.shards_knn_link([s], [], [ids], d)
    if bin != <<>>, do: {:ok, _} = N.shard_append(s, bin)
    {bin, counts, refusals}
  end

  test "k-NN: the exact containers of a first and second link, refusals, held ids", %{base: base} do
    s = open(base, "knn")
    {:ok, _} = N.shard_append(s, pieces(5, [1.0, 2.0, 3.0]) <> pieces(7, [1.0, 2.0, 4.0]) <> pieces(9, [1.0, 2.0, 3.0, 4.0]))
    assert N.shards_knn_link([s], [], [[5]], 3) ==
             {:ok, {[knn_box(12, 1, "KNN_ENT1", [5]) <> slots(5, 1, [])], {1, 0, 0, 6}, []}}
    {_, _, _} = link!(s, [5], 3)
    # The second node links to the first and back; it joins the entry set
    # (its distance to the only entry is above 0); the first is rewired.
    # The second 7 counts as already there; 9 has another width; node 0
    # and ids from 2^60 have no slot ids of their own.
    refused = [{9, "not_a_vector_of_width_d"}, {0, "knn_node_zero_is_the_entry_set"}, {1 <<< 60, "knn_id_past_2^60"}]
    {bin, {1, 1, 1, _}, ^refused} = link!(s, [7, 7, 9, 0, 1 <<< 60], 3)
    assert bin == knn_box(12, 2, "KNN_ENT1", [5, 7]) <> slots(5, 2, [7]) <> slots(7, 1, [5])
    assert {<<>>, {0, 0, 2, _}, ^refused} = link!(s, [5, 7, 9, 0, 1 <<< 60], 3)

    # A 12-component vector is not whole at d = 11.
    w = open(base, "wide")
    {:ok, _} = N.shard_append(w, pieces(3, Enum.map(1..12, &(&1 * 1.0))))
    assert {:ok, {[<<>>], {0, 0, 0, _}, [{3, "not_a_vector_of_width_d"}]}} = N.shards_knn_link([w], [], [[3]], 11)
    assert {:ok, {[_], {1, 0, 0, _}, []}} = N.shards_knn_link([w], [], [[3]], 12)

    # A foreign container at a slot id holds it; one at an entry-set id fails the shard.
    h = open(base, "held")
    {:ok, _} = N.shard_append(h, pieces(4, [1.0, 1.0]) <> container(0x10, 0, 1, 0, 16 * 4 + 13, <<1>>))
    assert N.shards_knn_link([h], [], [[4]], 2) == {:ok, {[<<>>], {0, 0, 0, 6}, [{4, "knn_slot_held"}]}}
    {:ok, _} = N.shard_append(h, container(0x10, 0, 1, 0, 13, <<1>>))
    assert N.shards_knn_link([h], [], [[4]], 2) ==
             {:error, "knn_entry_held: an entry-set id (12..=15) holds a container that is not the index's entry set"}

    assert N.shards_knn_link([s], [], [[5], [7]], 3) == {:error, "knn_link: 2 id lists for 1 engines"}
    assert {:error, "knn_width: d=133; " <> _} = N.shards_knn_link([s], [], [[5]], 133)
    assert N.shards_knn_link([s], [], [[]], 0) == {:ok, {[<<>>], {0, 0, 0, 0}, []}}
    assert N.shards_knn_link([], [], [], 3) == {:ok, {[], {0, 0, 0, 0}, []}}
    assert {:error, "knn_grid_not_a_grid_store: " <> _} = N.shards_knn_link([s], [s], [[5]], 3)
    assert_raise ArgumentError, fn -> N.shards_knn_link([s], [], [5], 3) end
  end

  test "k-NN top-k over linked shards keeps most of the exact neighbours", %{base: base} do
    :rand.seed(:exsss, {7, 8, 9})
    d = 16
    shards = for i <- 1..2, do: open(base, "knnq#{i}")

    stored =
      shards
      |> Enum.with_index()
      |> Enum.map(fn {s, i} ->
        vecs = for n <- 1..600, into: %{}, do: {i * 10_000 + n, rand_vec(d)}
        {:ok, _} = N.shard_append(s, for({id, x} <- vecs, into: <<>>, do: pieces(id, x)))
        # Links of one shard run in sequence: link a batch, append, go on.
        vecs |> Map.keys() |> Enum.sort() |> Enum.chunk_every(100) |> Enum.each(&link!(s, &1, d))
        vecs
      end)
      |> Enum.reduce(&Map.merge/2)

    qs = for _ <- 1..20, do: rand_vec(d)
    qbin = qs |> List.flatten() |> f32s()
    {:ok, exact} = N.shards_top_k_l2(shards, qbin, 20, d, 10)
    {:ok, {approx, 2}} = N.shards_knn_top_k(shards, [], qbin, 20, d, 10, 64)
    hits =
      Enum.zip(exact, approx)
      |> Enum.map(fn {e, a} -> MapSet.size(MapSet.intersection(MapSet.new(e, &elem(&1, 0)), MapSet.new(a, &elem(&1, 0)))) end)
      |> Enum.sum()

    assert hits / 200 >= 0.9
    # The distances answered are the exact ones.
    [first | _] = approx
    for {id, dist} <- first, do: assert(dist == fma_dist(hd(qs), stored[id]))
    assert first == Enum.sort_by(first, fn {id, dd} -> {dd, id} end)

    assert N.shards_knn_top_k(shards, [], qbin, 0, d, 10, 64) == {:ok, {[], 0}}
    assert N.shards_knn_top_k(shards, [], qbin, 2, 0, 0, 64) == {:ok, {[[], []], 0}}
    assert {:error, "knn_top_k: d=133 (1..=132: " <> _} = N.shards_knn_top_k(shards, [], qbin, 1, 133, 10, 64)
    assert N.shards_knn_top_k(shards, [], binary_part(qbin, 0, 63), 1, d, 10, 64) ==
             {:error, "queries binary is 63 bytes < q*d*4 = 64"}
    assert {:ok, {[[], []], 0}} = N.shards_knn_top_k([open(base, "none")], [], qbin, 2, d, 3, 8)

    # A node whose vector went away fails the query by name.
    [s0 | _] = shards
    {:ok, _} = N.shard_tombstone_ids(s0, for(id <- Map.keys(stored) |> Enum.filter(&(&1 < 10_000)), into: <<>>, do: <<16 * id::little-64>>))
    assert {:error, "index_unreadable: " <> msg} = N.shards_knn_top_k([s0], [], qbin, 1, d, 10, 64)
    assert msg =~ "over 1 query;"
    assert_raise ArgumentError, fn -> N.shards_knn_top_k([s0], [], qbin, -1, d, 10, 64) end
  end

  test "exact L2 answers alike at every task count KORVEL_L2_WIDTH sets, each in a fresh VM", %{base: base} do
    :rand.seed(:exsss, {3, 1, 4})
    d = 30
    s = open(base, "width")
    stored = for n <- 1..3000, into: %{}, do: {if(rem(n, 3) == 0, do: 100_000 + n, else: n), rand_vec(d)}
    {:ok, _} = N.shard_append(s, for({id, x} <- stored, into: <<>>, do: if(id >= 100_000, do: run(id, x), else: pieces(id, x))))
    N.shard_close(s)
    qs = for _ <- 1..4, do: rand_vec(d)
    qbin = qs |> List.flatten() |> f32s()
    want = for q <- qs, do: brute(stored, q, 8)

    for width <- [nil, "fan", "1", "3"] do
      got =
        ShardChild.answer(
          """
          {:ok, s} = OrvaneCore.Shard.Native.shard_open(#{inspect("#{base}_width.log")})
          OrvaneCore.Shard.Native.shard_top_k_l2(s, #{inspect(qbin, limit: :infinity)}, 4, #{d}, 8)
          """,
          [{"KORVEL_L2_WIDTH", width}]
        )

      assert got == {:ok, want}, "KORVEL_L2_WIDTH=#{inspect(width)}"
    end
  end

  # A wide vector as a grid value: payload word 0 the width, words 2 and 3
  # the id.
  defp wide_value(id, width, named, x) do
    payload = <<width::little-32, 0::32, named::little-64, 0::128>>
    {id, :vector, :f32x2, 1, 4 * length(x), payload, {:binary, f32s(x)}}
  end

  test "k-NN over vectors kept as grid values in grid sibling stores", %{base: base} do
    :rand.seed(:exsss, {2, 7, 1})
    d = 8
    {:ok, g} = N.shard_open_grid("#{base}_grid.log")
    index = open(base, "gindex")
    vecs = for id <- 1..60, into: %{}, do: {id, rand_vec(d)}
    values = for {id, x} <- vecs, do: wide_value(id, d, id, x)
    outcomes = N.shard_owned_grid_put([g], values, :binary.copy(<<0>>, length(values)))
    assert Enum.all?(outcomes, &match?({:written, _}, &1))

    # Values whose header names width 7 (the same four cells as 8) or
    # another id are no vectors of node v at width 8.
    forged = [wide_value(101, d - 1, 101, rand_vec(d)), wide_value(102, d, 999, rand_vec(d))]
    assert Enum.all?(N.shard_owned_grid_put([g], forged, <<0, 0>>), &match?({:written, _}, &1))
    assert {:ok, {[_], {0, 0, 0, _}, refusals}} = N.shards_knn_link([index], [g], [[101, 102]], d)
    assert refusals == [{101, "not_a_vector_of_width_d"}, {102, "not_a_vector_of_width_d"}]
    vecs |> Map.keys() |> Enum.sort() |> Enum.chunk_every(20) |> Enum.each(fn ids ->
      {:ok, {[bin], {linked, _, 0, _}, []}} = N.shards_knn_link([index], [g], [ids], d)
      assert linked == length(ids)
      {:ok, _} = N.shard_append(index, bin)
    end)

    q = rand_vec(d)
    {:ok, {[got], 1}} = N.shards_knn_top_k([index], [g], f32s(q), 1, d, 5, 64)
    assert got == brute(vecs, q, 5)
    assert {:error, "knn_top_k: d=4097 (1..=4096: " <> _} = N.shards_knn_top_k([index], [g], :binary.copy(<<0>>, 4 * 4097), 1, 4097, 5, 64)
    assert {:error, "knn_grid_not_a_grid_store: " <> _} = N.shards_knn_top_k([index], [index], f32s(q), 1, d, 5, 64)
  end
end
