// Linking new nodes into the k-NN index of each shard, and the approximate
// top-k over indexed shards. A link writes nothing itself: it answers, per
// shard, the entry-set and slot containers to append, in order, with per-id
// refusals and four counts; links of one shard must run in sequence (build,
// append, next build).
//
// Two kinds of id are refused that the container layout cannot hold: node 0,
// whose slot ids are the entry set's own, and ids of 2^60 or more, whose
// slot ids 16·v + 12.. wrap onto another node's.
//
// Thread-safety: one pool task per shard, each owning its build state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/vectors/candidates.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::vectors {

struct KnnLinkCounts {
  uint64_t linked = 0;
  uint64_t rewired = 0;
  uint64_t already = 0;
  uint64_t reads = 0;
};

struct KnnLinkAnswer {
  std::vector<std::vector<uint8_t>> containers;  // one per engine
  KnnLinkCounts counts;
  std::vector<std::pair<uint64_t, std::string>> refusals;
};

base::Result<KnnLinkAnswer> knn_link(std::span<store::ShardEngine* const> engines,
                                     std::span<const std::vector<uint64_t>> ids, uint64_t d,
                                     std::span<store::ShardEngine* const> grid);

struct KnnTopK {
  std::vector<std::vector<Candidate>> lists;  // per query, at most k, nearest first
  uint64_t indexed_shards = 0;
};

base::Result<KnnTopK> knn_top_k(std::span<store::ShardEngine* const> engines, const float* queries, uint64_t count,
                                uint64_t q, uint64_t d, uint64_t k, uint64_t ef,
                                std::span<store::ShardEngine* const> grid);

// The first engine of `grid` that is not a grid store, refused by name.
std::optional<std::string> knn_grid_refusal(std::span<store::ShardEngine* const> grid);

}  // namespace orvane_engine::vectors
