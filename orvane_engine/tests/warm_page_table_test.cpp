#include "orvane_engine/src/io/warm_page_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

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

}  // namespace
