// The colocated pack against a pack the test writes itself from the format:
// node groups in rank order, the newest copy of a repeated edge, EDGE8B's
// destination blocks, the dense and sparse index, and the empty log.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "base/src/edge_id.hpp"
#include "orvane_engine/src/fatnode/fat_build_seam.hpp"
#include "orvane_engine/src/image/pack_build.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace image = orvane_engine::image;
namespace fatnode = orvane_engine::fatnode;
namespace runtime = orvane_engine::runtime;
using fat_fixture::le;

namespace {

struct E {
  uint64_t id, src, dst, rel;
  uint8_t tag = 0;  // payload byte 40
};

std::vector<uint8_t> log_of(const std::vector<E>& edges, const std::vector<std::pair<uint64_t, uint32_t>>& tombs = {}) {
  log_fixture::LogBytes log;
  for (const auto& [id, gen] : tombs) log.edge_tombstone(id, gen);
  for (const E& e : edges) {
    uint8_t* c = log.at(log.put(0x20, 0, 1, 1, e.id));
    le(c + 16, e.src, 8);
    le(c + 24, e.dst, 8);
    le(c + 32, e.rel, 8);
    c[40] = e.tag;
  }
  std::vector<uint8_t> b = log.bytes();
  b.resize(fat_fixture::page_up(b.size() + 64), 0);
  return b;
}

// The model: live edges grouped by source, the last copy of each (dst, rel)
// kept, in ascending (dst, rel).
std::vector<uint8_t> model(const std::vector<E>& live, bool edge8b, uint64_t ranks) {
  std::map<uint64_t, std::map<std::pair<uint64_t, uint64_t>, uint8_t>> nodes;
  for (const E& e : live) nodes[e.src][{e.dst, e.rel}] = e.tag;
  std::vector<uint8_t> f(64, 0);
  std::vector<std::pair<uint64_t, uint64_t>> places;
  uint64_t edges = 0;
  auto slot = [&]() {
    f.resize(f.size() + 64, 0);
    return f.size() / 64 - 1;
  };
  for (const auto& [src, out] : nodes) {
    const uint64_t s = slot();
    places.emplace_back(src, s);
    uint8_t* c = f.data() + 64 * s;
    c[0] = 0x10;
    le(c + 2, 1, 4);
    le(c + 6, 1, 2);
    le(c + 8, src, 8);
    le(c + 24, out.size(), 8);
    size_t k = 0;
    for (const auto& [key, tag] : out) {
      if (edge8b) {
        if (k % 8 == 0) slot();
        le(f.data() + f.size() - 64 + 8 * (k % 8), key.first, 8);
      } else {
        const uint64_t es = slot();
        uint8_t* ec = f.data() + 64 * es;
        ec[0] = 0x20;
        le(ec + 2, 1, 4);
        le(ec + 6, 1, 2);
        le(ec + 8, base::edge_id(src, key.first, key.second), 8);
        le(ec + 16, src, 8);
        le(ec + 24, key.first, 8);
        le(ec + 32, key.second, 8);
        ec[40] = tag;
      }
      ++k;
    }
    edges += out.size();
  }
  const uint64_t x = fat_fixture::page_up(f.size());
  f.resize(x, 0);
  const bool sparse = ranks > 4 * nodes.size() + 1024;
  if (sparse) {
    for (const auto& [r, s] : places) {
      f.resize(f.size() + 16, 0);
      le(f.data() + f.size() - 16, r, 8);
      le(f.data() + f.size() - 8, s, 8);
    }
  } else {
    f.resize(x + 8 * ranks, 0);
    for (const auto& [r, s] : places) le(f.data() + x + 8 * r, s, 8);
  }
  uint8_t* h = f.data();
  h[0] = 0x61 | (edge8b ? 0x02 : 0) | (sparse ? 0x08 : 0);
  le(h + 2, 1, 4);
  le(h + 6, 1, 2);
  le(h + 8, fat_fixture::be_text("KORVELF7"), 8);
  le(h + 16, nodes.size(), 8);
  le(h + 24, x, 8);
  le(h + 32, edges, 8);
  le(h + 40, 1, 8);
  le(h + 56, 64, 8);
  return f;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out(std::filesystem::file_size(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  ::close(fd);
  return out;
}

image::PackFigures pack(const std::string& log, bool edge8b) {
  if (edge8b) {
    ::unsetenv("KORVEL_EDGE8B");
  } else {
    ::setenv("KORVEL_EDGE8B", "0", 1);
  }
  auto live = fatnode::log_liveness(log);
  auto r = image::pack_build(log, log + ".coloc", 1, *live);
  ::unsetenv("KORVEL_EDGE8B");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? r.value() : image::PackFigures{};
}

}  // namespace

// Degree 9 (EDGE8B: a node and two blocks), a later copy whose payload
// wins, an edge killed by an earlier tombstone of higher generation, and a
// group that runs across slot 63 into the next page; both edge forms.
TEST(PackBuild, PackEqualsTheModel) {
  std::vector<E> edges, live;
  uint64_t id = 1;
  for (uint64_t k = 0; k < 9; ++k) edges.push_back({id++, 2, 100 + k, 1, 1});
  edges.push_back({id++, 0, 5, 7, 1});
  edges.push_back({id++, 0, 5, 7, 2});  // the later copy: payload 2
  edges.push_back({500, 0, 6, 1, 0});   // dead: tombstone 500 at generation 9
  for (uint64_t k = 0; k < 70; ++k) edges.push_back({id++, 9, k, 0, 3});
  for (const E& e : edges) {
    if (e.id != 500) live.push_back(e);
  }
  for (bool edge8b : {false, true}) {
    SCOPED_TRACE(edge8b);
    fat_fixture::TempDir dir;
    const std::string log = dir.write("log", log_of(edges, {{500, 9}}));
    auto& dropped = runtime::edge_index_extra[runtime::EdgeIndexExtra::kDuplicatesDropped];
    const uint64_t dropped_before = dropped.load();
    const image::PackFigures f = pack(log, edge8b);
    EXPECT_EQ(read_file(log + ".coloc"), model(live, edge8b, 10));
    EXPECT_EQ(f.edges, 9u + 1 + 70);
    EXPECT_EQ(f.duplicates, 1u);
    EXPECT_EQ(dropped.load() - dropped_before, 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(log).parent_path()),
                            std::filesystem::directory_iterator{}),
              2);  // the log and its pack, no scratch file
  }
}

