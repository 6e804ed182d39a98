#include "orvane_engine/src/shard/column_route.hpp"

namespace orvane_engine::shard {

// The column store is not wired in yet: every question goes to the live path.

std::optional<IoResult<uint64_t>> column_route_count_cmp(ShardEngine&, uint8_t, uint64_t, uint64_t) {
  return std::nullopt;
}

std::optional<IoResult<SumCmpAnswer>> column_route_sum_cmp(ShardEngine&, uint8_t, uint64_t, uint64_t) {
  return std::nullopt;
}

std::optional<IoResult<std::vector<uint64_t>>> column_route_histogram(ShardEngine&, uint64_t, uint64_t) {
  return std::nullopt;
}

}  // namespace orvane_engine::shard
