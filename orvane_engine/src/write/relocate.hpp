// Relocation: the newest containers of a set of ids, scattered over many
// log pages, copied to one fresh packed stretch at the end of each log, and
// their old slots recorded stale (.reloc and the live index's mask) so that
// scans see every id once.
//
// Thread-safety: one call runs on its caller's thread; its writes reserve
// their extents beside concurrent appends (a crossing).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::write {

struct RelocateShard {
  store::ShardEngine* engine = nullptr;
  std::vector<uint64_t> ids;
};

struct RelocateAnswer {
  uint64_t relocated = 0;
  uint64_t pages_before = 0;
  uint64_t pages_after = 0;
};

// Moves the ids of every shard whose packing would at least halve the pages
// they occupy, in one crossing over all such shards. A shard with a log
// runway makes the call answer {0, 0, 0}; a closed shard, a gather error or
// a failed write fails it.
base::Result<RelocateAnswer> relocate_batch(std::span<const RelocateShard> shards);

}  // namespace orvane_engine::write
