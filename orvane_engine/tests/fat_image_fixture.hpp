// Fat images for the graph tests, written by the test itself byte by byte
// from the image format (header, rank table, node table, rel region,
// overflow blocks, watermark rows and trailer), without the engine's code.
// A graph is given by rank: each rank's destination ranks and rel values.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_engine/tests/log_fixture.hpp"
#include "orvane_engine/tests/fresh_dir.hpp"

namespace fat_fixture {

using log_fixture::kPage;

using log_fixture::be_text;
using log_fixture::le;
inline uint64_t page_up(uint64_t x) { return (x + kPage - 1) / kPage * kPage; }

struct Row {
  uint64_t shard = 0, prefix_end = 0, identity = 0, dropped = 0;
};

struct FatGraph {
  uint64_t n = 0;
  std::vector<uint64_t> ids;               // the rank table; empty: none
  std::vector<std::vector<uint32_t>> adj;  // destination ranks per rank
  std::vector<std::vector<uint64_t>> rels; // rel per edge; empty lists: 0
  bool rel_flag = true;                    // header byte 1 bit 0
  std::vector<uint8_t> node_flags;         // extra flag bits per rank (bit 0: no live edges)
  std::vector<Row> rows;
  uint64_t placement = 0, second = 0;
  const char* trailer_magic = "KORVELW3";
};

// Where the writer put things, for tests that corrupt them.
struct Layout {
  uint64_t base = 64, rel = 0, overflow = 0, watermark = 0, length = 0;
  std::vector<uint64_t> extent;  // per rank, 0 for inline
};

inline std::vector<uint8_t> write_image(const FatGraph& g, Layout* out = nullptr) {
  Layout L;
  const bool ranked = !g.ids.empty();
  L.base = ranked ? page_up(64 + 8 * g.n) : 64;
  uint64_t edges = 0, blocks = 0;
  for (uint64_t r = 0; r < g.n; ++r) {
    const uint64_t d = r < g.adj.size() ? g.adj[r].size() : 0;
    edges += d;
    if (d >= 10) blocks += (d + 9) / 10;
  }
  L.rel = page_up(L.base + 64 * g.n);
  L.overflow = page_up(L.rel + 8 * edges);
  L.watermark = page_up(L.overflow + 64 * blocks);
  L.length = L.watermark + page_up(32 * g.rows.size() + 64);
  std::vector<uint8_t> f(L.length, 0);
  uint8_t* h = f.data();
  h[0] = ranked ? 0x65 : 0x61;
  h[1] = g.rel_flag ? 1 : 0;
  le(h + 2, 1, 4);
  le(h + 6, 1, 2);
  le(h + 8, be_text("KORVELF7"), 8);
  le(h + 16, g.n, 8);
  le(h + 24, L.overflow, 8);
  le(h + 32, edges, 8);
  le(h + 40, 1, 8);
  le(h + 56, 64, 8);
  for (uint64_t r = 0; r < g.ids.size(); ++r) le(f.data() + 64 + 8 * r, g.ids[r], 8);
  uint64_t ordinal = 0, next_block = L.overflow;
  L.extent.assign(g.n, 0);
  for (uint64_t r = 0; r < g.n; ++r) {
    static const std::vector<uint32_t> none;
    const std::vector<uint32_t>& a = r < g.adj.size() ? g.adj[r] : none;
    uint8_t* c = f.data() + L.base + 64 * r;
    c[0] = 0x70;
    c[1] = r < g.node_flags.size() ? g.node_flags[r] : 0;
    le(c + 2, 1, 4);
    c[7] = static_cast<uint8_t>(ordinal >> 32);
    le(c + 8, r, 4);
    le(c + 12, a.size(), 4);
    le(c + 60, ordinal & 0xFFFFFFFF, 4);
    for (size_t k = 0; k < a.size(); ++k) {
      const uint64_t rel = r < g.rels.size() && k < g.rels[r].size() ? g.rels[r][k] : 0;
      le(f.data() + L.rel + 8 * (ordinal + k), rel, 8);
    }
    if (a.size() <= 9) {
      c[6] = static_cast<uint8_t>(a.size());
      for (size_t k = 0; k < a.size(); ++k) le(c + 24 + 4 * k, a[k], 4);
    } else {
      c[1] |= 0x02;
      le(c + 16, next_block, 8);
      L.extent[r] = next_block;
      const uint64_t nb = (a.size() + 9) / 10;
      for (uint64_t j = 0; j < nb; ++j) {
        uint8_t* b = f.data() + next_block;
        const uint64_t take = std::min<uint64_t>(10, a.size() - 10 * j);
        b[0] = 0x80;
        le(b + 2, 1, 4);
        le(b + 6, take, 2);
        le(b + 8, r, 4);
        le(b + 12, j + 1 < nb ? next_block + 64 : 0, 8);
        for (uint64_t k = 0; k < take; ++k) le(b + 20 + 4 * k, a[10 * j + k], 4);
        next_block += 64;
      }
    }
    ordinal += a.size();
  }
  for (size_t i = 0; i < g.rows.size(); ++i) {
    uint8_t* w = f.data() + L.watermark + 32 * i;
    le(w, g.rows[i].shard, 8);
    le(w + 8, g.rows[i].prefix_end, 8);
    le(w + 16, g.rows[i].identity, 8);
    le(w + 24, g.rows[i].dropped, 8);
  }
  uint8_t* t = f.data() + L.length - 64;
  t[0] = 0x60;
  le(t + 6, 1, 2);
  le(t + 8, be_text(g.trailer_magic), 8);
  le(t + 16, g.rows.size(), 8);
  le(t + 24, g.second, 8);
  le(t + 32, g.placement, 8);
  le(t + 40, L.watermark, 8);
  le(t + 56, 64, 8);
  if (out != nullptr) *out = L;
  return f;
}

// A temp directory (on a file system that takes O_DIRECT), removed at the end.
class TempDir {
 public:
  TempDir() {
    dir_ = test_dirs::fresh_temp_dir("fat_graph_test");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string p = path(name);
    const int w = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(w, 0);
    EXPECT_EQ(::write(w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(w);
    return p;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace fat_fixture
