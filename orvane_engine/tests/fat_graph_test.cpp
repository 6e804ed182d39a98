// The fat-node store over images the test writes itself: the open's header
// table, the rank lookups, the out-edge windows, the traversals, the
// bounded multi-range walk and the trace-path packing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_engine/src/fatnode/fat_open.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/fatnode/fat_read.hpp"
#include "orvane_engine/src/belt/page_ref.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/graph/out_edges.hpp"
#include "orvane_engine/src/graph/trace_path.hpp"
#include "orvane_engine/src/graph/traverse.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace {

namespace graph = orvane_engine::graph;
namespace fatnode = orvane_engine::fatnode;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using fat_fixture::FatGraph;
using fat_fixture::TempDir;
using fat_fixture::write_image;

// Owner of an opened engine that hands it to shard_engine_drop when it goes out of scope. Moving
// leaves the source pointer null, so the drop runs once, for the final holder. The accessors
// dereference without a check, so they need a non-null engine, and facts() also needs one that was
// opened as a fat store.
struct Store {
  std::unique_ptr<store::ShardEngine> engine;
  Store() = default;
  Store(Store&&) = default;
  Store& operator=(Store&&) = default;
  ~Store() {
    if (engine) lifecycle::shard_engine_drop(std::move(engine));
  }
  store::ShardEngine& operator*() { return *engine; }
  store::ShardEngine* operator->() { return engine.get(); }
  const fatnode::FatFacts& facts() { return *fatnode::fat_store_facts(*engine); }
};

// A failed open is recorded as a nonfatal failure and comes back as a Store with a null engine, so
// a caller that must not go on tests engine first.
Store open_ok(const std::string& path) {
  auto r = fatnode::open_fatnode(path);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  Store s;
  if (r.ok()) s.engine = std::move(r.value());
  return s;
}

// The open function is a parameter so that a test can simulate a refusal by the file system. If
// the open succeeds, the failure is recorded and the empty string returned.
std::string open_error(const std::string& path, orvane_engine::io::OpenFn open = orvane_engine::io::kernel_open) {
  auto r = fatnode::open_fatnode(path, open);
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error().text();
}

// The worker pool is started once for the suite, before its first test. The directory is a member,
// so it outlives the stores that a test body holds as locals: they are dropped before the files
// are removed.
class FatGraphTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvane_engine::runtime::worker_pool_start(); }
  TempDir dir;
};

// Patches one header field at a time in an otherwise good image, so a refusal can only come from
// that field.
TEST_F(FatGraphTest, OpenJudgesTheHeader) {
  FatGraph g;
  g.n = 3;
  g.adj = {{1}, {2}, {}};
  const std::vector<uint8_t> good = write_image(g);
  struct Case {
    const char* name;
    int at;       // byte patched, -1 for none
    uint64_t value;
    int width;
    const char* error;  // nullptr: opens
  };
  // Offset 56 is written as 64 and is also accepted as 0, but not as 65 or 4096. Byte 0 is 0x61
  // here: 0x51 changes its high nibble and gives the header text, while 0x60 keeps the nibble,
  // clears bit 0 and gives the incomplete text instead.
  const Case cases[] = {
      {"plain", -1, 0, 0, nullptr},
      {"56 is 0", 56, 0, 8, nullptr},
      {"56 is 65", 56, 65, 8, fatnode::kBadHeaderText},
      {"56 is 4096", 56, 4096, 8, fatnode::kBadHeaderText},
      {"nibble 5", 0, 0x51, 1, fatnode::kBadHeaderText},
      {"bad magic", 8, 1, 8, fatnode::kBadHeaderText},
      {"incomplete", 0, 0x60, 1, fatnode::kIncompleteText},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    if (c.at >= 0) fat_fixture::le(bytes.data() + c.at, c.value, c.width);
    // The index of the case names its file, so no case reopens the image of another.
    const std::string p = dir.write(std::string("img_") + std::to_string(&c - cases), bytes);
    if (c.error == nullptr) {
      Store s = open_ok(p);
      ASSERT_TRUE(s.engine) << c.name;
      EXPECT_EQ(s.facts().node_count, 3u) << c.name;
      // Without ids there is no rank table, and the nodes start right after the 64-byte header.
      EXPECT_EQ(s.facts().node_table_base, 64u) << c.name;
      // The durable end is the whole file, trailer included: 4096 bytes of header and nodes, 4096
      // of rels and 4096 for the trailer page make 12288.
      EXPECT_EQ(s->durable_end.load(), bytes.size()) << c.name;
    } else {
      EXPECT_EQ(open_error(p), c.error) << c.name;
    }
  }
}

