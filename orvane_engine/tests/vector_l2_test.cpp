// Exact L2 top-k over whole shards and named ids, against a brute force
// written apart from the engine: std::fma in component order, the IEEE total
// order, ties to the smaller id.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/vectors/l2_ids.hpp"
#include "orvane_engine/src/vectors/l2_scan.hpp"
#include "orvane_engine/src/write/tombstone.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"
#include "orvane_engine/tests/vector_fixture.hpp"
#include "orvane_engine/tests/vector_log_writer.hpp"

namespace {

using orvane_engine::testing::append_vectors;
using orvane_engine::testing::brute_top_k;
using orvane_engine::testing::open_engine;
using orvane_engine::testing::total_order_before;

namespace store = orvane_engine::store;
namespace vectors = orvane_engine::vectors;
using orvane_engine::testing::TempLog;
using orvane_engine::testing::VectorLog;
using vectors::Candidate;

using Engine = orvane_engine::testing::OwnedEngine;

float brute_distance(const std::vector<float>& a, const std::vector<float>& b) {
  float acc = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    const float t = a[i] - b[i];
    acc = std::fma(t, t, acc);
  }
  return acc;
}

std::vector<Candidate> brute_top(const std::map<uint64_t, std::vector<float>>& stored, const std::vector<float>& q,
                                 size_t k) {
  return brute_top_k<Candidate>(stored, k, [&](const std::vector<float>& x) { return brute_distance(q, x); },
                                total_order_before);
}

std::vector<float> random_vec(std::mt19937_64& rng, size_t d) {
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  std::vector<float> x(d);
  for (auto& v : x) v = u(rng);
  return x;
}

vectors::QueryBlock block(const std::vector<float>& flat, uint64_t q, uint64_t d) {
  return {flat.data(), flat.size(), q, d};
}

// Vectors n = first .. last of both layouts into w (and stored): pieces in
// order and out of order, pieces of one vector spread across the log (so
// across tasks), runs whose headers sit apart from their lines, runs
// straddling pages, repeated distances. For n below 62,500 no id is two
// things: layout-1 ids n (pieces at 16·n + j), run ids 1,000,000 + n, other
// records from 5,000,000.
void lay_mixed(std::mt19937_64& rng, size_t d, uint64_t first, uint64_t last, VectorLog& w,
               std::map<uint64_t, std::vector<float>>& stored) {
  std::vector<std::pair<uint64_t, std::vector<float>>> late_pieces;
  for (uint64_t n = first; n <= last; ++n) {
    std::vector<float> x = random_vec(rng, d);
    if (n % 97 == 0) x = stored.begin()->second;  // ties: equal distances, smaller id first
    const bool run = n % 5 == 0 || n % 5 == 4;
    const uint64_t id = run ? 1000000 + n : n;
    stored[id] = x;
    switch (n % 5) {
      case 0: w.run(id, x); break;
      case 1: w.pieces(id, x); break;
      case 2: w.pieces(id, x, {1, 0}); break;
      case 3: {  // piece 0 now, piece 1 at the end of the log
        w.piece(id, 0, x);
        late_pieces.push_back({id, x});
        break;
      }
      default: {  // lines, something else, then the header
        const uint64_t line0 = w.lines(id, x);
        w.node(5000000 + id);
        w.header(id, static_cast<uint32_t>(d), VectorLog::line_count(d), 1, line0);
        break;
      }
    }
  }
  for (auto& [id, x] : late_pieces) w.piece(id, 1, x);
  w.pad_page();
}

