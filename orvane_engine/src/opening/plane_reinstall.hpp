// Handing the shard's readers a new data-file set: a copy of the current one
// (its descriptors duplicated) that carries a new ID-run plane, or the same
// plane with another vector image, with the dense gate computed for it,
// installed in place of the old set. Readers keep the old set until they
// let it go.
//
// Thread-safety: callers hold the shard's plane mutex (the image build
// mutex) or, while opening, own the engine alone, so two installs never
// race; readers run beside it.
#pragma once

#include <optional>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/plane/idrun_file.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::opening {

// Installs `plane` with a copy of the current set; nothing without a set.
io::IoStatus plane_files_reinstall(store::ShardEngine& engine, plane::PlaneSnapshotRef plane);

// Installs a copy of the current set with its own plane and `vector` (none:
// no vector image) as its vector image, the gate computed again for the
// engine's partition; nothing without a set. A failed duplicate is the
// error and leaves the set as it was.
io::IoStatus image_files_regate(store::ShardEngine& engine, std::optional<image::VarithFacts> vector);

// Reinstalls the set with the plane the disk holds now (loaded through the
// image's plane-lost check): after the open created or converted the plane,
// and after each edge back-fill batch.
io::IoStatus plane_rebuild_step(store::ShardEngine& engine);

}  // namespace orvane_engine::opening
