defmodule ModelsJsonSizeTest do
  # Long JSON texts cost what their data costs, not a value tree of every
  # byte: a tokenizer.json section the reader skips is read through without
  # being kept (checked in a child VM under an address-space limit), the
  # sections kept whole and the configuration texts are refused past their
  # bound with a text naming the file and the bound.
  use ExUnit.Case, async: true

  alias Models.Native, as: M

  defp tokenizer(extra), do: TinyModels.piece_tokenizer_json(extra)

  # 0,0,...,0: n bytes of a flat array's body, two bytes per element.
  defp zeros(n), do: "[" <> String.duplicate("0,", div(n, 2)) <> "0]"

  test "a skipped tokenizer.json section of 24 MB is read through under a tight address-space limit" do
    {:ok, {_, _}} = M.hf_bpe_arm(tokenizer(""))
    dir = Path.join(System.tmp_dir!(), "json_size_#{System.unique_integer([:positive])}")
    File.mkdir_p!(dir)
    on_exit(fn -> File.rm_rf(dir) end)
    small = Path.join(dir, "small.json")
    long = Path.join(dir, "long.json")
    File.write!(small, tokenizer(""))
    File.write!(long, tokenizer(~s("x_unused":) <> zeros(24_000_000) <> ","))

    answer =
      ShardChild.answer_limited(
        """
        text = File.read!(#{inspect(long)})
        {:ok, _} = Models.Native.hf_bpe_arm(File.read!(#{inspect(small)}))
        """,
        """
        case Models.Native.hf_bpe_arm(text) do
          {:ok, {tok, _}} -> Models.Native.hf_bpe_encode(tok, "ab", false)
          other -> other
        end
        """,
        256
      )

    assert answer == {:ok, [262]}
  end

  test "a kept tokenizer.json section past 1 MiB is refused before its tree is built" do
    big = zeros(2_000_000)

    assert M.hf_bpe_arm(~s({"decoder":) <> big <> "}") ==
             {:error, "tokenizer.json: decoder is #{byte_size(big)} B of JSON, over the 1048576 B it may hold"}

    assert M.hf_bpe_arm(tokenizer(~s("normalizer":{"x":) <> big <> "},")) ==
             {:error, "tokenizer.json: normalizer is #{byte_size(big) + 6} B of JSON, over the 1048576 B it may hold"}
  end

  test "configuration texts past 4 MiB are refused, naming the file" do
    config = ~s({"model_type":"qwen3","pad":") <> String.duplicate("x", 4_194_304) <> ~s("})
    n = byte_size(config)

    assert M.fwd_spec(config, nil, nil, nil, []) ==
             {:error, "MODEL_RED config.json: #{n} B, over the 4194304 B a model configuration text may hold"}

    assert M.fwd_spec(~s({"model_type":"qwen3"}), nil, nil, config, []) ==
             {:error, "MODEL_RED korvel_model.json: #{n} B, over the 4194304 B a model configuration text may hold"}
  end
end
