defmodule OrvaneCore.Snn.Native do
  @moduledoc "Bit-packed spiking and recurrent networks (`libspikel.so`)."
  use Orvane.NifStubs, lib: "libspikel", table: "spikel"
end
