// The records a fetch has just read, read once more for the ids their edges
// point to: the next hop of a graph walk, which the belt motors bring onto
// the belt before anyone asks for it.
//
// A node record lies in one 4096-byte log page: its header container (family
// 0x1) and, right after it in the same page, its out-edge containers (family
// 0x2, source id at +16, destination id at +24, an f32 weight at +40 when bit
// 0x02 of the kind is set). Destinations are sorted into three classes by
// weight: plain (unweighted), strong (weight >= 1.0) and weak (weight in
// (0, 1)); a self-loop and a weight that is zero, negative, infinite or NaN
// give nothing.
//
// A chain of read-ahead hops must end: every hop is a step deeper, and no
// hop goes past kChainDepthLimit, whatever the class's hit rate says.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane_engine::motor {

// Read-ahead classes of destinations.
enum DestClass : uint8_t { kPlain = 0, kStrong = 1, kWeak = 2 };
inline constexpr size_t kDestClasses = 3;

// The deepest hop a chain of read-ahead may reach: a batch of a greater
// depth is never made. The first hop a fetch hands over is depth 1.
inline constexpr uint32_t kChainDepthLimit = 8;

struct DestLists {
  std::vector<uint64_t> by_class[kDestClasses];
  size_t total() const noexcept { return by_class[0].size() + by_class[1].size() + by_class[2].size(); }
};

// What one record gave.
enum class Gathered : uint8_t {
  kTargets = 0,    // at least one destination was added
  kNone = 1,       // not a node header, or a header without usable edges
  kCrossing = 2,   // the header is the page's last container or past it
};

// Appends the destinations of the record of `id` whose header lies at
// `position` of the 4096 bytes at `page` to `lists`, stopping as soon as the
// lists together hold `limit` ids. Edges that continue into the next page
// are not followed.
Gathered gather_node_record(const uint8_t* page, uint64_t id, uint64_t position, size_t limit, DestLists& lists);

// The hop after one of depth `depth`, or 0 when that hop would pass the
// limit (no batch is made then).
constexpr uint32_t next_hop(uint32_t depth) noexcept { return depth >= kChainDepthLimit ? 0 : depth + 1; }

// Sorts and removes duplicates.
void sort_unique(std::vector<uint64_t>& ids);

}  // namespace orvane_engine::motor
