// The armed fold of appends over a store whose earlier versions sit in an
// adopted image: the lookups read the image a page at a time, and after
// every batch the fold's figures are those of a walk of the whole log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/opening/checkpoint.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/fold.hpp"
#include "orvane_engine/src/write/fold_spec.hpp"
#include "orvane_engine/src/write/tombstone.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace write = orvane_engine::write;
using orvane_engine::testing::TempLog;

void put(std::vector<uint8_t>& out, uint64_t id, uint32_t gen, uint64_t value) {
  std::vector<uint8_t> c(64, 0);
  c[0] = 0x10;
  std::memcpy(c.data() + 2, &gen, 4);
  std::memcpy(c.data() + 8, &id, 8);
  std::memcpy(c.data() + 24, &value, 8);
  out.insert(out.end(), c.begin(), c.end());
}

std::vector<uint8_t> run(uint64_t first, uint64_t last, uint32_t gen, uint64_t salt) {
  std::vector<uint8_t> out;
  for (uint64_t id = first; id <= last; ++id) put(out, id, gen, id * 7 + salt);
  return out;
}

// A fresh engine whose janitor never runs, so each refresh is the test's own.
std::unique_ptr<store::ShardEngine> open_quiet(const TempLog& log) {
  auto opened = opening::shard_open_body(log.path(), true, std::nullopt, false, lifecycle::LockWait{});
  EXPECT_TRUE(opened.ok()) << opened.error().text();
  if (!opened.ok()) return nullptr;
  std::unique_ptr<store::ShardEngine> e = std::move(opened.value());
  e->janitor_paused.store(true);
  return e;
}

void append_ok(store::ShardEngine& e, const std::vector<uint8_t>& b) {
  const auto a = write::shard_append_body(e, b.data(), b.size());
  EXPECT_TRUE(a.ok()) << a.error();
}

void expect_walk(store::ShardEngine& e, const store::FoldSpec& spec, const std::string& step) {
  const auto walk = write::fold_log_walk(e, spec, e.durable_end.load());
  ASSERT_TRUE(walk.ok()) << step;
  const store::FoldAcc& w = walk.value();
  const auto f = write::fold_figures(e);
  ASSERT_TRUE(f.has_value()) << step;
  EXPECT_EQ(f->count, static_cast<int64_t>(w.count)) << step;
  EXPECT_EQ(f->lane0, static_cast<int64_t>(w.sum[0])) << step;
  std::vector<write::FoldBucketFigures> want;
  for (const auto& [bucket, b] : w.buckets) {
    if (b.count != 0) want.push_back({bucket, static_cast<int64_t>(b.sum), static_cast<int64_t>(b.count)});
  }
  ASSERT_EQ(f->buckets.size(), want.size()) << step;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(f->buckets[i].bucket, want[i].bucket) << step;
    EXPECT_EQ(f->buckets[i].key, want[i].key) << step << " bucket " << want[i].bucket;
    EXPECT_EQ(f->buckets[i].count, want[i].count) << step << " bucket " << want[i].bucket;
  }
}

TEST(FoldImageLookups, ReplacedImageVersionsLeaveTheFoldAsAWalkOfTheLog) {
  TempLog log("fold_image_lookups");
  std::unique_ptr<store::ShardEngine> e = open_quiet(log);
  ASSERT_NE(e, nullptr);
  const auto append = [&](const std::vector<uint8_t>& b) { append_ok(*e, b); };
  append(run(1, 5000, 1, 0));
  ASSERT_TRUE(opening::shard_checkpoint_body(*e).ok());
  ASSERT_TRUE(e->store->live.image_backed.load());
  const store::FoldSpec spec = write::fold_hist_spec(24, 64).value();
  ASSERT_FALSE(write::set_fold_spec(*e, spec).has_value());

  struct Step {
    const char* what;
    std::vector<uint8_t> batch;
    bool checkpoint_after;
  };
  std::vector<uint8_t> falling;
  for (uint64_t id = 700; id >= 600; --id) put(falling, id, 5, id * 3);
  std::vector<uint8_t> scattered;
  for (uint64_t id : {4990ull, 3ull, 64ull, 65ull, 2500ull, 1ull}) put(scattered, id, 7, id + 11);
  const std::vector<Step> steps = {
      {"a rising run over many image pages, seams included", run(60, 4100, 3, 1), false},
      {"a run of one page's slots", run(129, 192, 5, 2), false},
      {"ids past the image beside ids in it", run(4900, 6200, 3, 3), false},
      {"falling ids", falling, false},
      {"scattered ids, some rewritten before", scattered, true},
      {"after another image is adopted", run(1, 6200, 9, 4), false},
      {"a short run at the image's end", run(6190, 6210, 11, 5), false},
  };
  for (const Step& s : steps) {
    append(s.batch);
    expect_walk(*e, spec, s.what);
    if (s.checkpoint_after) {
      ASSERT_TRUE(opening::shard_checkpoint_body(*e).ok());
      expect_walk(*e, spec, std::string(s.what) + ", then a checkpoint");
    }
  }
  const std::vector<uint64_t> dead = {2, 3, 4, 300, 301, 6000};
  ASSERT_TRUE(write::tombstone_append(*e, dead, false, nullptr).ok());
  append(run(1, 400, 13, 6));
  expect_walk(*e, spec, "records written again after their tombstones");
  lifecycle::shard_engine_drop(std::move(e));
}

