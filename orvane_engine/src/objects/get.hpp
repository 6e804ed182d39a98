// Owned objects get: whole objects for a list of ids into one answer buffer
// laid out by the read plan: inline values copied from their heads, one-page
// runs read by the heads reader, multi-page runs block by block and CELL runs
// through the CELL read, then what failed compacted away.
//
// Resident-only is the first attempt on a normal scheduler thread: no device
// reads, at most 256 ids and 256 KiB of answer, every reader inline; a read
// that would touch a device answers would_read_device and the caller tries
// again on a dirty scheduler.
//
// Thread-safety: any thread against live engines.
#pragma once

#include <cstdint>
#include <span>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/objects/read_plan.hpp"
#include "orvane_engine/src/objects/routing.hpp"

namespace orvane_engine::objects {

// Fills `buffer` (exactly the plan's total bytes); answers the bytes kept.
// The plan's statuses, details and pages read are brought up to date.
io::IoResult<uint64_t> owned_objects_get(const ObjectRouting& routing, GetPlan& plan, uint8_t* buffer,
                                         uint64_t length, bool resident_only);

// Commits the calling thread's attempt ledger.
void conv_count_objects_get();

}  // namespace orvane_engine::objects
