#include "base/src/panic.hpp"
#include "orvane_engine/src/store/live_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace store = orvane_engine::store;
namespace oe = orvane_engine;

namespace {

store::IndexMap fresh_map() {
  auto m = store::IndexMap::make();
  if (!m.ok()) throw std::runtime_error(m.error().text());
  return std::move(m).value();
}

struct RecordingHooks : store::LiveIndexHooks {
  std::vector<store::RelocPair> relocations;
  std::vector<bool> refreshes;
  void record_relocations(std::span<const store::RelocPair> pairs) override {
    relocations.insert(relocations.end(), pairs.begin(), pairs.end());
  }
  void request_image_refresh(bool force) override { refreshes.push_back(force); }
};

// One engine's live state, as the open builds it.
struct Live {
  explicit Live(uint64_t ring_size = 64, uint64_t dense_capacity = 16, bool image_backed = false)
      : locate(fresh_map(), dense_capacity),
        dead(fresh_map()),
        live(ring_size == 0 ? nullptr : std::make_unique<store::RecentWriteRing>(ring_size), locate, dead, &hooks) {
    live.image_backed = image_backed;
  }
  void publish(std::vector<store::LiveEntry> entries) {
    live.ring()->publish(entries, [this] { live.catch_up(); });
  }
  store::LocateIndex locate;
  store::DeadPlane dead;
  RecordingHooks hooks;
  store::LiveIndex live;
};

constexpr uint64_t kBig = 1ULL << 40;

// The pairs a marking call keeps, judged one by one: sound (old below new,
// both multiples of 64) and naming a slot not marked before the call nor
// kept earlier in it. `marked` (by slot) is updated with what is kept.
std::vector<store::RelocPair> kept_by_plain_rule(std::span<const store::RelocPair> pairs, std::vector<bool>& marked) {
  std::vector<store::RelocPair> kept;
  for (const store::RelocPair& p : pairs) {
    if (p.from >= p.to || p.from % 64 != 0 || p.to % 64 != 0 || marked[p.from / 64]) continue;
    marked[p.from / 64] = true;
    kept.push_back(p);
  }
  return kept;
}

}  // namespace

TEST(RecentWriteRing, SizeFromTheBeltBudget) {
  EXPECT_EQ(store::RecentWriteRing::size_for_budget(0), 32768u);
  EXPECT_EQ(store::RecentWriteRing::size_for_budget(16ULL << 30), 1u << 20);
  EXPECT_EQ(store::RecentWriteRing::size_for_budget(64ULL << 30), 1u << 20);
  EXPECT_EQ(store::RecentWriteRing::size_for_budget(1ULL << 30), 65536u);
  EXPECT_EQ(store::RecentWriteRing::size_for_budget((1ULL << 30) + (1ULL << 29)), 65536u);
  EXPECT_THROW(store::RecentWriteRing(0), base::Panic);
}

TEST(RecentWriteRing, WindowAnswerKeepsTheNewestEntryOfAnId) {
  store::RecentWriteRing ring(8);
  ring.publish(std::vector<store::LiveEntry>{{5, 64, 3, 0}, {6, 128, 1, 0}, {5, 192, 2, 1}, {5, 256, 3, 0}},
               [] { FAIL() << "no room needed"; });
  EXPECT_EQ(ring.unapplied(), 4u);
  // Generation 3 beats 2; of the two at 3 the later offset wins.
  EXPECT_EQ(ring.window_answer(5), (store::LiveEntry{5, 256, 3, 0}));
  EXPECT_EQ(ring.window_answer(7), std::nullopt);
  // A reserved but unfilled slot is not an answer.
  const uint64_t s = ring.reserve(1, [] {});
  EXPECT_EQ(ring.read(s), std::nullopt);
  ring.fill(s, {7, 320, 1, 0});
  EXPECT_EQ(ring.window_answer(7), (store::LiveEntry{7, 320, 1, 0}));
}

TEST(LiveIndex, AnEmptyRingReturnsAtOnce) {
  Live l;
  l.live.catch_up();
  EXPECT_EQ(l.live.ring()->applied(), 0u);
  EXPECT_NE(l.live.snapshot(), nullptr);
  Live none(0);
  none.live.catch_up();
  EXPECT_EQ(none.live.ring(), nullptr);
}

