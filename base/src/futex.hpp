// Futex words: a wait and wake on a 32-bit word, a sequence word whose
// sleepers are counted, and a mutex that remembers a holder that failed.
//
// Every wait is the private bitset wait with all bits set and no time-out;
// every wake is the private wake. Words are process-private: they must not
// sit in memory shared with another process.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

namespace base {

// Sleeps while the word still holds `seen`; returns on a wake, a change or a
// signal (callers re-check their condition).
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen);
// Wakes up to `count` sleepers on the word.
void futex_wake(std::atomic<uint32_t>& word, int count);

// One pause of a polling loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Polls between yields of the CPU (a few microseconds): a poller must not
// starve a thread that shares its CPU.
inline constexpr uint32_t kPollsPerYield = 256;

// Polls until done() or the budget runs out; true when done() held. Every
// few microseconds it yields the CPU when yield_now() says so.
template <class Done, class YieldNow>
bool spin_until(Done done, std::chrono::nanoseconds budget, YieldNow yield_now) {
  if (done()) return true;
  if (budget.count() <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + budget;
  for (uint32_t i = 1;; ++i) {
    cpu_relax();
    if (done()) return true;
    if (i % kPollsPerYield == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      if (yield_now()) {
        sched_yield();
        if (done()) return true;
      }
    }
  }
}

// The same, yielding every few microseconds.
template <class Done>
bool spin_until(Done done, std::chrono::nanoseconds budget) {
  return spin_until(done, budget, [] { return true; });
}

// A futex sequence word whose sleepers are counted, so that a wake with
// nobody asleep costs no system call. The sleeper counts itself before its
// futex wait and the waker bumps the word before it reads the count (both
// sequentially consistent): either the waker sees the sleeper and wakes it,
// or the sleeper's wait sees the bumped word and returns at once.
//
// Thread-safety: any number of threads may wait and bump at once.
struct alignas(64) WakeWord {
  std::atomic<uint32_t> word{0};
  std::atomic<uint32_t> parked{0};

  uint32_t read() const { return word.load(std::memory_order_acquire); }

  // Returns once the word has moved from `seen` (or on a spurious wake or a
  // signal: callers re-check their condition), polling for `spin` first;
  // true when the move was seen while polling, false after a sleep.
  bool wait(uint32_t seen, std::chrono::nanoseconds spin);

  // Bumps the word, so that pollers and sleepers that read the old value
  // return, and wakes up to `count` sleepers.
  void bump_and_wake(int count);
  // The same in two steps, for a waker that chooses whom to wake by who
  // sleeps: bump() answers the sleepers counted after the bump.
  uint32_t bump();
  void wake(int count) { futex_wake(word, count); }
};

// A futex mutex (0 free, 1 held, 2 held with waiters) that is poisoned when a
// thread unwinds while holding it (through Held). Meant for short critical
// sections: contenders poll a while before they sleep.
class FutexMutex {
 public:
  FutexMutex() = default;
  FutexMutex(const FutexMutex&) = delete;
  FutexMutex& operator=(const FutexMutex&) = delete;

  void lock();
  void unlock();
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void poison() { poisoned_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> word_{0};
  std::atomic<bool> poisoned_{false};
};

// Holds a FutexMutex for its scope, or between release() and retake(); a
// release while the holder unwinds poisons the mutex, since whatever it
// guards may be half-changed.
class Held {
 public:
  explicit Held(FutexMutex& m) : m_(m), unwinding_(std::uncaught_exceptions()) { m_.lock(); }
  ~Held() {
    if (held_) release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool held() const { return held_; }
  void release() {
    if (std::uncaught_exceptions() > unwinding_) m_.poison();
    held_ = false;
    m_.unlock();
  }
  void retake() {
    m_.lock();
    held_ = true;
  }

 private:
  FutexMutex& m_;
  int unwinding_;
  bool held_ = true;
};

}  // namespace base
