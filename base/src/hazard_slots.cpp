#include "base/src/hazard_slots.hpp"

#include <sched.h>

#include <cstdint>

#include "base/src/futex.hpp"

namespace base {

namespace {

// One thread's slots on a cache line of their own: a reader's announcement
// writes only its own line.
struct alignas(64) ThreadSlots {
  std::atomic<const void*> slot[kSlotsPerThread];
  std::atomic<bool> taken{false};
};

ThreadSlots g_slots[kHazardThreads];
// One past the highest index ever claimed: the scan stops there.
std::atomic<size_t> g_high{0};

// A thread's claim on one entry of g_slots, given back when the thread ends.
struct Claim {
  ThreadSlots* mine = nullptr;
  bool tried = false;
  ~Claim() {
    if (mine == nullptr) return;
    for (auto& s : mine->slot) s.store(nullptr, std::memory_order_release);
    mine->taken.store(false, std::memory_order_release);
  }
  ThreadSlots* get() noexcept {
    if (tried) return mine;
    tried = true;
    for (size_t i = 0; i < kHazardThreads; ++i) {
      bool expected = false;
      if (g_slots[i].taken.load(std::memory_order_relaxed) ||
          !g_slots[i].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        continue;
      }
      size_t high = g_high.load(std::memory_order_relaxed);
      while (high < i + 1 && !g_high.compare_exchange_weak(high, i + 1, std::memory_order_seq_cst)) {
      }
      mine = &g_slots[i];
      break;
    }
    return mine;
  }
};

thread_local Claim t_claim;

}  // namespace

std::atomic<const void*>* hazard_slot(size_t k) noexcept {
  ThreadSlots* s = t_claim.get();
  return s != nullptr && k < kSlotsPerThread ? &s->slot[k] : nullptr;
}

void wait_unannounced(const void* p) noexcept {
  // A slot claimed after g_high was read belongs to a thread that has not
  // announced anything yet; its re-check will see the withdrawal.
  const size_t high = g_high.load(std::memory_order_seq_cst);
  for (size_t i = 0; i < high; ++i) {
    for (auto& s : g_slots[i].slot) {
      uint32_t polls = 0;
      while (s.load(std::memory_order_seq_cst) == p) {
        cpu_relax();
        if (++polls % kPollsPerYield == 0) sched_yield();
      }
    }
  }
}

}  // namespace base
