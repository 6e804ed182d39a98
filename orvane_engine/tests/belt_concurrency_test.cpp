// The belt's stripe locks and its lookups against admissions, evictions and
// removals on many threads at once; also built under ThreadSanitizer
// (`make tsan`), which sees any read section a writer overlaps.
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/belt/stripe_locks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using orvane_engine::belt::Belt;
using orvane_engine::belt::kPageBytes;
using orvane_engine::belt::PageRef;
using orvane_engine::belt::RunMemory;
using orvane_engine::belt::StripeLocks;
using orvane_engine::runtime::HashKey;

constexpr HashKey kKey{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL};
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint8_t kNone = orvane_engine::belt::kNoClass;

TEST(StripeLocks, WritersExcludeReadersAndEachOther) {
  // More readers than groups, so that some share a cell; three stripes, so
  // that neighbouring cells of one line are taken for different stripes.
  // Each stripe guards a plain pair a writer changes in two steps: a reader
  // that ever sees them differ, or sees a writer inside, read beside one.
  constexpr size_t kStripes = 3;
  constexpr int kReaders = static_cast<int>(StripeLocks::kGroups) + 4;
  constexpr int kWriters = 3;
  constexpr int kRounds = 20000;
  StripeLocks locks(kStripes);
  struct Guarded {
    uint64_t a = 0, b = 0;
    std::atomic<int> readers{0}, writers{0};
  };
  std::array<Guarded, kStripes> g;
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < kRounds; ++i) {
        const size_t s = rng() % kStripes;
        const size_t group = locks.lock_shared(s);
        g[s].readers.fetch_add(1);
        if (g[s].writers.load() != 0 || g[s].a != g[s].b) bad = true;
        g[s].readers.fetch_sub(1);
        locks.unlock_shared(s, group);
      }
    });
  }
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(1000 + t);
      for (int i = 0; i < kRounds / 4; ++i) {
        const size_t s = rng() % kStripes;
        locks.lock(s);
        if (g[s].writers.fetch_add(1) != 0 || g[s].readers.load() != 0) bad = true;
        ++g[s].a;
        if (i % 64 == 0) std::this_thread::yield();  // readers meet a shut gate and sleep
        ++g[s].b;
        g[s].writers.fetch_sub(1);
        locks.unlock(s);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load()) << "a reader and a writer, or two writers, were inside one stripe at once";
  uint64_t writes = 0;
  for (size_t s = 0; s < kStripes; ++s) {
    EXPECT_EQ(g[s].a, g[s].b);
    writes += g[s].a;
    EXPECT_EQ(locks.readers(s), 0u) << "a reader's count stayed behind";
  }
  EXPECT_EQ(writes, static_cast<uint64_t>(kWriters) * (kRounds / 4));
}

TEST(StripeLocks, AThreadKeepsItsGroup) {
  const size_t mine = StripeLocks::thread_group();
  EXPECT_LT(mine, StripeLocks::kGroups);
  EXPECT_EQ(StripeLocks::thread_group(), mine);
  // Threads are dealt out in turn: kGroups threads in a row take every group.
  std::vector<size_t> seen(StripeLocks::kGroups, 0);
  for (size_t t = 0; t < StripeLocks::kGroups; ++t) {
    std::thread([&] { ++seen[StripeLocks::thread_group()]; }).join();
  }
  for (size_t k = 0; k < StripeLocks::kGroups; ++k) EXPECT_EQ(seen[k], 1u) << k;
}

// A page whose bytes say which key and which admission made it.
std::array<uint8_t, kPageBytes> page_bytes(uint64_t fk, uint64_t page) {
  std::array<uint8_t, kPageBytes> b{};
  for (size_t i = 0; i < b.size(); i += 8) {
    const uint64_t w = (fk * 0x9E3779B97F4A7C15ULL) ^ (page + i);
    std::memcpy(&b[i], &w, 8);
  }
  return b;
}

