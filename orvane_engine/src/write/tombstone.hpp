// Tombstones: an id is deleted by appending a newer generation of it whose
// kind marks it deleted. tombstone_append builds the tombstones of a batch of
// ids and appends them as one validated batch; readers learn of the deletion
// through the live fold like any append.
//
// An id tombstone takes the id's current generation + 2 (1 for an id never
// written or at generation 0); an edge tombstone always takes generation 1.
// A call is refused whole, before anything is written, when an id holds a
// vector run (deleting a vector is not a tombstone) or when its next
// generation would pass u32::MAX.
//
// Thread-safety: presence and deadness are read without a lock held across
// the call, so two concurrent calls for one id may both write a tombstone;
// the later (higher generation, then later offset) wins when read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::write {

// Where one tombstone landed.
struct PlacedTombstone {
  uint64_t id = 0;
  uint64_t log_offset = 0;
  bool operator==(const PlacedTombstone&) const = default;
};

// Generations at or above this have no next write generation.
inline constexpr uint32_t kGenerationLast = 0xFFFFFFFEu;

// The tombstones written (an id repeated in the call, or already deleted,
// gets none). `placed`, when given, receives every tombstone's id and log
// offset in input order.
base::Result<uint64_t> tombstone_append(store::ShardEngine& engine, std::span<const uint64_t> ids, bool edge,
                                        std::vector<PlacedTombstone>* placed = nullptr);

// The generation the next write of an id takes: 1 when it is absent or at
// generation 0, else its generation + 2; none when that would pass u32::MAX.
std::optional<uint32_t> next_write_generation(bool found, uint32_t generation);

}  // namespace orvane_engine::write