TEST(LiveIndex, DenseAndSparseStepsKeepTheNewestContainer) {
  Live l;
  l.publish({
      {3, 4096, 3, 0},        // dense
      {3, 8192, 2, 1},        // an older tombstone: leaves no dead mark
      {kBig, 64, 1, 0},       // sparse
      {kBig, 128, 1, 1},      // equal generation, later offset: a tombstone wins
      {20, 192, 1, 1},        // dense class past the capacity: not indexed, no mark
      {40, 256, 1, 3},        // an edge tombstone: sparse, dead
      {9, 320, 5, 0},         // dense
      {9, 64, 5, 0},          // equal generation, earlier offset: loses
  });
  l.live.catch_up();
  EXPECT_EQ(l.live.ring()->applied(), 8u);
  const auto three = l.locate.lookup(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->generation, 3u);
  EXPECT_EQ(three->offset, 4096u);
  EXPECT_FALSE(l.dead.is_dead(3));
  EXPECT_EQ(l.locate.lookup(9)->offset, 320u);
  EXPECT_EQ(l.locate.lookup(kBig)->offset, 128u);
  EXPECT_TRUE(l.dead.is_dead(kBig));
  EXPECT_FALSE(l.locate.lookup(20));
  EXPECT_FALSE(l.dead.is_dead(20));
  EXPECT_EQ(l.locate.lookup(40)->offset, 256u);
  EXPECT_TRUE(l.dead.is_dead(40));
  EXPECT_TRUE(l.locate.low_ids_in_sparse.load());
  EXPECT_EQ(l.locate.dense_high_water.load(), 10u);
  // The ceiling counts the dense-class id 20 and the large id, not the edge.
  EXPECT_EQ(l.locate.id_ceiling.load(), kBig + 1);
  // Every entry applied live raises max_live_id: kBig was live before its
  // tombstone.
  EXPECT_EQ(l.live.max_live_id.load(), kBig);

  std::vector<uint64_t> ids = {3, 9, 20, kBig, 40, 77};
  std::vector<uint64_t> out(ids.size());
  l.locate.locate_batch(ids, out);
  EXPECT_EQ(out, (std::vector<uint64_t>{4096, 320, store::kNoOffset, 128, 256, store::kNoOffset}));
  std::vector<uint64_t> short_out(2);
  EXPECT_THROW(l.locate.locate_batch(ids, short_out), std::out_of_range);
}

TEST(LocateIndex, ABatchLocatesAsEachIdLookedUpAlone) {
  store::LocateIndex locate(fresh_map(), 64);
  const auto expect_as_alone = [&locate](const std::vector<uint64_t>& ids, const char* when) {
    std::vector<uint64_t> out(ids.size(), 12345);
    locate.locate_batch(ids, out);
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto alone = locate.lookup(ids[i]);
      EXPECT_EQ(out[i], alone ? alone->offset : store::kNoOffset) << when << ": id " << ids[i] << " at " << i;
    }
  };
  // Large ids, dense ids held and empty, ids past the dense capacity, in
  // runs that cross the batch's groups of sparse ids at uneven points.
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 300; ++i) {
    ids.push_back(kBig + 3 * i);
    if (i % 7 == 0) ids.push_back(i % 64);
    if (i % 11 == 0) ids.push_back(100 + i);
  }
  expect_as_alone(ids, "no sparse index yet");
  for (uint64_t i = 0; i < 64; i += 2) locate.dense().store(i, 1, 4096 * (i + 1));
  for (uint64_t i = 0; i < 300; i += 3) locate.sparse_insert(kBig + 3 * i, 2, 64 * (i + 1));
  expect_as_alone(ids, "large ids in the sparse index");
  // Once low ids went to the sparse index it answers for the dense class too.
  for (uint64_t i = 1; i < 64; i += 4) locate.sparse_insert(i, 1, 8 * i);
  for (uint64_t i = 100; i < 400; i += 22) locate.sparse_insert(i, 1, 16 * i);
  expect_as_alone(ids, "low ids in the sparse index, flag down");
  locate.low_ids_in_sparse = true;
  expect_as_alone(ids, "low ids in the sparse index, flag up");
  // Not a vacuous comparison: the batch finds some ids and misses others.
  std::vector<uint64_t> out(ids.size());
  locate.locate_batch(ids, out);
  EXPECT_EQ(out[0], 64u);
  EXPECT_EQ(out[std::find(ids.begin(), ids.end(), 13u) - ids.begin()], 104u);
  const auto missed = std::count(out.begin(), out.end(), store::kNoOffset);
  EXPECT_GT(missed, 0);
  EXPECT_GE(static_cast<long>(ids.size()) - missed, 130);
}

