// The adjacency heads of a log shard's own fat image ("{}.fat" beside the
// log) and the respill of the log tail the image does not cover yet.
//
// recover_fat runs at every open and scan rebuild: it cuts a respill's torn
// tail past the committed end, finds each rank's newest complete chain of
// adj_head extents (the heads), appends new chains for the ranks that gained
// edges in the log past the covered offset, installs the heads and the
// adj_head state (covered, committed, ranks) in the engine and writes that
// state to the superblock. The image as built is never changed: chains are
// only appended. A tail the respill cannot judge (tombstones, deleted edges,
// an unknown node tombstone count, a destination named twice) is refused;
// the caller then keeps no heads and readers use the log.
//
// Only extents where extents live are taken: the image's overflow region
// and the chains appended after the image as built; and a file tail past the
// committed end is cut only when it holds nothing but extents and pads, so a
// rebuilt image is never cut to an older length.
//
// Thread-safety: runs on the opening thread before the engine is shared;
// the heads slot is written under its lock, the state under its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::graph {

struct AdjHeads {
  std::vector<uint64_t> heads;  // per rank: the first extent of its newest complete chain, 0 for none
  uint64_t ranks = 0;
  uint64_t committed = 0;
  std::atomic<uint8_t> writer{0};
};

struct AdjHeadState {
  uint64_t covered = 0, committed = 0, ranks = 0;
  bool operator==(const AdjHeadState&) const = default;
};

// On failure the engine keeps no heads (the caller zeroes the state).
io::IoStatus recover_fat(store::ShardEngine& engine, uint64_t log_end);

// Appends the chains of the ranks that gained edges in [covered, log_end).
io::IoResult<AdjHeadState> respill(store::ShardEngine& engine, AdjHeadState state, std::vector<uint64_t>& heads,
                                   uint64_t log_end);

// The engine's installed heads, if any.
std::shared_ptr<AdjHeads> adj_heads(store::ShardEngine& engine);

}  // namespace orvane_engine::graph
