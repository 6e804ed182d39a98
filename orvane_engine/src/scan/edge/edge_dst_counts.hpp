// The edge-destination counts: for one shard and one relation, how many live
// edges point at each destination id (the in-degree per destination).
//
// The log's whole pages below the durable end are read in page ranges on the
// worker pool (edge_log_pass.hpp). Without a tombstone in the log, one pass
// counts every edge of the relation; with tombstones, two more passes collect
// the re-insertions and count only the edges a LiveEdgeMap judges live. Every
// map of the call charges one MemoryAllowance whose cap the caller gives, so
// a shard with too many distinct destinations or tombstones is refused
// instead of exhausting memory.
//
// The charges are those of one task per range, so the ranges' split decides
// the peak and where a refusal falls. A log of a few ranges leaves most
// workers idle, so the ranges are read in pieces, each with its own maps on a
// guard of the same cap, and the allowance is charged afterwards as the
// ranges' maps would have grown: each range's distinct destinations are
// counted from its pieces. Over the same pieces, the judging pass rides on
// the re-creation pass: the sweep's counts are kept and the edges found dead
// are taken back from them, which leaves what the judging pass would count.
// Whatever the pieces cannot tell exactly (a piece the guard refused, a
// refusal in a sweep that met tombstones) is read again by ranges. When the
// cap leaves room for it, the pieces do not count at all: they collect their
// destinations in hash partitions (DstScatter), and the tally counts each
// partition of all pieces at once, in cache, for the same figures. Where
// the store counted a tombstone and the cap also leaves room for them, the
// sweep keeps each edge's ids, version and destination and the node-like
// containers' versions (SweptEdges), so the re-creations and the judging
// are told from them and the log is read once.
//
// A sibling count (sub-shards of one node scanned together) shares the pool
// among the concurrent sibling scans of the engine and lets only the first of
// them hand the belt the group's total as its admission figure.
//
// Thread-safety: any thread; each task writes only its own state, the
// allowance and the engine's sibling counter are atomics.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/scan/edge/live_edge_map.hpp"
#include "orvane_engine/src/scan/scan_allowance.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::scan {

inline constexpr const char* kEdgeCountTag = "edge_count_over_admission";
inline constexpr uint64_t kDstBucketBytes = 34;

// Destination id -> count, open addressing over a power-of-two table at a
// load of at most seven eighths, hashed with the engine's keyed hash.
class DstCountMap {
 public:
  DstCountMap();
  uint64_t size() const { return size_; }
  // The counter of `key`, or nullptr.
  uint64_t* find(uint64_t key);
  // Inserts a key known to be absent.
  void insert(uint64_t key, uint64_t count);
  // Every `stride`-th slot's key (stride >= 1), for a sample of the keys.
  void sample(uint64_t stride, std::vector<uint64_t>& out) const;
  template <class F>
  void for_each(F&& f) const {
    if (has_zero_) f(uint64_t{0}, zero_count_);
    for (const Slot& slot : slots_) {
      if (slot.key != 0) f(slot.key, slot.count);
    }
  }

 private:
  void grow();
  // A key beside its count: one cache line holds both.
  struct Slot {
    uint64_t key;  // 0 marks an empty slot; key 0 is kept apart
    uint64_t count;
  };
  std::vector<Slot> slots_;
  uint64_t mask_;
  uint64_t size_ = 0;
  bool has_zero_ = false;
  uint64_t zero_count_ = 0;
};

// Destinations as a sweep meets them, neither counted nor sorted, in
// partitions by the high bits of their keyed hash. A task's own map over a
// wide log holds hundreds of thousands of keys, met about once each, so
// nearly every count was a miss to memory; appending is a write to one of a
// few hundred open blocks, and a partition of every task is then counted at
// once in a table the core's own cache holds (dst_tally_scattered).
class DstScatter {
 public:
  static constexpr uint64_t kBlockEntries = 512;  // 4 KiB
  static constexpr uint64_t kBlockBytes = kBlockEntries * 8;
  // Blocks are cut from slabs, each as large as all before it (256 KiB to
  // 16 MiB): the pool's tasks grow theirs side by side, and growing a
  // thread's heap a small slab at a time kept them queued on the process's
  // memory map lock. Below the engine's mmap threshold, the slabs come back
  // from the threads' heaps on the next call.
  static constexpr uint64_t kFirstSlabBytes = uint64_t{256} << 10;
  static constexpr uint64_t kLargestSlabBytes = uint64_t{16} << 20;

