/*
 * Keeps a shard's registered columns in a small mutex-guarded list that is searched linearly.
 * Registering a new key also resets the shard's checkpoint mark, after the entry is in the list; a
 * repeated key leaves that mark alone.
 */
#include "orvane_engine/src/store/column_table.hpp"

#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::store {

bool ColumnTable::add(uint32_t key, uint32_t kind) {
  std::lock_guard g(mu_);
  // Search and append share one lock hold, so two threads adding the same key cannot both append
  // it.
  for (const ColumnEntry& e : entries_) {
    if (e.key == key) return false;
  }
  entries_.push_back(ColumnEntry{key, static_cast<uint8_t>(kind & 0xFF)});
  return true;
}

std::optional<ColumnEntry> ColumnTable::find(uint64_t key) const {
  if (key > UINT32_MAX) return std::nullopt;
  std::lock_guard g(mu_);
  for (const ColumnEntry& e : entries_) {
    if (e.key == key) return e;
  }
  return std::nullopt;
}

std::vector<ColumnEntry> ColumnTable::entries() const {
  std::lock_guard g(mu_);
  return entries_;
}

void register_column(ShardEngine& engine, uint32_t key, uint32_t kind) {
  ShardStore& store = *engine.store;
  if (store.columns.table.add(key, kind)) store.checkpoint_end.store(kNoCheckpoint, std::memory_order_release);
  store.columns.census_pending.store(true, std::memory_order_release);
}

}  // namespace orvane_engine::store
