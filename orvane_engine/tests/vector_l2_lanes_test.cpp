// The sixteen-lane distances against the scalar one, bit for bit, over
// widths on both sides of the 8 x 8 blocks, with magnitudes that make the
// order of the sums matter, subnormals, infinities and NaNs; and the run
// line extraction against the component-by-component layout.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <unordered_set>
#include <vector>

#include "orvane_engine/src/vectors/l2_distance.hpp"
#include "orvane_engine/src/vectors/l2_lanes.hpp"
#include "orvane_engine/src/vectors/met_ids.hpp"
#include "orvane_engine/src/vectors/vector_layout.hpp"

namespace v = orvane_engine::vectors;

namespace {

float wild(std::mt19937_64& rng, uint64_t i) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  switch (rng() % 16) {
    case 0: return u(rng) * 1e30f;
    case 1: return u(rng) * 1e-30f;
    case 2: return std::numeric_limits<float>::denorm_min() * static_cast<float>(i % 7);
    case 3: return u(rng) * 16777216.0f;
    default: return u(rng);
  }
}

TEST(VectorL2Lanes, SixteenLanesEqualTheScalarSumBitForBit) {
  std::mt19937_64 rng(5);
  for (uint64_t d : {1ull, 2ull, 7ull, 8ull, 9ull, 15ull, 16ull, 20ull, 64ull, 96ull, 100ull, 176ull, 768ull}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<float> q(d), rows(16 * d);
      for (uint64_t i = 0; i < d; ++i) q[i] = wild(rng, i);
      for (uint64_t i = 0; i < 16 * d; ++i) rows[i] = wild(rng, i);
      if (round == 3) {
        rows[3 * d] = std::numeric_limits<float>::infinity();
        rows[5 * d + d / 2] = std::numeric_limits<float>::quiet_NaN();
        q[0] = -std::numeric_limits<float>::infinity();
      }
      const float* ptrs[16];
      for (int r = 0; r < 16; ++r) ptrs[r] = rows.data() + r * d;
      std::vector<float> turned(16 * d);
      v::l2_lanes_turn(ptrs, d, turned.data());
      v::l2_lanes_turn(ptrs + 8, d, turned.data() + 8 * d);
      float out[16];
      v::l2_lanes_distances(q.data(), turned.data(), turned.data() + 8 * d, d, out);
      for (int r = 0; r < 16; ++r) {
        const float want = v::l2_distance(q.data(), ptrs[r], d);
        EXPECT_EQ(std::bit_cast<uint32_t>(out[r]), std::bit_cast<uint32_t>(want)) << "d=" << d << " lane " << r;
      }
    }
  }
}

// The one-query form, which turns each block in registers, against the
// scalar sum bit for bit: the same widths and values, and rows that repeat
// one vector, as a short batch pads its lanes.
TEST(VectorL2Lanes, RowsTurnedInRegistersEqualTheScalarSumBitForBit) {
  std::mt19937_64 rng(11);
  for (uint64_t d : {1ull, 3ull, 7ull, 8ull, 9ull, 15ull, 16ull, 17ull, 64ull, 96ull, 100ull, 768ull, 770ull}) {
    for (int round = 0; round < 5; ++round) {
      std::vector<float> q(d), rows(16 * d);
      for (uint64_t i = 0; i < d; ++i) q[i] = wild(rng, i);
      for (uint64_t i = 0; i < 16 * d; ++i) rows[i] = wild(rng, i);
      if (round == 3) {
        rows[3 * d] = std::numeric_limits<float>::infinity();
        rows[9 * d + d / 2] = std::numeric_limits<float>::quiet_NaN();
        rows[15 * d + d - 1] = -std::numeric_limits<float>::infinity();
        q[0] = -std::numeric_limits<float>::infinity();
      }
      const float* ptrs[16];
      for (int r = 0; r < 16; ++r) ptrs[r] = rows.data() + (round == 4 && r >= 5 ? 0 : r) * d;
      alignas(32) float out[16];
      v::l2_lanes_distances_rows(q.data(), ptrs, d, out);
      for (int r = 0; r < 16; ++r) {
        const float want = v::l2_distance(q.data(), ptrs[r], d);
        EXPECT_EQ(std::bit_cast<uint32_t>(out[r]), std::bit_cast<uint32_t>(want))
            << "d=" << d << " round " << round << " lane " << r;
      }
    }
  }
}

TEST(VectorL2Lanes, ManyDistancesEqualTheScalarOnesForEveryCount) {
  std::mt19937_64 rng(9);
  for (uint64_t d : {1ull, 9ull, 64ull, 100ull}) {
    std::vector<float> q(d), rows(40 * d), turned(16 * d);
    for (float& x : q) x = wild(rng, 1);
    for (uint64_t i = 0; i < rows.size(); ++i) rows[i] = wild(rng, i);
    std::vector<const float*> xs;
    for (uint64_t r = 0; r < 40; ++r) xs.push_back(rows.data() + ((r * 7) % 40) * d);
    for (uint64_t n = 0; n <= 40; ++n) {
      std::vector<float> out(n + 1, -2.0f);
      v::l2_distances_many(q.data(), xs.data(), n, d, out.data(), turned.data());
      for (uint64_t i = 0; i < n; ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(v::l2_distance(q.data(), xs[i], d)))
            << "d=" << d << " n=" << n << " i=" << i;
      }
      EXPECT_EQ(out[n], -2.0f) << "d=" << d << " n=" << n;
    }
  }
}