// The table starts at 64 + 8 * n rounded up to a page. With 504 ids that is exactly 4096; one more
// id gives 4104, which rounds up to 8192.
TEST_F(FatGraphTest, NodeTableBaseFollowsTheRankTable) {
  for (const auto& [n, base] : {std::pair<uint64_t, uint64_t>{504, 4096}, {505, 8192}}) {
    FatGraph g;
    g.n = n;
    for (uint64_t i = 0; i < n; ++i) g.ids.push_back(10 * i + 7);
    Store s = open_ok(dir.write("ranked" + std::to_string(n), write_image(g)));
    EXPECT_EQ(s.facts().node_table_base, base);
  }
  // In 64 bits 8 * 2^61 wraps to 0, which leaves 64, rounded up to 4096.
  EXPECT_EQ(fatnode::node_table_base(true, uint64_t{1} << 61), 4096u);
}

TEST_F(FatGraphTest, OpenFailuresKeepTheirOwnTexts) {
  // Shorter than a page: the read's end-of-file error, not the header text.
  const std::string short_path = dir.write("short", std::vector<uint8_t>(100, 0x61));
  // The bytes are 0x61, the first byte of a good header, so the length is what stops this open.
  const std::string e = open_error(short_path);
  EXPECT_NE(e, fatnode::kBadHeaderText);
  EXPECT_NE(e.find("fill whole buffer"), std::string::npos) << e;
  // A file system that refuses O_DIRECT: the open's text with the path.
  FatGraph g;
  g.n = 1;
  const std::string p = dir.write("refused", write_image(g));
  // Stands in for the kernel's open and fails with EINVAL. The image at p is well formed, so the
  // error can only come from this step.
  const std::string refused = open_error(p, [](const char*, int, mode_t) -> int {
    errno = EINVAL;
    return -1;
  });
  EXPECT_NE(refused.find("the filesystem rejected O_DIRECT on " + p + ": "), std::string::npos) << refused;
  // Position 0 means that the text begins with these words, not merely that it contains them.
  EXPECT_EQ(open_error(dir.path("absent")).find("acking (writable) node"), 0u);
  // A read-only image opens: nothing writes through a store.
  ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
  // Root may write in spite of mode 0444. The check would then prove nothing, so it is skipped
  // when write access is still granted.
  if (::access(p.c_str(), W_OK) != 0) {
    Store s = open_ok(p);
    EXPECT_TRUE(s.engine);
  }
}

TEST_F(FatGraphTest, EmptyImageAnswersZeros) {
  FatGraph g;
  Store s = open_ok(dir.write("empty", write_image(g)));
  // The seed range 0 to 100 lies wholly past a node count of 0. Such seeds count as absent: the
  // answer is zeros, not an error.
  auto t = graph::traverse_fatnode_cold(*s, 0, 100, 5, 0);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value(), (graph::ColdTotals{0, 0, 0}));
  auto n = graph::neighbours(*s, 0);
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n.value().empty());
}

TEST_F(FatGraphTest, RankLookupsOverARankTable) {
  FatGraph g;
  g.n = 3;
  g.ids = {10, 20, 30};
  Store s = open_ok(dir.write("ranks", write_image(g)));
  // The last argument bounds how many ranks are searched. With 0, even id 10, which sits at rank
  // 0, is not found.
  auto rank = [&](uint64_t id, uint64_t n) { return fatnode::image_rank_of_id(*s, s.facts(), id, n).value(); };
  EXPECT_EQ(rank(20, 3), std::optional<uint64_t>(1));
  EXPECT_EQ(rank(10, 3), std::optional<uint64_t>(0));
  EXPECT_EQ(rank(30, 3), std::optional<uint64_t>(2));
  // 25 falls between two stored ids, so a search that settled for the nearest entry would fail
  // here.
  EXPECT_EQ(rank(25, 3), std::nullopt);
  EXPECT_EQ(rank(10, 0), std::nullopt);
  EXPECT_EQ(fatnode::image_id_at_rank(*s, s.facts(), 2).value(), std::optional<uint64_t>(30));

  FatGraph plain;
  plain.n = 3;
  Store p = open_ok(dir.write("plain", write_image(plain)));
  // Without a rank table the id is its own rank, and the count is the only limit: id 3 among 3
  // nodes is the first one absent.
  EXPECT_EQ(fatnode::image_rank_of_id(*p, p.facts(), 3, 3).value(), std::nullopt);
  // The opposite direction does not check the count in a plain image: rank 99 comes back as id 99
  // although there are 3 nodes.
  EXPECT_EQ(fatnode::image_id_at_rank(*p, p.facts(), 99).value(), std::optional<uint64_t>(99));
}

