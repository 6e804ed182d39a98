// The walks room: partition walks over fat images spread on disks and nodes:
// walk state and budgets, routes and cuts, the level step, frontier runs and
// their files, the next level's read-ahead, the node-local drive, and the disk
// of a container row with the split by disk. A walk's visited state and
// answers are admitted against the node's byte budget before they are held
// (walk_budget.hpp). Callers: dravik's walk NIFs, the ingest (the striped split
// of an edge list) and benchmarks.
//
// One partition walk's state on one node: its images and the partitions
// they own, what it visited, each pending level's frontier runs, the absent
// and collected ids, the level counts and the memory it was admitted.
//
// A walk is created (admitted against the node's walk budget, its seeds
// placed as the frontier of their levels), stepped level by level
// (level_step.hpp), collected and finished. Finishing releases everything the
// walk holds in the node totals; dropping a walk finishes it.
//
// A dense walk (ids packed below 64 x ranks + 2^20) keeps one id set for all
// images: a sharded small set first, a flat id bitmap once that is cheaper.
// Rank bitmaps mark the ranks of the other images.
//
// Thread-safety: a WalkState is used under its owner's lock; during a level
// the expansion shares the bitmaps (atomic fetch-or) and the small set
// (locked per shard) with pool tasks and image arms.
#pragma once

#include <atomic>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/src/poison_lock.hpp"
#include "base/src/result.hpp"
#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/walks/frontier_run.hpp"
#include "orvane_engine/src/walks/walk_route.hpp"

namespace orvane_engine::walks {

using store::ShardEngine;

struct WalkImage {
  ShardEngine* store = nullptr;
  fatnode::FatFacts facts;
  uint64_t ranks = 0;      // node count
  bool identity = true;    // rank equals id (no rank table)
  std::string path, dir;
};

// The dense walk's set of visited ids before its switch to the id bitmap.
class VisitedSmallSet {
 public:
  VisitedSmallSet(uint64_t width, uint64_t cap);
  // Whether the id was new. A table that grows charges its growth to the
  // node; growth the node refuses is kept as refused (the insert succeeds).
  bool insert(uint64_t id);
  uint64_t ids() const;
  // Every id held.
  template <class Fn>
  void for_each(Fn&& fn) const;
  uint64_t initial_bytes() const { return 128 * shards_.size(); }
  uint64_t bytes() const { return bytes_.load(); }
  uint64_t charged() const { return charged_.load(); }
  uint64_t refused() const { return refused_.load(); }

 private:
  struct Shard {
    mutable base::PoisonMutex mu{"visited small set"};
    std::vector<uint64_t> slots = std::vector<uint64_t>(16, 0);
    uint64_t count = 0;
  };
  std::vector<Shard> shards_;
  uint64_t mask_;
  uint64_t cap_;
  std::atomic<uint64_t> bytes_, charged_{0}, refused_{0};
};

using LevelRuns = std::vector<std::unique_ptr<FrontierRun>>;

struct WalkArgs {
  std::vector<ShardEngine*> images;   // distinct, in first-appearance order
  std::vector<uint64_t> position_image;  // image index of every list position
  std::vector<uint64_t> shard_gs;        // partition of every list position
  uint64_t partitions = 1;
  uint32_t max_level = 0;
  std::vector<CutPair> seeds;
};

// The image of each partition that a list position names, -1 for every
// other partition. The partition count is the caller's number: up to
// kDensePartitions partitions the table is an array, above it only the named
// partitions are kept (sorted), so the count alone never sizes memory.
class PartitionTable {
 public:
  static constexpr uint64_t kDensePartitions = uint64_t{1} << 16;

  PartitionTable() = default;
  // A later position naming the same partition wins; positions naming a
  // partition at or past `partitions` are left out.
  PartitionTable(uint64_t partitions, std::span<const uint64_t> shard_gs, std::span<const uint64_t> position_image);

  uint64_t size() const { return partitions_; }
  int32_t operator[](uint64_t p) const;

