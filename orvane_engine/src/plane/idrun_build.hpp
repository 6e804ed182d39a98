// Writing runs into the ID-run plane, and the two checks made when a dense
// image is adopted or a shard is opened.
//
// An image extension hands the entries of the ids it routed to the plane
// over in one batch (plane_runs_from_store: one new run, one commit). A full
// build streams every container it routes to the plane into a
// PlaneBuildSink, which keeps the newest entry of each id and writes a run
// each time it holds `flush_at` entries, and once more at the end; after
// each such run it starts the merges that have come due.
//
// plane_lost_check refuses an image committed beside a plane that has since
// disappeared; plane_dense_gate decides which ids below the dense limit must
// still ask the plane and installs the shard's new data-file set with it.
//
// Thread-safety: writers run under the shard's plane mutex; a sink belongs to
// the one build thread that feeds it. plane_dense_gate reads only immutable
// snapshots and leaves the swap to the installer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane_engine/src/plane/idrun_file.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"

namespace orvane_engine::plane {

// ---- Runs from a batch -----------------------------------------------------------

// Sorts the entries by id and writes them as a run of level 0 at
// `first_page`; two entries of one id are refused by the writer.
PlaneResult<RunWritten> run_from_entries(const OpenPlane& plane, std::vector<PlaneEntry> entries,
                                         uint64_t first_page);

// Writes the batch (distinct ids, any order) as one new run of the plane
// beside `log_path` and commits it in front of the old runs; creates a
// version-2 plane with `new_plane_edge_wm` when there is none. Answers the
// run's bytes. On any error the committed manifest is the old one.
PlaneResult<uint64_t> plane_runs_from_store(std::string_view log_path, std::span<const PlaneEntry> entries,
                                            uint64_t watermark, uint64_t max_id, bool dense,
                                            uint64_t new_plane_edge_wm,
                                            const PlaneFileSys& sys = kernel_plane_sys());

// ---- Services of merge and reclaim -----------------------------------------------

// What a full-build flush asks of the plane's merge and reclaim when a new
// run has made a merge due; the shard supplies it with its retired list.
class PlaneMergeService {
 public:
  virtual ~PlaneMergeService() = default;
  // Whether a merge of these runs should run now.
  virtual bool merge_due(const PlaneSnapshot& snap) = 0;
  // The once-per-open sweep of pages no committed run names.
  virtual PlaneStatus orphan_punch() = 0;
  // Punches the retired runs no reader holds any more.
  virtual PlaneStatus retired_release() = 0;
  // One merge planned from `planned`, retiring `hold`: the new snapshot, or
  // none when there was nothing to merge.
  virtual PlaneResult<PlaneSnapshotRef> merge(const PlaneSnapshotRef& planned, const PlaneSnapshotRef& hold) = 0;
};

// ---- Full-build sink -------------------------------------------------------------

// What an image builder calls of the sink it is given, in this order: the
// accessor, visit for every container it routes to the plane (in log order),
// and finish once with the log end it covered.
class PlaneSinkOps {
 public:
  virtual ~PlaneSinkOps() = default;
  // The log offset just past the last container visited.
  virtual uint64_t watermark() const = 0;
  virtual PlaneStatus visit(std::span<const uint8_t, 64> container, uint64_t offset) = 0;
  virtual PlaneStatus finish(uint64_t watermark) = 0;
};

class PlaneBuildSink final : public PlaneSinkOps {
 public:
  // `merges` may be null: no merge is started. `hold`, when given, is the
  // snapshot the merges it starts retire.
  PlaneBuildSink(const PlaneShard& shard, uint64_t flush_at, PlaneMergeService* merges = nullptr,
                 PlaneSnapshotRef hold = {}, const PlaneFileSys& sys = kernel_plane_sys())
      : shard_(shard), flush_at_(flush_at), merges_(merges), hold_(std::move(hold)), sys_(&sys) {}

  // Set by the creator when the build covers every edge of the log: the
  // finish then commits edge_wm 0.
  void set_edges_complete(bool v) noexcept { edges_complete_ = v; }
  size_t held_entries() const noexcept { return map_.size(); }
  bool dense_seen() const noexcept { return dense_seen_; }

  uint64_t watermark() const override { return watermark_; }
  PlaneStatus visit(std::span<const uint8_t, 64> container, uint64_t offset) override;
  PlaneStatus finish(uint64_t watermark) override;

 private:
  friend PlaneStatus plane_build_visit(PlaneBuildSink&, std::span<const uint8_t, 64>, uint64_t);
  friend PlaneStatus plane_full_build(PlaneBuildSink&, uint64_t);
  friend PlaneStatus plane_build_finish(PlaneBuildSink&, uint64_t);
  PlaneStatus run_due_merges(PlaneSnapshotRef snap);

  const PlaneShard& shard_;
  uint64_t flush_at_;
  PlaneMergeService* merges_;
  PlaneSnapshotRef hold_;
  const PlaneFileSys* sys_;
  std::unordered_map<uint64_t, PlaneEntry> map_;
  uint64_t watermark_ = 0;
  bool dense_seen_ = false;
  bool edges_complete_ = false;
};

// Keeps the container's entry when it is the id's newest (greater gen, or
// the same gen at a greater offset); flushes when the sink is full.
PlaneStatus plane_build_visit(PlaneBuildSink& sink, std::span<const uint8_t, 64> container, uint64_t offset);

// Writes the held entries as one run (and starts the merges then due), or,
// with none held, raises the committed watermark to `watermark`.
PlaneStatus plane_full_build(PlaneBuildSink& sink, uint64_t watermark);

// The last flush at the larger of `watermark` and the sink's; then, when the
// build covered every edge, commits edge_wm 0.
PlaneStatus plane_build_finish(PlaneBuildSink& sink, uint64_t watermark);

// ---- Checks at adoption and open -----------------------------------------------------

// The plane's snapshot, none when there is no plane and the image does not
// depend on one, or the PLANE-LOST refusal (invalid data) when the image's
// header says it was committed beside a plane.
PlaneResult<PlaneSnapshotRef> plane_lost_check(std::string_view log_path, int image_fd,
                                               const PlaneFileSys& sys = kernel_plane_sys());

// The gate of a data-file set whose plane is `snap` (none without a plane).
// A page it cannot read, or more than 64 dense-range ids, make it all.
DenseGate plane_dense_gate_compute(const PlaneShard& shard, const PlaneSnapshot* snap);

// The shard flags an installed set sets besides its second-descriptor flag.
struct PlaneInstallFlags {
  bool plane_v2 = false;
  bool gate_present = false;
};

// Installs a data-file set as the shard's current one: under the write lock
// of the shard's data-file slot, with its flags.
class PlaneFilesInstaller {
 public:
  virtual ~PlaneFilesInstaller() = default;
  virtual void install(PlaneFiles files, PlaneInstallFlags flags) = 0;
};

// Computes the gate of `files` (before any lock), puts it in, and hands the
// set to the installer.
void plane_dense_gate(const PlaneShard& shard, PlaneFiles files, PlaneFilesInstaller& installer);

}  // namespace orvane_engine::plane
