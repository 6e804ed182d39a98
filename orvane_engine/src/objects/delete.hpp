// Owned objects delete: one tombstone per id in its home engine's log; a
// deleted run's head and manifest containers are recorded relocated to the
// tombstone. prior_run_relocate also serves the put, for runs it replaces.
//
// Thread-safety: one task per engine on the worker pool; the tombstone
// append and the relocation record take the engine's own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "base/src/result.hpp"
#include "orvane_engine/src/objects/routing.hpp"

namespace orvane_engine::objects {

struct RelocTriple {
  uint64_t run_offset = 0;  // the old run's anchor
  uint64_t prefix = 0;      // its M + G
  uint64_t new_offset = 0;  // the container that supersedes it
};

// Tombstones written; a task's error is the answer (other engines'
// tombstones may already stand).
base::Result<uint64_t> owned_objects_delete(const ObjectRouting& routing, std::span<const uint64_t> ids);

// Records the old head and manifest containers of each triple as relocated.
// A failed record does not fail the caller: it is counted and reported on
// one "[objects]" line naming the shard and the pairs it lost.
void prior_run_relocate(ShardEngine& engine, std::span<const RelocTriple> triples);

// Relocation records that could not be written since the process started.
uint64_t relocation_records_lost();

}  // namespace orvane_engine::objects
