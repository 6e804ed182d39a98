defmodule Models.Native do
  @moduledoc "Transformer forward passes and BPE tokenizers (`libmoventa.so`)."
  use Orvane.NifStubs, lib: "libmoventa", table: "moventa"
end
