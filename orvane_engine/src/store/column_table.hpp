// ColumnTable: the columns registered on one open shard, in registration
// order, and the figures the column store keeps beside them (misses, builds,
// the pending sentinel census). Registrations live with the engine only; a
// reopened shard starts with an empty table.
//
// Thread-safety: the table has its own mutex, held only to search, append or
// copy, never across file I/O. The figures are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "orvane_engine/src/store/column_map.hpp"

namespace orvane_engine::store {

struct ShardEngine;

struct ColumnEntry {
  uint32_t key = 0;  // the byte offset of the u64 field a column copies
  uint8_t kind = 0;  // 7: a bit column; any other kind: a value column
  bool operator==(const ColumnEntry&) const = default;
};

class ColumnTable {
 public:
  // Appends {key, low byte of kind} unless the key is registered already
  // (the first kind stays); answers whether it appended.
  bool add(uint32_t key, uint32_t kind);
  // The entry of `key`; a key of 2^32 or more matches none.
  std::optional<ColumnEntry> find(uint64_t key) const;
  // A copy of the entries in registration order.
  std::vector<ColumnEntry> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<ColumnEntry> entries_;
};

struct ColumnState {
  ColumnTable table;
  // Raised each time a ready column was passed over for the live path.
  std::atomic<uint64_t> miss_count{0};
  // Raised after every column store build attempt.
  std::atomic<uint64_t> builds{0};
  // Set by every registration; the sentinel census clears it.
  std::atomic<bool> census_pending{false};
  // The mapping of the store that the column scans read.
  ColumnMapCache maps;
};

// Registers a column on the shard. A new key makes the next checkpoint run
// in full, so that it builds the store with it; every call leaves the
// sentinel census pending.
void register_column(ShardEngine& engine, uint32_t key, uint32_t kind);

}  // namespace orvane_engine::store
