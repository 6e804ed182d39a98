// Exact L2 top-k over the vectors the caller names, per shard: ids that hold
// no float vector are sorted into absent, not-a-vector and tombstoned lists;
// a vector that exists but cannot be judged refuses the whole call.
//
// Thread-safety: any thread; one pool task per shard reads that shard only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/vectors/candidates.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::vectors {

struct L2IdsAnswer {
  std::vector<std::vector<Candidate>> lists;  // per query, at most k, ascending
  std::vector<uint64_t> absent;
  std::vector<uint64_t> not_vector;
  std::vector<uint64_t> tombstoned;
};

// The query block: q·d f32 values, query after query.
struct QueryBlock {
  const float* values = nullptr;
  uint64_t count = 0;
  uint64_t q = 0;
  uint64_t d = 0;
};

// "queries has {} f32 but q*d = {}" when the block is short (q·d computed
// without wrapping).
std::optional<std::string> query_block_refusal(const QueryBlock& queries);

// One shard: its ids judged and scored (vector_run_decode).
base::Result<L2IdsAnswer> vector_run_decode(store::ShardEngine& engine, std::span<const uint64_t> ids,
                                            const QueryBlock& queries, uint64_t k);

base::Result<L2IdsAnswer> top_k_l2_ids(std::span<store::ShardEngine* const> engines, const QueryBlock& queries,
                                       std::span<const std::vector<uint64_t>> ids, uint64_t k);

}  // namespace orvane_engine::vectors
