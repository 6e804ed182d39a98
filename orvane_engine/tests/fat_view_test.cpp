// The fat view of a log shard over a builder of the test's own (the fat
// image build is not part of this library yet): built once while the log
// stands, rebuilt when its durable end moves, an old view readable until its
// last reader lets go, one view left by concurrent rebuilds, and no scratch
// file left by a failed build.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_engine/src/fatnode/fat_build_seam.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/fatnode/fat_open.hpp"
#include "orvane_engine/src/fatnode/fat_view.hpp"
#include "orvane_engine/src/graph/out_edges.hpp"
#include "orvane_engine/src/graph/traverse.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace {

namespace graph = orvane_engine::graph;
namespace fatnode = orvane_engine::fatnode;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;

std::atomic<int> g_builds{0};
std::atomic<bool> g_fail{false};

// Every edge container (kind 0x20) of the log as src -> dst, ids as ranks.
orvane_engine::io::IoStatus test_build(std::span<const std::string> sources, const std::string& dest, uint64_t,
                                       uint64_t) {
  g_builds.fetch_add(1);
  std::vector<uint8_t> log;
  {
    FILE* f = std::fopen(sources[0].c_str(), "rb");
    uint8_t buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) log.insert(log.end(), buf, buf + n);
    std::fclose(f);
  }
  fat_fixture::FatGraph g;
  g.n = 32;
  g.adj.resize(32);
  for (size_t at = 0; at + 64 <= log.size(); at += 64) {
    const uint8_t* c = log.data() + at;
    if (c[0] != 0x20) continue;
    g.adj[c[16] % 32].push_back(c[24] % 32);
  }
  const std::vector<uint8_t> bytes = fat_fixture::write_image(g);
  const int w = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (g_fail.load()) {
    (void)::write(w, bytes.data(), 100);
    ::close(w);
    return orvane_engine::io::IoError::msg("test build: refused");
  }
  (void)::write(w, bytes.data(), bytes.size());
  ::close(w);
  return {};
}

std::vector<uint8_t> log_with_edges(const std::vector<std::pair<uint8_t, uint8_t>>& edges) {
  std::vector<uint8_t> b;
  for (auto [s, d] : edges) {
    b.resize(b.size() + 64, 0);
    uint8_t* c = b.data() + b.size() - 64;
    c[0] = 0x20;
    c[2] = 1;
    c[8] = static_cast<uint8_t>(s * 37 + d);
    c[16] = s;
    c[24] = d;
  }
  while (b.size() % 4096 != 0) {
    b.resize(b.size() + 64, 0);
    b[b.size() - 64 + 6] = 1;
  }
  return b;
}

class FatViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { orvane_engine::runtime::worker_pool_start(); }
  void SetUp() override {
    fatnode::install_fat_build(test_build);
    g_builds = 0;
    g_fail = false;
    dir.write("log", log_with_edges({{1, 2}, {2, 3}}));
    auto r = opening::shard_open_body(dir.path("log"), false, std::nullopt, false, lifecycle::LockWait{});
    ASSERT_TRUE(r.ok()) << r.error().text();
    engine = std::move(r.value());
  }
  void TearDown() override {
    lifecycle::shard_engine_drop(std::move(engine));
    fatnode::install_fat_build(nullptr);
  }
  size_t scratch_files() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir.path("log")).parent_path())) {
      if (e.path().filename().string().find(".fat.") != std::string::npos) ++n;
    }
    return n;
  }

  fat_fixture::TempDir dir;
  std::unique_ptr<store::ShardEngine> engine;
};

