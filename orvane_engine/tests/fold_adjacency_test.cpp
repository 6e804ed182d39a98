// The adjacency fold over packs large enough that several readers share
// each one, in both edge forms and both index forms, against a model the
// test computes from the edge list itself: degree tops, components with the
// sweep count of label propagation, PageRank by the plain recurrence,
// triangles by brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane_engine/src/fatnode/fat_build_seam.hpp"
#include "orvane_engine/src/image/fold_adjacency.hpp"
#include "orvane_engine/src/image/fold_csr.hpp"
#include "orvane_engine/src/image/fold_pass.hpp"
#include "orvane_engine/src/image/image_list.hpp"
#include "orvane_engine/src/image/pack_build.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"
#include "orvane_engine/tests/log_fixture.hpp"

namespace image = orvane_engine::image;
namespace fatnode = orvane_engine::fatnode;
using fat_fixture::le;

namespace {

using Edge = std::pair<uint64_t, uint64_t>;
using Top = std::vector<std::pair<uint64_t, uint64_t>>;

// Skewed sources (hubs at low ids), repeats, both directions and self-loops;
// ids multiplied by `spread` (8 gives the pack a sparse index).
std::vector<Edge> random_edges(uint64_t m, uint64_t nodes, uint64_t spread, uint64_t seed) {
  std::vector<Edge> e;
  for (uint64_t i = 0; i < m; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(seed >> 11) / static_cast<double>(1ull << 53);
    const uint64_t s = static_cast<uint64_t>(static_cast<double>(nodes) * u * u);
    const uint64_t d = (seed >> 20) % (i % 97 == 0 ? 64 : nodes);  // a dense core makes triangles
    e.emplace_back(s * spread, d * spread);
    if (i % 1000 == 0) e.emplace_back(d * spread, s * spread);
  }
  e.emplace_back(5 * spread, 5 * spread);
  return e;
}

std::string pack_of(const fat_fixture::TempDir& dir, const std::string& name, const std::vector<Edge>& edges,
                    bool edge8b) {
  log_fixture::LogBytes log;
  uint64_t id = 1;
  for (const auto& [s, d] : edges) {
    uint8_t* c = log.at(log.put(0x20, 0, 1, 1, id));
    le(c + 16, s, 8);
    le(c + 24, d, 8);
    le(c + 32, id, 8);  // every edge its own rel: the pack keeps repeats
    ++id;
  }
  std::vector<uint8_t> b = log.bytes();
  b.resize(fat_fixture::page_up(b.size() + 64), 0);
  const std::string path = dir.write(name, b);
  if (edge8b) {
    ::unsetenv("KORVEL_EDGE8B");
  } else {
    ::setenv("KORVEL_EDGE8B", "0", 1);
  }
  auto live = fatnode::log_liveness(path);
  auto r = image::pack_build(path, path + ".coloc", 1, *live);
  ::unsetenv("KORVEL_EDGE8B");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return path + ".coloc";
}

struct Model {
  uint64_t present = 0, components = 0, largest = 0, triangles = 0;
  uint32_t sweeps = 0;
  Top degree, degree_out;
  std::map<uint64_t, double> rank;
};

Top best(std::vector<std::pair<uint64_t, uint64_t>> v, size_t keep) {
  std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  if (v.size() > keep) v.resize(keep);
  return v;
}

Model model_of(const std::vector<Edge>& edges, uint32_t iterations, double damping) {
  Model m;
  std::map<uint64_t, uint64_t> deg, out;
  std::set<uint64_t> ids;
  for (const auto& [s, d] : edges) {
    ids.insert(s);
    ids.insert(d);
    ++deg[s];
    ++deg[d];
    ++out[s];
  }
  m.present = ids.size();
  std::vector<std::pair<uint64_t, uint64_t>> all, outs;
  for (uint64_t v : ids) {
    all.emplace_back(v, deg[v]);
    outs.emplace_back(v, out.count(v) ? out[v] : 0);
  }
  m.degree = best(all, 32);
  m.degree_out = best(outs, 32);
  // Label propagation, each sweep from the last one's labels.
  std::map<uint64_t, uint64_t> label;
  for (uint64_t v : ids) label[v] = v;
  for (bool changed = true; changed;) {
    auto next = label;
    for (const auto& [s, d] : edges) {
      const uint64_t x = std::min(label[s], label[d]);
      next[s] = std::min(next[s], x);
      next[d] = std::min(next[d], x);
    }
    changed = next != label;
    label = next;
    ++m.sweeps;
  }
  std::map<uint64_t, uint64_t> members;
  for (const auto& [v, l] : label) m.largest = std::max(m.largest, ++members[l]);
  m.components = members.size();
  // Triangles over the simple undirected graph.
  std::map<uint64_t, std::set<uint64_t>> adj;
  for (const auto& [s, d] : edges) {
    if (s == d) continue;
    adj[s].insert(d);
    adj[d].insert(s);
  }
  for (const auto& [a, la] : adj) {
    for (uint64_t b : la) {
      if (b <= a) continue;
      for (uint64_t c : adj[b]) m.triangles += c > b && la.count(c);
    }
  }
  // PageRank, the recurrence run plainly.
  const double p = static_cast<double>(ids.size());
  for (uint64_t v : ids) m.rank[v] = 1.0 / p;
  for (uint32_t it = 0; it < iterations; ++it) {
    double dangling = 0;
    for (uint64_t v : ids) {
      if (!out.count(v)) dangling += m.rank[v];
    }
    std::map<uint64_t, double> acc;
    for (const auto& [s, d] : edges) acc[d] += m.rank[s] / static_cast<double>(out[s]);
    const double t = dangling * damping / p + (1.0 - damping) / p;
    for (uint64_t v : ids) m.rank[v] = t + damping * acc[v];
  }
  return m;
}

image::FoldResult fold(const image::ImageList& list, image::FoldKindTag kind, uint32_t iterations = 0) {
  image::FoldRequest req;
  req.kind = kind;
  req.iterations = iterations;
  auto r = image::fold_adjacency(list, req);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : image::FoldResult{};
}

}  // namespace

