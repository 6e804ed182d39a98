// Level expansion for the partition walks: one chunk of a frontier's ranks
// of one fat-node store expanded on the worker pool. Every destination of a
// node (inline, or from its overflow extent) goes to the walk's placement,
// which marks it visited and queues it in the next level's frontier of the
// image that owns it, or sets its id aside for another node.
//
// WalkRoute and FrontierSink are the narrow interface through which the
// partition walks (a higher room) install their placement and frontier runs:
// a route owns its expansion width and its placement rule; buckets gather
// queued ranks in pages of up to 1023 ranks per image and hand them to that
// image's frontier run (its sink) when a page fills and when finished.
// Every task has its own buckets, rank-table page cache and tier recorder;
// overflow tasks defer their first page touches to the calling thread's
// merge, so the tier counts do not depend on how the items were split.
//
// Tasks and their answers are merged in task order, so the out ids, the
// counts and the queued ranks (as sets) do not depend on scheduling.
//
// Thread-safety: each task owns its ranks, pages, buckets and lists; shared
// are the walk's visited marks (atomic test-and-set in the route), the run
// states (locked) and the store's tier counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "orvane_engine/src/fatnode/fat_read.hpp"
#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::graph {

inline constexpr uint32_t kBucketPageRanks = 1023;

// Where the pages of one image go when the walk keeps the frontier itself
// (budgets, run files, range buckets): a full page is handed over as soon as
// it fills, a partial one at the finish. Installed by the walks room.
class FrontierSink {
 public:
  virtual ~FrontierSink() = default;
  virtual io::IoStatus handover(std::vector<uint32_t>&& page) = 0;
};

// The next level's frontier of one image, as pages of ranks; with a sink the
// pages pass through to it instead of collecting here.
struct FrontierRunState {
  std::mutex mu;
  std::vector<std::vector<uint32_t>> pages;
  FrontierSink* sink = nullptr;
};

class FrontierBuckets {
 public:
  explicit FrontierBuckets(std::span<FrontierRunState> states) : states_(states), current_(states.size()) {}
  void push(size_t image, uint32_t rank);
  // Hands every page to its image's run state; the buckets are empty after.
  io::IoStatus finish();

 private:
  std::span<FrontierRunState> states_;
  std::vector<std::vector<uint32_t>> current_;
  std::vector<std::pair<size_t, std::vector<uint32_t>>> full_;
  std::optional<io::IoError> first_error_;
};

class WalkRoute {
 public:
  explicit WalkRoute(uint64_t width) : expansion_width(width) {}
  virtual ~WalkRoute() = default;
  // Places destination rank `r` of `store`: queued (and `queued` raised),
  // appended to `out_ids`, or dropped. An error drops the destination.
  // `rank_pages` is the calling task's cache of rank-table pages, so a task
  // reads each page of the table once however many destinations it maps.
  virtual io::IoStatus place(uint32_t r, store::ShardEngine& store, const fatnode::FatFacts& f, uint64_t& queued,
                             FrontierBuckets& buckets, std::vector<uint64_t>& out_ids,
                             fatnode::RankPages& rank_pages) = 0;
  const uint64_t expansion_width;
};

struct LevelExpansion {
  uint64_t entries = 0;  // inline edges plus overflow entries read
  uint64_t queued = 0;   // destination ranks newly queued
  std::vector<uint64_t> out_ids;
};

io::IoResult<LevelExpansion> fat_expand_level(store::ShardEngine& store,
                                              std::span<const std::span<const uint32_t>> chunk, uint64_t depth,
                                              WalkRoute& route, std::span<FrontierRunState> states,
                                              uint64_t pool_width = 0);

// The ids of the chunk's ranks whose records have live edges, ascending.
io::IoResult<std::vector<uint64_t>> fatnode_read_nodes(store::ShardEngine& store,
                                                       std::span<const std::span<const uint32_t>> chunk,
                                                       uint64_t depth);

// The node task count for `ranks` at pool width p and expansion width w.
uint64_t expand_node_tasks(std::span<const uint32_t> ranks, uint64_t p, uint64_t w);

// The overflow split of items of `degrees`: the task boundaries (b0 = 0 ..
// bm = I, empty when the calling thread expands them) and each task's page
// cap.
struct OverflowSplit {
  std::vector<size_t> bounds;
  uint64_t page_cap = 8192;
};
OverflowSplit expand_overflow_split(std::span<const uint32_t> degrees, uint64_t p, uint64_t w);

}  // namespace orvane_engine::graph