TEST(LiveIndex, AnUnfilledSlotHoldsTheCatchUpAtIt) {
  Live l;
  store::RecentWriteRing& ring = *l.live.ring();
  const uint64_t s = ring.reserve(3, [] {});
  ring.fill(s, {1, 64, 1, 0});
  ring.fill(s + 2, {2, 128, 1, 0});
  std::atomic<bool> done{false};
  std::thread t([&] {
    l.live.catch_up();
    done = true;
  });
  while (ring.applied() < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ring.applied(), 1u);
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(l.locate.lookup(1));
  ring.fill(s + 1, {3, 192, 1, 0});
  t.join();
  EXPECT_EQ(ring.applied(), 3u);
  EXPECT_TRUE(l.locate.lookup(2));
  EXPECT_TRUE(l.locate.lookup(3));
}

TEST(LiveIndex, ProducersThatWrapTheRingCatchUpThemselves) {
  Live l(8, 16);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&l, t] {
      for (uint64_t i = 0; i < 2000; ++i) {
        const uint64_t id = kBig + static_cast<uint64_t>(t) * 100000 + i;
        l.publish({{id, (i + 1) * 64, 1, 0}});
      }
    });
  }
  std::thread reader([&l] {
    for (int i = 0; i < 200; ++i) l.live.snapshot();
  });
  for (auto& t : ts) t.join();
  reader.join();
  l.live.catch_up();
  EXPECT_EQ(l.live.ring()->applied(), 8000u);
  for (int t = 0; t < 4; ++t) {
    for (uint64_t i = 0; i < 2000; ++i) ASSERT_TRUE(l.locate.lookup(kBig + t * 100000 + i)) << t << " " << i;
  }
}

TEST(LiveIndex, ImageBackedMapKeepsTheNewestAndRecordsRelocations) {
  Live l(64, 1, true);
  l.publish({{7, 4096, 2, 0}, {7, 8192, 2, 0}, {8, 8192 + 64, 3, 0}, {8, 64, 3, 0}, {9, 12288, 1, 1}});
  l.live.catch_up();
  const store::LiveIdMapRef m = l.live.live_map();
  ASSERT_NE(m->find(7), nullptr);
  EXPECT_EQ(*m->find(7), (store::LiveIdValue{8192, 2, 0}));
  EXPECT_EQ(*m->find(8), (store::LiveIdValue{8192 + 64, 3, 0}));
  EXPECT_EQ(m->find(9)->flags, store::kLiveDead);
  // 7 moved up once; 8 rewritten lower yields none.
  EXPECT_EQ(l.hooks.relocations, (std::vector<store::RelocPair>{{4096, 8192}}));
  EXPECT_EQ(l.live.max_live_id.load(), 9u);
  // A higher generation already applied is not beaten by a later entry of a
  // lower one.
  l.publish({{7, 16384, 1, 0}});
  l.live.catch_up();
  EXPECT_EQ(l.live.live_map()->find(7)->offset, 8192u);
  // The dense slot table is not touched on an image-backed store.
  EXPECT_EQ(l.locate.dense().load(0).generation, 0u);
}

TEST(LiveIndex, ASharedMapIsClonedAndAReaderKeepsWhatItTook) {
  Live l(64, 1, true);
  l.publish({{1, 64, 1, 0}});
  l.live.catch_up();
  const store::LiveIdMapRef before = l.live.live_map();
  const uint64_t clones = oe::runtime::count_overlay_extra.load(oe::runtime::CountOverlayExtra::kLiveMapClones);
  l.publish({{1, 128, 2, 0}, {2, 192, 1, 0}});
  l.live.catch_up();
  EXPECT_EQ(oe::runtime::count_overlay_extra.load(oe::runtime::CountOverlayExtra::kLiveMapClones), clones + 1);
  EXPECT_EQ(before->find(1)->offset, 64u);
  EXPECT_EQ(before->find(2), nullptr);
  EXPECT_EQ(l.live.live_map()->find(1)->offset, 128u);
}

