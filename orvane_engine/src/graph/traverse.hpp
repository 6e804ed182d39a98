// Level-synchronous traversals (breadth first) over a fat-node store.
//
// traverse_fatnode seeds a rank range and/or node ids, then runs level by
// level: the frontier is split into buckets by node page (so each node page
// is read by one task per level), one task per bucket reads its records in
// batches of at most 1024 distinct pages on the worker pool, and the calling
// thread merges the parts in bucket order, marks the candidates in its
// visited bitmap and follows the level's overflow extents in one batch.
// Every rank is read at most once.
//
// Totals: live counts visited nodes whose flags bit 0 is clear; edges counts
// the out-edge entries examined on expanded levels (destinations at or above
// the node count count but are not followed); fold is per bucket
// rotl1(fold ^ low byte of the record's u32 at 8), XORed over the buckets,
// so it depends on the bucket count (the pool width).
//
// Thread-safety: the store is only read; the bitmap and lists belong to the
// call. Any failure ends the traversal with no partial answer.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::graph {

struct TraverseParams {
  uint64_t lo = 0, hi = 0;   // seed ranks [lo, min(hi, N))
  uint32_t max_levels = 0;   // edges are followed from levels below it
  bool touch = false;        // compute the fold
  bool collect = false;      // keep the reached ranks
  uint64_t batch = 0;        // read depth: 0 -> 256, 1..8 -> 8; shared by the tasks reading at once
  std::span<const uint64_t> seed_ids;
  uint64_t buckets = 0;      // 0: the pool width
};

struct FatTraversalResult {
  std::vector<uint64_t> reached;
  uint64_t fold = 0, live = 0, edges = 0;
  std::vector<uint64_t> per_level;
};

struct ColdTotals {
  uint64_t fold = 0, live = 0, edges = 0;
  bool operator==(const ColdTotals&) const = default;
};

io::IoResult<FatTraversalResult> traverse_fatnode(store::ShardEngine& store, const TraverseParams& p);

io::IoResult<ColdTotals> traverse_fatnode_cold(store::ShardEngine& store, uint64_t lo, uint64_t hi, uint32_t max_levels,
                                               uint64_t batch);
io::IoResult<ColdTotals> traverse_fatnode_cold_seeds(store::ShardEngine& store, std::span<const uint64_t> ids,
                                                     uint32_t max_levels, uint64_t batch);
// The reached ranks, ascending and without duplicates.
io::IoResult<std::vector<uint64_t>> reachable_fatnode(store::ShardEngine& store, uint64_t lo, uint64_t hi,
                                                      uint32_t max_levels, uint64_t batch);
io::IoResult<std::vector<uint64_t>> reachable_fatnode_seeds(store::ShardEngine& store, std::span<const uint64_t> ids,
                                                            uint32_t max_levels, uint64_t batch);

inline constexpr const char* kFatWalkPanicked = "fat walk panicked";

// One cold traversal per range, on at most `threads` threads (0: the pool
// width), answers in range order; the first failing range in order is the
// error, a range whose traversal threw fails with "fat walk panicked".
io::IoResult<std::vector<ColdTotals>> traverse_fatnode_cold_multi(store::ShardEngine& store,
                                                                  std::span<const std::pair<uint64_t, uint64_t>> ranges,
                                                                  uint32_t max_levels, uint64_t batch,
                                                                  uint64_t threads = 0);

struct LogWalkAnswer {
  uint64_t live = 0, edges = 0;
  uint32_t max_levels = 0;
  uint64_t d = 0;           // index of the last non-zero level count
  int64_t levels = 0;       // d + 1 when the frontier ran dry, -1 when cut, 0 when nothing counted
  std::vector<uint64_t> per_level;  // cut after the last non-zero count
};

// The traversal over the shard's fat view from seed ids, touch on.
io::IoResult<LogWalkAnswer> walk_log_batched(store::ShardEngine& shard, std::span<const uint64_t> ids,
                                             uint32_t max_levels, uint64_t batch);
// The cut and the level figure of a per-level list.
LogWalkAnswer log_walk_answer(const FatTraversalResult& r, uint32_t max_levels);

}  // namespace orvane_engine::graph
