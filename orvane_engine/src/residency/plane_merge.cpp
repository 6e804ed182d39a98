/*
 * Merges the ID-run plane's runs level by level and gives the pages of replaced runs back to the
 * file system. merge_plan picks the levels, plane_merge writes and commits the merged run, and
 * plane_janitor_step installs the resulting snapshot. Replaced runs go to
 * engine.plane_upkeep.retired with a hold on the old snapshot, and a later step punches them once
 * no other reference is left. Two ways lead to a step: plane_janitor_entry repeats it until no
 * merge is left, and plane_merge_gate_step runs at most one per call and may put it off while the
 * log grows.
 */
#include "orvane_engine/src/residency/plane_merge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/plane/idrun_build.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/lifecycle/janitor.hpp"
#include "orvane_engine/src/opening/plane_reinstall.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::residency {

namespace {

using plane::PlaneSnapshotRef;
using plane::RunDescriptor;

constexpr size_t kForcedRuns = 118;
constexpr size_t kLevel0Due = 8;
constexpr uint64_t kMergeAllowance = 8ull << 20;

std::atomic<uint64_t> g_deferred{0};
std::atomic<uint64_t> g_merges{0};
std::atomic<uint64_t> g_pages_punched{0};

io::IoError plane_io(const plane::PlaneError& e) {
  if (e.kind == plane::PlaneError::Kind::kOs) return io::IoError::os(e.os_error);
  return io::IoError::msg(e.text());
}

uint64_t run_pages(const RunDescriptor& d) { return plane::run_shape(d.entries).total_pages(); }

// Level L >= 1 is full past 2^(3L + 20) entries; a capacity past 64 bits
// never fills.
bool level_exceeded(uint64_t level, uint64_t entries) {
  // Level 1 gives a shift of 23, so 8388608 entries still fit and one more is too many. Level 14
  // gives 62; level 15 gives 65, and shifting a 64-bit value that far is undefined, hence the
  // early return.
  const uint64_t shift = 3 * level + 20;
  if (shift >= 64) return false;
  return entries > (uint64_t{1} << shift);
}

io::IoStatus sync_fd(int fd) {
  if (::fdatasync(fd) != 0) return io::IoError::os(errno);
  return {};
}

io::IoStatus punch(int fd, uint64_t first_page, uint64_t pages) {
  // fallocate rejects a length of 0, so an empty range returns early as done.
  if (pages == 0) return {};
  // FALLOC_FL_PUNCH_HOLE must be combined with FALLOC_FL_KEEP_SIZE. The file keeps its length and
  // its offsets, so the page numbers in the manifest stay valid.
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first_page * 4096),
                  static_cast<off_t>(pages * 4096)) != 0) {
    return io::IoError::os(errno);
  }
  g_pages_punched.fetch_add(pages, std::memory_order_relaxed);
  return {};
}

// A byte allowance of its own for the merge's cursor.
class MergeAllowance final : public plane::PlaneAllowance {
 public:
  // A refused charge leaves held_ as it was, so the caller owes nothing back for it.
  plane::PlaneStatus charge(uint64_t bytes, const std::string& what) override {
    if (held_ + bytes > kMergeAllowance) {
      return plane::PlaneError::msg(plane::PlaneError::Kind::kOutOfMemory,
                                    "plane_overlay_allowance_refused: " + what + " needs " + std::to_string(bytes) +
                                        " bytes beyond " + std::to_string(held_) + " held of " +
                                        std::to_string(kMergeAllowance));
    }
    held_ += bytes;
    return {};
  }
  void give_back(uint64_t bytes) noexcept override { held_ -= std::min(held_, bytes); }

 private:
  uint64_t held_ = 0;
};

// Compares position by position: the same runs in another order count as different.
bool same_runs(const std::vector<RunDescriptor>& a, const std::vector<RunDescriptor>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].page != b[i].page || a[i].level != b[i].level || a[i].entries != b[i].entries ||
        a[i].first_id != b[i].first_id || a[i].last_id != b[i].last_id) {
      return false;
    }
  }
  return true;
}

}  // namespace

uint64_t plane_merges_deferred() { return g_deferred.load(std::memory_order_relaxed); }

