/*
 * Builds a copy of the shard's current data-file set around duplicated descriptors and swaps it in
 * whole. The three entry points lead to files_reinstall, which fills the copy and hands it to the
 * gate computation; ReinstallTarget then publishes the set and updates the engine flags that
 * describe it. The current set stays in place until that install, so a failed duplicate leaves
 * readers on the set they had. No lock is taken here.
 */
#include "orvane_engine/src/opening/plane_reinstall.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "orvane_engine/src/plane/idrun_build.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::opening {

namespace {

// Installs files as the shard's current set, the gate flag with them.
class ReinstallTarget final : public plane::PlaneFilesInstaller {
 public:
  ReinstallTarget(store::ShardEngine& engine, std::shared_ptr<io::DataFiles> next) : engine_(engine), next_(std::move(next)) {}
  void install(plane::PlaneFiles files, plane::PlaneInstallFlags flags) override {
    next_->plane = std::make_shared<const plane::PlaneFiles>(std::move(files));
    // Taken before the move below empties next_, which also means that a target can install only
    // once.
    const bool vector = next_->second != nullptr;
    io::DataFilesRef old = engine_.data_files.replace(std::move(next_));
    io::data_files_release(old);
    store::ShardStore& store = *engine_.store;
    store.plane_gate_on.store(flags.gate_present, std::memory_order_release);
    store.live.has_vector_image.store(vector, std::memory_order_release);
    store.image.vector_installed.store(vector ? 1 : 0, std::memory_order_release);
  }

 private:
  store::ShardEngine& engine_;
  std::shared_ptr<io::DataFiles> next_;
};

// Duplicates to the lowest free descriptor from 3 upwards, keeping clear of the standard streams.
// A result of -1 can mean no source or a failed call, so callers have to test the source as well.
int dup_high(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// The vector image a reinstall puts into the copy; absent: the one the set
// holds.
using VectorChoice = std::optional<std::optional<image::VarithFacts>>;

io::IoStatus files_reinstall(store::ShardEngine& engine, const io::DataFiles& files, plane::PlaneSnapshotRef plane,
                             VectorChoice vector) {
  const int direct = dup_high(files.fd_direct);
  if (files.fd_direct >= 0 && direct < 0) return io::IoError::os(errno);
  const int buffered = dup_high(files.fd_buffered);
  if (files.fd_buffered >= 0 && buffered < 0) {
    // errno is saved first, because close may overwrite it.
    const int err = errno;
    ::close(direct);
    return io::IoError::os(err);
  }
  auto next = std::make_shared<io::DataFiles>(direct, buffered, files.file_key);
  next->plane_runs = files.plane_runs;
  next->epoch = files.epoch;
  next->slot_count = files.slot_count;
  next->second_slot_count = files.second_slot_count;
  next->second = files.second;
  // There are three cases: no outer value keeps the vector image copied above, an outer value
  // without facts removes it, and facts replace it.
  if (vector) {
    next->second.reset();
    next->second_slot_count = 0;
    if (auto& v = *vector) {
      next->second_slot_count = v->slot_count;
      // release takes the descriptor away from the facts, so it is not closed when they go out of
      // scope.
      next->second = std::make_shared<const io::SecondDataFile>(image::varith_path_of(engine.path + ".arith"),
                                                            v->fd.release(), 0);
    }
  }
  plane::FilePlanePages pages;
  const plane::PlaneShard shard{engine.path, engine.n_shards, true, &pages};
  ReinstallTarget target(engine, std::move(next));
  plane::plane_dense_gate(shard, plane::PlaneFiles{std::move(plane), plane::DenseGate::none()}, target);
  return {};
}

}  // namespace

io::IoStatus plane_files_reinstall(store::ShardEngine& engine, plane::PlaneSnapshotRef plane) {
  io::DataFilesRef files = io::data_files_get(engine.data_files);
  if (!files) return {};
  return files_reinstall(engine, *files, std::move(plane), std::nullopt);
}

io::IoStatus image_files_regate(store::ShardEngine& engine, std::optional<image::VarithFacts> vector) {
  io::DataFilesRef files = io::data_files_get(engine.data_files);
  if (!files) return {};
  plane::PlaneSnapshotRef plane = files->plane ? files->plane->plane : nullptr;
  auto done = files_reinstall(engine, *files, std::move(plane), VectorChoice{std::move(vector)});
  io::data_files_release(files);
  return done;
}

io::IoStatus plane_rebuild_step(store::ShardEngine& engine) {
  io::DataFilesRef files = io::data_files_get(engine.data_files);
  if (!files) return {};
  auto loaded = plane::plane_lost_check(engine.path, files->fd_direct);
  if (!loaded.ok()) {
    const plane::PlaneError& e = loaded.error();
    // An operating system error keeps its number, so callers can still tell the cause; other kinds
    // are passed on as text.
    return e.kind == plane::PlaneError::Kind::kOs ? io::IoError::os(e.os_error) : io::IoError::msg(e.text());
  }
  files.reset();
  return plane_files_reinstall(engine, std::move(loaded.value()));
}

}  // namespace orvane_engine::opening
