// The one table of C entry points this library publishes to the model
// library: pool_entry/0 and tp_entry/0 answer what it holds, and the model
// library's installs take only what it holds (it finds the table in this
// library's loaded data).
#pragma once

#include "base/src/engine_entries.hpp"

namespace dravik {

const base::engine_entries::EngineEntries& engine_entries() noexcept;

}  // namespace dravik
