// Handing the shard's readers a new ID-run plane: a copy of the current
// data-file set (its descriptors duplicated) that carries the plane, with
// the dense gate computed for it, installed in place of the old set.
// Readers keep the old set until they let it go.
//
// Thread-safety: callers hold the shard's plane mutex (the image build
// mutex), so two installs never race; readers run beside it.
#pragma once

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/plane/idrun_file.hpp"

namespace orvane_engine::shard {

struct ShardEngine;

// Installs `plane` with a copy of the current set; nothing without a set.
io::IoStatus plane_files_reinstall(ShardEngine& engine, idrun::PlaneSnapshotRef plane);

// Reinstalls the set with the plane the disk holds now (loaded through the
// image's plane-lost check): after the open created or converted the plane,
// and after each edge back-fill batch.
io::IoStatus plane_rebuild_step(ShardEngine& engine);

}  // namespace orvane_engine::shard
