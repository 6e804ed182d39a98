// The access log of a shard: its size from the belt budget, the reservation
// readers share, wrapped and capped drains, two drains racing, and the
// owned-objects note that routes ids to the engines that own them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "orvane_engine/src/residency/access_drain.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/access_log.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace residency = orvane_engine::residency;
using orvane_engine::testing::TempLog;
using store::AccessLog;

std::vector<uint64_t> iota(uint64_t first, uint64_t n) {
  std::vector<uint64_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = first + i;
  return v;
}

TEST(AccessLog, CapacityFollowsTheBeltBudget) {
  struct Case {
    uint64_t budget, want;
  };
  const Case cases[] = {
      {0, 65'536},
      {64ull << 20, 65'536},                // 64 MiB / 1024 = 65,536
      {(64ull << 20) + 1024 * 1000, 65'536},  // not yet the next power of two
      {128ull << 20, 131'072},
      {16ull << 30, 1ull << 24},
      {64ull << 30, 1ull << 24},            // never past 2^24
  };
  for (const Case& c : cases) EXPECT_EQ(AccessLog::capacity_for_budget(c.budget), c.want) << c.budget;
}

TEST(AccessLog, OffRecordsNothingAndOnKeepsOrder) {
  AccessLog log;
  const std::vector<uint64_t> ids = {7, 0, ~uint64_t{0} - 1, 42};
  log.note(ids);
  log.note_one(3);
  EXPECT_FALSE(log.on());
  EXPECT_EQ(log.written(), 0u);
  EXPECT_TRUE(log.drain().empty());
  log.switch_on(100);  // rounds up
  EXPECT_EQ(log.capacity(), 128u);
  log.note(ids);
  log.note_one(3);
  EXPECT_EQ(log.pending(), 5u);
  // Id 0 is stored as all ones and comes back; an id of all ones would read
  // as an empty word and is the one id the ring cannot keep.
  EXPECT_EQ(log.drain(), (std::vector<uint64_t>{7, 0, ~uint64_t{0} - 1, 42, 3}));
  EXPECT_EQ(log.pending(), 0u);
  EXPECT_TRUE(log.drain().empty());
}

TEST(AccessLog, WrappedAndCappedDrainsHandOutTheNewest) {
  AccessLog log;
  log.switch_on(1024);
  // A wrapped ring yields its last capacity of ids.
  log.note(iota(1, 3000));
  std::vector<uint64_t> got = log.drain();
  EXPECT_EQ(got, iota(3000 - 1024 + 1, 1024));
  // A cap smaller than the pending count takes the newest and drops the rest.
  log.note(iota(10'000, 700));
  EXPECT_EQ(log.pending(), 700u);
  got = log.drain(200);
  EXPECT_EQ(got, iota(10'500, 200));
  EXPECT_EQ(log.pending(), 0u);
  // Cap 0 is no cap; a cap above the pending count takes them all.
  log.note(iota(5, 10));
  EXPECT_EQ(log.drain(0), iota(5, 10));
  log.note(iota(5, 10));
  EXPECT_EQ(log.drain(1'000'000), iota(5, 10));
  // Cap 1 answers only the newest id.
  log.note(iota(20, 4));
  EXPECT_EQ(log.drain(1), (std::vector<uint64_t>{23}));
}

TEST(AccessLog, TheLargeCapTableOfTheRelocationStep) {
  AccessLog log;
  log.switch_on(1u << 19);
  log.note(iota(1, 300'000));
  const std::vector<uint64_t> got = log.drain(200'000);
  ASSERT_EQ(got.size(), 200'000u);
  EXPECT_EQ(got.front(), 100'001u);
  EXPECT_EQ(got.back(), 300'000u);
  EXPECT_EQ(log.drained(), log.written());
}

TEST(AccessLog, ConcurrentReadersAndTwoDrainersHandOutEachIdOnce) {
  AccessLog log;
  log.switch_on(1u << 22);  // no wrap: every id must come out exactly once
  constexpr int kWriters = 4;
  constexpr uint64_t kPer = 200'000;
  std::atomic<int> writers_done{0};
  std::vector<std::vector<uint64_t>> drained(2);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; i < kPer; i += 50) log.note(iota(w * kPer + i + 1, 50));
      writers_done.fetch_add(1);
    });
  }
  for (int d = 0; d < 2; ++d) {
    threads.emplace_back([&, d] {
      while (writers_done.load() < kWriters) {
        std::vector<uint64_t> got = log.drain(d == 0 ? 0 : 0);
        drained[d].insert(drained[d].end(), got.begin(), got.end());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Entries whose writer had reserved but not stored when a drain passed
  // read empty; a final drain after the writers finished sees none of those.
  std::vector<uint64_t> last = log.drain();
  std::multiset<uint64_t> all(last.begin(), last.end());
  for (auto& v : drained) all.insert(v.begin(), v.end());
  for (uint64_t id : all) ASSERT_EQ(all.count(id), 1u) << id;
  EXPECT_LE(all.size(), kWriters * kPer);
}

TEST(AccessLog, SingleNotesCountAtOnceAndKeepTheirOrderAmongOtherNotes) {
  AccessLog log;
  log.switch_on(1024);
  // Fewer single notes than a block holds, between and after other notes:
  // each counts as soon as it is noted and comes out in the order noted.
  std::vector<uint64_t> want;
  uint64_t next = 100;
  for (const uint64_t singles : {uint64_t{1}, AccessLog::kHeldIds - 1, AccessLog::kHeldIds, 2 * AccessLog::kHeldIds + 3}) {
    for (uint64_t i = 0; i < singles; ++i) {
      log.note_one(next);
      want.push_back(next++);
      EXPECT_EQ(log.pending(), want.size());
    }
    log.note(iota(next, 3));
    for (uint64_t i = 0; i < 3; ++i) want.push_back(next++);
    log.note_one(next);
    want.push_back(next++);
    log.note_range(next, 2);
    for (uint64_t i = 0; i < 2; ++i) want.push_back(next++);
  }
  log.note_one(next);
  want.push_back(next++);
  EXPECT_EQ(log.written(), want.size());
  EXPECT_EQ(log.drain(), want);
  EXPECT_EQ(log.pending(), 0u);
  // A capped drain takes the newest, held ones included.
  for (uint64_t i = 0; i < 5; ++i) log.note_one(900 + i);
  EXPECT_EQ(log.drain(2), (std::vector<uint64_t>{903, 904}));
  EXPECT_EQ(log.written(), want.size() + 5);
  // A new ring forgets what was held for the old one.
  log.note_one(1);
  log.switch_on(64);
  EXPECT_EQ(log.written(), 0u);
  EXPECT_TRUE(log.drain().empty());
}

TEST(AccessLog, NotesOfOneCallerThatMovesBetweenThreadsComeOutInTheOrderNoted) {
  // As a process that the VM moves between scheduler threads: each note on
  // whichever thread, one after the other; the threads' blocks hold the
  // single notes while other threads note around them.
  AccessLog log;
  log.switch_on(1024);
  std::vector<uint64_t> want;
  uint64_t next = 1;
  const auto on_thread = [&](auto&& body) { std::thread(body).join(); };
  for (int round = 0; round < 3; ++round) {
    for (int t = 0; t < 5; ++t) {
      const uint64_t id = next++;
      on_thread([&log, id] { log.note_one(id); });
      want.push_back(id);
    }
    const std::vector<uint64_t> batch = iota(next, 4);
    next += 4;
    on_thread([&log, &batch] { log.note(batch); });
    want.insert(want.end(), batch.begin(), batch.end());
    const uint64_t id = next++;
    on_thread([&log, id] { log.note_one(id); });
    want.push_back(id);
  }
  EXPECT_EQ(log.pending(), want.size());
  std::vector<uint64_t> got;
  on_thread([&] { got = log.drain(); });
  EXPECT_EQ(got, want);
  // A capped drain hands out the newest by when they were noted.
  for (uint64_t id : {uint64_t{500}, uint64_t{501}, uint64_t{502}}) on_thread([&log, id] { log.note_one(id); });
  const std::vector<uint64_t> late = {503, 504};
  on_thread([&] { log.note(late); });
  on_thread([&] { log.note_one(505); });
  EXPECT_EQ(log.drain(4), (std::vector<uint64_t>{502, 503, 504, 505}));
}

TEST(AccessLog, SingleNotesOfManyThreadsRacingDrainsComeOutOnceAndNoneIsLost) {
  AccessLog log;
  log.switch_on(1u << 22);  // no wrap
  // More threads than blocks, so that some share one.
  const int writers = static_cast<int>(AccessLog::kHeldBlocks) + 6;
  constexpr uint64_t kPer = 20'000;
  std::atomic<int> writers_done{0};
  std::vector<std::vector<uint64_t>> drained(2);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; i < kPer; ++i) log.note_one(w * kPer + i + 1);
      writers_done.fetch_add(1);
    });
  }
  for (int d = 0; d < 2; ++d) {
    threads.emplace_back([&, d] {
      while (writers_done.load() < writers) {
        std::vector<uint64_t> got = log.drain();
        drained[d].insert(drained[d].end(), got.begin(), got.end());
      }
    });
  }
  for (auto& t : threads) t.join();
  const uint64_t total = static_cast<uint64_t>(writers) * kPer;
  EXPECT_EQ(log.written(), total);
  std::vector<uint64_t> last = log.drain();
  std::vector<uint64_t> all(last.begin(), last.end());
  for (auto& v : drained) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id came out twice";
  // A drain that passed a reservation before its ids were stored read them
  // empty.
  EXPECT_LE(all.size(), total);
  EXPECT_EQ(log.pending(), 0u);
  // With no drain racing, what threads hold when they end is all handed out.
  threads.clear();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; i < 3; ++i) log.note_one(total + 3 * w + i + 1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.pending(), 3u * writers);
  std::vector<uint64_t> held = log.drain();
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, iota(total + 1, 3u * writers));
}

TEST(AccessLog, OwnedIdsGoToTheEnginesThatOwnThem) {
  TempLog a, b;
  auto ea = std::make_unique<store::ShardEngine>(a.path(), -1);
  auto eb = std::make_unique<store::ShardEngine>(b.path(), -1);
  ea->access_log.switch_on(64);
  // eb logs nothing (off).
  store::ShardEngine* engines[] = {ea.get(), eb.get()};
  // Three global shards: 0 -> engine 0, 1 -> engine 1, 2 -> a route past the
  // engines; shard 3 has no route at all (routes are 3 long, n_shards 4).
  const uint32_t routes[] = {0, 1, 7};
  const std::vector<uint64_t> ids = {8, 1, 2, 3, 4, 12, 5};
  store::owned_ids_by_shard(engines, 4, routes, ids);
  EXPECT_EQ(ea->access_log.drain(), (std::vector<uint64_t>{8, 4, 12}));
  EXPECT_EQ(eb->access_log.written(), 0u);
  // One reservation per engine: the cursor moved by exactly the list's length.
  store::owned_ids_by_shard(engines, 4, routes, ids);
  EXPECT_EQ(ea->access_log.written(), 6u);
  store::owned_ids_by_shard(engines, 0, routes, ids);
  store::owned_ids_by_shard({}, 4, routes, ids);
  EXPECT_EQ(ea->access_log.written(), 6u);
}

TEST(AccessLog, EveryOpenedEngineLogsAndTheDrainCountsWhatItHandsOut) {
  TempLog log;
  auto opened = opening::shard_open_body(log.path(), true, std::nullopt, false, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  store::ShardEngine& e = *opened.value();
  EXPECT_TRUE(e.access_log.on());
  EXPECT_GE(e.access_log.capacity(), 65'536u);
  e.access_log.note(iota(1, 10));
  namespace runtime = orvane_engine::runtime;
  const uint64_t before = runtime::snapshot.load(runtime::Snapshot::kAccessDrained);
  EXPECT_EQ(residency::access_pending(e), 10u);
  EXPECT_EQ(residency::drain_access_capped(e, 3), iota(8, 3));
  EXPECT_EQ(runtime::snapshot.load(runtime::Snapshot::kAccessDrained) - before, 3u);
  EXPECT_EQ(residency::access_pending(e), 0u);
}

}  // namespace
