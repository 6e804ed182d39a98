// The two recoveries every shard open runs, over files the test writes
// itself: the relocated-slot map from ".reloc" and ".img.reloc", and the
// adjacency heads of "{}.fat" with the respill of the log tail. Each case
// opens a real shard and checks the files on disk and the engine's state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/edge_id.hpp"
#include "orvane_engine/src/graph/open_recoveries.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/graph/reloc_open.hpp"
#include "orvane_engine/src/graph/respill.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace {

namespace graph = orvane_engine::graph;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using fat_fixture::le;

std::vector<uint8_t> read_file(const std::string& p) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// A log of node records (family 1) and edges, each page closed with pads.
struct Log {
  std::vector<uint8_t> bytes;
  uint64_t put(uint8_t kind, uint32_t gen, uint64_t id) {
    bytes.resize(bytes.size() + 64, 0);
    uint8_t* c = bytes.data() + bytes.size() - 64;
    c[0] = kind;
    le(c + 2, gen, 4);
    le(c + 8, id, 8);
    return bytes.size() - 64;
  }
  void edge(uint64_t s, uint64_t d, uint8_t kind = 0x20) {
    put(kind, 1, base::edge_id(s, d, 0));
    le(bytes.data() + bytes.size() - 64 + 16, s, 8);
    le(bytes.data() + bytes.size() - 64 + 24, d, 8);
  }
  uint64_t seal() {
    while (bytes.size() % 4096 != 0) {
      bytes.resize(bytes.size() + 64, 0);
      bytes[bytes.size() - 64 + 6] = 1;
    }
    return bytes.size();
  }
};

std::vector<uint8_t> reloc_file(const std::vector<std::pair<uint64_t, uint64_t>>& records) {
  std::vector<uint8_t> f(64 + 16 * records.size(), 0);
  std::memcpy(f.data(), "KRVLRELC", 8);
  le(f.data() + 8, 1, 8);
  for (size_t i = 0; i < records.size(); ++i) {
    le(f.data() + 64 + 16 * i, records[i].first, 8);
    le(f.data() + 72 + 16 * i, records[i].second, 8);
  }
  return f;
}

std::vector<uint8_t> superblock(uint64_t durable, uint64_t covered, uint64_t committed, uint64_t ranks) {
  std::vector<uint8_t> sb(64, 0);
  le(sb.data(), fat_fixture::be_text("KORVELSB"), 8);
  le(sb.data() + 8, 5, 4);
  le(sb.data() + 16, durable, 8);
  le(sb.data() + 40, covered, 8);
  le(sb.data() + 48, committed, 8);
  le(sb.data() + 56, ranks, 8);
  return sb;
}

class RecoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvane_engine::runtime::worker_pool_start();
    graph::install_open_recoveries();
  }
  std::string log_path() const { return dir.path("log"); }
  void open() {
    auto r = opening::shard_open_body(log_path(), false, std::nullopt, false, lifecycle::LockWait{});
    ASSERT_TRUE(r.ok()) << r.error().text();
    engine = std::move(r.value());
  }
  // Closes the shard and removes every file beside the log, so that the
  // next case starts from what it writes.
  void drop() {
    if (engine) lifecycle::shard_engine_drop(std::move(engine));
  }
  void close() {
    drop();
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(log_path()).parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("log.", 0) == 0 && name != "log.reloc" && name != "log.img.reloc") std::filesystem::remove(e.path());
    }
  }
  ~RecoveryTest() override { close(); }
  bool relocated(uint64_t off) { return engine->store->live.snapshot()->relocated(off); }
  graph::AdjHeadState state() {
    std::lock_guard l(engine->store->side_mutex);
    return {engine->store->side_values[0], engine->store->side_values[1], engine->store->side_values[2]};
  }

  fat_fixture::TempDir dir;
  std::unique_ptr<store::ShardEngine> engine;
};

TEST(RelocSamples, TwentyRecords) {
  EXPECT_EQ(graph::reloc_sample_indices(20), (std::vector<uint64_t>{0, 2, 5, 8, 10, 13, 16, 19}));
  EXPECT_EQ(graph::reloc_sample_indices(3), (std::vector<uint64_t>{0, 1, 2}));
}

