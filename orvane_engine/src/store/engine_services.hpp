// The services the store units ask of a running ShardEngine, each answered
// here once against the engine: id resolution's image and container reads
// and plane lookups, the live index's hooks, image adoption's plane and
// pruning sides, the extension's ID-run plane and the dense gate's
// installer.
//
// Thread-safety: every service may be called from any thread while the
// engine lives; what they change is guarded by the engine's own locks.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "orvane_engine/src/image/arith_extend.hpp"
#include "orvane_engine/src/plane/idrun_build.hpp"
#include "orvane_engine/src/store/image_adopt.hpp"
#include "orvane_engine/src/store/live_index.hpp"
#include "orvane_engine/src/store/log_walk.hpp"
#include "orvane_engine/src/store/resolve.hpp"

namespace orvane_engine::store {

struct ShardEngine;

class EngineResolveServices final : public ResolveServices {
 public:
  explicit EngineResolveServices(ShardEngine& engine) : engine_(engine) {}
  std::optional<ImageHandle> image() override;
  std::optional<Container> read_container(const ImageHandle* image, ContainerFile file, uint64_t offset) override;
  io_conveyor::IoResult<PlaneAnswer> plane_lookup(uint64_t id) override;
  std::optional<Container> sound_slot(const ImageHandle* image, uint64_t id) override;
  bool image_is(const void* held) override;

 private:
  ShardEngine& engine_;
};

class EngineLiveHooks final : public LiveIndexHooks {
 public:
  explicit EngineLiveHooks(ShardEngine& engine) : engine_(engine) {}
  void record_relocations(std::span<const RelocPair> pairs) override;
  void request_image_refresh(bool force) override;

 private:
  ShardEngine& engine_;
};

// Adoption's plane side, and the installer its dense gate hands the new
// data-file set to.
class EngineAdoptPlane final : public AdoptPlane, public plane::PlaneFilesInstaller {
 public:
  explicit EngineAdoptPlane(ShardEngine& engine) : engine_(engine) {}
  IoResult<PlaneRef> plane_lost_check(const std::string& shard_path, int arith_fd) override;
  PlaneRef installed_plane() override;
  void changed_range_bitmap(uint64_t first_page, uint64_t count) override;
  void plane_dense_gate(ImageInstall record) override;
  IoStatus plane_janitor_entry() override;
  void install(plane::PlaneFiles files, plane::PlaneInstallFlags flags) override;

 private:
  ShardEngine& engine_;
  // The snapshot plane_lost_check answered last and the record being
  // installed: both are only used under the image-build mutex.
  plane::PlaneSnapshotRef checked_;
  std::optional<ImageInstall> pending_;
};

class EngineLivePrune final : public LiveIndexPrune {
 public:
  explicit EngineLivePrune(ShardEngine& engine) : engine_(engine) {}
  uint64_t entry_count() override;
  void prune(const std::function<bool(uint64_t id, uint64_t offset, uint8_t flags)>& remove) override;
  void prune_offsets_below(uint64_t end) override;

 private:
  ShardEngine& engine_;
};

class EngineExtendPlane final : public image::ExtendPlane {
 public:
  IoResult<std::optional<bool>> manifest_v2(const std::string& log_path) override;
  IoStatus runs_from_store(const std::string& log_path, std::span<const image::PlaneBoundRecord> records,
                           uint64_t watermark, uint64_t highest_id, bool within_limit) override;
};

// A full build's edges and tombstones into the ID-run plane.
class EnginePlaneFeed final : public image::PlaneFullBuildFeed {
 public:
  EnginePlaneFeed(const std::string& log_path, uint64_t n_shards);
  uint64_t start_offset() override { return 0; }
  IoStatus record(const uint8_t* container, uint64_t offset) override;
  IoStatus finish(uint64_t end_offset) override;

 private:
  plane::FilePlanePages pages_;
  plane::PlaneShard shard_;
  plane::PlaneBuildSink sink_;
};

struct EngineServices {
  explicit EngineServices(ShardEngine& engine)
      : engine(engine), resolve(engine), hooks(engine), adopt(engine), prune(engine) {}
  ShardEngine& engine;
  EngineResolveServices resolve;
  EngineLiveHooks hooks;
  EngineAdoptPlane adopt;
  EngineLivePrune prune;
  EngineExtendPlane extend;
};

// What adoption and the refresh reach of this engine.
ImageAdoptEnv engine_adopt_env(ShardEngine& engine);
// How the image passes step over the runs of a grid log (its raw run data
// is no container).
image::RunClassifier grid_log_run_classifier();
// The classifier every image pass over this engine's log walks with.
image::RunClassifier engine_run_classifier(const ShardEngine& engine);

// Hands an unforced refresh that need not wait to the engine's refresher
// thread, which runs it under the shared side of the append gate (a scan
// rebuild never runs beside it, as it never runs beside an append's own
// refresh) and moves image_end after it. False when the refresher refuses
// (stopped, or no thread): the caller refreshes inline.
bool request_background_refresh(ShardEngine& engine);
// Holds the engine's unforced refresh back to kRefreshHeld for as long as it
// lives, for a writer that lays a long tail at once. The refresh still never
// covers bytes past the durable end, and a kill while held leaves a longer
// tail for the reopen to replay, nothing else.
class RefreshHold {
 public:
  explicit RefreshHold(ShardEngine& engine);
  ~RefreshHold() { (void)let_go(); }
  RefreshHold(const RefreshHold&) = delete;
  RefreshHold& operator=(const RefreshHold&) = delete;
  // Lets go (once); true when no other hold of the engine is left, and the
  // refresh held back is then the writer's to run (refresh_after_hold).
  bool let_go();

 private:
  ShardEngine* engine_;
};

// Brings the image back within kRefreshDue of the durable end on the calling
// thread, as an append past the waiting mark would: the writer that held the
// refresh back pays for it, not the next appender. REQUIRES: the caller
// counts as an active appender (write::AppendEntry), so that the close waits
// for it and no scan rebuild runs beside it.
void refresh_after_hold(ShardEngine& engine);

// Hands the refresh the open owes (open_refresh_owed) to the refresher,
// forced and waiting for the image-build mutex; refreshes inline when the
// refresher refuses.
void request_open_refresh(ShardEngine& engine);
// Runs the refresh the open owes, on this thread, when it is still owed
// (the refresher was stopped before it began it).
void run_owed_open_refresh(ShardEngine& engine);
// Hands the catch-up of the recent-write ring to the engine's live applier
// thread, which runs it as an append's fold would (under the shared side of
// the append gate, as an append fold). False when the applier refuses.
bool request_background_catch_up(ShardEngine& engine);
// What resolution reads of this engine, taken now.
ResolveContext engine_resolve_context(ShardEngine& engine);
// What the log walks read of this engine.
LogWalkSource engine_walk_source(ShardEngine& engine);

// The ID-run plane at version 2: created empty (with `low_bound` as its
// edge watermark) when there is none. True when it created one.
IoResult<bool> plane_ensure_v2(const std::string& log_path, uint64_t low_bound);

// IoError from the plane's error value, keeping its text.
IoError plane_error_to_io(const plane::PlaneError& e);

// What the image adoption and the full-build flush run of the plane's
// merges and reclaim (under the plane mutex they hold). The residency room
// installs it; until it does, nothing is merged.
using PlaneJanitorEntry = io::IoStatus (*)(ShardEngine& engine);
void install_plane_janitor_entry(PlaneJanitorEntry entry) noexcept;
io::IoStatus plane_janitor_entry_seam(ShardEngine& engine);

}  // namespace orvane_engine::store
