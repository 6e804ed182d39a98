// The ID-run plane's merge and reclaim on real plane files: when a merge is
// planned and due, one winner per id (dead ones too), the refusal of a
// manifest that changed after planning, retired pages kept while a snapshot
// is held (by this thread or a reader thread) and punched once it is
// dropped, and the orphan sweep's holes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "orvane_engine/src/plane/idrun_build.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
#include "orvane_engine/src/residency/plane_merge.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace store = orvane_engine::store;
namespace residency = orvane_engine::residency;
namespace plane = orvane_engine::plane;
using orvane_engine::testing::TempLog;

// Drives the merge of an ID-run plane and the release of the pages it replaces, first on bare run
// descriptors for the planning rules, then on real files beside a temporary log. A merge starts
// from a planned snapshot, commits a manifest with the merged run and retires the old pages. A
// later release call punches them once no reference to the planned snapshot is left, so the order
// of merge, reset and release matters in these tests. Whether a page was punched is read back from
// the file system.
plane::RunDescriptor run(uint8_t level, uint64_t entries) { return plane::RunDescriptor{1, entries, level, 0, 0}; }

// Level 0 is planned by its number of runs, from four on, and the higher levels by their entries.
// The limits are 2^23 entries at level 1 and 2^26 at level 2, and a run exactly at the limit stays
// where it is.
TEST(MergePlan, LevelsAndTheirCapacities) {
  std::vector<plane::RunDescriptor> runs(3, run(0, 10));
  EXPECT_FALSE(residency::merge_plan(runs));
  runs.push_back(run(0, 10));
  ASSERT_TRUE(residency::merge_plan(runs));
  EXPECT_EQ(residency::merge_plan(runs)->lo, 0);
  EXPECT_EQ(residency::merge_plan(runs)->hi, 1);
  runs.push_back(run(1, 100));  // four of level 0 and one of level 1: all five into level 1
  EXPECT_EQ(residency::merge_plan(runs)->hi, 1);

  EXPECT_FALSE(residency::merge_plan(std::vector{run(1, 8'388'608)}));
  ASSERT_TRUE(residency::merge_plan(std::vector{run(1, 8'388'609)}));
  EXPECT_EQ(residency::merge_plan(std::vector{run(1, 8'388'609)})->hi, 2);
  EXPECT_FALSE(residency::merge_plan(std::vector{run(2, 67'108'864)}));
  EXPECT_EQ(residency::merge_plan(std::vector{run(2, 67'108'865)})->lo, 2);
  // A capacity past 64 bits never fills.
  EXPECT_FALSE(residency::merge_plan(std::vector{run(15, ~uint64_t{0})}));
}

// Having a plan does not make a merge due: five level-0 runs have one and still wait. Without a
// janitor eight runs are enough; with one attached eight still wait, 117 are too few and 118 force
// the merge.
TEST(MergePlan, DueWithAndWithoutAJanitor) {
  const std::vector<plane::RunDescriptor> five(5, run(0, 1));
  EXPECT_FALSE(residency::plane_merge_due_for(five, /*janitor_attached=*/true));
  EXPECT_FALSE(residency::plane_merge_due_for(five, false));
  const std::vector<plane::RunDescriptor> eight(8, run(0, 1));
  EXPECT_TRUE(residency::plane_merge_due_for(eight, false));
  EXPECT_FALSE(residency::plane_merge_due_for(eight, true));
  std::vector<plane::RunDescriptor> forced(118, run(0, 1));
  EXPECT_TRUE(residency::plane_merge_due_for(forced, true));
  forced.pop_back();
  EXPECT_FALSE(residency::plane_merge_due_for(forced, true));
  // A plan above level 0 is due without a janitor.
  EXPECT_TRUE(residency::plane_merge_due_for(std::vector{run(1, 8'388'609)}, false));
  EXPECT_FALSE(residency::plane_merge_due_for(std::vector(3, run(0, 1)), false));
}

