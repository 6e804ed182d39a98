// The drains of a shard's access log: what the access NIFs and the janitor's
// relocation step take out of it.
//
// Thread-safety: any thread, any number at once; two drains never hand out
// one entry twice (AccessLog::drain).
#pragma once

#include <cstdint>
#include <vector>

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::residency {

// Catches the live index up, then drains the access log: the ids not drained
// yet, oldest first, only the newest `cap` when cap is not 0 (the older ones
// are dropped). Counts the ids handed out.
std::vector<uint64_t> drain_access_capped(store::ShardEngine& engine, uint64_t cap);

// Entries written and not drained yet.
uint64_t access_pending(const store::ShardEngine& engine);

}  // namespace orvane_engine::residency
