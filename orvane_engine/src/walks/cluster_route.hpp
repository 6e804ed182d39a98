// The byte work of a batch that spans the nodes of a cluster: split ids by
// the node that serves their shard (recording each id's node), and put the
// nodes' fixed-size answer rows back into batch order with that record.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::walks {

struct RoutedIds {
  std::vector<std::vector<uint8_t>> lists;  // u64 ids per destination, batch order
  std::vector<uint8_t> dest;                // destination of every id
};

// Destination of id: shard_dest[id mod n_shards] (0 for every id when
// n_shards is 0; a shard past shard_dest goes to 0). An empty shard_dest
// with ids has no destination to route to: refused.
base::Result<RoutedIds> cluster_route_ids(std::span<const uint8_t> ids, uint64_t n_shards,
                                          std::span<const uint8_t> shard_dest);

// The output size of a scatter, or its refusal when row_bytes x rows
// overflows or when a row is longer than every part (with rows to fill).
base::Result<uint64_t> cluster_scatter_size(uint64_t rows, uint64_t row_bytes,
                                            std::span<const std::span<const uint8_t>> parts);
// Fills `out` (rows x row_bytes, zeroed) from the parts in dest order.
void cluster_scatter(std::span<const uint8_t> dest, std::span<const std::span<const uint8_t>> parts,
                     uint64_t row_bytes, uint8_t* out);

}  // namespace orvane_engine::walks
