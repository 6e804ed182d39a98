// read_containers_at: the current containers of a list of ids, for the scans
// that must look at a few pieces by id instead of sweeping the shard again.
//
// Thread-safety: any thread, against a live engine (fetch_execute's rules).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::scan {

// 64 bytes per id, in list order: the id's current container, or zeros when
// the id is dead or cannot be read. Each id is noted in the shard's access
// log when logging is on.
std::vector<uint8_t> read_containers_at(store::ShardEngine& engine, std::span<const uint64_t> ids);

}  // namespace orvane_engine::scan
