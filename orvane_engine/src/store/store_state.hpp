// ShardStore: the in-memory store state of one ShardEngine: the locate
// index over the dense slot table, the DeadPlane, the live index with its
// recent-write ring, the arith image state, the superblock mark and the
// store's counts and flags. Built once by shard_engine_build over the two
// index maps of the open, freed with the engine.
//
// The services the store units call back into (resolution, image adoption,
// the ID-run plane, the live index hooks) are the EngineServices members;
// they reach the engine by reference and never outlive it.
//
// Lock order: append_gate (shared by appends, exclusive for a scan rebuild)
// -> the write state's locks; append_gate -> image_build_mutex -> live_map_lock -> the sparse index lock -> the
// DeadPlane locks. superblock_lock nests inside none of them.
//
// Thread-safety: atomic fields are read without a lock; the rest is guarded
// as each unit says.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "orvane_engine/src/store/fold_state.hpp"
#include "orvane_engine/src/store/column_table.hpp"
#include "orvane_engine/src/store/dead_plane.hpp"
#include "orvane_engine/src/store/log_write_state.hpp"
#include "orvane_engine/src/store/append_mirror.hpp"
#include "orvane_engine/src/store/claim_table.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/image_adopt.hpp"
#include "orvane_engine/src/store/live_index.hpp"
#include "orvane_engine/src/store/slot_repair.hpp"
#include "orvane_engine/src/store/superblock.hpp"

namespace orvane_engine::store {

// The dense slot table holds id 0 only; every other id below the dense
// limit is served by the adopted arith image and the LiveIdMap.
inline constexpr uint64_t kDenseCapacity = 1;
// checkpoint_end before the first checkpoint: never equal to a durable end.
inline constexpr uint64_t kNoCheckpoint = ~uint64_t{0};

struct ShardStore {
  // `ring_size` sizes the RecentWriteRing (RecentWriteRing::size_for_budget).
  ShardStore(ShardEngine& engine, IndexMap dense_map, IndexMap dead_map, uint64_t ring_size);
  ShardStore(const ShardStore&) = delete;
  ShardStore& operator=(const ShardStore&) = delete;

  LocateIndex locate;
  DeadPlane dead;
  ArithImageState image;
  SuperblockMark superblock;
  EngineServices services;
  LiveIndex live;

  // Record containers (non-zero generation) and node tombstones of the
  // store; counts_exact: they include the image's own counts.
  std::atomic<uint64_t> record_count{0};
  std::atomic<uint64_t> tombstone_count{0};
  std::atomic<bool> counts_exact{false};
  // The log offset the adopted image covers, and its largest id.
  std::atomic<uint64_t> image_end{0};
  std::atomic<uint64_t> image_max_id{0};
  // The open left the refresh of the tail it replayed to the refresher: its
  // next run is forced, as the open's own refresh would have been.
  std::atomic<bool> open_refresh_owed{false};
  std::atomic<uint64_t> checkpoint_end{kNoCheckpoint};
  // Log bytes the appends since the open folded into the live state.
  std::atomic<uint64_t> appended_bytes{0};

  std::atomic<bool> holds_edges{false};
  std::atomic<bool> holds_vector_runs{false};
  std::atomic<bool> updated_ids_seen{false};
  std::atomic<bool> image_header_flag{false};
  std::atomic<bool> plane_gate_on{false};
  std::atomic<bool> edge_ids_tracked{false};

  // The append, write ring and durability state; it shares the engine's
  // append cursor and count of active appends.
  std::unique_ptr<LogWriteState> write;
  // The acknowledged appends the image refresh has not folded yet, held so
  // that it need not read them back from the log.
  AppendMirror mirror;
  // Appends hold it shared; the scan rebuild holds it exclusively, so that
  // it never moves the cursor under an append in flight.
  std::shared_mutex append_gate;

  // The three superblock side values (respill watermark, fat image length,
  // colocated watermark) under their own mutex.
  std::mutex side_mutex;
  uint64_t side_values[3] = {0, 0, 0};

  // The registered columns and the column store's figures.
  ColumnState columns;

  // The PREPARE row claims of this engine, built on first use.
  ClaimTable claims;

  // Answers for image slots that failed their read check.
  SlotRepairs slot_repairs;

  // The armed incremental fold: every append folds its batch into it before
  // the batch reaches the live index.
  FoldState fold;
};

// The engine's partition, set in every unit that keeps a copy of it.
void store_set_partition(ShardEngine& engine, uint64_t n_shards, uint64_t shard_index);

}  // namespace orvane_engine::store