TEST(Belt, ReadersAgainstEvictionsAndAdmissionsCountEveryLookupOnce) {
  // Two pages per stripe: every admission evicts, runs take their siblings
  // off, invalidations and file drops remove pages under the readers. The
  // readers (more than the reader groups) ask through every counting door;
  // every answer holds its own page's bytes, and the belt's hit and miss
  // counts are exactly what the readers saw, whichever group counted them.
  Belt b(2 * kMiB, kKey);
  constexpr int kReaders = static_cast<int>(StripeLocks::kGroups) + 2;
  constexpr int kWriters = 3;
  constexpr uint64_t kPages = 512;
  constexpr uint64_t kFiles = 2;
  std::atomic<bool> bad{false}, stop{false};
  std::atomic<uint64_t> hits{0}, misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(500 + t);
      while (!stop.load(std::memory_order_relaxed)) {
        const uint64_t fk = rng() % kFiles;
        const uint64_t page = (rng() % kPages) * kPageBytes;
        const int op = static_cast<int>(rng() % 32);
        if (op < 20) {
          const auto bytes = page_bytes(fk, page);
          b.admit(fk, 0, page, PageRef::new_single(bytes.data()), static_cast<uint8_t>(rng() % 3), 0, kNone);
        } else if (op < 28) {
          RunMemory* run = run_memory_new(orvane_engine::belt::lent_heap_buffer(4), 4, fk, page);
          for (uint32_t k = 0; k < 4; ++k) {
            const auto bytes = page_bytes(fk, page + k * kPageBytes);
            std::memcpy(run->page_data(k), bytes.data(), kPageBytes);
          }
          for (uint32_t k = 0; k < 4; ++k) b.admit(fk, 0, page + k * kPageBytes, PageRef::share_run(run, k), 1, 1, 0);
          run->release();
        } else if (op < 31) {
          const uint64_t pages[] = {page, page + kPageBytes};
          b.invalidate(fk, 0, pages);
        } else if (rng() % 16 == 0) {
          b.drop_file(fk);
        }
      }
    });
  }
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      std::array<uint8_t, kPageBytes> got{};
      std::vector<PageRef> many(8);
      uint64_t h = 0, m = 0;
      for (int i = 0; i < 6000; ++i) {
        const uint64_t fk = rng() % kFiles;
        const uint64_t page = (rng() % kPages) * kPageBytes;
        switch (rng() % 3) {
          case 0: {
            const PageRef r = b.lookup_at(fk, 0, page);
            (r.present() ? h : m) += 1;
            if (r.present() && std::memcmp(r.data(), page_bytes(fk, page).data(), kPageBytes) != 0) bad = true;
            break;
          }
          case 1:
            if (b.copy_at(fk, 0, page, 0, got.data(), kPageBytes)) {
              ++h;
              if (got != page_bytes(fk, page)) bad = true;
            } else {
              ++m;
            }
            break;
          default:
            // Not counted: the plain lookups leave the counts alone.
            b.lookup_many(fk, 0, page, many.size(), many.data());
            for (size_t k = 0; k < many.size(); ++k) {
              if (many[k].present() &&
                  std::memcmp(many[k].data(), page_bytes(fk, page + k * kPageBytes).data(), kPageBytes) != 0) {
                bad = true;
              }
            }
            break;
        }
      }
      hits += h;
      misses += m;
    });
  }
  for (auto& th : readers) th.join();
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load()) << "a lookup answered bytes of another page";
  EXPECT_EQ(b.counted_hits(), hits.load());
  EXPECT_EQ(b.counted_misses(), misses.load());
  EXPECT_GT(hits.load(), 0u);
  EXPECT_GT(misses.load(), 0u);
  // The shared counters take whole batches of 64 per group and stripe.
  const uint64_t shared = b.counters().counted_hits->load();
  EXPECT_EQ(shared % 64, 0u);
  EXPECT_LE(shared, hits.load());
  EXPECT_LT(hits.load() - shared, 64 * StripeLocks::kGroups * orvane_engine::belt::kBeltStripeCount);
  uint64_t entries = 0;
  for (size_t s = 0; s < orvane_engine::belt::kBeltStripeCount; ++s) {
    const auto f = b.stripe_figures(s);
    entries += f.entries;
    EXPECT_EQ(f.resident_bytes, f.entries * kPageBytes);
  }
  EXPECT_EQ(b.counters().resident_bytes->load(), entries * kPageBytes);
  for (uint64_t fk = 0; fk < kFiles; ++fk) b.drop_file(fk);
  EXPECT_EQ(b.counters().resident_bytes->load(), 0u);
  EXPECT_EQ(b.pinned_bytes(), 0u);
}

}  // namespace
