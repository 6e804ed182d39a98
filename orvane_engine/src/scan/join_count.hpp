// The join count: among the ids a caller lists, how many are node records
// (family 0x1) in this shard whose u64 field at a given offset passes a
// comparison with a given value. The counting half of a join: it fetches the
// listed ids through the read path, in one task per piece of the list on the
// worker pool, and notes every id in the shard's access log. A task looks at
// each container where the fetch holds it; the tasks fetch the ids by shares
// of the id range (join_count.cpp says why).
//
// Thread-safety: any thread; the tasks write only their own buffers and
// result slots.
#pragma once

#include <cstdint>
#include <span>

#include "orvane_engine/src/scan/scan_span.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::scan {

// Sorts `ids` ascending (a radix sort over the bits the ids use).
void sort_ids_radix(std::span<uint64_t> ids);

// `ids`: little-endian u64 ids, a trailing piece shorter than 8 bytes
// ignored. Refuses an op above 11, then a field_offset above 56, with the
// texts of the compare scans (invalid input), before any id is fetched.
io_conveyor::IoResult<uint64_t> join_count_cmp(store::ShardEngine& engine, std::span<const uint8_t> ids, uint64_t field_offset,
                                  uint64_t op, uint64_t value);

}  // namespace orvane_engine::scan
