/*
 * Extends a plane's index downwards through the log, one window per step. A step collects the
 * newest entry of each id into a map without holding a lock, then tries the image build mutex and
 * commits the map as one new run. The commit reads the manifest again and changes nothing if the
 * edge watermark is no longer the one the window was cut from. A window that was read but not
 * committed is simply read again by a later step.
 */
#include "orvane_engine/src/residency/edge_backfill.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/plane/idrun_build.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
#include "orvane_engine/src/residency/plane_merge.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/scan/scan_span.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/plane_reinstall.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::residency {

namespace {

constexpr uint64_t kPage = 4096;

// Operating system errors keep their error number; the other kinds are reduced to their text.
io::IoError plane_io(const plane::PlaneError& e) {
  if (e.kind == plane::PlaneError::Kind::kOs) return io::IoError::os(e.os_error);
  return io::IoError::msg(e.text());
}

// The plane a back-fill works on: version 2, edges not done, a watermark.
bool backfill_pending(const plane::PlaneManifest& m) { return m.version2 && !m.edges_done && m.edge_wm != 0; }

// Null when the shard has no data files, no plane file or no loaded snapshot.
plane::PlaneSnapshotRef current_plane(store::ShardEngine& engine) {
  io::DataFilesRef files = io::data_files_get(engine.data_files);
  if (!files || !files->plane || !files->plane->plane) return nullptr;
  return files->plane->plane;
}

// Reads [lo, hi) of the log into the map through the tiered span reader,
// as every whole-log pass does: pages on the belt are taken from it, the
// others read in coalesced pieces. The span stops at the log's end, so a
// watermark past it never turns into a short read; a partial last page
// (the reader takes whole pages only) is read on its own.
io::IoStatus read_window(store::ShardEngine& engine, const BackfillWindow& w, BackfillMap& map) {
  const io::IoResult<uint64_t> size = io::file_size(engine.log_fd);
  if (!size.ok()) return size.error();
  const uint64_t end = std::min(w.hi, size.value());
  // Splits the window into whole pages and a tail. If the log ends at 10000 and lo is 0, whole is
  // 8192 and the tail is 1808 bytes. If the log ends at or below lo, whole is lo and nothing is
  // read.
  const uint64_t whole = std::max(w.lo, end / kPage * kPage);
  auto visit = [&map](uint64_t at, const uint8_t* bytes, uint64_t length) { backfill_collect(map, at, bytes, length); };
  const io::ShardPages pages = engine.pages();
  if (whole > w.lo) {
    if (io::IoStatus st = scan::scan_range_tiered_on_span(pages, scan::span_source_log(pages), w.lo, whole,
                                                           scan::SpanAdmit{}, visit);
        !st.ok()) {
      return st;
    }
  }
  if (end <= whole) return {};
  // One aligned whole-page read: the direct descriptor answers it short.
  io::PageBuf buf = io::page_buf_alloc(kPage);
  ssize_t n;
  do {
    n = ::pread(engine.log_fd, buf.addr(), kPage, static_cast<off_t>(whole));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return io::IoError::os(errno);
  const uint64_t got = static_cast<uint64_t>(n);
  // The log may have grown since its size was taken, so bytes past end are ignored, and a
  // container cut off at the end is left out: 1808 bytes give 1792, or 28 containers.
  backfill_collect(map, whole, buf.addr(), std::min(got, end - whole) / 64 * 64);
  return {};
}

}  // namespace

// For wm = 100000000, lo is 32890880 and hi is 100003840. The commit makes lo the next watermark;
// being page-aligned, it is also the next window's hi, so neighbouring windows meet without a gap.
BackfillWindow backfill_window(uint64_t wm) {
  const uint64_t lo = (wm > kBackfillWindow ? wm - kBackfillWindow : 0) / kPage * kPage;
  // Within a page of the largest 64-bit value, adding kPage - 1 would wrap to a tiny number, so
  // there the watermark is rounded down.
  const uint64_t hi = wm > ~uint64_t{0} - (kPage - 1) ? wm / kPage * kPage : (wm + kPage - 1) / kPage * kPage;
  return {lo, hi};
}

void backfill_collect(BackfillMap& map, uint64_t at, const uint8_t* bytes, uint64_t length) {
  // A shard count of 0 is taken as 1 because ids are divided by it below.
  const uint64_t s = std::max<uint64_t>(map.shard_count, 1);
  for (uint64_t i = 0; i + 64 <= length; i += 64) {
    const uint64_t c = at + i;
    // hi is rounded up, so the last page can hold containers at or past the watermark, which the
    // plane covers already. Offsets ascend within a piece, so the rest of it can be skipped.
    if (c >= map.wm) return;
    const uint8_t* p = bytes + i;
    if (!image::plane_bound_container(p)) continue;
    const uint64_t id = container_id(p);
    // Family 0 is recorded as a tombstone.
    const BackfillEntry cand{c, container_generation(p), static_cast<uint8_t>(container_family(p) == 0 ? 1 : 0)};
    auto [it, fresh] = map.entries.try_emplace(id, cand);
    if (!fresh) {
      const BackfillEntry& old = it->second;
      // The higher generation wins, and on a tie the higher offset. Generation 3 at 640 replaces
      // generation 3 at 128, and generation 4 at 64 replaces both, so the result does not depend
      // on the order of visits.
      const bool older = old.generation < cand.generation || (old.generation == cand.generation && old.offset < cand.offset);
      if (older) it->second = cand;
    }
    // The quotient is the id's number within the shard; a single one up to 0xFFFFFFFE is enough to
    // set the flag for the window.
    if (id / s <= 0xFFFFFFFEull) map.dense = true;
  }
}

io::IoResult<BackfillCommit> backfill_commit(store::ShardEngine& engine, const BackfillMap& map) {
  auto read = plane::plane_manifest_read(engine.path);
  if (!read.ok()) return plane_io(read.error());
  if (!read.value()) return BackfillCommit::kUnchanged;
  plane::OpenPlane& plane = *read.value();
  const plane::PlaneManifest committed = plane.manifest();
  // The window was read without the mutex, so another commit may have come first. A different edge
  // watermark means this map no longer borders the indexed part.
  if (!backfill_pending(committed) || committed.edge_wm != map.wm) return BackfillCommit::kUnchanged;
  const uint64_t new_wm = backfill_window(map.wm).lo;
  runtime::Counter& largest = runtime::edge_backfill_extra.slot_at(2);
  uint64_t cur = largest.load(std::memory_order_relaxed);
  // Raises the recorded maximum; a failed exchange reloads cur, and the loop ends once the stored
  // value is at least as large. This happens before the write, so a batch that fails to commit is
  // included.
  while (cur < map.entries.size() && !largest.compare_exchange_weak(cur, map.entries.size())) {
  }
  plane::PlaneManifest next = committed;
  // A window without edges writes no run but still lowers the watermark, so the back-fill gets
  // past such stretches of the log.
  if (!map.entries.empty()) {
    std::vector<plane::PlaneEntry> entries;
    entries.reserve(map.entries.size());
    for (const auto& [id, e] : map.entries) entries.push_back(plane::PlaneEntry{id, e.offset, e.generation, e.tomb, 1});
    auto run = plane::run_from_entries(plane, std::move(entries), committed.next_page);
    if (!run.ok()) return plane_io(run.error());
    const plane::RunDescriptor& d = run.value().descriptor;
    next.runs.insert(next.runs.begin(), d);
    next.next_page = committed.next_page + plane::run_shape(d.entries).total_pages();
    next.max_id = std::max(next.max_id, d.last_id);
    next.dense_ids = committed.dense_ids || map.dense;
    // The run's pages must be on disk before a manifest that names them is; otherwise a crash
    // could leave a manifest pointing at pages that were not written.
    if (::fdatasync(plane.fd()) != 0) return io::IoError::os(errno);
  }
  next.edge_wm = new_wm;
  // Every back-filled entry lies below wm: the plane's own watermark must
  // cover it, or live scans would find entries past the watermark.
  next.watermark = std::max(committed.watermark, map.wm);
  if (auto c = plane::plane_manifest_commit(plane, std::move(next)); !c.ok()) return plane_io(c.error());
  // Makes the manifest durable before the rebuild hands the plane to readers.
  if (::fdatasync(plane.fd()) != 0) return io::IoError::os(errno);
  runtime::counter_bump(runtime::edge_backfill_extra.slot_at(0), 1);
  runtime::counter_bump(runtime::edge_backfill_extra.slot_at(1), map.entries.size());
  if (auto r = opening::plane_rebuild_step(engine); !r.ok()) return r.error();
  if (auto r = plane_janitor_entry(engine); !r.ok()) return r.error();
  return BackfillCommit::kChanged;
}

void edge_backfill_step(store::ShardEngine& engine) {
  plane::PlaneSnapshotRef snap = current_plane(engine);
  // Most of the work is avoided here: without a pending back-fill the step ends before it marks
  // the thread or reads the log.
  if (!snap || !backfill_pending(snap->manifest)) return;
  const bool previous = io::thread_background_io;
  io::thread_background_io = true;
  snap = current_plane(engine);
  if (snap && backfill_pending(snap->manifest)) {
    BackfillMap map;
    map.wm = snap->manifest.edge_wm;
    map.shard_count = engine.n_shards;
    // Released before the long read, so this step does not keep an old plane snapshot alive
    // meanwhile.
    snap.reset();
    io::IoStatus status = read_window(engine, backfill_window(map.wm), map);
    if (status.ok()) {
      store::ImageBuildMutex& mu = engine.store->image.image_build_mutex;
      // A mutex that is busy or poisoned drops the collected map without an error; the watermark
      // has not moved, so a later step reads the same window.
      if (!mu.poisoned() && mu.try_lock()) {
        try {
          auto done = backfill_commit(engine, map);
          // Errors and exceptions both end up in status, so the unlock below is reached and the
          // message is printed after the mutex is released.
          if (!done.ok()) status = done.error();
        } catch (const std::exception& e) {
          status = io::IoError::msg(e.what());
        }
        mu.unlock();
      }
    }
    if (!status.ok()) {
      const std::string line =
          "[idrun] " + engine.path + ": an edge back-fill batch failed, edge_wm stays: " + status.error().text() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  io::thread_background_io = previous;
}

}  // namespace orvane_engine::residency