  // 2^bits partitions (1 <= bits <= 16); the blocks are charged to
  // `allowance` a slab at a time.
  DstScatter(unsigned bits, std::shared_ptr<MemoryAllowance> allowance);
  DstScatter(const DstScatter&) = delete;
  DstScatter& operator=(const DstScatter&) = delete;

  size_t partitions() const { return blocks_.size(); }
  size_t partition_of(uint64_t dst) const { return runtime::KeyedU64Hash{}(dst) >> shift_; }
  void add(uint64_t dst) {
    const size_t p = partition_of(dst);
    Cursor& c = cursors_[p];
    if (c.at == c.end && !next_block(c, p)) return;
    *c.at++ = dst;
  }
  // The allowance refused a slab: what was met after it is not kept.
  bool refused() const { return refused_; }
  uint64_t entries(size_t p) const;
  // The entries of partition p in the order they were added.
  template <class F>
  void for_each(size_t p, F&& f) const {
    const std::vector<uint64_t*>& blocks = blocks_[p];
    for (size_t b = 0; b < blocks.size(); ++b) {
      const uint64_t* end = b + 1 < blocks.size() ? blocks[b] + kBlockEntries : cursors_[p].at;
      for (const uint64_t* e = blocks[b]; e != end; ++e) f(*e);
    }
  }

 private:
  struct Cursor {
    uint64_t* at = nullptr;
    uint64_t* end = nullptr;
  };
  bool next_block(Cursor& c, size_t p);
  unsigned shift_;
  std::vector<Cursor> cursors_;
  std::vector<std::vector<uint64_t*>> blocks_;
  struct Slab {
    std::unique_ptr<uint64_t[]> at;
    uint64_t bytes;
  };
  std::vector<Slab> slabs_;
  uint64_t slab_bytes_ = 0;  // all slabs together
  uint64_t slab_left_ = 0;   // blocks left in the last slab
  bool refused_ = false;
  AllowanceHold hold_;
};

// What liveness needs of each edge a sweep collects (its id, source,
// destination and version) and the versions of the node-like containers it
// meets, so that once the tombstones are known the edges are judged on the
// collection: with tombstones in the log, the re-creations and the judging
// otherwise read the whole log a second time, and on a wide log that read
// cost more than the first. Kept in slabs like DstScatter's, each charged to
// `allowance`; a refused slab, or a container past what a version packs
// (offsets of 64-byte containers below 2^38), ends the collection, and the
// call reads the log again instead.
class SweptEdges {
 public:
  struct Edge {
    uint64_t id;
    uint64_t source;
    uint64_t dst;
    uint64_t version;  // generation << 32 | offset / 64
  };
  struct Node {
    uint64_t id;
    uint64_t version;
  };
  static constexpr uint64_t kEdgeBytes = sizeof(Edge);
  static constexpr uint64_t kFirstSlabBytes = uint64_t{256} << 10;
  static constexpr uint64_t kLargestSlabBytes = uint64_t{16} << 20;
  static constexpr uint64_t kEndLimit = uint64_t{1} << 38;

  explicit SweptEdges(std::shared_ptr<MemoryAllowance> allowance) : hold_(std::move(allowance)) {}
  SweptEdges(const SweptEdges&) = delete;
  SweptEdges& operator=(const SweptEdges&) = delete;

  void add_edge(uint64_t id, uint64_t source, uint64_t dst, uint32_t generation, uint64_t offset) {
    if (edges_.at == edges_.end && !next_slab(edges_)) return;
    if (!packs(offset)) return;
    *edges_.at++ = Edge{id, source, dst, pack(generation, offset)};
  }
  void add_node(uint64_t id, uint32_t generation, uint64_t offset) {
    if (nodes_.at == nodes_.end && !next_slab(nodes_)) return;
    if (!packs(offset)) return;
    *nodes_.at++ = Node{id, pack(generation, offset)};
  }
  // Something was not kept: the collection cannot judge the log.
  bool refused() const { return refused_; }
  uint64_t charged_bytes() const { return hold_.charged(); }
  static IdVersion version_of(uint64_t packed) {
    return IdVersion{static_cast<uint32_t>(packed >> 32), (packed & 0xFFFFFFFFu) * 64};
  }
  // In the order they were met.
  template <class F>
  void for_each_edge(F&& f) const {
    edges_.for_each(f);
  }
  template <class F>
  void for_each_node(F&& f) const {
    nodes_.for_each(f);
  }

