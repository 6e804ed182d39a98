// Reading a fat-node store: its pages through the batched page reader, the
// rank <-> id lookups of the rank table, the node batches of the traversals
// and the tier statistics of their page visits.
//
// Rank-table pages are read one per call (belt kind 0, depth 1); node,
// overflow and rel pages with belt kind 1. A page absent from a read's answer
// is the caller's to name ("missing from batch"); the lookups answer none
// for it. A RankPages cache keeps the rank-table pages one call has read, so
// a call that maps many ranks reads each page once.
//
// Thread-safety: no shared state beyond the engine (read only), the belt and
// the tier counters (atomic adds).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvane_engine/src/fatnode/fat_format.hpp"
#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/io/page_read.hpp"

namespace orvane_engine::fatnode {

inline constexpr uint8_t kRankKind = 0;
inline constexpr uint8_t kNodeKind = 1;
inline constexpr uint64_t kBatchPages = 1024;

// The queue depth of the traversals' reads: 0 means 256, 1 to 8 mean 8.
inline constexpr uint64_t read_depth_rule(uint64_t batch) { return batch == 0 ? 256 : batch <= 8 ? 8 : batch; }

inline uint64_t node_offset(const FatFacts& f, uint64_t rank) { return f.node_table_base + kSlot * rank; }
inline uint64_t node_page(const FatFacts& f, uint64_t rank) { return page_floor(node_offset(f, rank)); }

// Sorts and deduplicates `pages`, then reads them.
io::IoResult<io::PageMap> read_image_pages(ShardEngine& store, uint8_t kind, std::vector<uint64_t>& pages,
                                           uint64_t depth);

// Rank-table pages read during one call, by page offset.
class RankPages {
 public:
  // The 8 bytes of entry `rank`, or nullptr when its page was not answered.
  io::IoResult<const uint8_t*> entry(ShardEngine& store, uint64_t rank);

 private:
  std::unordered_map<uint64_t, io::PageMap> pages_;
};

// The rank of `id` among the first `n` nodes: without a rank table the id
// itself when below n; with one a binary search.
io::IoResult<std::optional<uint64_t>> image_rank_of_id(ShardEngine& store, const FatFacts& f, uint64_t id, uint64_t n,
                                                       RankPages* cache = nullptr);
// The id of `rank` (the rank itself without a rank table, unchecked).
io::IoResult<std::optional<uint64_t>> image_id_at_rank(ShardEngine& store, const FatFacts& f, uint64_t rank,
                                                       RankPages* cache = nullptr);

// The record of `rank` in a node batch's answer, with the traversals'
// texts: "fatnode: node page missing from batch" (other) and "fatnode:
// torn/invalid node container" (invalid data).
io::IoResult<const uint8_t*> batch_node_record(const io::PageMap& map, const FatFacts& f, uint64_t rank);
// The last page a batch's decode looked up: the ranks of one page follow
// each other, so most records need no lookup in the answer. One per batch
// answer (a memo outlives no map).
struct NodePageMemo {
  uint64_t page = UINT64_MAX;
  const uint8_t* bytes = nullptr;
};
io::IoResult<const uint8_t*> batch_node_record(const io::PageMap& map, const FatFacts& f, uint64_t rank,
                                               NodePageMemo& memo);

// Notes `ranks`, widened to u64, in the store's access log with one
// reservation, when its logging is on: the frontier a walk reads next.
void note_rank_access(ShardEngine& store, std::span<const uint32_t> ranks);

// One task's page visits for the tier statistics: the first visit of a page
// counts as a first touch and claims its slot; a repeat is a hit when the
// slot still holds the page, else a miss that claims it.
//
// A deferred recorder serves a task that runs beside others over pages the
// calling thread counts for the whole pass (its `level` recorder, only read
// while the tasks run): a page the level or the task has already seen counts
// as a repeat at once; a page new to both counts nothing yet and waits until
// the calling thread merges the task, in task order, so a page two tasks
// share counts one first touch, as one pass over them would.
class TierTouch {
 public:
  explicit TierTouch(io::TierStats& tier) : tier_(tier), on_(tier.recording()) {}
  TierTouch(io::TierStats& tier, const TierTouch& level) : tier_(tier), on_(tier.recording()), level_(&level) {}
  void visit(uint64_t page);
  // Counts a deferred task's waiting pages here, in the order it met them.
  void merge(const TierTouch& task);

 private:
  io::TierStats& tier_;
  bool on_;
  const TierTouch* level_ = nullptr;
  std::unordered_set<uint64_t> seen_;
  std::vector<uint64_t> deferred_;
};

// Walks `ranks` in order in batches of at most 1024 distinct node pages;
// each batch's pages are read (ascending, belt kind 1, `depth`) and `fn`
// gets the batch's ranks and the answer. The first read error or error of
// `fn` ends the walk.
template <class Fn>
io::IoStatus for_each_node_batch(ShardEngine& store, const FatFacts& f, std::span<const uint32_t> ranks,
                                 uint64_t depth, Fn&& fn) {
  size_t at = 0;
  std::unordered_set<uint64_t> distinct;
  std::vector<uint64_t> pages;
  while (at < ranks.size()) {
    distinct.clear();
    pages.clear();
    size_t end = at;
    // The previous rank's page is in the set already.
    uint64_t last = UINT64_MAX;
    for (; end < ranks.size(); ++end) {
      const uint64_t p = node_page(f, ranks[end]);
      if (p == last) continue;
      if (distinct.count(p) != 0) {
        last = p;
        continue;
      }
      if (distinct.size() == kBatchPages) break;
      distinct.insert(p);
      pages.push_back(p);
      last = p;
    }
    auto map = read_image_pages(store, kNodeKind, pages, depth);
    if (!map.ok()) return map.error();
    if (io::IoStatus s = fn(ranks.subspan(at, end - at), map.value()); !s.ok()) return s;
    at = end;
  }
  return {};
}

}  // namespace orvane_engine::fatnode
