#include "base/src/panic.hpp"
#include "orvane_engine/src/store/resolve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace store = orvane_engine::store;
namespace oe = orvane_engine;

namespace {

store::IndexMap fresh_map() {
  auto m = store::IndexMap::make();
  if (!m.ok()) throw std::runtime_error(m.error().text());
  return std::move(m).value();
}

// Container bytes written here, field by field.
oe::Container bytes(uint8_t kind, uint8_t sub, uint32_t gen, uint64_t id) {
  oe::Container c{};
  c[0] = kind;
  c[1] = sub;
  for (int i = 0; i < 4; ++i) c[2 + i] = static_cast<uint8_t>(gen >> (8 * i));
  c[6] = 1;
  for (int i = 0; i < 8; ++i) c[8 + i] = static_cast<uint8_t>(id >> (8 * i));
  return c;
}
oe::Container record(uint32_t gen, uint64_t id) { return bytes(0x10, 0, gen, id); }
oe::Container tombstone(uint32_t gen, uint64_t id) { return bytes(0x01, 0, gen, id); }

// The image, the log and the plane as in-memory tables.
struct FakeServices : store::ResolveServices {
  std::optional<store::ImageHandle> handle;
  std::map<uint64_t, oe::Container> log;
  std::map<uint64_t, oe::Container> dense_image;   // by image offset
  std::map<uint64_t, oe::Container> vector_image;  // by image offset (bit 62 kept)
  std::map<uint64_t, store::PlaneAnswer> plane;
  int plane_failures = 0;
  int plane_calls = 0;

  std::optional<store::ImageHandle> image() override { return handle; }
  std::optional<oe::Container> read_container(const store::ImageHandle*, store::ContainerFile file,
                                              uint64_t offset) override {
    const auto& table = file == store::ContainerFile::kLog          ? log
                        : file == store::ContainerFile::kDenseImage ? dense_image
                                                                 : vector_image;
    const auto it = table.find(offset);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
  io_conveyor::IoResult<store::PlaneAnswer> plane_lookup(uint64_t id) override {
    ++plane_calls;
    if (plane_failures > 0) {
      --plane_failures;
      return io_conveyor::IoError::msg("page read failed");
    }
    const auto it = plane.find(id);
    return it == plane.end() ? store::PlaneAnswer{} : it->second;
  }

  // The log's answer for an image slot that failed its check: `sound` when
  // it holds one, else the slot as it is.
  std::map<uint64_t, oe::Container> sound;
  int sound_calls = 0;
  std::optional<oe::Container> sound_slot(const store::ImageHandle* image, uint64_t id) override {
    ++sound_calls;
    if (const auto it = sound.find(id); it != sound.end()) return it->second;
    return read_container(image, store::ContainerFile::kDenseImage, 64 * id + 64);
  }

  // An image of `slots` dense slots, one shard.
  void attach_image(uint64_t slots) {
    store::ImageHandle h;
    h.dense_slots = slots;
    handle = h;
  }
  void put_image_slot(uint64_t id, const oe::Container& c) { dense_image[64 * id + 64] = c; }
};

struct Store {
  explicit Store(bool image_backed, uint64_t ring_size = 1 << 14)
      : locate(fresh_map(), 1),
        dead(fresh_map()),
        live(std::make_unique<store::RecentWriteRing>(ring_size), locate, dead, nullptr) {
    live.image_backed = image_backed;
  }
  store::ResolveContext ctx() { return store::ResolveContext{live, services, "/tmp/shard.log", false, plane_gate_on}; }
  // An append: the bytes land in the log and an entry in the ring.
  void append(uint64_t offset, const oe::Container& c, uint8_t flags = 0) {
    services.log[offset] = c;
    const uint8_t f = static_cast<uint8_t>(flags | (oe::container_is_tombstone_kind(c.data()) ? store::kLiveDead : 0));
    live.ring()->publish(std::vector<store::LiveEntry>{{oe::container_id(c.data()), offset,
                                                      oe::container_generation(c.data()), f}},
                         [this] { live.catch_up(); });
  }

