// The janitor's relocation step and its cycle's gates: recurrence over two
// steps, the pacing arithmetic, the refresh trigger, and a janitor that
// gives up after five failing steps and stops within one sleep slice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "orvane_engine/src/residency/janitor_cycle.hpp"
#include "orvane_engine/src/residency/janitor_relocation.hpp"
#include "orvane_engine/src/residency/legacy_rebuild.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/lifecycle/janitor.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace residency = orvane_engine::residency;
using orvane_engine::testing::TempLog;

TEST(JanitorPacing, WaitFollowsTheShare) {
  EXPECT_EQ(residency::janitor_pace_wait_ns(1'000'000, 25), 3'000'000u);
  EXPECT_EQ(residency::janitor_pace_wait_ns(2'000'000, 5), 38'000'000u);
  EXPECT_EQ(residency::janitor_pace_wait_ns(1'000'000, 1), 99'000'000u);
  EXPECT_EQ(residency::janitor_pace_wait_ns(1'000'000'000, 1), 10'000'000'000u);  // at most 10 s
  EXPECT_EQ(residency::janitor_pace_wait_ns(1'000'000, 100), 0u);
}

TEST(JanitorPacing, TheShareSetting) {
  namespace runtime = orvane_engine::runtime;
  struct Case {
    const char* text;
    uint32_t want;
  };
  const Case cases[] = {{" 25 ", 25}, {"0", 1}, {"250", 100}, {"-1", 5}, {"abc", 5}, {"", 5},
                        {"4294967296", 5}, {"+7", 7}, {"100", 100}};
  for (const Case& c : cases) EXPECT_EQ(runtime::janitor_share_pct_from(std::string_view(c.text)), c.want) << c.text;
  EXPECT_EQ(runtime::janitor_share_pct_from(std::nullopt), 5u);
  // Recurrence stays on for anything but exactly "0".
  ::setenv("KORVEL_JANITOR_RECUR", "00", 1);
  EXPECT_TRUE(runtime::janitor_recur());
  ::setenv("KORVEL_JANITOR_RECUR", "0", 1);
  EXPECT_FALSE(runtime::janitor_recur());
  ::unsetenv("KORVEL_JANITOR_RECUR");
  EXPECT_TRUE(runtime::janitor_recur());
}

TEST(JanitorCycle, RefreshTriggerAt64And128MiB) {
  constexpr uint64_t kMiB = 1 << 20;
  using residency::RefreshDue;
  EXPECT_EQ(residency::arith_refresh_due(64 * kMiB, 0, true), RefreshDue::kNone);
  EXPECT_EQ(residency::arith_refresh_due(64 * kMiB + 1, 0, true), RefreshDue::kNormal);
  EXPECT_EQ(residency::arith_refresh_due(128 * kMiB, 0, true), RefreshDue::kNormal);
  EXPECT_EQ(residency::arith_refresh_due(128 * kMiB + 1, 0, true), RefreshDue::kUrgent);
  EXPECT_EQ(residency::arith_refresh_due(500 * kMiB, 0, false), RefreshDue::kNone);
  EXPECT_EQ(residency::arith_refresh_due(0, 100, true), RefreshDue::kNone);
}

std::vector<uint8_t> record(uint64_t id) {
  std::vector<uint8_t> c(64, 0);
  c[0] = 0x10;
  c[2] = 1;
  for (int i = 0; i < 8; ++i) c[8 + i] = static_cast<uint8_t>(id >> (8 * i));
  c[16] = static_cast<uint8_t>(id);
  return c;
}

TEST(JanitorStep, AnIdIsHotWhenTwoStepsInARowDrainedIt) {
  ::unsetenv("KORVEL_JANITOR_RECUR");
  TempLog log;
  auto opened = opening::shard_open_body(log.path(), true, std::nullopt, false, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  store::ShardEngine& e = *opened.value();
  // 128 large ids, one per page: each append of one container takes a page.
  constexpr uint64_t kBig = 0x100000000ull * 16;
  std::vector<uint64_t> ids;
  for (uint64_t k = 0; k < 128; ++k) {
    ids.push_back(kBig + k);
    const std::vector<uint8_t> c = record(kBig + k);
    ASSERT_TRUE(orvane_engine::write::shard_append_body(e, c.data(), c.size()).ok());
  }
  e.access_log.note(ids);
  auto first = residency::janitor_step(e, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().relocated, 0u);  // the previous step drained nothing
  EXPECT_EQ(e.access_log.pending(), 0u);
  // Half of them read again: those are relocated, packed into one page.
  e.access_log.note(std::span(ids).first(64));
  auto second = residency::janitor_step(e, 0);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().relocated, 64u);
  EXPECT_EQ(second.value().pages_before, 64u);
  EXPECT_EQ(second.value().pages_after, 1u);
  // Without recurrence every drained id is a candidate at once.
  ::setenv("KORVEL_JANITOR_RECUR", "0", 1);
  e.access_log.note(std::span(ids).subspan(64, 64));
  auto third = residency::janitor_step(e, 0);
  ::unsetenv("KORVEL_JANITOR_RECUR");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third.value().relocated, 64u);
  // An empty drain is a step of zeros.
  auto empty = residency::janitor_step(e, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().relocated + empty.value().pages_before, 0u);
}

