#include "base/src/hazard_slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

// Two words a writer changes together; a reader that sees them differ read
// the object while it was being changed.
struct Pair {
  std::atomic<uint64_t> a{0}, b{0};
};

TEST(HazardSlots, AWithdrawalWaitsForTheReaderThatAnnouncedTheObject) {
  Pair p;
  std::atomic<const Pair*> cell{&p};
  std::atomic<int> stage{0};
  std::thread reader([&] {
    HazardGuard<Pair> g(cell, 0);
    ASSERT_EQ(g.get(), &p);
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stage.store(3);
  });
  while (stage.load() != 1) std::this_thread::yield();
  stage.store(2);
  EXPECT_EQ(hazard_withdraw(cell), &p);
  EXPECT_EQ(stage.load(), 3) << "the withdrawal returned while the reader still looked at the object";
  EXPECT_EQ(cell.load(), nullptr);
  {
    HazardGuard<Pair> g(cell, 0);
    EXPECT_EQ(g.get(), nullptr) << "a withdrawn object is not handed to readers";
  }
  reader.join();
}

TEST(HazardSlots, ThreadsGiveTheirSlotsBackWhenTheyEnd) {
  // Twice as many threads as there are slots, one after another: each still
  // gets a slot.
  Pair p;
  std::atomic<const Pair*> cell{&p};
  for (size_t i = 0; i < 2 * kHazardThreads; ++i) {
    bool got = false;
    std::thread([&] {
      HazardGuard<Pair> g(cell, 1);
      got = g.get() == &p;
    }).join();
    ASSERT_TRUE(got) << "thread " << i;
  }
  EXPECT_EQ(hazard_slot(kSlotsPerThread), nullptr);
}

TEST(HazardSlots, ReadersNeverSeeAnObjectBeingChangedOrFreed) {
  // A writer that changes the published object in place, or replaces and
  // frees it, after each withdrawal; readers check both words agree and
  // that a freed object is never read (its words are poisoned first).
  auto first = std::make_unique<Pair>();
  std::atomic<const Pair*> cell{first.get()};
  std::unique_ptr<Pair> owned = std::move(first);
  std::atomic<bool> stop{false}, bad{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        HazardGuard<Pair> g(cell, 0);
        if (const Pair* p = g.get()) {
          const uint64_t a = p->a.load(std::memory_order_relaxed);
          const uint64_t b = p->b.load(std::memory_order_relaxed);
          if (a != b || a == ~uint64_t{0}) bad = true;
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (uint64_t i = 1; i <= 20000; ++i) {
    Pair* p = const_cast<Pair*>(hazard_withdraw(cell));
    if (i % 3 == 0) {
      auto next = std::make_unique<Pair>();
      next->a.store(i, std::memory_order_relaxed);
      next->b.store(i, std::memory_order_relaxed);
      p->a.store(~uint64_t{0}, std::memory_order_relaxed);
      p->b.store(0, std::memory_order_relaxed);
      owned = std::move(next);
    } else {
      p->a.store(i, std::memory_order_relaxed);
      p->b.store(i, std::memory_order_relaxed);
    }
    cell.store(owned.get(), std::memory_order_release);
  }
  while (reads.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
}  // namespace base
