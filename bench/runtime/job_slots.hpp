// Trivial jobs that leave a trace: job i bumps counter i, each counter on a
// cache line of its own so that the jobs share nothing. After a run, every
// counter must equal the number of batches run; a job that ran twice or never
// shows up as the first counter that does not.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct alignas(64) Slot {
  std::atomic<uint64_t> n{0};
};

struct Jobs {
  explicit Jobs(uint64_t n) : slots(n) {}
  std::vector<Slot> slots;

  void reset() {
    for (Slot& s : slots) s.n.store(0, std::memory_order_relaxed);
  }
  // The first job that did not run `want` times, or -1.
  int64_t first_wrong(uint64_t want) const {
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i].n.load() != want) return static_cast<int64_t>(i);
    return -1;
  }
};

inline void bump(Jobs& j, uint64_t i) { j.slots[i].n.fetch_add(1, std::memory_order_relaxed); }

}  // namespace bench
