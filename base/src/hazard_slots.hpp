// Announcements of the objects that readers are looking at right now, so that
// a published object can be read from many threads without a lock or a
// reference count that every reader writes.
//
// A reader announces the object it is about to read in a slot of its own
// thread, checks that the object is still the published one, reads, and
// takes the announcement back (HazardGuard). A writer that wants to change
// an object in place or free it first withdraws it from publication, then
// waits until no slot announces it (wait_unannounced): from then on no
// reader looks at it, and none can start to. Readers hold an announcement
// only for the few loads of one lookup, so the wait is short.
//
// Each thread has kSlotsPerThread slots (a reader may look at two objects at
// once); threads beyond the slot array get none and take their caller's
// locked path instead. A thread's slots go back to the pool when it exits.
//
// Ordering: the announcement and the re-check of the publication are
// sequentially consistent, as are the writer's withdrawal and its scan, so
// either the writer's scan sees the announcement or the reader's re-check
// sees the withdrawal. Taking an announcement back is a release that the
// scan acquires: the reader's loads happen before the writer's changes.
#pragma once

#include <atomic>
#include <cstddef>

namespace base {

inline constexpr size_t kHazardThreads = 512;
inline constexpr size_t kSlotsPerThread = 2;

// The calling thread's slot `k` (< kSlotsPerThread), or nullptr when the
// thread has none.
std::atomic<const void*>* hazard_slot(size_t k) noexcept;

// Returns once no slot announces `p`.
void wait_unannounced(const void* p) noexcept;

// One announcement of an object published in `cell`, held for its scope.
//
//   HazardGuard g(cell, 0);
//   if (const T* p = g.get()) { ...read *p... } else { ...locked path... }
//
// get() is null when the thread has no slot or the cell holds null (a
// writer has the object withdrawn); the caller then takes its locked path.
template <class T>
class HazardGuard {
 public:
  HazardGuard(const std::atomic<const T*>& cell, size_t k) noexcept : slot_(hazard_slot(k)) {
    if (slot_ == nullptr) return;
    const T* p = cell.load(std::memory_order_acquire);
    while (p != nullptr) {
      slot_->store(p, std::memory_order_seq_cst);
      const T* again = cell.load(std::memory_order_seq_cst);
      if (again == p) {
        p_ = p;
        return;
      }
      p = again;
    }
    slot_->store(nullptr, std::memory_order_release);
  }
  ~HazardGuard() {
    if (p_ != nullptr) slot_->store(nullptr, std::memory_order_release);
  }
  HazardGuard(const HazardGuard&) = delete;
  HazardGuard& operator=(const HazardGuard&) = delete;

  const T* get() const noexcept { return p_; }

 private:
  std::atomic<const void*>* slot_;
  const T* p_ = nullptr;
};

// Withdraws the object `cell` publishes (the cell holds null afterwards) and
// waits until no reader looks at it; answers it. The caller changes or frees
// it, then publishes again with cell.store(next, release).
template <class T>
const T* hazard_withdraw(std::atomic<const T*>& cell) noexcept {
  const T* p = cell.exchange(nullptr, std::memory_order_seq_cst);
  if (p != nullptr) wait_unannounced(p);
  return p;
}

}  // namespace base
