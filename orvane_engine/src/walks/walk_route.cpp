/*
 * Builds a cut route from its binary form and uses it to split an outgoing cut by node. Callers
 * take the counts from cut_route_count, allocate buffers from them and then run cut_route_fill
 * over the same pairs; both ask node_of and skip the same ids, so the sizes agree. cut_decode
 * reverses the record layout on the receiving side.
 */
#include "orvane_engine/src/walks/walk_route.hpp"

#include <bit>
#include <cstring>

namespace orvane_engine::walks {

// An n of 0 is taken as 1, so apply never divides by zero. For n = 3, mult is (2^64 + 2) / 3; x =
// 5 leaves (2 * 2^64 + 10) / 3 in the low word, and times 3, shifted by 64, that is 2.
ModConsts ModConsts::of(uint64_t n) {
  ModConsts c;
  c.n = n == 0 ? 1 : n;
  c.mask = c.n - 1;
  c.pow2 = std::has_single_bit(c.n);
  c.mult = (c.pow2 || c.n >= (1ull << 32)) ? 0 : UINT64_MAX / c.n + 1;
  return c;
}

base::Result<CutRoute> cut_route_build(std::span<const uint8_t> route, uint64_t nodes, uint64_t partitions) {
  if (route.empty() || route.size() % 4 != 0) {
    return base::error("cut route: " + std::to_string(route.size()) +
                       " bytes is not a non-empty list of u32 disk destinations");
  }
  // The answer holds one cut per node: a node count past the disks would
  // size it by the number alone, and every node of a walk holds a disk.
  if (nodes > route.size() / 4) {
    return base::error("cut route: " + std::to_string(nodes) + " nodes for a route of " +
                       std::to_string(route.size() / 4) + " disks: every node of the walk holds a disk");
  }
  CutRoute r;
  r.dest.resize(route.size() / 4);
  std::memcpy(r.dest.data(), route.data(), route.size());
  for (uint32_t d : r.dest) {
    // Past this test a destination is kNoNode or a valid index, which lets cut_route_count index
    // per_node unchecked.
    if (d != kNoNode && d >= nodes) {
      return base::error("cut route: destination " + std::to_string(d) + " is past the walk's " +
                         std::to_string(nodes) + " nodes");
    }
  }
  r.partitions = ModConsts::of(partitions);
  r.disks = ModConsts::of(r.dest.size());
  r.nodes = nodes;
  return r;
}

CutCounts cut_route_count(const CutRoute& r, std::span<const CutPair> pairs) {
  CutCounts c;
  c.per_node.assign(r.nodes, 0);
  for (const CutPair& p : pairs) {
    const uint32_t node = r.node_of(p.first);
    if (node == kNoNode) {
      ++c.refused;
    } else {
      ++c.per_node[node];
    }
  }
  return c;
}

void cut_route_fill(const CutRoute& r, std::span<const CutPair> pairs, std::span<uint8_t* const> buffers,
                    uint32_t width) {
  // Byte offset of the next record in each node's buffer.
  std::vector<uint64_t> at(buffers.size(), 0);
  for (const CutPair& p : pairs) {
    const uint32_t node = r.node_of(p.first);
    if (node == kNoNode) continue;
    uint8_t* dst = buffers[node] + at[node];
    std::memcpy(dst, &p.first, 8);
    if (width == 12) std::memcpy(dst + 8, &p.second, 4);
    at[node] += width;
  }
}

base::Result<std::vector<CutPair>> cut_decode(std::span<const uint8_t> cut, uint32_t width) {
  // A width of 0 would divide by zero below; as 1 it passes on to the width refusal.
  const uint64_t w = width == 0 ? 1 : width;
  if (cut.size() % w != 0) {
    return base::error("partition_walk_step: an incoming cut of " + std::to_string(cut.size()) +
                       " bytes is not whole " + std::to_string(width) + "-byte records");
  }
  if (width != 8 && width != 12) {
    return base::error("partition_walk_step: a cut record of " + std::to_string(width) + " bytes (only 8 or 12)");
  }
  std::vector<CutPair> out(cut.size() / width);
  for (size_t i = 0; i < out.size(); ++i) {
    std::memcpy(&out[i].first, cut.data() + i * width, 8);
    // Records of 8 bytes carry no level, so it reads as 0.
    out[i].second = 0;
    if (width == 12) std::memcpy(&out[i].second, cut.data() + i * width + 8, 4);
  }
  return out;
}

}  // namespace orvane_engine::walks