  store::LocateIndex locate;
  store::DeadPlane dead;
  store::LiveIndex live;
  FakeServices services;
  bool plane_gate_on = false;
};

constexpr uint64_t kBig = 1ULL << 40;

// The three answers of one id.
struct Answers {
  bool read;
  bool found;
  uint64_t offset;
  uint8_t state;
  bool operator==(const Answers&) const = default;
};
// The writers' two queries must agree with the readers' answers.
Answers answers(Store& s, uint64_t id) {
  const auto r = store::resolve_ids_for_read(s.ctx(), id);
  const store::Resolved f = store::shard_resolve_ids(s.ctx(), id);
  const uint8_t state = store::id_state_one(s.ctx(), id);
  const store::LiveLocation l = store::live_id_resolve(s.ctx(), id);
  if (store::id_is_dead(s.ctx(), id)) {
    EXPECT_EQ(state, 1) << id;
    EXPECT_FALSE(r.has_value()) << id;
  }
  if (l.live) {
    EXPECT_TRUE(f.found) << id;
    EXPECT_EQ(l.log_offset, f.offset) << id;
  }
  return Answers{r.has_value(), f.found, f.offset, state};
}

}  // namespace

TEST(ImageSlotOffset, PartitionsAndVectorSlots) {
  store::ImageHandle img;
  img.dense_slots = 100;
  img.vector_slots = 1000;
  img.has_vector = true;
  auto slot = [&](uint64_t n, uint64_t k, uint64_t id) { return store::image_slot_offset(n, k, img, id); };
  EXPECT_EQ(slot(1, 0, 7)->offset, 64u * 7 + 64);
  EXPECT_FALSE(slot(1, 0, 100));
  EXPECT_EQ(slot(4, 1, 9)->offset, 64u * 2 + 64);
  EXPECT_EQ(slot(4, 1, 9)->file, store::ContainerFile::kDenseImage);
  EXPECT_EQ(slot(4, 1, 0x12)->offset, (64u * 18 + 64) | store::kVectorImageBit);
  EXPECT_EQ(slot(4, 1, 0x12)->file, store::ContainerFile::kVectorImage);
  EXPECT_FALSE(slot(4, 1, 0x22));
  EXPECT_EQ(slot(4, 1, 3)->offset, (64u * 3 + 64) | store::kVectorImageBit);
  img.has_vector = false;
  EXPECT_FALSE(slot(4, 1, 0x12));
  EXPECT_THROW(slot(0, 0, 1), base::Panic);
}

TEST(Resolve, AnUnappliedAppendIsFoundAndATombstoneAfterItDeletes) {
  for (bool image_backed : {false, true}) {
    Store s(image_backed);
    s.append(4096, record(1, kBig));
    EXPECT_EQ(answers(s, kBig), (Answers{true, true, 4096, 0})) << image_backed;
    s.append(8192, tombstone(3, kBig));
    EXPECT_EQ(answers(s, kBig), (Answers{false, false, store::kNoOffset, 1})) << image_backed;
    s.live.catch_up();
    EXPECT_EQ(answers(s, kBig), (Answers{false, false, store::kNoOffset, 1})) << image_backed;
    EXPECT_EQ(answers(s, kBig + 1), (Answers{false, false, store::kNoOffset, 0})) << image_backed;
  }
}

TEST(Resolve, AnUnappliedOlderRingEntryDoesNotBeatTheLiveIndex) {
  for (bool image_backed : {false, true}) {
    Store s(image_backed);
    s.append(4096, record(5, kBig));
    s.live.catch_up();
    // An older version lands later in the log and waits in the ring.
    s.append(8192, record(4, kBig));
    EXPECT_EQ(s.live.ring()->unapplied(), 1u);
    EXPECT_EQ(answers(s, kBig), (Answers{true, true, 4096, 0})) << image_backed;
    EXPECT_EQ(oe::container_generation(store::resolve_ids_for_read(s.ctx(), kBig)->data()), 5u);
    // An older tombstone in the ring does not delete it either.
    s.append(12288, tombstone(2, kBig));
    EXPECT_EQ(answers(s, kBig), (Answers{true, true, 4096, 0})) << image_backed;
    s.live.catch_up();
    EXPECT_EQ(answers(s, kBig), (Answers{true, true, 4096, 0})) << image_backed;
    // Equal generations go to the later offset wherever they wait.
    s.append(16384, record(5, kBig));
    EXPECT_EQ(answers(s, kBig), (Answers{true, true, 16384, 0})) << image_backed;
  }
}

TEST(Resolve, ImageSlotAgainstTheLiveMap) {
  Store s(true);
  s.services.attach_image(100);
  s.append(8192, record(3, 7));
  s.live.catch_up();
  s.services.put_image_slot(7, record(2, 7));
  EXPECT_EQ(answers(s, 7), (Answers{true, true, 8192, 0}));
  s.services.put_image_slot(7, record(4, 7));
  EXPECT_EQ(answers(s, 7), (Answers{true, true, 64 * 7 + 64, 0}));
  EXPECT_EQ(oe::container_generation(store::resolve_ids_for_read(s.ctx(), 7)->data()), 4u);
  // Equal generations: the log entry past the watermark wins.
  s.services.put_image_slot(7, record(3, 7));
  EXPECT_EQ(answers(s, 7).offset, 8192u);
}

TEST(Resolve, ADeletedPlaneRecordBeatsAnOlderLiveMapEntry) {
  Store s(true);
  s.services.attach_image(0);
  s.services.handle->gate = store::ImageHandle::Gate::kAll;
  s.plane_gate_on = true;
  s.append(8192, record(4, 70));
  s.live.catch_up();
  s.services.plane[70] = store::PlaneAnswer{4096, 5, store::PlaneAnswer::kDeleted};
  EXPECT_EQ(answers(s, 70), (Answers{false, false, store::kNoOffset, 1}));
  // A live plane record of a higher generation is read at its offset.
  s.services.log[20480] = record(6, 70);
  s.services.plane[70] = store::PlaneAnswer{20480, 6, store::PlaneAnswer::kLive};
  EXPECT_EQ(answers(s, 70), (Answers{true, true, 20480, 0}));
  // Without the gate the plane is not asked for a small id.
  s.plane_gate_on = false;
  EXPECT_EQ(answers(s, 70), (Answers{true, true, 8192, 0}));
}

TEST(Resolve, TheGateListAndLargeIdsDecideWhoAsksThePlane) {
  Store s(true);
  s.services.attach_image(0);
  s.services.handle->gate = store::ImageHandle::Gate::kList;
  s.services.handle->gate_ids = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{3, 9, 12});
  s.plane_gate_on = true;
  const store::ImageHandle* h = &*s.services.handle;
  s.services.plane[9] = {64, 1, store::PlaneAnswer::kLive};
  s.services.plane[10] = {128, 1, store::PlaneAnswer::kLive};
  s.services.plane[kBig] = {192, 1, store::PlaneAnswer::kLive};
  EXPECT_EQ(store::plane_resolve_one(s.ctx(), h, 9).offset, 64u);
  EXPECT_EQ(store::plane_resolve_one(s.ctx(), h, 10).state, store::PlaneAnswer::kAbsent);
  EXPECT_EQ(store::plane_resolve_one(s.ctx(), nullptr, kBig).offset, 192u);
  // 4 shards: id / 4 decides what is large.
  s.live.n_shards = 4;
  EXPECT_EQ(store::plane_resolve_one(s.ctx(), nullptr, 0xFFFFFFFFULL * 2).state, store::PlaneAnswer::kAbsent);
}

