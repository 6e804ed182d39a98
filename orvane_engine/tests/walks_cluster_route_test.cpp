// The ranged route and scatter against the one-pass forms they replace, on
// batches that cut into one range and into several (the seams between
// ranges), with the edge cases of both: no ids, short tails, shards past the
// destination table, destinations past the parts, parts that run short.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "base/src/splitmix.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/walks/cluster_route.hpp"

namespace w = orvane_engine::walks;

namespace {

struct SimpleRoute {
  std::vector<std::vector<uint8_t>> lists;
  std::vector<uint8_t> dest;
};

SimpleRoute simple_route(std::span<const uint8_t> ids, uint64_t n_shards, std::span<const uint8_t> shard_dest) {
  SimpleRoute out;
  uint64_t d = 0;
  for (uint8_t b : shard_dest) d = std::max<uint64_t>(d, b + 1ull);
  out.lists.resize(d);
  for (uint64_t i = 0; i < ids.size() / 8; ++i) {
    uint64_t id;
    std::memcpy(&id, ids.data() + 8 * i, 8);
    const uint64_t shard = n_shards == 0 ? 0 : id % n_shards;
    const uint8_t to = shard < shard_dest.size() ? shard_dest[shard] : 0;
    out.dest.push_back(to);
    out.lists[to].insert(out.lists[to].end(), ids.data() + 8 * i, ids.data() + 8 * i + 8);
  }
  return out;
}

// Onto `out` as given (zeros when not given): rows that are not filled keep
// what it holds.
std::vector<uint8_t> simple_scatter(std::span<const uint8_t> dest, std::span<const std::span<const uint8_t>> parts,
                                    uint64_t row_bytes, std::vector<uint8_t> out = {}) {
  if (out.empty()) out.assign(dest.size() * row_bytes, 0);
  std::vector<uint64_t> cursor(parts.size(), 0);
  for (uint64_t j = 0; j < dest.size(); ++j) {
    const uint8_t k = dest[j];
    if (k >= parts.size()) continue;
    if (row_bytes != 0 && parts[k].size() >= cursor[k] + row_bytes) {
      std::memcpy(out.data() + j * row_bytes, parts[k].data() + cursor[k], row_bytes);
    }
    cursor[k] += row_bytes;
  }
  return out;
}

std::vector<uint8_t> random_ids(uint64_t n, uint64_t seed, uint64_t tail) {
  std::vector<uint8_t> ids(8 * n + tail);
  uint64_t s = seed;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t id = i % 5 == 0 ? i : base::splitmix64_next(s);
    std::memcpy(&ids[8 * i], &id, 8);
  }
  for (uint64_t t = 0; t < tail; ++t) ids[8 * n + t] = static_cast<uint8_t>(0xA0 + t);
  return ids;
}

void expect_route(const std::vector<uint8_t>& ids, uint64_t n_shards, const std::vector<uint8_t>& shard_dest) {
  const SimpleRoute want = simple_route(ids, n_shards, shard_dest);
  auto got = w::cluster_route_ids(ids, n_shards, shard_dest);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got.value().lists.size(), want.lists.size());
  for (size_t k = 0; k < want.lists.size(); ++k) {
    EXPECT_TRUE(std::equal(got.value().lists[k].begin(), got.value().lists[k].end(), want.lists[k].begin(),
                           want.lists[k].end()))
        << "list " << k << " of " << ids.size() / 8 << " ids";
  }
  EXPECT_TRUE(std::equal(got.value().dest.begin(), got.value().dest.end(), want.dest.begin(), want.dest.end()));
}

class ClusterRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvane_engine::runtime::worker_pool_start(); }
};

TEST_F(ClusterRoute, MatchesTheOnePassRoute) {
  // 200k ids cut into several ranges on any pool of two workers or more.
  for (uint64_t n : {0ull, 1ull, 7ull, 32768ull, 32769ull, 200003ull}) {
    for (uint64_t tail : {0ull, 5ull}) {
      const std::vector<uint8_t> ids = random_ids(n, 11 + n, tail);
      expect_route(ids, 2, {0, 1});
      expect_route(ids, 64, [] {
        std::vector<uint8_t> d(64);
        for (int k = 0; k < 64; ++k) d[k] = static_cast<uint8_t>(k % 8);
        return d;
      }());
      expect_route(ids, 7, {2, 0, 1});       // shards 3..6 past the table go to 0
      expect_route(ids, 0, {1, 0});          // every id to the first byte
      expect_route(ids, 1, {3});             // four lists, three empty
      expect_route(ids, 1ull << 40, {0, 9, 255});  // a division beyond 2^32; 256 lists
      expect_route(ids, 1000003, {4, 4, 4, 4});
    }
  }
  auto plan = w::cluster_route_plan(random_ids(200003, 3, 0), 2, std::vector<uint8_t>{0, 1});
  ASSERT_TRUE(plan.ok());
  if (orvane_engine::runtime::process_pool_checked().value().workers() > 1) {
    EXPECT_GT(plan.value().ranges.size(), 1u);
  }
}

