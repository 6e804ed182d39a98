// The engine reaper: dropped engines are torn down on its thread in the
// order sent; a panicking teardown does not end it; without the thread the
// teardown runs inline; an open of a log waits for the reaper.
#include "orvane_engine/src/lifecycle/engine_reaper.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/src/runtime/duration_text.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/lifecycle/janitor.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/tests/child_process.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using orvane_engine::testing::StderrCapture;
using orvane_engine::testing::TempLog;
using namespace std::chrono_literals;

// A refused open marks the test as failed and yields null. The error text is read only on a
// refusal, so a good open never touches error().
std::unique_ptr<store::ShardEngine> open_engine(const TempLog& log) {
  auto opened = opening::shard_open_with_env(log.path(), std::nullopt);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().text());
  return opened.ok() ? std::move(opened.value()) : nullptr;
}

// Only -1 with EBADF means closed; another fcntl failure still counts as open. The kernel hands a
// freed number to the next open, so ask before anything else in the process opens a file.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Until `target` engines are reaped and none is left in flight.
bool wait_reaped(uint64_t target) {
  // The bound turns an engine that is never reaped into a failure instead of a hang. It must stay
  // well above the longest teardown hook, 5.1 s.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The reaped count runs on across tests, so a caller reads it before sending and adds the number
  // it sends: at 4 with three sends the target is 7. Reading it after a send could include that
  // engine already and set a target that is never reached.
  while (orvane_engine::lifecycle::engines_reaped() < target || orvane_engine::lifecycle::reaper_in_flight() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Teardown hooks of the tests below.
std::mutex g_order_mu;
// Filled on the thread that runs the teardown and read by the test's thread, so both sides take
// g_order_mu.
std::vector<std::string> g_order;
void recording_teardown(std::unique_ptr<store::ShardEngine> e) {
  {
    // The path is read while the engine is still owned here, before the move below. The inner
    // scope ends the lock before the sleep.
    std::lock_guard<std::mutex> lock(g_order_mu);
    g_order.push_back(e->path);
  }
  // Holds each teardown long enough for later engines to queue up behind it, so that a wrong order
  // has a chance to show.
  std::this_thread::sleep_for(20ms);
  lifecycle::shard_engine_drop(std::move(e));
}
// The engine is a by-value parameter, so unwinding from the throw destroys it although no drop is
// called.
void panicking_teardown(std::unique_ptr<store::ShardEngine>) { throw std::runtime_error("teardown fault"); }
void slow_teardown(std::unique_ptr<store::ShardEngine> e) {
  // Long enough that the open test can tell waiting from not waiting by its 200 ms floor.
  std::this_thread::sleep_for(300ms);
  lifecycle::shard_engine_drop(std::move(e));
}

void five_second_teardown(std::unique_ptr<store::ShardEngine> e) {
  // Just past the five-second threshold, while leaving 0.9 s of scheduling delay before the
  // reported time would stop starting with "5.".
  std::this_thread::sleep_for(5100ms);
  lifecycle::shard_engine_drop(std::move(e));
}

class Reaper : public ::testing::Test {
 protected:
  // The hooks outlive a single test. Clearing here also covers a test left early by an ASSERT, and
  // null brings back the regular teardown.
  void TearDown() override { orvane_engine::lifecycle::reaper_hooks().teardown = nullptr; }
};

TEST_F(Reaper, ASentEngineIsTornDownOnTheReaperThread) {
  TempLog log;
  auto e = open_engine(log);
  lifecycle::spawn_core_janitor(*e);
  // The record and the descriptor number are taken now, because e is null after the send and both
  // are checked once the engine is gone.
  auto janitor = e->janitor_slot.record;
  const int fd = e->log_fd;
  const uint64_t target = orvane_engine::lifecycle::engines_reaped() + 1;
  const auto start = std::chrono::steady_clock::now();
  orvane_engine::lifecycle::reaper_send(std::move(e));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "the sender does not wait for the teardown";
  EXPECT_TRUE(janitor->stop.load()) << "the janitor is told to stop before the engine is queued";
  ASSERT_TRUE(wait_reaped(target));
  EXPECT_TRUE(janitor->finished.load());
  // Checked before lockable(), which might open a file and be given the same descriptor number.
  EXPECT_FALSE(fd_open(fd));
  EXPECT_TRUE(log.lockable());
  orvane_engine::lifecycle::reaper_send(nullptr);  // nothing
}

TEST_F(Reaper, EnginesAreTornDownOneAfterAnotherInTheOrderSent) {
  orvane_engine::lifecycle::reaper_hooks().teardown = recording_teardown;
  {
    std::lock_guard<std::mutex> lock(g_order_mu);
    g_order.clear();
  }
  // The logs are held until the end of the test so that their files outlast the queued teardowns.
  // Through the pointers, growth of the vector does not move a TempLog.
  std::vector<std::unique_ptr<TempLog>> logs;
  std::vector<std::string> want;
  const uint64_t target = orvane_engine::lifecycle::engines_reaped() + 3;
  for (int i = 0; i < 3; ++i) {
    logs.push_back(std::make_unique<TempLog>());
    want.push_back(logs.back()->path());
    orvane_engine::lifecycle::reaper_send(open_engine(*logs.back()));
  }
  ASSERT_TRUE(wait_reaped(target));
  std::lock_guard<std::mutex> lock(g_order_mu);
  EXPECT_EQ(g_order, want);
}

TEST_F(Reaper, APanickingTeardownIsReportedAndTheReaperGoesOn) {
  TempLog bad, good;
  StderrCapture err;
  orvane_engine::lifecycle::reaper_hooks().teardown = panicking_teardown;
  uint64_t target = orvane_engine::lifecycle::engines_reaped() + 1;
  orvane_engine::lifecycle::reaper_send(open_engine(bad));
  ASSERT_TRUE(wait_reaped(target)) << "a panicked teardown still counts as reaped";
  // Cleared only after the first reap is confirmed, so the bad engine surely met the throwing hook
  // and the good one gets the regular teardown.
  orvane_engine::lifecycle::reaper_hooks().teardown = nullptr;
  EXPECT_TRUE(bad.lockable()) << "the engine is freed with the panicked teardown";
  target = orvane_engine::lifecycle::engines_reaped() + 1;
  orvane_engine::lifecycle::reaper_send(open_engine(good));
  ASSERT_TRUE(wait_reaped(target)) << "the reaper is still alive";
  EXPECT_NE(err.text().find("[engine-reaper] " + bad.path() + ": the engine's drop PANICKED\n"), std::string::npos);
}

TEST_F(Reaper, AReapOfFiveSecondsOrMoreIsReportedAsSlow) {
  TempLog log;
  orvane_engine::lifecycle::reaper_hooks().teardown = five_second_teardown;
  // The slow count is also cumulative, so the test compares against this starting value rather
  // than zero.
  const uint64_t slow = orvane_engine::lifecycle::slow_reaps();
  const uint64_t target = orvane_engine::lifecycle::engines_reaped() + 1;
  StderrCapture err;
  orvane_engine::lifecycle::reaper_send(open_engine(log));
  ASSERT_TRUE(wait_reaped(target));
  const std::string text = err.text();
  EXPECT_EQ(orvane_engine::lifecycle::slow_reaps(), slow + 1);
  // The text stops after "5." because the fraction varies from run to run. The second search
  // starts at this match, so the ending cannot come from an earlier line.
  const std::string head = "[engine-reaper] " + log.path() + ": stop + join + free took 5.";
  const size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("s: a background thread saw its stop late\n", at), std::string::npos) << text;
}

TEST_F(Reaper, AnOpenWaitsForTheReaperToCloseTheDroppedEngineOfItsLog) {
  TempLog log;
  orvane_engine::lifecycle::reaper_hooks().teardown = slow_teardown;
  orvane_engine::lifecycle::reaper_send(open_engine(log));
  // Holds because the hook sleeps 300 ms before it drops the engine, far longer than the step from
  // the send to this check.
  EXPECT_GT(orvane_engine::lifecycle::reaper_in_flight(), 0u);
  const auto start = std::chrono::steady_clock::now();
  auto again = opening::shard_open_with_env(log.path(), std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The teardown sleeps 300 ms, so the 200 ms floor lets up to 100 ms pass between the send and
  // the start of the clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

// Without a reaper thread every engine is torn down on the sending thread.
const bool kSpawnFailsProbe = orvane_engine::testing::register_probe("reaper_spawn_fails", [](const std::string&) {
  // Installed before the first send, so that no reaper thread is running when the engines arrive.
  orvane_engine::lifecycle::reaper_hooks().spawn = [](std::function<void()>) { return false; };
  std::string answer;
  // The second round shows that a later send also falls back to the inline teardown and reports it
  // again.
  for (int i = 0; i < 2; ++i) {
    TempLog log;
    auto e = open_engine(log);
    const int fd = e->log_fd;
    // Starts after the open, since the captured text is compared whole and any other output would
    // give a "bad line".
    StderrCapture err;
    orvane_engine::lifecycle::reaper_send(std::move(e));
    const std::string text = err.text();
    const std::string want = "[engine-reaper] could not be spawned: " + log.path() + " is stopped + joined inline\n";
    // There is no wait before this check: the descriptor is closed already only if the teardown
    // ran inside reaper_send.
    answer += (text == want ? "line" : "bad line: " + text) + (fd_open(fd) ? " open;" : " closed;");
  }
  answer += " in flight " + std::to_string(orvane_engine::lifecycle::reaper_in_flight());
  return answer;
});

TEST(ReaperSpawn, WhenTheThreadCannotStartEveryDropRunsInline) {
  // A child process keeps the failing spawn hook away from the other tests, and a reaper they
  // started away from this one.
  const auto child = orvane_engine::testing::run_probe("reaper_spawn_fails");
  ASSERT_TRUE(child.exited) << child.text;
  EXPECT_EQ(child.text, "line closed;line closed; in flight 0");
}

TEST(DurationText, KeepsTheFractionThatIsNotZero) {
  // The largest unit with a non-zero whole part is used and trailing zeros are dropped: 5250 ms
  // gives 5.25s, while one nanosecond over a second keeps all nine decimals. A negative duration
  // reads as 0ns.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {5250ms, "5.25s"}, {15s, "15s"}, {1500us, "1.5ms"}, {250us, "250µs"}, {80ns, "80ns"},
      {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"}, {0ns, "0ns"}, {-5ns, "0ns"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(orvane_engine::runtime::duration_text(d), text);
}

}  // namespace
