/*
 * Tests when a shard folds its log into the arith image, how the resulting image is adopted, and
 * which live index entries may be pruned below it. The Shard fixture builds a real log and image
 * in a temporary directory, while fakes for the plane and the live index record or steer what
 * adoption asks of them. A refresh is due once the unfolded tail or the shard's own live entries
 * pass a bound, and image_generation tells the tests whether one ran. Adoption installs the
 * image's data files, moves the watermark and drops changed pages from the belt.
 */
#include "orvane_engine/src/store/image_adopt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "orvane_engine/tests/arith_test_support.hpp"

namespace image = orvane_engine::image;
namespace store = orvane_engine::store;
using namespace arith_test;
using orvane_engine::belt::Belt;
using orvane_engine::belt::PageRef;

namespace {

constexpr orvane_engine::runtime::HashKey kKey{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL};

struct FakeAdoptPlane : store::AdoptPlane {
  store::ShardEngine* engine = nullptr;
  store::PlaneRef with_image;  // what the lost check answers
  store::PlaneRef installed;
  std::optional<std::string> lost;  // the refusal, when set
  std::vector<std::pair<uint64_t, uint64_t>> bitmaps;
  int gates = 0;
  int janitor_steps = 0;
  // With lost set, adoption fails with exactly that text; otherwise with_image is the plane it
  // goes on with.
  image::IoResult<store::PlaneRef> plane_lost_check(const std::string&, int) override {
    if (lost) return image::IoError::msg(*lost, image::IoError::Kind::kInvalidData);
    return with_image;
  }
  store::PlaneRef installed_plane() override { return installed; }
  void changed_range_bitmap(uint64_t first, uint64_t count) override { bitmaps.emplace_back(first, count); }
  void plane_dense_gate(store::ImageInstall record) override {
    ++gates;
    // The plane is copied out before the record is moved into the install call; the other order
    // would read a moved-from record. The engine pointer must be set by then, which Shard does
    // when it is built.
    installed = record.plane;
    store::install_image_data_files(*engine, engine->path + ".varith", std::move(record));
  }
  image::IoStatus plane_janitor_entry() override {
    ++janitor_steps;
    return {};
  }
};

struct Entry {
  uint64_t offset;
  uint8_t flags;
};
struct FakeLive : store::LiveIndexPrune {
  std::map<uint64_t, Entry> entries;
  // Lets a test claim a million entries without storing them; prune still walks the real map.
  std::optional<uint64_t> count_override;
  uint64_t entry_count() override { return count_override.value_or(entries.size()); }
  void prune(const std::function<bool(uint64_t, uint64_t, uint8_t)>& remove) override {
    for (auto it = entries.begin(); it != entries.end();) {
      // erase returns the next valid iterator, while stepping from an erased one would be
      // undefined.
      it = remove(it->first, it->second.offset, it->second.flags) ? entries.erase(it) : std::next(it);
    }
  }
};

// A shard with a built image and everything adoption reaches.
struct Shard {
  TempDir dir;
  LogBuilder log;
  std::unique_ptr<store::ShardEngine> engine;
  store::ArithImageState state;
  FakeAdoptPlane plane;
  FakeLive live;
  Belt belt{4ull << 20, kKey};
  // Refers to the other members, so it is declared after them and destroyed before them, and a
  // Shard has to stay where it was built.
  std::unique_ptr<store::ImageAdoptEnv> env;

  explicit Shard(uint64_t n, uint64_t ids = 300) {
    // The build context outlives a Shard, so it is reset here to keep one test's build from
    // affecting the next.
    image::arith_build_context() = image::ArithBuildContext{};
    std::string path = dir.file("log");
    // Only even ids are logged, which leaves the odd slots empty for a test to fill later.
    for (uint64_t id = 0; id < ids; id += 2) log.add(node(id, 1));
    log.close_page();
    log.write(path);
    state.n_shards = n;
    // Must equal the file key that admit() and resident() use, or invalidation would miss the
    // pages the tests admit.
    state.image_file_key = 99;
    state.arith_active = 1;
    // The image now exists on disk but is not installed: image_generation and the watermark stay 0
    // until a test adopts it.
    EXPECT_EQ(image::arith_extend_or_build(path, n, 0, 0).value(), 2);
    engine = std::make_unique<store::ShardEngine>(path, ::open(path.c_str(), O_RDWR | O_CLOEXEC));
    plane.engine = engine.get();
    env = std::make_unique<store::ImageAdoptEnv>(store::ImageAdoptEnv{*engine, state, plane, live, belt, nullptr, {}});
  }
  // The nodes join the earlier ones in the builder and the whole log is written again. Neither the
  // image nor durable_end follows, so the test has to refresh or extend the image itself.
  void append(uint64_t from, uint64_t to, uint64_t step = 2) {
    for (uint64_t id = from; id < to; id += step) log.add(node(id, 1));
    log.close_page();
    log.write(dir.file("log"));
  }
  // Takes a byte offset into the image, not a page number.
  void admit(uint64_t page) {
    std::array<uint8_t, 4096> bytes{};
    belt.admit(99, 1, page, PageRef::new_single(bytes.data()), 0, 0, orvane_engine::belt::kNoClass);
  }
  bool resident(uint64_t page) { return belt.lookup(99, 1, page).present(); }
};

}  // namespace