using Kind = graph::SrcEdges::Kind;

// Runs one read and unwraps it. A failure of the whole call gives an empty vector after a nonfatal
// failure; a source that could not be read on its own is still a row, of kind kCouldNotRead.
std::vector<graph::SrcEdges> read(store::ShardEngine& s, std::vector<graph::OutEdgesSrc> srcs, uint64_t limit,
                                  bool rels) {
  auto r = graph::shard_out_edges_read(s, srcs, limit, rels);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? r.value() : std::vector<graph::SrcEdges>{};
}

TEST_F(FatGraphTest, OutEdgeWindows) {
  // Rank 0: degree 3 inline; rank 1: degree 25 in an extent; rank 2 points
  // past the node count; rank 3 is flagged without live edges.
  FatGraph g;
  g.n = 5;
  g.ids = {100, 101, 102, 103, 104};
  g.adj.resize(5);
  g.adj[0] = {1, 2, 3};
  // 25 edges exceed the 9 that fit inline, so the writer lays them out in blocks of 10, 10 and 5.
  for (uint32_t k = 0; k < 25; ++k) g.adj[1].push_back(k % 5);
  g.adj[2] = {0, 7, 1};
  g.adj[3] = {0};
  g.node_flags = {0, 0, 0, 1, 0};
  g.rels.resize(5);
  g.rels[0] = {1000, 1001, 1002};
  g.rels[2] = {20, 21, 22};
  Store s = open_ok(dir.write("windows", write_image(g)));

  // With a limit of 1, the kind tells whether the row is the full list from offset 0. A cut list
  // or a nonzero offset gives kPage, even for the unknown id 999; the same id at offset 0 gives
  // kEdges with nothing in it.
  auto rows = read(*s, {{100, 0}, {100, 2}, {999, 0}, {999, 4}, {100, 3}, {100, 9}}, 1, false);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].kind, Kind::kPage);
  EXPECT_EQ(rows[0].dests, (std::vector<uint64_t>{101}));
  // The next offset is given only while edges remain: 0 + 1 is below the degree of 3, while the
  // window at offset 2 ends the list and has none.
  EXPECT_EQ(rows[0].next, std::optional<uint64_t>(1));
  EXPECT_EQ(rows[0].total, 3u);
  EXPECT_EQ(rows[1].kind, Kind::kPage);
  EXPECT_EQ(rows[1].dests, (std::vector<uint64_t>{103}));
  EXPECT_EQ(rows[1].next, std::nullopt);
  EXPECT_EQ(rows[2].kind, Kind::kEdges);
  EXPECT_TRUE(rows[2].dests.empty());
  EXPECT_EQ(rows[3].kind, Kind::kPage);
  EXPECT_EQ(rows[3].total, 0u);
  // An offset equal to the degree (3) and one beyond it (9) answer alike: an empty page that still
  // reports the total.
  for (int i : {4, 5}) {
    EXPECT_EQ(rows[i].kind, Kind::kPage);
    EXPECT_TRUE(rows[i].dests.empty());
    EXPECT_EQ(rows[i].next, std::nullopt);
    EXPECT_EQ(rows[i].total, 3u);
  }

  // No list reaches this limit, so offset 0 returns whole lists and the kind is kEdges throughout.
  auto whole = read(*s, {{101, 0}, {102, 0}, {103, 0}, {100, 0}}, UINT64_MAX, true);
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0].kind, Kind::kEdges);
  EXPECT_EQ(whole[0].dests.size(), 25u);
  // Results are ids, not ranks: entry 24 is rank 24 % 5 = 4, whose id is 104.
  EXPECT_EQ(whole[0].dests[24], 104u);
  // The rank past the node count goes with its rel; kind and total stay.
  EXPECT_EQ(whole[1].kind, Kind::kEdges);
  EXPECT_EQ(whole[1].dests, (std::vector<uint64_t>{100, 101}));
  EXPECT_EQ(whole[1].rels, (std::vector<uint64_t>{20, 22}));
  EXPECT_EQ(whole[2].kind, Kind::kEdges);
  EXPECT_TRUE(whole[2].dests.empty());
  EXPECT_EQ(whole[3].rels, (std::vector<uint64_t>{1000, 1001, 1002}));

  // A window paged through the extent.
  auto paged = read(*s, {{101, 10}}, 10, false);
  EXPECT_EQ(paged[0].kind, Kind::kPage);
  EXPECT_EQ(paged[0].dests.size(), 10u);
  // The window covers entries 10 to 19, so the next one starts at 20, still below 25.
  EXPECT_EQ(paged[0].next, std::optional<uint64_t>(20));
  EXPECT_EQ(paged[0].total, 25u);
}

