// Level expansion over an image the test writes: the task counts of the
// examples, and the same entries, queued ranks and out ids whatever the
// pool and expansion widths.
#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_engine/src/fatnode/fat_open.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/fatnode/fat_read.hpp"
#include "orvane_engine/src/graph/level_expand.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace {

namespace graph = orvane_engine::graph;
namespace fatnode = orvane_engine::fatnode;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace io = orvane_engine::io;

// Ids divisible by 3 belong to another node; the rest are queued once.
class TestRoute : public graph::WalkRoute {
 public:
  TestRoute(uint64_t width, uint64_t n) : WalkRoute(width), seen_(n) {}
  io::IoStatus place(uint32_t r, store::ShardEngine& store, const fatnode::FatFacts& f, uint64_t& queued,
                     graph::FrontierBuckets& buckets, std::vector<uint64_t>& out_ids,
                     fatnode::RankPages& rank_pages) override {
    auto id = fatnode::image_id_at_rank(store, f, r, &rank_pages);
    if (!id.ok()) return id.error();
    if (*id.value() % 3 == 0) {
      out_ids.push_back(*id.value());
      return {};
    }
    if (!seen_[r].exchange(true)) {
      ++queued;
      buckets.push(0, r);
    }
    return {};
  }

 private:
  std::vector<std::atomic<bool>> seen_;
};

TEST(LevelExpand, TaskCounts) {
  const std::vector<uint32_t> three = {0, 1, 2};
  EXPECT_EQ(graph::expand_node_tasks(three, 16, 16), 1u);
  const std::vector<uint32_t> spread = {0, 100, 200, 300};
  EXPECT_EQ(graph::expand_node_tasks(spread, 16, 16), 4u);
  EXPECT_EQ(graph::expand_node_tasks(spread, 16, 2), 2u);
  const std::vector<uint32_t> one_big = {100'000};
  EXPECT_TRUE(graph::expand_overflow_split(one_big, 8, 8).bounds.empty());
  const std::vector<uint32_t> four = {10'000, 10'000, 10'000, 10'000};
  const graph::OverflowSplit s = graph::expand_overflow_split(four, 8, 2);
  EXPECT_EQ(s.bounds, (std::vector<size_t>{0, 2, 4}));
  EXPECT_EQ(s.page_cap, 4096u);
}

TEST(LevelExpand, TheSameAnswerAtEveryWidth) {
  orvane_engine::runtime::worker_pool_start();
  fat_fixture::FatGraph g;
  g.n = 5000;
  g.adj.resize(g.n);
  uint64_t x = 99;
  for (uint64_t r = 0; r < g.n; ++r) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Four hubs make the overflow phase split into tasks at widths above 1.
    const uint64_t d = r >= 3 && r <= 12 && r % 3 == 0 ? 4000 : (x >> 58) == 0 ? 23 + (x >> 40) % 60 : (x >> 61);
    for (uint64_t k = 0; k < d; ++k) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      g.adj[r].push_back(static_cast<uint32_t>((x >> 33) % (g.n + 5)));  // a few past the node count
    }
  }
  fat_fixture::TempDir dir;
  auto opened = fatnode::open_fatnode(dir.write("img", fat_fixture::write_image(g)));
  ASSERT_TRUE(opened.ok());
  store::ShardEngine& store = *opened.value();
  std::vector<uint32_t> ranks;
  for (uint32_t r = 0; r < g.n; r += 3) ranks.push_back(r);
  const std::span<const uint32_t> slices[] = {std::span(ranks).subspan(0, 700), std::span<const uint32_t>(),
                                              std::span(ranks).subspan(700)};
  uint64_t want_entries = 0;
  for (uint32_t r : ranks) want_entries += g.adj[r].size();
  struct Out {
    uint64_t entries, queued;
    std::vector<uint64_t> out_ids;
    std::vector<uint32_t> queued_ranks;
    std::array<uint64_t, 3> tiers;
  };
  std::vector<Out> outs;
  // The tier counts too: every width starts from an empty table, and a page
  // two overflow tasks share is one first touch, as in one pass over them.
  store.tier.on.store(true);
  for (uint64_t w : {1, 2, 15}) {
    for (auto& slot : store.tier.table) slot.store(io::TierStats::kEmptySlot);
    for (auto* c : {&store.tier.disk_reads, &store.tier.first_sightings, &store.tier.repeat_sightings}) c->store(0);
    TestRoute route(w, g.n);
    graph::FrontierRunState state[1];
    auto r = graph::fat_expand_level(store, slices, 0, route, state, w);
    ASSERT_TRUE(r.ok()) << r.error().text();
    Out o{r.value().entries, r.value().queued, r.value().out_ids, {},
          {store.tier.disk_reads.load(), store.tier.first_sightings.load(), store.tier.repeat_sightings.load()}};
    std::sort(o.out_ids.begin(), o.out_ids.end());
    for (const auto& page : state[0].pages) o.queued_ranks.insert(o.queued_ranks.end(), page.begin(), page.end());
    std::sort(o.queued_ranks.begin(), o.queued_ranks.end());
    EXPECT_EQ(o.entries, want_entries) << w;
    EXPECT_EQ(o.queued, o.queued_ranks.size()) << w;
    outs.push_back(std::move(o));
  }
  for (size_t i = 1; i < outs.size(); ++i) {
    EXPECT_EQ(outs[i].queued, outs[0].queued);
    EXPECT_EQ(outs[i].out_ids, outs[0].out_ids);
    EXPECT_EQ(outs[i].queued_ranks, outs[0].queued_ranks);
    // First touches and repeats alike; whether a repeat is a hit or a miss
    // follows the slots, which a deferred first touch claims only at merge.
    EXPECT_EQ(outs[i].tiers[0], outs[0].tiers[0]) << i;
    EXPECT_EQ(outs[i].tiers[1] + outs[i].tiers[2], outs[0].tiers[1] + outs[0].tiers[2]) << i;
  }
  EXPECT_GT(outs[0].tiers[0], 0u);
  store.tier.on.store(false);
  auto ids = graph::fatnode_read_nodes(store, slices, 0);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids.value().size(), ranks.size());
  const std::span<const uint32_t> none[] = {std::span<const uint32_t>()};
  TestRoute route(4, g.n);
  EXPECT_EQ(graph::fat_expand_level(store, none, 0, route, {}, 4).value().entries, 0u);
  lifecycle::shard_engine_drop(std::move(opened.value()));
}

}  // namespace
