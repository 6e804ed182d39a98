// Column first, live second: the count, sum and histogram scans ask the
// shard's column store before they run their live scan.
//
// Contract of every route below:
//   - std::nullopt: the column store cannot answer this question (no ready
//     column for the key, or a ready one that turned out unusable, stale or
//     missing); the caller answers from the live path. When the column was
//     ready and still could not answer, the route itself raises the shard's
//     column_miss_count by one before it answers nullopt.
//   - a value: the column store's answer, or the error (an I/O failure of
//     the column read) that is the scan's answer; the live path does not run.
// A route answers only what includes every acknowledged append, as the live
// path would. The column key is the field offset; its range (0..56) and the
// bucket count (1..kHistogramBucketsMax) are checked by the caller first.
//
// Thread-safety: callable from any thread, like the scans.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orvane_engine/src/scan/scan_span.hpp"

namespace orvane_engine::shard {

struct ShardEngine;

// Count and 128-bit signed total of the values that compare true.
struct SumCmpAnswer {
  uint64_t count = 0;
  __int128 sum = 0;
};

std::optional<IoResult<uint64_t>> column_route_count_cmp(ShardEngine& engine, uint8_t op, uint64_t field_offset,
                                                         uint64_t threshold);
std::optional<IoResult<SumCmpAnswer>> column_route_sum_cmp(ShardEngine& engine, uint8_t op, uint64_t field_offset,
                                                           uint64_t threshold);
std::optional<IoResult<std::vector<uint64_t>>> column_route_histogram(ShardEngine& engine, uint64_t field_offset,
                                                                      uint64_t n_buckets);

}  // namespace orvane_engine::shard
