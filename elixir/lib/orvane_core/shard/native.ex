defmodule OrvaneCore.Shard.Native do
  @moduledoc "The shard storage and compute engine (`libdravik.so`)."
  use Orvane.NifStubs, lib: "libdravik", table: "dravik"
end