TEST(FoldAdjacency, SharedPacksAnswerAsTheModel) {
  fat_fixture::TempDir dir;
  struct Case {
    bool edge8b;
    uint64_t spread;
  };
  // At spread 64 the ids reach 768,000, so every per-node array and the
  // adjacency's offsets pass 2 MiB and come from huge-page mappings.
  const Case cases[] = {{false, 1}, {true, 1}, {true, 8}, {false, 8}, {false, 64}};
  const std::vector<Edge> edges = random_edges(120'000, 12'000, 1, 99);
  for (const Case& c : cases) {
    SCOPED_TRACE("edge8b " + std::to_string(c.edge8b) + " spread " + std::to_string(c.spread));
    std::vector<Edge> e = edges;
    for (auto& [s, d] : e) s *= c.spread, d *= c.spread;
    const Model want = model_of(e, 6, 0.85);
    ASSERT_GT(want.triangles, 0u);
    ASSERT_GT(want.sweeps, 2u);
    const std::string paths[] = {pack_of(dir, "g" + std::to_string(c.edge8b) + std::to_string(c.spread), e, c.edge8b)};
    auto list = image::open_image_files(paths);
    ASSERT_TRUE(list.ok()) << list.error().text();
    ASSERT_EQ(list.value().images[0].sparse, c.spread > 1);
    // More than one reader shares the pack, so ranges are cut through the index.
    auto plan = image::plan_fold(list.value(), 4);
    ASSERT_TRUE(plan.ok());
    ASSERT_GT(std::count_if(plan.value().tasks.begin(), plan.value().tasks.end(),
                            [](const image::FoldTask& t) { return t.first < t.last; }),
              1);
    const uint64_t pass = plan.value().bytes_per_pass;

    image::FoldResult d = fold(list.value(), image::FoldKindTag::kDegree);
    EXPECT_EQ(d.edges_seen, e.size());
    EXPECT_EQ(d.present, want.present);
    EXPECT_EQ(d.top, want.degree);
    EXPECT_EQ(d.bytes_read, 3 * pass);  // two presence reads and the count
    EXPECT_EQ(fold(list.value(), image::FoldKindTag::kDegreeOut).top, want.degree_out);

    image::FoldResult w = fold(list.value(), image::FoldKindTag::kWcc);
    EXPECT_EQ(w.components, want.components);
    EXPECT_EQ(w.largest, want.largest);
    EXPECT_EQ(w.sweeps, want.sweeps);
    EXPECT_EQ(w.bytes_read, (2 + w.sweeps) * pass);

    EXPECT_EQ(fold(list.value(), image::FoldKindTag::kTriangle).triangles, want.triangles);

    image::FoldResult p = fold(list.value(), image::FoldKindTag::kPagerank, 6);
    EXPECT_EQ(p.sweeps, 6u);
    EXPECT_EQ(p.top.size(), 100u);
    for (size_t i = 0; i < p.top.size(); ++i) {
      const double r = std::bit_cast<double>(p.top[i].second);
      EXPECT_NEAR(r, want.rank.at(p.top[i].first), 1e-12);
      if (i > 0) {
        EXPECT_LE(p.top[i].second, p.top[i - 1].second);
      }
    }
  }
}