TEST(LiveIndex, ForeignIdsOfAPartitionedStore) {
  struct Case {
    uint64_t id;
    uint8_t flags;
    bool vector_image;
    bool foreign;
  };
  const std::vector<Case> cases = {
      {5, 0, false, false},  // 5 % 4 == 1: local
      {34, 0, false, true},  // parent 2
      {80, 0, false, true},  // a piece of parent 5 (local), no vector image
      {80, 0, true, false},  // ... the vector image holds it
      {3, 0, false, true},   // below 16
      {3, 0, true, false},
      {34, 2, false, false},  // sparse-only never counts
  };
  for (const Case& c : cases) {
    Live l(64, 1, true);
    l.live.n_shards = 4;
    l.live.shard_index = 1;
    l.live.has_vector_image = c.vector_image;
    l.publish({{c.id, 64, 1, c.flags}});
    l.live.catch_up();
    EXPECT_EQ(l.live.foreign_live_ids.load(), c.foreign ? 1u : 0u) << c.id << " " << c.vector_image;
  }
}

TEST(LiveIndex, ABigMapAsksATaggedThreadForARefresh) {
  Live l(1 << 20, 1, true);
  std::vector<store::LiveEntry> batch;
  for (uint64_t i = 0; i < (64ULL << 20) / 64 + 1; ++i) batch.push_back({i + 100, i * 64, 1, 0});
  // A reader's catch-up never asks.
  l.live.apply_direct(std::span(batch).first(batch.size() - 1));
  l.live.apply_direct(std::span(batch).last(1));
  EXPECT_TRUE(l.hooks.refreshes.empty());
  {
    store::WriteOriginScope tag(store::WriteOrigin::kAppendFold);
    l.live.apply_direct(std::vector<store::LiveEntry>{{1, 1, 1, 0}});
  }
  EXPECT_EQ(l.hooks.refreshes, std::vector<bool>{false});
  EXPECT_EQ(store::write_origin(), store::WriteOrigin::kReader);
}

TEST(LiveIndex, SnapshotsAndPruning) {
  Live l(64, 1, true);
  const store::LiveSnapshotRef before = l.live.snapshot();
  auto next = std::make_shared<store::LiveSnapshot>();
  next->masks[8192] = uint64_t{1} << 3;
  l.live.replace_snapshot(next);
  EXPECT_FALSE(before->relocated(8192 + 3 * 64));
  EXPECT_TRUE(l.live.snapshot()->relocated(8192 + 3 * 64));
  EXPECT_FALSE(l.live.snapshot()->relocated(8192 + 2 * 64));

  store::LiveIdMap table;
  table.entries[1] = {100, 1, 0};
  table.entries[2] = {9000, 1, 0};
  l.live.replace_live_map(std::move(table));
  l.live.foreign_live_ids = 5;
  l.live.prune_live_map_below(4096);
  EXPECT_EQ(l.live.live_map()->find(1), nullptr);
  EXPECT_NE(l.live.live_map()->find(2), nullptr);
  EXPECT_EQ(l.live.foreign_live_ids.load(), 0u);
}

TEST(LiveIndex, MarkingRelocatedSlotsLeavesAHeldMaskAsItWas) {
  Live l(64, 1, true);
  std::vector<store::RelocPair> persisted;
  auto persist = [&](std::span<const store::RelocPair> kept) {
    persisted.insert(persisted.end(), kept.begin(), kept.end());
    return io_conveyor::IoStatus{};
  };
  // Kept: old below new, both on the container grid, not marked yet, and
  // once per old slot.
  const std::vector<store::RelocPair> first = {{64, 4096}, {64, 8192}, {4096, 64}, {100, 8192}, {128, 128}};
  EXPECT_EQ(l.live.mark_relocated(first, persist).value(), 1u);
  const store::LiveSnapshotRef held = l.live.snapshot();
  EXPECT_EQ(l.live.mark_relocated(std::vector<store::RelocPair>{{64, 12288}, {192, 12288}}, persist).value(), 1u);
  EXPECT_EQ(persisted, (std::vector<store::RelocPair>{{64, 4096}, {192, 12288}}));
  // The reader keeps what it took; later readers see both marks, and marks
  // made while nobody holds the mask add to it.
  EXPECT_TRUE(held->relocated(64));
  EXPECT_FALSE(held->relocated(192));
  EXPECT_EQ(l.live.mark_relocated(std::vector<store::RelocPair>{{8192, 16384}}, persist).value(), 1u);
  const store::LiveSnapshotRef now = l.live.snapshot();
  EXPECT_TRUE(now->relocated(64) && now->relocated(192) && now->relocated(8192));
  EXPECT_FALSE(held->relocated(8192));
}