// 20 ids, each written twice: at slot i and (relocated) at slot 64 + i.
Log relocated_log() {
  Log log;
  for (uint64_t i = 0; i < 64; ++i) log.put(0x10, 1, 1000 + i);
  for (uint64_t i = 0; i < 20; ++i) log.put(0x10, 2, 1000 + i);
  log.seal();
  return log;
}
std::vector<std::pair<uint64_t, uint64_t>> moves(size_t n) {
  std::vector<std::pair<uint64_t, uint64_t>> r;
  for (uint64_t i = 0; i < n; ++i) r.emplace_back(64 * i, 4096 + 64 * i);
  return r;
}

TEST_F(RecoveryTest, RelocationLogOutcomes) {
  dir.write("log", relocated_log().bytes);
  const std::string reloc = log_path() + ".reloc", snap = log_path() + ".img.reloc";
  // No files: nothing is created.
  open();
  EXPECT_FALSE(exists(reloc));
  EXPECT_FALSE(relocated(0));
  close();
  // A header alone: kept, an empty map.
  dir.write("log.reloc", reloc_file({}));
  open();
  EXPECT_EQ(read_file(reloc).size(), 64u);
  close();
  // An empty file: removed.
  dir.write("log.reloc", {});
  open();
  EXPECT_FALSE(exists(reloc));
  close();
  // 20 good records, a bad one (old = new) and a tail cut after 5 bytes:
  // rewritten without the two; the good ones marked, the bad one not.
  auto recs = moves(20);
  recs.insert(recs.begin() + 3, {64 * 30, 64 * 30});
  std::vector<uint8_t> f = reloc_file(recs);
  f.insert(f.end(), {1, 2, 3, 4, 5});
  dir.write("log.reloc", f);
  dir.write("log.img.reloc", std::vector<uint8_t>(100, 7));  // not a snapshot
  open();
  EXPECT_EQ(read_file(reloc), reloc_file(moves(20)));
  EXPECT_FALSE(exists(snap));
  EXPECT_FALSE(exists(log_path() + ".cmp.reloc"));
  for (uint64_t i = 0; i < 20; ++i) EXPECT_TRUE(relocated(64 * i)) << i;
  EXPECT_FALSE(relocated(64 * 30));
  EXPECT_FALSE(relocated(4096));
  close();
  // A record whose containers carry other ids: both files go, the map as built.
  auto wrong = moves(20);
  wrong[19] = {64 * 19, 4096 + 64 * 18};
  dir.write("log.reloc", reloc_file(wrong));
  dir.write("log.img.reloc", std::vector<uint8_t>(100, 7));
  open();
  EXPECT_FALSE(exists(reloc));
  EXPECT_FALSE(exists(snap));
  EXPECT_FALSE(relocated(0));
  close();
}

// The snapshot the checkpoint writes, by hand: it covers `covered` records.
std::vector<uint8_t> snapshot_file(const std::vector<std::pair<uint64_t, uint64_t>>& recs, size_t covered,
                                   uint64_t log_end) {
  std::vector<uint8_t> s(4096, 0);
  std::memcpy(s.data(), "KRVLRIMG", 8);
  le(s.data() + 8, 1, 8);
  le(s.data() + 16, 64 + 16 * covered, 8);
  le(s.data() + 24, recs[covered - 1].first, 8);
  le(s.data() + 32, recs[covered - 1].second, 8);
  le(s.data() + 40, log_end, 8);
  uint64_t mask = 0;
  for (size_t i = 0; i < covered; ++i) mask |= uint64_t{1} << ((recs[i].first >> 6) & 63);
  le(s.data() + 48, 1, 8);
  le(s.data() + 56, static_cast<uint64_t>(__builtin_popcountll(mask)), 8);
  std::vector<uint8_t> page(16, 0);
  le(page.data(), 0, 8);
  le(page.data() + 8, mask, 8);
  s.insert(s.end(), page.begin(), page.end());
  return s;
}

TEST_F(RecoveryTest, ASnapshotCoversTheLogAndItsTornTailIsCut) {
  dir.write("log", relocated_log().bytes);
  const auto recs = moves(20);
  std::vector<uint8_t> f = reloc_file(recs);
  f.insert(f.end(), {9, 9, 9, 9, 9});
  dir.write("log.reloc", f);
  dir.write("log.img.reloc", snapshot_file(recs, 10, 8192));
  open();
  EXPECT_EQ(read_file(log_path() + ".reloc"), reloc_file(recs));  // truncated, not rewritten
  EXPECT_TRUE(exists(log_path() + ".img.reloc"));
  for (uint64_t i = 0; i < 20; ++i) EXPECT_TRUE(relocated(64 * i)) << i;
  close();
  // A snapshot whose last covered record is not the log's: ignored, removed,
  // the log replayed from its start.
  auto other = recs;
  other[9].second += 64;
  dir.write("log.img.reloc", snapshot_file(other, 10, 8192));
  open();
  EXPECT_FALSE(exists(log_path() + ".img.reloc"));
  EXPECT_TRUE(relocated(64 * 5));
  close();
}