 private:
  template <class T>
  struct Slabs {
    std::vector<std::unique_ptr<T[]>> slabs;
    std::vector<size_t> counts;  // entries of each slab but the last
    T* at = nullptr;
    T* end = nullptr;
    uint64_t bytes = 0;
    template <class F>
    void for_each(F& f) const {
      for (size_t s = 0; s < slabs.size(); ++s) {
        const T* first = slabs[s].get();
        const T* last = s + 1 < slabs.size() ? first + counts[s] : at;
        for (const T* e = first; e != last; ++e) f(*e);
      }
    }
  };
  bool packs(uint64_t offset) {
    if ((offset & 63) == 0 && offset < kEndLimit) return true;
    refused_ = true;
    return false;
  }
  static uint64_t pack(uint32_t generation, uint64_t offset) { return uint64_t{generation} << 32 | offset / 64; }
  template <class T>
  bool next_slab(Slabs<T>& s) {
    if (refused_) return false;
    const uint64_t bytes = std::clamp(s.bytes, kFirstSlabBytes, kLargestSlabBytes);
    const uint64_t target = hold_.charged() + bytes;
    if (!hold_.charge(target, "the edges collected at " + std::to_string(target) + " B").ok()) {
      refused_ = true;
      return false;
    }
    if (!s.slabs.empty()) s.counts.push_back(static_cast<size_t>(s.at - s.slabs.back().get()));
    // Not zeroed: only what was added is ever read.
    s.slabs.emplace_back(new T[bytes / sizeof(T)]);
    s.at = s.slabs.back().get();
    s.end = s.at + bytes / sizeof(T);
    s.bytes += bytes;
    return true;
  }
  Slabs<Edge> edges_;
  Slabs<Node> nodes_;
  bool refused_ = false;
  AllowanceHold hold_;
};

// The state of one task of the sweep and judging passes, and of the total.
class EdgeDstCountTask {
 public:
  explicit EdgeDstCountTask(std::shared_ptr<MemoryAllowance> allowance);

  // edge_count_map_add: adds `count` to the destination's counter. A new
  // destination first charges 34 bytes per bucket of its table; a refusal
  // ("the live edge count's map at {n} distinct dsts") goes into `error`,
  // after which the task counts nothing more.
  void add(uint64_t dst, uint64_t count);
  const DstCountMap& counts() const { return counts_; }
  // Takes back `count` edges counted for `dst` (it must hold them); a key
  // left at 0 stays in the map, and the tallies skip it. A collecting task
  // notes them for its tally (taken_back).
  void subtract(uint64_t dst, uint64_t count);
  const std::vector<uint64_t>& taken_back() const { return taken_back_; }
  // Hands the counts over, leaving an empty map; what the task charged stays
  // charged until the task is destroyed.
  DstCountMap take_counts() { return std::exchange(counts_, DstCountMap{}); }
  uint64_t charged_bytes() const { return hold_.charged(); }

  std::optional<io_conveyor::IoError> error;
  std::optional<io_conveyor::IoError> read_error;
  // The sweep's tombstones (the sweep pass only).
  std::optional<LiveEdgeMap> tombs;
  // Present: the sweep collects its destinations here instead of counting
  // them (dst_tally_scattered counts them).
  std::optional<DstScatter> scatter;
  // Present: the sweep also keeps what judging its edges needs.
  std::optional<SweptEdges> swept;

 private:
  DstCountMap counts_;
  AllowanceHold hold_;
  std::vector<uint64_t> taken_back_;  // one destination an edge
};

struct EdgeDstAnswer {
  // (destination, count), ascending by destination.
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  // passes, bytes scanned, total count, destinations, tombstoned ids, the
  // allowance's peak, then the nanoseconds of the three passes.
  std::array<uint64_t, 9> stats{};
};

