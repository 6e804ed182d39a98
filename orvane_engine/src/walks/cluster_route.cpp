#include "orvane_engine/src/walks/cluster_route.hpp"

#include "orvane_engine/src/walks/walk_route.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace orvane_engine::walks {

base::Result<RoutedIds> cluster_route_ids(std::span<const uint8_t> ids, uint64_t n_shards,
                                          std::span<const uint8_t> shard_dest) {
  const uint64_t n = ids.size() / 8;
  RoutedIds out;
  if (shard_dest.empty()) {
    if (n != 0) {
      return base::error("cluster_route_ids: " + std::to_string(n) +
                         " ids and an empty ShardDest: no destination to route them to");
    }
    return out;
  }
  const uint64_t d = *std::max_element(shard_dest.begin(), shard_dest.end()) + 1ull;
  out.lists.resize(d);
  out.dest.resize(n);
  // One pass records every id's destination and counts them, so each list
  // is sized once; the second pass only copies.
  std::vector<uint64_t> counts(d, 0);
  const ModConsts mod = ModConsts::of(n_shards);  // n_shards 0 sends every id to shard 0, as 1 does
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t id;
    std::memcpy(&id, ids.data() + 8 * i, 8);
    const uint64_t shard = mod.apply(id);
    const uint8_t to = shard < shard_dest.size() ? shard_dest[shard] : 0;
    out.dest[i] = to;
    ++counts[to];
  }
  std::vector<uint8_t*> at(d);
  for (uint64_t k = 0; k < d; ++k) {
    out.lists[k].resize(8 * counts[k]);
    at[k] = out.lists[k].data();
  }
  for (uint64_t i = 0; i < n; ++i) {
    std::memcpy(at[out.dest[i]], ids.data() + 8 * i, 8);
    at[out.dest[i]] += 8;
  }
  return out;
}

base::Result<uint64_t> cluster_scatter_size(uint64_t rows, uint64_t row_bytes,
                                            std::span<const std::span<const uint8_t>> parts) {
  if (row_bytes != 0 && rows > UINT64_MAX / row_bytes) {
    return base::error("cluster_scatter: " + std::to_string(rows) + " rows of " + std::to_string(row_bytes) +
                       " bytes overflow a 64-bit size");
  }
  // A row longer than every part can never be filled: the answer would be
  // zeros sized by the row length alone.
  uint64_t longest = 0;
  for (const std::span<const uint8_t>& p : parts) longest = std::max<uint64_t>(longest, p.size());
  if (rows != 0 && row_bytes > longest) {
    return base::error("cluster_scatter: rows of " + std::to_string(row_bytes) + " bytes, longer than every part (" +
                       std::to_string(longest) + " bytes at most): no row can be filled");
  }
  return rows * row_bytes;
}

void cluster_scatter(std::span<const uint8_t> dest, std::span<const std::span<const uint8_t>> parts,
                     uint64_t row_bytes, uint8_t* out) {
  std::vector<uint64_t> cursor(parts.size(), 0);
  for (uint64_t j = 0; j < dest.size(); ++j) {
    const uint8_t k = dest[j];
    if (k >= parts.size()) continue;
    if (parts[k].size() >= cursor[k] && parts[k].size() - cursor[k] >= row_bytes) {
      std::memcpy(out + j * row_bytes, parts[k].data() + cursor[k], row_bytes);
    }
    cursor[k] += row_bytes;
  }
}

}  // namespace orvane_engine::walks
