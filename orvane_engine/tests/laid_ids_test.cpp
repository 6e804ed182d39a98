// The ids a bulk ingest holds: what it answers against a plain set, across
// growth, id 0 and the bound.
#include <gtest/gtest.h>

#include <algorithm>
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

// Small ids are held apart from the rest: ids on both sides of where that
// parting lies, and the bound shared by both kinds.
TEST(LaidIds, IdsEitherSideOfTheSmallIdsAnswerAsAPlainSetAndShareTheBound) {
  std::vector<uint64_t> edge;
  for (const uint64_t at : {uint64_t{1} << 25, uint64_t{1} << 24, uint64_t{1} << 26}) {
    for (uint64_t d = 0; d < 70; ++d) edge.push_back(at - 35 + d);
  }
  edge.push_back(1);
  edge.push_back(63);
  edge.push_back(64);
  std::sort(edge.begin(), edge.end());
  edge.erase(std::unique(edge.begin(), edge.end()), edge.end());
  LaidIds held;
  std::set<uint64_t> want;
  std::vector<uint64_t> odd;
  for (size_t i = 0; i < edge.size(); i += 2) odd.push_back(edge[i]);
  held.add(odd);
  want.insert(odd.begin(), odd.end());
  EXPECT_EQ(held.size(), want.size());
  for (uint64_t id : edge) EXPECT_EQ(held.contains(id), want.count(id) == 1) << id;
  std::vector<uint64_t> got, expect;
  held.unknown(edge, got);
  for (uint64_t id : edge) {
    if (want.count(id) == 0) expect.push_back(id);
  }
  EXPECT_EQ(got, expect);

  // 60 small ids and 60 large ones against a bound of 100: the first 100 in
  // the order given are held, whichever kind they are.
  LaidIds bounded(100);
  std::vector<uint64_t> mixed;
  for (uint64_t k = 1; k <= 60; ++k) {
    mixed.push_back(k * 1000);
    mixed.push_back((uint64_t{1} << 40) + k);
  }
  bounded.add(mixed);
  EXPECT_EQ(bounded.size(), 100u);
  EXPECT_TRUE(bounded.full());
  for (size_t i = 0; i < mixed.size(); ++i) EXPECT_EQ(bounded.contains(mixed[i]), i < 100) << mixed[i];
}

}  // namespace
}  // namespace orvane_engine::ingest