class PlaneMergeFiles : public ::testing::Test {
 protected:
  TempLog log_;
  // log_ has to stay declared before engine_: members are built in that order and the engine is
  // given the log's path. On teardown the engine goes first.
  std::unique_ptr<store::ShardEngine> engine_ = std::make_unique<store::ShardEngine>(log_.path(), -1);

  void add_run(std::vector<plane::PlaneEntry> entries) {
    ASSERT_TRUE(plane::plane_runs_from_store(log_.path(), entries, 1 << 30, 1 << 20, false, 0).ok());
  }
  plane::PlaneSnapshotRef load() {
    auto l = plane::plane_manifest_load(log_.path());
    EXPECT_TRUE(l.ok() && l.value());
    return l.ok() ? l.value() : nullptr;
  }
  // Pulls the merged view of a snapshot entry by entry until none is left. Dead winners stay in
  // the result, so its size can be compared with the full set of expected ids.
  std::vector<plane::PlaneEntry> entries_of(const plane::PlaneSnapshotRef& snap) {
    plane::FilePlanePages pages;
    const plane::PlaneShard s{log_.path(), 1, true, &pages};
    auto c = plane::idrun_overlay_collect(s, snap, snap->runs(), nullptr);
    EXPECT_TRUE(c.ok());
    std::vector<plane::PlaneEntry> out;
    for (;;) {
      auto n = plane::run_merge_next(c.value());
      EXPECT_TRUE(n.ok());
      if (!n.ok() || !n.value()) break;
      out.push_back(*n.value());
    }
    return out;
  }
  bool is_hole(uint64_t page) {
    const int fd = ::open((log_.path() + ".runs").c_str(), O_RDONLY);
    const off_t at = ::lseek(fd, static_cast<off_t>(page * 4096), SEEK_DATA);
    ::close(fd);
    // SEEK_DATA gives the next data at or after the page's start, so the page is a hole when that
    // lies at or past its end, or when lseek fails because no data follows. Page 12 spans bytes
    // 49152 to 53247, so 53248 or more means a hole. A file system that does not track holes
    // reports data everywhere.
    return at < 0 || static_cast<uint64_t>(at) >= (page + 1) * 4096;
  }
};

TEST_F(PlaneMergeFiles, OneWinnerPerIdDeadOnesIncludedAndTheOldPagesPunchedOnceUnheld) {
  // Four level-0 runs; ids 1..300, a third of them in several runs.
  std::map<uint64_t, plane::PlaneEntry> want;
  for (int r = 0; r < 4; ++r) {
    std::vector<plane::PlaneEntry> entries;
    for (uint64_t id = 1; id <= 300; ++id) {
      // A multiple of 3 goes into all four runs, any other id only into run id % 4: 6 is in four
      // runs, 5 only in run 1. Offsets differ between the copies of an id, which shows whose entry
      // the merge kept.
      if (id % 3 != 0 && id % 4 != static_cast<uint64_t>(r)) continue;
      const plane::PlaneEntry e{id, 64 * (id + 1000 * r), static_cast<uint32_t>(1 + (id + r) % 5),
                             static_cast<uint8_t>((id + r) % 7 == 0), 0};
      entries.push_back(e);
      auto it = want.find(id);
      if (it == want.end() || plane::entry_beats(e, it->second)) want[id] = e;
    }
    add_run(entries);
  }
  plane::PlaneSnapshotRef snap = load();
  ASSERT_EQ(snap->runs().size(), 4u);
  std::vector<std::pair<uint64_t, uint64_t>> old_ranges;
  for (const auto& r : snap->runs()) old_ranges.emplace_back(r.page, plane::run_shape(r.entries).total_pages());

  auto merged = residency::plane_merge(*engine_, snap, snap);
  ASSERT_TRUE(merged.ok()) << merged.error().text();
  ASSERT_TRUE(merged.value());
  ASSERT_EQ(merged.value()->runs().size(), 1u);
  EXPECT_EQ(merged.value()->runs()[0].level, 1);
  const std::vector<plane::PlaneEntry> got = entries_of(merged.value());
  ASSERT_EQ(got.size(), want.size());
  for (const plane::PlaneEntry& e : got) {
    EXPECT_EQ(e.offset, want[e.id].offset) << e.id;
    EXPECT_EQ(e.dead, want[e.id].dead) << e.id;
  }
  // The four replaced runs are retired as one unit, hence 1 and not 4.
  EXPECT_EQ(engine_->plane_upkeep.retired_count.load(), 1u);

  // The test still holds the planned snapshot: nothing is punched yet.
  ASSERT_TRUE(residency::plane_retired_release(*engine_).ok());
  EXPECT_EQ(engine_->plane_upkeep.retired_count.load(), 1u);
  for (const auto& [first, n] : old_ranges) EXPECT_FALSE(is_hole(first));
  // This was the last reference to the planned snapshot. merged still holds the new one, which
  // does not keep the old pages.
  snap.reset();
  ASSERT_TRUE(residency::plane_retired_release(*engine_).ok());
  EXPECT_EQ(engine_->plane_upkeep.retired_count.load(), 0u);
  for (const auto& [first, n] : old_ranges) {
    for (uint64_t p = first; p < first + n; ++p) EXPECT_TRUE(is_hole(p)) << p;
  }
  // What the merged plane answers is unchanged by the punch.
  EXPECT_EQ(entries_of(load()).size(), want.size());
  // Nothing more to merge.
  auto again = residency::plane_merge(*engine_, load(), load());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value());
}

