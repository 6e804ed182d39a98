// The log overlay over an image the test writes of a log's prefix: the log
// holds more edges, tombstones, forgets and re-inserts past the prefix; the
// overlaid rows must be what a build of the whole log would answer. Also the
// segment tiering, the duplicate filter, the refusals and the cap.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/edge_id.hpp"
#include "orvane_engine/src/fatnode/fat_open.hpp"
#include "orvane_engine/src/graph/fat_overlay.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/fatnode/fat_overlay_cache.hpp"
#include "orvane_engine/src/fatnode/fat_trailer.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace {

namespace graph = orvane_engine::graph;
namespace fatnode = orvane_engine::fatnode;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using fat_fixture::le;

// A log of 64-byte containers, written page by page with pads.
class Log {
 public:
  void edge(uint64_t src, uint64_t dst, uint64_t rel, uint32_t gen = 1) {
    uint8_t* c = slot(0x20, 0, gen, base::edge_id(src, dst, rel));
    le(c + 16, src, 8);
    le(c + 24, dst, 8);
    le(c + 32, rel, 8);
  }
  void tombstone(uint64_t id, uint32_t gen) { slot(0x01, 0x01, gen, id); }
  void forget(uint64_t id, uint32_t gen) { slot(0x01, 0x00, gen, id); }
  void node(uint64_t id, uint32_t gen) { slot(0x10, 0, gen, id); }
  // Pads to the page end; answers the log's length.
  uint64_t seal() {
    while (bytes_.size() % 4096 != 0) {
      bytes_.resize(bytes_.size() + 64, 0);
      bytes_[bytes_.size() - 64 + 6] = 1;
    }
    return bytes_.size();
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  uint8_t* slot(uint8_t kind, uint8_t sub, uint32_t gen, uint64_t id) {
    bytes_.resize(bytes_.size() + 64, 0);
    uint8_t* c = bytes_.data() + bytes_.size() - 64;
    c[0] = kind;
    c[1] = sub;
    le(c + 2, gen, 4);
    le(c + 8, id, 8);
    return c;
  }
  std::vector<uint8_t> bytes_;
};

struct Opened {
  std::unique_ptr<store::ShardEngine> e;
  ~Opened() {
    if (e) lifecycle::shard_engine_drop(std::move(e));
  }
};

class FatOverlayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvane_engine::runtime::worker_pool_start(); }

  // The image holds the prefix's edges by rank (ids are ranks, 0..15).
  void build(const Log& log, uint64_t prefix, const std::vector<std::vector<std::pair<uint32_t, uint64_t>>>& adj,
             uint64_t dropped = 0) {
    const std::string log_path = dir.write("log", log.bytes());
    auto opened = opening::shard_open_body(log_path, false, std::nullopt, false, lifecycle::LockWait{});
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    log_.e = std::move(opened.value());
    const uint64_t identity = fatnode::image_file_identity_of(log_.e->log_fd).value();
    fat_fixture::FatGraph g;
    g.n = 16;
    g.adj.resize(16);
    g.rels.resize(16);
    for (size_t r = 0; r < adj.size(); ++r) {
      for (const auto& [d, rel] : adj[r]) {
        g.adj[r].push_back(d);
        g.rels[r].push_back(rel);
      }
    }
    g.rows = {{0, prefix, identity, dropped}};
    auto s = fatnode::open_fatnode(dir.write("img" + std::to_string(seq++), fat_fixture::write_image(g)));
    ASSERT_TRUE(s.ok());
    store_.e = std::move(s.value());
  }

  graph::OverlayAnswer overlay(std::vector<graph::OutEdgesSrc> srcs, bool rels = true, uint64_t cap = 0,
                               uint64_t limit = UINT64_MAX) {
    const std::pair<uint64_t, store::ShardEngine*> logs[] = {{0, log_.e.get()}};
    auto r = graph::out_edges_overlaid(*store_.e, logs, 1, srcs, limit, rels, cap);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? std::move(r.value()) : graph::OverlayAnswer{};
  }

  fat_fixture::TempDir dir;
  Opened log_, store_;
  int seq = 0;
};

