// The ID-run plane's merges and reclaim: runs merged level by level so the
// plane stays small, and the pages of merged-away runs given back to the
// file system once no reader can still read them.
//
// A merge writes its new run past the committed next_page, syncs the file,
// then commits the manifest and syncs again; the runs it replaced are
// retired with a hold on the snapshot that named them, and punched only
// once that hold is the last reference (and the file synced), so a crash at
// any point leaves a committed manifest naming only pages that hold its runs.
//
// Thread-safety: every merge, release and step runs under the shard's plane
// mutex (the image build mutex), which also guards the retired list; the
// janitor only tries it. The orphan sweep runs once per open shard.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/plane/idrun_file.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::residency {

struct MergePlan {
  uint8_t lo = 0;
  uint8_t hi = 0;
};
// The merge the runs ask for, or none: more than 3 level-0 runs merge
// levels [0, 1] into 1; else the first level L >= 1 whose run holds more
// than 2^(3L + 20) entries merges [L, L + 1] into L + 1.
std::optional<MergePlan> merge_plan(std::span<const plane::RunDescriptor> runs);

// Whether a merge should run now: with a plan, always at 118 runs or more;
// else never while a janitor is attached (it merges); else at 8 level-0 runs
// or when the plan starts above level 0.
bool plane_merge_due_for(std::span<const plane::RunDescriptor> runs, bool janitor_attached);
bool plane_merge_due(store::ShardEngine& engine, std::span<const plane::RunDescriptor> runs);

// One merge planned from `planned`, holding `hold` in the retired record:
// the new snapshot, none when the plan asks for nothing, or the error
// (nothing committed). REQUIRES: the plane mutex held.
io::IoResult<plane::PlaneSnapshotRef> plane_merge(store::ShardEngine& engine, const plane::PlaneSnapshotRef& planned,
                                                  const plane::PlaneSnapshotRef& hold);

// Punches every page below next_page that no committed run names; once per
// open shard (later calls do nothing).
io::IoStatus plane_orphan_punch(store::ShardEngine& engine);
// Punches the retired runs whose hold is the last reference to their
// snapshot. REQUIRES: the plane mutex held.
io::IoStatus plane_retired_release(store::ShardEngine& engine);

// Orphan sweep, release, then one merge of the current plane, which it
// installs: true when a merge committed (call again). REQUIRES: the plane
// mutex held.
io::IoResult<bool> plane_janitor_step(store::ShardEngine& engine);
// The adoption's and the full-build flush's entry: when a merge is due,
// steps until nothing more merges. REQUIRES: the plane mutex held.
io::IoStatus plane_janitor_entry(store::ShardEngine& engine);

// The janitor's plane step of one cycle: the merge gate (deferred while the
// log grows and the plane is far from its limits), then one step under the
// plane mutex taken only by trying it. Errors are printed.
void plane_merge_gate_step(store::ShardEngine& engine);

// Merges the gate deferred, process-wide.
uint64_t plane_merges_deferred();

}  // namespace orvane_engine::residency
