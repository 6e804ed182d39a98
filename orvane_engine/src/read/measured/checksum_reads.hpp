// The checksum reads: every current container of an id range touched once,
// answering how many were read and a checksum of the low byte of their ids
// (byte 8), folded in read order.
//
// An image-backed store reads the range through the fetch planner (belt and
// ring pool) and, when the planner fails, id by id. A store without an image
// locates each id in the dense slots or the sparse index and reads single
// pages: read_checksum one page per id (in id order), the coalesced read
// each distinct page once (in page order, id order within a page).
//
// An id or page that cannot be read is the answer's error, never a smaller
// count.
//
// Thread-safety: any thread; no lock is held across the loop.
#pragma once

#include <cstdint>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/read/measured/read_range.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

// Located ids one coalesced read keeps in its page map.
inline constexpr uint64_t kCoalesceMaxIds = uint64_t{1} << 28;

io::IoResult<FoldPair> read_checksum(store::ShardEngine& engine, uint64_t first, uint64_t end);
io::IoResult<FoldPair> read_coalesced_checksum(store::ShardEngine& engine, uint64_t first, uint64_t end);

// The id-by-id fold over the range's current containers: what the planned
// road falls back to, and the band read of an image-backed store.
io::IoResult<FoldPair> fold_ids_one_by_one(store::ShardEngine& engine, std::string_view op, IdRange range);

}  // namespace orvane_engine::read