 private:
  uint64_t partitions_ = 0;
  std::vector<int32_t> dense_;
  std::vector<std::pair<uint64_t, int32_t>> named_;  // by partition, one entry each
};

struct WalkState {
  WalkState() = default;
  WalkState(const WalkState&) = delete;
  ~WalkState();

  std::vector<WalkImage> images;
  PartitionTable table;
  ModConsts part;
  std::vector<std::vector<std::atomic<uint64_t>>> rank_bits;
  std::vector<std::atomic<uint64_t>> id_bits;
  uint64_t id_words = 0;
  std::unique_ptr<VisitedSmallSet> small;
  std::unordered_set<uint64_t> sent, absent;
  std::map<uint32_t, LevelRuns> levels;
  std::map<uint32_t, uint64_t> absent_counts;
  std::map<uint32_t, std::vector<uint64_t>> collected_map;
  std::vector<uint64_t> collected;
  std::vector<uint64_t> level_counts;
  uint64_t max_id = 0;
  uint64_t walk_id = 0;
  uint64_t width = 1;
  uint64_t visited_cap = 0, walk_pool = 0, visited_bytes = 0, expansion_bytes = 0, cut_cap = 0, cut_in_cap = 0,
           node_memory = 0, live_walks = 0;
  uint64_t charge = 0, chunk_charge = 0, growth_charge = 0;
  uint64_t visits = 0, edges = 0, last_visits = 0, last_edges = 0;
  uint32_t max_level = 0;
  bool dense = false, released = false, collect_on = false, sched_flag = false;
  // The first failure that left a level consumed: every later step and
  // collection answers it, so an incomplete walk is never reported whole.
  std::optional<std::string> failed;
};

// Creates and admits a walk, its seeds placed. `label` names the caller in
// the image refusals ("partition_walk_new", "partition_walk_local").
base::Result<std::unique_ptr<WalkState>> partition_walk_new(const WalkArgs& args);

// The image refusals of a walk's image list, before anything is made.
base::Status walk_images_check(std::string_view label, std::span<ShardEngine* const> distinct, size_t positions,
                               size_t shard_gs);

// Marks an id that arrives as a seed or by a cut: the (image, rank) to push
// when it is newly marked on its owning image.
std::optional<std::pair<uint64_t, uint32_t>> walk_mark_id(WalkState& w, uint64_t id, uint32_t level);
// Records a reached id its owning image does not hold.
void walk_mark_absent(WalkState& w, uint64_t id, uint32_t level);
// Tests and sets an id in the dense walk's id set: whether it was new.
bool walk_id_set_insert(WalkState& w, uint64_t id);
bool walk_rank_set_insert(WalkState& w, uint64_t image, uint64_t rank);

// The frontier runs of level L: taken out of the level map, else made.
LevelRuns walk_frontier_states(WalkState& w, uint32_t level);
// Places pairs at `level` through a staging over its runs and files the runs
// back under the level; the staging's failure text.
base::Status walk_place(WalkState& w, uint32_t level, std::span<const CutPair> pairs);

// Releases the walk once (second and later calls do nothing).
void partition_walk_finish(WalkState& w);
// The collected answer, moved out.
base::Result<std::vector<uint64_t>> take_collected(WalkState& w);
// walk pool, visited bytes, expansion bytes, cut cap, incoming cut cap, node
// memory, live walks at creation.
std::array<uint64_t, 7> walk_budget_figures(const WalkState& w);
// The refusal of an incoming cut over the cap (counted).
std::string walk_refuse_incoming(const WalkState& w, uint32_t level, uint64_t ids, uint64_t declared);
// Admits ids into the collected answer (8 B each).
base::Status walk_collect_admit(WalkState& w, std::vector<uint64_t>&& ids);

// The process's SNH gate: 0 off, 1 open, 2 dirty.
uint32_t walk_snh_gate();
// Sets min(m, 2) and answers the previous value.
uint32_t walk_snh_set(uint64_t m);

template <class Fn>
void VisitedSmallSet::for_each(Fn&& fn) const {
  for (const Shard& s : shards_) {
    base::MutexGuard g(s.mu);
    for (uint64_t v : s.slots) {
      if (v != 0) fn(v - 1);
    }
  }
}

}  // namespace orvane_engine::walks
