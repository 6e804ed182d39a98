// The store room, the bottom of the engine's middle floor: the state of an
// open shard (this record and its ShardStore, with the write, fold, claim,
// column, image and janitor state they hold) and the log's own format,
// walks and write ring. Every room above may call it; it calls none of
// them. Where the store must run a step of a higher room (the plane
// janitor's entry), that room installs a hook the store owns.
//
// ShardEngine: the state of one open shard, owned by the EngineBox of a
// ShardRes from the open until the box hands it to its teardown.
//
// The record is built once (its identity, belt file key and descriptor are
// fixed then), never moves while open and is freed only by shard_engine_drop
// (lifecycle/close.hpp).
// The page readers see it only through pages(), the narrow view of the
// fields they need.
//
// Thread-safety: shared by reference between NIF threads and the shard's
// janitor while open. Atomic fields are read without a lock; the data files
// slot has its own reader-writer lock; `closed` is set once, by exchange, and
// never returns to false.
//
// Writers and the close meet through two atomics: an append raises
// active_appenders and only then looks at `closed` (ActiveAppend), the close
// sets `closed` and then waits for active_appenders to reach 0, so no append
// can still be writing when the close gives the log's lock up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#include <mutex>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/io/warm_page_table.hpp"
#include "orvane_engine/src/io/warm_slots.hpp"
#include "orvane_engine/src/store/log_runway.hpp"
#include "orvane_engine/src/io/data_files.hpp"
#include "orvane_engine/src/plane/idrun_file.hpp"
#include "orvane_engine/src/store/fetch_arm_cell.hpp"
#include "orvane_engine/src/store/room_cell.hpp"
#include "orvane_engine/src/store/hand_off_thread.hpp"
#include "orvane_engine/src/store/index_map.hpp"
#include "orvane_engine/src/store/janitor_slot.hpp"
#include "orvane_engine/src/store/access_log.hpp"
#include "orvane_engine/src/io/tier_stats.hpp"

namespace orvane_engine::motor {
class FollowOnQueue;
}

namespace orvane_engine::store {

struct ShardStore;

// The append cursor in a record of its own, so that a thread which may
// outlive the engine (the runway writer) can keep reading it.
struct AppendCursor {
  std::atomic<uint64_t> value{0};
};

struct ShardEngine {
  // Builds the record of `path` over its open log descriptor, which the
  // engine owns from now on: a fresh identity and belt file key, durable end
  // and generations at 0, no data files, not closed, and tier statistics
  // recorded when KORVEL_TIER_STATS says so (read at every build).
  ShardEngine(std::string path, int log_fd);
  // Stops and joins a janitor still in its slot, then closes the log
  // descriptor; the members go in reverse order of declaration.
  ~ShardEngine();
  ShardEngine(const ShardEngine&) = delete;
  ShardEngine& operator=(const ShardEngine&) = delete;

  // What the page readers take of this shard; `belt` overrides the
  // process-wide belt (tests and benchmarks bring their own).
  io::ShardPages pages(belt::Belt* belt = nullptr);

  // The shard's identity, unique in the process and never reused: engines
  // are told apart, ordered and keyed by it, never by their address.
  const uint64_t id;
  // The store path exactly as the caller gave it; every derived file is
  // named by a suffix on it.
  const std::string path;
  // The log opened with O_DIRECT; closed only by the drop.
  const int log_fd;
  // The key of the log's pages on the belt, drawn from a process-wide
  // counter at build.
  const uint64_t belt_file_key;

