defmodule OrvaneCore.Snn.Native do
  @moduledoc """
  Bit-packed spiking and recurrent networks (`libspikel.so`).

  Every function is a NIF; `h` shows each one's arguments, answer and
  scheduler. No NIF answers `{:error, _}`: a term of the wrong shape, or
  sizes whose answer would not fit, raise `ArgumentError`, a refused
  allocation raises `:nif_panicked`, and a weight sidecar that cannot be
  read raises `{:sidecar_error, text}`.
  """
  use Orvane.NifStubs, lib: "libspikel", table: "spikel"
end
