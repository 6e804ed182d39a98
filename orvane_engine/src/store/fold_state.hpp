// The fold's state: the running figures an armed fold spec keeps over the
// live records (count, per-lane sums and sums of squares, extremes, the
// lexicographic extremes and the per-bucket figures), the spec itself and
// the engine's record of both. The store's state holds the record; the write
// room folds every written batch into it and installs specs
// (write/fold.hpp, write/fold_spec.hpp), the scans answer from it.
//
// Thread-safety: FoldAcc and FoldSpec are plain values. FoldState is shared:
// fold_lock guards the spec and the figures and is held only to copy the spec
// and to merge.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/src/poison_lock.hpp"

namespace orvane_engine::store {

using i128 = __int128;
using u128 = unsigned __int128;

inline constexpr uint32_t kFoldMaxLanes = 4;
inline constexpr i128 kI128Max = static_cast<i128>(~u128{0} >> 1);
inline constexpr i128 kI128Min = -kI128Max - 1;

using FoldLanes = std::array<i128, kFoldMaxLanes>;

struct FoldBucket {
  i128 sum = 0;    // of lane 0
  u128 count = 0;  // versions added minus those retracted
  bool operator==(const FoldBucket&) const = default;
};

struct FoldAcc {
  u128 count = 0;
  FoldLanes sum{};
  std::array<u128, kFoldMaxLanes> sumsq{};
  FoldLanes max{kI128Min, kI128Min, kI128Min, kI128Min};
  FoldLanes min{kI128Max, kI128Max, kI128Max, kI128Max};
  i128 lexmin_key = kI128Max;
  i128 lexmax_key = kI128Min;
  FoldLanes lexmin{};
  FoldLanes lexmax{};
  std::map<uint32_t, FoldBucket> buckets;
  bool operator==(const FoldAcc&) const = default;
};

// Fills the L lane values of a container, zeros in the lanes past L.
using FoldValueFn = void (*)(const uint8_t* container, FoldLanes& out);
// A container's bucket, or none.
using FoldBucketFn = std::optional<uint32_t> (*)(const uint8_t* container);

struct FoldSpec {
  std::string name;
  uint64_t kind = 1;        // a histogram
  uint64_t field = 0;       // the key offset of the key-offset bucket rule
  uint64_t a = 1;
  uint64_t n = 0;           // the bucket count of that rule
  uint32_t lanes = 1;
  FoldValueFn values = nullptr;
  FoldBucketFn bucket_fn = nullptr;  // null: bucket = u64 at `field` mod `n`
};

// The ids one published batch touched (low > high: none).
struct FoldSpanRecord {
  uint64_t low = ~uint64_t{0};
  uint64_t high = 0;
};
inline constexpr uint64_t kFoldSpans = 256;

struct FoldState {
  base::PoisonMutex fold_lock{"fold_lock"};
  std::atomic<bool> fold_armed{false};
  // Appends that found the fold unarmed and are putting their entries in
  // the live index without fold_order. An install waits for none to be left
  // before it catches up: such a batch is already durable, so the catch-up
  // counts it, and a later batch's fold must find its versions in the index.
  std::atomic<uint32_t> unarmed_publishers{0};
  // Held by each armed append from its batch fold until its entries reach
  // the live index, and by an install while it catches its figures up to
  // the durable end and swaps them in: a batch's fold then always sees the
  // versions of every batch folded before it, and no batch folds into
  // figures about to be replaced. Taken before fold_lock.
  std::mutex fold_order;
  // Under fold_lock.
  std::optional<FoldSpec> fold_spec;
  FoldAcc fold_acc;
  uint64_t fold_watermark = 0;
  bool fold_retracted = false;
  // Raised by every install: a walk installs only for the spec it copied.
  uint64_t spec_generation = 0;
  // Containers below this log offset are in the figures already (the seed
  // walk read them); a batch fold passes over them.
  uint64_t seeded_to = 0;
  // The batches whose entries reached the live index with the fold armed,
  // and the ids of the last kFoldSpans of them (batch s at s % kFoldSpans):
  // what a fold worked out ahead of its commit checks its lookups against.
  uint64_t batches_published = 0;
  std::array<FoldSpanRecord, kFoldSpans> published_spans{};
};

}  // namespace orvane_engine::store