// 10 of 10 ranks: a dense index; 2 of 2,000: sparse pairs and 0x69.
TEST(PackBuild, DenseAndSparseIndex) {
  struct Case {
    std::vector<E> edges;
    uint64_t ranks;
    uint8_t byte0;
  };
  std::vector<E> dense;
  for (uint64_t s = 0; s < 10; ++s) dense.push_back({s + 1, s, 1, 0});
  const std::vector<Case> cases = {{dense, 10, 0x61}, {{{1, 0, 1, 0}, {2, 1999, 3, 0}}, 2000, 0x69}};
  for (const Case& c : cases) {
    fat_fixture::TempDir dir;
    const std::string log = dir.write("log", log_of(c.edges));
    pack(log, false);
    const std::vector<uint8_t> got = read_file(log + ".coloc");
    EXPECT_EQ(got, model(c.edges, false, c.ranks));
    EXPECT_EQ(got[0], c.byte0);
  }
}

// An empty log: one page, header only, no edge.
TEST(PackBuild, EmptyLogIsOnePage) {
  fat_fixture::TempDir dir;
  const std::string log = dir.write("log", std::vector<uint8_t>(4096, 0));
  const image::PackFigures f = pack(log, true);
  EXPECT_EQ(f.edges, 0u);
  const std::vector<uint8_t> got = read_file(log + ".coloc");
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got[0], 0x63);
  EXPECT_EQ(got[24], 0x00);
  EXPECT_EQ(got[25], 0x10);  // the index at 4096
}

// Sources of two residues under stride 4 are refused and leave no file.
TEST(PackBuild, MixedResiduesAreRefused) {
  fat_fixture::TempDir dir;
  const std::string log = dir.write("log", log_of({{1, 5, 1, 0}, {2, 9, 1, 0}, {3, 6, 1, 0}}));
  auto live = fatnode::log_liveness(log);
  auto r = image::pack_build(log, log + ".coloc", 4, *live);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "coloc source log mixes shard residues: src=6 src%4=2 != established shard_index=1 (a shard log must "
            "hold ONE residue class)");
  EXPECT_FALSE(std::filesystem::exists(log + ".coloc"));
}