TEST(Resolve, APlaneThatFailsTwicePanics) {
  Store s(true);
  s.services.plane[kBig] = {64, 1, store::PlaneAnswer::kLive};
  s.services.plane_failures = 1;
  EXPECT_EQ(store::plane_resolve_one(s.ctx(), nullptr, kBig).offset, 64u);
  s.services.plane_failures = 2;
  try {
    store::plane_resolve_one(s.ctx(), nullptr, kBig);
    FAIL() << "answered";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "ID-RUN: /tmp/shard.log: the plane cannot be read for id 1099511627776 (page read failed): refusing "
              "to answer it absent");
  }
}

TEST(Resolve, ImageSlotsThatServeNothing) {
  Store s(true);
  s.services.attach_image(100);
  s.services.put_image_slot(5, bytes(0x48, 1, 3, 5));  // a cell line
  EXPECT_EQ(answers(s, 5), (Answers{false, false, store::kNoOffset, 1}));
  s.services.put_image_slot(6, record(0, 6));  // a record head of generation 0
  EXPECT_EQ(answers(s, 6), (Answers{false, false, store::kNoOffset, 1}));
  s.services.put_image_slot(8, oe::Container{});  // empty
  EXPECT_EQ(answers(s, 8), (Answers{false, false, store::kNoOffset, 0}));
  s.services.put_image_slot(9, bytes(0, 0, 0, 0));  // a pad
  EXPECT_EQ(answers(s, 9), (Answers{false, false, store::kNoOffset, 0}));
  s.services.put_image_slot(10, record(2, 10));
  EXPECT_EQ(answers(s, 10), (Answers{true, true, 64 * 10 + 64, 0}));
}

