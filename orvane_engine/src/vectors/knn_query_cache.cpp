/*
 * Keeps a small process-wide list of per-shard node caches and lends one to a query for the
 * lifetime of a hold. The constructor finds the shard's slot, tries its mutex without waiting, and
 * compares the log's epoch with the one stored in the slot. The destructor reads the epoch again
 * and marks the nodes reusable only if nothing moved.
 */
#include "orvane_engine/src/vectors/knn_query_cache.hpp"

#include <algorithm>
#include <vector>

namespace orvane_engine::vectors {

// The mutex m guards the fields after engine_id; engine_id is set before the slot enters the list
// and is searched under g_slots_m alone.
struct KnnQueryCacheHold::Slot {
  std::mutex m;
  uint64_t engine_id = 0;
  bool valid = false;
  uint64_t d = 0, cursor = 0, durable = 0;
  std::unique_ptr<KnnNodeCache> nodes;
};

namespace {

struct Epoch {
  uint64_t cursor, durable;
  bool quiet;
};

Epoch epoch_of(store::ShardEngine& e) {
  // The appenders count first: an append counted here has reserved its
  // bytes, so the cursor read after it has moved.
  const uint64_t active = e.active_appenders.load(std::memory_order_acquire);
  const uint64_t cursor = e.append_cursor.load(std::memory_order_acquire);
  const uint64_t durable = e.durable_end.load(std::memory_order_acquire);
  return {cursor, durable, active == 0 && cursor == durable};
}

std::mutex g_slots_m;
// Most recently used last.
std::vector<std::shared_ptr<KnnQueryCacheHold::Slot>> g_slots;

std::shared_ptr<KnnQueryCacheHold::Slot> slot_of(uint64_t engine_id) {
  std::lock_guard lock(g_slots_m);
  auto it = std::find_if(g_slots.begin(), g_slots.end(), [&](const auto& s) { return s->engine_id == engine_id; });
  std::shared_ptr<KnnQueryCacheHold::Slot> s;
  if (it != g_slots.end()) {
    s = *it;
    g_slots.erase(it);
  } else {
    s = std::make_shared<KnnQueryCacheHold::Slot>();
    s->engine_id = engine_id;
    // Eviction drops only the list's reference, so a hold still using that slot keeps it alive
    // until it ends.
    if (g_slots.size() >= kKnnQueryCacheShards) g_slots.erase(g_slots.begin());
  }
  g_slots.push_back(s);
  return s;
}

}  // namespace

KnnQueryCacheHold::KnnQueryCacheHold(store::ShardEngine& engine, uint64_t d)
    : engine_(engine), slot_(slot_of(engine.id)), held_(slot_->m, std::try_to_lock) {
  if (!held_.owns_lock()) return;
  const Epoch now = epoch_of(engine_);
  if (!now.quiet) {
    slot_->valid = false;
    slot_->nodes.reset();
    held_.unlock();
    return;
  }
  // A different width empties the cache just as a moved log does.
  if (!slot_->valid || slot_->d != d || slot_->cursor != now.cursor || slot_->durable != now.durable ||
      !slot_->nodes) {
    slot_->nodes = std::make_unique<KnnNodeCache>();
    slot_->d = d;
    slot_->cursor = now.cursor;
    slot_->durable = now.durable;
  }
  // Invalid while in use: a walk that ends early keeps nothing.
  slot_->valid = false;
  cache_ = slot_->nodes.get();
}

// A null cache_ means the slot was never taken, so its fields must not be touched here. held_ is
// declared after slot_, so it unlocks before the slot can be freed.
KnnQueryCacheHold::~KnnQueryCacheHold() {
  if (cache_ == nullptr) return;
  const Epoch now = epoch_of(engine_);
  if (now.quiet && now.cursor == slot_->cursor && now.durable == slot_->durable) {
    slot_->valid = true;
  } else {
    slot_->nodes.reset();
  }
}

}  // namespace orvane_engine::vectors
