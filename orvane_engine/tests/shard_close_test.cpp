// The close and the drop of a shard engine: once only, after the appends in
// progress, with the janitor and the runway writer stopped; the janitor's
// control and its escalation line.
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/write/active_append.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orvane_engine/src/upkeep/runway.hpp"
#include "orvane_engine/src/lifecycle/janitor.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"

namespace {

using orvane_engine::testing::open_engine;

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace upkeep = orvane_engine::upkeep;
namespace store = orvane_engine::store;
using orvane_engine::testing::count_of;
using orvane_engine::testing::LogBuilder;
using orvane_engine::testing::StderrCapture;
using orvane_engine::testing::TempLog;
using namespace std::chrono_literals;

// F_GETFD only reads descriptor flags, so the probe changes nothing. Only -1 with EBADF counts as
// closed. The number may be reused by a later open, so ask before anything else opens a file.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(ShardClose, ClosesOnceGivesTheLockUpAndKeepsTheEngineReadable) {
  TempLog log;
  // One 64-byte node plus 63 pads makes exactly one page, the 4096 that durable_end must still
  // show after both closes.
  log.write(LogBuilder().node(1).pad_page().bytes());
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  // lockable() tries from a new open of the file, and OFD locks conflict between opens even inside
  // one process, so the engine's own lock makes it false.
  EXPECT_FALSE(log.lockable());
  auto first = lifecycle::shard_close_body(*e);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), lifecycle::CloseOutcome::kClosedNow);
  auto second = lifecycle::shard_close_body(*e);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), lifecycle::CloseOutcome::kClosedBefore);
  EXPECT_TRUE(store::engine_closed(*e));
  EXPECT_EQ(e->durable_end.load(), 4096u);
  // The lock is given up while this descriptor stays open, so the close has to release it
  // explicitly and not by closing the file.
  EXPECT_TRUE(fd_open(e->log_fd)) << "reads go on through the closed engine";
  // A new writer may open the log while the closed engine lives.
  auto other = open_engine(log);
  EXPECT_TRUE(other);
}

TEST(ShardClose, AppendsAreRefusedOnceTheEngineIsClosed) {
  TempLog log;
  auto e = open_engine(log);
  {
    // The inner scope ends the append before the close. The close waits for appends in progress,
    // so one still held by this same thread would block it for good.
    auto held = orvane_engine::write::ActiveAppend::enter(*e);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(e->active_appenders.load(), 1u);
  }
  EXPECT_EQ(e->active_appenders.load(), 0u);
  ASSERT_TRUE(lifecycle::shard_close_body(*e).ok());
  // A refused enter must leave the count of appenders at 0, as checked next.
  EXPECT_FALSE(orvane_engine::write::ActiveAppend::enter(*e).has_value());
  EXPECT_EQ(e->active_appenders.load(), 0u);
  EXPECT_EQ(orvane_engine::write::closed_for_write_text(*e), "shard handle CLOSED for write (Shard.close/1): " + log.path() +
                                                  " was closed by its owner; open the path again to write");
}

TEST(ShardClose, TheLockIsKeptUntilAnAppendInProgressHasEnded) {
  TempLog log;
  auto e = open_engine(log);
  auto held = orvane_engine::write::ActiveAppend::enter(*e);
  ASSERT_TRUE(held.has_value());
  std::atomic<bool> closed_done{false};
  // The close runs on its own thread because it blocks until `held` is released here.
  std::thread closer([&] {
    EXPECT_TRUE(lifecycle::shard_close_body(*e).ok());
    closed_done = true;
  });
  std::this_thread::sleep_for(150ms);
  // The closed mark is already set while the close still waits: new appends are refused first,
  // then the running one is allowed to end.
  EXPECT_TRUE(store::engine_closed(*e));
  EXPECT_FALSE(closed_done.load()) << "the close must wait for the append";
  EXPECT_FALSE(log.lockable()) << "no other writer while the append may still write";
  // This must come before the join, since the closer returns only after the append has ended.
  held.reset();
  closer.join();
  EXPECT_TRUE(closed_done.load());
  EXPECT_TRUE(log.lockable());
}

TEST(ShardClose, TheDropOfAnUnclosedEngineClosesItAndFreesTheLog) {
  TempLog log;
  auto e = open_engine(log);
  lifecycle::spawn_core_janitor(*e);
  // Copied now because the drop takes the engine over. Unlike the close, the drop also closes the
  // descriptor.
  const int fd = e->log_fd;
  lifecycle::shard_engine_drop(std::move(e));
  EXPECT_FALSE(fd_open(fd));
  EXPECT_TRUE(log.lockable());
}

