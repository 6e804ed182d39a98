/*
 * Turns id entries into sorted runs of the plane and decides what a reader of dense ids must still
 * ask it. A batch is sorted and written past the committed pages, and becomes visible when the
 * manifest naming it is committed. The full-build sink feeds that same path: visits gather the
 * newest entry per id in a map, a full map is flushed as one run, and the finish flushes the rest
 * before it touches the edge mark. The last part works at adoption: it refuses an image whose
 * plane is gone, and reads the low-id runs to build the gate installed with the data files.
 */
#include "orvane_engine/src/plane/idrun_build.hpp"

#include <algorithm>
#include <cstdio>

namespace orvane_engine::plane {

namespace {

using Kind = PlaneError::Kind;

PlaneError vanished(std::string_view log_path) {
  return PlaneError::msg(Kind::kNotFound, "ID-RUN: " + std::string(log_path) + ": the plane vanished under a full build");
}

// The first page past every run of the snapshot, 1 without runs.
uint64_t runs_end(const PlaneSnapshot* snap) {
  uint64_t end = 1;
  if (snap != nullptr) {
    for (const RunDescriptor& r : snap->runs()) end = std::max(end, run_end_page(r));
  }
  return end;
}

// Commits the committed manifest with one change applied by `edit`.
template <class Edit>
PlaneStatus recommit(std::string_view log_path, const PlaneFileSys& sys, Edit edit) {
  // Reads the manifest afresh, so the edit applies to what is committed now. A missing plane is an
  // error here, since this path does not create one.
  PlaneResult<std::optional<OpenPlane>> read = plane_manifest_read(log_path, sys);
  if (!read.ok()) return read.error();
  if (!read.value()) return vanished(log_path);
  OpenPlane& plane = *read.value();
  PlaneManifest next = plane.manifest();
  // An edit that answers false has found nothing to change: that is success, and no commit is
  // made.
  if (!edit(next)) return {};
  return plane_manifest_commit(plane, std::move(next));
}

}  // namespace

// ---- Runs from a batch -----------------------------------------------------------

PlaneResult<RunWritten> run_from_entries(const OpenPlane& plane, std::vector<PlaneEntry> entries,
                                         uint64_t first_page) {
  std::sort(entries.begin(), entries.end(), [](const PlaneEntry& a, const PlaneEntry& b) { return a.id < b.id; });
  RunWriter writer(plane, first_page, 0);
  for (const PlaneEntry& e : entries) {
    PlaneStatus added = run_entries_check(writer, e);
    if (!added.ok()) return added.error();
  }
  return run_encode(writer);
}

PlaneResult<uint64_t> plane_runs_from_store(std::string_view log_path, std::span<const PlaneEntry> entries,
                                            uint64_t watermark, uint64_t max_id, bool dense,
                                            uint64_t new_plane_edge_wm, const PlaneFileSys& sys) {
  PlaneResult<std::optional<OpenPlane>> read = plane_manifest_read(log_path, sys);
  if (!read.ok()) return read.error();
  std::optional<OpenPlane> plane = std::move(read).value();
  if (!plane) {
    PlaneResult<OpenPlane> made = plane_create(log_path, new_plane_edge_wm, sys);
    if (!made.ok()) return made.error();
    plane.emplace(std::move(made).value());
  }
  const PlaneManifest& old = plane->manifest();
  // The entries are copied because the sort reorders them and the caller's span is read-only. The
  // run goes to the manifest's next free page, which no committed run names until the commit
  // below.
  PlaneResult<RunWritten> run =
      run_from_entries(*plane, std::vector<PlaneEntry>(entries.begin(), entries.end()), old.next_page);
  if (!run.ok()) return run.error();

  PlaneManifest next = old;
  next.runs.clear();
  next.runs.push_back(run.value().descriptor);
  // The new run goes in front, so the list stays ordered from newest to oldest flush.
  next.runs.insert(next.runs.end(), old.runs.begin(), old.runs.end());
  next.watermark = std::max(old.watermark, watermark);
  next.next_page = run_end_page(run.value().descriptor);
  // Only a version-2 manifest has these two updated, and neither goes back: with max_id 900, a
  // batch whose largest id is 40 leaves 900, and dense_ids stays set once any batch set it.
  if (old.version2) {
    next.max_id = std::max(old.max_id, max_id);
    next.dense_ids = old.dense_ids || dense;
  }
  PlaneStatus committed = plane_manifest_commit(*plane, std::move(next));
  if (!committed.ok()) return committed.error();
  runtime::counter_add(plane_counts.runs_written, 1);
  runtime::counter_add(plane_counts.bytes_written, run.value().bytes + kPlanePage);
  return run.value().bytes;
}

// ---- Full-build sink -------------------------------------------------------------

PlaneStatus PlaneBuildSink::visit(std::span<const uint8_t, 64> container, uint64_t offset) {
  return plane_build_visit(*this, container, offset);
}

PlaneStatus PlaneBuildSink::finish(uint64_t watermark) { return plane_build_finish(*this, watermark); }

PlaneStatus plane_build_visit(PlaneBuildSink& sink, std::span<const uint8_t, 64> c, uint64_t offset) {
  PlaneEntry e;
  e.id = load_u64(c.data() + 8);
  // The generation is little-endian in bytes 2 to 5: 01 02 00 00 reads as 0x0201, that is 513.
  e.gen = static_cast<uint32_t>(c[2]) | static_cast<uint32_t>(c[3]) << 8 | static_cast<uint32_t>(c[4]) << 16 |
          static_cast<uint32_t>(c[5]) << 24;
  // A first byte with a zero high nibble marks a dead entry: 0x0F is dead, 0x10 is live.
  e.dead = c[0] < 0x10 ? 1 : 0;
  e.source = 1;
  e.offset = offset;
  auto [it, fresh] = sink.map_.try_emplace(e.id, e);
  // try_emplace leaves an entry already held untouched, so an older container of the id changes
  // nothing here.
  if (!fresh && entry_beats(e, it->second)) it->second = e;
  if (is_dense_range(e.id, sink.shard_.shard_count)) sink.dense_seen_ = true;
  // Containers are 64 bytes and come in log order, so plain assignment moves the mark forward: a
  // container at offset 128 makes it 192.
  sink.watermark_ = offset + 64;
  // The limit counts distinct ids, not visits: a thousand versions of one id take one place in the
  // map.
  if (sink.map_.size() >= sink.flush_at_) return plane_full_build(sink, sink.watermark_);
  return {};
}

// Asks once whether a merge is due, then keeps merging until the service finds nothing more to
// merge. Each pass plans from the snapshot the previous one produced, after the sweep and the
// release have run. What is retired is the held snapshot when the creator gave one, else the
// pass's own.
PlaneStatus PlaneBuildSink::run_due_merges(PlaneSnapshotRef snap) {
  if (merges_ == nullptr || !merges_->merge_due(*snap)) return {};
  runtime::counter_add(plane_counts.merge_passes, 1);
  for (;;) {
    PlaneStatus swept = merges_->orphan_punch();
    if (!swept.ok()) return swept;
    PlaneStatus released = merges_->retired_release();
    if (!released.ok()) return released;
    PlaneResult<PlaneSnapshotRef> merged = merges_->merge(snap, hold_ ? hold_ : snap);
    if (!merged.ok()) return merged.error();
    if (!merged.value()) return {};
    snap = std::move(merged).value();
  }
}

PlaneStatus plane_full_build(PlaneBuildSink& sink, uint64_t watermark) {
  const std::string& log_path = sink.shard_.log_path;
  // With nothing held there is no run to write, only a watermark to raise; one already as high is
  // left without a commit.
  if (sink.map_.empty()) {
    return recommit(log_path, *sink.sys_, [watermark](PlaneManifest& m) {
      if (m.watermark >= watermark) return false;
      m.watermark = watermark;
      return true;
    });
  }
  runtime::counter_max(runtime::edge_index_extra[runtime::EdgeIndexExtra::kPlaneLargestMap], sink.map_.size());
  std::vector<PlaneEntry> batch;
  batch.reserve(sink.map_.size());
  uint64_t largest = 0;
  for (const auto& [id, e] : sink.map_) {
    batch.push_back(e);
    largest = std::max(largest, id);
  }
  // From here the batch is the only copy: after an error below the sink is empty, and another
  // flush would not write these entries again.
  sink.map_.clear();

  PlaneResult<PlaneSnapshotRef> before = plane_manifest_load(log_path, *sink.sys_);
  if (!before.ok()) return before.error();
  // The batch's largest id keeps max_id a true high-water mark of the ids
  // the plane has held.
  PlaneResult<uint64_t> wrote =
      plane_runs_from_store(log_path, batch, watermark, largest, sink.dense_seen_, 0, *sink.sys_);
  sink.dense_seen_ = false;
  if (!wrote.ok()) return wrote.error();
  runtime::counter_add(runtime::edge_index_extra[runtime::EdgeIndexExtra::kPlaneFlushes], 1);
  runtime::counter_add(runtime::edge_index_extra[runtime::EdgeIndexExtra::kPlaneEntriesFlushed], batch.size());

  PlaneResult<PlaneSnapshotRef> after = plane_manifest_load(log_path, *sink.sys_);
  if (!after.ok() || !after.value()) return {};
  const uint64_t old_end = runs_end(before.value().get());
  if (sink.shard_.pages != nullptr) {
    for (const RunDescriptor& r : after.value()->runs()) {
      // Runs starting at or past the old end are the ones added since the first load. If the old
      // runs ended before page 9, a run at page 9 has its cached pages dropped and one at page 5
      // keeps them.
      if (r.page >= old_end) sink.shard_.pages->forget_pages(r.page, run_shape(r.entries).total_pages());
    }
  }
  return sink.run_due_merges(std::move(after).value());
}

PlaneStatus plane_build_finish(PlaneBuildSink& sink, uint64_t watermark) {
  // The flush comes first, so the edge mark is changed only once the last entries are committed.
  PlaneStatus flushed = plane_full_build(sink, std::max(watermark, sink.watermark_));
  if (!flushed.ok()) return flushed;
  if (!sink.edges_complete_) return {};
  return recommit(sink.shard_.log_path, *sink.sys_, [](PlaneManifest& m) {
    m.edge_wm = 0;
    return true;
  });
}

// ---- Checks at adoption and open -----------------------------------------------------

PlaneResult<PlaneSnapshotRef> plane_lost_check(std::string_view log_path, int image_fd, const PlaneFileSys& sys) {
  PlaneResult<PlaneSnapshotRef> loaded = plane_manifest_load(log_path, sys);
  // A plane that loads, or an error in loading it, is the answer at once; the image is read only
  // when there is no plane.
  if (!loaded.ok() || loaded.value()) return loaded;
  io_conveyor::AlignedBuf page(kPlanePage);
  // An image shorter than a page still has its header in front.
  PlaneResult<uint64_t> got = plane_pread_upto(sys, image_fd, page.data(), kPlanePage, 0);
  if (!got.ok()) return got.error();
  const uint8_t* h = page.data();
  const uint64_t tail = load_u64(h + 56);
  // Bytes that do not form a full 64-byte image header count as no claim on a plane, and the
  // answer is then an empty snapshot.
  const bool header = got.value() >= 64 && (h[0] >> 4) == 0x9 && load_u64(h + 8) == kMagicArithImage &&
                      (tail == 0 || tail == 64);
  if (header && (h[1] & 0x04) != 0) {
    return PlaneError::msg(
        Kind::kInvalidData,
        "ID-RUN PLANE-LOST: " + std::string(log_path) + ": its image (watermark " + std::to_string(load_u64(h + 24)) +
            ") was committed beside an id-run plane and " + plane_path(log_path) +
            " is missing: REFUSED (the plane's ids would read absent). Restore the plane beside the log (it is "
            "derived from the log, but no rebuild of a lost plane is built yet: lever PLANE-REBUILD-FROM-LOG)");
  }
  return PlaneSnapshotRef{};
}

DenseGate plane_dense_gate_compute(const PlaneShard& shard, const PlaneSnapshot* snap) {
  if (!shard.dense_image) return DenseGate::all();
  if (snap == nullptr || !snap->manifest.dense_ids) return DenseGate::none();
  const uint64_t limit = dense_limit(shard.shard_count);
  std::vector<uint64_t> ids;
  for (const RunDescriptor& run : snap->runs()) {
    // A run is sorted by id, so one that starts at the limit or above holds no dense id and none
    // of its pages is read.
    if (run.first_id >= limit) continue;
    const uint64_t data_pages = run_shape(run.entries).data_pages;
    bool past_limit = false;
    for (uint64_t p = 0; p < data_pages && !past_limit; ++p) {
      PlaneResult<io::PageRef> page = plane_page_read(shard, *snap, run.page + 1 + p);
      if (!page.ok()) {
        runtime::counter_add(plane_counts.dense_gate_fallbacks, 1);
        std::fprintf(stderr, "[idrun] %s: the dense gate could not read plane page %llu: %s; every dense id asks the plane\n",
                     shard.log_path.c_str(), static_cast<unsigned long long>(run.page + 1 + p),
                     page.error().text().c_str());
        return DenseGate::all();
      }
      // Every data page but the last is full. If a page held 100 entries, a run of 250 would give
      // 100, 100 and 50.
      const uint64_t n = p + 1 == data_pages ? run.entries - kEntriesPerPage * p : kEntriesPerPage;
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t id = load_u64(page.value().data() + kEntryBytes * i);
        if (id >= limit) {
          past_limit = true;
          break;
        }
        // Ids are counted before duplicates are removed, so an id present in two runs counts
        // twice: 33 ids held by two runs make 66, past the limit of 64, and the gate becomes all.
        // That costs extra lookups but hides no id.
        if (ids.size() == DenseGate::kMaxIds) {
          runtime::counter_add(plane_counts.dense_gate_fallbacks, 1);
          return DenseGate::all();
        }
        ids.push_back(id);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return DenseGate::none();
  return DenseGate::list(std::make_shared<const std::vector<uint64_t>>(std::move(ids)));
}

void plane_dense_gate(const PlaneShard& shard, PlaneFiles files, PlaneFilesInstaller& installer) {
  files.gate = plane_dense_gate_compute(shard, files.plane.get());
  // The flags are taken before the set is moved into the installer, as the moved-from set may no
  // longer hold its plane or gate.
  const PlaneInstallFlags flags{files.plane && files.plane->manifest.version2, files.gate.present()};
  installer.install(std::move(files), flags);
}

}  // namespace orvane_engine::plane
