// The janitor's edge back-fill: its windows, what a window collects (edges
// and edge tombstones below the watermark, the newest per id), and the
// commits that walk the watermark down to 0, each raising the plane's own
// watermark over what it indexed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "orvane_engine/src/plane/idrun_file.hpp"
#include "orvane_engine/src/residency/edge_backfill.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace store = orvane_engine::store;
namespace residency = orvane_engine::residency;
namespace plane = orvane_engine::plane;
using orvane_engine::testing::TempLog;

constexpr uint64_t kMiB = 1 << 20;

TEST(EdgeBackfill, Windows) {
  EXPECT_EQ(residency::backfill_window(100 * kMiB).lo, 36 * kMiB);
  EXPECT_EQ(residency::backfill_window(100 * kMiB).hi, 100 * kMiB);
  EXPECT_EQ(residency::backfill_window(36 * kMiB).lo, 0u);
  EXPECT_EQ(residency::backfill_window(5000).lo, 0u);
  EXPECT_EQ(residency::backfill_window(5000).hi, 8192u);
}

void put(std::vector<uint8_t>& log, uint64_t at, uint8_t kind, uint8_t sub, uint32_t gen, uint64_t id) {
  uint8_t* c = log.data() + at;
  c[0] = kind;
  c[1] = sub;
  std::memcpy(c + 2, &gen, 4);
  std::memcpy(c + 8, &id, 8);
}

TEST(EdgeBackfill, CollectsTheNewestEdgeOrTombstoneBelowTheWatermark) {
  std::vector<uint8_t> log(8192, 0);
  put(log, 0, 0x20, 0, 3, 7);      // edge id 7, gen 3
  put(log, 64, 0x20, 0, 5, 7);     // gen 5 wins wherever it lies
  put(log, 128, 0x20, 0, 3, 7);
  put(log, 192, 0x20, 0, 4, 9);    // two of gen 4: the larger offset wins
  put(log, 256, 0x20, 0, 4, 9);
  put(log, 320, 0x10, 0, 9, 11);   // a node record: not the plane's
  put(log, 384, 0x01, 1, 2, 12);   // an edge tombstone
  put(log, 448, 0x01, 0, 2, 13);   // a node tombstone: not the plane's
  put(log, 4992, 0x20, 0, 1, 1ull << 40);
  put(log, 5056, 0x20, 0, 1, 15);  // at or past wm 5000: not collected
  residency::BackfillMap map;
  map.wm = 5000;
  residency::backfill_collect(map, 0, log.data(), log.size());
  ASSERT_EQ(map.entries.size(), 4u);
  EXPECT_EQ(map.entries[7].generation, 5u);
  EXPECT_EQ(map.entries[7].offset, 64u);
  EXPECT_EQ(map.entries[9].offset, 256u);
  EXPECT_EQ(map.entries[12].tomb, 1);
  EXPECT_EQ(map.entries[7].tomb, 0);
  EXPECT_EQ(map.entries[1ull << 40].offset, 4992u);
  EXPECT_TRUE(map.dense);
  // Only ids past the dense limit leave the flag alone.
  residency::BackfillMap big;
  big.wm = 5000;
  residency::backfill_collect(big, 4992, log.data() + 4992, 64);
  EXPECT_EQ(big.entries.size(), 1u);
  EXPECT_FALSE(big.dense);
}

TEST(EdgeBackfill, CommitsWalkTheWatermarkDownAndRaiseThePlanesOwn) {
  TempLog log;
  store::ShardEngine engine(log.path(), -1);
  ASSERT_TRUE(plane::plane_create(log.path(), 100 * kMiB).ok());
  residency::BackfillMap map;
  map.wm = 100 * kMiB;
  map.entries[40] = {50 * kMiB, 2, 0};
  map.entries[41] = {60 * kMiB, 1, 1};
  auto first = residency::backfill_commit(engine, map);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first.value(), residency::BackfillCommit::kChanged);
  auto m = plane::plane_manifest_load(log.path());
  ASSERT_TRUE(m.ok() && m.value());
  EXPECT_EQ(m.value()->manifest.edge_wm, 36 * kMiB);
  EXPECT_GE(m.value()->manifest.watermark, 100 * kMiB);
  ASSERT_EQ(m.value()->runs().size(), 1u);
  EXPECT_EQ(m.value()->runs()[0].entries, 2u);
  EXPECT_FALSE(m.value()->manifest.edges_done);

  // A map cut from a watermark the plane no longer has changes nothing.
  EXPECT_EQ(residency::backfill_commit(engine, map).value(), residency::BackfillCommit::kUnchanged);

  // A window without edges commits no run but still lowers the watermark,
  // to 0: the edges are done.
  residency::BackfillMap empty;
  empty.wm = 36 * kMiB;
  ASSERT_EQ(residency::backfill_commit(engine, empty).value(), residency::BackfillCommit::kChanged);
  m = plane::plane_manifest_load(log.path());
  EXPECT_EQ(m.value()->manifest.edge_wm, 0u);
  EXPECT_TRUE(m.value()->manifest.edges_done);
  EXPECT_EQ(m.value()->runs().size(), 1u);
  EXPECT_GE(m.value()->manifest.watermark, 100 * kMiB);
}

}  // namespace
