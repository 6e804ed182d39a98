// read_coalesced_uring: every container of an id range with as few, as
// large reads as the store allows, answering a checksum, the containers
// counted and the nanoseconds the reads took. Three roads, by the index:
// - a store without an image: the located ids' distinct log pages through
//   read_pages_uring (its checksum of whole pages, passed through);
// - an image whose range no later write touches: 1 MiB runs of the image
//   file through one scan ring, each slot of the range judged and its byte
//   8 folded, runs joined in order;
// - otherwise the fetch plan's image and log pages, each id's current
//   container judged and its byte 8 folded in id order.
//
// Thread-safety: any thread.
#pragma once

#include <cstdint>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

struct TimedFold {
  uint64_t checksum = 0;
  uint64_t count = 0;
  uint64_t ns = 1;  // at least 1
  bool operator==(const TimedFold&) const = default;
};

// 256 for 0, 8 for 1 to 8, else the depth.
uint64_t coalesced_depth(uint64_t depth) noexcept;

// Errors: a read's ("sq full", an OS error, a short run), the ring pool's,
// or the refusal of a range too long after the cut at the store's id end.
io::IoResult<TimedFold> read_coalesced_uring(store::ShardEngine& engine, uint64_t first, uint64_t end, uint64_t depth,
                                             io::RingPool& pool = io::scan_ring_pool());

}  // namespace orvane_engine::read
