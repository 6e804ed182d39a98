// The byte work of a batch that spans the nodes of a cluster: split ids by
// the node that serves their shard (recording each id's node), and put the
// nodes' fixed-size answer rows back into batch order with that record.
//
// Both halves are memory-bound copies of large batches, so they run in
// ranges of ids on the worker pool: a pass that finds each id's destination
// and counts them per range, then a copy in which range r writes each list
// right after what the ranges before it write there. A batch below one
// range's worth runs on the calling thread.
//
// Thread-safety: pure functions of their arguments; the range tasks write
// disjoint bytes and take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::walks {

// An allocator whose resize leaves bytes unwritten: every byte of the route's
// buffers is written by the copy, so a zero fill first would only add a pass
// (and fault the pages in on one thread instead of the range tasks).
template <class T>
struct UninitAlloc : std::allocator<T> {
  using value_type = T;
  UninitAlloc() = default;
  template <class U>
  UninitAlloc(const UninitAlloc<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UninitAlloc<U>;
  };
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    if constexpr (sizeof...(A) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
  }
};
using RouteBytes = std::vector<uint8_t, UninitAlloc<uint8_t>>;

// Where every id goes, and how many ids each range sends to each destination.
struct RoutePlan {
  RouteBytes dest;                                    // destination of every id
  uint64_t n_dest = 0;                                // D
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [first id, end id), consecutive from 0
  std::vector<std::vector<uint64_t>> counts;          // per range: ids per destination
  std::vector<uint64_t> totals;                       // ids per destination over the batch
};

struct RoutedIds {
  std::vector<RouteBytes> lists;  // u64 ids per destination, batch order
  RouteBytes dest;                // destination of every id
};

// Destination of id: shard_dest[id mod n_shards] (0 for every id when
// n_shards is 0; a shard past shard_dest goes to 0). An empty shard_dest
// with ids has no destination to route to: refused.
base::Result<RoutePlan> cluster_route_plan(std::span<const uint8_t> ids, uint64_t n_shards,
                                           std::span<const uint8_t> shard_dest);
// Copies every id to its destination's list. REQUIRES: the plan was made of
// the same ids; lists[k] holds 8 x plan.totals[k] bytes.
void cluster_route_fill(std::span<const uint8_t> ids, const RoutePlan& plan, std::span<uint8_t* const> lists);
// The plan and the fill into lists of their own.
base::Result<RoutedIds> cluster_route_ids(std::span<const uint8_t> ids, uint64_t n_shards,
                                          std::span<const uint8_t> shard_dest);

// The output size of a scatter, or its refusal when row_bytes x rows
// overflows or when a row is longer than every part (with rows to fill).
base::Result<uint64_t> cluster_scatter_size(uint64_t rows, uint64_t row_bytes,
                                            std::span<const std::span<const uint8_t>> parts);
// Fills `out` (rows x row_bytes, zeroed) from the parts in dest order: row j
// takes the next row of part dest[j]; a destination past the parts, or a part
// that has run short, leaves its row as it is.
void cluster_scatter(std::span<const uint8_t> dest, std::span<const std::span<const uint8_t>> parts,
                     uint64_t row_bytes, uint8_t* out);

}  // namespace orvane_engine::walks
