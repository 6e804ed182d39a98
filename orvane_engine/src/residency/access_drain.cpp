/*
 * Puts a live-index catch-up and a counter around the access log's own drain, and passes its
 * pending count through.
 */
#include "orvane_engine/src/residency/access_drain.hpp"

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::residency {

// An engine without a store skips the catch-up but is still drained.
std::vector<uint64_t> drain_access_capped(store::ShardEngine& engine, uint64_t cap) {
  if (engine.store) engine.store->live.catch_up();
  std::vector<uint64_t> ids = engine.access_log.drain(cap);
  if (!ids.empty()) runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kAccessDrained], ids.size());
  return ids;
}

uint64_t access_pending(const store::ShardEngine& engine) { return engine.access_log.pending(); }

}  // namespace orvane_engine::residency
