// Out-edges with the log overlay: a fat image's out-edges answered as if the
// image were rebuilt now, from the image plus what its source logs recorded
// past each prefix end (new edges, edge tombstones, forgets, re-inserts),
// folded incrementally into the store's overlay cache.
//
// Each call folds what the logs gained since the last call, publishes the
// new cache in the store, and answers from the image and every segment. A
// cap bounds the cache: past it the call answers over_cap instead of rows.
// Process-wide counters record the answers (shard_fat_overlay_counters/0).
//
// Thread-safety: the slot lock is taken only inside the cache steps; the
// page reads and the merges run without a lock; the counters are atomic.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_engine/src/graph/out_edges.hpp"

namespace orvane_engine::graph {

struct OverlayAnswer {
  enum class Head : uint8_t { kOverlaid, kOverCap, kInvalid };
  Head head = Head::kOverlaid;
  uint64_t a = 0, b = 0;  // overlaid: folded, held; over_cap: bytes, cap
  std::string text;       // invalid
  std::vector<SrcEdges> rows;
};

io::IoResult<OverlayAnswer> out_edges_overlaid(store::ShardEngine& store,
                                               std::span<const std::pair<uint64_t, store::ShardEngine*>> logs,
                                               uint64_t n_shards, std::span<const OutEdgesSrc> srcs, uint64_t limit,
                                               bool with_rels, uint64_t cap);

// overlay_answers, overlay_bytes_folded, overlay_over_cap, overlay_refusals,
// overlay_rel_refusals.
std::array<uint64_t, 5> fat_overlay_counters();

// Keeps the last occurrence of each (dst, rel) pair, the kept entries in
// list order; answers how many were removed.
uint64_t fat_overlay_argsort(std::vector<uint64_t>& dsts, std::vector<uint64_t>& rels);

}  // namespace orvane_engine::graph
