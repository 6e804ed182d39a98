// The append of a batch of containers to a shard log and the live fold that
// makes it visible: the batch is reserved and written (lock-free through the
// write ring, or serialised under the append mutex), acknowledged only once
// durable_end covers its whole extent, then published to the recent-write
// ring (or applied at once when it is larger than half the ring).
//
// Thread-safety: any number of appends of one engine may run at once. Each
// holds an ActiveAppend for as long as it may write, so the close never
// gives the log's lock up under it, and the shared side of the store's
// append gate, so that a scan rebuild never moves the cursor under it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/write/durable.hpp"
#include "orvane_engine/src/store/live_index.hpp"

namespace orvane_engine::shard {

struct ShardEngine;

// The engine's writer view for the write ring and durability functions.
LogWriter engine_log_writer(ShardEngine& engine);

// The whole append: refuses a closed handle ("shard handle CLOSED for write
// ...") and a batch that is empty or not whole containers ("batch must be a
// non-empty multiple of 64 bytes"); marks the superblock written; writes,
// waits for durability and folds. Answers the page-aligned log offset where
// the batch begins.
base::Result<uint64_t> shard_append_body(ShardEngine& engine, const uint8_t* data, uint64_t length);

// What folding a batch into the live state takes: its live-index entries
// and the store's counts and flags it raises.
struct LiveFold {
  uint64_t start = 0;  // the batch's log offset
  uint64_t count = 0;  // its containers
  std::vector<LiveEntry> entries;
  uint64_t tombstones = 0;
  uint64_t edge_max = 0;
  bool updated = false;
  bool vector_runs = false;
  bool edges = false;
};

// Reads the fold of the `count` containers at `bytes`, to be written at log
// offset `start`; changes nothing.
LiveFold live_fold_plan(const ShardEngine& engine, const uint8_t* bytes, uint64_t start, uint64_t count);

// Folds the batch into the armed fold, if any, then publishes (or applies)
// the fold's entries to the live state and raises the store's counts and
// flags: only once the batch is durable. `bytes` is the batch the plan read.
void live_fold_publish(ShardEngine& engine, const LiveFold& fold, const uint8_t* bytes);

}  // namespace orvane_engine::shard