// The passes turned in registers (one vector alone, eight lanes, sixteen)
// against the scalar sum bit for bit for every count; and the distance is
// the same either way round, which lets the neighbour choice score a block
// of candidates against one selected vector instead of the reverse.
TEST(VectorL2Lanes, RowPassesEqualTheScalarSumEitherWayRound) {
  std::mt19937_64 rng(11);
  for (uint64_t d : {1ull, 3ull, 7ull, 8ull, 9ull, 16ull, 64ull, 100ull, 132ull}) {
    std::vector<float> q(d), rows(40 * d);
    for (float& x : q) x = wild(rng, 1);
    for (uint64_t i = 0; i < rows.size(); ++i) rows[i] = wild(rng, i);
    rows[2 * d] = std::numeric_limits<float>::infinity();
    rows[9 * d + d / 2] = std::numeric_limits<float>::quiet_NaN();
    rows[11 * d] = -0.0f;
    std::vector<const float*> xs;
    for (uint64_t r = 0; r < 40; ++r) xs.push_back(rows.data() + ((r * 7) % 40) * d);
    for (uint64_t n = 1; n <= 40; ++n) {
      std::vector<float> out(n + 1, -2.0f);
      v::l2_distances_rows_many(q.data(), xs.data(), n, d, out.data());
      for (uint64_t i = 0; i < n; ++i) {
        const float want = v::l2_distance(q.data(), xs[i], d);
        EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want)) << "d=" << d << " n=" << n << " i=" << i;
        if (!std::isnan(want)) {
          EXPECT_EQ(std::bit_cast<uint32_t>(v::l2_distance(xs[i], q.data(), d)), std::bit_cast<uint32_t>(want))
              << "d=" << d << " i=" << i;
        }
      }
      EXPECT_EQ(out[n], -2.0f) << "d=" << d << " n=" << n;
    }
  }
}

TEST(VectorL2Lanes, RunLinesGiveTheirComponentsInOrder) {
  for (uint64_t d : {1ull, 11ull, 12ull, 13ull, 25ull, 26ull, 27ull, 40ull, 96ull, 767ull, 768ull}) {
    const uint64_t lines = 1 + (d > 12 ? (d - 12 + 13) / 14 : 0);
    std::vector<uint8_t> bytes(64 * lines, 0xAB);
    std::vector<float> want(d);
    for (uint64_t i = 0; i < d; ++i) {
      want[i] = static_cast<float>(i) * 0.5f - 3.0f;
      const uint64_t at = i < 12 ? 16 + 4 * i : 64 * (1 + (i - 12) / 14) + 8 + 4 * ((i - 12) % 14);
      std::memcpy(bytes.data() + at, &want[i], 4);
    }
    std::vector<float> got(d + 1, -1.0f);
    v::run_extract_floats(bytes, d, got.data());
    for (uint64_t i = 0; i < d; ++i) EXPECT_EQ(got[i], want[i]) << "d=" << d << " component " << i;
    EXPECT_EQ(got[d], -1.0f) << "d=" << d;
  }
}

// The walk's met-id set answers as a hash set does, through its growth,
// for ids that collide in the low bits and for the all-ones id.
TEST(KnnMetIds, FirstMeetingsAsAHashSetAnswers) {
  std::mt19937_64 rng(3);
  v::MetIds met;
  std::unordered_set<uint64_t> want;
  for (int i = 0; i < 20000; ++i) {
    uint64_t id = rng() % 5000;
    if (i % 3 == 0) id <<= 20;
    if (i % 997 == 0) id = UINT64_MAX;
    if (i % 1009 == 0) id = 0;
    EXPECT_EQ(met.insert(id), want.insert(id).second) << "step " << i << " id " << id;
  }
}

// Cleared between rounds, the set answers each round as a fresh hash set
// does, at whatever size it grew to before.
TEST(KnnMetIds, ClearedSetAnswersAsAFreshOne) {
  std::mt19937_64 rng(4);
  v::MetIds met;
  for (int round = 0; round < 40; ++round) {
    std::unordered_set<uint64_t> want;
    const uint64_t spread = round % 2 == 0 ? 3000 : 40;
    for (int i = 0; i < (round % 3 == 0 ? 5000 : 300); ++i) {
      uint64_t id = rng() % spread;
      if (i % 7 == 0) id <<= 32;
      if (i % 101 == 0) id = UINT64_MAX;
      EXPECT_EQ(met.insert(id), want.insert(id).second) << "round " << round << " step " << i << " id " << id;
    }
    met.clear();
  }
}

}  // namespace
