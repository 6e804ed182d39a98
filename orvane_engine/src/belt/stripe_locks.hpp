// The reader-writer locks of the belt's stripes, one per stripe, whose
// readers write no cache line that readers of other threads write.
//
// Every core looks pages up at once, mostly the same hot pages, so a reader
// lock that every reader of a stripe counts itself into (a plain
// reader-writer lock) bounces one line between all of them on every lookup.
// Here threads are dealt into kGroups groups and a reader counts itself in
// its group's cell of the stripe; the cells of one group lie together, apart
// from every other group's. A writer shuts the stripe's gate and then waits
// until every group's cell of the stripe is empty; a reader that finds the
// gate shut takes its count back and waits for the gate to open. So readers
// share with each other only the lines they read (the gate), and a writer
// pays a look at one cell per group.
//
// Writers are exclusive among themselves through a futex mutex; readers that
// find the gate shut poll a while, then sleep on the gate word. Threads of
// the same group may read one stripe at once: their cell is a count.
//
// Thread-safety: any thread. A reader's unlock must name the group its lock
// answered (the calling thread's group never changes, but the guard keeps
// it). A thread that holds a stripe's read lock must not ask for its write
// lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/src/futex.hpp"

namespace orvane_engine::belt {

class StripeLocks {
 public:
  static constexpr size_t kGroups = 16;

  explicit StripeLocks(size_t stripes);
  StripeLocks(const StripeLocks&) = delete;
  StripeLocks& operator=(const StripeLocks&) = delete;

  size_t stripes() const noexcept { return stripes_; }

  // The calling thread's group, dealt out in turn at its first call.
  static size_t thread_group() noexcept;

  // Takes the read lock of stripe s for the calling thread; answers the
  // group to hand to unlock_shared.
  size_t lock_shared(size_t s) noexcept {
    const size_t g = thread_group();
    std::atomic<uint32_t>& cell = cell_of(g, s);
    // The count and the gate are both sequentially consistent, and so are
    // the writer's shut and its look at the cells: either the writer sees
    // this count or this reader sees the shut gate.
    cell.fetch_add(1, std::memory_order_seq_cst);
    if (gate_[s].word.load(std::memory_order_seq_cst) != kOpen) [[unlikely]] wait_gate(cell, s);
    return g;
  }
  void unlock_shared(size_t s, size_t group) noexcept {
    cell_of(group, s).fetch_sub(1, std::memory_order_release);
  }

  // Takes the write lock of stripe s: no reader and no other writer holds it
  // until unlock.
  void lock(size_t s);
  void unlock(size_t s);

  // Readers of stripe s counted now over every group (a test's view).
  uint64_t readers(size_t s) const noexcept;

 private:
  static constexpr uint32_t kOpen = 0;
  static constexpr uint32_t kShut = 1;
  static constexpr uint32_t kShutWithSleepers = 3;

  struct alignas(64) Gate {
    std::atomic<uint32_t> word{kOpen};
    base::FutexMutex writers;
  };

  std::atomic<uint32_t>& cell_of(size_t g, size_t s) const noexcept { return cells_[g * row_ + s]; }
  // The reader's slow path: takes its count back, waits for the gate to
  // open and counts itself again, until it finds the gate open.
  void wait_gate(std::atomic<uint32_t>& cell, size_t s) noexcept;

  size_t stripes_;
  // Cells per group, rounded up to whole cache lines.
  size_t row_;
  std::unique_ptr<Gate[]> gate_;
  std::unique_ptr<std::atomic<uint32_t>[]> cells_;
};

}  // namespace orvane_engine::belt
