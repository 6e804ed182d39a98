// Page services over a belt: the pages a batched read still has to fetch, and
// the pages of one ID-run run, to find its end or take the run off the belt.
//
// Thread-safety: as the belt's own operations; each call may run on any
// thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "orvane_engine/src/belt/belt.hpp"

namespace orvane_engine::belt {

// Up to `count` page offsets of (file key, kind) that are not on `belt`, in
// ascending order from `start` rounded down to a page: at most 4 x count
// pages are examined and none that ends past the durable end as read at the
// start (for kind 0 also as read at each page). Empty when count is 0 or the
// belt is disarmed.
std::vector<uint64_t> belt_lookup_batch(Belt& belt, uint64_t file_key, const std::atomic<uint64_t>& durable_end,
                                        uint64_t start, uint8_t kind, uint64_t count);

// The end page index (exclusive) of an ID-run run of `entries` entries that
// starts at page index `first`: a header page, the data pages and the index
// pages.
uint64_t run_page_end(uint64_t first, uint64_t entries);

// Removes the pages of that run from the belt: kind 1, offsets page x 4096
// with the plane bit set.
void belt_invalidate_run(Belt& belt, uint64_t file_key, uint64_t first, uint64_t entries);

}  // namespace orvane_engine::belt
