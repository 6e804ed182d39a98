// What an arith build or extension hands the ID-run plane instead of a slot:
// the newest version of each id it collected (ids past the dense limit,
// grid-cell RUN headers, and with a version 2 plane every edge and
// tombstone of the tail).
//
// A tail of a bulk ingest collects millions of edges, most of them once: a
// keyed map paid an allocation, a hash and a free per version, and growing
// its table rehashed the lot. The versions are appended flat instead and
// settled by id only when the store must stay bounded (every id met many
// times) and at the drain, by a stable radix sort, so that the version kept
// is the one the keyed map replacing by the same rule would have kept.
//
// Thread-safety: one owner (a thread's build context).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane_engine::image {

// An id handed to the ID-run plane.
struct PlaneBoundRecord {
  uint64_t id = 0;
  uint64_t offset = 0;
  uint32_t generation = 0;
  uint8_t family_zero = 0;
  uint8_t route = 0;
};

class OverLimitMap {
 public:
  OverLimitMap() = default;
  // Tests lower the first settle to reach it with a few versions.
  explicit OverLimitMap(size_t first_settle) : first_settle_(first_settle), settle_at_(first_settle) {}

  // Keeps the newest version of `id`: a higher generation, then at an equal
  // generation a higher offset, replaces the one kept; anything else leaves
  // it (the first of equal versions stays).
  void collect(uint64_t id, uint32_t generation, uint64_t offset, uint8_t family_zero, uint8_t route) {
    records_.push_back(PlaneBoundRecord{id, offset, generation, family_zero, route});
    if (records_.size() >= settle_at_) settle_bounded();
  }
  bool empty() const { return records_.empty(); }
  void clear();
  // The newest version of every id collected, ascending by id; the map is
  // left empty.
  std::vector<PlaneBoundRecord> drain();

 private:
  // Orders the versions by id (the order they came in kept among equal
  // ids) and keeps each id's newest.
  void settle();
  // settle(), then the next settle waits for the store to double, so that
  // settling costs a bounded share of the collecting however often ids
  // repeat. The first waits for 8 M versions (192 MB): a tail within the
  // refresh marks is settled once, at the drain, as the plane sorts it anyway.
  void settle_bounded();
  static constexpr size_t kFirstSettle = size_t{1} << 23;
  // What a cleared map keeps allocated for the next build on its thread.
  static constexpr size_t kKeptCapacity = size_t{1} << 16;

  size_t first_settle_ = kFirstSettle;
  std::vector<PlaneBoundRecord> records_;
  size_t settle_at_ = kFirstSettle;
};

}  // namespace orvane_engine::image
