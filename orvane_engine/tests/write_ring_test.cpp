/*
 * Checks how a log writer's io_uring ring is sized, built, regrown and released, and how the
 * device figures behind its size are kept. Reaps feed a DeviceWriteStats record, WRING_QD turns
 * that record into a queue depth, and ensure_write_ring builds or rebuilds the ring at that depth.
 * The ring tests write the figures straight into the record and take slots by hand, so no real
 * write or timing decides a result. Life counters belong to the whole process, so the tests
 * compare them with a value read beforehand.
 */
#include "orvane_engine/src/store/write_ring.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/write/durable.hpp"

namespace orvane_engine::store {
namespace {

using runtime::WringLifeExtra;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// One set of device figures with the depth expected for it. A latency of UINT64_MAX stands for
// "not measured yet" and, like a zero bandwidth, gives the floor of 4.
struct QdRow {
  const char* name;
  uint64_t bandwidth;
  uint64_t latency_ns;
  uint64_t engines;
  uint64_t avg_write;
  uint64_t qd;
};

// The expected depths fit twice bandwidth times latency, divided by engines and write size,
// rounded up and held within 4 to 64. For 4 GiB/s, 2 ms, two engines and 256 KiB: 2 * 8,589,934 /
// 2 / 262,144 is about 32.8, so 33. With writes counted as 1 MiB the same device gives 8.2, so 9.
TEST(WringQd, FollowsTheBandwidthDelayProductSharedByTheDevicesEngines) {
  const std::vector<QdRow> rows = {
      {"no figures yet", 0, UINT64_MAX, 1, 0, 4},
      {"bandwidth but no latency", kGiB, UINT64_MAX, 1, 1 << 20, 4},
      {"1 GiB/s, 100 us, 1 MiB writes: 1, raised to 4", kGiB, 100'000, 1, 1 << 20, 4},
      {"4 GiB/s, 2 ms, two engines, 256 KiB writes", 4 * kGiB, 2'000'000, 2, 256 << 10, 33},
      {"no engine attached counts as one", 4 * kGiB, 2'000'000, 0, 512 << 10, 33},
      {"small writes count as 4 KiB", 4 * kGiB, 2'000'000, 2, 100, 64},
      {"a huge product is capped", 64 * kGiB, 10'000'000, 1, 1 << 20, 64},
      {"writes above 1 MiB count as 1 MiB", 4 * kGiB, 2'000'000, 2, 8 << 20, 9},
  };
  for (const QdRow& r : rows) {
    store::DeviceWriteStats s;
    s.bandwidth = r.bandwidth;
    s.min_latency_ns = r.latency_ns;
    s.engines = r.engines;
    s.avg_write_bytes = r.avg_write;
    EXPECT_EQ(store::WRING_QD(s), r.qd) << r.name;
  }
}

// Time is passed in as an argument, so windows and ageing are stepped exactly, without sleeping.
// The calls build on each other: every expectation depends on the reaps before it.
TEST(DeviceWriteStats, ReapsKeepTheSmallestLatencyAndCloseBandwidthWindows) {
  store::DeviceWriteStats s;
  const uint64_t t0 = 1'000'000'000;
  store::device_stats_update(s, store::ReapFigures{}, t0);  // nothing timed: nothing changes
  EXPECT_EQ(s.window_start_ns.load(), 0u);

  store::device_stats_update(s, store::ReapFigures{50'000, 1 << 20, 1}, t0);
  EXPECT_EQ(s.min_latency_ns.load(), 50'000u);
  EXPECT_EQ(s.window_start_ns.load(), t0);  // the first completion opens the window
  // 80 us is slower than the minimum, so it leaves 50 us alone, but its 1 MiB still counts towards
  // the open window.
  store::device_stats_update(s, store::ReapFigures{80'000, 1 << 20, 1}, t0 + 50'000'000);
  EXPECT_EQ(s.min_latency_ns.load(), 50'000u);
  EXPECT_EQ(s.bandwidth.load(), 0u);  // the window is still open

  // 100 ms after it opened, the window closes: 4 MiB in 0.1 s.
  store::device_stats_update(s, store::ReapFigures{60'000, 2 << 20, 2}, t0 + 100'000'000);
  // The closing reap also starts the next window, at its own time.
  EXPECT_EQ(s.window_start_ns.load(), t0 + 100'000'000);
  // The window held 1 + 1 + 2 MiB in 1 + 1 + 2 writes, so the average is 1 MiB. The reap that
  // opened the window is included.
  EXPECT_EQ(s.avg_write_bytes.load(), 1u << 20);
  EXPECT_EQ(s.bandwidth.load(), (uint64_t{4} << 20) * 10);
  EXPECT_EQ(s.window_bytes.load(), 0u);

  // A quieter window lets the peak decay by an eighth.
  store::device_stats_update(s, store::ReapFigures{60'000, 4096, 1}, t0 + 200'000'000);
  // 4096 bytes in 100 ms is far below the peak, so the peak goes from 40 to 35 MiB/s instead of
  // dropping to the new rate.
  EXPECT_EQ(s.bandwidth.load(), (uint64_t{40} << 20) - (uint64_t{40} << 20) / 8);

  // A minimum older than 10 s drifts up: doubled, but never above what was seen.
  store::device_stats_update(s, store::ReapFigures{400'000, 4096, 1}, t0 + 20'000'000'000);
  // The 50 us minimum dates from t0, 20 s earlier. Doubled it is 100 us, which is below the 400 us
  // just seen, so the doubled value wins.
  EXPECT_EQ(s.min_latency_ns.load(), 100'000u);
}

TEST(DeviceWriteStats, EnginesOnOneDeviceShareOneRecord) {
  // The record is looked up by the bare number, so no such device has to exist.
  const uint64_t dev = 0xD15C0000u + static_cast<uint64_t>(::getpid());
  auto a = store::device_write_stats_attach(dev);
  auto b = store::device_write_stats_attach(dev);
  auto other = store::device_write_stats_attach(dev + 1);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), other.get());
  EXPECT_EQ(a->engines.load(), 2u);
  store::device_write_stats_detach(*b);
  EXPECT_EQ(a->engines.load(), 1u);
  store::device_write_stats_detach(*a);
  store::device_write_stats_detach(*a);  // never below zero
  EXPECT_EQ(a->engines.load(), 0u);
}

// ---- ensure and release -------------------------------------------------------

int refuse_setup(unsigned, io_uring_params*) {
  errno = ENOSYS;
  return -1;
}

// A log writer with its own state and a private stats record, so figures set by one test do not
// reach another. The file descriptor is -1 because building a ring needs no log file here. Members
// are initialised in declaration order: sys must stay ahead of state, and durable_end and state
// ahead of w, since the later ones are built from them.
struct Engine {
  explicit Engine(const store::LogWriteSys& s = store::kernel_log_write_sys())
      : sys(s), state(std::make_shared<store::DeviceWriteStats>(), sys), w{-1, durable_end, state} {}
  store::LogWriteSys sys;
  std::atomic<uint64_t> durable_end{0};
  store::LogWriteState state;
  store::LogWriter w;

  // Takes log_write_lock around ensure_write_ring, so a test must not already hold it. True means
  // a ring is there afterwards, not that it has the depth asked for.
  bool ensure(bool big) {
    const base::MutexGuard lock(state.log_write_lock);
    return store::ensure_write_ring(w, big);
  }
  // Gives 0 when there is no ring, a value no built ring has, as depths start at 4.
  uint64_t qd() const { return state.write_ring ? state.write_ring->qd : 0; }
};

// The figures of the 256 KiB row in the depth table, which call for 33 slots.
void ask_for_33(store::DeviceWriteStats& s) {
  s.bandwidth = 4 * kGiB;
  s.min_latency_ns = 2'000'000;
  s.engines = 2;
  s.avg_write_bytes = 256 << 10;
}

TEST(WriteRing, AFreshEngineBuildsFourSlotsAndKeepsThemWithoutPressure) {
  Engine e;
  const uint64_t alive = runtime::wring_life_extra.load(WringLifeExtra::kAlive);
  ASSERT_TRUE(e.ensure(false));
  EXPECT_EQ(e.qd(), 4u);
  EXPECT_EQ(e.state.write_ring->free, (std::vector<uint64_t>{0, 1, 2, 3}));
  // Still one more than at the start after the rebuild further down: the new ring replaces the old
  // one rather than joining it.
  EXPECT_EQ(runtime::wring_life_extra.load(WringLifeExtra::kAlive), alive + 1);
  EXPECT_NE(e.state.last_activity_ns.load(), UINT64_MAX);

  ask_for_33(*e.state.device_stats);
  ASSERT_TRUE(e.ensure(false));  // no pressure, nothing wanted: kept
  EXPECT_EQ(e.qd(), 4u);
  ASSERT_TRUE(e.ensure(true));  // a big write on an idle ring: rebuilt
  EXPECT_EQ(e.qd(), 33u);
  EXPECT_EQ(runtime::wring_life_extra.load(WringLifeExtra::kAlive), alive + 1);
}

TEST(WriteRing, ABusyRingKeepsItsSizeUntilItIsIdleThenGrowsWithoutPressure) {
  Engine e;
  ASSERT_TRUE(e.ensure(false));
  ask_for_33(*e.state.device_stats);
  // A popped slot stands for a write in flight, which makes the ring busy and forbids replacing
  // it.
  const std::optional<uint64_t> held = e.state.write_ring->pop_free();
  ASSERT_TRUE(held.has_value());

  ASSERT_TRUE(e.ensure(true));
  EXPECT_EQ(e.qd(), 4u);
  EXPECT_TRUE(e.state.write_ring->grow_wanted);
  // Three slots are still free, yet none is handed out while growth is wanted. Otherwise steady
  // writers could keep the ring busy and the rebuild would never come.
  EXPECT_FALSE(e.state.write_ring->pop_free().has_value());  // drains towards the rebuild

  e.state.write_ring->push_free(*held);
  // Neither a big write nor appenders press here; the remembered wish alone triggers the rebuild
  // once the last slot is back.
  ASSERT_TRUE(e.ensure(false));
  EXPECT_EQ(e.qd(), 33u);
  EXPECT_FALSE(e.state.write_ring->grow_wanted);
}

TEST(WriteRing, AGrowthTheDeviceNoLongerAsksForIsGivenUp) {
  Engine e;
  ASSERT_TRUE(e.ensure(false));
  ask_for_33(*e.state.device_stats);
  const std::optional<uint64_t> held = e.state.write_ring->pop_free();
  ASSERT_TRUE(e.ensure(true));
  ASSERT_TRUE(e.state.write_ring->grow_wanted);
  // Zero bandwidth brings the target down to 4, the depth the ring already has, so there is
  // nothing left to wait for although a slot is still out.
  e.state.device_stats->bandwidth = 0;  // the figures fall back to 4
  ASSERT_TRUE(e.ensure(false));
  EXPECT_FALSE(e.state.write_ring->grow_wanted);
  EXPECT_TRUE(e.state.write_ring->pop_free().has_value());  // writers are not held back any more
  e.state.write_ring->push_free(*held);
}

// Both files are created in /tmp, so they sit on one device and must resolve to the same record. A
// descriptor that is not open yields an error, not a record.
TEST(DeviceWriteStats, LogsOnOneFileSystemShareTheirDevicesRecord) {
  char a[] = "/tmp/wring-dev-a-XXXXXX";
  char b[] = "/tmp/wring-dev-b-XXXXXX";
  const int fa = ::mkstemp(a);
  const int fb = ::mkstemp(b);
  ASSERT_TRUE(fa >= 0 && fb >= 0);
  auto sa = store::device_write_stats_of_fd(fa);
  auto sb = store::device_write_stats_of_fd(fb);
  ASSERT_TRUE(sa.ok() && sb.ok());
  EXPECT_EQ(sa.value().get(), sb.value().get());
  store::device_write_stats_detach(*sa.value());
  store::device_write_stats_detach(*sb.value());
  EXPECT_FALSE(store::device_write_stats_of_fd(-1).ok());
  ::close(fa);
  ::close(fb);
  ::unlink(a);
  ::unlink(b);
}

TEST(WriteRing, PressureFromFiveAppendersBuildsAtTheDevicesDepth) {
  Engine e;
  ask_for_33(*e.state.device_stats);
  // The figures are set before the first build, so the ring starts at 33 without passing through
  // 4. Five appenders are enough pressure; the test does not pin down where the threshold lies.
  e.state.active_appenders = 5;
  ASSERT_TRUE(e.ensure(false));
  EXPECT_EQ(e.qd(), 33u);
}

TEST(WriteRing, ARefusedBuildAnswersNoRingOrKeepsTheOldOne) {
  store::LogWriteSys sys = store::kernel_log_write_sys();
  sys.ring.io_uring_setup = refuse_setup;
  Engine e(sys);
  const uint64_t failures = runtime::wring_life_extra.load(WringLifeExtra::kBuildFailures);
  EXPECT_FALSE(e.ensure(false));
  EXPECT_EQ(e.state.write_ring, nullptr);
  EXPECT_EQ(runtime::wring_life_extra.load(WringLifeExtra::kBuildFailures), failures + 1);

  // A ring that exists stays when its rebuild is refused, and stops wanting it.
  Engine kept;
  ASSERT_TRUE(kept.ensure(false));
  // Swapped after the first build succeeded, so just the rebuild fails. This works because the
  // writer's state reads the engine's sys rather than a copy of it.
  kept.sys.ring.io_uring_setup = refuse_setup;
  ask_for_33(*kept.state.device_stats);
  EXPECT_TRUE(kept.ensure(true));
  EXPECT_EQ(kept.qd(), 4u);
  // If the wish stayed set, pop_free would go on refusing slots for a rebuild that cannot happen.
  EXPECT_FALSE(kept.state.write_ring->grow_wanted);
}

TEST(WriteRing, IdleReleaseRefusesABusyLockActiveAppendersAndPoppedSlots) {
  Engine e;
  ASSERT_TRUE(e.ensure(false));
  const auto refused = [] { return runtime::wring_life_extra.load(WringLifeExtra::kReleaseRefused); };

  // Another thread holds log_write_lock: nothing changes.
  {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool done = false;
    std::thread holder([&] {
      // Taken before held is set, so once the main thread sees held, the lock is certainly owned.
      // Waiting on cv gives up mu but not log_write_lock.
      const base::MutexGuard lock(e.state.log_write_lock);
      std::unique_lock<std::mutex> l(mu);
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return done; });
    });
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return held; });
    }
    const uint64_t before = refused();
    // Must return at once rather than wait for the lock: the holder lets go only after done is set
    // below, so a blocking release would hang the test.
    write_ring_release_idle(e.w);
    EXPECT_NE(e.state.write_ring, nullptr);
    EXPECT_EQ(refused(), before + 1);
    {
      const std::lock_guard<std::mutex> l(mu);
      done = true;
    }
    cv.notify_all();
    // After the join the lock is free again, so the next refusals come from the appender count and
    // the popped slot alone.
    holder.join();
  }

  e.state.active_appenders = 1;
  write_ring_release_idle(e.w);
  EXPECT_NE(e.state.write_ring, nullptr);
  e.state.active_appenders = 0;

  const std::optional<uint64_t> slot = e.state.write_ring->pop_free();
  write_ring_release_idle(e.w);
  EXPECT_NE(e.state.write_ring, nullptr);
  e.state.write_ring->push_free(*slot);

  const uint64_t alive = runtime::wring_life_extra.load(WringLifeExtra::kAlive);
  write_ring_release_idle(e.w);
  EXPECT_EQ(e.state.write_ring, nullptr);
  EXPECT_EQ(runtime::wring_life_extra.load(WringLifeExtra::kAlive), alive - 1);
  write_ring_release_idle(e.w);  // no ring: nothing to do
  ASSERT_TRUE(e.ensure(false));  // the next append builds again
}

// An exception that unwinds through a MutexGuard poisons the mutex, and later guards throw
// base::Panic. The release must neither throw nor touch the ring in that state.
TEST(WriteRing, APoisonedLogWriteLockRefusesTheRelease) {
  Engine e;
  ASSERT_TRUE(e.ensure(false));
  try {
    const base::MutexGuard lock(e.state.log_write_lock);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  write_ring_release_idle(e.w);
  EXPECT_NE(e.state.write_ring, nullptr);
  // Confirms that the lock really was poisoned, so the ring was kept for that reason.
  EXPECT_THROW({ const base::MutexGuard lock(e.state.log_write_lock); }, base::Panic);
}

}  // namespace
}  // namespace orvane_engine::store