// Clears the header's rel flag and breaks one record, to show which check speaks first and whether
// a failure stays within its row or fails the call.
TEST_F(FatGraphTest, DegreeMismatchAndMissingRels) {
  FatGraph g;
  g.n = 2;
  g.adj = {{1, 0}, {}};
  g.rel_flag = false;
  fat_fixture::Layout L;
  std::vector<uint8_t> bytes = write_image(g, &L);
  // Byte 6 of a node record is its inline cell count. The degree at byte 12 stays 2, so the two
  // disagree.
  bytes[L.base + 6] = 1;  // one inline cell for degree 2
  Store s = open_ok(dir.write("mismatch", bytes));
  auto rows = read(*s, {{0, 0}, {0, 2}}, 5, false);
  EXPECT_EQ(rows[0].kind, Kind::kCouldNotRead);
  EXPECT_EQ(rows[0].text, "image_degree_mismatch: node degree 2, 1 cells");
  EXPECT_EQ(rows[1].kind, Kind::kPage);  // an empty window is not judged
  // The rel flag is judged before the sources: rank 0 reports the missing rels rather than its
  // degree mismatch, and id 5, which is not in the image, gets the same text.
  auto rels = read(*s, {{0, 0}, {5, 0}}, 5, true);
  for (const auto& r : rels) {
    EXPECT_EQ(r.kind, Kind::kCouldNotRead);
    EXPECT_EQ(r.text, graph::kImageWithoutRel);
  }
  // neighbours has no row to carry the message, so the same mismatch becomes the error of the
  // call, with a prefix.
  auto n = graph::neighbours(*s, 0);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "neighbours: image_degree_mismatch: node degree 2, 1 cells");
}

TEST_F(FatGraphTest, TornRecordsAndAMisalignedExtentAreRefused) {
  FatGraph g;
  g.n = 2;
  g.adj.resize(2);
  // 12 edges are over the inline limit, so rank 0 gets an extent of two blocks that the cases
  // below can damage.
  for (uint32_t k = 0; k < 12; ++k) g.adj[0].push_back(1);
  fat_fixture::Layout L;
  const std::vector<uint8_t> good = write_image(g, &L);
  struct Case {
    uint64_t at;
    uint64_t value;
    int width;
    const char* out_edges;
    const char* traverse;
  };
  // The writer starts node records with 0x70 and overflow blocks with 0x80, and the patched kinds
  // lie around those values. The last case moves the extent pointer from 8192 to 8200, which is
  // not a multiple of 64. The two readers word the same damage differently.
  const Case cases[] = {
      {L.base, 0x6F, 1, "out_edges: torn/invalid node container", "fatnode: torn/invalid node container"},
      {L.base, 0x80, 1, "out_edges: torn/invalid node container", "fatnode: torn/invalid node container"},
      {L.extent[0], 0x7F, 1, "out_edges: torn/invalid overflow extent", "fatnode: torn/invalid overflow container"},
      {L.extent[0], 0x90, 1, "out_edges: torn/invalid overflow extent", "fatnode: torn/invalid overflow container"},
      {L.base + 16, L.extent[0] + 8, 8, "out_edges: torn/invalid overflow extent",
       "fatnode: torn/invalid overflow container"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    fat_fixture::le(bytes.data() + c.at, c.value, c.width);
    // The open still succeeds: it does not report a damaged record, which shows only once a reader
    // reaches it.
    Store s = open_ok(dir.write("torn" + std::to_string(&c - cases), bytes));
    const graph::OutEdgesSrc src{0, 0};
    auto r = graph::shard_out_edges_read(*s, std::span<const graph::OutEdgesSrc>(&src, 1), 100, false);
    // Unlike a degree mismatch, a torn record fails the whole call and not just its row.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.out_edges);
    auto t = graph::traverse_fatnode_cold(*s, 0, 1, 3, 0);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), c.traverse);
  }
}