// A slot that is no copy of its id is weighed as the log's answer for it;
// sound slots never ask the log.
TEST(Resolve, ADamagedImageSlotIsAnsweredByTheLog) {
  Store s(true);
  s.services.attach_image(100);
  s.services.put_image_slot(10, record(2, 10));
  EXPECT_EQ(answers(s, 10), (Answers{true, true, 64 * 10 + 64, 0}));
  EXPECT_EQ(s.services.sound_calls, 0);
  s.services.put_image_slot(11, record(2, 12));  // another id's record
  s.services.sound[11] = record(3, 11);
  EXPECT_EQ(store::resolve_ids_for_read(s.ctx(), 11), record(3, 11));
  oe::Container ff;
  ff.fill(0xFF);
  s.services.put_image_slot(13, ff);
  s.services.sound[13] = oe::Container{};  // the log holds nothing for it
  EXPECT_EQ(answers(s, 13), (Answers{false, false, store::kNoOffset, 0}));
  EXPECT_GT(s.services.sound_calls, 0);
}

TEST(Resolve, ATombstoneAnswersTheSameBeforeAndAfterACheckpointAndAReopen) {
  // Image-backed: written and deleted past the image, then a checkpoint
  // carries the tombstone into the image and prunes the live map, then a
  // reopen starts with only the image.
  {
    Store s(true);
    s.services.attach_image(100);
    s.services.put_image_slot(7, record(1, 7));
    s.append(8192, tombstone(3, 7));
    const Answers before = answers(s, 7);
    EXPECT_EQ(before, (Answers{false, false, store::kNoOffset, 1}));
    EXPECT_TRUE(store::id_is_dead(s.ctx(), 7));
    s.live.catch_up();
    EXPECT_EQ(answers(s, 7), before);
    s.services.put_image_slot(7, tombstone(3, 7));
    s.live.prune_live_map_below(12288);
    EXPECT_EQ(answers(s, 7), before);
    EXPECT_TRUE(store::id_is_dead(s.ctx(), 7));
    Store reopened(true);
    reopened.services = s.services;
    EXPECT_EQ(answers(reopened, 7), before);
    EXPECT_TRUE(store::id_is_dead(reopened.ctx(), 7));
  }
  // A store of large ids without an image: the sparse index and the
  // DeadPlane, refilled from the log at the reopen.
  {
    Store s(false);
    s.append(4096, record(1, kBig));
    s.append(8192, tombstone(3, kBig));
    const Answers before = answers(s, kBig);
    EXPECT_EQ(before, (Answers{false, false, store::kNoOffset, 1}));
    s.live.catch_up();
    EXPECT_EQ(answers(s, kBig), before);
    Store reopened(false);
    reopened.services = s.services;
    reopened.live.install_to_locate_index(
        std::vector<store::LiveEntry>{{kBig, 4096, 1, 0}, {kBig, 8192, 3, store::kLiveDead}});
    EXPECT_EQ(answers(reopened, kBig), before);
    EXPECT_TRUE(store::id_is_dead(reopened.ctx(), kBig));
  }
}

