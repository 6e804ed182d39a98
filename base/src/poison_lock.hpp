// Locks that remember a holder that failed. A holder that
// leaves its guard while an exception (a panic) unwinds through it poisons
// the lock: the state it guarded may be half changed, so every later
// acquisition panics instead of reading it.
//
// Thread-safety: as std::mutex and std::shared_mutex.
#pragma once

#include "base/src/panic.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

namespace base {

template <class M>
class PoisonLockBase {
 public:
  explicit PoisonLockBase(const char* name) : name_(name) {}
  PoisonLockBase(const PoisonLockBase&) = delete;
  PoisonLockBase& operator=(const PoisonLockBase&) = delete;

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  const char* name() const { return name_; }

 protected:
  template <class Lock>
  friend class PoisonGuard;
  M mu_;
  std::atomic<bool> poisoned_{false};
  const char* name_;
};

// Asks a guard to take the lock even when it is poisoned, so that the holder
// can refuse with its own answer, or clean up what a failed holder left.
struct EvenPoisoned {};
inline constexpr EvenPoisoned even_poisoned{};

// Holds `Lock` (std::unique_lock or std::shared_lock) over the lock's mutex
// for its scope.
template <class Lock>
class PoisonGuard {
 public:
  template <class L>
  explicit PoisonGuard(L& lock) : lock_(lock.mu_), poisoned_(lock.poisoned_), unwinding_(std::uncaught_exceptions()) {
    if (poisoned_.load(std::memory_order_acquire)) {
      lock_.unlock();
      base::panic(std::string(lock.name_) + ": the lock is poisoned (a holder failed while holding it)");
    }
  }
  // One try without waiting: owns_lock() tells whether the lock was taken.
  // A poisoned lock is let go at once and reported as not taken.
  template <class L>
  PoisonGuard(L& lock, std::try_to_lock_t)
      : lock_(lock.mu_, std::try_to_lock), poisoned_(lock.poisoned_), unwinding_(std::uncaught_exceptions()) {
    if (lock_.owns_lock() && poisoned_.load(std::memory_order_acquire)) lock_.unlock();
  }
  // Takes the lock whatever its mark; was_poisoned() tells the mark it found.
  template <class L>
  PoisonGuard(L& lock, EvenPoisoned)
      : lock_(lock.mu_),
        poisoned_(lock.poisoned_),
        unwinding_(std::uncaught_exceptions()),
        was_poisoned_(poisoned_.load(std::memory_order_acquire)) {}
  bool owns_lock() const { return lock_.owns_lock(); }
  bool was_poisoned() const { return was_poisoned_; }
  ~PoisonGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) poisoned_.store(true, std::memory_order_release);
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;

 private:
  Lock lock_;
  std::atomic<bool>& poisoned_;
  int unwinding_;
  bool was_poisoned_ = false;
};

using PoisonMutex = PoisonLockBase<std::mutex>;
using PoisonSharedMutex = PoisonLockBase<std::shared_mutex>;

using WriteGuard = PoisonGuard<std::unique_lock<std::shared_mutex>>;
using ReadGuard = PoisonGuard<std::shared_lock<std::shared_mutex>>;
using MutexGuard = PoisonGuard<std::unique_lock<std::mutex>>;

}  // namespace base
