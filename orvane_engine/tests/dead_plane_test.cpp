/*
 * Checks a plane of dead marks over ids, together with the index map it writes to, the keyed hash
 * and the lock that remembers a failed holder. Marks enter through apply as pairs of id and flag,
 * and the results are read back through is_dead, dead_count and mask_batch. Ids below 32768 are
 * bits in the map's data page, the tested ids from 0xFFFFFFFF up are held apart from it, and those
 * between are dropped; one count covers both stores. Plane tests build their own map, so no marks
 * carry over.
 */
#include "orvane_engine/src/store/dead_plane.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/index_map.hpp"
#include "base/src/poison_lock.hpp"

namespace store = orvane_engine::store;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

store::IndexMap fresh_map() {
  auto m = store::IndexMap::make();
  // A gtest ASSERT cannot return from a function that yields a value, so a failed make is thrown
  // and fails the calling test.
  if (!m.ok()) throw std::runtime_error(m.error().text());
  return std::move(m).value();
}

store::DeadPlane fresh_plane() { return store::DeadPlane(fresh_map()); }

}  // namespace

TEST(IndexMap, HeaderIsStampedAndTheRestIsZero) {
  const store::IndexMap m = fresh_map();
  const uint8_t* h = m.header();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 8), "XILEVROK");
  EXPECT_EQ(h[8], 2);
  for (size_t i = 9; i < store::IndexMap::kBytes; ++i) ASSERT_EQ(h[i], 0) << i;
}

TEST(DeadPlane, DeadThenAliveLeavesTheBitClear) {
  store::DeadPlane p = fresh_plane();
  p.apply(std::vector<store::DeadMark>{{5, 1}});
  EXPECT_TRUE(p.is_dead(5));
  EXPECT_EQ(p.dead_count(), 1u);
  // Idempotent.
  p.apply(std::vector<store::DeadMark>{{5, 1}});
  EXPECT_EQ(p.dead_count(), 1u);
  p.apply(std::vector<store::DeadMark>{{5, 0}});
  EXPECT_FALSE(p.is_dead(5));
  EXPECT_EQ(p.dead_count(), 0u);
  EXPECT_EQ(p.map().data()[0], 0);
  // Bit 5 of word 0 of the data page.
  p.apply(std::vector<store::DeadMark>{{64 + 5, 1}});
  EXPECT_EQ(p.map().data()[8], 1 << 5);
}

TEST(DeadPlane, IdsWithoutAPlaceAreDropped) {
  store::DeadPlane p = fresh_plane();
  // 32767 is the last id with a bit, and 0xFFFFFFFE the last one dropped. The drop is silent: the
  // batch goes on and only 32767 is counted.
  p.apply(std::vector<store::DeadMark>{{40000, 1}, {32768, 1}, {0xFFFFFFFEULL, 1}, {32767, 1}});
  EXPECT_FALSE(p.is_dead(40000));
  EXPECT_FALSE(p.is_dead(32768));
  EXPECT_FALSE(p.is_dead(0xFFFFFFFEULL));
  EXPECT_TRUE(p.is_dead(32767));
  EXPECT_EQ(p.dead_count(), 1u);
}

TEST(DeadPlane, LargeIdsLiveInTheSet) {
  store::DeadPlane p = fresh_plane();
  EXPECT_FALSE(p.is_dead(0xFFFFFFFFULL));
  p.apply(std::vector<store::DeadMark>{{0xFFFFFFFFULL, 1}, {kMax, 1}, {3, 1}});
  EXPECT_TRUE(p.is_dead(0xFFFFFFFFULL));
  EXPECT_TRUE(p.is_dead(kMax));
  EXPECT_EQ(p.dead_count(), 3u);
  const std::vector<uint64_t> ids = {1, 0xFFFFFFFFULL, 3, 1ULL << 40, kMax};
  std::vector<uint64_t> out = {10, 11, 12, 13, 14};
  // Masking overwrites the output slot of a dead id with kMax and leaves the others: 1 and 2^40
  // are alive, so 10 and 13 stay.
  p.mask_batch(ids, out);
  EXPECT_EQ(out, (std::vector<uint64_t>{10, kMax, kMax, 13, kMax}));
  // The second revival finds nothing to remove, so the count falls from 3 to 2, not to 1.
  p.apply(std::vector<store::DeadMark>{{kMax, 0}, {kMax, 0}});
  EXPECT_FALSE(p.is_dead(kMax));
  EXPECT_EQ(p.dead_count(), 2u);
}

