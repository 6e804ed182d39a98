#include "dravik/src/entry_table.hpp"

#include "orvane_engine/src/link/window.hpp"
#include "orvane_engine/src/runtime/pool_entry.hpp"

namespace dravik {

namespace {

namespace ee = base::engine_entries;

// Constant-initialised, so it holds its entries before any code of this
// library runs. The grid lend is not published by this build: its two
// entries stay null and an install of any lend address is refused.
constinit const ee::EngineEntries kEntries{
    ee::kMagic0, ee::kMagic1, ee::kVersion, &kEntries, &engine_pool_run_c, &engine_pool_query_c,
    nullptr,     nullptr,     &orvane_engine::tp_link::kTpEntry};

}  // namespace

const ee::EngineEntries& engine_entries() noexcept { return kEntries; }

}  // namespace dravik
