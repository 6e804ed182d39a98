// The weight-graph store NIFs: open (creating) the store of a directory,
// rebuild its state from its files, give it a store number.
#include <cstdint>
#include <string>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/ingest/wgraph/wgraph_store.hpp"

namespace dravik {
namespace {

namespace ingest = orvane_engine::ingest;
using nif::Result;

Result<nif::Res<WeightGraphRes>> wgraph_open(std::string path) {
  auto store = ingest::WeightGraphStore::open(path);
  if (!store.ok()) return nif::error(store.take_error());
  return nif::make_resource<WeightGraphRes>(std::move(store).value());
}

Result<uint64_t> wgraph_scan_rebuild(nif::Res<WeightGraphRes> store) { return store->store->scan_rebuild(); }

nif::Atom wgraph_set_store_id(nif::Res<WeightGraphRes> store, uint64_t id) {
  store->store->set_store_id(id);
  return nif::Atom{nif::builtin_atoms[nif::kOk]};
}

}  // namespace

KORVEL_NIF(wgraph_open, nif::kDirtyIo);
KORVEL_NIF(wgraph_scan_rebuild, nif::kDirtyIo);
KORVEL_NIF(wgraph_set_store_id, nif::kNormal);

}  // namespace dravik