// Level 0 is looked at first, so a pile of new runs is merged before a level that is too large: 4
// level-0 runs give {0, 1} whatever the other levels hold. With 3 or fewer, a level 1 of more than
// 8388608 entries gives {1, 2}.
std::optional<MergePlan> merge_plan(std::span<const RunDescriptor> runs) {
  size_t level0 = 0;
  uint64_t entries_at[63] = {};
  bool present[63] = {};
  for (const RunDescriptor& r : runs) {
    if (r.level == 0) {
      ++level0;
    } else if (r.level < 63) {
      // One count per level is enough: a merge takes in every run of its two levels and leaves at
      // most one, at the higher level.
      entries_at[r.level] = r.entries;
      present[r.level] = true;
    }
  }
  if (level0 > 3) return MergePlan{0, 1};
  for (uint8_t l = 1; l < 63; ++l) {
    if (present[l] && level_exceeded(l, entries_at[l])) return MergePlan{l, static_cast<uint8_t>(l + 1)};
  }
  return std::nullopt;
}

bool plane_merge_due_for(std::span<const RunDescriptor> runs, bool janitor_attached) {
  const std::optional<MergePlan> plan = merge_plan(runs);
  if (!plan) return false;
  if (runs.size() >= kForcedRuns) return true;
  if (janitor_attached) return false;
  const size_t level0 = std::count_if(runs.begin(), runs.end(), [](const RunDescriptor& r) { return r.level == 0; });
  // Having a plan is not enough here: 5 level-0 runs have the plan {0, 1} but are not due until
  // there are 8, while a plan from a higher level is due at once.
  return level0 >= kLevel0Due || plan->lo != 0;
}

bool plane_merge_due(store::ShardEngine& engine, std::span<const RunDescriptor> runs) {
  return plane_merge_due_for(runs, store::janitor_attached(engine));
}

io::IoResult<PlaneSnapshotRef> plane_merge(store::ShardEngine& engine, const PlaneSnapshotRef& planned,
                                           const PlaneSnapshotRef& hold) {
  const std::optional<MergePlan> plan = merge_plan(planned->runs());
  // An empty reference means there was nothing to merge; the callers test for it and stop.
  if (!plan) return PlaneSnapshotRef{};
  auto read = plane::plane_manifest_read(engine.path);
  if (!read.ok()) return plane_io(read.error());
  if (!read.value()) return io::IoError::msg("ID-RUN: " + engine.path + ": the plane vanished under a merge");
  plane::OpenPlane& plane = *read.value();
  const plane::PlaneManifest committed = plane.manifest();
  // The merge reads its input through the planned snapshot but commits over the manifest on disk.
  // If the two named different runs, the commit could drop runs that were never merged.
  if (!same_runs(committed.runs, planned->runs())) {
    return io::IoError::msg("ID-RUN: " + engine.path +
                            ": the committed manifest is not the snapshot's plane (a second plane writer?): merge "
                            "refused");
  }
  std::vector<RunDescriptor> selected, kept;
  for (const RunDescriptor& r : committed.runs) {
    (r.level >= plan->lo && r.level <= plan->hi ? selected : kept).push_back(r);
  }
  plane::FilePlanePages pages;
  const plane::PlaneShard shard{engine.path, engine.n_shards, true, &pages};
  MergeAllowance allowance;
  auto cursor = plane::idrun_overlay_collect(shard, planned, selected, &allowance);
  if (!cursor.ok()) return plane_io(cursor.error());
  // Writing starts at the committed next_page, past the pages in use, so until the commit the old
  // manifest and its runs stay intact and an error can simply return.
  plane::RunWriter writer(plane, committed.next_page, plan->hi);
  for (;;) {
    auto next = plane::run_merge_next(cursor.value());
    if (!next.ok()) return plane_io(next.error());
    if (!next.value()) break;
    if (auto put = plane::run_entries_check(writer, *next.value()); !put.ok()) return plane_io(put.error());
  }
  plane::run_merge_drop(cursor.value());
  plane::PlaneManifest next = committed;
  next.runs = kept;
  uint64_t written_bytes = 0;
  // A merge that leaves no entries writes no run: the selected runs just drop out of the manifest
  // and next_page stays where it was.
  if (writer.entries() > 0) {
    auto run = plane::run_encode(writer);
    if (!run.ok()) return plane_io(run.error());
    next.runs.push_back(run.value().descriptor);
    // The next free page follows the new run: a run of 7 pages at page 100 sets it to 107.
    next.next_page = run.value().descriptor.page + run_pages(run.value().descriptor);
    written_bytes = run.value().bytes;
  }
  // Lower levels come first, and within a level the run at the higher page.
  std::stable_sort(next.runs.begin(), next.runs.end(), [](const RunDescriptor& a, const RunDescriptor& b) {
    return a.level != b.level ? a.level < b.level : a.page > b.page;
  });
  // The new run's pages reach the disk before the manifest that names them,
  // and the manifest before anything it replaced is punched.
  if (auto s = sync_fd(plane.fd()); !s.ok()) return s.error();
  if (auto c = plane::plane_manifest_commit(plane, std::move(next)); !c.ok()) return plane_io(c.error());
  if (auto s = sync_fd(plane.fd()); !s.ok()) return s.error();
  auto loaded = plane::plane_manifest_load(engine.path);
  if (!loaded.ok()) return plane_io(loaded.error());
  if (!loaded.value()) return io::IoError::msg("ID-RUN: " + engine.path + ": the plane vanished after a merge's commit");
  store::ShardEngine::PlaneUpkeep::Retired retired;
  // The ranges are (first page, page count) pairs, unlike the (first, end) pairs in
  // plane_orphan_punch.
  for (const RunDescriptor& r : selected) retired.ranges.emplace_back(r.page, run_pages(r));
  retired.hold = hold;
  engine.plane_upkeep.retired.push_back(std::move(retired));
  // The gate reads this count without holding the mutex, so it must be stored again after each
  // change to the list.
  engine.plane_upkeep.retired_count.store(engine.plane_upkeep.retired.size(), std::memory_order_release);
  g_merges.fetch_add(1, std::memory_order_relaxed);
  plane::plane_counts.bytes_written.fetch_add(written_bytes, std::memory_order_relaxed);
  return loaded.value();
}

