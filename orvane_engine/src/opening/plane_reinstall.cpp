#include "orvane_engine/src/opening/plane_reinstall.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "orvane_engine/src/plane/idrun_build.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::shard {

namespace {

// Installs files as the shard's current set, the gate flag with them.
class ReinstallTarget final : public idrun::PlaneFilesInstaller {
 public:
  ReinstallTarget(ShardEngine& engine, std::shared_ptr<DataFiles> next) : engine_(engine), next_(std::move(next)) {}
  void install(idrun::PlaneFiles files, idrun::PlaneInstallFlags flags) override {
    next_->plane = std::make_shared<const idrun::PlaneFiles>(std::move(files));
    DataFilesRef old = engine_.data_files.replace(std::move(next_));
    data_files_release(old);
    engine_.store->plane_gate_on.store(flags.gate_present, std::memory_order_release);
  }

 private:
  ShardEngine& engine_;
  std::shared_ptr<DataFiles> next_;
};

int dup_high(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

io::IoStatus plane_files_reinstall(ShardEngine& engine, idrun::PlaneSnapshotRef plane) {
  DataFilesRef files = data_files_get(engine.data_files);
  if (!files) return {};
  const int direct = dup_high(files->fd_direct);
  if (files->fd_direct >= 0 && direct < 0) return io::IoError::os(errno);
  const int buffered = dup_high(files->fd_buffered);
  if (files->fd_buffered >= 0 && buffered < 0) {
    const int err = errno;
    ::close(direct);
    return io::IoError::os(err);
  }
  auto next = std::make_shared<DataFiles>(direct, buffered, files->file_key);
  next->plane_runs = files->plane_runs;
  next->epoch = files->epoch;
  next->slot_count = files->slot_count;
  next->second_slot_count = files->second_slot_count;
  next->second = files->second;
  idrun::FilePlanePages pages;
  const idrun::PlaneShard shard{engine.path, engine.n_shards, true, &pages};
  ReinstallTarget target(engine, std::move(next));
  idrun::plane_dense_gate(shard, idrun::PlaneFiles{std::move(plane), idrun::DenseGate::none()}, target);
  return {};
}

io::IoStatus plane_rebuild_step(ShardEngine& engine) {
  DataFilesRef files = data_files_get(engine.data_files);
  if (!files) return {};
  auto loaded = idrun::plane_lost_check(engine.path, files->fd_direct);
  if (!loaded.ok()) {
    const idrun::PlaneError& e = loaded.error();
    return e.kind == idrun::PlaneError::Kind::kOs ? io::IoError::os(e.os_error) : io::IoError::msg(e.text());
  }
  files.reset();
  return plane_files_reinstall(engine, std::move(loaded.value()));
}

}  // namespace orvane_engine::shard