// The id-state probe never catches up; both resolves do, and only past the
// backlog, on image-backed stores too (a resolve scans what is unapplied).
TEST(Resolve, ResolvesCatchUpOnlyPastTheBacklog) {
  for (const bool via_offset : {false, true}) {
    SCOPED_TRACE(via_offset ? "shard_resolve_ids" : "resolve_ids_for_read");
    Store s(true);
    for (uint64_t i = 0; i < store::kResolveCatchUpBacklog; ++i) s.append(64 * (i + 1), record(1, kBig + i));
    EXPECT_TRUE(store::shard_resolve_ids(s.ctx(), kBig).found);
    store::resolve_ids_for_read(s.ctx(), kBig);
    EXPECT_EQ(s.live.ring()->applied(), 0u);
    s.append(1 << 30, record(1, 5));
    store::id_state_one(s.ctx(), 5);
    EXPECT_EQ(s.live.ring()->applied(), 0u);
    if (via_offset) {
      EXPECT_TRUE(store::shard_resolve_ids(s.ctx(), 5).found);
    } else {
      EXPECT_TRUE(store::resolve_ids_for_read(s.ctx(), 5));
    }
    EXPECT_EQ(s.live.ring()->applied(), store::kResolveCatchUpBacklog + 1);
  }
}

TEST(Resolve, WritersQueries) {
  Store s(true);
  s.services.attach_image(100);
  s.append(8192, record(2, 7));
  EXPECT_EQ(store::live_id_resolve(s.ctx(), 7).log_offset, 8192u);
  EXPECT_TRUE(store::live_id_resolve(s.ctx(), 7).live);
  EXPECT_FALSE(store::id_is_dead(s.ctx(), 7));
  // The image holds a newer version: the log copy is not live.
  s.services.put_image_slot(7, record(3, 7));
  EXPECT_FALSE(store::live_id_resolve(s.ctx(), 7).live);
  // After a checkpoint that carried a tombstone into the image, the id is
  // still dead to the writers.
  s.services.put_image_slot(9, tombstone(4, 9));
  EXPECT_TRUE(store::id_is_dead(s.ctx(), 9));
  EXPECT_FALSE(store::live_id_resolve(s.ctx(), 9).live);
  EXPECT_FALSE(store::id_is_dead(s.ctx(), 10));
}

TEST(Resolve, TheRebuildInstallsIntoTheLocateIndexOfAnyStore) {
  Store s(true);
  s.services.log[4096] = record(1, kBig);
  s.live.install_to_locate_index(std::vector<store::LiveEntry>{{kBig, 4096, 1, 0}, {kBig + 1, 8192, 1, store::kLiveDead}});
  EXPECT_EQ(s.live.live_map()->entries.size(), 0u);
  EXPECT_EQ(answers(s, kBig), (Answers{true, true, 4096, 0}));
  s.services.log[8192] = tombstone(1, kBig + 1);
  EXPECT_EQ(answers(s, kBig + 1), (Answers{false, false, store::kNoOffset, 1}));
}

TEST(Resolve, ConcurrentResolutionsNeverGoBackInGeneration) {
  for (bool image_backed : {false, true}) {
    Store s(image_backed, 16);
    constexpr uint32_t kVersions = 20000;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> regressions{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
      readers.emplace_back([&] {
        uint32_t last = 0;
        while (!done.load(std::memory_order_acquire)) {
          const store::Current c = store::resolve_current(s.ctx(), kBig, store::CatchUp::kNever);
          if (c.generation < last) regressions.fetch_add(1);
          last = std::max(last, c.generation);
        }
      });
    }
    std::thread catcher([&] {
      while (!done.load(std::memory_order_acquire)) s.live.catch_up();
    });
    for (uint32_t g = 1; g <= kVersions; ++g) {
      s.live.ring()->publish(std::vector<store::LiveEntry>{{kBig, 64ull * g, g, 0}}, [&] { s.live.catch_up(); });
    }
    done.store(true, std::memory_order_release);
    for (auto& t : readers) t.join();
    catcher.join();
    s.live.catch_up();
    EXPECT_EQ(regressions.load(), 0u) << image_backed;
    EXPECT_EQ(store::resolve_current(s.ctx(), kBig, store::CatchUp::kNever).generation, kVersions) << image_backed;
  }
}

