/*
 * Keeps a fat-node view of a shard: a scratch image built from its log, opened as a store and
 * shared through the shard's graph slots. fat_view_ensure serves the slot's view while covered_end
 * equals the durable end, and otherwise builds, opens and swaps in a new one. The build runs
 * without the slot lock, so callers may build side by side; unique scratch names keep their files
 * apart. Each view removes its scratch file when its last reference goes.
 */
#include "orvane_engine/src/fatnode/fat_view.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "orvane_engine/src/fatnode/fat_build_seam.hpp"
#include "orvane_engine/src/fatnode/fat_open.hpp"

namespace orvane_engine::fatnode {

namespace {

// The clock is read at the first call and the value then stays fixed, which separates names from
// processes that reuse a pid.
uint64_t process_start_ns() {
  static const uint64_t start = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
  }();
  return start;
}

std::atomic<uint64_t> g_spill_sequence{0};

}  // namespace

void fat_view_drop(FatView& view) {
  if (!view.scratch_path.empty()) (void)::unlink(view.scratch_path.c_str());
  if (view.store) lifecycle::shard_engine_drop(std::move(view.store));
  // Emptied so that a second call, such as the destructor's after an explicit drop, does not
  // unlink the name again.
  std::string().swap(view.scratch_path);
}

FatView::~FatView() { fat_view_drop(*this); }

std::string grid_store_walker_refused_text(const char* label) {
  return std::string("grid_store_walker_refused: ") + label +
         " walks the log container by container and this store holds grid runs; use the grid reader";
}

std::string spill_run_path(const std::string& base, const char* tag) {
  std::string_view b = base;
  // A trailing ".run" is cut so that it is not doubled: "a.run" with tag "fat", pid 41, start 1000
  // and sequence 0 gives "a.fat.41.1000.0.run".
  if (b.size() >= 4 && b.substr(b.size() - 4) == ".run") b.remove_suffix(4);
  return std::string(b) + "." + tag + "." + std::to_string(::getpid()) + "." + std::to_string(process_start_ns()) +
         "." + std::to_string(g_spill_sequence.fetch_add(1, std::memory_order_relaxed)) + ".run";
}

io::IoResult<std::shared_ptr<FatView>> fat_view_ensure(ShardEngine& shard) {
  // Read before the build, so an append during it leaves covered_end behind the durable end and
  // the next call builds again.
  const uint64_t e = shard.durable_end.load(std::memory_order_acquire);
  GraphSlots& slots = graph_slots(shard);
  {
    std::shared_lock lock(slots.slot_lock);
    if (slots.view && slots.covered_end == e) return slots.view;
  }
  const std::string scratch = spill_run_path(shard.path, "fat");
  if (shard.holds_grid_runs) {
    return io::IoError::msg(grid_store_walker_refused_text("build_fatnode_stream"), io::IoError::Kind::kInvalidData);
  }
  const std::string sources[] = {shard.path};
  io::IoStatus built = build_fatnode_ordered_from(sources, scratch, 0, UINT64_MAX);
  // No FatView owns the scratch file yet, so the failure paths here and after the open remove it
  // themselves.
  if (!built.ok()) {
    (void)::unlink(scratch.c_str());
    return built.error();
  }
  auto opened = open_fatnode(scratch);
  if (!opened.ok()) {
    (void)::unlink(scratch.c_str());
    return opened.error();
  }
  auto fresh = std::make_shared<FatView>(std::move(opened.value()), scratch);
  std::shared_ptr<FatView> replaced;
  std::unique_lock lock(slots.slot_lock);
  // Another caller published a view with a later end meanwhile; it stays, and this one is released
  // after the unlock because its destructor removes a file. On equal ends the new view replaces
  // the old.
  if (slots.view && slots.covered_end > e) {
    std::shared_ptr<FatView> kept = slots.view;
    lock.unlock();
    fresh.reset();
    return kept;
  }
  replaced = std::move(slots.view);
  slots.view = fresh;
  slots.covered_end = e;
  lock.unlock();
  replaced.reset();  // outside the lock: the last release removes a file
  return fresh;
}

io::IoResult<bool> fat_view_refresh(ShardEngine& shard) {
  if (shard.holds_grid_runs) {
    return io::IoError::msg(grid_store_walker_refused_text("fat_view_ensure"), io::IoError::Kind::kInvalidData);
  }
  if (fat_store_facts(shard) != nullptr) return false;
  const uint64_t e = shard.durable_end.load(std::memory_order_acquire);
  GraphSlots& slots = graph_slots(shard);
  {
    std::shared_lock lock(slots.slot_lock);
    if (slots.view && slots.covered_end == e) return false;
  }
  auto view = fat_view_ensure(shard);
  if (!view.ok()) return view.error();
  // True says the slot was behind when checked above, even if another caller's build ends up
  // serving the view.
  return true;
}

}  // namespace orvane_engine::fatnode
