// The column-backed answers: count and sum of the values that pass a
// comparison, and the histogram of values modulo a bucket count, read from a
// column block instead of the image and the log.
//
// Each answer reads only the block's whole pages, split into at most
// pool-width ranges that run as pool tasks; every task counts into its own
// partial and the partials merge in range order. The stored word u64::MAX
// marks a slot without a record and never counts.
//
// The route functions (column_count_route, column_sum_route,
// column_hist_route) are the column half of a scan: they answer from a
// ready column or answer nothing, and count a miss each time a ready column
// is passed over for the live path. None of them ever answers from a store
// that misses an acknowledged append (column_precheck).
//
// Thread-safety: any thread, any time; each call opens its own descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io_conveyor/src/ring.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/column/column_gate.hpp"
#include "orvane_engine/src/store/column_map.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::column {

using io_conveyor::IoResult;

// ---- comparisons and bucketing --------------------------------------------

// A signed 128-bit total as two words: high (two's complement) and low.
struct ColumnSum {
  uint64_t count = 0;
  uint64_t high = 0;
  uint64_t low = 0;
  bool operator==(const ColumnSum&) const = default;
};

// How a value finds its bucket: a plain remainder, a mask (power-of-two
// counts) or a multiply by a precomputed reciprocal. All give v mod n.
struct BucketMethod {
  enum class Form : uint8_t { kRemainder, kMask, kReciprocal } form = Form::kRemainder;
  uint64_t n = 1;
  uint64_t mask = 0;
  uint64_t multiplier = 0;
  unsigned shift = 0;
};
// REQUIRES: n >= 1. `magic` off keeps the plain remainder.
BucketMethod bucket_method(uint64_t n, bool magic) noexcept;
uint64_t bucket_of(const BucketMethod& m, uint64_t v) noexcept;

// The largest bucket count a histogram allocates for.
inline constexpr uint64_t kColumnHistMaxBuckets = 1ull << 20;
// The refusal of a bucket count of 0 or above the limit, made before
// anything is allocated; nothing for an acceptable count.
std::optional<std::string> column_hist_buckets_refusal(uint64_t n_buckets);

// ---- visitors of whole containers ---------------------------------------------
// A comparison op: 0 GT, 1 GE, 2 LT, 3 LE, 4 EQ, 5 NE on unsigned words, 6..11
// the same on signed words (10 and 11 test as 4 and 5; their sums widen
// signed). An op above 11 passes nothing.

uint64_t column_count_visit(uint8_t op, uint64_t threshold, const uint8_t* bytes, uint64_t len) noexcept;
void column_sum_visit(uint8_t op, uint64_t threshold, const uint8_t* bytes, uint64_t len, ColumnSum& acc) noexcept;
void column_hist_visit(const BucketMethod& m, uint64_t* counts, const uint8_t* bytes, uint64_t len) noexcept;

// ---- over one block -------------------------------------------------------------

// The answers over a usable block of the store, with `width` ranges at
// most; nothing when the store is gone at open. No freshness is judged. The
// store is mapped through `maps` (kept there), or for this call only.
IoResult<std::optional<uint64_t>> column_block_count(const ColumnBlock& block, uint8_t op, uint64_t threshold,
                                                     uint64_t width, store::ColumnMapCache* maps = nullptr);
IoResult<std::optional<ColumnSum>> column_block_sum(const ColumnBlock& block, uint8_t op, uint64_t threshold,
                                                    uint64_t width, store::ColumnMapCache* maps = nullptr);
// REQUIRES: column_hist_buckets_refusal(n_buckets) is nothing.
IoResult<std::optional<std::vector<uint64_t>>> column_block_hist(const ColumnBlock& block, uint64_t n_buckets,
                                                                 bool magic, uint64_t width,
                                                                 store::ColumnMapCache* maps = nullptr);

// ---- over a shard ---------------------------------------------------------------

// The histogram of `key`'s column modulo n_buckets, or nothing when the
// column cannot stand for the shard: the precheck fails, no usable block, a
// bit column, a block of another image, or the store gone at open. Counts no
// miss.
// REQUIRES: column_hist_buckets_refusal(n_buckets) is nothing.
IoResult<std::optional<std::vector<uint64_t>>> column_backed_hist(store::ShardEngine& engine, uint64_t key,
                                                                  uint64_t n_buckets);

// The column halves of the count, sum and histogram scans: nothing means
// "take the live path". A column that was ready and is passed over raises
// the shard's miss count by one; one that was not ready does not.
IoResult<std::optional<uint64_t>> column_count_route(store::ShardEngine& engine, uint64_t field_offset, uint8_t op,
                                                     uint64_t threshold);
IoResult<std::optional<ColumnSum>> column_sum_route(store::ShardEngine& engine, uint64_t field_offset, uint8_t op,
                                                    uint64_t threshold);
IoResult<std::optional<std::vector<uint64_t>>> column_hist_route(store::ShardEngine& engine, uint64_t field_offset,
                                                                 uint64_t n_buckets);

// The open the column readers make of the store; tests put one in that
// fails or removes the store first. nullptr restores the kernel's.
void set_column_store_open(io::OpenFn open) noexcept;

// The shard's miss count.
uint64_t column_miss_count(const store::ShardEngine& engine);

}  // namespace orvane_engine::column
