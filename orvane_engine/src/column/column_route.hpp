// The column room: the column store's build, gate, scans and answers, and
// the scans that ask it before they sweep the live log. It calls the store,
// the write and the scan rooms; the lifecycle (the census), the opening
// (the checkpoint's step), the residency room and the NIF layer call it.
//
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

#include "orvane_engine/src/scan/scan_cmp.hpp"
#include "orvane_engine/src/scan/scan_span.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::column {

std::optional<io_conveyor::IoResult<uint64_t>> column_route_count_cmp(store::ShardEngine& engine, uint8_t op, uint64_t field_offset,
                                                         uint64_t threshold);
std::optional<io_conveyor::IoResult<scan::SumCmpAnswer>> column_route_sum_cmp(store::ShardEngine& engine, uint8_t op, uint64_t field_offset,
                                                           uint64_t threshold);
std::optional<io_conveyor::IoResult<std::vector<uint64_t>>> column_route_histogram(store::ShardEngine& engine, uint64_t field_offset,
                                                                      uint64_t n_buckets);

// ---- the scans, column first -------------------------------------------------

// Each asks the column store first and runs its live scan only when the
// route answers nullopt.
// Each panics on an op above 11 or an offset above 56 (the entries refuse
// first). width bounds the live sweep's tasks; siblings (0..65536) is the
// sub-shard count the sweep's belt admission uses.
io_conveyor::IoResult<uint64_t> scan_count_cmp(store::ShardEngine& engine, uint64_t field_offset, uint8_t op, uint64_t threshold,
                                  uint64_t width, uint64_t siblings);
io_conveyor::IoResult<scan::SumCmpAnswer> scan_sum_cmp(store::ShardEngine& engine, uint64_t field_offset, uint8_t op, uint64_t threshold,
                                    uint64_t width, uint64_t siblings);
// A bucket count of 0 or above kHistogramBucketsMax is refused (invalid
// input) before anything is allocated.
io_conveyor::IoResult<std::vector<uint64_t>> scan_histogram(store::ShardEngine& engine, uint64_t field_offset, uint64_t n_buckets,
                                               uint64_t width, uint64_t siblings);

}  // namespace orvane_engine::column
