// read_pages_uring: a caller's list of log pages straight from the device
// through one ring of the scan pool, past the belt (nothing is looked up on
// it or put on it), answering a checksum of every container read.
//
// Runs of consecutive pages (at most 256, 1 MiB) each fold the id words
// (u64 at byte 8) of all their containers, empty ones included; the answer
// is the XOR of the run checksums, so a page listed twice cancels out.
//
// Thread-safety: any thread; the leased ring is the call's own.
#pragma once

#include <cstdint>
#include <span>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

// Reads in flight for a caller's depth q: 64 for 0, 8 for 1 to 8, q for 9 to
// 63, 64 above.
uint64_t pages_uring_depth(uint64_t q) noexcept;

// 0 for an empty list, before any ring is leased. An offset that is not a
// page multiple fails as the device refuses it; one at or past the log's end
// fails as a short read.
io::IoResult<uint64_t> read_pages_uring(store::ShardEngine& engine, std::span<const uint64_t> pages, uint64_t q,
                                        io::RingPool& pool = io::scan_ring_pool());

}  // namespace orvane_engine::read