TEST(ImageRefresh, Triggers) {
  const uint64_t mib64 = 64ull << 20;
  // Both bounds are exclusive. 67108864 bytes give no value, meaning no refresh is due; 134217728
  // still give false, and one byte more gives true.
  EXPECT_FALSE(store::refresh_trigger(mib64));
  EXPECT_EQ(store::refresh_trigger(mib64 + 1), std::optional<bool>(false));
  EXPECT_EQ(store::refresh_trigger(2 * mib64), std::optional<bool>(false));
  EXPECT_EQ(store::refresh_trigger(2 * mib64 + 1), std::optional<bool>(true));
}

TEST(ImageRefresh, DecidesByTailAndLiveEntries) {
  Shard s(1);
  // Tail: exactly 64 MiB past the watermark does not trigger; one more does.
  s.engine->durable_end = 64ull << 20;
  store::refresh_arith_image(*s.env, true, false);
  EXPECT_EQ(s.engine->image_generation.load(), 0u);
  s.engine->durable_end = (64ull << 20) + 1;
  store::refresh_arith_image(*s.env, true, false);
  EXPECT_EQ(s.engine->image_generation.load(), 1u);
  // The watermark comes from the three 4096-byte pages really in the log, not from the durable_end
  // set by hand.
  EXPECT_EQ(s.state.image_watermark.load(), 12288u);

  // Live entries: 1,048,576 own entries do not trigger, one more does.
  s.engine->durable_end = s.state.image_watermark.load();
  // The tail is zero now, so only the entry count can trigger. An entry counts as 64 bytes, which
  // makes 1048576 of them the same 64 MiB. The 5 foreign entries are left out of the count:
  // 1048581 - 5 is exactly the bound.
  s.live.count_override = 1048576 + 5;
  s.state.foreign_kept = 5;
  store::refresh_arith_image(*s.env, false, false);
  EXPECT_EQ(s.engine->image_generation.load(), 1u);
  s.live.count_override = 1048576 + 6;
  store::refresh_arith_image(*s.env, false, false);
  EXPECT_EQ(s.engine->image_generation.load(), 2u);
}

// A refresh bounded by the waiting mark (an append that waited behind
// another refresh) runs only while the tail or the own live entries still
// lie past that mark; forced or not, the latch rule stays the unbounded one's.
TEST(ImageRefresh, ABoundedRefreshRunsOnlyPastItsMark) {
  Shard s(1);
  const uint64_t mark = store::kRefreshWait;
  s.engine->durable_end = mark;  // due, but not past the mark
  EXPECT_FALSE(store::refresh_arith_image(*s.env, true, false, nullptr, mark));
  EXPECT_FALSE(store::refresh_arith_image(*s.env, true, true, nullptr, mark));
  EXPECT_EQ(s.engine->image_generation.load(), 0u);
  s.engine->durable_end = mark + 1;
  EXPECT_TRUE(store::refresh_arith_image(*s.env, true, false, nullptr, mark));
  EXPECT_EQ(s.engine->image_generation.load(), 1u);

  s.engine->durable_end = s.state.image_watermark.load();
  // With the tail at zero only the live entries count, at 64 bytes each, so mark / 64 of them
  // reach the mark without passing it.
  s.live.count_override = mark / 64;
  EXPECT_FALSE(store::refresh_arith_image(*s.env, true, true, nullptr, mark));
  s.live.count_override = mark / 64 + 1;
  EXPECT_TRUE(store::refresh_arith_image(*s.env, true, true, nullptr, mark));
  EXPECT_EQ(s.engine->image_generation.load(), 2u);

  // The live count is still one past the mark, so only the latch can stop the next call.
  s.state.live_fold_latch = 1;
  EXPECT_FALSE(store::refresh_arith_image(*s.env, true, false, nullptr, mark));
  EXPECT_TRUE(store::refresh_arith_image(*s.env, true, true, nullptr, mark));
  EXPECT_EQ(s.engine->image_generation.load(), 3u);
}

