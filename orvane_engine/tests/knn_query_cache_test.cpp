// k-NN queries that keep the nodes they read across calls answer as the log
// stands at each call: the same answer while nothing is written, and the
// new one after a vector is moved, a neighbour list rewritten by a later
// link, or a node deleted.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "orvane_engine/src/vectors/knn_link.hpp"
#include "orvane_engine/src/write/tombstone.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"
#include "orvane_engine/tests/vector_fixture.hpp"
#include "orvane_engine/tests/vector_log_writer.hpp"

namespace {

namespace vectors = orvane_engine::vectors;
namespace store = orvane_engine::store;
using orvane_engine::testing::append_vectors;
using orvane_engine::testing::VectorLog;
using orvane_engine::testing::open_engine;
using orvane_engine::testing::TempLog;
using Engine = orvane_engine::testing::OwnedEngine;

constexpr size_t kD = 8;

float distance(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

void link(store::ShardEngine& e, const std::vector<uint64_t>& ids) {
  store::ShardEngine* engines[] = {&e};
  const std::vector<std::vector<uint64_t>> batch = {ids};
  auto got = vectors::knn_link(engines, batch, kD, {});
  ASSERT_TRUE(got.ok()) << got.error();
  auto r = orvane_engine::write::shard_append_body(e, got.value().containers[0].data(), got.value().containers[0].size());
  ASSERT_TRUE(r.ok()) << r.error();
}

// The ids and distances of a query's answer, checked against the vectors
// as they are stored now.
std::vector<vectors::Candidate> query(store::ShardEngine& e, const std::map<uint64_t, std::vector<float>>& stored,
                                      const std::vector<float>& q, uint64_t k) {
  store::ShardEngine* engines[] = {&e};
  auto got = vectors::knn_top_k(engines, q.data(), q.size(), 1, kD, k, 64, {});
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error());
  if (!got.ok()) return {};
  for (const vectors::Candidate& c : got.value().lists[0]) {
    const auto it = stored.find(c.id);
    EXPECT_NE(it, stored.end()) << c.id;
    if (it != stored.end()) {
      EXPECT_EQ(c.distance, distance(q, it->second)) << c.id;
    }
  }
  return got.value().lists[0];
}

}  // namespace

TEST(KnnQueryCache, AnswersFollowEveryWriteBetweenCalls) {
  TempLog log("knn_query_cache");
  Engine e{open_engine(log)};
  ASSERT_TRUE(e.e);
  std::map<uint64_t, std::vector<float>> stored;
  VectorLog w(0, true);
  std::vector<uint64_t> ids;
  for (uint64_t v = 1; v <= 120; ++v) {
    std::vector<float> x(kD);
    for (size_t i = 0; i < kD; ++i) x[i] = static_cast<float>(v) + 0.01f * static_cast<float>(i);
    stored[v] = x;
    w.pieces(v, x);
    ids.push_back(v);
  }
  ASSERT_NO_FATAL_FAILURE(append_vectors(*e.e, w));
  ASSERT_NO_FATAL_FAILURE(link(*e.e, ids));
  const std::vector<float> zero(kD, 0.0f);

  // Unchanged log: the same answer, call after call.
  const auto first = query(*e.e, stored, zero, 5);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].id, 1u);
  for (int again = 0; again < 3; ++again) EXPECT_EQ(query(*e.e, stored, zero, 5), first);

  // Vector 1 moved far: its old distance is never answered again.
  VectorLog moved(0, true);
  std::vector<float> far(kD, 1000.0f);
  moved.container(0x42, kD, 3, 0, 16 * 1);
  for (size_t i = 0; i < kD; ++i) orvane_engine::testing::put_f32(moved.bytes(), 16 + 4 * i, far[i]);
  stored[1] = far;
  ASSERT_NO_FATAL_FAILURE(append_vectors(*e.e, moved));
  const auto after_move = query(*e.e, stored, zero, 5);
  ASSERT_FALSE(after_move.empty());
  EXPECT_NE(after_move[0].id, 1u);

  // New vectors nearer than any, linked in: the next query finds them
  // through the rewritten neighbour lists.
  VectorLog near(0, true);
  for (uint64_t v = 200; v < 204; ++v) {
    std::vector<float> x(kD, 0.001f * static_cast<float>(v - 199));
    stored[v] = x;
    near.pieces(v, x);
  }
  ASSERT_NO_FATAL_FAILURE(append_vectors(*e.e, near));
  ASSERT_NO_FATAL_FAILURE(link(*e.e, {200, 201, 202, 203}));
  const auto after_link = query(*e.e, stored, zero, 4);
  ASSERT_EQ(after_link.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(after_link[i].id, 200u + i);

  // A node deleted: the query that meets it fails by name, not from a kept copy.
  const uint64_t dead_piece = 16 * 200;
  auto t = orvane_engine::write::tombstone_append(*e.e, std::span(&dead_piece, 1), false);
  ASSERT_TRUE(t.ok()) << t.error();
  store::ShardEngine* engines[] = {e.e.get()};
  auto gone = vectors::knn_top_k(engines, zero.data(), zero.size(), 1, kD, 4, 64, {});
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().find("index_unreadable: "), std::string::npos) << gone.error();
}
