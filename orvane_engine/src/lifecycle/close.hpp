// The lifecycle room: the end of an engine, its janitor and reaper, and the
// log's single-writer lock. It calls the rooms below it (store, upkeep,
// read, write, column); the opening, the data rooms and the NIF layer call
// it.
//
// The end of a shard engine, in two steps.
//
// shard_close_body closes the engine for writing: it sets `closed` (once),
// stops the janitor, waits until no append is still writing, stops the
// runway writer, flushes, releases the write ring and gives up the log's
// lock. The engine stays reachable so that reads go on. shard_engine_drop
// frees it: threads stopped and joined, the engine closed first when nobody
// closed it, then the log descriptor and everything else released.
//
// The writers' half of the close is ActiveAppend (write/active_append.hpp):
// the close does not release the lock while one is held.
//
// Thread-safety: concurrent closes of one engine run the body once; the
// others answer "closed before" at once. The drop runs when nothing else can
// reach the engine.
#pragma once

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::lifecycle {

enum class CloseOutcome { kClosedNow, kClosedBefore };

// Closes `engine`. A flush error is the answer (the write ring and the lock
// are then kept; the drop releases the lock with the descriptor); so is a
// refused unlock.
io::IoResult<CloseOutcome> shard_close_body(store::ShardEngine& engine);

// Tears the engine down and frees it: stops its threads (closing it first
// when it is still open), then closes the log and releases the rest. The
// engine must not be used after. Never reports an error.
void shard_engine_drop(std::unique_ptr<store::ShardEngine> engine);

// Stops the fetch arms, the janitor and the runway writer, then closes the
// engine when it is still open (the close's error is dropped). The first
// step of every drop.
void engine_stop_threads(store::ShardEngine& engine);

}  // namespace orvane_engine::lifecycle