TEST(ImageRefresh, LatchAndBusyMutex) {
  Shard s(1);
  // A tail this long makes each refresh in this test due, so one that does not run was stopped by
  // the latch or the mutex.
  s.engine->durable_end = 1ull << 40;
  s.state.live_fold_latch = 1;
  store::refresh_arith_image(*s.env, true, false);
  EXPECT_EQ(s.engine->image_generation.load(), 0u);
  store::refresh_arith_image(*s.env, true, true);  // forced: runs
  EXPECT_EQ(s.engine->image_generation.load(), 1u);

  s.state.live_fold_latch = 0;
  s.state.image_build_mutex.lock();
  // The call needs its own thread because this one holds the mutex. That join returns at all shows
  // that the call did not wait for it.
  std::thread other([&] { store::refresh_arith_image(*s.env, false, false); });
  other.join();  // returned at once without the mutex
  s.state.image_build_mutex.unlock();
  EXPECT_EQ(s.engine->image_generation.load(), 1u);
}

TEST(ImageRefresh, AnUnsupportedExtensionLatchesOnce) {
  Shard s(1);
  s.log.add(node(image::kDenseSlotLimit, 1));  // past the dense limit, and no plane to take it
  s.log.close_page();
  s.log.write(s.dir.file("log"));
  testing::internal::CaptureStderr();
  // Both attempts are forced, because a plain refresh would stop at the latch and prove little
  // about the line being written once.
  store::refresh_arith_image(*s.env, true, true);
  store::refresh_arith_image(*s.env, true, true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.state.live_fold_latch.load(), 2u);
  EXPECT_EQ(err.find("[shard] "), 0u);
  EXPECT_NE(err.find("the LIVE fold of " + s.dir.file("log") + " is latched off (a reopen opens it non-arith)\n"),
            std::string::npos);
  // The search starts at 1, past the prefix found at position 0, so a second line would be found.
  EXPECT_EQ(err.find("[shard]", 1), std::string::npos) << "the line is written once";
  EXPECT_EQ(s.engine->image_generation.load(), 0u);
}

