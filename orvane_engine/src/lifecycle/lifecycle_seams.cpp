/*
 * Finds the end of a log by scanning it for zero containers, and forwards open and janitor steps
 * to functions installed at run time. An install stores a function pointer with release order and
 * the matching call loads it with acquire order, so what the installer prepared beforehand is
 * visible when the function runs. With nothing installed, the call gives an answer that lets the
 * lifecycle go on. Flush and ring release are not installable: they build a LogWriter from the
 * engine and do nothing for one without a store.
 */
#include "orvane_engine/src/lifecycle/lifecycle_seams.hpp"


#include <algorithm>
#include <atomic>
#include <mutex>

#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/column/answers/column_census.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/opening/log_page0.hpp"

namespace orvane_engine::shard {

namespace {

constexpr uint64_t kPage = 4096;
// A multiple of kPage, so each read of the walk starts and ends on a page boundary, as a
// descriptor opened with O_DIRECT generally needs.
constexpr uint64_t kPiece = 1ull << 20;
constexpr uint64_t kContainer = 64;

bool container_zero(const uint8_t* c) {
  return std::all_of(c, c + kContainer, [](uint8_t b) { return b == 0; });
}

}  // namespace

// Fills in containers, log_end and file_size only; the other counts keep their zero defaults and
// say nothing about the log.
io::IoResult<RebuildCounts> log_end_walk(ShardEngine& engine) {
  engine.log_walks.fetch_add(1, std::memory_order_relaxed);
  const io::IoResult<uint64_t> size = io::file_size(engine.log_fd);
  if (!size.ok()) return size.error();
  RebuildCounts counts;
  counts.file_size = size.value();
  // A trailing part page is left out: a size of 10,000 gives 8,192. A file shorter than a page
  // gives 0 and is answered with log_end 0.
  const uint64_t limit = counts.file_size / kPage * kPage;
  if (limit == 0) return counts;
  io::PageBuf buf = io::page_buf_alloc(std::min(kPiece, limit));
  uint64_t grid_end = 0;
  for (uint64_t pos = 0; pos < limit;) {
    const uint64_t len = std::min(kPiece, limit - pos);
    if (auto r = pread_exact(engine.log_fd, buf.addr(), len, pos); !r.ok()) return r.error();
    for (uint64_t off = 0; off < len; off += kContainer) {
      if (container_zero(buf.addr() + off)) {
        // In a plain log the end is exact to the container: a zero one at offset 4,160 gives
        // log_end 4,160, inside a page.
        if (!engine.holds_grid_runs) {
          counts.log_end = pos + off;
          return counts;
        }
        continue;
      }
      ++counts.containers;
      // Moves the end to the close of the page that holds this container: offset 4,160 gives 4,096
      // + 4,096 = 8,192. A grid store holding nothing but zeros keeps 0.
      grid_end = (pos + off) / kPage * kPage + kPage;
    }
    pos += len;
  }
  // A plain log gets here when no zero container was met, so all its whole pages count as written.
  counts.log_end = engine.holds_grid_runs ? grid_end : limit;
  return counts;
}

namespace {

std::atomic<io::IoStatus (*)(ShardEngine&)> g_relocation_state{nullptr};
std::atomic<io::IoStatus (*)(ShardEngine&, uint64_t)> g_recover_fat{nullptr};

}  // namespace

// A null member uninstalls that recovery, since both calls below test for null.
void install_open_recoveries(const OpenRecoveries& recoveries) {
  g_relocation_state.store(recoveries.relocation_state, std::memory_order_release);
  g_recover_fat.store(recoveries.recover_fat, std::memory_order_release);
}

io::IoStatus fat_view_at_open(ShardEngine& engine) {
  if (auto fn = g_relocation_state.load(std::memory_order_acquire)) return fn(engine);
  return {};
}

void recover_fat_at_open(ShardEngine& engine, uint64_t log_end) {
  auto fn = g_recover_fat.load(std::memory_order_acquire);
  if (fn == nullptr || !engine.store) return;
  // The status ends here: the caller is not told of a failure and sees just the zeroed values.
  // side_mutex is taken after the recovery has returned, so it is not held while that runs.
  if (fn(engine, log_end).ok()) return;
  std::lock_guard side(engine.store->side_mutex);
  engine.store->side_values[0] = engine.store->side_values[1] = engine.store->side_values[2] = 0;
}

namespace {
std::atomic<io::IoStatus (*)(ShardEngine&, uint64_t)> g_coloc_attach{nullptr};
}  // namespace

void install_coloc_attach(io::IoStatus (*attach)(ShardEngine&, uint64_t)) {
  g_coloc_attach.store(attach, std::memory_order_release);
}

io::IoStatus coloc_attach(ShardEngine& engine, uint64_t durable_end) {
  if (auto fn = g_coloc_attach.load(std::memory_order_acquire)) return fn(engine, durable_end);
  return {};
}


io::IoStatus shard_flush_body(ShardEngine& engine) {
  // An engine built without a store (a bare record) has never written.
  if (!engine.store) return {};
  LogWriter w = engine_log_writer(engine);
  // This picks the overload that takes a LogWriter, not this function again. A returned string is
  // the refusal and becomes the error text; an empty optional is success.
  if (std::optional<std::string> refused = shard_flush_body(w)) return io::IoError::msg(*refused);
  return {};
}

void write_ring_release_idle(ShardEngine& engine) {
  if (!engine.store) return;
  LogWriter w = engine_log_writer(engine);
  write_ring_release_idle(w);
}

namespace {

std::atomic<JanitorCycle> g_janitor_cycle{nullptr};
std::atomic<PlaneJanitorEntry> g_plane_janitor_entry{nullptr};

}  // namespace

void install_janitor_cycle(JanitorCycle cycle) noexcept { g_janitor_cycle.store(cycle, std::memory_order_release); }

bool janitor_cycle(ShardEngine& engine, const JanitorPacing& pacing, JanitorRun& run) {
  // With no cycle installed the answer is true, so the caller is not told to give up.
  if (JanitorCycle cycle = g_janitor_cycle.load(std::memory_order_acquire)) return cycle(engine, pacing, run);
  janitor_census_step(engine);
  return true;
}

void install_plane_janitor_entry(PlaneJanitorEntry entry) noexcept {
  g_plane_janitor_entry.store(entry, std::memory_order_release);
}

io::IoStatus plane_janitor_entry_seam(ShardEngine& engine) {
  if (PlaneJanitorEntry entry = g_plane_janitor_entry.load(std::memory_order_acquire)) return entry(engine);
  return {};
}

}  // namespace orvane_engine::shard
