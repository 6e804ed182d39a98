// The fifteen resource types of dravik and their payloads.
//
// The VM allocates each resource, counts its references and calls the type's
// destructor (the payload's C++ destructor) once, when the last reference
// goes, on whichever scheduler thread drops it. Payload destructors never
// throw. A payload that holds other resources holds them as nif::Res, so a
// held shard stays open until every holder is gone.
//
// The types are registered in resources.cpp, in one translation unit, so the
// load opens them in this order.
//
// Several payloads belong to subsystems that are not built yet (walks,
// grids, cells, colocated images). Until then each is the least the frame
// needs: the type exists, opens at load under its VM name, and releases what
// it holds; the owning subsystem fills it in.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dravik/src/engine_box.hpp"
#include "dravik/src/grid_lend.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/graph/trace_path.hpp"
#include "orvane_engine/src/grid/grid_read.hpp"
#include "orvane_engine/src/image/image_list.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_cursor.hpp"
#include "orvane_engine/src/ingest/model/model_shards.hpp"
#include "orvane_engine/src/ingest/wgraph/wgraph_store.hpp"
#include "orvane_engine/src/link/link.hpp"
#include "orvane_engine/src/link/window.hpp"
#include "orvane_engine/src/objects/cells_read.hpp"
#include "orvane_engine/src/walks/local_drive.hpp"
#include "orvane_engine/src/walks/walk_state.hpp"
#include "base/src/poison_lock.hpp"

namespace dravik {

// "dravik::ShardRes": one open shard engine. Made by the open NIFs; its
// destructor hands the engine to its teardown.
struct ShardRes {
  explicit ShardRes(std::unique_ptr<ShardEngine> engine) : box(std::move(engine)) {}
  EngineBox box;
};

// "dravik::EdgelistRes": one edge-list cursor behind its lock. A call that
// panics while it holds the lock poisons the resource. The cursor's counters
// are atomics, read without the lock. Its destructor closes the cursor,
// which stops and joins the reader thread.
struct EdgelistRes {
  EdgelistRes(std::unique_ptr<orvane_engine::ingest::EdgelistCursor> c, uint64_t batch)
      : cursor(std::move(c)), batch_edges(batch) {}
  std::mutex mu;
  std::atomic<bool> poisoned{false};
  const std::unique_ptr<orvane_engine::ingest::EdgelistCursor> cursor;  // its calls under mu
  const uint64_t batch_edges;  // edges one edgelist_next/1 asks for
  // A call's outputs, under mu; kept between calls so that their pages are
  // touched once.
  std::vector<uint8_t> edges;
  std::vector<uint64_t> ids;
};

// "dravik::WalkStateRes": one partition walk on this node behind its lock.
// The walk goes first (finishing it returns its budget), then the images it
// kept alive.
struct WalkStateRes {
  WalkStateRes(std::vector<nif::Res<ShardRes>> held, std::unique_ptr<orvane_engine::walks::WalkState> w)
      : images(std::move(held)), walk(std::move(w)) {}
  std::vector<nif::Res<ShardRes>> images;
  base::PoisonMutex mu{"partition walk"};
  std::unique_ptr<orvane_engine::walks::WalkState> walk;
};

// "dravik::LocalDriveRes": a node-local walk between the calls of its chain.
struct LocalDriveRes {
  LocalDriveRes(std::vector<nif::Res<ShardRes>> held, orvane_engine::walks::LocalDrive d)
      : images(std::move(held)), drive(std::move(d)) {}
  std::vector<nif::Res<ShardRes>> images;
  base::PoisonMutex mu{"node-local walk"};
  orvane_engine::walks::LocalDrive drive;
};

// "dravik::IdSet": an owned sorted vector of ids.
struct IdSet {
  std::vector<uint64_t> ids;
};

// "dravik::TracePath": an owned vector of path steps. Registered although no
// NIF of this library makes one.
struct TracePath {
  std::vector<orvane_engine::graph::TraceStep> steps;
};

// "dravik::GridLentRes": the result of one grid read; its Data binaries
// keep it, so the lent run memory lives until the last of them goes.
struct GridLentRes {
  explicit GridLentRes(orvane_engine::grid::GridReadResult r) : result(std::move(r)) {}
  orvane_engine::grid::GridReadResult result;
};

// "dravik::GridEngineSet": the held shards of one grid store. Registered
// while it lives, so the C lend can tell a live set from any other integer.
struct GridEngineSet {
  explicit GridEngineSet(std::vector<nif::Res<ShardRes>> held) : shards(std::move(held)) { grid_set_register(this); }
  GridEngineSet(const GridEngineSet&) = delete;
  GridEngineSet& operator=(const GridEngineSet&) = delete;
  ~GridEngineSet() { grid_set_unregister(this); }
  std::vector<nif::Res<ShardRes>> shards;
};

// "dravik::CellsRes": the buffer and object records of one CELL read. The
// data binary answered beside it is a resource binary over the buffer, so
// the buffer lives while that binary does; dropping the read frees it.
struct CellsRes {
  explicit CellsRes(orvane_engine::objects::CellsRead r) noexcept : read(std::move(r)) {}
  orvane_engine::objects::CellsRead read;
};

// "dravik::ModelShardsRes": the open safetensors files of one model and its
// tensor table; the descriptors close with the resource.
struct ModelShardsRes {
  explicit ModelShardsRes(orvane_engine::ingest::ModelShards s) : store(std::move(s)) {}
  orvane_engine::ingest::ModelShards store;
};

// "dravik::WeightGraphRes": the weight-graph store of one directory; its run
// and graph files close with the resource.
struct WeightGraphRes {
  explicit WeightGraphRes(std::unique_ptr<orvane_engine::ingest::WeightGraphStore> s) : store(std::move(s)) {}
  std::unique_ptr<orvane_engine::ingest::WeightGraphStore> store;
};

// "dravik::ColocRes": an opened list of built images (fat images and
// colocated packs); the list's descriptors close with the resource.
struct ColocRes {
  orvane_engine::image::ImageList list;
  explicit ColocRes(orvane_engine::image::ImageList l) : list(std::move(l)) {}
};

namespace tp_link_nif {

// "dravik::tp_link_nif::TpListenRes": a listening TCP socket, closed with the
// resource.
struct TpListenRes {
  int fd = -1;
  explicit TpListenRes(int socket_fd) : fd(socket_fd) {}
  TpListenRes(const TpListenRes&) = delete;
  TpListenRes& operator=(const TpListenRes&) = delete;
  ~TpListenRes() {
    if (fd >= 0) ::close(fd);
  }
};

// "dravik::tp_link_nif::TpLinkRes": one link to one peer rank behind its
// lock. The cell is shared with every window that lists the link, so the
// socket stays open while any term or window refers to it, and the last of
// them closes it (unless the link is closed).
struct TpLinkRes {
  explicit TpLinkRes(std::shared_ptr<orvane_engine::link::LinkCell> c) noexcept : cell(std::move(c)) {}
  std::shared_ptr<orvane_engine::link::LinkCell> cell;
};

// "dravik::tp_link_nif::TpWindowRes": one window over the listed links. The
// window's address is the handle handed to the model library; it is taken
// there only while this resource (or a call through it) keeps the window
// registered.
struct TpWindowRes {
  explicit TpWindowRes(std::shared_ptr<orvane_engine::link::TpWindow> w) noexcept : window(std::move(w)) {}
  std::shared_ptr<orvane_engine::link::TpWindow> window;
};

}  // namespace tp_link_nif
}  // namespace dravik
