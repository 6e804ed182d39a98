defmodule DbIngestOrvane.Fold.Native do
  @moduledoc """
  Folds one chunk of table rows into 64-byte node and edge records
  (`libfoldra.so`).

  `fold_chunk/1` answers `{:ok, {nodes, edges, distinct_values, cell_values,
  rows}}` (five binaries) or `{:error, text}`.
  """
  use Orvane.NifStubs, lib: "libfoldra", table: "foldra"
end
