// Dropping what a shard, or the whole process, holds resident: the shard's
// warm page slots, its pages on the belt (and its fat view's), and every
// page on the belt.
//
// Thread-safety: any thread, beside the shard's readers; the purge never
// waits on a reader (a slot a writer holds is skipped), the belt clears take
// one stripe lock at a time.
#pragma once

#include <cstdint>

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::residency {

// Empties the shard's warm page slots; answers the bytes they held (0 when
// the shard never served a warm read).
uint64_t purge_resident(store::ShardEngine& engine);

// Drops the shard's pages from the belt, then those of its fat view; answers
// the number of pages dropped.
uint64_t shard_fifo_clear_body(store::ShardEngine& engine);

// Empties the belt; answers the bytes that were resident (0 when the belt
// was never built).
uint64_t fifo_clear_all();

}  // namespace orvane_engine::residency
