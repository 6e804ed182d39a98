defmodule ModelsTokenizerTest do
  # moventa's frame and its hf_bpe_ entries through the VM: every entry on its
  # main path and on a bad argument, with the real Qwen3 and cl100k
  # vocabularies and a small hand-made piece-mode file.
  use ExUnit.Case, async: true

  alias Models.Native, as: M

  @fixtures Path.expand("../../fixtures", __DIR__)

  defp fixture(name), do: File.read!(Path.join(@fixtures, name))

  # cl100k leaves id 100256 free and its specials sparse; a tiktoken
  # vocabulary must be dense, so the free ids get reserved names.
  @cl100k_specials [
    {"<|endoftext|>", 100_257},
    {"<|fim_prefix|>", 100_258},
    {"<|fim_middle|>", 100_259},
    {"<|fim_suffix|>", 100_260},
    {"<|endofprompt|>", 100_276}
  ]
  defp cl100k_specials do
    taken = Map.new(@cl100k_specials, fn {n, id} -> {id, n} end)
    for id <- 100_256..100_276, do: {Map.get(taken, id, "<|reserved_#{id}|>"), id}
  end

  defp qwen3 do
    {:ok, {tok, bytes}} = M.hf_bpe_arm(fixture("qwen3_tokenizer.json"))
    assert is_reference(tok)
    assert bytes > 10_000_000
    tok
  end

  defp cl100k do
    {:ok, {tok, bytes}} = M.hf_bpe_arm_tiktoken(fixture("cl100k_base.tiktoken"), cl100k_specials(), "kimi")
    assert bytes > 1_000_000
    tok
  end

  # A piece-mode file with byte fallback: <0x00>..<0xFF> are ids 3..258.
  defp piece_tokenizer do
    json = TinyModels.piece_tokenizer_json()
    {:ok, {tok, _bytes}} = M.hf_bpe_arm(json)
    tok
  end

  test "nif_alive/0 answers true before any install" do
    assert M.nif_alive() == true
  end

  describe "hf_bpe_arm/1" do
    test "builds the real Qwen3 tokenizer and refuses what it does not support" do
      tok = qwen3()
      assert {:ok, ids} = M.hf_bpe_encode(tok, "Hello, world!", false)
      assert M.hf_bpe_decode(tok, ids) == "Hello, world!"

      assert M.hf_bpe_arm("{}") ==
               {:error, ~s(tokenizer.json: unsupported normalizer Null (supported: Replace " " -> "▁"\))}

      assert M.hf_bpe_arm("[") == {:error, "json: expected '{' at 0"}
    end

    test "a term that is not a binary raises badarg" do
      assert_raise ArgumentError, fn -> M.hf_bpe_arm(:tokenizer) end
      assert_raise ArgumentError, fn -> M.hf_bpe_arm(~c"{}") end
    end
  end

  describe "hf_bpe_arm_tiktoken/3" do
    test "builds cl100k with its specials; text comes back unchanged" do
      tok = cl100k()
      text = "Hello world<|endoftext|> ünïcödé 🎉 123456"
      assert {:ok, ids} = M.hf_bpe_encode(tok, text, true)
      assert 100_257 in ids
      assert M.hf_bpe_decode(tok, ids) == text
      assert M.hf_bpe_id_of(tok, "<|endofprompt|>") == {:ok, 100_276}
    end

    test "refuses another split and the reader's refusals" do
      assert M.hf_bpe_arm_tiktoken("IQ== 0\n", [], "gpt2") ==
               {:error, ~s(hf_bpe: tiktoken split "gpt2" is not one this build knows (kimi\))}

      assert M.hf_bpe_arm_tiktoken("", [], "kimi") == {:error, "tiktoken: an empty model"}
      assert M.hf_bpe_arm_tiktoken("IQ==\n", [], "kimi") == {:error, "tiktoken: line 1 has no rank"}
    end

    test "specials of the wrong shape raise badarg; an improper list panics" do
      vocab = "IQ== 0\n"
      assert_raise ArgumentError, fn -> M.hf_bpe_arm_tiktoken(vocab, [{"<s>", 1, :extra}], "kimi") end
      assert_raise ArgumentError, fn -> M.hf_bpe_arm_tiktoken(vocab, [{"<s>", -1}], "kimi") end
      assert_raise ArgumentError, fn -> M.hf_bpe_arm_tiktoken(vocab, [{"<s>", 4_294_967_296}], "kimi") end
      assert_raise ArgumentError, fn -> M.hf_bpe_arm_tiktoken(vocab, [{<<0xFF>>, 1}], "kimi") end
      assert_raise ArgumentError, fn -> M.hf_bpe_arm_tiktoken(vocab, [], <<0xFF>>) end
      assert catch_error(M.hf_bpe_arm_tiktoken(vocab, [{"<s>", 1} | :tail], "kimi")) == :nif_panicked
    end
  end

  describe "hf_bpe_encode/3" do
    test "answers ids, with the template only when asked" do
      tok = piece_tokenizer()
      assert M.hf_bpe_encode(tok, "ab a", false) == {:ok, [262, 259, 260]}
      assert M.hf_bpe_encode(tok, "ab a", true) == {:ok, [1, 262, 259, 260]}
      assert M.hf_bpe_encode(tok, "", true) == {:ok, [1]}
      assert M.hf_bpe_encode(tok, "", false) == {:ok, []}
    end

    test "refuses text that is not UTF-8 with its position" do
      tok = piece_tokenizer()

      assert M.hf_bpe_encode(tok, <<0xC3, 0x28>>, false) ==
               {:error, "hf_bpe: the text is not UTF-8 (invalid utf-8 sequence of 1 bytes from index 0)"}

      assert M.hf_bpe_encode(tok, "ab" <> <<0xE2>>, false) ==
               {:error, "hf_bpe: the text is not UTF-8 (incomplete utf-8 byte sequence from index 2)"}
    end

    test "a boolean other than true or false, or another resource, raises badarg" do
      tok = piece_tokenizer()
      assert_raise ArgumentError, fn -> M.hf_bpe_encode(tok, "a", nil) end
      assert_raise ArgumentError, fn -> M.hf_bpe_encode(make_ref(), "a", false) end
      assert_raise ArgumentError, fn -> M.hf_bpe_encode(tok, ~c"a", false) end
    end
  end

  describe "hf_bpe_piece/2" do
    test "answers the bytes of one id, empty past the vocabulary" do
      tok = piece_tokenizer()
      assert M.hf_bpe_piece(tok, 262) == "ab"
      assert M.hf_bpe_piece(tok, 259) == " "
      assert M.hf_bpe_piece(tok, 3 + 0xC3) == <<0xC3>>
      assert M.hf_bpe_piece(tok, 100_000) == ""
      assert M.hf_bpe_piece(tok, 4_294_967_295) == ""
    end

    test "an id beyond u32 or a resource of another kind raises badarg" do
      tok = piece_tokenizer()
      assert_raise ArgumentError, fn -> M.hf_bpe_piece(tok, 4_294_967_296) end
      assert_raise ArgumentError, fn -> M.hf_bpe_piece(tok, -1) end
      assert_raise ArgumentError, fn -> M.hf_bpe_piece(make_ref(), 1) end
    end
  end

  describe "hf_bpe_decode/2" do
    test "byte-fallback tokens of one character decode to it, a lone first byte to U+FFFD" do
      tok = piece_tokenizer()
      assert {:ok, ids} = M.hf_bpe_encode(tok, "é", false)
      assert ids == [3 + 0xC3, 3 + 0xA9]
      assert M.hf_bpe_decode(tok, ids) == "é"
      assert M.hf_bpe_decode(tok, [3 + 0xC3]) == "\uFFFD"
      assert M.hf_bpe_decode(tok, [262, 999_999, 259]) == "ab "
      assert M.hf_bpe_decode(tok, []) == ""
    end

    test "an id that is not a u32 raises badarg; an improper list panics" do
      tok = piece_tokenizer()
      assert_raise ArgumentError, fn -> M.hf_bpe_decode(tok, [1, -1]) end
      assert_raise ArgumentError, fn -> M.hf_bpe_decode(tok, :ids) end
      assert catch_error(M.hf_bpe_decode(tok, [1 | 2])) == :nif_panicked
    end
  end

  describe "hf_bpe_id_of/2" do
    test "answers the id of an exact piece, nil for none" do
      tok = qwen3()
      assert M.hf_bpe_id_of(tok, "<|im_end|>") == {:ok, 151_645}
      assert M.hf_bpe_id_of(tok, "Ġhello") == {:ok, 23_811}
      # The stored form writes the space as Ġ: a plain space finds nothing.
      assert M.hf_bpe_id_of(tok, " hello") == {:ok, nil}
      assert M.hf_bpe_id_of(tok, "<|im_end") == {:ok, nil}
    end

    test "refuses a piece that is not UTF-8; a non-binary raises badarg" do
      tok = piece_tokenizer()

      assert M.hf_bpe_id_of(tok, <<"a", 0xFF>>) ==
               {:error, "hf_bpe: the text is not UTF-8 (invalid utf-8 sequence of 1 bytes from index 1)"}

      assert_raise ArgumentError, fn -> M.hf_bpe_id_of(tok, 5) end
    end
  end

  describe "added tokens, specials and long inputs" do
    # A Qwen3 tokenizer.json with one more added token, at the next free id.
    defp qwen3_with_added(content) do
      json =
        String.replace(
          fixture("qwen3_tokenizer.json"),
          ~s("added_tokens": [),
          ~s("added_tokens": [{"id": 151669, "content": "#{content}", "normalized": false},),
          global: false
        )

      {:ok, {tok, _bytes}} = M.hf_bpe_arm(json)
      tok
    end

    defp cl100k_with(specials) do
      list = Enum.map(cl100k_specials(), fn {name, id} -> {Map.get(specials, id, name), id} end)
      {:ok, {tok, _bytes}} = M.hf_bpe_arm_tiktoken(fixture("cl100k_base.tiktoken"), list, "kimi")
      tok
    end

    test "added tokens and specials decode to their own text, even in alphabet characters" do
      # é is the alphabet's character for byte 0xE9, Ġ for the space.
      tok = cl100k_with(%{100_256 => "<|café|>", 100_261 => "Ġ"})
      text = "x<|café|>yĠ z"
      assert {:ok, ids} = M.hf_bpe_encode(tok, text, false)
      assert 100_256 in ids and 100_261 in ids
      assert M.hf_bpe_piece(tok, 100_256) == "<|café|>"
      assert M.hf_bpe_piece(tok, 100_261) == "Ġ"
      assert M.hf_bpe_decode(tok, ids) == text

      tok = qwen3_with_added("<|naïve|>")
      assert M.hf_bpe_piece(tok, 151_669) == "<|naïve|>"
      assert {:ok, ids} = M.hf_bpe_encode(tok, "a<|naïve|>naïve", false)
      assert 151_669 in ids
      assert M.hf_bpe_decode(tok, ids) == "a<|naïve|>naïve"
    end

    test "a vocabulary with one token of 400 KB arms in one pass" do
      token = String.duplicate("ab", 100_000) <> String.duplicate("cd", 100_000)
      lines = for b <- 0..255, do: Base.encode64(<<b>>) <> " #{b}\n"

      halves =
        [String.duplicate("ab", 100_000), String.duplicate("cd", 100_000), token]
        |> Enum.with_index(256)
        |> Enum.map(fn {t, rank} -> Base.encode64(t) <> " #{rank}\n" end)

      assert {:ok, {tok, _bytes}} = M.hf_bpe_arm_tiktoken(IO.iodata_to_binary([lines, halves]), [], "kimi")
      assert M.hf_bpe_id_of(tok, token) == {:ok, 258}
      assert M.hf_bpe_piece(tok, 258) == token
    end

    test "an added token of 10,000 a and a b beside 400,000 a costs one step per byte" do
      long = String.duplicate("a", 10_000) <> "b"
      run = String.duplicate("a", 400_000)

      # Through the long-text slices: never whole in one, the plain ids.
      assert M.hf_bpe_encode(cl100k_with(%{100_256 => long}), run, false) ==
               M.hf_bpe_encode(cl100k(), run, false)

      # In one piece: found where it ends.
      tok = qwen3_with_added(long)
      assert {:ok, ids} = M.hf_bpe_encode(tok, run <> "b", false)
      assert List.last(ids) == 151_669
      assert M.hf_bpe_decode(tok, ids) == run <> "b"
    end

    test "a tiktoken special is found only inside one slice of the text" do
      tok = cl100k()
      # 24,987 + 13 code points: one run of 25,000 letters and marks, no cut.
      assert {:ok, ids} = M.hf_bpe_encode(tok, String.duplicate("a", 24_987) <> "<|endoftext|>", false)
      assert List.last(ids) == 100_257
      # 24,995 + 13: the cut after 25,000 falls inside the special.
      text = String.duplicate("a", 24_995) <> "<|endoftext|>"
      assert {:ok, ids} = M.hf_bpe_encode(tok, text, false)
      refute 100_257 in ids
      assert M.hf_bpe_decode(tok, ids) == text
    end
  end

  test "one tokenizer serves many processes at once" do
    tok = cl100k()
    texts = for i <- 1..16, do: String.duplicate("token #{i} ünï ", 200)

    results =
      texts
      |> Task.async_stream(fn t -> {t, M.hf_bpe_encode(tok, t, false)} end, max_concurrency: 16)
      |> Enum.map(fn {:ok, r} -> r end)

    for {t, {:ok, ids}} <- results, do: assert(M.hf_bpe_decode(tok, ids) == t)
  end
end
