// The hand-off thread: runs what is asked on a thread of its own, folds the
// asks that come while one is pending, survives a run that throws, and stops
// only after the run in progress.
#include "orvane_engine/src/store/hand_off_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using orvane_engine::store::HandOffThread;

bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(HandOffThread, RunsOnItsOwnThreadAndFoldsTheAsksThatComeMeanwhile) {
  HandOffThread r("test-hand-off");
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  std::thread::id ran_on;
  const auto body = [&] {
    ran_on = std::this_thread::get_id();
    entered.fetch_add(1);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(r.request(body));
  ASSERT_TRUE(wait_for([&] { return entered.load() == 1; }));
  // Three asks while the first run is held: one more run, not three.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.request(body));
  release.store(true);
  ASSERT_TRUE(wait_for([&] { return r.runs() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(r.runs(), 2u);
  EXPECT_EQ(entered.load(), 2);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(HandOffThread, StopWaitsForTheRunInProgressAndRefusesLaterAsks) {
  HandOffThread r("test-hand-off");
  std::atomic<bool> started{false}, finished{false};
  ASSERT_TRUE(r.request([&] {
    started.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished.store(true);
  }));
  ASSERT_TRUE(wait_for([&] { return started.load(); }));
  r.stop();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(r.request([] {}));
  r.stop();  // a second stop is harmless
}

TEST(HandOffThread, ARunThatThrowsLeavesTheThreadServing) {
  HandOffThread r("test-hand-off");
  std::atomic<int> calls{0};
  const auto body = [&] {
    if (calls.fetch_add(1) == 0) throw std::runtime_error("first run fails");
  };
  ASSERT_TRUE(r.request(body));
  ASSERT_TRUE(wait_for([&] { return r.runs() == 1; }));
  ASSERT_TRUE(r.request(body));
  ASSERT_TRUE(wait_for([&] { return r.runs() == 2; }));
  EXPECT_EQ(calls.load(), 2);
}

TEST(HandOffThread, AStopWithoutAnyAskStartsNoThread) {
  HandOffThread r("test-hand-off");
  r.stop();
  EXPECT_FALSE(r.request([] {}));
  EXPECT_EQ(r.runs(), 0u);
}

}  // namespace
