/*
 * Remembers ids known to be held, so that later windows need not ask for them again. Small ids are
 * bits in a growing bitmap, larger ones sit in an open-addressed table, and zero has a flag of its
 * own because a zero slot means empty.
 */
#include "orvane_engine/src/ingest/edgelist/laid_ids.hpp"

#include <algorithm>

namespace orvane_engine::ingest {

bool LaidIds::contains(uint64_t id) const noexcept {
  if (id == 0) return has_zero_;
  if (id < kDenseIds) {
    const uint64_t word = id >> 6;
    return word < dense_.size() && ((dense_[word] >> (id & 63)) & 1) != 0;
  }
  if (slots_.empty()) return false;
  const uint64_t mask = slots_.size() - 1;
  // Ends because add() keeps at least half the slots empty.
  for (uint64_t at = mix(id) & mask;; at = (at + 1) & mask) {
    const uint64_t v = slots_[at];
    if (v == id) return true;
    if (v == 0) return false;
  }
}

void LaidIds::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  // Sizes stay powers of two, which the mask relies on. With 1024 slots, the 513th large id
  // doubles the table.
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  const uint64_t mask = slots_.size() - 1;
  for (uint64_t id : old) {
    if (id == 0) continue;
    uint64_t at = mix(id) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = id;
  }
}

void LaidIds::add(std::span<const uint64_t> ids) {
  for (uint64_t id : ids) {
    if (id == 0) {
      has_zero_ = true;
      continue;
    }
    // At the cap the remaining ids are not recorded; unknown() then keeps returning them, which
    // costs a repeated question and not a wrong answer.
    if (count_ >= most_) return;
    if (id < kDenseIds) {
      const uint64_t word = id >> 6;
      if (word >= dense_.size()) {
        dense_.resize(std::min<uint64_t>(std::max<uint64_t>(word + 1, 2 * dense_.size()), kDenseIds / 64), 0);
      }
      const uint64_t bit = uint64_t{1} << (id & 63);
      if ((dense_[word] & bit) == 0) {
        dense_[word] |= bit;
        ++count_;
      }
      continue;
    }
    // At most half full: probes stay short.
    if (2 * (sparse_ + 1) > slots_.size()) grow();
    const uint64_t mask = slots_.size() - 1;
    uint64_t at = mix(id) & mask;
    while (slots_[at] != 0 && slots_[at] != id) at = (at + 1) & mask;
    if (slots_[at] == 0) {
      slots_[at] = id;
      ++sparse_;
      ++count_;
    }
  }
}

void LaidIds::unknown(std::span<const uint64_t> ids, std::vector<uint64_t>& out) const {
  out.clear();
  for (uint64_t id : ids) {
    if (!contains(id)) out.push_back(id);
  }
}

}  // namespace orvane_engine::ingest
