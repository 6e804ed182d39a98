// The lent-buffer pool: parking caps tied to the belt budget, the slot count
// of a class, arena cuts that keep their arena until the last goes, and
// arenas stocked ahead of the cuts with their memory faulted in.
#include "orvane_engine/src/belt/lent_buffer.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace {

using orvane_engine::belt::LentBuffer;
using orvane_engine::belt::LentPool;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

void give(const LentBuffer& b) { b.give_back(b.owner, b.base, b.bytes); }

TEST(LentPool, ReturnedBuffersParkWithinTheCapsOfAOneGiBBudget) {
  uint64_t budget = kGiB;
  LentPool pool([&] { return budget; });
  // 16 pooled buffers of 16 MiB make 256 MiB, the parked cap at 1 GiB; but
  // 8 slots per class: the ninth is freed.
  std::vector<LentBuffer> held;
  for (int i = 0; i < 9; ++i) held.push_back(pool.alloc(16 * kMiB));
  EXPECT_EQ(pool.figures().in_use, 9 * 16 * kMiB);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(held[0].base) % (2 * kMiB), 0u);
  for (const LentBuffer& b : held) give(b);
  EXPECT_EQ(pool.figures().pooled, 8 * 16 * kMiB);
  EXPECT_EQ(pool.figures().in_use, 0u);
  // A reused buffer is a pool hit.
  LentBuffer again = pool.alloc(16 * kMiB - 4096);
  EXPECT_EQ(again.bytes, 16 * kMiB);
  EXPECT_EQ(pool.figures().pool_hits, 1u);
  give(again);

  // Past 256 MiB parked a 128 MiB buffer is freed, and so is one returned
  // while pooled plus in use exceed B.
  LentBuffer big = pool.alloc(128 * kMiB);
  give(big);
  EXPECT_EQ(pool.figures().pooled, 8 * 16 * kMiB + 128 * kMiB);
  LentBuffer big2 = pool.alloc(128 * kMiB);  // the parked one
  LentBuffer big3 = pool.alloc(128 * kMiB);
  give(big2);
  give(big3);
  EXPECT_EQ(pool.figures().pooled, 8 * 16 * kMiB + 128 * kMiB);
  budget = 256 * kMiB;  // the governor lowered B: 8 x 16 MiB parked + 128 MiB in use > B
  LentBuffer big4 = pool.alloc(128 * kMiB);
  give(big4);
  EXPECT_EQ(pool.figures().pooled, 8 * 16 * kMiB);
}

TEST(LentPool, SmallSpansAreCutFromTheThreadsArena) {
  LentPool pool([] { return kGiB; });
  LentBuffer a = pool.alloc(12 * 1024);
  LentBuffer b = pool.alloc(1);
  EXPECT_EQ(a.bytes, 12 * 1024u);
  EXPECT_EQ(b.bytes, 4096u);
  EXPECT_EQ(b.base, a.base + 12 * 1024);
  EXPECT_EQ(pool.figures().arena_cuts, 2u);
  EXPECT_EQ(pool.figures().arena_bytes, LentPool::kArenaBytes);
  EXPECT_EQ(pool.alloc(0).bytes, 0u);
  give(a);
  give(b);
  // The thread still holds its arena: nothing went back yet.
  EXPECT_EQ(pool.figures().pooled, 0u);
  // A cut that does not fit starts a new arena; the old one, cut by no one,
  // goes back to the 2 MiB class.
  LentBuffer c = pool.alloc(2 * kMiB - 4096);
  EXPECT_EQ(pool.figures().pooled, LentPool::kArenaBytes);
  EXPECT_EQ(pool.figures().arena_bytes, LentPool::kArenaBytes);
  give(c);
}

// Every page of [base, base + bytes) is backed by memory.
bool resident(const uint8_t* base, uint64_t bytes) {
  std::vector<unsigned char> pages(bytes / 4096);
  if (::mincore(const_cast<uint8_t*>(base), bytes, pages.data()) != 0) return false;
  for (unsigned char p : pages) {
    if ((p & 1) == 0) return false;
  }
  return true;
}

void run_all(orvane_engine::runtime::Tasks tasks) {
  orvane_engine::runtime::worker_pool_start();
  orvane_engine::runtime::run_scoped(std::move(tasks));
}

TEST(LentPool, StockedArenasWaitParkedFaultedInForTheNextCuts) {
  uint64_t budget = kGiB;
  LentPool pool([&] { return budget; });
  constexpr uint64_t kArena = LentPool::kArenaBytes;
  // Five arenas asked for (a byte short of five whole ones), over three tasks.
  orvane_engine::runtime::Tasks tasks = pool.stock_arenas(5 * kArena - 1, 3);
  EXPECT_EQ(tasks.size(), 3u);
  run_all(std::move(tasks));
  EXPECT_EQ(pool.figures().stocked, 5u);
  EXPECT_EQ(pool.figures().pooled, 5 * kArena);
  EXPECT_EQ(pool.figures().in_use, 0u);
  // As many wait already: nothing to do. Two more wanted: two tasks, not eight.
  EXPECT_TRUE(pool.stock_arenas(5 * kArena, 3).empty());
  EXPECT_TRUE(pool.stock_arenas(kArena, 3).empty());
  tasks = pool.stock_arenas(7 * kArena, 8);
  EXPECT_EQ(tasks.size(), 2u);
  run_all(std::move(tasks));
  EXPECT_EQ(pool.figures().stocked, 7u);
  EXPECT_EQ(pool.figures().pooled, 7 * kArena);
  // The next cut starts its arena from a stocked one, every page of it
  // already backed.
  LentBuffer a = pool.alloc(12 * 1024);
  EXPECT_EQ(pool.figures().pool_hits, 1u);
  EXPECT_EQ(pool.figures().pooled, 6 * kArena);
  EXPECT_TRUE(resident(a.base, kArena));
  // A lowered budget caps the stock at what may stay parked (64 MiB here):
  // 26 arenas beside the 6 parked, none faulted in to be freed again.
  budget = 256 * uint64_t{1} << 20;
  run_all(pool.stock_arenas(kGiB, 4));
  EXPECT_EQ(pool.figures().pooled, 64 * uint64_t{1} << 20);
  EXPECT_EQ(pool.figures().stocked, 7u + 26u);
  EXPECT_TRUE(pool.stock_arenas(kGiB, 4).empty());
  give(a);
}

}  // namespace