// The marks keep, in their order, the pairs the plain rule keeps: old below
// new, both on the container grid, not marked before, once per old slot;
// over ascending runs (a rewritten batch, pages shared with earlier marks,
// pages crossed mid-run) and over lists out of order with repeats.
TEST(LiveIndex, MarksOfRunsAndOfUnorderedListsKeepWhatThePlainRuleKeeps) {
  Live l(64, 1, true);
  std::vector<store::RelocPair> persisted;
  auto persist = [&](std::span<const store::RelocPair> kept) {
    persisted.assign(kept.begin(), kept.end());
    return io_conveyor::IoStatus{};
  };
  std::vector<bool> marked(4096, false);  // by old slot / 64
  uint64_t seed = 12345;
  const auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  for (int round = 0; round < 60; ++round) {
    std::vector<store::RelocPair> pairs;
    if (round % 3 != 2) {
      // A run: consecutive slots from an offset that need not start a page.
      const uint64_t first = next() % 3000;
      const uint64_t count = 1 + next() % 200;
      for (uint64_t k = 0; k < count && first + k < 4096; ++k) pairs.push_back({(first + k) * 64, (first + k) * 64 + 65536 * 8});
      if (round % 5 == 0 && pairs.size() > 2) pairs[1].to = pairs[1].from;  // one kept out: not below its new slot
    } else {
      for (int k = 0; k < 150; ++k) {
        const uint64_t from = (next() % 4096) * 64 + (next() % 11 == 0 ? 8 : 0);
        pairs.push_back({from, from + 64 * (1 + next() % 9)});
        if (next() % 4 == 0) pairs.push_back(pairs.back());
      }
    }
    std::vector<bool> now = marked;
    const std::vector<store::RelocPair> want = kept_by_plain_rule(pairs, now);
    persisted.clear();
    ASSERT_EQ(l.live.mark_relocated(pairs, persist).value(), want.size()) << "round " << round;
    EXPECT_EQ(persisted, want) << "round " << round;
    marked = now;
    const store::LiveSnapshotRef mask = l.live.snapshot();
    for (uint64_t slot = 0; slot < 4096; ++slot) ASSERT_EQ(mask->relocated(slot * 64), marked[slot]) << "slot " << slot;
  }
}

// The pages a marking call names that end with every slot marked are what
// the relocation drops from the belt: the same pages a look at the mask
// after the call finds full, also for pages full before the call, lists in
// any order with repeats, and a record that fails to persist.
TEST(LiveIndex, AMarkNamesThePagesItsPairsLeaveWhollyMarked) {
  Live l(64, 1, true);
  bool fail = false;
  auto persist = [&](std::span<const store::RelocPair>) {
    return fail ? io_conveyor::IoStatus(io_conveyor::IoError::os(5)) : io_conveyor::IoStatus{};
  };
  uint64_t seed = 777;
  const auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  constexpr uint64_t kPages = 24;
  for (int round = 0; round < 80; ++round) {
    std::vector<store::RelocPair> pairs;
    const uint64_t page = next() % kPages;
    if (round % 4 != 3) {
      // Most of one page and the start of the next, ascending.
      const uint64_t first = page * 64 + next() % 8;
      const uint64_t count = 40 + next() % 100;
      for (uint64_t k = 0; k < count && first + k < kPages * 64; ++k) {
        pairs.push_back({(first + k) * 64, (first + k) * 64 + 4096 * kPages});
      }
    } else {
      for (int k = 0; k < 90; ++k) {
        const uint64_t from = (page * 64 + next() % 128) % (kPages * 64) * 64;
        pairs.push_back({from, from + 64 * (1 + next() % 5) + 4096 * kPages});
        if (next() % 3 == 0) pairs.push_back(pairs.back());
      }
    }
    fail = round % 9 == 4;
    std::vector<uint64_t> full{99 * 4096};  // what the caller held before stays
    (void)l.live.mark_relocated(pairs, persist, &full);
    const store::LiveSnapshotRef mask = l.live.snapshot();
    std::vector<uint64_t> want{99 * 4096};
    std::set<uint64_t> named;
    for (const store::RelocPair& p : pairs) named.insert(p.from & ~uint64_t{4095});
    for (uint64_t at : named) {
      bool whole = mask != nullptr;
      for (uint64_t slot = 0; whole && slot < 64; ++slot) whole = mask->relocated(at + slot * 64);
      if (whole) want.push_back(at);
    }
    EXPECT_EQ(full, want) << "round " << round;
  }
}

