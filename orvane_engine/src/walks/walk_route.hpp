// Routes of a partition walk: the partition of an id (P' partitions, a mask
// for powers of two, a multiply-high modulus for ids below 2^32, a division
// beyond), and the cut route that maps partitions to disks (partition mod D)
// and disks to the nodes of the walk, grouping an outgoing cut per node.
//
// Thread-safety: values; the functions are pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::walks {

// The constants of "x mod n" for a fixed n >= 1.
struct ModConsts {
  uint64_t n = 1;
  uint64_t mask = 0;
  uint64_t mult = 0;  // floor((2^64 - 1) / n) + 1, or 0 (power of two, or n >= 2^32)
  bool pow2 = true;
  static ModConsts of(uint64_t n);
  // Inline: the row splits take it twice for every row of a batch.
  uint64_t apply(uint64_t x) const {
    if (pow2) return x & mask;
    if (x < (1ull << 32) && mult != 0) {
      const unsigned __int128 low = static_cast<uint64_t>(x * mult);
      return static_cast<uint64_t>((low * n) >> 64);
    }
    return x % n;
  }
};

inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;

// A cut entry: id, level.
using CutPair = std::pair<uint64_t, uint32_t>;

struct CutRoute {
  std::vector<uint32_t> dest;  // node per disk, or kNoNode
  ModConsts partitions;        // P'
  ModConsts disks;             // D
  uint64_t nodes = 0;
  uint64_t node_of(uint64_t id) const { return dest[disks.apply(partitions.apply(id))]; }
};

// The route binary (u32 per disk), or its refusal texts.
base::Result<CutRoute> cut_route_build(std::span<const uint8_t> route, uint64_t nodes, uint64_t partitions);

// Ids per node, and the ids whose disk has no node.
struct CutCounts {
  std::vector<uint64_t> per_node;
  uint64_t refused = 0;
};
CutCounts cut_route_count(const CutRoute& r, std::span<const CutPair> pairs);
// Writes each pair (id, and the level for width 12) into its node's buffer,
// in pair order. REQUIRES: buffers sized count x width.
void cut_route_fill(const CutRoute& r, std::span<const CutPair> pairs, std::span<uint8_t* const> buffers,
                    uint32_t width);

// The incoming cut as pairs, or the width / whole-record refusals.
base::Result<std::vector<CutPair>> cut_decode(std::span<const uint8_t> cut, uint32_t width);

}  // namespace orvane_engine::walks