// Mixed layouts over enough vectors that the pool splits the log into
// several ranges.
TEST(VectorL2, MixedLayoutsMatchTheBruteForceAcrossTasks) {
  std::mt19937_64 rng(11);
  const size_t d = 20;
  TempLog log("vec_l2_mixed");
  VectorLog w;
  std::map<uint64_t, std::vector<float>> stored;
  lay_mixed(rng, d, 1, 6000, w, stored);
  log.write(w.bytes());
  Engine e{open_engine(log)};
  ASSERT_TRUE(e.e);
  std::vector<float> flat;
  std::vector<std::vector<float>> qs;
  for (int j = 0; j < 5; ++j) {
    qs.push_back(random_vec(rng, d));
    flat.insert(flat.end(), qs.back().begin(), qs.back().end());
  }
  qs.push_back(stored.begin()->second);  // a query equal to the repeated vector
  flat.insert(flat.end(), qs.back().begin(), qs.back().end());
  store::ShardEngine* engines[] = {e.e.get()};
  for (const uint64_t k : {1u, 10u, 100u}) {
    auto got = vectors::top_k_l2(engines, block(flat, qs.size(), d), k);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got.value().size(), qs.size());
    for (size_t j = 0; j < qs.size(); ++j) EXPECT_EQ(got.value()[j], brute_top(stored, qs[j], k)) << j << " k=" << k;
  }
  // Named ids: the same vectors, and ids that hold none.
  std::vector<uint64_t> ids = {1000005, 6, 7, 8, 1000009, 6, 5000000 + 1000009, 99999999, uint64_t{1} << 61};
  auto named = vectors::top_k_l2_ids(engines, block(flat, qs.size(), d), std::vector<std::vector<uint64_t>>{ids}, 3);
  ASSERT_TRUE(named.ok()) << named.error();
  std::map<uint64_t, std::vector<float>> some;
  for (const uint64_t id : {1000005u, 6u, 7u, 8u, 1000009u}) some[id] = stored[id];
  for (size_t j = 0; j < qs.size(); ++j) EXPECT_EQ(named.value().lists[j], brute_top(some, qs[j], 3));
  EXPECT_EQ(named.value().absent, (std::vector<uint64_t>{99999999, uint64_t{1} << 61}));
  EXPECT_EQ(named.value().not_vector, (std::vector<uint64_t>{5000000 + 1000009}));
  EXPECT_TRUE(named.value().tombstoned.empty());
}

// The scan's tasks take pieces of their ranges from one cursor; wherever the
// pieces end (inside runs, between a run's lines and its header, between a
// layout-1 vector's pieces, across two shards of unequal length), the answer
// is the brute force's and the one of whole ranges.
TEST(VectorL2, AnyPieceLengthAnswersAsWholeRanges) {
  std::mt19937_64 rng(23);
  const size_t d = 20;
  TempLog log_a("vec_l2_pieces_a");
  TempLog log_b("vec_l2_pieces_b");
  std::map<uint64_t, std::vector<float>> stored;
  VectorLog wa;
  lay_mixed(rng, d, 1, 5000, wa, stored);
  log_a.write(wa.bytes());
  VectorLog wb;
  lay_mixed(rng, d, 5001, 6500, wb, stored);
  log_b.write(wb.bytes());
  Engine a{open_engine(log_a)};
  Engine b{open_engine(log_b)};
  ASSERT_TRUE(a.e && b.e);
  std::vector<float> flat;
  std::vector<std::vector<float>> qs;
  for (int j = 0; j < 4; ++j) {
    qs.push_back(random_vec(rng, d));
    flat.insert(flat.end(), qs.back().begin(), qs.back().end());
  }
  store::ShardEngine* engines[] = {a.e.get(), b.e.get()};
  for (const uint64_t k : {1u, 10u, 300u}) {
    auto whole = vectors::top_k_l2_in_pieces(engines, block(flat, qs.size(), d), k, UINT64_MAX);
    ASSERT_TRUE(whole.ok()) << whole.error();
    for (size_t j = 0; j < qs.size(); ++j) ASSERT_EQ(whole.value()[j], brute_top(stored, qs[j], k)) << j;
    for (const uint64_t piece : {uint64_t{1}, uint64_t{4096}, uint64_t{3 * 4096 + 100}, uint64_t{5 * 4096},
                                 uint64_t{64 * 4096}, vectors::kL2ScanPieceBytes}) {
      auto got = vectors::top_k_l2_in_pieces(engines, block(flat, qs.size(), d), k, piece);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), whole.value()) << "piece " << piece << " k=" << k;
    }
    // Nor do the reads the tasks keep in flight in all, or the number of
    // tasks sharing the cursor (one task reads both shards in turn).
    for (const auto& [depth, tasks] : {std::pair<uint64_t, uint64_t>{1, 0}, {2, 3}, {5, 1}, {0, 2}, {3, 7}}) {
      vectors::L2ScanWay way;
      way.piece_bytes = 5 * 4096;
      way.reads_in_flight = depth;
      way.tasks = tasks;
      way.admit_by_scan_total = tasks == 2;
      auto got = vectors::top_k_l2_way(engines, block(flat, qs.size(), d), k, way);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), whole.value()) << "depth " << depth << " tasks " << tasks << " k=" << k;
    }
  }
  // A refusal is the same wherever the pieces end: a vector missing a piece
  // amid whole vectors of both layouts.
  TempLog log_c("vec_l2_pieces_c");
  VectorLog wc;
  std::map<uint64_t, std::vector<float>> more;
  lay_mixed(rng, d, 1, 3000, wc, more);
  wc.piece(999999, 0, random_vec(rng, d));
  lay_mixed(rng, d, 3001, 4000, wc, more);
  log_c.write(wc.bytes());
  Engine c{open_engine(log_c)};
  ASSERT_TRUE(c.e);
  store::ShardEngine* one[] = {c.e.get()};
  for (const uint64_t piece : {uint64_t{4096}, uint64_t{7 * 4096}, UINT64_MAX}) {
    auto got = vectors::top_k_l2_in_pieces(one, block(flat, 1, d), 5, piece);
    ASSERT_FALSE(got.ok()) << piece;
    EXPECT_EQ(got.error(), "top_k_l2: float vector 999999 is missing piece(s) (present mask 0x0001, a d=20 vector "
                           "needs 0x0003): refused rather than scored with zeros")
        << piece;
  }
}