TEST(ImageAdopt, InstallsAndInvalidatesOnlyWhatChanged) {
  Shard s(1, 300);  // ids 0, 2, .., 298: slot count 299
  // The second argument says whether the image was rebuilt, the third is the slot count installed
  // before; 0 stands for nothing installed yet.
  ASSERT_TRUE(store::adopt_arith_image(*s.env, true, 0).ok());
  auto files = s.engine->data_files.get();
  ASSERT_TRUE(files);
  // Slots run up to the highest id and include empty ones: 298 + 1 = 299, although only 150 nodes
  // were logged.
  EXPECT_EQ(files->slot_count, 299u);
  EXPECT_EQ(files->epoch, 1u);
  EXPECT_EQ(s.state.image_watermark.load(), 12288u);
  EXPECT_EQ(s.state.image_highest_id.load(), 298u);
  EXPECT_EQ(s.state.shard_highest_id.load(), 298u);
  EXPECT_EQ(s.plane.janitor_steps, 1);

  // In place: id 1 fills an empty slot of page 0, ids 300..698 grow the image.
  s.append(1, 2);
  s.append(300, 700);
  // Each page tests one case. Page 0 changes through id 1, while 4096 to 12288 lie before the old
  // end and do not change. 16384 holds the old end, 64 * 299 + 64 = 19200, and 1 << 30 lies beyond
  // the new end, so an in-place adoption has no reason to drop it.
  for (uint64_t p : {0ull, 4096ull, 8192ull, 12288ull, 16384ull, 1ull << 30}) s.admit(p);
  auto r = image::extend_arith_node_store(s.dir.file("log.arith"), s.dir.file("log"), 1, 0, false, false, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The checks below hold only for an in-place extension, since a rebuild would drop the whole
  // file from the belt.
  ASSERT_FALSE(r.value().rebuilt);
  ASSERT_TRUE(store::adopt_arith_image(*s.env, false, 299).ok());
  // Pold = (64*299+64) floor 4096 = 16384; Pnew = (64*699+64) ceil = 45056.
  EXPECT_FALSE(s.resident(0));
  EXPECT_TRUE(s.resident(4096));   // unchanged old page
  EXPECT_TRUE(s.resident(8192));
  EXPECT_TRUE(s.resident(12288));
  EXPECT_FALSE(s.resident(16384));  // the old end's page and past
  EXPECT_TRUE(s.resident(1ull << 30));
  EXPECT_EQ(s.engine->data_files.get()->slot_count, 699u);
  EXPECT_EQ(s.engine->image_generation.load(), 2u);

  // A rebuilt image drops the whole file from the belt.
  ASSERT_TRUE(store::adopt_arith_image(*s.env, true, 699).ok());
  EXPECT_FALSE(s.resident(4096));
  EXPECT_FALSE(s.resident(1ull << 30));
}

TEST(ImageAdopt, AVectorRegionIsNeverUninstalled) {
  // With two shards adoption also installs a second region, the one kept in log.varith.
  Shard s(2);
  ASSERT_TRUE(store::adopt_arith_image(*s.env, true, 0).ok());
  ASSERT_TRUE(s.engine->data_files.get()->second);
  EXPECT_EQ(s.state.vector_installed.load(), 1);
  auto before = s.engine->data_files.get();
  // Without this file the next adoption cannot install the region again, which sets up the
  // refusal.
  ASSERT_EQ(::unlink(s.dir.file("log.varith").c_str()), 0);
  auto r = store::adopt_arith_image(*s.env, true, before->slot_count);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "adopt_arith_image: " + s.dir.file("log") +
                                  ": the vector region installed before this fold and does not install at the new "
                                  "watermark 12288: REFUSED (a region is never un-installed under a live engine)");
  // Comparing the pointers shows that the very same file set is still installed, not an equal
  // copy.
  EXPECT_EQ(s.engine->data_files.get(), before);
}

TEST(ImageAdopt, MissingImageAndLostPlane) {
  Shard s(1);
  s.plane.lost = "plane lost";
  auto r = store::adopt_arith_image(*s.env, true, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "plane lost");
  EXPECT_EQ(s.engine->image_generation.load(), 1u);  // the epoch moved, nothing installed
  // The generation moves even when adoption is refused, so only data_files tells whether an image
  // was installed.
  EXPECT_FALSE(s.engine->data_files.get());
  ASSERT_EQ(::unlink(s.dir.file("log.arith").c_str()), 0);
  auto missing = store::adopt_arith_image(*s.env, true, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "adopt_arith_image: arith image missing/incomplete after build");
}

TEST(ImageAdopt, NewPlaneRunsPastTheInstalledExtentAreMarked) {
  // A run takes a header and at least one data page, so even an empty one has 2 pages. At 128
  // entries a page, 128 * 504 entries give 1 + 504 = 505.
  EXPECT_EQ(store::plane_run_pages({0, 0}), 2u);
  EXPECT_EQ(store::plane_run_pages({0, 128 * 504}), 505u);
  EXPECT_EQ(store::plane_run_pages({0, 128 * 505}), 507u);       // one index page
  // An index page covers 512 pages of the level below: 600000 / 512 rounds up to 1172, and 1172 /
  // 512 rounds up to 3. With the header that makes 1 + 600000 + 1172 + 3 = 601176.
  EXPECT_EQ(store::plane_run_pages({0, 128 * 600000}), 601176u);  // 600000 data, 1172 + 3 index pages
  EXPECT_EQ(store::plane_page_extent(nullptr), 1u);
  Shard s(1);
  s.plane.installed = std::make_shared<store::PlaneRuns>(store::PlaneRuns{{{1, 10}, {3, 300}}});  // extent 3 + 1 + 3 = 7
  // The runs at pages 1 and 3 lie below the installed extent of 7 and are already known; those
  // starting at 7 and 9 are new and must be marked.
  s.plane.with_image = std::make_shared<store::PlaneRuns>(store::PlaneRuns{{{1, 10}, {3, 300}, {7, 5}, {9, 1}}});
  ASSERT_TRUE(store::adopt_arith_image(*s.env, true, 0).ok());
  // Each pair holds a run's start page and its entry count, just as the run itself lists them.
  EXPECT_EQ(s.plane.bitmaps, (std::vector<std::pair<uint64_t, uint64_t>>{{7, 5}, {9, 1}}));
}

