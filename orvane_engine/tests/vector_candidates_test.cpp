// The candidate lists against a brute force: every list is compared with a
// plain sort of the offers under the same order (vector_fixture.hpp), written
// apart from the code under test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "orvane_engine/src/vectors/candidates.hpp"
#include "orvane_engine/tests/vector_fixture.hpp"

namespace {

using orvane_engine::vectors::Candidate;
using orvane_engine::vectors::CandidateList;
using orvane_engine::vectors::candidate_insert;
using orvane_engine::vectors::sort_candidates_by_distance;
using orvane_engine::testing::total_order_before;
using orvane_engine::vectors::top_k_select;

// Equal lists, distances compared by their bits (a NaN equals itself).
bool same(const std::vector<Candidate>& a, const std::vector<Candidate>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i].distance, &b[i].distance, 4) != 0 || a[i].id != b[i].id) return false;
  }
  return true;
}

float bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(VectorCandidates, SortFollowsTheTotalOrderWithTiesToTheSmallerId) {
  std::vector<Candidate> list = {{1.0f, 5},  {-0.0f, 9}, {0.0f, 2},  {bits(0x7FC00000), 1},
                                 {bits(0xFFC00000), 3}, {-INFINITY, 4}, {INFINITY, 7}, {1.0f, 4},
                                 {-1.0f, 8}};
  std::vector<Candidate> want = list;
  std::sort(want.begin(), want.end(), total_order_before);
  sort_candidates_by_distance(list);
  EXPECT_TRUE(same(list, want));
  // -NaN first, then -inf, -1, -0, +0, 1 (ids 4 then 5), +inf, +NaN.
  EXPECT_EQ(list.front().id, 3u);
  EXPECT_EQ(list[3].id, 9u);
  EXPECT_EQ(list[4].id, 2u);
  EXPECT_EQ(list.back().id, 1u);
}

// Random offers at capacities below and above the linear id walk, with
// repeated ids: the list equals the k best of the brute force's best
// distance per id (flag on) or of every offer (flag off).
TEST(VectorCandidates, InsertKeepsTheKBestAsABruteForceDoes) {
  std::mt19937_64 rng(7);
  for (const uint64_t k : {1u, 3u, 10u, 40u, 200u}) {
    for (const bool repeated : {false, true}) {
      CandidateList list(k);
      std::vector<Candidate> offers;
      for (int i = 0; i < 3000; ++i) {
        const Candidate c{static_cast<float>(rng() % 500) / 7.0f, rng() % 400};
        offers.push_back(c);
        candidate_insert(list, c.id, k, repeated, c.distance);
      }
      std::vector<Candidate> want;
      if (repeated) {
        // The flag keeps one copy per id, but an id refused while the list
        // was full and later evicted may come back only with a better score:
        // replay the brute force with the same rule.
        std::vector<Candidate> held;
        for (const Candidate& c : offers) {
          auto it = std::find_if(held.begin(), held.end(), [&](const Candidate& h) { return h.id == c.id; });
          auto worst = std::max_element(held.begin(), held.end(), total_order_before);
          const bool full = held.size() >= k;
          if (full && !total_order_before(c, *worst)) continue;
          if (it != held.end()) {
            if (c.distance < it->distance) it->distance = c.distance;
            continue;
          }
          if (full) *worst = c;
          else held.push_back(c);
        }
        want = held;
      } else {
        want = offers;
      }
      std::sort(want.begin(), want.end(), total_order_before);
      if (want.size() > k) want.resize(k);
      EXPECT_EQ(list.take_sorted(), want) << "k=" << k << " repeated=" << repeated;
    }
  }
}

TEST(VectorCandidates, RepeatedIdKeepsTheSmallerDistanceAndCapacityZeroTakesNothing) {
  CandidateList list(4);
  candidate_insert(list, 7, 4, true, 3.0f);
  candidate_insert(list, 7, 4, true, 5.0f);
  candidate_insert(list, 7, 4, true, 2.0f);
  candidate_insert(list, 7, 4, true, 2.0f);
  EXPECT_EQ(list.take_sorted(), (std::vector<Candidate>{{2.0f, 7}}));
  CandidateList none(0);
  candidate_insert(none, 1, 0, false, 1.0f);
  EXPECT_TRUE(none.empty());
  // Equal distance to the worst of a full list is not strictly better.
  CandidateList full(1);
  candidate_insert(full, 5, 1, false, 1.0f);
  candidate_insert(full, 4, 1, false, 1.0f);  // smaller id: better
  candidate_insert(full, 6, 1, false, 1.0f);
  EXPECT_EQ(full.take_sorted(), (std::vector<Candidate>{{1.0f, 4}}));
}

TEST(VectorCandidates, SelectMergesSkippingTakenIds) {
  const std::vector<std::vector<Candidate>> lists = {
      {{1.0f, 1}, {2.0f, 2}, {5.0f, 9}},
      {{1.0f, 0}, {1.5f, 2}, {3.0f, 3}},
      {},
      {{0.5f, 9}, {2.0f, 1}},
  };
  EXPECT_EQ(top_k_select(lists, 10),
            (std::vector<Candidate>{{0.5f, 9}, {1.0f, 0}, {1.0f, 1}, {1.5f, 2}, {3.0f, 3}}));
  EXPECT_EQ(top_k_select(lists, 2), (std::vector<Candidate>{{0.5f, 9}, {1.0f, 0}}));
  EXPECT_TRUE(top_k_select(lists, 0).empty());
  EXPECT_EQ(top_k_select(lists, std::numeric_limits<uint64_t>::max()).size(), 5u);
}

}  // namespace