// A deleted layout-1 vector drops and a rewritten vector answers its
// current distance, though the log still holds the old versions.
TEST(VectorL2, DeletedAndRewrittenVectorsAnswerAsTheyStandNow) {
  const size_t d = 8;
  TempLog log("vec_l2_versions");
  Engine e{open_engine(log)};
  ASSERT_TRUE(e.e);
  std::map<uint64_t, std::vector<float>> stored;
  VectorLog w(0, true);
  // Odd ids hold layout-1 vectors, 1,000,000 + even ids runs.
  for (uint64_t n = 1; n <= 40; ++n) {
    std::vector<float> x(d, static_cast<float>(n));
    const uint64_t id = n % 2 == 0 ? 1000000 + n : n;
    stored[id] = x;
    if (n % 2 == 0) w.run(id, x);
    else w.pieces(id, x);
  }
  ASSERT_NO_FATAL_FAILURE(append_vectors(*e.e, w));
  // The nearest three to the zero query are 1, 1,000,002 and 3: delete 1,
  // move 3 far (runs are not rewritten by appends).
  const uint64_t dead_piece = 16 * 1;
  auto t = orvane_engine::write::tombstone_append(*e.e, std::span(&dead_piece, 1), false);
  ASSERT_TRUE(t.ok()) << t.error();
  stored.erase(1);
  VectorLog w2(0, true);
  std::vector<float> far(d, 100.0f);
  w2.container(0x42, 8, 3, 0, 16 * 3);
  for (size_t i = 0; i < d; ++i) orvane_engine::testing::put_f32(w2.bytes(), 16 + 4 * i, far[i]);
  stored[3] = far;
  ASSERT_NO_FATAL_FAILURE(append_vectors(*e.e, w2));
  std::vector<float> q(d, 0.0f);
  store::ShardEngine* engines[] = {e.e.get()};
  for (const uint64_t k : {1u, 2u, 5u, 40u}) {
    auto got = vectors::top_k_l2(engines, block(q, 1, d), k);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value()[0], brute_top(stored, q, k)) << k;
  }
  auto named = vectors::top_k_l2_ids(engines, block(q, 1, d), std::vector<std::vector<uint64_t>>{{1, 1000002, 3}}, 5);
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_EQ(named.value().lists[0], (std::vector<Candidate>{{brute_distance(q, stored[1000002]), 1000002},
                                                           {brute_distance(q, far), 3}}));
}

struct RefusalCase {
  const char* name;
  void (*lay)(VectorLog&);
  uint64_t d;
  const char* want;
};