struct PruneCase {
  const char* name;
  uint64_t id, offset;
  uint8_t flags;
  uint64_t n;
  bool vector_installed;
  // The expected verdict. No row expects both, because a foreign entry is one that is kept.
  bool remove, foreign;
};

TEST(ImagePrune, Verdicts) {
  // Shard 1 of 4, watermark 8192.
  const PruneCase cases[] = {
      {"own below the watermark", 5, 100, 0, 4, false, true, false},
      {"own at the watermark", 5, 8192, 0, 4, false, false, false},
      {"unpartitioned", 6, 100, 0, 1, false, true, false},
      {"foreign group without bit 1", 32, 100, 0, 4, true, false, true},
      {"foreign group with bit 1", 32, 100, 2, 4, false, true, false},
      {"small id of another residue", 6, 100, 0, 4, false, false, true},
      {"small id of another residue, bit 1", 6, 100, 2, 4, false, true, false},
      {"vector piece, region not installed", 18, 100, 0, 4, false, false, true},
      {"vector piece, region installed", 18, 100, 0, 4, true, true, false},
      {"small id, region installed, past the watermark", 3, 9000, 0, 4, true, false, false},
  };
  for (const auto& c : cases) {
    // Id 5 leaves 1 modulo 4, so it belongs to shard 1: at offset 100 it may go, at 8192 it stays,
    // as the watermark is exclusive. Id 6 leaves 2 and is kept as foreign unless its flags hold 2,
    // which is bit 1. Id 18 goes only once the vector region is installed.
    auto v = store::prune_verdict(c.id, c.offset, c.flags, 8192, c.n, 1, c.vector_installed);
    EXPECT_EQ(v.remove, c.remove) << c.name;
    EXPECT_EQ(v.foreign, c.foreign) << c.name;
  }
  Shard s(4);
  s.state.shard_index = 0;
  s.state.image_watermark = 4096;
  // For shard 0 with watermark 4096, id 4 is its own and below, so it goes; 8 lies past the
  // watermark and stays. Id 6 belongs elsewhere without bit 1, so it stays and is the one counted
  // as foreign; 7 has bit 1 and goes.
  s.live.entries = {{4, {100, 0}}, {8, {5000, 0}}, {6, {100, 0}}, {7, {200, 2}}};
  store::prune_live_index_below_image(*s.env);
  EXPECT_EQ(s.live.entries.size(), 2u);
  EXPECT_TRUE(s.live.entries.count(8));
  EXPECT_TRUE(s.live.entries.count(6));
  EXPECT_EQ(s.state.foreign_kept.load(), 1u);
}

TEST(ImageRefresh, CountsUnforcedRefreshesOnly) {
  using orvane_engine::runtime::LiveFoldExtra;
  auto& c = orvane_engine::runtime::live_fold_extra;
  Shard s(1);
  s.engine->durable_end = 1ull << 40;
  // Earlier tests may have raised these counters, so only differences are compared. The plain
  // indices used on the snapshot must match the positions of the named counters.
  const auto before = c.values();
  store::refresh_arith_image(*s.env, true, true);  // forced: counts nothing
  EXPECT_EQ(c.values(), before);
  // These 50 nodes fill one more log page, so the next refresh has 4096 bytes to fold and moves
  // the watermark from 12288 to 16384.
  s.append(400, 500);
  // While this is 2, a refresh on this thread counts as the janitor's. It goes back to 0
  // afterwards, so that later refreshes are not counted that way.
  store::fold_thread_mark = 2;
  store::refresh_arith_image(*s.env, true, false);
  store::fold_thread_mark = 0;
  EXPECT_EQ(c.load(LiveFoldExtra::kRefreshes) - before[0], 1u);
  EXPECT_EQ(c.load(LiveFoldExtra::kRefreshInPlace) - before[2], 1u);
  EXPECT_EQ(c.load(LiveFoldExtra::kRefreshRebuilt) - before[1], 0u);
  EXPECT_EQ(c.load(LiveFoldExtra::kLogBytesFolded) - before[4], 4096u);
  EXPECT_EQ(c.load(LiveFoldExtra::kOnJanitorThread) - before[12], 1u);
  EXPECT_EQ(s.state.image_watermark.load(), 16384u);
}
