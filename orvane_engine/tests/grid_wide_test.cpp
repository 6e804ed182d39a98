// Wide vectors in grid runs: the lanes across queries and across vectors
// give the bits of the scalar fused multiply-add loop, and a sweep whose runs cross the 1 MiB
// chunk boundary answers the brute force with the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "orvane_engine/src/grid/grid_put.hpp"
#include "orvane_engine/src/vectors/wide_top_k.hpp"
#include "orvane_engine/src/vectors/wide_vector.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace grid = orvane_engine::grid;
namespace vectors = orvane_engine::vectors;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using orvane_engine::testing::TempLog;

float fmaf_loop(const float* q, const float* x, uint64_t d) {
  float acc = 0.0f;
  for (uint64_t i = 0; i < d; ++i) {
    const float t = q[i] - x[i];
    acc = std::fmaf(t, t, acc);
  }
  return acc;
}

uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(GridWide, LanesAcrossQueriesGiveTheScalarLoopsBits) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 3.0f);
  for (const uint64_t q : {1u, 7u, 8u, 13u, 64u}) {
    const uint64_t d = 37;
    std::vector<float> qs(q * d), x(d);
    for (float& f : qs) f = g(rng);
    for (float& f : x) f = g(rng);
    const vectors::WideQueries w(qs, q, d);
    std::vector<float> out(q);
    vectors::wide_distances(w, x.data(), out.data());
    for (uint64_t j = 0; j < q; ++j) EXPECT_EQ(bits(out[j]), bits(fmaf_loop(qs.data() + j * d, x.data(), d))) << q;
  }
  EXPECT_EQ(vectors::f32_text(1.0f), "1");
  EXPECT_EQ(vectors::f32_text(0.1f), "0.1");
}

// Lanes across vectors: every lane's bits equal the scalar loop's, for the
// counts of vectors that fill one to four registers in part or whole and for
// dimensions below, at and past whole blocks of eight components.
TEST(GridWide, LanesAcrossVectorsGiveTheScalarLoopsBits) {
  std::mt19937 rng(9);
  std::normal_distribution<float> g(0.0f, 3.0f);
  for (const uint64_t d : {1u, 7u, 8u, 13u, 64u, 768u, 4093u}) {
    // One buffer, the vectors at uneven strides inside it, as a chunk holds them.
    std::vector<float> chunk(33 * (d + 5)), q(d);
    for (float& f : chunk) f = g(rng);
    for (float& f : q) f = g(rng);
    std::vector<const float*> xs;
    for (uint64_t l = 0; l < 32; ++l) xs.push_back(chunk.data() + l * (d + 5) + l % 3);
    for (const uint64_t n : {1u, 7u, 8u, 9u, 17u, 31u, 32u}) {
      std::vector<float> out(n, -1.0f);
      vectors::wide_distances_across(q.data(), xs.data(), n, d, out.data());
      for (uint64_t l = 0; l < n; ++l) {
        EXPECT_EQ(bits(out[l]), bits(fmaf_loop(q.data(), xs[l], d))) << "d " << d << " n " << n << " lane " << l;
      }
    }
  }
}

TEST(GridWide, RunsAcrossTheChunkBoundaryScoreAsTheBruteForce) {
  TempLog log("grid_wide");
  auto opened = opening::shard_open_body(log.path(), false, std::nullopt, true, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<store::ShardEngine> e = std::move(opened.value());
  const uint64_t d = 4093;  // odd: a zero pad float after the components
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<float>> vs(90, std::vector<float>(d + 1, 0.0f));
  std::vector<std::vector<uint8_t>> bytes(vs.size());
  std::vector<grid::GridPutValue> values;
  for (size_t i = 0; i < vs.size(); ++i) {
    for (uint64_t c = 0; c < d; ++c) vs[i][c] = u(rng);
    bytes[i].resize(4 * (d + 1));
    std::memcpy(bytes[i].data(), vs[i].data(), bytes[i].size());
    grid::GridPutValue v;
    v.id = 1000 + i;
    v.subtype = 10;
    v.dtype = 4;
    v.rows = 1;
    v.row_bytes = static_cast<uint32_t>(bytes[i].size());
    v.payload[0] = static_cast<uint32_t>(d);
    v.payload[2] = static_cast<uint32_t>(v.id);
    v.bytes = bytes[i];
    values.push_back(v);
  }
  // Several calls: several waves, so header pages sit between data regions.
  for (size_t at = 0; at < values.size(); at += 30) {
    auto put = grid::grid_put(std::vector<store::ShardEngine*>{e.get()},
                              std::span<const grid::GridPutValue>(values).subspan(at, 30));
    ASSERT_TRUE(put.ok()) << put.error();
  }
  std::vector<float> queries(2 * d);
  for (float& f : queries) f = u(rng);
  std::vector<store::ShardEngine*> engines{e.get()};
  auto top = vectors::owned_grid_top_k_l2(engines, {reinterpret_cast<const uint8_t*>(queries.data()), 8 * d}, 2, d, 5);
  ASSERT_TRUE(top.ok()) << top.error();
  EXPECT_EQ(top.value().compared, vs.size());
  EXPECT_GT(top.value().bytes_read, 1u << 20);
  for (uint64_t j = 0; j < 2; ++j) {
    std::vector<std::pair<float, uint64_t>> brute;
    for (size_t i = 0; i < vs.size(); ++i) brute.emplace_back(fmaf_loop(queries.data() + j * d, vs[i].data(), d), 1000 + i);
    std::sort(brute.begin(), brute.end());
    ASSERT_EQ(top.value().lists[j].size(), 5u);
    for (size_t r = 0; r < 5; ++r) {
      EXPECT_EQ(top.value().lists[j][r].id, brute[r].second);
      EXPECT_EQ(bits(top.value().lists[j][r].distance), bits(brute[r].first));
    }
  }
  (void)lifecycle::shard_close_body(*e);
}

}  // namespace