TEST(ShardClose, TheRunwayWriterIsStoppedAndWaitedFor) {
  TempLog log;
  auto e = open_engine(log);
  auto runway = e->runway.fill(std::make_shared<orvane_engine::store::LogRunway>());
  // Plays the writer: it sees the stop, then takes another 30 ms before reporting its exit, so a
  // close that only set the flag would return too early.
  std::thread writer([runway] {
    while (!runway->stop.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    runway->exited = true;
  });
  ASSERT_TRUE(lifecycle::shard_close_body(*e).ok());
  // Read before the join, so a true value can only come from the close having waited.
  EXPECT_TRUE(runway->exited.load());
  writer.join();
}

TEST(ShardClose, ARunwayWriterThatDoesNotExitIsReportedAndLeftBehind) {
  // No thread serves this runway, so `exited` is never set and the wait runs out after its 20 ms.
  orvane_engine::store::LogRunway stuck;
  StderrCapture err;
  EXPECT_FALSE(orvane_engine::upkeep::runway_stop_wait(stuck, 20ms));
  EXPECT_TRUE(stuck.stop.load());
  // The 60 s belongs to the text; the limit passed here is 20 ms.
  EXPECT_EQ(err.text(), "[runway] the writer did not exit within 60 s of stop; continuing (a stuck O_DIRECT write)\n");
}

// --- The janitor ----------------------------------------------------------------

TEST(Janitor, RunsOncePerEngineAndFollowsItsControl) {
  TempLog log;
  auto e = open_engine(log);
  EXPECT_FALSE(store::janitor_state(*e).running);
  lifecycle::spawn_core_janitor(*e);
  EXPECT_TRUE(e->janitor_alive.load());
  const std::thread::id first = e->janitor_slot.thread.get_id();
  lifecycle::spawn_core_janitor(*e);
  EXPECT_EQ(e->janitor_slot.thread.get_id(), first) << "no second janitor";
  EXPECT_TRUE(store::janitor_state(*e).running);

  // Paused and running are separate: a paused janitor still counts as running.
  e->janitor_paused = true;
  EXPECT_TRUE(store::janitor_state(*e).paused);
  EXPECT_TRUE(store::janitor_state(*e).running);
  e->janitor_paused = false;

  const auto start = std::chrono::steady_clock::now();
  store::janitor_stop(*e);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the janitor honours its stop within a slice";
  EXPECT_FALSE(store::janitor_state(*e).running);
  EXPECT_FALSE(e->janitor_alive.load());
  store::janitor_stop(*e);  // nothing to stop
  lifecycle::spawn_core_janitor(*e);
  EXPECT_TRUE(store::janitor_state(*e).running) << "armed again";
  ASSERT_TRUE(lifecycle::shard_close_body(*e).ok());
  EXPECT_FALSE(store::janitor_state(*e).running) << "the close stops it";
}

TEST(Janitor, AJanitorThatEndedOnItsOwnIsReplacedByTheNextArm) {
  TempLog log;
  auto e = open_engine(log);
  auto gave_up = std::make_shared<store::JanitorRecord>();
  {
    std::lock_guard<std::mutex> lock(e->janitor_slot.mu);
    e->janitor_slot.record = gave_up;
    // The thread ends at once but stays joinable in the slot. Assigning over a joinable
    // std::thread terminates the process, so the next arm has to join it first.
    e->janitor_slot.thread = std::thread([gave_up] { gave_up->finished = true; });
  }
  while (!gave_up->finished.load()) std::this_thread::sleep_for(1ms);
  // Running follows the record's `finished`, not the presence of a thread in the slot.
  EXPECT_FALSE(store::janitor_state(*e).running);
  lifecycle::spawn_core_janitor(*e);
  EXPECT_TRUE(store::janitor_state(*e).running);
  // `gave_up` keeps the old record alive, so its address cannot be reused and the comparison is
  // meaningful.
  EXPECT_NE(e->janitor_slot.record, gave_up);
  EXPECT_TRUE(e->janitor_alive.load());
}

TEST(Janitor, AGridStoreGetsNone) {
  TempLog log;
  auto opened = opening::shard_open_body(log.path(), false, std::nullopt, true, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok());
  // The call is made all the same: the arming itself declines such a store.
  lifecycle::spawn_core_janitor(*opened.value());
  EXPECT_FALSE(store::janitor_state(*opened.value()).running);
}

TEST(Janitor, ALateStopIsReportedOnceAndStillJoined) {
  TempLog log;
  auto e = open_engine(log);
  // A janitor that sees its stop only after a long step.
  auto record = std::make_shared<store::JanitorRecord>();
  {
    std::lock_guard<std::mutex> lock(e->janitor_slot.mu);
    e->janitor_slot.record = record;
    // The thread ends about 250 ms after its stop, well past the 50 ms allowed below, so the
    // report is due before the join completes.
    e->janitor_slot.thread = std::thread([record] {
      while (!record->stop.load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(250ms);
      record->finished = true;
    });
  }
  // The counter is not tied to this engine, so only its growth is compared.
  const uint64_t before = store::janitor_escalations();
  StderrCapture err;
  store::janitor_stop(*e, 50ms);
  const std::string text = err.text();
  EXPECT_TRUE(record->finished.load()) << "joined, not abandoned";
  EXPECT_EQ(count_of(text, "ESCALATED"), 1u) << text;
  // rfind from position 0 returns 0 only if the text starts with this. The time between this head
  // and the tail varies and is left unchecked.
  EXPECT_EQ(text.rfind("\n[janitor] " + log.path() + ": the core janitor has not stopped ", 0), 0u) << text;
  EXPECT_NE(text.find(" after its stop (ESCALATED: still joining; the engine cannot be freed under it)\n"),
            std::string::npos);
  EXPECT_EQ(store::janitor_escalations(), before + 1);
}

TEST(Janitor, AnEngineFreedWithoutItsDropStillJoinsItsJanitor) {
  TempLog log;
  auto e = open_engine(log);
  lifecycle::spawn_core_janitor(*e);
  // This shared copy outlives the engine, so the flags can still be read after the reset.
  auto record = e->janitor_slot.record;
  // Destroying a joinable std::thread terminates the process, so freeing the engine must stop and
  // join its janitor even without shard_engine_drop.
  e.reset();
  EXPECT_TRUE(record->stop.load());
  EXPECT_TRUE(record->finished.load());
}

}  // namespace