io::IoStatus plane_orphan_punch(store::ShardEngine& engine) {
  // The flag is set before the work, so a sweep that fails is not tried again while the shard is
  // open.
  if (engine.plane_upkeep.orphans_punched.exchange(true, std::memory_order_acq_rel)) return {};
  auto read = plane::plane_manifest_read(engine.path);
  if (!read.ok()) return plane_io(read.error());
  if (!read.value()) return {};
  const plane::PlaneManifest& m = read.value()->manifest();
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const RunDescriptor& r : m.runs) ranges.emplace_back(r.page, r.page + run_pages(r));
  std::sort(ranges.begin(), ranges.end());
  // Starts at 1, so page 0 is never punched. With runs on pages 5 to 8 and 12 to 14 and next_page
  // 20, the sweep punches 1 to 4, 9 to 11 and 15 to 19.
  uint64_t at = 1;
  for (const auto& [first, end] : ranges) {
    if (first > at) {
      if (auto p = punch(read.value()->fd(), at, first - at); !p.ok()) return p;
    }
    // The maximum keeps the position from moving back when one range lies inside another.
    at = std::max(at, end);
  }
  if (m.next_page > at) return punch(read.value()->fd(), at, m.next_page - at);
  return {};
}

io::IoStatus plane_retired_release(store::ShardEngine& engine) {
  auto& list = engine.plane_upkeep.retired;
  std::vector<store::ShardEngine::PlaneUpkeep::Retired> ready;
  for (auto it = list.begin(); it != list.end();) {
    // The record's own hold is one reference; a count above 1 means someone else still has the
    // snapshot and may read the old pages, so the record waits for a later call.
    if (it->hold.use_count() <= 1) {
      ready.push_back(std::move(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  engine.plane_upkeep.retired_count.store(list.size(), std::memory_order_release);
  if (ready.empty()) return {};
  const std::string path = plane::plane_path(engine.path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return io::IoError::os(errno);
  io::IoStatus status = sync_fd(fd);
  for (const auto& r : ready) {
    for (const auto& [first, count] : r.ranges) {
      // After the first error the remaining ranges are passed over, but the loop runs out so that
      // the descriptor is closed and that error returned.
      if (status.ok()) status = punch(fd, first, count);
    }
  }
  ::close(fd);
  return status;
}

io::IoResult<bool> plane_janitor_step(store::ShardEngine& engine) {
  // The sweep has to come before the first merge: it punches whatever the manifest does not name,
  // which after a merge includes retired runs that readers may still hold.
  if (auto o = plane_orphan_punch(engine); !o.ok()) return o.error();
  if (auto r = plane_retired_release(engine); !r.ok()) return r.error();
  io::DataFilesRef files = io::data_files_get(engine.data_files);
  if (!files || !files->plane || !files->plane->plane) return false;
  PlaneSnapshotRef snap = files->plane->plane;
  files.reset();
  // The same snapshot is both the merge's input and the hold, so the replaced pages stay as long
  // as anyone keeps it. The release above ran before this merge, so its runs are freed by a later
  // step at the earliest.
  auto merged = plane_merge(engine, snap, snap);
  if (!merged.ok()) return merged.error();
  if (!merged.value()) return false;
  // This local reference would count in the use_count that plane_retired_release tests.
  snap.reset();
  if (auto i = opening::plane_files_reinstall(engine, std::move(merged.value())); !i.ok()) return i.error();
  return true;
}

io::IoStatus plane_janitor_entry(store::ShardEngine& engine) {
  io::DataFilesRef files = io::data_files_get(engine.data_files);
  if (!files || !files->plane || !files->plane->plane) return {};
  // Decides only whether to begin. The loop below then follows merge_plan alone: 8 level-0 runs
  // merge into level 1, and if that level is then too large the next step merges it into level 2.
  const bool due = plane_merge_due(engine, files->plane->plane->runs());
  files.reset();
  if (!due) return {};
  plane::plane_counts.merge_passes.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    auto step = plane_janitor_step(engine);
    if (!step.ok()) return step.error();
    if (!step.value()) return {};
  }
}

void plane_merge_gate_step(store::ShardEngine& engine) {
  io::DataFilesRef files = io::data_files_get(engine.data_files);
  std::optional<MergePlan> plan;
  size_t runs = 0, level0 = 0;
  if (files && files->plane && files->plane->plane) {
    const auto& r = files->plane->plane->runs();
    plan = merge_plan(r);
    runs = r.size();
    level0 = std::count_if(r.begin(), r.end(), [](const RunDescriptor& d) { return d.level == 0; });
  }
  files.reset();
  // Without a plan there is still work as long as retired runs wait for their readers.
  if (!plan && engine.plane_upkeep.retired_count.load(std::memory_order_acquire) == 0) return;
  const uint64_t durable = engine.durable_end.load(std::memory_order_acquire);
  // Remembers the durable end for the next call. With 5 level-0 runs, an end that moved from 4096
  // to 8192 defers the merge; if it is still 8192 next time, the merge goes ahead. A call that
  // comes only for retired runs is never deferred.
  const uint64_t seen = engine.plane_upkeep.merge_check_end.exchange(durable, std::memory_order_acq_rel);
  if (plan && seen != durable && runs < kForcedRuns && level0 < kLevel0Due && plan->lo == 0) {
    g_deferred.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  store::ImageBuildMutex& mu = engine.store->image.image_build_mutex;
  // Never waits: if the mutex is taken, this cycle does nothing and a later one tries again.
  if (mu.poisoned() || !mu.try_lock()) return;
  io::IoResult<bool> step = false;
  {
    // The flag belongs to the thread, so its previous value is put back once the step ends, also
    // when the step threw a standard exception.
    const bool previous = io::thread_background_io;
    io::thread_background_io = true;
    try {
      step = plane_janitor_step(engine);
    } catch (const std::exception& e) {
      step = io::IoError::msg(e.what());
    }
    io::thread_background_io = previous;
  }
  mu.unlock();
  if (!step.ok()) {
    const std::string line =
        "[idrun] " + engine.path + ": a janitor merge step failed, its inputs stay live: " + step.error().text() + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace orvane_engine::residency