TEST_F(FatGraphTest, ChainTraversals) {
  // a -> b -> c.
  FatGraph g;
  g.n = 4;
  g.adj = {{1}, {2}, {}, {}};
  Store s = open_ok(dir.write("chain", write_image(g)));
  graph::TraverseParams p;
  p.lo = 0;
  p.hi = 1;
  p.touch = true;
  struct Case {
    uint32_t levels;
    std::vector<uint64_t> per_level;
    uint64_t live, edges;
  };
  // The cap counts steps from the seed. With 0 the seed is counted but its edge is not; with 1 the
  // walk sees 0 and 1 over one edge; with 5 it runs out at rank 2 after two edges, and no empty
  // level is appended.
  for (const Case& c : {Case{0, {1}, 1, 0}, Case{1, {1, 1}, 2, 1}, Case{5, {1, 1, 1}, 3, 2}}) {
    p.max_levels = c.levels;
    auto r = graph::traverse_fatnode(*s, p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().per_level, c.per_level) << c.levels;
    EXPECT_EQ(r.value().live, c.live) << c.levels;
    EXPECT_EQ(r.value().edges, c.edges) << c.levels;
    const graph::LogWalkAnswer a = graph::log_walk_answer(r.value(), c.levels);
    EXPECT_EQ(a.d, c.per_level.size() - 1);
    // The level count is given only when the walk ran out of nodes by itself, here 3. A walk ended
    // by its cap answers -1.
    EXPECT_EQ(a.levels, c.levels == 1 ? -1 : c.levels == 0 ? -1 : 3);
  }
  // Repeated seeds read once; absent ids are ignored; hi <= lo seeds nothing.
  const std::vector<uint64_t> seeds = {0, 0, 77, 0};
  auto twice = graph::traverse_fatnode_cold_seeds(*s, seeds, 0, 3);
  EXPECT_EQ(twice.value().live, 1u);
  auto none = graph::traverse_fatnode_cold(*s, 3, 2, 5, 0);
  EXPECT_EQ(none.value(), (graph::ColdTotals{0, 0, 0}));
  // A flagged seed alone: the log walk figure is 0 with no levels.
  FatGraph f;
  f.n = 1;
  // The seed has an edge to itself, but its flag marks it as having no live edges, so its level is
  // present with a count of 0.
  f.adj = {{0}};
  f.node_flags = {1};
  Store fs = open_ok(dir.write("flagged", write_image(f)));
  p.lo = 0;
  p.hi = 1;
  p.max_levels = 3;
  auto r = graph::traverse_fatnode(*fs, p);
  EXPECT_EQ(r.value().per_level, (std::vector<uint64_t>{0}));
  const graph::LogWalkAnswer a = graph::log_walk_answer(r.value(), 3);
  EXPECT_EQ(a.levels, 0);
  EXPECT_TRUE(a.per_level.empty());
}

