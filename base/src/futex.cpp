#include "base/src/futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base {

namespace {

uint32_t* futex_addr(std::atomic<uint32_t>& w) { return reinterpret_cast<uint32_t*>(&w); }
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// How long a contender polls a held mutex before it sleeps on it.
constexpr std::chrono::microseconds kLockSpin{20};
// Backing off between looks keeps a burst of contenders from all retrying the
// same line at each release.
constexpr uint32_t kLockBackoffMax = 8;

}  // namespace

void futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
  ::syscall(SYS_futex, futex_addr(word), FUTEX_WAIT_BITSET_PRIVATE, seen, nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(std::atomic<uint32_t>& word, int count) {
  ::syscall(SYS_futex, futex_addr(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

bool WakeWord::wait(uint32_t seen, std::chrono::nanoseconds spin) {
  if (spin_until([&] { return word.load(std::memory_order_acquire) != seen; }, spin)) return true;
  parked.fetch_add(1, std::memory_order_seq_cst);
  futex_wait(word, seen);
  parked.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

uint32_t WakeWord::bump() {
  word.fetch_add(1, std::memory_order_seq_cst);
  return parked.load(std::memory_order_seq_cst);
}

void WakeWord::bump_and_wake(int count) {
  if (bump() != 0) futex_wake(word, count);
}

void FutexMutex::lock() {
  uint32_t c = 0;
  if (word_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
  // Poll before sleeping, also while others sleep on it (taking a free word
  // as 1 is sound then, since a woken sleeper marks the word 2 again), so
  // that a burst of contenders does not turn into a queue of futex sleeps.
  const auto until = std::chrono::steady_clock::now() + kLockSpin;
  uint32_t backoff = 1;
  for (uint32_t i = 1;; ++i) {
    for (uint32_t k = 0; k < backoff; ++k) cpu_relax();
    c = word_.load(std::memory_order_relaxed);
    if (c == 0) {
      if (word_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
      if (backoff < kLockBackoffMax) backoff *= 2;
    }
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  if (c != 2) c = word_.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    futex_wait(word_, 2);
    c = word_.exchange(2, std::memory_order_acquire);
  }
}

void FutexMutex::unlock() {
  if (word_.exchange(0, std::memory_order_release) == 2) futex_wake(word_, 1);
}

}  // namespace base
