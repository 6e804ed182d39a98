// The id ranges and the checksum of the measured reads.
//
// Every range read first cuts its end at the store's id end: one past the
// largest id the live index has applied (after a catch-up), so a caller's
// end of 2^64 - 1 costs nothing. A range still longer than kMaxRangeIds
// after the cut is refused by name rather than walked for hours.
//
// The checksum: h = rotate_left(h XOR v, 1) from 0, one value per container
// read. Folds of consecutive parts join exactly: H = rotate_left(H, n mod 64)
// XOR h, with n the part's count.
//
// Thread-safety: pure functions; the clamp reads the engine's atomics and
// may run the live index's catch-up.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/resolve.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::read {

// Ids one range read serves: the whole dense id space of one shard.
inline constexpr uint64_t kMaxRangeIds = uint64_t{1} << 32;

inline uint64_t rotl_fold(uint64_t h, uint64_t v) noexcept { return std::rotl(h ^ v, 1); }

struct FoldPair {
  uint64_t checksum = 0;
  uint64_t count = 0;
  void add(uint64_t v) noexcept {
    checksum = rotl_fold(checksum, v);
    ++count;
  }
  // Appends a part folded from 0 over the values that follow this one's.
  void join(const FoldPair& part) noexcept {
    checksum = std::rotl(checksum, static_cast<int>(part.count % 64)) ^ part.checksum;
    count += part.count;
  }
  bool operator==(const FoldPair&) const = default;
};

// Runs the live index's catch-up when the recent-write ring holds entries
// it has not applied.
void catch_up_if_behind(store::ShardEngine& engine);

// One past the largest id the store has applied (u64 max when that id is
// u64 max).
uint64_t store_id_end(const store::ShardEngine& engine);

struct IdRange {
  uint64_t first = 0;
  uint64_t end = 0;  // first <= end
  uint64_t size() const noexcept { return end - first; }
  bool empty() const noexcept { return end == first; }
  bool operator==(const IdRange&) const = default;
};

// [first, min(end, id_end)), empty when that is reversed; `op` names the read
// in the refusal of a range longer than `max_ids`.
io::IoResult<IdRange> clamp_id_range(std::string_view op, uint64_t first, uint64_t end, uint64_t id_end,
                                     uint64_t max_ids = kMaxRangeIds);
// The same against the engine's id end (catching up first).
io::IoResult<IdRange> clamp_engine_range(store::ShardEngine& engine, std::string_view op, uint64_t first, uint64_t end);

// The error of an id whose current container could not be read.
io::IoError unreadable_id_error(std::string_view op, uint64_t id, const store::CheckedRead& read);

// Nanoseconds of the monotonic clock.
uint64_t monotonic_ns() noexcept;

}  // namespace orvane_engine::read
