defmodule OrvaneCore.Shard.Native do
  @moduledoc """
  The shard storage and compute engine (`libdravik.so`).

  Every function is a NIF; `h` shows each one's arguments, answer,
  refusals and scheduler. A term of the wrong shape raises `ArgumentError`,
  a failure inside a NIF raises `:nif_panicked` (the VM keeps running), and
  a NIF that answers `{:ok, value}` answers a refused allocation as
  `{:error, "out of memory: ..."}`. An engine NIF called on a shard closed by
  `shard_close/1` raises `{:shard_closed, path}`.
  """
  use Orvane.NifStubs, lib: "libdravik", table: "dravik"
end
