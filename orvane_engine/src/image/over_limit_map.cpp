/*
 * Reduces an appended list of versions to one per id, ascending. The settles made while collecting
 * and the final drain both go through settle(), which sorts only when ids are out of order, then
 * compacts in place.
 */
#include "orvane_engine/src/image/over_limit_map.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace orvane_engine::image {

namespace {

// Least significant byte first, each pass stable, over only the bytes in
// which the ids differ (ids below 4 M take three passes): equal ids keep the
// order they were collected in.
void radix_sort_by_id(std::vector<PlaneBoundRecord>& records) {
  const size_t n = records.size();
  uint64_t differ = 0;
  // Needs a non-empty list; settle() returns early below two records.
  const uint64_t first = records[0].id;
  for (const PlaneBoundRecord& r : records) differ |= r.id ^ first;
  std::vector<std::array<size_t, 256>> counts;
  std::vector<unsigned> digits;
  for (unsigned d = 0; d < 8; ++d) {
    if (((differ >> (8 * d)) & 0xFF) != 0) digits.push_back(d);
  }
  counts.assign(digits.size(), std::array<size_t, 256>{});
  // One scan counts for every pass, since passes reorder records without changing their digits.
  for (const PlaneBoundRecord& r : records) {
    for (size_t k = 0; k < digits.size(); ++k) ++counts[k][(r.id >> (8 * digits[k])) & 0xFF];
  }
  std::vector<PlaneBoundRecord> other(n);
  for (size_t k = 0; k < digits.size(); ++k) {
    std::array<size_t, 256>& at = counts[k];
    size_t sum = 0;
    // Turns counts into start positions: 2, 0, 3 becomes 0, 2, 2.
    for (size_t& c : at) sum += std::exchange(c, sum);
    const unsigned shift = 8 * digits[k];
    for (const PlaneBoundRecord& r : records) other[at[(r.id >> shift) & 0xFF]++] = r;
    records.swap(other);
  }
}

}  // namespace

void OverLimitMap::settle() {
  const size_t n = records_.size();
  if (n < 2) return;
  bool ascending = true;
  for (size_t i = 1; i < n && ascending; ++i) ascending = records_[i - 1].id <= records_[i].id;
  if (!ascending) radix_sort_by_id(records_);
  size_t out = 0;
  for (size_t i = 0; i < n;) {
    PlaneBoundRecord best = records_[i];
    size_t j = i + 1;
    for (; j < n && records_[j].id == best.id; ++j) {
      const PlaneBoundRecord& r = records_[j];
      // Strict comparisons keep the earlier of two equal versions; generation 2 at offset 64 beats
      // generation 1 at offset 640.
      if (r.generation > best.generation || (r.generation == best.generation && r.offset > best.offset)) best = r;
    }
    // out never passes i, so no unread record is overwritten.
    records_[out++] = best;
    i = j;
  }
  records_.resize(out);
}

void OverLimitMap::settle_bounded() {
  settle();
  // With a first settle of 8, 5 survivors set the next at 10, while 3 leave it at 8.
  settle_at_ = std::max(first_settle_, 2 * records_.size());
}

void OverLimitMap::clear() {
  // A bulk tail's versions are not kept allocated between builds.
  if (records_.capacity() > kKeptCapacity) {
    std::vector<PlaneBoundRecord>().swap(records_);
  } else {
    records_.clear();
  }
  settle_at_ = first_settle_;
}

std::vector<PlaneBoundRecord> OverLimitMap::drain() {
  settle();
  std::vector<PlaneBoundRecord> out = std::move(records_);
  records_ = {};
  // Otherwise a threshold raised by this build would carry into the next.
  settle_at_ = first_settle_;
  return out;
}

}  // namespace orvane_engine::image
