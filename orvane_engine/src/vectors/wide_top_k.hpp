// Exact k nearest wide vectors of a grid store by squared L2 distance: over
// every vector of the store (a sweep of each engine's log, verified against
// the live runs afterwards), or over a caller's list of candidate ids (read
// through the grid read, as many reads as the read seam asks for).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvane_engine/src/grid/header_read.hpp"
#include "orvane_engine/src/vectors/candidates.hpp"

namespace orvane_engine::vectors {

struct WideTopK {
  std::vector<std::vector<Candidate>> lists;  // one per query, ascending
  uint64_t compared = 0, other_dims = 0, other_form = 0, bytes_read = 0, verified = 0;
};

// Refusals are texts (the caller answers them as {error, Text}).
base::Outcome<WideTopK, std::string> owned_grid_top_k_l2(std::span<store::ShardEngine* const> engines,
                                                         std::span<const uint8_t> queries, uint64_t q, uint64_t d,
                                                         uint64_t k);

struct WideTopKIds {
  std::vector<std::vector<Candidate>> lists;
  std::vector<uint64_t> gone, other_dims, not_vector;
};

base::Outcome<WideTopKIds, std::string> owned_grid_top_k_l2_ids(std::span<store::ShardEngine* const> engines,
                                                                std::span<const uint8_t> queries, uint64_t q,
                                                                uint64_t d, std::span<const uint8_t> ids, uint64_t k,
                                                                uint64_t read_seam);

}  // namespace orvane_engine::vectors
