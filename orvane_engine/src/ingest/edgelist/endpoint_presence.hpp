// Which endpoints of an ingest window a shard (or a set of shards) does not
// hold yet: the ids answered absent, and the ids answered deleted with the
// generation one above their tombstone, so that the node container laid for
// them wins over the tombstone instead of staying deleted beneath it.
//
// Thread-safety: reads the engines as their presence answers allow.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/ingest/edgelist/lay_runs.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::ingest {

// Ids asked together.
inline constexpr uint64_t kPresenceSlice = 4096;

// Appends to `absent`, in id order, the ids of one slice whose state (0
// absent, 1 present, 2 deleted, 3 unreadable) asks for a node; `tomb_gens`
// holds one generation per deleted id, `cnr_codes` one code per unreadable
// id, both in id order. Unreadable ids refuse the window.
base::Status edgelist_presence_check(std::span<const uint64_t> ids, std::span<const uint8_t> states,
                                     std::span<const uint32_t> tomb_gens, std::span<const int64_t> cnr_codes,
                                     std::vector<AbsentId>& absent);

// The absent endpoints of `ids` (ascending, distinct) in one shard.
base::Result<std::vector<AbsentId>> collect_absent_endpoints(store::ShardEngine& engine, std::span<const uint64_t> ids);

// The same over several shards, id i asked of shard i mod n.
base::Result<std::vector<AbsentId>> collect_absent_endpoints_striped(std::span<store::ShardEngine* const> engines,
                                                                     std::span<const uint64_t> ids);

}  // namespace orvane_engine::ingest
