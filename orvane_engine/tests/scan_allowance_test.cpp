// The memory allowance: charges up to the cap, refusals that change nothing
// and say why, releases that never wrap, the peak, and racing holds.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "orvane_engine/src/scan/scan_allowance.hpp"

namespace {

using orvane_engine::scan::AllowanceHold;
using orvane_engine::scan::MemoryAllowance;

// Two holds on one allowance share its cap: 4000 + 96 = 4096 lands exactly on it and passes, while
// 97 would make 4097 and is refused. In the last row 50 + UINT64_MAX wraps to 49, which a plain
// sum compared with 100 would let through, so the check must hold up against wrapping.
TEST(MemoryAllowance, ChargesUpToTheCapAndRefusesOneByteMore) {
  struct Case {
    uint64_t cap, first, second;
    bool second_ok;
  };
  for (const Case& c : {Case{4096, 4000, 96, true}, Case{4096, 4000, 97, false}, Case{0, 0, 1, false},
                        Case{UINT64_MAX, UINT64_MAX - 1, 1, true}, Case{100, 50, UINT64_MAX, false}}) {
    MemoryAllowance a("edge_count_over_admission", c.cap);
    AllowanceHold h1(a), h2(a);
    ASSERT_TRUE(h1.charge(c.first, "first").ok());
    EXPECT_EQ(h2.charge(c.second, "second").ok(), c.second_ok) << c.cap << " " << c.second;
    EXPECT_EQ(a.held(), c.first + (c.second_ok ? c.second : 0));
    EXPECT_EQ(h2.charged(), c.second_ok ? c.second : 0);
  }
}

TEST(MemoryAllowance, ARefusalSaysWhoAskedAndChangesNothing) {
  MemoryAllowance a("edge_count_over_admission", 4096);
  AllowanceHold other(a), map(a);
  ASSERT_TRUE(other.charge(3728, "other").ok());
  ASSERT_TRUE(map.charge(272, "map").ok());
  const uint64_t peak = a.peak();
  // charge takes the hold's new total, not an increment: map already has 272, so 544 needs 272
  // more, and 4000 + 272 = 4272 is over 4096.
  auto r = map.charge(544, "the live edge count's map at 8 distinct dsts");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "edge_count_over_admission: the live edge count's map at 8 distinct dsts needs 272 B more; the operation "
            "holds 4000 B of the 4096 B its caller admitted for its data-dependent sets, so it is refused before the "
            "bytes are allocated");
  EXPECT_EQ(r.error().held, 4000u);
  EXPECT_EQ(r.error().need, 272u);
  EXPECT_EQ(r.error().cap, 4096u);
  EXPECT_EQ(a.held(), 4000u);
  EXPECT_EQ(a.peak(), peak);
  EXPECT_EQ(map.charged(), 272u);
  EXPECT_EQ(orvane_engine::scan::allowance_refused_error(r.error()).text(), r.error().text);
  EXPECT_EQ(r.error().debug().rfind("AllowanceRefused { held: 4000, need: 272, cap: 4096, text: \"edge_count", 0), 0u);
}

// Since the argument is a target, asking again for 100 adds nothing even with the allowance full,
// and asking for 10 does not shrink the charge.
TEST(MemoryAllowance, TargetsAtOrBelowTheChargeNeverTouchTheAllowance) {
  MemoryAllowance a("t", 100);
  AllowanceHold h(a);
  ASSERT_TRUE(h.charge(100, "x").ok());
  EXPECT_TRUE(h.charge(100, "x").ok());  // held equals cap: still fine
  EXPECT_TRUE(h.charge(10, "x").ok());
  EXPECT_EQ(h.charged(), 100u);
  EXPECT_EQ(a.held(), 100u);
}

TEST(MemoryAllowance, ReleasesGiveBackAndKeepThePeak) {
  MemoryAllowance a("t", 1000);
  {
    AllowanceHold h1(a), h2(a);
    ASSERT_TRUE(h1.charge(100, "a").ok());
    ASSERT_TRUE(h2.charge(200, "b").ok());
  }
  // Both holds gave their bytes back when the block ended, while the peak stays at 100 + 200.
  EXPECT_EQ(a.held(), 0u);
  EXPECT_EQ(a.peak(), 300u);
}

// Each thread climbs in steps of 8 B towards 16000 B, so all eight together want 128000 B of a
// 64000 B cap; a refused thread stops and drops its hold.
TEST(MemoryAllowance, ManyThreadsNeverPassTheCap) {
  auto a = std::make_shared<MemoryAllowance>("t", 64 * 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([a] {
      AllowanceHold h(a);
      for (uint64_t k = 1; k <= 2000; ++k) {
        if (!h.charge(k * 8, "set").ok()) break;
      }
      EXPECT_LE(a->held(), a->cap());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a->held(), 0u);
  EXPECT_LE(a->peak(), a->cap());
}

}  // namespace