// The final merge: the tasks' counts added into one total as a single
// thread adding them in task order would, each task given back as soon as
// it is added in. Answers the first task error, or the total's refusal (the
// same text, at the same step), else the pairs ascending by destination;
// the allowance sees the same charges and releases, so its peak is the same.
// dst_counts_merge spreads the work over `workers` pool threads (range
// partitions of the destinations, each counted and sorted by one thread)
// and charges the allowance afterwards as the one-thread merge would have;
// dst_counts_merge_serial is that one-thread merge.
io_conveyor::IoResult<std::vector<std::pair<uint64_t, uint64_t>>> dst_counts_merge(
    std::vector<std::unique_ptr<EdgeDstCountTask>>& tasks, const std::shared_ptr<MemoryAllowance>& allowance,
    uint64_t workers);
io_conveyor::IoResult<std::vector<std::pair<uint64_t, uint64_t>>> dst_counts_merge_serial(
    std::vector<std::unique_ptr<EdgeDstCountTask>>& tasks, const std::shared_ptr<MemoryAllowance>& allowance);

// Charges `hold` as a destination map growing from `from` to `to` distinct
// keys charges it, step by step; the first refusal is the answer.
std::optional<io_conveyor::IoError> charge_dst_growth(AllowanceHold& hold, uint64_t from, uint64_t to);

// The tasks' maps tallied in groups of consecutive tasks (group g is the
// tasks before group_ends[g] and from group_ends[g - 1] on): for each task
// the keys no earlier task held (fresh), for each group the keys any of its
// tasks held (group_distinct), and, when asked, the summed pairs ascending by
// destination. The maps are taken out of the tasks; their charges stay.
struct DstTally {
  std::vector<uint64_t> fresh;
  std::vector<uint64_t> group_distinct;
  // dst_tally_scattered with edges taken back: each group's distinct keys
  // as collected, before the taking back.
  std::vector<uint64_t> swept_distinct;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
};
// keep_maps: the maps are read in place and left to the tasks. Keys counted
// 0 are skipped.
DstTally dst_tally(std::vector<std::unique_ptr<EdgeDstCountTask>>& tasks, const std::vector<size_t>& group_ends,
                   uint64_t workers, bool want_pairs, bool keep_maps = false);
// The same tally over scattered sweeps, one per task, all of one partition
// count. taken, when not empty, holds for each task the destinations of
// edges taken back from what it collected (one entry an edge, each collected
// by that task): the tally is then that of the maps the edges left behind,
// keys counted 0 skipped, and swept_distinct is group_distinct of the
// collections as they were.
DstTally dst_tally_scattered(const std::vector<const DstScatter*>& tasks, const std::vector<size_t>& group_ends,
                             uint64_t workers, const std::vector<const std::vector<uint64_t>*>& taken = {},
                             bool want_pairs = true);
// The one-thread merge's charges of its total, group by group in order,
// release(g) called once group g is in (an error it answers ends the
// replay); the total's refusal is the answer.
using GroupStep = std::function<std::optional<io_conveyor::IoError>(size_t)>;
io_conveyor::IoStatus dst_total_replay(const DstTally& tally, const std::vector<size_t>& group_ends,
                                       const std::shared_ptr<MemoryAllowance>& allowance, const GroupStep& release);

// width: the most tasks a pass may use (the pool width, or 1); cap: the bytes
// the maps may hold together; siblings: 0, or the sub-shards scanned together
// (above 65536 panics). Errors: a read error, the allowance refusal (its
// text begins with edge_count_over_admission), the FAT-TOMB refusal.
// piece_mib: when the passes' ranges leave workers idle, the log is read in
// equal shares of at least this many MiB, a task each, cut into parts at the
// range borders (log_pass_plan), every part with its own map; the answer,
// the peak and every refusal are those of the ranges read one task each in
// range order. 0: the ranges only.
// one_read: over pieces, where the cap leaves room, the sweep keeps what
// judging its edges needs, so a log with tombstones is read once; false
// reads it again for the re-creations and the judging (the same answer).
inline constexpr uint64_t kEdgeCountPieceMiB = 4;
io_conveyor::IoResult<EdgeDstAnswer> edge_dst_counts(store::ShardEngine& engine, uint64_t rel, uint64_t width, uint64_t cap,
                                        uint64_t siblings, uint64_t piece_mib = kEdgeCountPieceMiB,
                                        bool one_read = true);

}  // namespace orvane_engine::scan
