// The endpoints one bulk ingest already knows its shards hold: the ids it
// laid node containers for itself and the ids a presence answer found. Its
// later windows ask presence only for the others, so that an id the ingest
// wrote is never looked up again (an image-backed lookup reads the id's log
// page), while a shard's own ids are still asked once each.
//
// The set is bounded: past kLaidIdsMax ids it takes no more, and every id
// it does not hold is asked as before. Nothing it answers differs from the
// presence answer an undisturbed shard gives; a concurrent delete of an id
// during the ingest is seen as if it came just after it.
//
// Thread-safety: one ingest, one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane_engine::ingest {

// 2^23 ids at most: a table of 2^24 slots of 8 bytes (128 MiB).
inline constexpr uint64_t kLaidIdsMax = uint64_t{1} << 23;

class LaidIds {
 public:
  explicit LaidIds(uint64_t most = kLaidIdsMax) : most_(most) {}
  bool contains(uint64_t id) const noexcept;
  // Once full, an id it does not hold may still be one the ingest laid.
  bool full() const noexcept { return count_ >= most_; }
  // Adds `ids`; once `most` ids are held, adds nothing more (id 0 aside).
  void add(std::span<const uint64_t> ids);
  uint64_t size() const noexcept { return count_ + (has_zero_ ? 1 : 0); }

  // The ids of `ids` (ascending) the set does not hold, in order.
  void unknown(std::span<const uint64_t> ids, std::vector<uint64_t>& out) const;

 private:
  void grow();
  static uint64_t mix(uint64_t id) noexcept {
    id ^= id >> 33;
    id *= 0xFF51AFD7ED558CCDull;
    id ^= id >> 33;
    return id;
  }
  // Ids below this are bits of dense_ (4 MiB at most), grown as they come:
  // an edge list's ids are mostly small, and a probe per endpoint into a
  // table of millions of ids missed the cache on nearly every one.
  static constexpr uint64_t kDenseIds = uint64_t{1} << 25;
  std::vector<uint64_t> dense_;
  std::vector<uint64_t> slots_;  // the other ids; 0 marks an empty slot; id 0 is kept aside
  uint64_t most_;
  uint64_t count_ = 0;   // ids held, dense and sparse (id 0 aside)
  uint64_t sparse_ = 0;  // of them in slots_
  bool has_zero_ = false;
};

}  // namespace orvane_engine::ingest