// The catch-up records a pass's relocations after it has moved the applied
// sequence on. A reader that comes meanwhile finds nothing to apply, and the
// mask it takes must still hold them: otherwise a scan meets the rewritten id
// at its old slot and at its new one.
TEST(LiveIndex, ASnapshotHoldsTheRelocationsOfEveryEntryAlreadyApplied) {
  // Records into the mask as the engine's hooks do, once the test lets it.
  struct HeldHooks : store::LiveIndexHooks {
    store::LiveIndex* live = nullptr;
    std::atomic<bool> recording{false};
    std::atomic<bool> go{false};
    void record_relocations(std::span<const store::RelocPair> pairs) override {
      recording = true;
      while (!go) std::this_thread::yield();
      (void)live->mark_relocated(pairs, [](std::span<const store::RelocPair>) { return io_conveyor::IoStatus{}; });
    }
    void request_image_refresh(bool) override {}
  };
  store::LocateIndex locate(fresh_map(), 1);
  store::DeadPlane dead(fresh_map());
  HeldHooks hooks;
  store::LiveIndex live(std::make_unique<store::RecentWriteRing>(64), locate, dead, &hooks);
  hooks.live = &live;
  live.image_backed = true;
  live.ring()->publish(std::vector<store::LiveEntry>{{7, 4096, 1, 0}, {7, 8192, 1, 0}}, [] {});

  std::thread applier([&] { live.catch_up(); });
  while (!hooks.recording) std::this_thread::yield();
  EXPECT_EQ(live.ring()->unapplied(), 0u);
  std::atomic<bool> taken{false};
  store::LiveSnapshotRef mask;
  std::thread reader([&] {
    mask = live.snapshot();
    taken = true;
  });
  // Room for a reader that does not wait to take its mask before the
  // relocation is recorded; one that waits is let through after.
  for (int i = 0; i < 100000 && !taken; ++i) std::this_thread::yield();
  hooks.go = true;
  reader.join();
  applier.join();
  ASSERT_NE(mask, nullptr);
  EXPECT_TRUE(mask->relocated(4096));
  EXPECT_FALSE(mask->relocated(8192));
}

// Runs applied one after another on one thread: each call hands the hooks
// exactly its own relocations (none left over from the call before, also
// after a call that relocated nothing or more than the last), as the same
// entries applied one by one do.
TEST(LiveIndex, RunsAppliedInARowEachRecordOnlyTheirOwnRelocations) {
  Live whole(64, 256, true);
  Live one_by_one(64, 256, true);
  struct Call {
    uint64_t first_id;
    uint64_t count;
    uint64_t offset;
    uint32_t generation;
  };
  const Call calls[] = {
      {100, 300, 1 << 20, 1},  // all new
      {100, 300, 2 << 20, 2},  // rewrites all 300
      {150, 20, 3 << 20, 3},   // rewrites 20
      {1000, 50, 4 << 20, 1},  // new ids: none
      {90, 400, 5 << 20, 4},   // rewrites 300, 100 new
      {120, 10, 6 << 20, 1},   // an older generation: no change
      {95, 5, 7 << 20, 5},     // rewrites 5
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.first_id * 1000 + c.count);
    const store::LiveEntry first{c.first_id, c.offset, c.generation, 0};
    std::vector<store::LiveEntry> each;
    store::live_run_lay_out(first, c.count, each);
    whole.hooks.relocations.clear();
    one_by_one.hooks.relocations.clear();
    (void)whole.live.apply_direct_run(first, c.count);
    (void)one_by_one.live.apply_direct(each);
    EXPECT_EQ(whole.hooks.relocations, one_by_one.hooks.relocations);
  }
}

TEST(LiveIndex, SparseIndexIsCreatedOnFirstInsertOnly) {
  Live l;
  EXPECT_FALSE(l.locate.sparse_exists());
  EXPECT_FALSE(l.locate.sparse_lookup(kBig).found);
  EXPECT_FALSE(l.locate.sparse_exists());
  l.locate.sparse_insert(kBig, 2, 64);
  EXPECT_TRUE(l.locate.sparse_exists());
  l.locate.sparse_reinit();
  EXPECT_FALSE(l.locate.sparse_lookup(kBig).found);
  l.locate.close();
  EXPECT_FALSE(l.locate.sparse_exists());
}

