// The write room: appends, tombstones, crossings, relocations, row claims,
// the durable end and the fold of written batches, over the store's write
// state. It calls the store, upkeep and the read room; the rooms above it
// and the NIF layer call it.
//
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
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/write/active_append.hpp"
#include "orvane_engine/src/store/append_layout.hpp"
#include "orvane_engine/src/write/durable.hpp"
#include "orvane_engine/src/write/fold.hpp"
#include "orvane_engine/src/store/live_index.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::write {

// The engine's writer view for the write ring and durability functions.
store::LogWriter engine_log_writer(store::ShardEngine& engine);

// Waits until every append reserved before the call is durable; a failed
// seal below the cursor, or a ring error, is the answer.
io::IoStatus shard_flush_body(store::ShardEngine& engine);

// Tears down the write ring when nothing is in flight and no append runs.
void write_ring_release_idle(store::ShardEngine& engine);

// The whole append of a batch the caller handed in: append_prepare with
// validation, then append_batch. Answers the page-aligned log offset where
// the batch begins.
base::Result<uint64_t> shard_append_body(store::ShardEngine& engine, const uint8_t* data, uint64_t length);

// The append_prepare mode that validates the batch (append_validate_kinds);
// any other mode is passed through as stamp_runs.
inline constexpr uint8_t kAppendValidate = 2;

struct AppendPrepared {
  uint64_t count = 0;           // containers in the batch
  uint64_t rounded_length = 0;  // the length rounded up to a whole page
  uint8_t stamp_runs = 0;       // the RUN headers are stamped as written
};

// Refuses a closed handle ("shard handle CLOSED for write ..."), a batch that
// is empty or not whole containers ("batch must be a non-empty multiple of
// 64 bytes") and, in mode 2, a batch the validation refuses. Nothing is
// reserved or marked.
base::Result<AppendPrepared> append_prepare(store::ShardEngine& engine, const uint8_t* data, uint64_t length, uint8_t mode);

// One engine's appends in progress: the shared side of the append gate (a
// scan rebuild never moves the cursor under it) and the ActiveAppend the
// close waits for. Entered and left on one thread.
class AppendEntry {
 public:
  // nullopt once the engine is closed.
  static std::optional<AppendEntry> enter(store::ShardEngine& engine);
  AppendEntry(AppendEntry&&) noexcept = default;

 private:
  AppendEntry(std::shared_lock<std::shared_mutex> gate, ActiveAppend active)
      : gate_(std::move(gate)), active_(std::move(active)) {}
  std::shared_lock<std::shared_mutex> gate_;
  ActiveAppend active_;
};

// Marks the superblock written, then reserves and writes the batch; in
// lock-free mode it is not durable yet. `filled` (lock-free mode): a claimed
// slot that holds the batch's first piece already, given back when the
// superblock cannot be marked. REQUIRES: an AppendEntry held.
base::Result<uint64_t> append_log_write(store::ShardEngine& engine, const store::AppendBatch& batch,
                                        const RingSlot* filled = nullptr);

// Lock-free mode: waits until [start, start + rounded_length) is durable and
// answers its refusal, if any. Serialised mode: nothing to wait for.
std::optional<std::string> append_wait_extent(store::ShardEngine& engine, uint64_t start, uint64_t rounded_length);

// Whether an append keeps its bytes for the image refresh (the store's
// AppendMirror): only on a store whose image the appends refresh, while the
// refresh is not latched off.
bool append_mirror_wanted(const store::ShardEngine& engine);

// The whole append of a prepared batch: enter, write, wait, fold.
base::Result<uint64_t> append_batch(store::ShardEngine& engine, const store::AppendBatch& batch);

// What folding a batch into the live state takes: its live-index entries
// and the store's counts and flags it raises.
struct LiveFold {
  uint64_t start = 0;  // the batch's log offset
  uint64_t count = 0;  // its containers
  // The entries in batch order; empty while they form one run, which
  // run_first and run_length describe instead (an append of consecutive new
  // ids, 16,384 to a 1 MiB batch, is then never laid out entry by entry).
  std::vector<store::LiveEntry> entries;
  store::LiveEntry run_first;
  uint64_t run_length = 0;
  uint64_t tombstones = 0;
  uint64_t edge_max = 0;
  bool updated = false;
  bool vector_runs = false;
  bool edges = false;
  // Every entry follows the one before it: the next id, the next container,
  // the same generation and flags (live_entry_follows).
  bool one_run = false;

  uint64_t entry_count() const { return one_run ? run_length : entries.size(); }
  // The entries in batch order, a run laid out into `room`.
  std::span<const store::LiveEntry> list(std::vector<store::LiveEntry>& room) const;
};

// Reads the fold of the `count` containers at `bytes`, to be written at log
// offset `start`; changes nothing.
LiveFold live_fold_plan(const store::ShardEngine& engine, const uint8_t* bytes, uint64_t start, uint64_t count);

// Folds the batch into the armed fold, if any, then publishes (or applies)
// the fold's entries to the live state and raises the store's counts and
// flags: only once the batch is durable. `bytes` is the batch the plan read.
// `prepared`, when given, is the batch's fold worked out while its write was
// in flight (live_fold_prepare); it is merged if it still holds.
void live_fold_publish(store::ShardEngine& engine, const LiveFold& fold, const uint8_t* bytes,
                       const FoldPrepared* prepared = nullptr);

// Seen by an append that found the fold unarmed, before its entries reach
// the live index (tests widen that gap with it).
inline void (*unarmed_publish_hook)() = nullptr;

// The batch's fold worked out ahead of its durability when a fold is armed
// (fold_batch_prepare against the engine's index); changes nothing.
FoldPrepared live_fold_prepare(store::ShardEngine& engine, const LiveFold& fold, const uint8_t* bytes);

// append_live_fold: live_fold_publish as an append's fold, then the catch-up
// and image refresh it may owe, and the record count. Once durable.
void append_live_fold(store::ShardEngine& engine, const LiveFold& fold, const uint8_t* data,
                      const FoldPrepared* prepared = nullptr);

}  // namespace orvane_engine::write
