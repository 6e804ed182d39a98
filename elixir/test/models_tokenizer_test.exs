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
    bytes = for b <- 0..255, do: "\"<0x" <> Base.encode16(<<b>>) <> ">\":" <> Integer.to_string(3 + b)

    json = ~s|{"normalizer":{"type":"Replace","pattern":{"String":" "},"content":"▁"},
      "pre_tokenizer":null,
      "post_processor":{"type":"TemplateProcessing",
        "single":[{"SpecialToken":{"id":"<s>"}},{"Sequence":{"id":"A"}}],
        "special_tokens":{"<s>":{"ids":[1]}}},
      "decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},
        {"type":"ByteFallback"},{"type":"Fuse"}]},
      "added_tokens":[{"id":1,"content":"<s>","normalized":false}],
      "model":{"type":"BPE","byte_fallback":true,
        "vocab":{"<unk>":0,"<s>":1,"</s>":2,#{Enum.join(bytes, ",")},"▁":259,"a":260,"b":261,"ab":262},
        "merges":["a b"]}}|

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