TEST(LiveIndex, ARunAppliedWholeAnswersAsItsEntriesAppliedOneByOne) {
  // Over entries already there: a lower generation the run beats, a higher
  // one it does not, and an older offset it relocates.
  const std::vector<store::LiveEntry> before = {{101, 64, 1, 0}, {150, 128, 9, 0}, {199, 192, 2, 0}};
  const store::LiveEntry first{100, 1 << 20, 2, 0};
  const uint64_t n = 100;
  std::vector<store::LiveEntry> each;
  store::live_run_lay_out(first, n, each);
  for (const bool image_backed : {true, false}) {
    SCOPED_TRACE(image_backed);
    Live whole(64, 256, image_backed);
    Live one_by_one(64, 256, image_backed);
    for (Live* l : {&whole, &one_by_one}) (void)l->live.apply_direct(before);
    const uint64_t a = whole.live.apply_direct_run(first, n);
    const uint64_t b = one_by_one.live.apply_direct(each);
    EXPECT_EQ(a, b);
    EXPECT_EQ(whole.live.max_live_id.load(), one_by_one.live.max_live_id.load());
    EXPECT_EQ(whole.hooks.relocations, one_by_one.hooks.relocations);
    for (uint64_t id = 90; id < 210; ++id) {
      if (image_backed) {
        const std::optional<store::LiveIdValue> w = whole.live.find_live(id);
        const std::optional<store::LiveIdValue> o = one_by_one.live.find_live(id);
        ASSERT_EQ(w.has_value(), o.has_value()) << id;
        if (w) {
          EXPECT_EQ(*w, *o) << id;
        }
      } else {
        EXPECT_EQ(whole.locate.dense().load(id).generation, one_by_one.locate.dense().load(id).generation) << id;
        EXPECT_EQ(whole.locate.dense().load(id).offset, one_by_one.locate.dense().load(id).offset) << id;
      }
    }
  }
  // The stretch the higher generation holds stays: 150 keeps its offset.
  Live l(64, 256, true);
  (void)l.live.apply_direct(before);
  (void)l.live.apply_direct_run(first, n);
  EXPECT_EQ(l.live.find_live(150)->offset, 128u);
  EXPECT_EQ(l.live.find_live(151)->offset, (1u << 20) + 51 * 64);
}