// The node's degree, not the count stored in a block, decides how many entries are taken.
TEST_F(FatGraphTest, OverflowStopsAtTheDegree) {
  FatGraph g;
  g.n = 30;
  g.adj.resize(30);
  // The 25 destinations are distinct and none is rank 0 or 29. With the seed that makes 26
  // reachable nodes, and a stray read of rank 29 would make it 27.
  for (uint32_t k = 0; k < 25; ++k) g.adj[0].push_back(k + 1);
  fat_fixture::Layout L;
  std::vector<uint8_t> bytes = write_image(g, &L);
  // The third block claims 10 entries: the degree cuts it at 5.
  fat_fixture::le(bytes.data() + L.extent[0] + 128 + 6, 10, 2);
  // A block's entries start at byte 20, 4 bytes each. Slots 5 to 9 are filled with rank 29 so that
  // reading past the degree shows in the result.
  for (uint32_t k = 5; k < 10; ++k) fat_fixture::le(bytes.data() + L.extent[0] + 128 + 20 + 4 * k, 29, 4);
  Store s = open_ok(dir.write("overflow", bytes));
  // The batch argument must not change the answer.
  for (uint64_t batch : {0, 3, 9}) {
    auto r = graph::reachable_fatnode(*s, 0, 1, 1, batch);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().size(), 26u);  // rank 29 is never reached
    auto t = graph::traverse_fatnode_cold(*s, 0, 1, 1, batch);
    EXPECT_EQ(t.value().edges, 25u);
  }
}

// The test's own BFS over the same adjacency.
std::vector<uint64_t> bfs(const std::vector<std::vector<uint32_t>>& adj, uint64_t seed, uint32_t levels) {
  std::vector<int64_t> depth(adj.size(), -1);
  std::deque<uint64_t> q{seed};
  depth[seed] = 0;
  while (!q.empty()) {
    const uint64_t u = q.front();
    q.pop_front();
    // A node at the last level is kept in the result but not expanded, so levels = 1 gives the
    // seed and its direct destinations.
    if (depth[u] >= static_cast<int64_t>(levels)) continue;
    for (uint32_t v : adj[u]) {
      if (v < adj.size() && depth[v] < 0) {
        depth[v] = depth[u] + 1;
        q.push_back(v);
      }
    }
  }
  std::vector<uint64_t> out;
  // Collecting by rank gives ascending order whatever the order of the visits, so the test can
  // compare the lists directly.
  for (uint64_t i = 0; i < adj.size(); ++i) {
    if (depth[i] >= 0) out.push_back(i);
  }
  return out;
}

TEST_F(FatGraphTest, ReachableEqualsABfsOfItsOwnOnManyPages) {
  // 3000 ranks over 47 node pages, a mix of inline and overflow nodes.
  FatGraph g;
  g.n = 3000;
  g.adj.resize(g.n);
  // A fixed start value gives the same graph in every run.
  uint64_t x = 12345;
  for (uint64_t r = 0; r < g.n; ++r) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // One value in 16 of the top four bits gives 40 draws, enough to need overflow blocks; the
    // others give 0 to 7 draws, which stay inline.
    const uint64_t d = (x >> 60) == 0 ? 40 : (x >> 61);
    // The set drops repeated destinations, so a node may end with fewer edges than draws.
    std::set<uint32_t> seen;
    for (uint64_t k = 0; k < d; ++k) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      seen.insert(static_cast<uint32_t>((x >> 33) % g.n));
    }
    g.adj[r].assign(seen.begin(), seen.end());
  }
  Store s = open_ok(dir.write("random", write_image(g)));
  for (uint32_t levels : {1u, 3u, 1000u}) {
    auto r = graph::reachable_fatnode(*s, 5, 6, levels, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), bfs(g.adj, 5, levels)) << levels;
  }
}

// The batch rule worked out rank by rank with a set: a batch closes just
// before the rank whose page would be its 1025th distinct one.
std::vector<std::pair<size_t, size_t>> batches_by_the_rule(const std::vector<uint32_t>& ranks,
                                                           const fatnode::FatFacts& f) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t at = 0; at < ranks.size();) {
    std::set<uint64_t> distinct;
    size_t end = at;
    for (; end < ranks.size(); ++end) {
      const uint64_t p = fatnode::node_page(f, ranks[end]);
      if (distinct.count(p) != 0) continue;
      if (distinct.size() == fatnode::kBatchPages) break;
      distinct.insert(p);
    }
    out.emplace_back(at, end - at);
    at = end;
  }
  return out;
}