TEST(VectorL2, RefusalsNameTheSmallestVectorAndItsSmallestCode) {
  const RefusalCase cases[] = {
      {"piece count 0 beats width for one id",
       [](VectorLog& w) {
         w.piece(9, 0, std::vector<float>(20, 1.0f), 0x42, 0);
         w.piece(9, 1, std::vector<float>(20, 1.0f), 0x42, 3);
       },
       20, "top_k_l2: float vector 9 piece 0 records 0 components (a piece holds 1..=11): refused rather than decoded"},
      {"dtype",
       [](VectorLog& w) {
         const uint64_t l0 = w.lines(4, std::vector<float>(6, 1.0f));
         w.header(4, 6, 1, 1, l0, 2);
       },
       6, "top_k_l2: float vector 4 records dtype 2; this board scores f32 runs (dtype 1) only: refused by name, never "
          "decoded as another type"},
      {"broken label",
       [](VectorLog& w) {
         const uint64_t l0 = w.lines(77, std::vector<float>(6, 1.0f));
         w.header(5, 6, 1, 1, l0);
       },
       6, "top_k_l2: RUN_BROKEN: float vector 5's run does not bind to its header at line 0 (its locator, generation, "
          "ordinals, cell counts or label disagree): refused rather than scored"},
      {"width, smaller id wins",
       [](VectorLog& w) {
         w.run(30, std::vector<float>(6, 1.0f));
         w.run(3, std::vector<float>(7, 1.0f));
       },
       6, "top_k_l2: float vector 3 has 7 components but the query has d=6: a store holds one vector width, query it "
          "with that width"},
      {"piece at d=177",
       [](VectorLog& w) { w.pieces(2, std::vector<float>(11, 1.0f)); },
       177, "top_k_l2: float vector 2 is stored as layout-1 pieces (at most 176 components) but the query has d=177: a "
            "store holds one vector width, query it with that width"},
      {"missing piece",
       [](VectorLog& w) {
         w.piece(8, 0, std::vector<float>(33, 1.0f));
         w.piece(8, 1, std::vector<float>(33, 1.0f));
       },
       33, "top_k_l2: float vector 8 is missing piece(s) (present mask 0x0003, a d=33 vector needs 0x0007): refused "
           "rather than scored with zeros"},
      {"piece index past the width",
       [](VectorLog& w) { w.pieces(6, std::vector<float>(30, 1.0f)); },
       20, "top_k_l2: the query has d=20 but the store holds a float vector with a piece at index 2 (a vector of d=20 "
           "has pieces 0..1; at most 176 components are storable): a store holds one vector width, query it with "
           "that width"},
  };
  for (const RefusalCase& c : cases) {
    TempLog log("vec_l2_refuse");
    VectorLog w;
    w.run(1000, std::vector<float>(c.d, 0.5f));
    c.lay(w);
    w.pad_page();
    log.write(w.bytes());
    Engine e{open_engine(log)};
    ASSERT_TRUE(e.e);
    std::vector<float> q(c.d, 0.0f);
    store::ShardEngine* engines[] = {e.e.get()};
    auto got = vectors::top_k_l2(engines, block(q, 1, c.d), 3);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

TEST(VectorL2, WideRunsAndEdgeArguments) {
  std::mt19937_64 rng(3);
  const size_t d = 177;  // runs only; 176 is the widest layout-1 vector
  TempLog log("vec_l2_wide");
  VectorLog w;
  std::map<uint64_t, std::vector<float>> stored;
  for (uint64_t id = 1; id <= 50; ++id) {
    stored[id] = random_vec(rng, d);
    w.run(id, stored[id]);
  }
  w.pad_page();
  log.write(w.bytes());
  Engine e{open_engine(log)};
  ASSERT_TRUE(e.e);
  const std::vector<float> q = random_vec(rng, d);
  store::ShardEngine* engines[] = {e.e.get(), e.e.get()};
  auto got = vectors::top_k_l2(std::span(engines, 1), block(q, 1, d), 7);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value()[0], brute_top(stored, q, 7));
  // The same shard twice: each id once.
  auto twice = vectors::top_k_l2(engines, block(q, 1, d), 7);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice.value()[0], got.value()[0]);
  auto zero_k = vectors::top_k_l2(engines, block(q, 1, d), 0);
  ASSERT_TRUE(zero_k.ok());
  EXPECT_EQ(zero_k.value().size(), 1u);
  EXPECT_TRUE(zero_k.value()[0].empty());
  auto no_q = vectors::top_k_l2(engines, block(q, 0, d), 3);
  ASSERT_TRUE(no_q.ok());
  EXPECT_TRUE(no_q.value().empty());
  auto short_block = vectors::top_k_l2(engines, {q.data(), d - 1, 1, d}, 3);
  ASSERT_FALSE(short_block.ok());
  EXPECT_EQ(short_block.error(), "queries has 176 f32 but q*d = 177");
  auto all = vectors::top_k_l2(engines, block(q, 1, d), UINT64_MAX);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value()[0], brute_top(stored, q, 1000));
}

TEST(VectorL2, TaskCountFollowsTheGrainAndTheOverride) {
  // 96-d runs take 49 cells (7 lines) and a header: 8 containers each, one
  // query: grain 100.
  EXPECT_EQ(vectors::l2_task_count(uint64_t{64} * 8 * 1000000, 1, 96, 8, std::nullopt), 8u);
  EXPECT_EQ(vectors::l2_task_count(uint64_t{64} * 8 * 150, 1, 96, 8, std::nullopt), 2u);
  // 16 queries: grain ceil(144000 / 165) = 873.
  EXPECT_EQ(vectors::l2_task_count(uint64_t{64} * 8 * 1746, 16, 96, 8, std::nullopt), 2u);
  EXPECT_EQ(vectors::l2_task_count(uint64_t{64} * 8 * 1747, 16, 96, 8, std::nullopt), 3u);
  EXPECT_EQ(vectors::l2_task_count(4096, 100, 96, 8, std::nullopt), 1u);
  EXPECT_EQ(vectors::l2_task_count(4096, 1, 96, 8, 3), 3u);
}

}  // namespace
