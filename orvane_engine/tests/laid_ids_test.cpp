// The ids a bulk ingest holds: what it answers against a plain set, across
// growth, id 0 and the bound.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "orvane_engine/src/ingest/edgelist/laid_ids.hpp"

namespace orvane_engine::ingest {
namespace {

TEST(LaidIds, AnswersAsAPlainSetDoes) {
  LaidIds held;
  std::set<uint64_t> want;
  std::mt19937_64 rng(3);
  for (int round = 0; round < 50; ++round) {
    std::vector<uint64_t> ids;
    for (int i = 0; i < 2000; ++i) ids.push_back(rng() % 50000 + (round % 7 == 0 ? 0 : UINT64_MAX - 60000));
    ids.push_back(0);
    ids.push_back(UINT64_MAX);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<uint64_t> got;
    held.unknown(ids, got);
    std::vector<uint64_t> expect;
    for (uint64_t id : ids) {
      if (want.count(id) == 0) expect.push_back(id);
    }
    ASSERT_EQ(got, expect) << round;
    // Half of them become held.
    std::vector<uint64_t> add(got.begin(), got.begin() + static_cast<ptrdiff_t>(got.size() / 2));
    held.add(add);
    want.insert(add.begin(), add.end());
    ASSERT_EQ(held.size(), want.size());
  }
  for (uint64_t id : want) EXPECT_TRUE(held.contains(id));
  EXPECT_FALSE(held.contains(123456789));
}

TEST(LaidIds, RepeatsCountOnceAndAnEmptySetHoldsNothing) {
  LaidIds held;
  EXPECT_FALSE(held.contains(0));
  EXPECT_FALSE(held.contains(5));
  std::vector<uint64_t> out;
  const std::vector<uint64_t> ids{0, 5, 9};
  held.unknown(ids, out);
  EXPECT_EQ(out, ids);
  held.add(ids);
  held.add(ids);
  EXPECT_EQ(held.size(), 3u);
  held.unknown(ids, out);
  EXPECT_TRUE(out.empty());
}

TEST(LaidIds, PastTheBoundItTakesNoMoreAndAsksTheRest) {
  LaidIds held;
  std::vector<uint64_t> ids(kLaidIdsMax + 10);
  for (uint64_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  held.add(ids);
  EXPECT_EQ(held.size(), kLaidIdsMax);
  EXPECT_TRUE(held.contains(1));
  EXPECT_TRUE(held.contains(kLaidIdsMax));
  EXPECT_FALSE(held.contains(kLaidIdsMax + 1));
  std::vector<uint64_t> out;
  held.unknown(std::span<const uint64_t>(ids).last(12), out);
  EXPECT_EQ(out.size(), 10u);
}

}  // namespace
}  // namespace orvane_engine::ingest
