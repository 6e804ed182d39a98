// The shard's attached pack: found at open, replaced by a build, and an
// earlier holder reading the pack it took while the path is rewritten.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "orvane_engine/src/graph/coloc_attach.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/graph/open_recoveries.hpp"
#include "orvane_engine/src/graph/pack_graph.hpp"
#include "orvane_engine/src/image/fold_adjacency.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"
#include "orvane_engine/tests/log_fixture.hpp"

namespace {

namespace graph = orvane_engine::graph;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace image = orvane_engine::image;
using fat_fixture::le;

std::vector<uint8_t> log_of(const std::vector<std::pair<uint64_t, uint64_t>>& edges) {
  log_fixture::LogBytes log;
  uint64_t id = 1;
  for (const auto& [s, d] : edges) {
    uint8_t* c = log.at(log.put(0x20, 0, 1, 1, id++));
    le(c + 16, s, 8);
    le(c + 24, d, 8);
    le(c + 32, 1, 8);
  }
  std::vector<uint8_t> b = log.bytes();
  b.resize(fat_fixture::page_up(b.size() + 64), 0);
  return b;
}

uint64_t edges_folded(const image::ImageList& list) {
  auto r = image::fold_adjacency(list, image::FoldRequest{});
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? r.value().edges_seen : 0;
}

class ColocAttachTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvane_engine::runtime::worker_pool_start();
    graph::install_open_recoveries();
  }
  void open() {
    auto r = opening::shard_open_with_env(dir.path("log"), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().text();
    engine = std::move(r.value());
  }
  void drop() {
    if (engine) lifecycle::shard_engine_drop(std::move(engine));
  }
  ~ColocAttachTest() override { drop(); }

  fat_fixture::TempDir dir;
  std::unique_ptr<store::ShardEngine> engine;
};

TEST_F(ColocAttachTest, FoundAtOpenReplacedByABuildAndHeldByEarlierReaders) {
  dir.write("log", log_of({{1, 2}, {1, 3}, {4, 1}}));
  open();
  EXPECT_EQ(graph::attached_pack(*engine), nullptr);
  auto built = graph::pack_graph(*engine);
  ASSERT_TRUE(built.ok()) << built.error().text();
  EXPECT_EQ(built.value(), 3u);
  auto first = graph::attached_pack(*engine);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->images.at(0).edges, 3u);
  drop();

  // The next open attaches the pack it finds, but cannot tell which log end
  // it covers, so the first build after it packs the log again.
  open();
  auto found = graph::attached_pack(*engine);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->images.at(0).edges, 3u);
  std::filesystem::remove(dir.path("log.coloc"));
  ASSERT_TRUE(graph::pack_graph(*engine).ok());
  EXPECT_TRUE(std::filesystem::exists(dir.path("log.coloc")));
  EXPECT_NE(graph::attached_pack(*engine), found);
  // Unchanged log: answered from the slot, no file written.
  std::filesystem::remove(dir.path("log.coloc"));
  ASSERT_TRUE(graph::pack_graph(*engine).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path("log.coloc")));
  // The pack taken before the rebuild still reads its own (removed) file.
  EXPECT_EQ(edges_folded(*found), 3u);
}

TEST_F(ColocAttachTest, AFatImageOrATornPackBesideTheLogIsNotAttached) {
  dir.write("log", log_of({{1, 2}}));
  fat_fixture::FatGraph g;
  g.n = 2;
  g.adj = {{1}, {}};
  dir.write("log.coloc", fat_fixture::write_image(g));
  open();
  EXPECT_EQ(graph::attached_pack(*engine), nullptr);
  EXPECT_FALSE(graph::coloc_attach(*engine, 0, true).ok());
  drop();
  std::vector<uint8_t> torn(4096, 0);
  torn[0] = 0x60;  // a pack whose build never finished
  le(torn.data() + 8, fat_fixture::be_text("KORVELF7"), 8);
  le(torn.data() + 56, 64, 8);
  dir.write("log.coloc", torn);
  open();
  EXPECT_EQ(graph::attached_pack(*engine), nullptr);
}

}  // namespace

// A pack of fewer pages than the log's edge pages counts as a compaction in
// `snapshot` and `janitor_extra`; one that saves nothing counts nothing.
TEST_F(ColocAttachTest, APackThatSavesPagesIsCounted) {
  namespace runtime = orvane_engine::runtime;
  using runtime::Snapshot;
  std::vector<std::pair<uint64_t, uint64_t>> edges;
  for (uint64_t k = 0; k < 640; ++k) edges.push_back({k % 4, 100 + k});
  dir.write("log", log_of(edges));  // ten pages of edges
  open();
  auto& passes = runtime::snapshot[Snapshot::kCompactionPasses];
  auto& records = runtime::snapshot[Snapshot::kRecordsRewritten];
  auto& saved = runtime::janitor_extra[runtime::JanitorExtra::kPagesSaved];
  const uint64_t passes0 = passes.load(), records0 = records.load(), saved0 = saved.load();
  ::unsetenv("KORVEL_EDGE8B");
  ASSERT_TRUE(graph::pack_graph(*engine).ok());
  // Four nodes and 80 blocks of eight destinations: 85 slots, two pages.
  EXPECT_EQ(passes.load() - passes0, 1u);
  EXPECT_EQ(records.load() - records0, 644u);
  EXPECT_EQ(runtime::snapshot[Snapshot::kLastPagesBefore].load(), 10u);
  EXPECT_EQ(runtime::snapshot[Snapshot::kLastPagesAfter].load(), 2u);
  EXPECT_EQ(saved.load() - saved0, 8u);
  EXPECT_GT(runtime::snapshot[Snapshot::kLastCompactionMs].load(), 1'600'000'000'000u);
}

TEST_F(ColocAttachTest, APackThatSavesNothingIsNotCounted) {
  namespace runtime = orvane_engine::runtime;
  dir.write("log", log_of({{1, 2}, {1, 3}}));  // one page in, one page out
  open();
  auto& passes = runtime::snapshot[runtime::Snapshot::kCompactionPasses];
  auto& saved = runtime::janitor_extra[runtime::JanitorExtra::kPagesSaved];
  const uint64_t passes0 = passes.load(), saved0 = saved.load();
  ASSERT_TRUE(graph::pack_graph(*engine).ok());
  EXPECT_EQ(passes.load(), passes0);
  EXPECT_EQ(saved.load(), saved0);
}