// A merge window of 4000 bytes sends nodes 0 (300 edges, 50 repeats) and 3
// (200 edges) through the super-hub runs: the pack is the in-memory one in
// both edge forms, log order kept; a node whose copies all name one
// destination is refused by name and leaves no file.
TEST(PackBuild, SuperHubGivesTheInMemoryBytes) {
  std::vector<E> edges;
  uint64_t id = 1;
  for (uint64_t k = 0; k < 300; ++k) edges.push_back({id++, 0, (k * 37) % 250, k % 5, static_cast<uint8_t>(k)});
  for (uint64_t k = 0; k < 200; ++k) edges.push_back({id++, 3, 900 - k * 4, 0, 1});
  for (uint64_t s = 4; s < 10; ++s) edges.push_back({id++, s, s + 1, 0, 2});
  fat_fixture::TempDir dir;
  const std::string log = dir.write("log", log_of(edges));
  for (bool edge8b : {false, true}) {
    SCOPED_TRACE(edge8b);
    std::vector<std::vector<uint8_t>> packs;
    for (uint64_t window : {0u, 4000u}) {
      if (edge8b) {
        ::unsetenv("KORVEL_EDGE8B");
      } else {
        ::setenv("KORVEL_EDGE8B", "0", 1);
      }
      auto live = fatnode::log_liveness(log);
      auto r = image::pack_build(log, log + ".coloc", 1, *live, window);
      ::unsetenv("KORVEL_EDGE8B");
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r.value().duplicates, 50u);
      EXPECT_EQ(r.value().edges, 250u + 200 + 6);
      packs.push_back(read_file(log + ".coloc"));
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("")),
                              std::filesystem::directory_iterator{}),
                2);
    }
    EXPECT_EQ(packs[0], packs[1]);
    // Node 0 keeps k = 50 .. 299 in log order (k < 50 have later copies):
    // its first edge is k = 50, dst 100.
    const uint8_t* first = packs[1].data() + 128;
    uint64_t dst = 0;
    std::memcpy(&dst, first + (edge8b ? 0 : 24), 8);
    EXPECT_EQ(dst, 100u);
    if (!edge8b) {
      EXPECT_EQ(first[40], 50);
    }
  }

  fat_fixture::TempDir one;
  std::vector<E> same;
  for (uint64_t k = 0; k < 200; ++k) same.push_back({k + 1, 0, 7, k % 2});
  const std::string hub_log = one.write("log", log_of(same));
  auto live = fatnode::log_liveness(hub_log);
  auto r = image::pack_build(hub_log, hub_log + ".coloc", 1, *live, 4000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "coloc build: super-hub rank 0 holds 200 records to ONE dst 7 (past the 4000 B window: its same-id copies "
            "cannot be judged in bounded RAM; refused by name, never emitted with its copies)");
  EXPECT_FALSE(std::filesystem::exists(hub_log + ".coloc"));
}

// The spill kept by the first pass (a budget of at least five times the log),
// the spill held in memory by a second pass (a budget of 160 bytes an edge),
// and the partition files (less) give the same pack, byte for byte, on a
// table of logs: with and without tombstones, one rank and every rank,
// repeated edges across partitions, edges skewed to a few low ranks. Where
// every partition holds several ranks it is the model's pack (a partition of
// one rank keeps its edges in log order, as its super-hub merge would).
TEST(PackBuild, EveryWayOfHoldingTheSpillGivesOnePack) {
  struct Case {
    const char* name;
    uint64_t edges, ranks;
    bool skewed, repeats, tombstone;
  };
  const Case cases[] = {
      {"one edge", 1, 1, false, false, false},
      {"one rank", 600, 1, false, true, false},
      {"spread", 3000, 2500, false, false, false},
      {"spread, repeats", 3000, 700, false, true, false},
      {"skewed", 4000, 3000, true, false, false},
      {"skewed, repeats, tombstone", 4000, 900, true, true, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<E> edges, live;
    uint64_t s = 12345 + t.edges;
    auto next = [&]() {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      return s >> 17;
    };
    for (uint64_t k = 0; k < t.edges; ++k) {
      uint64_t src = next() % t.ranks;
      if (t.skewed) src = src * src / t.ranks * src / t.ranks;
      const uint64_t dst = t.repeats ? next() % 40 : next() % 100000;
      edges.push_back({k + 1, src, dst, t.repeats ? next() % 2 : 0, static_cast<uint8_t>(k)});
    }
    // A tombstone of higher generation kills edge 3500 (no node has its id).
    for (const E& e : edges) {
      if (!t.tombstone || e.id != 3500) live.push_back(e);
    }
    uint64_t largest = 0;
    for (const E& e : live) largest = std::max(largest, e.src);
    fat_fixture::TempDir dir;
    std::vector<std::pair<uint64_t, uint32_t>> tombs;
    if (t.tombstone) tombs.push_back({3500, 9});
    const std::string log = dir.write("log", log_of(edges, tombs));
    const uint64_t log_bytes = std::filesystem::file_size(log);
    for (bool edge8b : {false, true}) {
      SCOPED_TRACE(edge8b);
      const std::vector<uint8_t> sorted = model(live, edge8b, largest + 1);
      std::vector<std::vector<uint8_t>> packs;
      for (uint64_t window : {40 * t.edges + 4000, 200 * t.edges, 8 * log_bytes}) {
        SCOPED_TRACE(window);
        if (edge8b) {
          ::unsetenv("KORVEL_EDGE8B");
        } else {
          ::setenv("KORVEL_EDGE8B", "0", 1);
        }
        auto judge = fatnode::log_liveness(log);
        auto r = image::pack_build(log, log + ".coloc", 1, *judge, window);
        ::unsetenv("KORVEL_EDGE8B");
        ASSERT_TRUE(r.ok()) << r.error().text();
        packs.push_back(read_file(log + ".coloc"));
        EXPECT_EQ(packs.back(), packs.front());
        if (!t.skewed && t.ranks > 1) {
          EXPECT_EQ(packs.back(), sorted);
        }
        uint64_t model_edges = 0;
        std::memcpy(&model_edges, sorted.data() + 32, 8);
        EXPECT_EQ(r.value().edges, model_edges);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("")), std::filesystem::directory_iterator{}),
                  2);
      }
    }
  }
}
