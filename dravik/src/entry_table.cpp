#include "dravik/src/entry_table.hpp"

#include "dravik/src/grid_lend.hpp"

#include "orvane_engine/src/link/window.hpp"
#include "orvane_engine/src/runtime/pool_entry.hpp"

namespace dravik {

namespace {

namespace ee = base::engine_entries;

// Constant-initialised, so it holds its entries before any code of this
// library runs.
constinit const ee::EngineEntries kEntries{
    ee::kMagic0, ee::kMagic1, ee::kVersion, &kEntries, &engine_pool_run_c, &engine_pool_query_c,
    &grid_lend_c, &grid_lend_release_c,
    &orvane_engine::link::kTpEntry};

}  // namespace

const ee::EngineEntries& engine_entries() noexcept { return kEntries; }

}  // namespace dravik
