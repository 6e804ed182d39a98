// The tombstone sketch in front of the live edge map: a sealed map judges
// every edge as the unsealed one does (own id tombstoned, source tombstoned,
// source brought back, neither), and a tombstone noted after the seal is
// seen.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "orvane_engine/src/scan/edge/live_edge_map.hpp"

namespace {

namespace scan = orvane_engine::scan;

std::array<uint8_t, 64> edge(uint64_t id, uint64_t src, uint32_t gen) {
  std::array<uint8_t, 64> c{};
  c[0] = 0x20;
  std::memcpy(c.data() + 2, &gen, 4);
  std::memcpy(c.data() + 8, &id, 8);
  std::memcpy(c.data() + 16, &src, 8);
  return c;
}

std::array<uint8_t, 64> node(uint64_t id, uint32_t gen) {
  std::array<uint8_t, 64> c{};
  c[0] = 0x10;
  std::memcpy(c.data() + 2, &gen, 4);
  std::memcpy(c.data() + 8, &id, 8);
  return c;
}

TEST(LiveEdgeSketch, SealedMapJudgesAsTheTableDoes) {
  scan::LiveEdgeMap plain("live edge count", nullptr), sealed("live edge count", nullptr);
  std::mt19937_64 rng(5);
  for (uint64_t id = 1; id <= 3000; ++id) {
    if (rng() % 10 != 0) continue;
    const uint32_t gen = 1 + static_cast<uint32_t>(rng() % 3);
    ASSERT_TRUE(plain.note_tombstone("s", id, gen, 1 << 20).ok());
    ASSERT_TRUE(sealed.note_tombstone("s", id, gen, 1 << 20).ok());
  }
  // Some tombstoned ids brought back after their tombstone.
  scan::VersionTable back_a, back_b;
  for (uint64_t id = 1; id <= 3000; id += 7) {
    const auto n = node(id, 5);
    plain.note_recreation(back_a, n.data(), 2 << 20);
  }
  sealed.seal();
  for (uint64_t id = 1; id <= 3000; id += 7) {
    const auto n = node(id, 5);
    sealed.note_recreation(back_b, n.data(), 2 << 20);
  }
  EXPECT_EQ(back_a.size(), back_b.size());
  plain.merge_recreations(std::move(back_a));
  sealed.merge_recreations(std::move(back_b));
  uint64_t dead = 0;
  for (int i = 0; i < 50000; ++i) {
    const uint64_t id = 1 + rng() % 4000, src = 1 + rng() % 4000;
    const uint64_t offset = (rng() % 3) << 20;
    const auto c = edge(id, src, 1 + static_cast<uint32_t>(rng() % 4));
    const bool live = plain.edge_container_is_live(c.data(), offset);
    ASSERT_EQ(sealed.edge_container_is_live(c.data(), offset), live) << id << " " << src << " " << offset;
    dead += live ? 0 : 1;
  }
  EXPECT_GT(dead, 1000u);
}

TEST(LiveEdgeSketch, ATombstoneAfterTheSealIsSeen) {
  scan::LiveEdgeMap m("live edge count", nullptr);
  ASSERT_TRUE(m.note_tombstone("s", 1, 2, 4096).ok());
  m.seal();
  const auto c = edge(999, 5, 1);
  EXPECT_TRUE(m.edge_container_is_live(c.data(), 0));
  ASSERT_TRUE(m.note_tombstone("s", 999, 2, 8192).ok());
  EXPECT_FALSE(m.edge_container_is_live(c.data(), 0));
  ASSERT_TRUE(m.note_tombstone("s", 5, 2, 8192).ok());
  m.seal();
  const auto from_dead = edge(1000, 5, 1);
  EXPECT_FALSE(m.edge_container_is_live(from_dead.data(), 0));
  EXPECT_TRUE(m.may_be_tombstoned(5));
  EXPECT_TRUE(m.may_be_tombstoned(999));
}

// The sketch never turns a tombstoned id away, at set sizes where it has
// its fewest words, where 16 bits an id just fill a power of two and just
// pass one, and over a larger set; and it lets only a few ids that were
// never tombstoned through to the table.
TEST(LiveEdgeSketch, EveryTombstonedIdPassesAndFewOthersDo) {
  std::mt19937_64 rng(11);
  for (const uint64_t n : {1u, 255u, 256u, 257u, 4096u, 4097u, 100000u}) {
    scan::LiveEdgeMap m("live edge count", nullptr);
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < n; ++i) {
      // Dense runs and scattered ids alike.
      ids.push_back(i % 2 == 0 ? 1000 + i : rng());
      ASSERT_TRUE(m.note_tombstone("s", ids.back(), 1, 4096).ok());
    }
    m.seal();
    for (uint64_t id : ids) ASSERT_TRUE(m.may_be_tombstoned(id)) << n << " " << id;
    uint64_t through = 0;
    const uint64_t asked = 200000;
    for (uint64_t i = 0; i < asked; ++i) {
      const uint64_t id = i % 2 == 0 ? (uint64_t{1} << 40) + i : rng();
      through += m.may_be_tombstoned(id) && !m.id_is_dead(id) ? 1 : 0;
    }
    EXPECT_LT(through, asked * 4 / 100) << n;
  }
}

}  // namespace