// Ascending runs are judged a page at a time; what they keep, persist, mark
// and name as full must be what the pair-by-pair rule gives: pages marked
// in part before, unsound pairs (misaligned ends, a new slot not above the
// old) inside an otherwise clean page, whole pages after a drop, and runs
// that start or end inside a page.
TEST(LiveIndex, AscendingMarksKeepWhatThePairByPairRuleKeeps) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> before;  // slot runs [from, to) marked first
    uint64_t first_slot;
    uint64_t count;
    std::vector<std::pair<uint64_t, int>> spoilt;  // (index into the run, what is wrong)
  };
  const Case cases[] = {
      {"clean pages", {}, 0, 256, {}},
      {"a page marked in part", {{70, 75}}, 0, 256, {}},
      {"every page marked in part", {{3, 4}, {64, 65}, {190, 191}, {255, 256}}, 0, 256, {}},
      {"a page marked whole", {{64, 128}}, 10, 200, {}},
      {"a misaligned old slot", {}, 0, 192, {{70, 0}}},
      {"a misaligned new slot", {}, 0, 192, {{0, 1}, {191, 1}}},
      {"a new slot not above the old", {}, 5, 150, {{64, 2}, {65, 3}}},
      {"drops early, clean pages after", {{0, 2}}, 0, 320, {{3, 2}}},
      {"inside one page", {{20, 21}}, 17, 30, {}},
      {"a page of unsound pairs only", {}, 60, 10, {{4, 2}, {5, 2}, {6, 3}, {7, 1}, {8, 2}, {9, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Live l(64, 1, true);
    std::vector<bool> marked(4096, false);
    const auto ok = [](std::span<const store::RelocPair>) { return io_conveyor::IoStatus{}; };
    for (const auto& [from, to] : c.before) {
      std::vector<store::RelocPair> pre;
      for (uint64_t s = from; s < to; ++s) {
        pre.push_back({s * 64, s * 64 + (1 << 20)});
        marked[s] = true;
      }
      ASSERT_EQ(l.live.mark_relocated(pre, ok).value(), pre.size());
    }
    std::vector<store::RelocPair> pairs;
    for (uint64_t k = 0; k < c.count; ++k) {
      const uint64_t s = c.first_slot + k;
      pairs.push_back({s * 64, s * 64 + (2 << 20)});
    }
    for (const auto& [at, how] : c.spoilt) {
      store::RelocPair& p = pairs[at];
      if (how == 0) p.from += 8;   // still ascending: below the next pair
      if (how == 1) p.to += 8;
      if (how == 2) p.to = p.from;
      if (how == 3) p.to = p.from - 64;
    }
    std::vector<bool> now = marked;
    const std::vector<store::RelocPair> want = kept_by_plain_rule(pairs, now);
    std::vector<store::RelocPair> persisted;
    std::vector<uint64_t> full;
    const auto persist = [&](std::span<const store::RelocPair> kept) {
      persisted.assign(kept.begin(), kept.end());
      return io_conveyor::IoStatus{};
    };
    ASSERT_EQ(l.live.mark_relocated(pairs, persist, &full).value(), want.size());
    EXPECT_EQ(persisted, want);
    const store::LiveSnapshotRef mask = l.live.snapshot();
    for (uint64_t slot = 0; slot < 4096; ++slot) ASSERT_EQ(mask->relocated(slot * 64), now[slot]) << "slot " << slot;
    std::vector<uint64_t> want_full;
    for (const store::RelocPair& p : pairs) {
      const uint64_t page = p.from & ~uint64_t{4095};
      if (!want_full.empty() && want_full.back() == page) continue;
      bool whole = true;
      for (uint64_t s = page / 64; s < page / 64 + 64; ++s) whole = whole && now[s];
      if (whole) want_full.push_back(page);
    }
    EXPECT_EQ(full, want_full);
    // No page is entered that keeps no mark.
    EXPECT_EQ(mask->masks.size(), static_cast<size_t>(std::count_if(mask->masks.begin(), mask->masks.end(),
                                                                     [](const auto& kv) { return kv.second != 0; })));
  }
}

// Runs that rewrite whole stretches of ids, entered directly and through the
// catch-up, against an independent walk of the precedence rule: each run's
// relocations, in order, and the map after it. Whole groups again and again
// (as a rewrite of the same batch), unaligned runs, older and later
// generations, and ids entered one at a time in between.
TEST(LiveIndex, RewrittenRunsRecordTheRelocationsAWalkOfTheRuleFinds) {
  struct Run {
    uint64_t first_id;
    uint64_t count;
    uint64_t offset;
    uint32_t generation;
  };
  const Run runs[] = {
      {64, 512, 1 << 20, 1},  {64, 512, 2 << 20, 1},  {64, 512, 3 << 20, 1},  {100, 300, 4 << 20, 1},
      {64, 512, 5 << 20, 0},  {30, 100, 6 << 20, 2},  {64, 512, 1 << 19, 3},  {70, 5, 7 << 20, 3},
      {64, 512, 8 << 20, 3},  {500, 200, 9 << 20, 3}, {64, 700, 10 << 20, 3},
  };
  for (const bool through_ring : {false, true}) {
    SCOPED_TRACE(through_ring);
    Live l(1024, 1, true);
    std::map<uint64_t, std::pair<uint32_t, uint64_t>> want;  // id -> (generation, offset)
    for (size_t r = 0; r < std::size(runs); ++r) {
      const Run& run = runs[r];
      std::vector<store::RelocPair> pairs;
      for (uint64_t k = 0; k < run.count; ++k) {
        const uint64_t id = run.first_id + k;
        const uint64_t at = run.offset + 64 * k;
        const auto it = want.find(id);
        if (it == want.end()) {
          want[id] = {run.generation, at};
          continue;
        }
        if (store::container_is_newer(it->second.first, it->second.second, run.generation, at)) continue;
        if (it->second.second < at) pairs.push_back({it->second.second, at});
        it->second = {run.generation, at};
      }
      l.hooks.relocations.clear();
      const store::LiveEntry first{run.first_id, run.offset, run.generation, 0};
      if (through_ring) {
        std::vector<store::LiveEntry> each;
        store::live_run_lay_out(first, run.count, each);
        // A lone entry of another id first, so the run is not the whole batch.
        each.insert(each.begin(), store::LiveEntry{5000 + r, (11 << 20) + 64 * r, 1, 0});
        want[5000 + r] = {1, (11 << 20) + 64 * r};
        l.publish(each);
        l.live.catch_up();
      } else {
        (void)l.live.apply_direct_run(first, run.count);
      }
      ASSERT_EQ(l.hooks.relocations, pairs) << "run " << r;
      for (const auto& [id, v] : want) {
        const std::optional<store::LiveIdValue> got = l.live.find_live(id);
        ASSERT_TRUE(got.has_value()) << id;
        ASSERT_EQ(got->generation, v.first) << id;
        ASSERT_EQ(got->offset, v.second) << id;
      }
    }
  }
}
