// NIF entries of foldra (Elixir.DbIngestOrvane.Fold.Native). No resource
// types, no state, no threads: the fold itself is foldra/src/fold.
#include "foldra/src/fold.hpp"
#include "nif_bind/nif_bind.hpp"

namespace {

using Lists = std::tuple<nif::Term, nif::Term, nif::Term, nif::Term, nif::Term>;

// Answers the bare integer 1: the library is loaded.
uint64_t fold_probe() { return 1; }

// Always fails inside the body, so callers can see that a failure becomes an
// exception and leaves the VM and the library usable.
nif::Term panic_probe() { nif::panic("panic_probe: intentional NIF panic (panic-safety ratchet fixture)"); }

// {ok, {Nodes, Edges, DistinctValues, CellValues, Rows}} or {error, Text}.
nif::Result<Lists> fold_chunk(nif::Env env, nif::Bytes chunk) {
  foldra::FoldResult r = foldra::fold_chunk(chunk);
  if (!r.ok) return nif::error(std::move(r.error));
  const foldra::FoldOutput& o = r.out;
  // A refused binary panics (nif_panicked); the partial answer is dropped.
  return Lists{nif::binary_from_bytes(env, o.nodes), nif::binary_from_bytes(env, o.edges),
               nif::binary_from_bytes(env, o.distinct_values), nif::binary_from_bytes(env, o.cell_values),
               nif::binary_from_bytes(env, o.rows)};
}

}  // namespace

KORVEL_NIF(fold_probe, nif::kNormal);
KORVEL_NIF(panic_probe, nif::kNormal);
KORVEL_NIF(fold_chunk, nif::kDirtyCpu);

KORVEL_NIF_INIT("Elixir.DbIngestOrvane.Fold.Native", nullptr)
