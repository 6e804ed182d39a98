// The warm range reads: the containers of an id range read through a page
// table the shard keeps warm, answering a checksum and two counts.
//
// - read_warm goes through the shard's WarmSlots (one mutex for the whole
//   call, a positional read refilling a slot that holds another page) and
//   folds the low byte of each id; its third figure counts the containers a
//   slot already held. On an image-backed store each id's current container
//   is resolved: log containers go through the slots, image slots are folded
//   as they are read.
// - read_warm_seqlock goes through the lock-free WarmPageTable by
//   read_warm_range, which folds the whole id word of the log containers
//   the live index places (ids only the image holds are not read), and fans
//   a range of 4096 ids or more over scoped threads whose folds join
//   exactly.
//
// Thread-safety: any thread. read_warm calls on one shard run one after
// another; the seqlock reads take no lock.
#pragma once

#include <cstdint>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/io/warm_page_table.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

// Ranges shorter than this are read on the calling thread.
inline constexpr uint64_t kWarmFanMinIds = 4096;

// (checksum, read, slot hits), or the first failed page read.
io::IoResult<WarmReadAnswer> read_warm(store::ShardEngine& engine, uint64_t first, uint64_t end);

// The ids [first, end) through `table`; (0, 0, 0) for an empty range.
io::IoResult<WarmReadAnswer> read_warm_range(store::ShardEngine& engine, io::WarmPageTable& table, uint64_t first,
                                             uint64_t end);

// Fans over `width` threads when `fan` is on (KORVEL_WARM_FAN), the range
// holds kWarmFanMinIds ids or more and width is at least 2. Records the
// range in the shard's access log.
io::IoResult<WarmReadAnswer> read_warm_seqlock(store::ShardEngine& engine, uint64_t first, uint64_t end, uint64_t width,
                                               bool fan);
// The same with the pool's width and KORVEL_WARM_FAN.
io::IoResult<WarmReadAnswer> read_warm_seqlock(store::ShardEngine& engine, uint64_t first, uint64_t end);

}  // namespace orvane_engine::read
