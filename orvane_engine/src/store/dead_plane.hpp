// DeadPlane: the set of a shard's dead ids, ids whose newest container is a
// tombstone. Readers use it as a fast negative filter before they read
// anything; a reader that finds an id not dead still judges the container it
// reads (a tombstone container stays a tombstone).
//
// Ids below the bitmap's capacity (32,768) are bits in the second index map
// (bit id % 64 of u64 word id / 64 of its data); ids of 2^32 - 1 and above
// live in a hash set keyed with SipHash-1-3 under keys drawn for the set.
// Marks for the ids between have no place and are dropped; such ids answer
// not dead. Kept in memory only: the open and the catch-up rebuild it.
//
// Thread-safety: safe for concurrent use. Bit writers and readers hold only
// the read side of the bitmap lock (each bit changes by compare-and-swap on
// its word); the write side is for clear(). The large-id set changes only
// under its write lock. Within apply() the set lock is taken and released
// before the bitmap lock. A lock whose holder failed panics its next user.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>

#include "orvane_engine/src/store/index_map.hpp"
#include "base/src/poison_lock.hpp"

namespace orvane_engine::store {

struct DeadMark {
  uint64_t id;
  uint8_t dead;  // 1: dead, 0: alive again
};

struct SipKey {
  uint64_t k0;
  uint64_t k1;
};

// SipHash-1-3 of one u64 written as 8 little-endian bytes.
uint64_t siphash13_u64(const SipKey& key, uint64_t value);

// The first id of the large-id set: 2^32 - 1.
inline constexpr uint64_t kLargeIdFloor = 0xFFFFFFFFULL;

class DeadPlane {
 public:
  static constexpr uint64_t kCapacity = IndexMap::data_bytes() * 8;  // 32,768 ids

  // Over `map` (made at open), with keys drawn from the kernel's random
  // source; a refused draw panics.
  explicit DeadPlane(IndexMap map);
  DeadPlane(IndexMap map, const SipKey& key);

  void apply(std::span<const DeadMark> marks);
  bool is_dead(uint64_t id) const;
  // out[i] = u64::MAX for every dead ids[i]; other positions untouched. An
  // `out` shorter than `ids` panics.
  void mask_batch(std::span<const uint64_t> ids, std::span<uint64_t> out) const;
  // Every bit zero, the set emptied, the count 0 (the scan rebuild).
  void clear();

  uint64_t dead_count() const { return dead_count_.load(std::memory_order_relaxed); }
  uint64_t capacity() const { return kCapacity; }
  // The checkpoint's stamp: the u64 header words at 16, 24 and 32.
  void stamp(uint64_t at16, uint64_t at24, uint64_t at32);
  const IndexMap& map() const { return map_; }

 private:
  struct SipHasher {
    SipKey key;
    size_t operator()(uint64_t id) const { return siphash13_u64(key, id); }
  };
  std::atomic_ref<uint64_t> word(uint64_t id) const;

  IndexMap map_;
  mutable base::PoisonSharedMutex bitmap_lock_{"DeadPlane bitmap lock"};
  mutable base::PoisonSharedMutex set_lock_{"DeadPlane set lock"};
  std::unordered_set<uint64_t, SipHasher> large_;
  std::atomic<uint64_t> dead_count_{0};
};

}  // namespace orvane_engine::store