TEST_F(FatViewTest, BuiltOnceThenRebuiltWhenTheLogMoves) {
  EXPECT_EQ(fatnode::fat_view_refresh(*engine).value(), true);
  EXPECT_EQ(fatnode::fat_view_refresh(*engine).value(), false);
  EXPECT_EQ(g_builds.load(), 1);
  auto n = graph::neighbours(*engine, 1);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(n.value(), (std::vector<uint64_t>{2}));
  EXPECT_EQ(g_builds.load(), 1);
  auto old = fatnode::fat_view_ensure(*engine).value();
  EXPECT_EQ(scratch_files(), 1u);

  // The log moves on: the next reader builds a new view; the old reader
  // still reads its image, whose file goes when it lets go.
  dir.write("log", log_with_edges({{1, 2}, {2, 3}, {1, 5}}));
  engine->durable_end.store(engine->durable_end.load() + 4096);
  auto fresh = fatnode::fat_view_ensure(*engine).value();
  EXPECT_NE(fresh.get(), old.get());
  EXPECT_EQ(g_builds.load(), 2);
  EXPECT_EQ(scratch_files(), 2u);
  auto r = graph::reachable_fatnode(*old->store, 1, 2, 10, 0);
  EXPECT_EQ(r.value(), (std::vector<uint64_t>{1, 2, 3}));
  old.reset();
  EXPECT_EQ(scratch_files(), 1u);
  EXPECT_EQ(graph::neighbours(*engine, 1).value(), (std::vector<uint64_t>{2, 5}));
  fresh.reset();
  EXPECT_EQ(scratch_files(), 1u);  // the slot's own reference keeps it
}

TEST_F(FatViewTest, ConcurrentRebuildsLeaveOneView) {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<fatnode::FatView>> got(6);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = fatnode::fat_view_ensure(*engine).value(); });
  }
  for (auto& t : threads) t.join();
  got.clear();
  EXPECT_EQ(scratch_files(), 1u);
  EXPECT_EQ(fatnode::fat_view_refresh(*engine).value(), false);
}

TEST_F(FatViewTest, AFailedBuildLeavesNoFileAndKeepsTheView) {
  ASSERT_TRUE(fatnode::fat_view_refresh(*engine).value());
  engine->durable_end.store(engine->durable_end.load() + 4096);
  g_fail = true;
  auto r = fatnode::fat_view_ensure(*engine);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "test build: refused");
  EXPECT_EQ(scratch_files(), 1u);
  auto w = graph::walk_log_batched(*engine, std::vector<uint64_t>{1}, 5, 0);
  EXPECT_FALSE(w.ok());
  // Without the test's builder the view is the image room's build of the log.
  fatnode::install_fat_build(nullptr);
  auto real = fatnode::fat_view_ensure(*engine);
  ASSERT_TRUE(real.ok()) << real.error().text();
  EXPECT_EQ(scratch_files(), 1u);
}

// A view no reader shares is dropped once: its scratch file and store go,
// and a second drop (or the destructor after it) touches no file.
TEST_F(FatViewTest, ADropReleasesTheViewOnce) {
  fat_fixture::FatGraph g;
  g.n = 4;
  g.adj = {{1}, {2}, {}, {}};
  const std::string img = dir.write("log.fat.1.run", fat_fixture::write_image(g));
  auto store = fatnode::open_fatnode(img);
  ASSERT_TRUE(store.ok()) << store.error().text();
  fatnode::FatView view(std::move(store.value()), img);
  fatnode::fat_view_drop(view);
  EXPECT_FALSE(std::filesystem::exists(img));
  EXPECT_EQ(view.store, nullptr);
  EXPECT_TRUE(view.scratch_path.empty());
  dir.write("log.fat.1.run", fat_fixture::write_image(g));  // a later file at the same name
  fatnode::fat_view_drop(view);
  EXPECT_TRUE(std::filesystem::exists(img));
}

TEST(FatViewPath, SpillRunPaths) {
  const std::string a = fatnode::spill_run_path("/x/log.run", "fat");
  const std::string b = fatnode::spill_run_path("/x/log.run", "fat");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("/x/log.fat." + std::to_string(::getpid()) + ".", 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 4), ".run");
}

}  // namespace
