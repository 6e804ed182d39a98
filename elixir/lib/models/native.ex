defmodule Models.Native do
  @moduledoc """
  Transformer forward passes and BPE tokenizers (`libmoventa.so`).

  Every function is a NIF; `h` shows each one's arguments, answer,
  refusals and scheduler. A term of the wrong shape raises `ArgumentError`,
  a failure inside a NIF raises `:nif_panicked` (the VM keeps running), and
  a NIF that answers `{:ok, value}` answers a refused allocation as
  `{:error, "out of memory: ..."}`. The computing NIFs run on
  `OrvaneCore.Shard.Native`'s worker pool, installed once with
  `install_engine_pool/3`.
  """
  use Orvane.NifStubs, lib: "libmoventa", table: "moventa"
end