TEST(DeadPlane, MarksOfOneBatchApplyInOrder) {
  store::DeadPlane p = fresh_plane();
  p.apply(std::vector<store::DeadMark>{{7, 1}, {7, 0}, {1ULL << 33, 1}, {1ULL << 33, 0}});
  EXPECT_FALSE(p.is_dead(7));
  EXPECT_FALSE(p.is_dead(1ULL << 33));
  EXPECT_EQ(p.dead_count(), 0u);
}

TEST(DeadPlane, AShortOutputFailsTheMask) {
  store::DeadPlane p = fresh_plane();
  p.apply(std::vector<store::DeadMark>{{2, 1}});
  const std::vector<uint64_t> ids = {1, 2};
  std::vector<uint64_t> out(1, 0);
  EXPECT_THROW(p.mask_batch(ids, out), std::out_of_range);
}

TEST(DeadPlane, ClearForgetsEverythingAndStampWritesTheHeader) {
  store::DeadPlane p = fresh_plane();
  // One id from each store, so clear has to empty both the bits and the large ids.
  p.apply(std::vector<store::DeadMark>{{1, 1}, {kMax - 1, 1}});
  p.clear();
  EXPECT_FALSE(p.is_dead(1));
  EXPECT_FALSE(p.is_dead(kMax - 1));
  EXPECT_EQ(p.dead_count(), 0u);
  p.stamp(2, 3, 4);
  EXPECT_EQ(p.map().header_word(16), 2u);
  EXPECT_EQ(p.map().header_word(32), 4u);
  EXPECT_EQ(p.map().header_word(0), orvane_engine::kMagicIndexMap);
}

TEST(DeadPlane, ConcurrentAppliesCountEveryBitOnce) {
  store::DeadPlane p = fresh_plane();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&p] {
      std::vector<store::DeadMark> marks;
      for (uint64_t id = 0; id < 32768; ++id) marks.push_back({id, 1});
      for (uint64_t id = 0; id < 1000; ++id) marks.push_back({(1ULL << 40) + id, 1});
      p.apply(marks);
    });
  }
  for (auto& t : ts) t.join();
  // All four threads mark the same ids; only the thread that turns an id dead may count it, or the
  // total would exceed 33768.
  EXPECT_EQ(p.dead_count(), 32768u + 1000u);
}

TEST(DeadPlane, SipHashDependsOnItsKeys) {
  const store::SipKey a{1, 2};
  const store::SipKey b{1, 3};
  EXPECT_EQ(store::siphash13_u64(a, 42), store::siphash13_u64(a, 42));
  EXPECT_NE(store::siphash13_u64(a, 42), store::siphash13_u64(b, 42));
  EXPECT_NE(store::siphash13_u64(a, 42), store::siphash13_u64(a, 43));
}

TEST(PoisonLock, AHolderThatFailsPoisonsTheLock) {
  base::PoisonSharedMutex lock("test lock");
  EXPECT_THROW(
      {
        base::WriteGuard g(lock);
        throw std::runtime_error("a panic while held");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  try {
    base::ReadGuard g(lock);
    FAIL() << "a poisoned lock was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "test lock: the lock is poisoned (a holder failed while holding it)");
  }
  // A clean holder does not poison.
  base::PoisonMutex m("m");
  { base::MutexGuard g(m); }
  EXPECT_FALSE(m.poisoned());
}