TEST_F(FatOverlayTest, RowsEqualARebuildOfTheWholeLog) {
  Log log;
  log.edge(1, 2, 7);
  log.edge(1, 3, 7);
  log.edge(4, 5, 0);
  log.edge(6, 7, 1);
  log.edge(9, 8, 2);
  const uint64_t prefix = log.seal();
  log.edge(1, 9, 7);                               // a new edge
  log.tombstone(base::edge_id(1, 3, 7), 1);        // drops an image edge
  log.forget(4, 3);                                // 4 forgets everything
  log.forget(6, 3);
  log.node(6, 4);                                  // 6 comes back after its forget
  log.edge(6, 10, 1);                              // ... with one edge written after it
  log.edge(9, 8, 2, 2);                            // the image's (8, 2) again, at the delta's place
  log.edge(9, 11, 0);
  log.edge(2, 12, 5, 3);
  log.tombstone(base::edge_id(2, 12, 5), 3);       // same generation, later in the log: the edge is gone
  log.edge(3, 13, 5, 3);
  log.tombstone(base::edge_id(3, 13, 5), 2);       // an older tombstone keeps the edge
  log.seal();
  build(log, prefix, {{}, {{2, 7}, {3, 7}}, {}, {}, {{5, 0}}, {}, {{7, 1}}, {}, {}, {{8, 2}}});

  graph::OverlayAnswer a = overlay({{1, 0}, {4, 0}, {6, 0}, {9, 0}, {2, 0}, {3, 0}, {15, 0}});
  ASSERT_EQ(a.head, graph::OverlayAnswer::Head::kOverlaid) << a.text;
  EXPECT_EQ(a.a, log.bytes().size() - prefix);
  ASSERT_EQ(a.rows.size(), 7u);
  const std::vector<std::vector<uint64_t>> want = {{2, 9}, {}, {10}, {8, 11}, {}, {13}, {}};
  const std::vector<std::vector<uint64_t>> want_rels = {{7, 7}, {}, {1}, {2, 0}, {}, {5}, {}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(a.rows[i].kind, graph::SrcEdges::Kind::kEdges) << i;
    EXPECT_EQ(a.rows[i].dests, want[i]) << i;
    EXPECT_EQ(a.rows[i].rels, want_rels[i]) << i;
  }
  // Over unchanged logs nothing is folded and the rows stay.
  graph::OverlayAnswer b = overlay({{1, 0}, {4, 0}, {6, 0}, {9, 0}, {2, 0}, {3, 0}, {15, 0}});
  EXPECT_EQ(b.a, 0u);
  EXPECT_EQ(b.b, a.b);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(b.rows[i].dests, want[i]) << i;
  // Windows over the merged list; no rels when not asked for.
  graph::OverlayAnswer w = overlay({{9, 1}, {9, 5}, {1, 0}}, false, 0, 1);
  EXPECT_EQ(w.rows[0].kind, graph::SrcEdges::Kind::kPage);
  EXPECT_EQ(w.rows[0].dests, (std::vector<uint64_t>{11}));
  EXPECT_EQ(w.rows[0].next, std::nullopt);
  EXPECT_EQ(w.rows[0].total, 2u);
  EXPECT_TRUE(w.rows[0].rels.empty());
  EXPECT_EQ(w.rows[1].kind, graph::SrcEdges::Kind::kPage);
  EXPECT_TRUE(w.rows[1].dests.empty());
  EXPECT_EQ(w.rows[2].next, std::optional<uint64_t>(1));
  // No srcs still answers overlaid.
  EXPECT_EQ(overlay({}).head, graph::OverlayAnswer::Head::kOverlaid);
}

