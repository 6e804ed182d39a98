// The group-by histogram: how many live node records fall into each bucket
// of a field modulo a bucket count, answered from the shard's fold when the
// installed fold keeps exactly that histogram (no page read), else by the
// histogram scan.
//
// Whether the fold matched and its counts come from one fold_lock section,
// so the flag always says where the counts came from.
//
// Thread-safety: any thread; the scan runs without the fold lock.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane_engine/src/scan/scan_span.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::column {

struct GroupByHistAnswer {
  bool matched = false;
  std::vector<uint64_t> counts;
};

// n_buckets 0 panics ("n_buckets must be > 0"); the scan path keeps the
// histogram scan's checks and errors.
io_conveyor::IoResult<GroupByHistAnswer> group_by_hist(store::ShardEngine& engine, uint64_t field_offset, uint64_t n_buckets);

}  // namespace orvane_engine::column
