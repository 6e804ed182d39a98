defmodule ModelsJsonDepthTest do
  # A tokenizer.json nested millions of levels deep is refused with the
  # reader's own text instead of running a dirty scheduler out of stack.
  use ExUnit.Case, async: true

  alias Models.Native, as: M

  test "deep nesting anywhere in the file is refused and the VM lives on" do
    cases = [
      {"{\"x\":" <> String.duplicate("[", 4_000_000), "json: nesting deeper than 128 at 132"},
      {"{\"model\":" <> String.duplicate("{\"a\":", 1_000_000), "json: nesting deeper than 128 at 644"}
    ]

    for {text, refusal} <- cases do
      assert M.hf_bpe_arm(text) == {:error, refusal}
    end

    assert M.nif_alive() == true
  end
end
