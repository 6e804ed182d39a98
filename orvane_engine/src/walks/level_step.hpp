// One level of a partition walk on one node: merge the ids other nodes sent
// for the level, keep the visited state within the node's budget, expand
// every image's frontier (image arms, or one image after another), record
// what the expansion reached, read the next level ahead and answer the ids
// owned by other nodes as the outgoing cut of the next level.
//
// A failure once the level has been consumed (its frontier runs gone, its
// marks made) is latched in the walk: every later step and collection
// answers it, since the walk can no longer be complete. The budget refusals
// before the expansion leave the level in place and may be retried.
//
// Thread-safety: REQUIRES the walk's lock held for the whole step.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/walks/walk_state.hpp"

namespace orvane_engine::walks {

struct StepAnswer {
  std::vector<CutPair> out;  // sorted by (id, level)
  uint64_t visited = 0;      // ids newly marked since the previous step answered
  uint64_t edges = 0;        // edges followed since then
  bool more = false;
};

base::Result<StepAnswer> partition_walk_step(WalkState& w, uint32_t level, std::span<const CutPair> incoming,
                                             uint64_t depth);

// The outgoing cut counted per node of the route. Ids bound for a disk no
// node holds are refused, and the refusal is latched like any failure that
// loses a consumed level's ids.
base::Result<CutCounts> walk_cut_counts(WalkState& w, const CutRoute& route, std::span<const CutPair> out);

// The arm share of a level: 1 under the scheduler flag, else
// max(1, W / (max(1, live walks) x max(1, active images))).
uint64_t walk_arm_share(bool sched_flag, uint64_t width, uint64_t live, uint64_t active);
// Whether a level runs on image arms.
bool walk_use_arms(uint64_t share, uint64_t width, std::span<const uint64_t> item_ranks);

}  // namespace orvane_engine::walks
