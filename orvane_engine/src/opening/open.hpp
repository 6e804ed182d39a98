// The opening room, the top of the engine's middle floor: the open, the scan
// rebuild, the image open and the checkpoint. It may call every room of the
// floor; the data rooms and the NIF layer call it, and the data rooms
// install the hooks it runs (open_resolve.hpp, open_recovery_hooks.hpp).
//
// The open of a shard log: from a path to a running ShardEngine.
//
// The open opens the log with O_DIRECT, makes this process its single
// writer, checks or stamps the grid store marker, clears what earlier runs
// left beside the log, attaches the arith image when there is one, finds the
// end of the written log and sets append_cursor = durable_end there. A
// failed open leaves no engine and no lock behind (an engine built before
// the failure is dropped in place); files it changed beside the log, and a
// stamped grid marker, stay changed.
//
// Thread-safety: an open runs on one thread and shares its engine only once
// it answers it. Two opens of one log are kept apart by the log's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/index_map.hpp"
#include "orvane_engine/src/lifecycle/log_lock.hpp"

namespace orvane_engine::opening {

// {n_shards, shard_index}, shard_index < n_shards.
using Partition = std::pair<uint64_t, uint64_t>;

using EngineResult = io::IoResult<std::unique_ptr<store::ShardEngine>>;

// The record over the open, locked log: the engine owns `log_fd` and both
// index maps from now on (should the engine not be made, the descriptor is
// closed before the throw goes on). Reading the log's metadata must succeed; a failure
// is a broken invariant and panics ("fstat of an open shard file").
std::unique_ptr<store::ShardEngine> shard_engine_build(int log_fd, std::string path, bool lock_free_append,
                                                store::IndexMap dense_slot_table, store::IndexMap dead_plane_bitmap);

// The open. `grid` is true only for the grid open, which stamps a blank log
// with the grid marker and refuses any other log without it. `wait` is how
// long a lock held by a dropped engine of this process is waited for.
EngineResult shard_open_body(const std::string& path, bool lock_free_append, std::optional<Partition> partition,
                             bool grid, const lifecycle::LockWait& wait = lifecycle::reaper_lock_wait());

// The open with lock-free appends unless KORVEL_ONE_LOCKFREE is "false" or
// "0" (read now), then the colocated image attach (its error is dropped).
EngineResult shard_open_with_env(const std::string& path, std::optional<Partition> partition);

}  // namespace orvane_engine::opening
