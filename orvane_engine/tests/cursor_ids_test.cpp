// The ids a cursor call answers, ascending and distinct, whether the ids of
// the call lie close together (read back from a bitmap of their range) or
// far apart (sorted), across the bounds between the two.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orvane_engine/src/ingest/edgelist/edgelist_cursor.hpp"

namespace orvane_engine::ingest {
namespace {

std::vector<uint64_t> distinct_sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Every call's ids against the distinct sources of the lines it handed out.
void check(const std::vector<uint64_t>& sources, uint64_t per_call, const std::string& name) {
  std::string text;
  for (uint64_t s : sources) text += std::to_string(s) + " 1\n";
  const std::string path = testing::TempDir() + "cursor_ids_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  auto c = EdgelistCursor::open(path, 1u << 20, false, std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error();
  std::vector<uint8_t> edges;
  std::vector<uint64_t> ids;
  size_t at = 0;
  while (true) {
    base::Result<uint64_t> n = c.value()->next_edges(per_call, edges, ids);
    ASSERT_TRUE(n.ok()) << n.error();
    if (n.value() == 0) break;
    const std::vector<uint64_t> want(sources.begin() + static_cast<ptrdiff_t>(at),
                                     sources.begin() + static_cast<ptrdiff_t>(at + n.value()));
    ASSERT_EQ(ids, distinct_sorted(want)) << name << " at edge " << at;
    at += n.value();
  }
  EXPECT_EQ(at, sources.size());
  std::remove(path.c_str());
}

TEST(CursorIds, CloseTogetherFarApartAndAtTheBounds) {
  std::mt19937_64 rng(5);
  const uint64_t n = 20000;
  struct Case {
    const char* name;
    uint64_t base, span;
  };
  const Case cases[] = {
      {"dense", 1, 1000},
      {"range", 1, 4000000},
      {"high", UINT64_MAX - 5000000, 5000000},
      {"zero", 0, 300},
      {"wide", 0, UINT64_MAX},
      {"edge_of_bitmap", 1000, 2048 * 256},
  };
  for (const Case& k : cases) {
    std::vector<uint64_t> sources;
    for (uint64_t i = 0; i < n; ++i) sources.push_back(k.base + (k.span == UINT64_MAX ? rng() : rng() % (k.span + 1)));
    // The ends of the span are in every call of the last case.
    if (std::string(k.name) == "edge_of_bitmap") {
      for (uint64_t i = 0; i < n; i += 1000) sources[i] = k.base, sources[i + 1] = k.base + k.span;
    }
    for (uint64_t per_call : {uint64_t{300}, uint64_t{2048}, uint64_t{65536}}) check(sources, per_call, k.name);
  }
}

// The ids of one call straight, over the pool's widths and across the sizes
// where the map is split among workers: every shape against a plain sort,
// called one after another so that a word one call left set would show in
// the next.
TEST(CursorIds, SplitMapMatchesASortAtEveryWidth) {
  std::mt19937_64 rng(11);
  struct Shape {
    const char* name;
    uint64_t base, span;
  };
  const Shape shapes[] = {
      {"dense", 1, 1000},         {"range", 1, 4000000},         {"high", UINT64_MAX - (1u << 24), 1u << 24},
      {"one_id", 77, 0},          {"wide", 0, UINT64_MAX},       {"word_seams", 64 * 1000 - 1, 64 * 3},
  };
  const size_t sizes[] = {255, 256, 8191, 8192, 16383, 16384, 16385, 65536, 100003};
  const uint64_t widths[] = {1, 2, 3, 8, 15, 64};
  for (const Shape& k : shapes) {
    for (size_t n : sizes) {
      std::vector<uint64_t> ids(n);
      for (uint64_t& v : ids) v = k.base + (k.span == UINT64_MAX ? rng() : rng() % (k.span + 1));
      // Both ends of the span, so the map's first and last words are set.
      ids[n / 2] = k.base;
      ids[n - 1] = k.span == UINT64_MAX ? UINT64_MAX : k.base + k.span;
      const std::vector<uint64_t> want = distinct_sorted(ids);
      for (uint64_t w : widths) {
        std::vector<uint64_t> got = ids;
        sort_unique_ids(got, w);
        ASSERT_EQ(got, want) << k.name << " n=" << n << " width=" << w;
      }
    }
  }
}

}  // namespace
}  // namespace orvane_engine::ingest
