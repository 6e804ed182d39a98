// What the open runs of the graph room above the store, which installs it
// once per process: the relocated-slot map and the adjacency heads of the
// fat image, recovered at every open of a log shard, and the colocated pack
// attached after it. Until the graph room installs them the open runs none.
//
// Thread-safety: the hooks are atomic pointers, installed before the opens
// that need them; they run on the opening thread, before the engine is
// shared.
#pragma once

#include <cstdint>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::opening {

// The two recoveries every open of a log shard runs: the relocated-slot map
// rebuilt from the relocation files, and the adjacency heads of the fat
// image beside the log (with the respill of the log tail the image does not
// cover).
struct OpenRecoveries {
  io::IoStatus (*relocation_state)(store::ShardEngine& engine) = nullptr;
  // On a failure it has already dropped the engine's heads.
  io::IoStatus (*recover_fat)(store::ShardEngine& engine, uint64_t log_end) = nullptr;
};
void install_open_recoveries(const OpenRecoveries& recoveries);

// Runs the relocation-state recovery, once the rebuild or the tail replay
// has set the append cursor (the records are judged against it); errors are
// dropped by the open.
io::IoStatus fat_view_at_open(store::ShardEngine& engine);

// Runs the heads recovery with the log end the rebuild or replay found; a
// failure leaves the engine without heads and with the adj_head state
// (covered, committed, ranks) zeroed, and the open goes on.
void recover_fat_at_open(store::ShardEngine& engine, uint64_t log_end);

// Attaches the colocated pack beside the log ("{log}.coloc"), which the
// graph room owns and installs; the open drops its errors. Until the graph
// room installs it nothing is attached.
io::IoStatus coloc_attach(store::ShardEngine& engine, uint64_t durable_end);
void install_coloc_attach(io::IoStatus (*attach)(store::ShardEngine& engine, uint64_t durable_end));

}  // namespace orvane_engine::opening