// The adjacency the triangle kind builds, lists and offsets, against one
// built from the edge list: undirected degrees with repeats, each edge in
// the list of its lower end by (degree, id), lists sorted without repeats.
// The counts around the fill's steps of 16 edges (a reader's last edges are
// finished after the pass) and several readers sharing one pack, with
// edges of every reader crossing its tasks.
TEST(FoldAdjacency, TheTriangleAdjacencyAnswersAsTheEdgeList) {
  fat_fixture::TempDir dir;
  // 300,000 edges fill more than 2 MiB of lists: the packed lists keep the
  // array and its tail pages go back.
  for (const uint64_t m : {1, 15, 16, 17, 31, 33, 47, 48, 49, 63, 64, 65, 200, 20'000, 300'000}) {
    std::vector<Edge> edges = random_edges(m, std::max<uint64_t>(m / 4, 3), 1, m + 5);
    uint64_t n = 0;
    for (const auto& [s, d] : edges) n = std::max({n, s + 1, d + 1});
    std::vector<uint64_t> deg(n, 0);
    for (const auto& [s, d] : edges) {
      if (s == d) continue;
      ++deg[s];
      ++deg[d];
    }
    std::vector<std::set<uint32_t>> lists(n);
    for (auto [s, d] : edges) {
      if (s == d) continue;
      if (deg[s] != deg[d] ? deg[d] < deg[s] : d < s) std::swap(s, d);
      lists[s].insert(static_cast<uint32_t>(d));
    }
    std::vector<uint64_t> want_off{0};
    std::vector<uint32_t> want_nb;
    for (const auto& l : lists) {
      want_nb.insert(want_nb.end(), l.begin(), l.end());
      want_off.push_back(want_nb.size());
    }
    const std::string paths[] = {pack_of(dir, "t" + std::to_string(m), edges, false)};
    auto list = image::open_image_files(paths);
    ASSERT_TRUE(list.ok()) << list.error().text();
    for (const uint64_t readers : {1, 3, 8}) {
      if (m > 20'000 && readers != 8) continue;
      SCOPED_TRACE(std::to_string(m) + " edges, " + std::to_string(readers) + " readers");
      auto plan = image::plan_fold(list.value(), readers);
      ASSERT_TRUE(plan.ok());
      auto built = image::build_fold_csr(plan.value(), n, uint64_t{1} << 30);
      ASSERT_TRUE(built.ok()) << built.error().text();
      const image::FoldCsr& csr = built.value().csr;
      EXPECT_TRUE(std::equal(csr.offsets.begin(), csr.offsets.end(), want_off.begin(), want_off.end()));
      EXPECT_TRUE(std::equal(csr.neighbours.begin(), csr.neighbours.end(), want_nb.begin(), want_nb.end()));
    }
  }
}

// Whatever the reader count, the readers' ranges tile the node groups: no
// slot is read by two readers or by none.
TEST(FoldAdjacency, RangesTileTheNodeGroups) {
  fat_fixture::TempDir dir;
  const std::vector<Edge> edges = random_edges(60'000, 6'000, 1, 7);
  const std::string paths[] = {pack_of(dir, "r", edges, true)};
  auto list = image::open_image_files(paths);
  ASSERT_TRUE(list.ok());
  uint64_t first_cut = 0;
  for (uint64_t readers : {1, 2, 3, 16}) {
    auto plan = image::plan_fold(list.value(), readers);
    ASSERT_TRUE(plan.ok());
    uint64_t covered = 0;
    for (const image::FoldTask& t : plan.value().tasks) covered += t.last - t.first;
    if (readers == 1) first_cut = covered;
    EXPECT_EQ(covered, first_cut) << readers;  // the ranges tile the node groups
  }
}

// A reader that throws ends the pass on the calling thread, after every
// reader has run; an error answers the first one in reader order.
TEST(FoldAdjacency, ReaderFailuresReachTheCaller) {
  std::vector<int> ran(4, 0);
  EXPECT_THROW((void)image::fold_readers_run(4,
                                          [&](uint64_t j) -> image::IoStatus {
                                            ran[j] = 1;
                                            if (j == 2) throw std::runtime_error("reader 2");
                                            return {};
                                          }),
               std::runtime_error);
  EXPECT_EQ(ran, (std::vector<int>{1, 1, 1, 1}));
  auto st = image::fold_readers_run(3, [](uint64_t j) -> image::IoStatus {
    if (j == 0) return {};
    return image::IoError::msg("reader " + std::to_string(j));
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "reader 1");
}