TEST_F(ClusterRoute, RefusalsAndEmpty) {
  EXPECT_EQ(w::cluster_route_ids(random_ids(1, 1, 0), 2, {}).error(),
            "cluster_route_ids: 1 ids and an empty ShardDest: no destination to route them to");
  auto empty = w::cluster_route_ids({}, 2, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().lists.empty());
  EXPECT_TRUE(empty.value().dest.empty());
  // A tail shorter than an id is no id.
  auto tail = w::cluster_route_ids(std::vector<uint8_t>(7, 1), 2, {});
  ASSERT_TRUE(tail.ok());
}

TEST_F(ClusterRoute, ScatterMatchesTheOnePassScatter) {
  for (uint64_t n : {0ull, 1ull, 9ull, 40000ull, 300001ull}) {
    std::vector<uint8_t> dest(n);
    uint64_t s = 5 + n;
    for (auto& d : dest) d = static_cast<uint8_t>(base::splitmix64_next(s) % 6);  // 4 and 5: past the parts
    if (n > 3) dest[n - 1] = 255;
    for (uint64_t row : {0ull, 1ull, 4ull, 8ull, 12ull, 16ull, 24ull}) {
      std::vector<uint64_t> per(4, 0);
      for (uint8_t d : dest) {
        if (d < 4) ++per[d];
      }
      // Part 0 whole, part 1 a row and a half short, part 2 empty, part 3 with
      // one row more than its ids.
      std::vector<std::vector<uint8_t>> bytes(4);
      const uint64_t sizes[4] = {per[0] * row, per[1] * row >= row + row / 2 ? per[1] * row - row - row / 2 : 0, 0,
                                 (per[3] + 1) * row};
      for (int k = 0; k < 4; ++k) {
        bytes[k].resize(sizes[k]);
        for (uint64_t b = 0; b < sizes[k]; ++b) bytes[k][b] = static_cast<uint8_t>(b * 31 + k * 7 + 1);
      }
      std::vector<std::span<const uint8_t>> parts(bytes.begin(), bytes.end());
      const std::vector<uint8_t> want = simple_scatter(dest, parts, row);
      std::vector<uint8_t> got(n * row, 0);
      w::cluster_scatter(dest, parts, row, got.data());
      EXPECT_TRUE(got == want) << n << " rows of " << row << " bytes";
    }
  }
}

// An answer past the cache's share goes through a stage written out with
// streaming stores: every row, those filled and those that keep what the
// answer held, at answers starting anywhere within a cache line.
TEST_F(ClusterRoute, LargeScatterMatchesTheOnePassScatter) {
  const uint64_t n = (uint64_t{17} << 20) / 8 + 13;  // past 16 MiB at 8-byte rows
  std::vector<uint8_t> dest(n);
  uint64_t s = 77;
  for (auto& d : dest) d = static_cast<uint8_t>(base::splitmix64_next(s) % 5);  // 4: past the parts
  for (uint64_t row : {8ull, 12ull}) {
    std::vector<uint64_t> per(4, 0);
    for (uint8_t d : dest) {
      if (d < 4) ++per[d];
    }
    // Part 0 whole, part 1 ten rows short, part 2 empty, part 3 whole.
    std::vector<std::vector<uint8_t>> bytes(4);
    const uint64_t sizes[4] = {per[0] * row, (per[1] - 10) * row, 0, per[3] * row};
    for (int k = 0; k < 4; ++k) {
      bytes[k].resize(sizes[k]);
      for (uint64_t b = 0; b < sizes[k]; ++b) bytes[k][b] = static_cast<uint8_t>(b * 31 + k * 7 + 1);
    }
    std::vector<std::span<const uint8_t>> parts(bytes.begin(), bytes.end());
    std::vector<uint8_t> held(n * row);
    for (uint64_t b = 0; b < held.size(); ++b) held[b] = static_cast<uint8_t>(b * 13 + 5);
    const std::vector<uint8_t> want = simple_scatter(dest, parts, row, held);
    for (uint64_t skew : {0ull, 8ull, 40ull, 3ull}) {
      std::vector<uint8_t> space(n * row + 192, 0xEE);
      uint8_t* got = space.data() + (64 - reinterpret_cast<uintptr_t>(space.data()) % 64) % 64 + skew;
      std::memcpy(got, held.data(), held.size());
      w::cluster_scatter(dest, parts, row, got);
      EXPECT_EQ(std::memcmp(got, want.data(), want.size()), 0) << "rows of " << row << " at skew " << skew;
      for (const uint8_t* q = space.data(); q < got; ++q) ASSERT_EQ(*q, 0xEE);
      for (const uint8_t* q = got + want.size(); q < space.data() + space.size(); ++q) ASSERT_EQ(*q, 0xEE);
    }
  }
}

TEST_F(ClusterRoute, ScatterUndoesTheRoute) {
  const std::vector<uint8_t> ids = random_ids(250000, 99, 0);
  std::vector<uint8_t> shard_dest(64);
  for (int k = 0; k < 64; ++k) shard_dest[k] = static_cast<uint8_t>(k % 8);
  auto routed = w::cluster_route_ids(ids, 64, shard_dest);
  ASSERT_TRUE(routed.ok());
  std::vector<std::span<const uint8_t>> parts;
  for (const auto& l : routed.value().lists) parts.emplace_back(l);
  std::vector<uint8_t> back(ids.size(), 0);
  w::cluster_scatter(routed.value().dest, parts, 8, back.data());
  EXPECT_TRUE(back == ids);
}

}  // namespace
