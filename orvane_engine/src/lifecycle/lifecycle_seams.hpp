// The places where the open, the close and the janitor hand over to parts of
// the store that are not here yet: the fat view, the colocated image, the
// runway, the write ring and the fetch arms. Each function is the one the lifecycle
// calls, with the answer it relies on; until its part arrives it does the
// least that keeps a shard correct.
//
// Thread-safety: as each function's part defines it; the open calls them
// before the engine is shared, the close with the engine closed.
#pragma once

#include <cstdint>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/lifecycle/janitor.hpp"

namespace orvane_engine::shard {

struct ShardEngine;

// --- The image-less open --------------------------------------------------------

struct RebuildCounts {
  uint64_t containers = 0;       // non-zero containers scanned
  uint64_t node_containers = 0;  // family 1
  uint64_t edge_containers = 0;  // family 2
  uint64_t tombstones = 0;       // family 0 with bit 0 set
  uint64_t log_end = 0;          // where the written data ends
  uint64_t file_size = 0;        // the log's size at the start of the scan
  uint64_t max_live_id = 0;
  uint64_t edge_endpoint_max = 0;  // the largest node id an edge names
};

// Where the written data of the log ends, found by reading it from offset 0
// up to its size rounded down to a page: at the first all-zero container, or
// (a grid store, whose runs may hold zero containers) after the last page
// that holds anything. Counts the non-zero containers it passes and adds 1
// to log_walks. Read errors are the answer.
io::IoResult<RebuildCounts> log_end_walk(ShardEngine& engine);

// The two recoveries every open of a log shard runs, which belong to the
// graph room above the store: the relocated-slot map rebuilt from the
// relocation files, and the adjacency heads of the fat image beside the log
// (with the respill of the log tail the image does not cover). The graph
// room installs them; until it does the open runs neither.
struct OpenRecoveries {
  io::IoStatus (*relocation_state)(ShardEngine& engine) = nullptr;
  // On a failure it has already dropped the engine's heads.
  io::IoStatus (*recover_fat)(ShardEngine& engine, uint64_t log_end) = nullptr;
};
void install_open_recoveries(const OpenRecoveries& recoveries);

// Runs the relocation-state recovery, once the rebuild or the tail replay
// has set the append cursor (the records are judged against it); errors are
// dropped by the open.
io::IoStatus fat_view_at_open(ShardEngine& engine);

// Runs the heads recovery with the log end the rebuild or replay found; a
// failure leaves the engine without heads and with the adj_head state
// (covered, committed, ranks) zeroed, and the open goes on.
void recover_fat_at_open(ShardEngine& engine, uint64_t log_end);

// --- After the open ------------------------------------------------------------------

// Attaches the colocated pack beside the log ("{log}.coloc"), which the
// graph room owns and installs; the open drops its errors. Until the graph
// room installs it nothing is attached.
io::IoStatus coloc_attach(ShardEngine& engine, uint64_t durable_end);
void install_coloc_attach(io::IoStatus (*attach)(ShardEngine& engine, uint64_t durable_end));

// Arms the log runway when KORVEL_LOG_RUNWAY asks for one (runway_writer.cpp):
// true when one is armed (now or before), false when none is and none will
// be (switched off, the filesystem not judged without a margin override, an
// engine that is read-only, serialised, a grid store or closed), an error
// when the cursor is not at rest or the writer cannot start. The open NIFs
// drop all but true. With KORVEL_LOG_RUNWAY_WAIT_OPEN "1" it waits for the
// first aged chunk, at most 2 x margin + 1 s.
io::IoResult<bool> arm_log_runway(ShardEngine& engine);

// --- Close and drop -----------------------------------------------------------------

// Waits until every append reserved before the call is durable; a failed
// seal below the cursor, or a ring error, is the answer.
io::IoStatus shard_flush_body(ShardEngine& engine);

// Tears down the write ring when nothing is in flight and no append runs.
void write_ring_release_idle(ShardEngine& engine);

// Stops the engine's fetch arm and joins its thread once it has answered
// what is queued; the early signal only sets its stop flag and wakes it.
// Both do nothing while no arm was started (fetch_arms.cpp).
void fetch_arms_stop(ShardEngine& engine);
void fetch_arms_signal_stop(ShardEngine& engine);

// --- The janitor ----------------------------------------------------------------------

// One cycle of the janitor's work while it is not paused; false when the
// janitor must give up. The residency room installs the cycle; until it
// does, the cycle only runs the column sentinel census while one is pending.
using JanitorCycle = bool (*)(ShardEngine& engine, const JanitorPacing& pacing, JanitorRun& run);
void install_janitor_cycle(JanitorCycle cycle) noexcept;
bool janitor_cycle(ShardEngine& engine, const JanitorPacing& pacing, JanitorRun& run);

// What the image adoption and the full-build flush run of the plane's
// merges and reclaim (under the plane mutex they hold). The residency room
// installs it; until it does, nothing is merged.
using PlaneJanitorEntry = io::IoStatus (*)(ShardEngine& engine);
void install_plane_janitor_entry(PlaneJanitorEntry entry) noexcept;
io::IoStatus plane_janitor_entry_seam(ShardEngine& engine);

}  // namespace orvane_engine::shard