// A log shard's own image: ranks 0..7, rank 3 and rank 5 with 12 out-edges
// (overflow chains of generation 1), a rel value at a slot start that looks
// like an extent of rank 3.
struct Fixture {
  std::vector<uint8_t> image;
  fat_fixture::Layout L;
};
Fixture shard_image() {
  fat_fixture::FatGraph g;
  g.n = 8;
  g.adj.resize(8);
  g.rels.resize(8);
  for (uint32_t k = 0; k < 12; ++k) {
    g.adj[3].push_back(k % 8);
    g.adj[5].push_back(k % 8);
  }
  for (size_t k = 0; k < 12; ++k) g.rels[3].push_back(0);
  g.rels[3][0] = 0x0000000900000080ull;  // byte 0 0x80, generation 9 ...
  g.rels[3][1] = 3;                      // ... rank 3, next 0
  Fixture f;
  f.image = fat_fixture::write_image(g, &f.L);
  return f;
}

TEST_F(RecoveryTest, HeadsComeFromTheOverflowRegionOnly) {
  Log log;
  log.put(0x10, 1, 1);
  const uint64_t end = log.seal();
  dir.write("log", log.bytes);
  Fixture fx = shard_image();
  ASSERT_EQ(fx.L.rel % 64, 0u);
  dir.write("log.fat", fx.image);
  dir.write("log.sb", superblock(end, end, fx.image.size(), 8));
  open();
  auto heads = graph::adj_heads(*engine);
  ASSERT_TRUE(heads);
  EXPECT_EQ(heads->heads[3], fx.L.extent[3]);
  EXPECT_EQ(heads->heads[5], fx.L.extent[5]);
  EXPECT_EQ(heads->heads[0], 0u);
  EXPECT_EQ(state(), (graph::AdjHeadState{end, fx.image.size(), 8}));
  close();
}

TEST_F(RecoveryTest, RespillAppendsTheNewChains) {
  Log log;
  log.put(0x10, 1, 1);
  const uint64_t covered = log.seal();
  log.edge(5, 1);
  log.edge(5, 6);
  log.edge(5, 7);
  log.edge(9, 1);  // a source past the ranks is ignored
  const uint64_t end = log.seal();
  dir.write("log", log.bytes);
  Fixture fx = shard_image();
  // Rank 5's chain holds 0..7, 0..3: a new edge to 1 would name a dst twice,
  // so its image chain is cut to distinct destinations first.
  for (uint32_t k = 0; k < 10; ++k) le(fx.image.data() + fx.L.extent[5] + 20 + 4 * k, 10 + k, 4);
  le(fx.image.data() + fx.L.extent[5] + 64 + 20, 20, 4);
  le(fx.image.data() + fx.L.extent[5] + 64 + 24, 21, 4);
  dir.write("log.fat", fx.image);
  dir.write("log.sb", superblock(end, covered, fx.image.size(), 22));
  open();
  const uint64_t b = fx.image.size();
  EXPECT_EQ(state(), (graph::AdjHeadState{end, b + 4096, 22}));
  auto heads = graph::adj_heads(*engine);
  ASSERT_TRUE(heads);
  EXPECT_EQ(heads->heads[5], b);
  const std::vector<uint8_t> after = read_file(log_path() + ".fat");
  ASSERT_EQ(after.size(), b + 4096);
  const uint8_t* c = after.data() + b;
  EXPECT_EQ(c[0], 0x80);
  EXPECT_EQ(c[2], 2);  // generation old + 1
  EXPECT_EQ(c[6], 10);
  EXPECT_EQ(c[64 + 6], 5);  // 12 + 3 = 15 destinations
  uint32_t last = 0;
  std::memcpy(&last, c + 64 + 20 + 16, 4);
  EXPECT_EQ(last, 7u);
  EXPECT_EQ(after[b + 128 + 6], 1);  // padded with pads
  const std::vector<uint8_t> sb = read_file(log_path() + ".sb");
  uint64_t committed = 0;
  std::memcpy(&committed, sb.data() + 48, 8);
  EXPECT_EQ(committed, b + 4096);
  drop();
  // The next open finds the chain it appended and has nothing to replay.
  open();
  ASSERT_TRUE(graph::adj_heads(*engine));
  EXPECT_EQ(graph::adj_heads(*engine)->heads[5], b);
  EXPECT_EQ(read_file(log_path() + ".fat").size(), b + 4096);
  close();
}