TEST_F(PlaneMergeFiles, AReaderThreadsSnapshotKeepsTheRetiredPagesUntilItLetsGo) {
  for (uint64_t r = 0; r < 4; ++r) {
    std::vector<plane::PlaneEntry> entries;
    // Multiplying by 4 and adding r keeps the ids of the runs apart, so all 4 * 1000 entries must
    // come through the merge.
    for (uint64_t id = 1; id <= 1000; ++id) entries.push_back({id * 4 + r, 64 * (id + 2000 * r), 1, 0, 0});
    add_run(entries);
  }
  std::promise<void> holding, merged_and_released, dropped;
  std::shared_future<void> go_on = merged_and_released.get_future().share();
  size_t read_while_retired = 0;
  // The plane as the shard's data-file set hands it to readers: one shared
  // snapshot. The reader takes it, and reads it again after the merge
  // retired its runs and a release ran.
  plane::PlaneSnapshotRef installed = load();
  std::thread reader([&] {
    plane::PlaneSnapshotRef mine = installed;
    holding.set_value();
    go_on.wait();
    read_while_retired = entries_of(mine).size();
    // The reference goes before the signal, so that the release that waits for it finds no holder
    // left.
    mine.reset();
    dropped.set_value();
  });
  // The reader must have its copy before installed is moved from below; moving it earlier would
  // race with the copy in the thread.
  holding.get_future().wait();
  plane::PlaneSnapshotRef planned = std::move(installed);
  std::vector<std::pair<uint64_t, uint64_t>> old_ranges;
  for (const auto& r : planned->runs()) old_ranges.emplace_back(r.page, plane::run_shape(r.entries).total_pages());
  auto merged = residency::plane_merge(*engine_, planned, planned);
  // The outcome is kept and asserted only after the join, because leaving the test here would
  // destroy a joinable std::thread, which terminates the process.
  const bool committed = merged.ok() && merged.value();
  EXPECT_TRUE(committed) << (merged.ok() ? std::string("no merge") : merged.error().text());
  planned.reset();
  ASSERT_TRUE(residency::plane_retired_release(*engine_).ok());
  EXPECT_EQ(engine_->plane_upkeep.retired_count.load(), 1u);
  for (const auto& [first, n] : old_ranges) {
    for (uint64_t p = first; p < first + n; ++p) EXPECT_FALSE(is_hole(p)) << p;
  }
  merged_and_released.set_value();
  dropped.get_future().wait();
  reader.join();
  ASSERT_TRUE(committed);
  EXPECT_EQ(read_while_retired, 4000u);
  ASSERT_TRUE(residency::plane_retired_release(*engine_).ok());
  EXPECT_EQ(engine_->plane_upkeep.retired_count.load(), 0u);
  for (const auto& [first, n] : old_ranges) {
    for (uint64_t p = first; p < first + n; ++p) EXPECT_TRUE(is_hole(p)) << p;
  }
  EXPECT_EQ(entries_of(load()).size(), 4000u);
}

