// The copy of a batch past the cache's share (staged rows written out with
// streaming stores) against a row-at-a-time split, into targets at every
// 8-byte offset from a cache line and at odd ones, over disk counts on both
// sides of the stage's limit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/src/splitmix.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/walks/partition_by_disk.hpp"
#include "orvane_engine/src/walks/row_partition.hpp"

namespace w = orvane_engine::walks;

namespace {

std::vector<uint8_t> big_batch(uint64_t rows) {
  std::vector<uint8_t> b(64 * rows, 0);
  uint64_t s = 17;
  for (uint64_t i = 0; i < rows; ++i) {
    uint8_t* r = b.data() + 64 * i;
    r[0] = i % 3 == 0 ? 0x20 : (i % 3 == 1 ? 0x10 : 0x30);
    for (int k = 1; k < 64; ++k) {
      if (k >= 6 && k < 8) continue;
      r[k] = static_cast<uint8_t>(base::splitmix64_next(s));
    }
    if (i % 1000 == 7) r[16] = 0;  // runs of one disk longer than a stage
  }
  return b;
}

void expect_split(const std::vector<uint8_t>& b, uint64_t n_shards, uint64_t n_disks, uint64_t id_off,
                  uint64_t skew) {
  auto plan = w::partition_plan(b, n_shards, n_disks, id_off);
  ASSERT_TRUE(plan.ok()) << plan.error();
  std::vector<std::vector<uint8_t>> want(n_disks);
  for (uint64_t i = 0; i < b.size() / 64; ++i) {
    auto& t = want[w::row_partition(b.data(), b.size(), i, n_shards, n_disks, id_off)];
    t.insert(t.end(), b.data() + 64 * i, b.data() + 64 * i + 64);
  }
  // Each target starts `skew` + 8 p bytes past a 64-byte boundary.
  std::vector<std::vector<uint8_t>> space(n_disks);
  std::vector<w::PartitionTarget> targets;
  for (uint64_t p = 0; p < n_disks; ++p) {
    const uint64_t size = plan.value().totals[p];
    space[p].assign(size + 128, 0xEE);
    uint8_t* base = space[p].data();
    base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
    targets.push_back({base + (skew + 8 * p) % 64, size});
  }
  ASSERT_TRUE(w::partition_scatter(b, plan.value(), n_shards, n_disks, id_off, targets).ok());
  for (uint64_t p = 0; p < n_disks; ++p) {
    ASSERT_EQ(plan.value().totals[p], want[p].size());
    EXPECT_EQ(std::memcmp(targets[p].data, want[p].data(), want[p].size()), 0) << "disk " << p;
    // Nothing written around the target.
    const uint8_t* lo = space[p].data();
    for (const uint8_t* q = lo; q < targets[p].data; ++q) ASSERT_EQ(*q, 0xEE) << "disk " << p;
    for (const uint8_t* q = targets[p].data + targets[p].size; q < lo + space[p].size(); ++q) {
      ASSERT_EQ(*q, 0xEE) << "disk " << p;
    }
  }
}

TEST(PartitionCopy, LargeBatchMatchesTheRowSplit) {
  orvane_engine::runtime::worker_pool_start();
  const std::vector<uint8_t> b = big_batch(300001);  // 18.3 MiB
  // Odd skews too: the stage is written out up to its target's line
  // boundaries, so every start within a line must carry its seam right.
  for (uint64_t skew : {0ull, 8ull, 24ull, 40ull, 1ull, 63ull}) {
    expect_split(b, 64, 8, 0, skew);
    expect_split(b, 7, 3, 24, skew);
  }
  expect_split(b, 64, 64, 0, 8);
  expect_split(b, 130, 65, 0, 16);  // past the stage's disks: the plain copy
  expect_split(b, 1, 1, 0, 56);
}

}  // namespace