namespace {

// An image handle whose record is told apart by its hold, as the engine's
// is: image_is answers whether the held record is still the adopted one.
struct HeldImageServices : FakeServices {
  int takes = 0;
  bool can_tell = true;
  std::optional<store::ImageHandle> image() override {
    ++takes;
    return handle;
  }
  bool image_is(const void* held) override {
    if (!can_tell) return false;
    return handle ? handle->hold.get() == held : held == nullptr;
  }
  void adopt(uint64_t slots) {
    store::ImageHandle h;
    h.dense_slots = slots;
    h.hold = std::make_shared<int>(0);
    handle = h;
  }
};

void expect_same(const store::Current& a, const store::Current& b) {
  EXPECT_EQ(static_cast<int>(a.source), static_cast<int>(b.source));
  EXPECT_EQ(a.generation, b.generation);
  EXPECT_EQ(a.offset, b.offset);
  EXPECT_EQ(a.dead, b.dead);
  EXPECT_EQ(a.image_container.has_value(), b.image_container.has_value());
  if (a.image_container && b.image_container) {
    EXPECT_TRUE(*a.image_container == *b.image_container);
  }
  EXPECT_EQ(a.unreadable_slot, b.unreadable_slot);
}

}  // namespace

TEST(Resolve, ARunOfResolutionsAnswersAsEachIdResolvedAlone) {
  // Between the ids of one run the store changes as a live store does: an
  // image is adopted and the live map pruned below it, entries arrive and
  // are applied, the image goes. Every id must read as resolve_current
  // reads it at that moment.
  struct Step {
    const char* what;
    std::function<void(Store&, HeldImageServices&)> change;
  };
  const std::vector<Step> steps = {
      {"nothing changes", [](Store&, HeldImageServices&) {}},
      {"an unapplied append", [](Store& s, HeldImageServices&) { s.append(20480, record(2, 4)); }},
      {"the ring applied", [](Store& s, HeldImageServices&) { s.live.catch_up(); }},
      {"an image adopted over the log below 16384, the map pruned below it",
       [](Store& s, HeldImageServices& h) {
         h.adopt(32);
         h.put_image_slot(3, record(1, 3));
         h.put_image_slot(5, record(1, 5));
         h.put_image_slot(6, tombstone(2, 6));
         s.live.prune_live_map_below(16384);
       }},
      {"a newer version of an image-served id", [](Store& s, HeldImageServices&) { s.append(24576, record(3, 3)); }},
      {"a larger image, the map pruned again",
       [](Store& s, HeldImageServices& h) {
         s.live.catch_up();
         h.adopt(64);
         h.put_image_slot(4, record(2, 4));
         h.put_image_slot(40, record(1, 40));
         s.live.prune_live_map_below(22000);
       }},
      {"the image dropped", [](Store&, HeldImageServices& h) { h.handle.reset(); }},
  };
  for (bool can_tell : {true, false}) {
    SCOPED_TRACE(can_tell ? "the image told apart" : "the image never told apart");
    Store s(true);
    auto held = std::make_unique<HeldImageServices>();
    HeldImageServices& h = *held;
    h.can_tell = can_tell;
    const store::ResolveContext ctx{s.live, h, "/tmp/shard.log", false, false};
    // Ids 3 and 5 in the log and applied, 6 deleted, 40 unknown.
    h.log[4096] = record(1, 3);
    h.log[8192] = record(1, 5);
    s.services.log = h.log;
    s.live.ring()->publish(std::vector<store::LiveEntry>{{3, 4096, 1, 0}, {5, 8192, 1, 0}, {6, 12288, 2, store::kLiveDead}},
                           [&] { s.live.catch_up(); });
    s.live.catch_up();
    store::ResolveRun run(ctx);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.change(s, h);
      for (const uint64_t& id : {uint64_t{3}, uint64_t{4}, uint64_t{5}, uint64_t{6}, uint64_t{40}, kBig}) {
        SCOPED_TRACE(id);
        const store::Current alone = store::resolve_current(ctx, id, store::CatchUp::kNever);
        expect_same(run.current(id, store::CatchUp::kNever), alone);
      }
    }
  }
}

TEST(Resolve, ARunTakesTheImageOnceWhileItStaysAdopted) {
  Store s(true);
  HeldImageServices h;
  h.adopt(16);
  const store::ResolveContext ctx{s.live, h, "/tmp/shard.log", false, false};
  store::ResolveRun run(ctx);
  for (uint64_t id = 0; id < 8; ++id) (void)run.current(id, store::CatchUp::kNever);
  EXPECT_EQ(h.takes, 1);
  h.adopt(16);
  for (uint64_t id = 0; id < 8; ++id) (void)run.current(id, store::CatchUp::kNever);
  EXPECT_EQ(h.takes, 2);
}