TEST_F(FatOverlayTest, RefusalsAndTheCap) {
  Log log;
  log.edge(1, 2, 0);
  const uint64_t prefix = log.seal();
  log.edge(1, 3, 0);
  log.seal();
  build(log, prefix, {{}, {{2, 0}}});
  const auto before = graph::fat_overlay_counters();
  graph::OverlayAnswer small = overlay({{1, 0}}, true, 10);
  EXPECT_EQ(small.head, graph::OverlayAnswer::Head::kOverCap);
  EXPECT_EQ(small.a, 56u);
  EXPECT_EQ(small.b, 10u);
  graph::OverlayAnswer ok = overlay({{1, 0}});
  EXPECT_EQ(ok.rows[0].dests, (std::vector<uint64_t>{2, 3}));
  // The cache holds 56 bytes now: a smaller cap answers over_cap with nothing folded.
  graph::OverlayAnswer held = overlay({{1, 0}}, true, 20);
  EXPECT_EQ(held.head, graph::OverlayAnswer::Head::kOverCap);
  EXPECT_EQ(held.a, 56u);
  // Logs that do not match the image.
  const std::pair<uint64_t, store::ShardEngine*> wrong_shard[] = {{3, log_.e.get()}};
  const graph::OutEdgesSrc src{1, 0};
  auto r = graph::out_edges_overlaid(*store_.e, wrong_shard, 1, std::span(&src, 1), 10, false, 0);
  EXPECT_EQ(r.value().text, "no log given for the image's shard 0");
  const std::pair<uint64_t, store::ShardEngine*> image_as_log[] = {{0, store_.e.get()}};
  r = graph::out_edges_overlaid(*store_.e, image_as_log, 1, std::span(&src, 1), 10, false, 0);
  EXPECT_EQ(r.value().text, "shard 0: the log is not the one the image was built from");
  auto not_store = graph::out_edges_overlaid(*log_.e, wrong_shard, 1, std::span(&src, 1), 10, false, 0);
  EXPECT_EQ(not_store.error().text(), "out_edges_overlaid: not a fat image (open via open_fatnode)");
  const auto after = graph::fat_overlay_counters();
  EXPECT_GE(after[0] - before[0], 1u);
  EXPECT_GE(after[2] - before[2], 2u);
  EXPECT_GE(after[3] - before[3], 2u);
}

TEST_F(FatOverlayTest, AReinsertOverADroppedSourceIsRefused) {
  Log log;
  log.edge(1, 2, 0);
  const uint64_t prefix = log.seal();
  log.node(5, 2);
  log.seal();
  build(log, prefix, {{}, {{2, 0}}}, /*dropped=*/3);
  graph::OverlayAnswer a = overlay({{5, 0}});
  EXPECT_EQ(a.head, graph::OverlayAnswer::Head::kInvalid);
  EXPECT_EQ(a.text,
            "source 5 re-inserted in the delta over an image that dropped it: its edges written while forgotten precede "
            "the prefix");
}

TEST(FatOverlay, SegmentsTierBySize) {
  std::vector<uint64_t> s;
  for (uint64_t b : {48, 56, 200}) s = fatnode::tier_sizes(s, b);
  EXPECT_EQ(s, (std::vector<uint64_t>{304}));
  s = fatnode::tier_sizes(s, 48);
  EXPECT_EQ(s, (std::vector<uint64_t>{304, 48}));
}

TEST(FatOverlay, DuplicatesKeepTheirLastPlace) {
  std::vector<uint64_t> d = {5, 6, 5, 7, 6}, r = {1, 1, 1, 1, 2};
  EXPECT_EQ(graph::fat_overlay_argsort(d, r), 1u);
  EXPECT_EQ(d, (std::vector<uint64_t>{6, 5, 7, 6}));
  EXPECT_EQ(r, (std::vector<uint64_t>{1, 1, 1, 2}));
  std::vector<uint64_t> d2 = {1, 2}, r2 = {0, 0};
  EXPECT_EQ(graph::fat_overlay_argsort(d2, r2), 0u);
}

TEST(FatOverlay, TheFoldClassifiesContainers) {
  fatnode::DeltaSegment d;
  uint8_t c[64] = {};
  auto put = [&](uint8_t kind, uint8_t sub, uint32_t gen, uint64_t id, uint64_t at) {
    std::fill(c, c + 64, 0);
    c[0] = kind;
    c[1] = sub;
    le(c + 2, gen, 4);
    le(c + 8, id, 8);
    fatnode::fold_container(d, 0, c, at);
  };
  put(0x10, 0, 1, 7, 0);  // generation 1: not a re-insert
  EXPECT_EQ(d.bytes, 0u);
  put(0x10, 0, 2, 7, 64);
  EXPECT_EQ(d.bytes, 48u);
  put(0x10, 0, 4, 7, 128);  // the id has an entry already: no bytes
  EXPECT_EQ(d.bytes, 48u);
  EXPECT_EQ(d.entries[7].reinsert, (fatnode::GenOff{4, 128}));
  put(0x48, 0, 5, 8, 192);  // kind 0x48 is no re-insert
  put(0x21, 0, 5, 8, 256);  // an odd edge kind is ignored
  put(0x00, 0, 5, 8, 320);  // an even family-0 kind is ignored
  put(0xE0, 0x88, 2, 9, 384);  // (0x88 & 0x7C) == 8: ignored
  EXPECT_EQ(d.bytes, 48u);
  put(0xE0, 0x80, 2, 9, 448);
  EXPECT_EQ(d.bytes, 96u);
}

}  // namespace