TEST_F(PlaneMergeFiles, AManifestChangedAfterPlanningIsRefused) {
  for (uint64_t r = 0; r < 4; ++r) add_run({{r + 1, 64, 1, 0, 0}});
  plane::PlaneSnapshotRef planned = load();
  // This commit adds a fifth run that planned does not know, and a manifest built from planned
  // would leave out id 50. The merge is refused, all five runs stay and nothing is retired.
  add_run({{50, 128, 1, 0, 0}});  // a second writer commits meanwhile
  auto merged = residency::plane_merge(*engine_, planned, planned);
  ASSERT_FALSE(merged.ok());
  EXPECT_NE(merged.error().text().find("the committed manifest is not the snapshot's plane (a second plane "
                                       "writer?): merge refused"),
            std::string::npos)
      << merged.error().text();
  EXPECT_EQ(load()->runs().size(), 5u);
  EXPECT_EQ(engine_->plane_upkeep.retired_count.load(), 0u);
}

TEST_F(PlaneMergeFiles, TheOrphanSweepPunchesWhatNoRunNames) {
  auto made = plane::plane_create(log_.path(), 0);
  ASSERT_TRUE(made.ok());
  // Thirty pages of bytes, then a manifest naming runs at [1, 10) and
  // [20, 25) with next_page 30 (1024 entries take 1 + 8 pages, 512 take 1 + 4).
  {
    const int fd = ::open((log_.path() + ".runs").c_str(), O_WRONLY);
    std::vector<uint8_t> page(4096, 0xAB);
    // Every page from 1 to 31 gets data first, so a hole found later is the work of the sweep.
    for (uint64_t p = 1; p < 32; ++p) ASSERT_EQ(::pwrite(fd, page.data(), 4096, p * 4096), 4096);
    ::close(fd);
  }
  plane::PlaneManifest m = made.value().manifest();
  m.runs = {plane::RunDescriptor{1, 1024, 0, 1, 1024}, plane::RunDescriptor{20, 512, 0, 2000, 2511}};
  // Pages 30 and 31 lie at or past next_page, so the sweep leaves them alone although no run names
  // them. The orphans are 10 to 19 and 25 to 29.
  m.next_page = 30;
  ASSERT_EQ(plane::run_shape(1024).total_pages(), 9u);
  ASSERT_EQ(plane::run_shape(512).total_pages(), 5u);
  ASSERT_TRUE(plane::plane_manifest_commit(made.value(), m).ok());
  ASSERT_TRUE(residency::plane_orphan_punch(*engine_).ok());
  for (uint64_t p = 1; p < 32; ++p) {
    const bool orphan = (p >= 10 && p < 20) || (p >= 25 && p < 30);
    EXPECT_EQ(is_hole(p), orphan) << "page " << p;
  }
  // Once per open shard: the second call does nothing.
  {
    const int fd = ::open((log_.path() + ".runs").c_str(), O_WRONLY);
    std::vector<uint8_t> page(4096, 0xCD);
    ASSERT_EQ(::pwrite(fd, page.data(), 4096, 12 * 4096), 4096);
    ::close(fd);
  }
  ASSERT_TRUE(residency::plane_orphan_punch(*engine_).ok());
  EXPECT_FALSE(is_hole(12));
}

}  // namespace