TEST(JanitorThread, AGivenUpJanitorIsNoLongerAttachedAndAStopEndsItWithinASlice) {
  TempLog log;
  auto opened = opening::shard_open_body(log.path(), true, std::nullopt, false, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  store::ShardEngine& e = *opened.value();
  residency::install_janitor_work();
  lifecycle::spawn_core_janitor(e);
  EXPECT_TRUE(store::janitor_attached(e));
  const auto t0 = std::chrono::steady_clock::now();
  store::janitor_stop(e);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  EXPECT_FALSE(store::janitor_attached(e));
  EXPECT_FALSE(e.janitor_alive.load());

  // Five relocation steps failing in a row (a closed shard refuses them)
  // end the thread with the gave-up flag set; the slot then holds a
  // finished janitor, which is not attached.
  lifecycle::JanitorPacing pacing;
  pacing.access_backlog = 1;
  pacing.step_interval_ms = 0;
  lifecycle::JanitorRun run;
  std::atomic<bool> stop{false};
  run.stop = &stop;
  e.closed.store(true);
  ::setenv("KORVEL_JANITOR_RECUR", "0", 1);  // every drained id is relocated at once
  int cycles = 0;
  for (; cycles < 10; ++cycles) {
    e.access_log.note_one(5);
    // The id needs a container to relocate; a closed shard refuses first.
    if (!residency::janitor_cycle_steps(e, pacing, run)) break;
  }
  ::unsetenv("KORVEL_JANITOR_RECUR");
  EXPECT_EQ(cycles, 4);  // the fifth failure gives up
  // Four failures followed by a success leave it running.
  lifecycle::JanitorRun again;
  again.stop = &stop;
  for (int k = 0; k < 4; ++k) {
    e.access_log.note_one(5);
    ::setenv("KORVEL_JANITOR_RECUR", "0", 1);
    EXPECT_TRUE(residency::janitor_cycle_steps(e, pacing, again));
    ::unsetenv("KORVEL_JANITOR_RECUR");
  }
  EXPECT_EQ(again.step_errors, 4u);
  EXPECT_TRUE(residency::janitor_cycle_steps(e, pacing, again));  // nothing waits: no step, no failure
  e.access_log.note_one(5);
  EXPECT_TRUE(residency::janitor_cycle_steps(e, pacing, again));  // recurrence on: nothing hot, a success
  EXPECT_EQ(again.step_errors, 0u);
}

}  // namespace

namespace {

TEST(LegacyRebuild, ACountOfOneIsAFailedStepBackedOffThenParked) {
  // A store without a version-2 plane (that would be refused first).
  TempLog log;
  store::ShardEngine e(log.path(), -1);
  auto& pending = e.pending_partition_rebuild;
  EXPECT_EQ(residency::legacy_rebuild_step(e).status, residency::LegacyStatus::kNone);
  pending.n_shards = 1;
  pending.requested.store(true);
  namespace runtime = orvane_engine::runtime;
  const uint64_t parked_before = runtime::legacy_image_extra.slot_at(6).load();
  const auto now_ns = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  // First failure: 1 s of backoff; a step inside it does nothing.
  residency::LegacyOutcome a = residency::legacy_rebuild_step(e);
  EXPECT_EQ(a.status, residency::LegacyStatus::kFailed);
  EXPECT_NE(a.text.find("a legacy image is rebuilt only into a partition of more than one shard"), std::string::npos);
  uint64_t left = pending.backoff_until_ns - now_ns();
  EXPECT_GT(left, 900'000'000u);
  EXPECT_LE(left, 1'000'000'000u);
  EXPECT_EQ(residency::legacy_rebuild_step(e).status, residency::LegacyStatus::kBackingOff);
  // Second: 5 s.
  pending.backoff_until_ns = 0;
  EXPECT_EQ(residency::legacy_rebuild_step(e).status, residency::LegacyStatus::kFailed);
  left = pending.backoff_until_ns - now_ns();
  EXPECT_GT(left, 4'900'000'000u);
  EXPECT_LE(left, 5'000'000'000u);
  // Third: parked, the request cleared, no fourth attempt.
  pending.backoff_until_ns = 0;
  EXPECT_EQ(residency::legacy_rebuild_step(e).status, residency::LegacyStatus::kParked);
  EXPECT_FALSE(pending.requested.load());
  EXPECT_EQ(runtime::legacy_image_extra.slot_at(6).load() - parked_before, 1u);
  EXPECT_EQ(residency::legacy_rebuild_step(e).status, residency::LegacyStatus::kNone);
}

}  // namespace
