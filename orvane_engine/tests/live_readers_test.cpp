// The readers that look at the live map and the data files without a lock,
// beside the writers that change or replace them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "orvane_engine/src/io/data_files.hpp"
#include "orvane_engine/src/store/live_index.hpp"

namespace store = orvane_engine::store;
namespace io = orvane_engine::io;

namespace {

store::IndexMap fresh_map() {
  auto m = store::IndexMap::make();
  if (!m.ok()) throw std::runtime_error(m.error().text());
  return std::move(m).value();
}

struct ImageLive {
  explicit ImageLive(uint64_t ring_size)
      : locate(fresh_map(), 16),
        dead(fresh_map()),
        live(std::make_unique<store::RecentWriteRing>(ring_size), locate, dead, nullptr) {
    live.image_backed = true;
  }
  store::LocateIndex locate;
  store::DeadPlane dead;
  store::LiveIndex live;
};

// The offset an append of id `id` at generation `gen` is given here.
uint64_t offset_of(uint64_t id, uint32_t gen) { return (id * 16 + gen) * 64; }

TEST(LiveReaders, FindLiveAnswersAsTheMapDoesThroughEveryChange) {
  ImageLive l(64);
  const auto agree = [&](uint64_t id) {
    const store::LiveIdMapRef map = l.live.live_map();
    const store::LiveIdHit v = map->find(id);
    const std::optional<store::LiveIdValue> got = l.live.find_live(id);
    ASSERT_EQ(got.has_value(), v != nullptr) << id;
    if (v != nullptr) {
      EXPECT_EQ(*got, *v) << id;
    }
  };
  EXPECT_EQ(l.live.find_live(3), std::nullopt);
  std::vector<store::LiveEntry> batch;
  for (uint64_t id = 0; id < 40; ++id) batch.push_back({id, offset_of(id, 1), 1, 0});
  l.live.ring()->publish(batch, [&] { l.live.catch_up(); });
  l.live.catch_up();
  for (uint64_t id = 0; id < 41; ++id) agree(id);
  // A reader's reference makes the next catch-up copy the map.
  const store::LiveIdMapRef held = l.live.live_map();
  l.live.ring()->publish(std::vector<store::LiveEntry>{{5, offset_of(5, 2), 2, store::kLiveDead}}, [] {});
  l.live.catch_up();
  EXPECT_EQ(l.live.find_live(5), (store::LiveIdValue{offset_of(5, 2), 2, store::kLiveDead}));
  EXPECT_EQ(held->find(5)->generation, 1u) << "the held map is unchanged";
  l.live.prune_live_map([](uint64_t id, uint64_t, uint8_t) { return id % 2 == 0; });
  for (uint64_t id = 0; id < 41; ++id) agree(id);
  l.live.prune_live_map_below(offset_of(20, 0));
  for (uint64_t id = 0; id < 41; ++id) agree(id);
  store::LiveIdMap fresh;
  fresh.entries.try_emplace(99, store::LiveIdValue{64, 7, 0});
  l.live.replace_live_map(std::move(fresh));
  EXPECT_EQ(l.live.find_live(99), (store::LiveIdValue{64, 7, 0}));
  EXPECT_EQ(l.live.find_live(21), std::nullopt);
}

TEST(LiveReaders, ReadersRacingCatchUpsPrunesAndReplacementsSeeEveryPublishedEntry) {
  // A writer appends ids in order (each published and caught up before
  // `done` moves past it), prunes the older half now and then and replaces
  // the map; readers ask for ids at or below `done` that no prune has
  // touched and must find them at their offset, and must never find an id
  // at an offset it was not given.
  ImageLive l(1024);
  constexpr uint64_t kIds = 60000;
  std::atomic<uint64_t> done{0};   // ids below it are caught up
  std::atomic<uint64_t> floor{0};  // ids below it may have been pruned
  std::atomic<bool> stop{false}, bad{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      uint64_t k = t;
      while (!stop.load(std::memory_order_relaxed)) {
        const uint64_t lo = floor.load(std::memory_order_acquire);
        const uint64_t hi = done.load(std::memory_order_acquire);
        if (hi <= lo) continue;
        const uint64_t id = lo + (k = k * 6364136223846793005ULL + 1442695040888963407ULL) % (hi - lo);
        const std::optional<store::LiveIdValue> v = l.live.find_live(id);
        if (!v) {
          if (id >= floor.load(std::memory_order_acquire)) bad = true;
        } else if (v->offset != offset_of(id, 1) || v->generation != 1) {
          bad = true;
        }
      }
    });
  }
  for (uint64_t id = 0; id < kIds; id += 100) {
    std::vector<store::LiveEntry> batch;
    for (uint64_t j = id; j < id + 100; ++j) batch.push_back({j, offset_of(j, 1), 1, 0});
    l.live.ring()->publish(batch, [&] { l.live.catch_up(); });
    l.live.catch_up();
    done.store(id + 100, std::memory_order_release);
    if (id % 5000 == 4900) {
      const uint64_t cut = (id + 100) / 2;
      floor.store(cut, std::memory_order_release);
      l.live.prune_live_map([cut](uint64_t i, uint64_t, uint8_t) { return i < cut; });
    }
    if (id % 20000 == 19900) {
      const store::LiveIdMapRef now = l.live.live_map();
      store::LiveIdMap copy;
      copy.entries = now->entries;
      l.live.replace_live_map(std::move(copy));
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad.load());
}

TEST(LiveReaders, DataFilesPeekedBesideReplacementsAreWholeAndAlive) {
  io::DataFilesSlot slot;
  EXPECT_EQ(slot.peek([](const io::DataFiles* f) { return f; }), nullptr);
  const auto make = [](uint64_t n) {
    auto f = std::make_shared<io::DataFiles>(-1, -1, n);
    f->slot_count = n;
    f->second_slot_count = n;
    return f;
  };
  (void)slot.replace(make(1));
  std::atomic<bool> stop{false}, bad{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const bool whole = slot.peek([](const io::DataFiles* f) {
          return f == nullptr || (f->slot_count == f->second_slot_count && f->slot_count != 0);
        });
        if (!whole) bad = true;
      }
    });
  }
  for (uint64_t i = 2; i < 20000; ++i) {
    if (i % 2 == 0) {
      // The record going out is released here, at once.
      (void)slot.replace(make(i));
    } else {
      slot.update([&](io::DataFilesRef& current) { current = make(i); });
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(slot.peek([](const io::DataFiles* f) { return f->slot_count; }), 19999u);
}

}  // namespace
