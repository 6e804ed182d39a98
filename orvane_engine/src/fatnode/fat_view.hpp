// The fat view: a fat image a log shard builds of its own log into a scratch
// file, opened as a fat-node store and kept in the shard's fat view slot,
// keyed by the durable end it covers. Readers reuse it until the log moves
// on; the next reader then builds a new one.
//
// A view is shared by reference: the slot holds one, every reader its own,
// so a reader finishes on the image it started with while another caller
// installs a newer view. When the last reference goes the scratch file is
// removed and the store dropped. Callers that find the view stale at the
// same time each build their own scratch image; the install keeps the view
// with the greater covered end (between equal ends the one installed last)
// and the other is released at once.
//
// Thread-safety: the slot lock is held only to read or swap the slot, never
// across a build or a read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::fatnode {

struct FatView {
  FatView(std::unique_ptr<ShardEngine> s, std::string path) : store(std::move(s)), scratch_path(std::move(path)) {}
  FatView(const FatView&) = delete;
  FatView& operator=(const FatView&) = delete;
  // The last release: fat_view_drop.
  ~FatView();

  std::unique_ptr<ShardEngine> store;
  std::string scratch_path;
};

// Releases a view no reader holds any more: the scratch file goes (a
// failure is ignored), the store is dropped and the path freed. A second
// drop does nothing.
void fat_view_drop(FatView& view);

// "grid_store_walker_refused: {label} walks the log container by container
// and this store holds grid runs; use the grid reader".
std::string grid_store_walker_refused_text(const char* label);

// "{base less .run}.{tag}.{pid}.{process start}.{sequence}.run": unique in
// the process and between processes.
std::string spill_run_path(const std::string& base, const char* tag);

// A view covering the shard's current durable end.
io::IoResult<std::shared_ptr<FatView>> fat_view_ensure(ShardEngine& shard);

// shard_fat_view_ensure/1: false for a fat-node store and for a view that
// already covers the durable end; true after a build.
io::IoResult<bool> fat_view_refresh(ShardEngine& shard);

}  // namespace orvane_engine::fatnode
