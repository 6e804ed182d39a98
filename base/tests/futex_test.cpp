#include "base/src/futex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(FutexMutex, ExcludesUnderContention) {
  // Plain counters guarded by the mutex: a lost update (or, under
  // ThreadSanitizer, a race report) shows a hole in the exclusion.
  FutexMutex m;
  uint64_t a = 0, b = 0;
  constexpr int kThreads = 6, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        m.lock();
        ++a;
        b += 2;
        // Now and then hold it long enough that contenders go to sleep.
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        m.unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a, uint64_t{kThreads} * kRounds);
  EXPECT_EQ(b, 2 * a);
  EXPECT_FALSE(m.poisoned());
}

TEST(FutexMutex, HeldPoisonsOnlyWhenItsHolderUnwinds) {
  FutexMutex m;
  { Held h(m); }
  EXPECT_FALSE(m.poisoned());
  try {
    Held h(m);
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.poisoned());
  // The word itself is free again: the next holder sees the poison.
  Held again(m);
  EXPECT_TRUE(m.poisoned());
}

TEST(FutexMutex, HeldTakenDuringAnUnwindStillPoisonsOnlyForItsOwnFailure) {
  // A guard made in a destructor that runs during an unwind must not take
  // that older failure for its own.
  FutexMutex m;
  struct Cleanup {
    FutexMutex& m;
    ~Cleanup() { Held h(m); }
  };
  try {
    Cleanup c{m};
    throw std::runtime_error("outer failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
}

TEST(WakeWord, PingPongLosesNoWake) {
  // Two threads hand a turn back and forth, each sleeping (no polling) until
  // the other bumps: a lost wake hangs, and the watchdog turns that into a
  // failure.
  WakeWord ping, pong;
  std::atomic<int> turn{0};
  constexpr int kRounds = 3000;
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished.load()) {
      std::fprintf(stderr, "a wake was lost\n");
      std::abort();
    }
  });
  auto player = [&](WakeWord& mine, WakeWord& theirs, int parity, std::chrono::nanoseconds spin) {
    for (int i = 0; i < kRounds; ++i) {
      for (;;) {
        const uint32_t seen = mine.read();
        if (turn.load() % 2 == parity) break;
        mine.wait(seen, spin);
      }
      turn++;
      theirs.bump_and_wake(1);
    }
  };
  std::thread a(player, std::ref(ping), std::ref(pong), 0, std::chrono::nanoseconds::zero());
  std::thread b(player, std::ref(pong), std::ref(ping), 1, std::chrono::microseconds(5));
  a.join();
  b.join();
  finished = true;
  watchdog.join();
  EXPECT_EQ(turn.load(), 2 * kRounds);
}

TEST(SpinUntil, AnswersWhetherTheConditionHeldWithinTheBudget) {
  int polls = 0;
  EXPECT_TRUE(spin_until([&] { return ++polls >= 3; }, std::chrono::milliseconds(100)));
  EXPECT_EQ(polls, 3);
  EXPECT_FALSE(spin_until([] { return false; }, std::chrono::microseconds(50)));
  polls = 0;
  EXPECT_FALSE(spin_until([&] { return ++polls > 1; }, std::chrono::nanoseconds::zero()));
  EXPECT_EQ(polls, 1);  // no budget: one look
}

}  // namespace
}  // namespace base
