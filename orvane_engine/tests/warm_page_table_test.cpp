#include "orvane_engine/src/io/warm_page_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(BeltPages, WarmTableSlotsFollowTheBudget) {
  struct Case {
    uint64_t budget, slots;
  };
  for (const Case c : {Case{0, 1024}, Case{1, 1024}, Case{0x1003FFFF, 1024}, Case{0x10040000, 1024},
                       Case{0x20000000, 2048}, Case{0x30000000, 2048}, Case{(16ull << 30) - 1, 32768},
                       Case{16ull << 30, 65536}, Case{1ull << 40, 65536}}) {
    EXPECT_EQ(orvane_engine::io::warm_page_slot_count(c.budget), c.slots) << c.budget;
  }
  orvane_engine::io::WarmPageTable t(0x20000000);
  EXPECT_EQ(t.slot_count(), 2048u);
  EXPECT_EQ(t.mask(), 2047u);
  const uint8_t* last = t.slot(2047);
  EXPECT_EQ(last + orvane_engine::io::kWarmSlotBytes, t.base() + 2048 * orvane_engine::io::kWarmSlotBytes);
  EXPECT_TRUE(std::all_of(last, last + orvane_engine::io::kWarmSlotBytes, [](uint8_t v) { return v == 0; }));
}

// Writers keep installing two pages of one slot index, every word of each
// page carrying its page and a round number; readers never see a copy that
// mixes rounds or pages, and a slot holding another page is a miss.
TEST(WarmTable, TheSequenceProtocolNeverAnswersATornCopy) {
  orvane_engine::io::WarmPageTable t(0);
  const uint64_t a = 5 * 4096, b = a + t.slot_count() * 4096;  // same slot
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> hits{0}, installs{0};
  const auto writer = [&](uint64_t seed) {
    std::vector<uint64_t> page(512);
    for (uint64_t round = seed; !stop.load(); round += 2) {
      const uint64_t p = (round & 2) != 0 ? a : b;
      std::fill(page.begin(), page.end(), (round << 32) | (p >> 12));
      if (orvane_engine::io::warm_install(t, p, reinterpret_cast<const uint8_t*>(page.data()))) installs.fetch_add(1);
    }
  };
  // Readers go on until the writers have been seen at work: on a loaded
  // machine the writer threads may not run at all during a fixed count.
  const auto reader = [&] {
    for (uint64_t i = 0; i < 200000 || (hits.load() < 1000 && i < 200'000'000); ++i) {
      const uint64_t p = (i & 1) != 0 ? a : b;
      uint64_t words[8];
      if (!orvane_engine::io::warm_read(t, p, 64 * (i % 64), reinterpret_cast<uint8_t*>(words), 64)) continue;
      hits.fetch_add(1);
      for (const uint64_t w : words) ASSERT_EQ(w, words[0]) << "a copy mixing two installs";
      ASSERT_EQ(words[0] & 0xFFFFFFFFu, p >> 12) << "a copy of the other page";
    }
  };
  std::vector<std::thread> ts;
  ts.emplace_back(writer, 0);
  ts.emplace_back(writer, 1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (installs.load() < 100 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  std::vector<std::thread> rs;
  for (int r = 0; r < 4; ++r) rs.emplace_back(reader);
  for (auto& r : rs) r.join();
  stop = true;
  for (auto& w : ts) w.join();
  EXPECT_GT(installs.load(), 0u);
  EXPECT_GT(hits.load(), 0u);
  // A zero slot holds no page, page 0 included.
  orvane_engine::io::WarmPageTable z(0);
  uint8_t out[64];
  EXPECT_FALSE(orvane_engine::io::warm_read(z, 0, 0, out, 64));
  EXPECT_FALSE(orvane_engine::io::warm_slot_holds(z, 0));
}

}  // namespace