TEST_F(FatGraphTest, NodeBatchesAndTheirDecodeFollowTheRankByRankRule) {
  // 70,000 ranks over 1094 node pages: more than one batch.
  FatGraph g;
  g.n = 70000;
  g.adj.resize(g.n);
  // Destinations differ from rank to rank, so decoding the wrong record would show.
  for (uint64_t r = 0; r < g.n; ++r) g.adj[r] = {static_cast<uint32_t>((r * 7 + 1) % g.n)};
  Store s = open_ok(dir.write("batches", write_image(g)));
  const fatnode::FatFacts& f = s.facts();
  std::vector<std::vector<uint32_t>> lists(5);
  // Records start 64 bytes into the file, so page 0 holds ranks 0 to 62 and later pages 64 ranks.
  // In ascending order the first 1024 pages end at rank 65534: batches of 65535 and 4465 ranks.
  for (uint32_t r = 0; r < g.n; ++r) lists[0].push_back(r);
  lists[1].assign(lists[0].rbegin(), lists[0].rend());
  // Pages met again after others, a rank repeated at once, and a page in
  // and out around the 1025th.
  for (uint64_t i = 0; i < g.n; ++i) lists[2].push_back(static_cast<uint32_t>(i * 1031 % g.n));
  for (uint32_t r = 0; r < g.n; r += 3) lists[3].insert(lists[3].end(), {r, r, static_cast<uint32_t>((r + 64) % g.n), r});
  // Rank 64 * p lies on page p, and rank 0 returns to page 0 in between. The first batch closes
  // before p = 1024, after 4 * 1024 = 4096 ranks; the other 24 form the second, where page 0
  // counts again.
  for (uint32_t p = 0; p < 1030; ++p) lists[4].insert(lists[4].end(), {64 * p, 64 * p + 1, 0, 64 * p + 2});
  for (size_t l = 0; l < lists.size(); ++l) {
    const std::vector<uint32_t>& ranks = lists[l];
    std::vector<std::pair<size_t, size_t>> seen;
    const auto status = fatnode::for_each_node_batch(
        *s, f, ranks, 8, [&](std::span<const uint32_t> batch, const orvane_engine::io::PageMap& map) {
          // The batch is a view into ranks, so the pointer difference is its start.
          seen.emplace_back(static_cast<size_t>(batch.data() - ranks.data()), batch.size());
          std::set<uint64_t> pages;
          // A new memo per batch, since a batch comes with its own page map.
          fatnode::NodePageMemo memo;
          for (const uint32_t r : batch) {
            pages.insert(fatnode::node_page(f, r));
            auto by_memo = fatnode::batch_node_record(map, f, r, memo);
            auto looked = fatnode::batch_node_record(map, f, r);
            EXPECT_TRUE(by_memo.ok() && looked.ok()) << "list " << l << " rank " << r;
            if (by_memo.ok() && looked.ok()) {
              EXPECT_EQ(by_memo.value(), looked.value()) << "list " << l << " rank " << r;
            }
          }
          // The map holds the batch's distinct pages and nothing more, however often a page
          // recurs.
          EXPECT_EQ(map.size(), pages.size()) << "list " << l;
          return orvane_engine::io::IoStatus();
        });
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ(seen, batches_by_the_rule(ranks, f)) << "list " << l;
  }
  // A page the answer lacks: the same refusal with or without the memo,
  // before and after pages it holds, the memo's page met again after it.
  orvane_engine::io::PageMap partial;
  // Ranks 0 and 128 lie on pages 0 and 2. Page 1, with ranks 63 to 126, is left out, so 64 and 65
  // are the lookups below that must fail.
  std::vector<uint64_t> wanted{fatnode::node_page(f, 0), fatnode::node_page(f, 128)};
  auto full = fatnode::read_image_pages(*s, fatnode::kNodeKind, wanted, 2);
  ASSERT_TRUE(full.ok());
  for (const uint64_t p : wanted) partial.insert(p, orvane_engine::belt::PageRef::new_owned(full.value().page(p)));
  fatnode::NodePageMemo memo;
  for (const uint32_t r : {0u, 1u, 64u, 65u, 0u, 128u, 64u, 129u}) {
    auto by_memo = fatnode::batch_node_record(partial, f, r, memo);
    auto looked = fatnode::batch_node_record(partial, f, r);
    ASSERT_EQ(by_memo.ok(), looked.ok()) << r;
    EXPECT_EQ(by_memo.ok(), r != 64 && r != 65) << r;
    if (looked.ok()) {
      EXPECT_EQ(by_memo.value(), looked.value()) << r;
    } else {
      EXPECT_EQ(by_memo.error().text(), "fatnode: node page missing from batch");
      EXPECT_EQ(by_memo.error().text(), looked.error().text());
    }
  }
}