// One batch's lookups go on across an image adoption: a slot of the page
// read before it is answered from the new image, as a fresh lookup answers.
TEST(FoldImageLookups, ASlotIsReadFromTheImageAdoptedAtItsLookup) {
  TempLog log("fold_image_adopted");
  std::unique_ptr<store::ShardEngine> e = open_quiet(log);
  ASSERT_NE(e, nullptr);
  const auto append = [&](const std::vector<uint8_t>& b) { append_ok(*e, b); };
  append(run(1, 300, 1, 0));
  ASSERT_TRUE(opening::shard_checkpoint_body(*e).ok());
  ASSERT_TRUE(e->store->live.image_backed.load());
  const store::ResolveContext ctx = store::engine_resolve_context(*e);
  write::IndexFoldVersions paged(ctx, true, e.get());
  // Every id of the page is read once before the adoption.
  for (uint64_t id = 1; id <= 62; ++id) ASSERT_TRUE(paged.stored_current(id).has_value()) << id;
  append(run(10, 20, 3, 9));
  ASSERT_TRUE(opening::shard_checkpoint_body(*e).ok());
  const store::ResolveContext after = store::engine_resolve_context(*e);
  for (uint64_t id : {5ull, 10ull, 15ull, 20ull, 21ull, 62ull, 63ull, 250ull}) {
    write::IndexFoldVersions fresh(after, true);
    const auto want = fresh.stored_current(id);
    const auto got = paged.stored_current(id);
    ASSERT_EQ(got.has_value(), want.has_value()) << id;
    if (!want) continue;
    EXPECT_EQ(got->generation, want->generation) << id;
    EXPECT_EQ(got->dead, want->dead) << id;
    EXPECT_EQ(got->image, want->image) << id;
    EXPECT_EQ(got->container, want->container) << id;
  }
  EXPECT_EQ(paged.stored_current(15)->generation, 3u);
  lifecycle::shard_engine_drop(std::move(e));
}

// An append that found the fold unarmed and is still putting its entries in
// the index while a fold is armed: the next batch over the same ids must
// take out that append's versions, not the ones before it.
std::atomic<int> gap_calls{0};
std::atomic<bool> gap_entered{false};
std::atomic<bool> gap_release{false};

void hold_first_gap() {
  if (gap_calls.fetch_add(1) != 0) return;
  gap_entered.store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!gap_release.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

TEST(FoldArming, AnAppendPublishingAsTheFoldIsArmedIsSeenByTheNextBatchFold) {
  TempLog log("fold_arming_gap");
  std::unique_ptr<store::ShardEngine> e = open_quiet(log);
  ASSERT_NE(e, nullptr);
  const auto append = [&](const std::vector<uint8_t>& b) { append_ok(*e, b); };
  append(run(1, 256, 1, 0));
  gap_calls.store(0);
  gap_entered.store(false);
  gap_release.store(false);
  write::unarmed_publish_hook = hold_first_gap;
  // Same generation throughout: the later offset is the current version.
  std::thread first([&] { append(run(1, 256, 1, 1000)); });
  while (!gap_entered.load()) std::this_thread::yield();
  const store::FoldSpec spec = write::fold_hist_spec(24, 64).value();
  std::atomic<bool> armed{false};
  std::thread arm([&] {
    EXPECT_FALSE(write::set_fold_spec(*e, spec).has_value());
    armed.store(true);
  });
  const auto armed_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!armed.load() && std::chrono::steady_clock::now() < armed_by) std::this_thread::yield();
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    append(run(1, 256, 1, 2000));
    second_done.store(true);
  });
  // The second batch may finish only if the install did not wait for the
  // first append; give it the time to, then let the first one publish.
  const auto done_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (!second_done.load() && std::chrono::steady_clock::now() < done_by) std::this_thread::yield();
  gap_release.store(true);
  first.join();
  arm.join();
  second.join();
  write::unarmed_publish_hook = nullptr;
  expect_walk(*e, spec, "a batch folded after an append that published as the fold was armed");
  append(run(1, 256, 1, 3000));
  expect_walk(*e, spec, "and one batch more");
  lifecycle::shard_engine_drop(std::move(e));
}

}  // namespace
