// The random page read benchmark: distinct pages of the durable log drawn
// by a splitmix64 stream and read through the log page reader at a caller's
// depth, answering the pages read and the nanoseconds it took.
//
// Thread-safety: any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

// Up to min(pages, log pages) distinct page offsets of a log of `log_pages`
// pages, in draw order; at most want x 8 + 64 draws.
std::vector<uint64_t> draw_random_pages(uint64_t log_pages, uint64_t pages, uint64_t seed);

struct PagesTimed {
  uint64_t pages_read = 0;
  uint64_t ns = 0;
  bool operator==(const PagesTimed&) const = default;
};

io::IoResult<PagesTimed> bench_random_page_reads(store::ShardEngine& engine, uint64_t pages, uint64_t depth, uint64_t seed);

}  // namespace orvane_engine::read
