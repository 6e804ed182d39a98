// The pass loop both bulk ingests share: one pass over a synthetic source,
// two over a file (its sources with their edges, then its destinations),
// windows of the cursor handed to a sink that checks presence, lays the
// runs and writes them, and the check that both passes of a file read the
// same number of edges.
//
// Thread-safety: runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/src/result.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_bulk.hpp"

namespace orvane_engine::store {
struct ShardEngine;
class RefreshHold;
}  // namespace orvane_engine::store

namespace orvane_engine::ingest {

// Lets `hold` go and, when it was the engine's last, runs the image refresh
// it held back, as an appender of the engine (nothing once it is closed).
void let_go_and_refresh(store::RefreshHold& hold, store::ShardEngine& engine);

struct WindowWritten {
  uint64_t nodes = 0;
  uint64_t edges = 0;
};

// Writes one window: its edge containers (none in a destination pass) and
// its distinct ids, ascending.
using PassSink =
    std::function<base::Result<WindowWritten>(std::span<const uint8_t> edges, std::span<const uint64_t> ids)>;

// KORVEL_INGEST_BLOCK is read here, at each call.
base::Result<IngestCounts> run_edgelist_passes(const std::string& path, std::optional<uint64_t> limit,
                                               uint64_t window, const PassSink& sink);

}  // namespace orvane_engine::ingest
