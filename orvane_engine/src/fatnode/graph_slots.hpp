// GraphSlots: what the graph room keeps per engine, in the engine's
// GraphCell. A fat-node store's record is made by its open and says so by
// its kind tag (1), with the image facts the readers use; a log shard's is
// made on first use (kind tag 0) and holds its fat view and, after an open
// that found an image beside the log, its adjacency heads.
//
// The fat view slot is one reader-writer lock over the covered end, the
// installed view and (in a fat-node store) the overlay cache. The lock is
// held only to take or swap a reference, never across a build or a read.
// The heads have a lock of their own.
//
// Thread-safety: kind tag and facts are set before the engine is shared and
// never change; the rest is read and written under the two locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::image {
struct ImageList;
}

// The graph room's adjacency heads, held here by reference only.
namespace orvane_engine::graph {
struct AdjHeads;
}

namespace orvane_engine::fatnode {

using store::ShardEngine;

struct FatView;
struct OverlayCache;

inline constexpr uint8_t kLogShard = 0;
inline constexpr uint8_t kFatNodeStore = 1;

// The header facts of an open fat image.
struct FatFacts {
  uint64_t node_count = 0;
  uint64_t node_table_base = 64;
  bool rank_table = false;
  bool has_rels = false;
  uint64_t overflow_at = 0;
};

struct GraphSlots {
  uint8_t kind_tag = kLogShard;
  FatFacts facts;

  std::shared_mutex slot_lock;
  uint64_t covered_end = 0;
  std::shared_ptr<FatView> view;
  std::shared_ptr<const OverlayCache> overlay;

  std::shared_mutex heads_lock;
  std::shared_ptr<graph::AdjHeads> heads;

  // The attached colocated pack "{log}.coloc", held open, and beside it the
  // log end and edge count recorded by the last attach or build. The end is
  // known only when a build in this process wrote the pack: a pack found at
  // open may predate later appends, so it answers no cached count.
  std::mutex pack_lock;
  std::shared_ptr<const image::ImageList> pack;
  bool pack_end_known = false;
  uint64_t pack_end = 0;
  uint64_t pack_edges = 0;
};

// The engine's record, made (kind tag 0) on first use.
GraphSlots& graph_slots(ShardEngine& engine);

// The engine's fat view when it has one; never makes the record.
std::shared_ptr<FatView> fat_view_peek(const ShardEngine& engine);

// The facts of a fat-node store; nullptr for any other engine.
const FatFacts* fat_store_facts(const ShardEngine& engine);

inline constexpr const char* kNotFatStoreText = "not a fat-node store (open via open_fatnode)";

}  // namespace orvane_engine::fatnode
