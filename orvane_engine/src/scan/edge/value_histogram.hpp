// The value histogram: how the live edge containers of one shard spread over
// the decimal magnitude of a u64 stored at a chosen offset inside each
// container. Bucket 0 holds the value 0, bucket d the values of d decimal
// digits, the last bucket everything above it.
//
// It reads the log's whole pages below the durable end in page ranges on the
// worker pool and leaves dead edges out with a LiveEdgeMap built from the log
// in the same call: one pass when the log holds no tombstone, three
// otherwise (edge_log_pass.hpp).
//
// Thread-safety: any thread; the passes run on the worker pool and the call
// returns when all their tasks have ended.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane_engine/src/scan/scan_span.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::scan {

inline constexpr const char* kValueHistogramTag = "value_histogram_over_admission";

// value_digit_bucket: 0 for v = 0 or fewer than 2 buckets, else
// min(decimal digits of v, n_buckets - 1).
uint64_t value_digit_bucket(uint64_t v, uint64_t n_buckets);

// The counts of the live edges by the bucket of their u64 at value_offset,
// with at most `cores` tasks a pass. value_offset above 56 panics ("value_offset
// must leave a full qword in the container"), then n_buckets 0 panics ("n_buckets
// must be > 0"); more than the histogram bound of buckets is refused (invalid
// input) before anything is allocated. Errors: a read error of a range, the
// FAT-TOMB refusal of the tombstone set.
io_conveyor::IoResult<std::vector<uint64_t>> scan_value_histogram(store::ShardEngine& engine, uint64_t value_offset, uint64_t n_buckets,
                                                     uint64_t cores);

}  // namespace orvane_engine::scan