  // Every byte of the log below it is written and acknowledged.
  std::atomic<uint64_t> durable_end{0};
  // The next log offset an append reserves; durable_end <= append_cursor.
  const std::shared_ptr<AppendCursor> append_cursor_cell;
  std::atomic<uint64_t>& append_cursor;
  // Appends in progress (see ActiveAppend).
  std::atomic<uint64_t> active_appenders{0};
  // Chunk walks and rebuild scans started over this log.
  std::atomic<uint64_t> log_walks{0};
  // The store's partition: shard_index < n_shards.
  uint64_t n_shards = 1;
  uint64_t shard_index = 0;
  // The image's page 0 holds no slot that proves its shard: the partition
  // was taken from its header.
  bool shard_unproven = false;
  // A writable open (it may rebuild and rewrite images).
  bool writable = true;
  // The placement-aware heal is owed (consumed by exchange).
  std::atomic<bool> placement_heal_due{false};
  // A legacy 1-of-1 image opened as a partition: what the janitor rebuilds
  // it into.
  struct PendingPartitionRebuild {
    uint64_t n_shards = 1;
    uint64_t shard_index = 0;
    std::atomic<bool> requested{false};
    // The janitor's own: failed steps in a row and no step before this
    // (steady clock, ns).
    uint64_t failures = 0;
    uint64_t backoff_until_ns = 0;
  } pending_partition_rebuild;
  // Relocated containers recorded stale (the .reloc file and the mask).
  std::atomic<uint64_t> relocations_recorded{0};
  // The .reloc records the relocation image this engine last wrote covers;
  // 0 until it writes one, so the first checkpoint after an open rewrites
  // the image (the one on disk may stand for another log end). Written by
  // checkpoints only.
  std::atomic<uint64_t> reloc_image_records{0};
  // Appends run without the append mutex.
  bool lock_free_append = false;
  // The log carries the grid store marker at offset 0: no janitor, no
  // runway, no partitioning.
  bool holds_grid_runs = false;
  // While the open runs: where its walks to the file's end stop, below the
  // file's end when the log closed clean and bytes no append wrote follow
  // (see clean_tail.hpp). UINT64_MAX once the open is done.
  uint64_t open_data_cap = UINT64_MAX;
  // The armed log runway, if any.
  RunwayCell runway;
  // The running core janitor, if any, and the flags it shares with the
  // janitor control.
  JanitorSlot janitor_slot;
  std::atomic<bool> janitor_alive{false};
  std::atomic<bool> janitor_paused{false};
  // Set when the janitor ended itself after failing relocation steps in a
  // row; cleared by the next spawn.
  std::atomic<bool> janitor_gave_up{false};
  // Relocation steps the janitor started.
  std::atomic<uint64_t> janitor_steps{0};
  // The ID-run plane's upkeep: runs a merge replaced, each with a hold on the
  // snapshot that named them (punched once the hold is the last reference),
  // under the plane mutex (the image build mutex); the once-per-open orphan
  // sweep; the durable end the janitor's merge gate saw last.
  struct PlaneUpkeep {
    struct Retired {
      std::vector<std::pair<uint64_t, uint64_t>> ranges;  // first page, page count
      plane::PlaneSnapshotRef hold;
    };
    std::vector<Retired> retired;
    std::atomic<uint64_t> retired_count{0};
    std::atomic<bool> orphans_punched{false};
    std::atomic<uint64_t> merge_check_end{0};
  } plane_upkeep;
  // The janitor's relocation step sets: the ids drained by this step and by
  // the previous one, under their own mutex.
  struct RelocationSets {
    std::mutex mu;
    std::vector<uint64_t> scratch;
    std::unordered_set<uint64_t> current;
    std::unordered_set<uint64_t> previous;
  } relocation_sets;
  // Run the image refreshes and the ring catch-ups appends hand off;
  // stopped with the janitor.
  HandOffThread image_refresher{"image-refresh"};
  HandOffThread live_applier{"live-apply"};
  // Raised by every adoption of a dense image.
  std::atomic<uint64_t> image_generation{0};
  // Raised by every column store build of a checkpoint.
  std::atomic<uint64_t> checkpoint_generation{0};
  // The store's current data files; empty until an image is attached.
  io::DataFilesSlot data_files;
  io::TierStats tier;
  io::BeltServed belt_served;
  // The store state over the two index maps made at open (the dense slot
  // table and the DeadPlane bitmap): set by shard_engine_build, never
  // replaced.
  std::unique_ptr<ShardStore> store;
  // Sweeps of the comparison and histogram scans that carry a sibling count,
  // running on this shard now.
  std::atomic<uint64_t> sibling_scans_in_flight{0};
  // Set once by the close; a closed engine is still reachable until the drop.
  std::atomic<bool> closed{false};
  // The by-id read path: the warm copies of log pages and the fetch arm,
  // each made on first use.
  io::WarmTableCell warm;
  FetchArmCell fetch_arm;
  // The ids by-id readers were asked for, drained by the janitor's
  // relocation step; off until switched on.
  AccessLog access_log;
  // The pages of the mutex-guarded warm read.
  io::WarmSlots warm_slots;
  // Ids whose pages the belt motors could not look up themselves, read
  // ahead by the shard's next fetch; shared with the motors' requests, which
  // may outlive the engine.
  const std::shared_ptr<motor::FollowOnQueue> readahead_backlog;
  // The objects room's put journal of this log (its sidecar's descriptor),
  // made by the first put that writes the log.
  PutJournalCell put_journal;
  // The graph room's record of this engine (fat-node facts, fat view,
  // adjacency heads); released first at the drop.
  GraphCell graph;
};

// The closed flag and the store path, as the open check of the NIFs reads them.
inline bool engine_closed(const ShardEngine& e) { return e.closed.load(std::memory_order_acquire); }
inline std::string_view engine_store_path(const ShardEngine& e) { return e.path; }

}  // namespace orvane_engine::store
