defmodule ShardPatternScanTest do
  # The pattern count and its seam protocol through the VM: values stored as
  # chains of 20-byte pieces over one to three shards, needles of many
  # lengths, each answer compared with a brute-force count over the same
  # containers; the pure seam NIFs; the case-insensitive text scan.
  use ExUnit.Case, async: true

  alias OrvaneCore.Shard.Native, as: N

  setup do
    base = Path.join(System.tmp_dir!(), "shard_pattern_#{:os.getpid()}_#{System.unique_integer([:positive])}")

    on_exit(fn ->
      for f <- Path.wildcard(base <> "*"), do: File.rm(f)
    end)

    shards =
      for k <- 1..3 do
        {:ok, s} = N.shard_open("#{base}_#{k}.log")
        s
      end

    {:ok, shards: shards}
  end

  # A value piece: id, next-piece id (0 for the last), its text.
  defp piece(id, next, text, len) do
    pad = 20 - byte_size(text)

    <<0x10, 0, 1::little-32, 0::16, id::little-64, 1::little-64, len::little-64>> <>
      text <> <<0::size(pad * 8), next::little-64, 0::32>>
  end

  # The pieces of one value's text, ids first_id.. in chain order.
  defp chain(first_id, text) do
    parts = for <<p::binary-size(20) <- text>>, do: p
    rest = binary_part(text, 20 * length(parts), byte_size(text) - 20 * length(parts))
    parts = if rest == "" and parts != [], do: parts, else: parts ++ [rest]
    n = length(parts)

    for {p, i} <- Enum.with_index(parts) do
      next = if i == n - 1, do: 0, else: first_id + i + 1
      len = if i == n - 1, do: byte_size(p), else: 20
      {first_id + i, piece(first_id + i, next, p, len)}
    end
  end

  defp occurrences(hay, needle) do
    n = byte_size(needle)
    for s <- 0..(byte_size(hay) - n)//1, binary_part(hay, s, n) == needle, do: s
  end

  defp direct?(c, needle), do: byte_size(needle) <= 64 and :binary.match(c, needle) != :nomatch

  # Direct hits over every piece, plus one per seam whose first piece has no
  # direct hit and from which an occurrence runs into the next piece.
  defp brute(values, needle) do
    n = byte_size(needle)
    direct = Enum.sum(for {_t, ps} <- values, {_id, c} <- ps, direct?(c, needle), do: 1)

    seams =
      for {text, ps} <- values, s <- occurrences(text, needle), j = div(s, 20), s + n > 20 * (j + 1), into: MapSet.new() do
        {elem(Enum.at(ps, j), 0), elem(Enum.at(ps, j), 1)}
      end

    seam_hits = Enum.count(seams, fn {_id, c} -> not direct?(c, needle) end)
    direct + seam_hits
  end

  defp random_text(len), do: for(_ <- 1..len, into: <<>>, do: <<Enum.random(~c"abc")>>)

  defp needle_for(values, n) do
    {text, _} = Enum.random(values)

    if byte_size(text) >= n and :rand.uniform(4) > 1 do
      binary_part(text, :rand.uniform(byte_size(text) - n + 1) - 1, n)
    else
      random_text(n)
    end
  end

  defp protocol(shards, needle) do
    firsts = for s <- shards, do: elem(N.shard_scan_pattern_shard(s, needle), 1)
    sum = fn i -> Enum.sum(for f <- firsts, do: elem(f, i)) end
    seams = Enum.map_join(firsts, &elem(&1, 3))
    tails = Enum.map_join(firsts, &elem(&1, 4))

    if seams == "" and tails == "" do
      {sum.(0), sum.(1), sum.(2)}
    else
      {:ok, {tail_ids, head_next}} = N.pattern_seam_wants(byte_size(needle), seams, tails)
      seconds = for s <- shards, do: elem(N.shard_scan_pattern_seams_shard(s, needle, tail_ids, head_next), 1)
      all_seams = seams <> Enum.map_join(seconds, &elem(&1, 0))
      all_tails = tails <> Enum.map_join(seconds, &elem(&1, 1))
      {sum.(0) + N.pattern_seam_join(all_seams, all_tails), sum.(1), sum.(2)}
    end
  end

  test "the seam protocol over one to three shards equals a brute-force count", %{shards: shards} do
    :rand.seed(:exsss, {29, 7, 2026})

    for round <- 1..6 do
      spread = rem(round - 1, 3) + 1

      values =
        for v <- 1..40 do
          text = random_text(:rand.uniform(110))
          {text, chain(100_000 * round + 1000 * v, text)}
        end

      # Each piece goes to one of the first `spread` shards.
      for k <- 0..(spread - 1) do
        mine = for {_t, ps} <- values, {_id, c} = p <- ps, :erlang.phash2(p, spread) == k, do: c
        if mine != [], do: assert({:ok, _} = N.shard_append(Enum.at(shards, k), IO.iodata_to_binary(mine)))
      end

      for n <- [2, 3, 7, 8, 9, 10, 21, 22, 30, 41, 65] do
        needle = needle_for(values, n)
        want = brute_all(shards, round, values, needle)
        {m, c, b} = protocol(shards, needle)
        assert m == want, "round #{round} spread #{spread} needle #{inspect(needle)}"
        assert b == 64 * c
        # One shard's own answer is the protocol over it alone.
        assert {:ok, protocol([hd(shards)], needle)} == N.shard_scan_pattern(hd(shards), needle)
      end
    end
  end

  # The brute force over every value stored so far (earlier rounds stay).
  defp brute_all(_shards, round, values, needle) do
    Process.put({:values, round}, values)
    all = Enum.flat_map(1..round, &Process.get({:values, &1}))
    brute(all, needle)
  end

  defp regen(c, gen) do
    <<k, st, _g::little-32, rest::binary>> = c
    <<k, st, gen::little-32>> <> rest
  end

  test "rewritten and deleted values count as they stand, before and after a checkpoint", %{shards: [s | _]} do
    :rand.seed(:exsss, {29, 8, 2026})
    values = for v <- 1..30, do: (text = random_text(:rand.uniform(90)); {text, chain(1000 * v, text)})
    assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for {_, ps} <- values, {_, c} <- ps, do: c))
    assert N.shard_checkpoint(s) == {:ok, {}}

    # Every third value rewritten with a new text of as many pieces, every
    # fifth deleted, past the image.
    values =
      for {{text, ps}, v} <- Enum.with_index(values, 1) do
        cond do
          rem(v, 5) == 0 ->
            tombs = for {id, _} <- ps, do: <<0x01, 0, 2::little-32, 0::16, id::little-64, 0::384>>
            assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(tombs))
            nil

          rem(v, 3) == 0 ->
            new = random_text(byte_size(text))
            ps = for {id, c} <- chain(1000 * v, new), do: {id, regen(c, 2)}
            assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for {_, c} <- ps, do: c))
            {new, ps}

          true ->
            {text, ps}
        end
      end
      |> Enum.reject(&is_nil/1)

    for stage <- [:tail, :image] do
      if stage == :image, do: assert(N.shard_checkpoint(s) == {:ok, {}})

      for n <- [2, 3, 8, 9, 22, 41, 65] do
        needle = needle_for(values, n)
        {:ok, {m, c, b}} = N.shard_scan_pattern(s, needle)
        assert m == brute(values, needle), "#{stage} #{inspect(needle)}"
        assert b == 64 * c
        assert protocol([s], needle) == {m, c, b}
      end
    end
  end

  test "needles of 65 and 1,000 bytes: no direct matches, seams still joined", %{shards: [s | _]} do
    text = random_text(1500)
    pieces = chain(1, text)
    assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(for {_, c} <- pieces, do: c))
    {:ok, {0, c, _}} = N.shard_scan_pattern(s, "zz")
    assert c > 0

    for n <- [65, 1000] do
      needle = binary_part(text, 137, n)
      assert {:ok, {1, ^c, _}} = N.shard_scan_pattern(s, needle)
      assert {:ok, {0, ^c, _, _, _}} = N.shard_scan_pattern_shard(s, needle)
    end
  end

  test "pattern refusals and the pure seam NIFs' edges", %{shards: [s | _]} do
    for f <- [
          fn -> N.shard_scan_pattern(s, "") end,
          fn -> N.shard_scan_pattern_shard(s, "") end,
          fn -> N.shard_scan_pattern_seams_shard(s, "", "", "") end
        ] do
      assert f.() == {:error, "needle must be non-empty"}
    end

    assert N.shard_scan_pattern_seams_shard(s, "ab", "", "") == {:ok, {"", ""}}
    assert N.shard_scan_pattern(s, "ab") == {:ok, {0, 0, 0}}
    assert_raise ArgumentError, fn -> N.shard_scan_pattern(s, :ab) end
    assert_raise ArgumentError, fn -> N.shard_scan_pattern_seams_shard(s, "ab", 1, "") end
    assert N.pattern_seam_join("", <<0::168>>) == 0
    assert N.pattern_seam_tails("a", piece(1, 0, "abc", 3)) == ""
    assert N.pattern_seam_tails("zabc", piece(1, 0, "abc", 3)) == <<1::little-64, 0::64, 1::little-32, 1>>
    assert N.pattern_seam_wants(8, <<7::little-64, 4::little-32>> <> :binary.copy(<<0>>, 11), "") ==
             {:ok, {<<7::little-64>>, ""}}
    assert_raise ArgumentError, fn -> N.pattern_seam_wants(-1, "", "") end
    assert_raise ArgumentError, fn -> N.pattern_seam_join(1, "") end
    assert_raise ArgumentError, fn -> N.pattern_seam_tails("ab", :x) end
  end

  # A text container of run `id`: byte 1 counts its text bytes, from byte 16.
  defp text_c(id, text, count \\ nil) do
    count = count || byte_size(text)
    pad = 48 - byte_size(text)
    <<0x30, count, 1::little-32, 0::16, id::little-64>> <> text <> <<0::size(pad * 8)>>
  end

  test "text scan: ASCII case folded across the containers of one run, never across runs", %{shards: [s, t | _]} do
    assert {:ok, _} =
             N.shard_append(s, IO.iodata_to_binary([
               text_c(1, "xxxA"),
               <<0x20, 0::504>>,
               text_c(1, "bCyy"),
               text_c(2, "xxxA"),
               text_c(3, "bCzz"),
               text_c(4, String.duplicate("q", 48), 60)
             ]))

    # abc crosses the two pieces of run 1 (another kind between them), not
    # runs 2 and 3; byte 1 = 60 counts 44 bytes.
    assert N.shard_scan_text(s, "aBc") == {:ok, {1, 4, 8 + 4 + 4 + 44}}
    assert N.shard_scan_text_fast(s, "ABC") == {:ok, {1, 4, 60}}
    assert N.shard_scan_text(s, String.duplicate("q", 44)) == {:ok, {1, 4, 60}}
    assert N.shard_scan_text(s, String.duplicate("q", 45)) == {:ok, {0, 4, 60}}
    assert N.shard_scan_text(s, "") == {:ok, {0, 0, 0}}
    # Bytes outside A to Z are compared exactly: Ä is not ä.
    assert {:ok, _} = N.shard_append(t, text_c(9, "grÄße"))
    assert N.shard_scan_text(t, "GRÄSSE") == {:ok, {0, 1, byte_size("grÄße")}}
    assert N.shard_scan_text(t, "grä") == {:ok, {0, 1, byte_size("grÄße")}}
    assert N.shard_scan_text(t, "GRÄ") == {:ok, {1, 1, byte_size("grÄße")}}
    assert_raise ArgumentError, fn -> N.shard_scan_text(s, 5) end
  end

  @fixtures Path.expand("../../fixtures", __DIR__)

  defp ascii_fold(s), do: for(<<b <- s>>, into: <<>>, do: <<if(b in ?A..?Z, do: b + 32, else: b)>>)
  defp ascii_upcase(s), do: for(<<b <- s>>, into: <<>>, do: <<if(b in ?a..?z, do: b - 32, else: b)>>)

  test "text scan over German words: only ASCII letters fold, Ä never meets ä", %{shards: [s | _]} do
    all = File.read!(Path.join(@fixtures, "ngerman")) |> String.split("\n", trim: true)
    # Every word with Ä, and a spread of those with ä.
    words =
      Enum.filter(all, &String.contains?(&1, "Ä")) ++
        (all |> Enum.filter(&String.contains?(&1, "ä")) |> Enum.take_every(97))

    # Each word a run of 3-byte pieces, so that needles cross containers.
    padded = for w <- words, do: w <> :binary.copy(" ", rem(3 - rem(byte_size(w), 3), 3))

    runs =
      for {w, id} <- Enum.with_index(padded, 1), <<p::binary-size(3) <- w>>, do: text_c(id, p)

    assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary(runs))
    bytes = Enum.sum(for w <- padded, do: byte_size(w))
    swap = fn w -> w |> String.replace("Ä", <<0>>) |> String.replace("ä", "Ä") |> String.replace(<<0>>, "ä") end

    for w <- Enum.take_every(words, 4) do
      for needle <- [ascii_upcase(w), swap.(ascii_upcase(w))] do
        want = Enum.count(padded, &String.contains?(ascii_fold(&1), ascii_fold(needle)))
        assert N.shard_scan_text(s, needle) == {:ok, {want, length(words), bytes}}, inspect(needle)
      end
    end
  end

  test "text scan: a deleted run counts nowhere", %{shards: [s | _]} do
    assert {:ok, _} = N.shard_append(s, IO.iodata_to_binary([text_c(1, "hello"), text_c(2, "world")]))
    assert N.shard_scan_text(s, "o") == {:ok, {2, 2, 10}}
    assert {:ok, _} = N.shard_append(s, <<0x01, 0, 2::little-32, 0::16, 2::little-64, 0::384>>)
    assert N.shard_scan_text(s, "o") == {:ok, {1, 1, 5}}
  end
end
