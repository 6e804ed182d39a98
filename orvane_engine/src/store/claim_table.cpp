#include "orvane_engine/src/store/claim_table.hpp"

namespace orvane_engine::store {

ClaimSlot* ClaimTable::slots() {
  std::call_once(built_, [this] { slots_ = std::make_unique<ClaimSlot[]>(kClaimSlots); });
  return slots_.get();
}

uint64_t ClaimTable::next_token(uint64_t seconds) {
  for (;;) {
    const uint64_t n = seq_.fetch_add(1, std::memory_order_relaxed) & kClaimSeqMask;
    // A zero sequence could make a free word; all-ones, with seconds of
    // 2^24 - 1, the busy word every other prepare would wait on.
    if (n == 0 || n == kClaimSeqMask) continue;
    return (n << 24) | (seconds & kClaimSecondsMask);
  }
}

}  // namespace orvane_engine::store
