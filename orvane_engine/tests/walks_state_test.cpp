/*
 * Runs walks over small graph images written to disk and checks their memory accounting, their
 * read-ahead and the decision to run a level locally. Image supplies the store, args_of the
 * arguments, and a walk then goes through partition_walk_new, one partition_walk_step per level
 * and partition_walk_finish. The tests share process-wide state: the in-flight byte counter, the
 * belt, the gate's averages and the environment. Bytes or variables left behind by one test would
 * therefore change the outcome of another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/fatnode/fat_open.hpp"
#include "orvane_engine/src/fatnode/fat_read.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/walks/level_step.hpp"
#include "orvane_engine/src/walks/local_drive.hpp"
#include "orvane_engine/src/walks/walk_budget.hpp"
#include "orvane_engine/src/walks/walk_state.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace w = orvane_engine::walks;
namespace fatnode = orvane_engine::fatnode;
using orvane_engine::store::ShardEngine;

namespace {

// One identity image of `n` ranks: 0 -> 1000, 2000, 3000; 1000 -> 1; the rest leaves.
struct Image {
  // Declared before the store, so the store is destroyed first, while the directory object still
  // exists.
  fat_fixture::TempDir dir;
  std::unique_ptr<ShardEngine> store;
  explicit Image(uint64_t n = 4000) {
    fat_fixture::FatGraph g;
    g.n = n;
    g.adj.resize(n);
    g.adj[0] = {1000, 2000, 3000};
    g.adj[1000] = {1};
    auto opened = fatnode::open_fatnode(dir.write("img.fat", fat_fixture::write_image(g)));
    EXPECT_TRUE(opened.ok());
    store = std::move(opened.value());
  }
};

// The arguments hold the store's address, so the store must outlive them. The tests declare the
// Image before the walk, which destroys it after the walk.
w::WalkArgs args_of(ShardEngine& s, uint32_t max_level, std::vector<w::CutPair> seeds) {
  w::WalkArgs a;
  a.images = {&s};
  a.position_image = {0};
  a.shard_gs = {0};
  a.partitions = 1;
  a.max_level = max_level;
  a.seeds = std::move(seeds);
  return a;
}

// Sets a variable for one scope. The destructor unsets it and does not bring back an earlier
// value. Only the pointer to the name is kept, so the name must outlive the object, as a literal
// does.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(WalkState, BudgetsReturnToZeroAfterFinishDropAndFailedCreation) {
  orvane_engine::runtime::worker_pool_start();
  Image im;
  ASSERT_EQ(w::walk_inflight_bytes().load(), 0u);
  // Unlike the byte counter, the live count is not assumed to start at zero.
  const uint64_t live = w::walk_live_count().load();
  {
    auto walk = w::partition_walk_new(args_of(*im.store, 8, {{0, 0}}));
    ASSERT_TRUE(walk.ok()) << walk.error();
    EXPECT_GT(w::walk_inflight_bytes().load(), 0u);
    EXPECT_EQ(w::walk_live_count().load(), live + 1);
    w::WalkState& ws = *walk.value();
    ws.collect_on = true;
    for (uint32_t l = 0; l < 4; ++l) ASSERT_TRUE(w::partition_walk_step(ws, l, {}, 0).ok());
    // Level 0 holds rank 0, level 1 its three neighbours, level 2 rank 1, reached from 1000, and
    // level 3 nothing, as rank 1 has no edges.
    EXPECT_EQ(ws.level_counts, (std::vector<uint64_t>{1, 3, 1, 0}));
    w::partition_walk_finish(ws);
    // Checked while the walk object still exists, so it is finish that returns the bytes and not
    // the destructor.
    EXPECT_EQ(w::walk_inflight_bytes().load(), 0u);
    EXPECT_EQ(w::walk_live_count().load(), live);
  }
  {
    auto walk = w::partition_walk_new(args_of(*im.store, 8, {{0, 0}}));
    ASSERT_TRUE(walk.ok());
    ASSERT_TRUE(w::partition_walk_step(*walk.value(), 0, {}, 0).ok());
  }  // dropped without finish
  // Covers the finished walk's destructor as well: a second release would move the count away from
  // zero.
  EXPECT_EQ(w::walk_inflight_bytes().load(), 0u);
  {
    // Even one bit for each of the 4000 ranks takes 500 bytes, so 16 must be refused. The walks
    // above ran without this cap, so it has to be read when a walk is made.
    EnvVar cap("KORVEL_WALK_VISITED_CAP_BYTES", "16");
    auto walk = w::partition_walk_new(args_of(*im.store, 8, {{0, 0}}));
    ASSERT_FALSE(walk.ok());
    EXPECT_EQ(walk.error().rfind("walk_budget_refused: the visited bitmaps need ", 0), 0u) << walk.error();
  }
  EXPECT_EQ(w::walk_inflight_bytes().load(), 0u);
  EXPECT_EQ(w::walk_live_count().load(), live);
}

TEST(WalkState, ARefusedSmallSetGrowthRepeatsAtEveryLaterStep) {
  orvane_engine::runtime::worker_pool_start();
  Image im;
  EnvVar cap("KORVEL_WALK_VISITED_CAP_BYTES", "1000000");
  auto walk = w::partition_walk_new(args_of(*im.store, 8, {{0, 0}}));
  ASSERT_TRUE(walk.ok()) << walk.error();
  w::WalkState& ws = *walk.value();
  ASSERT_TRUE(ws.dense && ws.small);
  // Another walk holds nearly the whole cap: the set's next doubling is refused.
  ASSERT_FALSE(w::walk_node_admit(999'000, UINT64_MAX));
  // At most 1'000 bytes of the cap are left for growth. The bound of 4000 ids ends the loop if no
  // refusal comes, and the assertion after it then fails.
  for (uint64_t id = 100; id < 100 + 4000 && ws.small->refused() == 0; ++id) ws.small->insert(id);
  ASSERT_GT(ws.small->refused(), 0u);
  for (uint32_t l = 0; l < 3; ++l) {
    // The level stays 0 because no step goes through. The refusal arose in insert, outside any
    // step, and each later step must report it, not just the first.
    auto s = w::partition_walk_step(ws, 0, {}, 0);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("walk_budget_refused: in flight: the walk's visited set grew by ", 0), 0u) << s.error();
  }
  // finish returns only the walk's own bytes, so the charge made by hand is released by hand, in
  // the same amount.
  w::walk_node_release(999'000);
  w::partition_walk_finish(ws);
  EXPECT_EQ(w::walk_inflight_bytes().load(), 0u);
}

TEST(WalkState, TheNextLevelIsReadAheadOntoTheBelt) {
  orvane_engine::runtime::worker_pool_start();
  auto& belt = orvane_engine::belt::belt();
  ASSERT_TRUE(belt.armed());
  Image im;
  const fatnode::FatFacts& f = *fatnode::fat_store_facts(*im.store);
  auto walk = w::partition_walk_new(args_of(*im.store, 8, {{0, 0}}));
  ASSERT_TRUE(walk.ok());
  // The pages must be absent before the step, or finding them afterwards would prove nothing.
  for (uint64_t r : {1000, 2000, 3000}) {
    EXPECT_FALSE(
        orvane_engine::belt::belt_lookup(im.store->belt_file_key, fatnode::kNodeKind, fatnode::node_page(f, r)));
  }
  ASSERT_TRUE(w::partition_walk_step(*walk.value(), 0, {}, 0).ok());
  for (uint64_t r : {1000, 2000, 3000}) {
    EXPECT_TRUE(orvane_engine::belt::belt_lookup(im.store->belt_file_key, fatnode::kNodeKind, fatnode::node_page(f, r)))
        << r;
  }
  // Under the scheduler flag the next level is not read ahead.
  Image other;
  // A second image is needed: the first one's pages are on the belt by now and would be found
  // whatever the flag says.
  auto flagged = w::partition_walk_new(args_of(*other.store, 8, {{0, 0}}));
  ASSERT_TRUE(flagged.ok());
  flagged.value()->sched_flag = true;
  ASSERT_TRUE(w::partition_walk_step(*flagged.value(), 0, {}, 0).ok());
  const fatnode::FatFacts& g = *fatnode::fat_store_facts(*other.store);
  EXPECT_FALSE(
      orvane_engine::belt::belt_lookup(other.store->belt_file_key, fatnode::kNodeKind, fatnode::node_page(g, 2000)));
}

// At namespace scope so that the captureless now_ns hook can read it. Time stands still until the
// test assigns a new value.
uint64_t g_now = 0;

TEST(LocalGate, VerdictsWithAClockAndABeltOfTheTest) {
  orvane_engine::runtime::worker_pool_start();
  Image im;
  auto walk = w::partition_walk_new(args_of(*im.store, 8, {{0, 0}}));
  ASSERT_TRUE(walk.ok());
  w::WalkState& ws = *walk.value();
  ASSERT_TRUE(w::partition_walk_step(ws, 0, {}, 0).ok());  // level 1 holds 1000, 2000, 3000, read ahead
  w::GateContext g;
  g.hooks = w::default_gate_hooks();
  g.hooks.now_ns = [] { return g_now; };
  g.hooks.width = 4;
  // The averages outlive a walk, and an estimate left by an earlier one would replace the
  // first-level budget checked next.
  w::local_gate_averages_reset();
  // First level of the process: a budget of 10 x width units, no estimate.
  g_now = 100;
  auto [v1, units] = w::local_frontier_step(g, ws, 1);
  EXPECT_EQ(v1, w::kVerdictRun);
  EXPECT_EQ(units, 3u + 1u);  // three ranks, one edge (1000 -> 1)
  // Three ranks reach a pool width of 3: too big.
  g.hooks.width = 3;
  EXPECT_EQ(w::local_frontier_step(g, ws, 1).first, w::kVerdictBig);
  // Back to 4, so that residency is the only hook that differs from the call that answered run.
  g.hooks.width = 4;
  // A page the belt does not hold: cold.
  g.hooks.resident = [](ShardEngine&, uint8_t, uint64_t) { return false; };
  EXPECT_EQ(w::local_frontier_step(g, ws, 1).first, w::kVerdictCold);
  // 1 ms into the call: yield, after charging the slice.
  g.hooks.resident = w::default_gate_hooks().resident;
  g_now = g.call_start_ns + 1'000'000;
  EXPECT_EQ(w::local_frontier_step(g, ws, 1).first, w::kVerdictYield);
  // The VM says the slice is used up: yield.
  g_now = g.call_start_ns + 10;
  // At 10 ns into the call the clock gives no reason to yield, so the verdict comes from consume.
  g.hooks.consume = [](void*, int) { return true; };
  EXPECT_EQ(w::local_frontier_step(g, ws, 1).first, w::kVerdictYield);
  g.hooks.consume = [](void*, int) { return false; };
  // The max level of a walk that does not collect is always run.
  EXPECT_EQ(w::local_frontier_step(g, ws, 8).first, w::kVerdictRun);
}

TEST(LocalDrive, EqualsTheProtocolWalk) {
  orvane_engine::runtime::worker_pool_start();
  Image im;
  w::LocalDrive d;
  d.begin = args_of(*im.store, 8, {{0, 0}});
  d.collect = true;
  w::GateContext g;
  g.hooks = w::default_gate_hooks();
  w::DriveOutcome out = w::local_slice(d, false, 0, g);
  ASSERT_EQ(out.kind, w::DriveOutcome::kDone) << out.error;
  // The counts stop at the last level holding a rank, while stepping by hand through level 3 in
  // the first test adds a 0.
  EXPECT_EQ(out.answer.level_counts, (std::vector<uint64_t>{1, 3, 1}));
  std::vector<uint64_t> ids = out.answer.collected;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 1000, 2000, 3000}));
  // Equals the edges followed: three from rank 0 and one from rank 1000.
  EXPECT_EQ(out.answer.work, 4u);
  EXPECT_EQ(out.answer.micros.size(), 3u);
  // `d` is still in scope, so the slice itself has returned the bytes of the finished walk.
  EXPECT_EQ(w::walk_inflight_bytes().load(), 0u);
  // Mode 2 leaves before anything is made.
  w::LocalDrive dirty;
  dirty.begin = args_of(*im.store, 8, {{0, 0}});
  EXPECT_EQ(w::local_slice(dirty, true, 2, g).verdict, w::kLeaveDirtyMode);
  EXPECT_FALSE(dirty.lw.walk);
}

}  // namespace