TEST_F(FatGraphTest, ManyRangesRunOnBoundedThreads) {
  FatGraph g;
  g.n = 64;
  g.adj.resize(64);
  for (uint32_t r = 0; r + 1 < 64; ++r) g.adj[r] = {r + 1};
  Store s = open_ok(dir.write("multi", write_image(g)));
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // Single-rank ranges that repeat after 64, far more of them than there are nodes or threads.
  for (uint64_t i = 0; i < 10'000; ++i) ranges.emplace_back(i % 64, i % 64 + 1);
  auto r = graph::traverse_fatnode_cold_multi(*s, ranges, 2, 0, 4);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const uint64_t lo = ranges[i].first;
    // Two steps along the chain reach three nodes, fewer near its end: 2 from rank 62 and 1 from
    // rank 63. Checking by index also proves that the answers keep the order of the ranges.
    const uint64_t live = std::min<uint64_t>(3, 64 - lo);
    EXPECT_EQ(r.value()[i].live, live) << i;
  }
  // The first failing range in list order is the answer.
  FatGraph bad = g;
  fat_fixture::Layout L;
  std::vector<uint8_t> bytes = write_image(bad, &L);
  // Clears the kind byte of rank 10's record. Only the middle range touches it, and it does so
  // even with 0 levels, because seeds are read too.
  bytes[L.base + 64 * 10] = 0x00;
  Store b = open_ok(dir.write("multi_bad", bytes));
  const std::vector<std::pair<uint64_t, uint64_t>> two = {{0, 1}, {10, 11}, {20, 21}};
  auto e = graph::traverse_fatnode_cold_multi(*b, two, 0, 0);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "fatnode: torn/invalid node container");
  auto empty = graph::traverse_fatnode_cold_multi(*b, {}, 0, 0);
  EXPECT_TRUE(empty.ok() && empty.value().empty());
}

TEST_F(FatGraphTest, ALogShardIsNotAStore) {
  FatGraph g;
  const std::string p = dir.write("log", std::vector<uint8_t>(4096, 0));
  const int fd = ::open(p.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Builds the engine directly around the descriptor instead of through open_fatnode, so it
  // carries no fat-store facts and the traversal must refuse it.
  auto e = std::make_unique<store::ShardEngine>(p, fd);
  auto t = graph::traverse_fatnode_cold(*e, 0, 1, 1, 0);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), fatnode::kNotFatStoreText);
}

// The layout is three 8-byte fields, one 2-byte field and two single bytes, little-endian and
// without padding: 24 + 2 + 2 = 28.
TEST(TracePath, StepsPackTo28Bytes) {
  const std::vector<graph::TraceStep> steps = {{1, 2, 3, 0x0405, 6, 7}, {0x1122334455667788ull, 0, UINT64_MAX, 0xFFFF, 0, 255}};
  const std::vector<uint8_t> one = graph::trace_steps_pack(steps, 1);
  ASSERT_EQ(one.size(), 28u);
  EXPECT_EQ(one[0], 1);
  EXPECT_EQ(one[8], 2);
  EXPECT_EQ(one[16], 3);
  // 0x0405 is stored low byte first, as 05 then 04.
  EXPECT_EQ(one[24], 0x05);
  EXPECT_EQ(one[25], 0x04);
  EXPECT_EQ(one[26], 6);
  EXPECT_EQ(one[27], 7);
  // A limit above the number of steps packs just the steps there are, 2 * 28 = 56 bytes.
  const std::vector<uint8_t> all = graph::trace_steps_pack(steps, 99);
  ASSERT_EQ(all.size(), 56u);
  // The second step starts at byte 28, so its first field runs from the low byte 0x88 there to the
  // high byte 0x11 at 35.
  EXPECT_EQ(all[28], 0x88);
  EXPECT_EQ(all[35], 0x11);
  EXPECT_EQ(all[55], 255);
  EXPECT_TRUE(graph::trace_steps_pack(steps, 0).empty());
}

}  // namespace
