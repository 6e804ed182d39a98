// The claim table of one engine: 16,384 slots of {key, claim word} that the
// PREPARE row claims take and give back (write/row_claims.hpp), and the
// engine's token sequence. A claim word is 0 (free), all-ones (a release is
// clearing the slot) or the token of the claim holding it; a token is
// (sequence << 24) | (seconds mod 2^24). The store's state holds the table.
//
// Thread-safety: the table has no lock; every change of a claim word is a
// compare-and-swap, and the slots are built once, by the first caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orvane_engine::store {

inline constexpr uint32_t kClaimSlots = 16384;
inline constexpr uint64_t kClaimBusy = ~uint64_t{0};
inline constexpr uint64_t kClaimFree = 0;

// A token's sequence and seconds fields.
inline constexpr uint64_t kClaimSeqMask = (uint64_t{1} << 40) - 1;
inline constexpr uint64_t kClaimSecondsMask = (uint64_t{1} << 24) - 1;

struct ClaimSlot {
  std::atomic<uint64_t> key{0};
  std::atomic<uint64_t> claim{kClaimFree};
};

// One engine's claim table and token sequence, the table built on first use.
class ClaimTable {
 public:
  // The slots, built (zeroed) by the first caller.
  ClaimSlot* slots();
  // The next token of this engine at `seconds`: the sequence's low 40 bits,
  // skipping the values that could make a free or busy word.
  uint64_t next_token(uint64_t seconds);

 private:
  std::once_flag built_;
  std::unique_ptr<ClaimSlot[]> slots_;
  std::atomic<uint64_t> seq_{0};
};

}  // namespace orvane_engine::store