TEST_F(RecoveryTest, RefusedTailsAndForeignFilesLeaveNoHeads) {
  Fixture fx = shard_image();
  struct Case {
    const char* name;
    bool tombstone, deleted, twice;
  };
  for (const Case& c : {Case{"tombstone", true, false, false}, Case{"deleted edge", false, true, false},
                        Case{"dst twice", false, false, true}}) {
    Log log;
    log.put(0x10, 1, 1);
    const uint64_t covered = log.seal();
    if (c.tombstone) log.put(0x01, 1, 77);
    if (c.deleted) log.edge(5, 1, 0x21);
    if (c.twice) log.edge(3, 2);  // rank 3's chain already holds 2
    const uint64_t end = log.seal();
    dir.write("log", log.bytes);
    dir.write("log.fat", fx.image);
    dir.write("log.sb", superblock(end, covered, fx.image.size(), 8));
    open();
    EXPECT_FALSE(graph::adj_heads(*engine)) << c.name;
    EXPECT_EQ(state(), (graph::AdjHeadState{})) << c.name;
    EXPECT_EQ(read_file(log_path() + ".fat").size(), fx.image.size()) << c.name;
    close();
  }
  // A file longer than the committed length that is an image of its own
  // (a rebuild), not a torn respill: left whole, no heads.
  Log log;
  log.put(0x10, 1, 1);
  const uint64_t end = log.seal();
  dir.write("log", log.bytes);
  dir.write("log.fat", fx.image);
  dir.write("log.sb", superblock(end, end, 4096, 8));
  open();
  EXPECT_EQ(read_file(log_path() + ".fat").size(), fx.image.size());
  EXPECT_FALSE(graph::adj_heads(*engine));
  close();
  // A torn respill tail (extents and pads past committed) is cut.
  std::vector<uint8_t> torn = fx.image;
  torn.resize(torn.size() + 4096, 0);
  for (size_t k = fx.image.size(); k < torn.size(); k += 64) torn[k + 6] = 1;
  torn[fx.image.size()] = 0x80;
  torn[fx.image.size() + 6] = 3;
  dir.write("log.fat", torn);
  dir.write("log.sb", superblock(end, end, fx.image.size(), 8));
  open();
  EXPECT_EQ(read_file(log_path() + ".fat").size(), fx.image.size());
  EXPECT_TRUE(graph::adj_heads(*engine)) << state().covered << " " << state().committed << " " << state().ranks;

  close();
  // committed 0 or off the slot grid: no heads, the file untouched.
  for (uint64_t committed : {uint64_t{0}, uint64_t{100}}) {
    dir.write("log.fat", fx.image);
    dir.write("log.sb", superblock(end, end, committed, 8));
    open();
    EXPECT_FALSE(graph::adj_heads(*engine));
    EXPECT_EQ(read_file(log_path() + ".fat").size(), fx.image.size());
    close();
  }
}

TEST_F(RecoveryTest, NewestCompleteChainWins) {
  Log log;
  log.put(0x10, 1, 1);
  const uint64_t end = log.seal();
  dir.write("log", log.bytes);
  Fixture fx = shard_image();
  // After the image: rank 6 gen 2 (complete), rank 6 gen 1 (older), rank 7
  // gen 2 whose second extent is missing.
  std::vector<uint8_t> img = fx.image;
  const uint64_t b = img.size();
  img.resize(b + 4096, 0);
  auto ext = [&](uint64_t at, uint32_t gen, uint32_t rank, uint64_t next) {
    uint8_t* c = img.data() + at;
    c[0] = 0x80;
    le(c + 2, gen, 4);
    c[6] = 1;
    le(c + 8, rank, 4);
    le(c + 12, next, 8);
  };
  ext(b, 2, 6, b + 64);
  ext(b + 64, 2, 6, 0);
  ext(b + 128, 1, 6, 0);
  ext(b + 192, 2, 7, b + 1024);
  dir.write("log.fat", img);
  dir.write("log.sb", superblock(end, end, img.size(), 8));
  open();
  auto heads = graph::adj_heads(*engine);
  ASSERT_TRUE(heads);
  EXPECT_EQ(heads->heads[6], b);
  EXPECT_EQ(heads->heads[7], 0u);
  close();
}

}  // namespace
