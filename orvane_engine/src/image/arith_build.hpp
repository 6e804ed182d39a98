// The full build of a shard's arith image (and, for a shard of a partitioned
// store, its vector arith image) from the log, in bounded memory: a sizing
// pass routes and counts, a spill pass writes every placed container with its
// offset into 256 slot-range partitions per output, and the merge keeps the
// newest version of each slot and writes the slots in ascending order, so
// every output page is written once. Each output is finished with its commit
// record and then its header, and only then renamed into place: a build that
// dies or fails leaves the previous image (or none) and no scratch files.
//
// Thread-safety: runs on the calling thread; its modes and counters live in
// that thread's ArithBuildContext.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/image/log_pass.hpp"
#include "orvane_engine/src/image/over_limit_map.hpp"

namespace orvane_engine::image {

enum OverLimitMode : uint8_t { kOverLimitRefuse = 0, kOverLimitCollect = 1, kOverLimitSkip = 2 };

// The per-thread state of the arith builds and the extension.
struct ArithBuildContext {
  static constexpr uint64_t kNoPlaneStart = ~uint64_t{0};
  uint64_t plane_start = kNoPlaneStart;
  // The janitor points it at its stop request; non-zero asks builds to stop.
  const std::atomic<uint8_t>* stop = nullptr;
  uint8_t over_limit_mode = kOverLimitRefuse;
  uint8_t edge_collect = 0;
  OverLimitMap over_limit;
  uint64_t max_collected_id = 0;
  uint8_t dense_hit = 0;
  uint64_t kind44 = 0;
  uint64_t foreign = 0;
  uint64_t vector_route = 0;
  uint64_t rewrites = 0;
  // The merge budget in bytes; 0 takes coloc_ram_budget(). Tests lower it to
  // reach the re-split without building logs of the default size.
  uint64_t merge_budget = 0;

  void reset_counters() { kind44 = foreign = vector_route = rewrites = 0; }
  // Keeps the newest version of `id` (higher generation, then higher offset).
  void collect(uint64_t id, uint32_t generation, uint64_t offset, uint8_t family_zero, uint8_t route) {
    over_limit.collect(id, generation, offset, family_zero, route);
  }
};

// This thread's context.
ArithBuildContext& arith_build_context();

// Collection of one grid-cell RUN header by the over-limit mode: collect
// keeps its newest version, skip ignores it, refuse answers unsupported
// "grid_run_needs_the_plane: ...".
IoStatus newest_generation_insert(const std::string& log_path, uint64_t id, uint32_t generation, uint64_t offset);

// The ID-run plane's full builder, fed edges and tombstones by the sizing
// pass.
class PlaneFullBuildFeed {
 public:
  virtual ~PlaneFullBuildFeed() = default;
  virtual uint64_t start_offset() = 0;
  virtual IoStatus record(const uint8_t* container, uint64_t offset) = 0;
  virtual IoStatus finish(uint64_t end_offset) = 0;
};

struct ArithOutput {
  std::string path;
  std::optional<std::string> rename_to;
  ImageKind kind = ImageKind::kArith;
};

struct ArithBuildResult {
  uint64_t placed = 0;      // node-class containers written (presence stubs not counted)
  uint64_t slot_count = 0;  // N
};

// Builds the outputs (one or two, distinct kinds) of shard `shard_index` of
// `n` (n >= 1) from the log range below `log_limit` (0 = the whole log).
IoResult<std::vector<ArithBuildResult>> build_arith_node_store(const std::string& log_path,
                                                               std::span<const ArithOutput> outputs, uint64_t n,
                                                               uint64_t shard_index, uint64_t log_limit,
                                                               bool vector_beside, PlaneFullBuildFeed* plane_feed,
                                                               const RunClassifier& runs = {});

// The outputs of a shard's full build as the checkpoint and the rebuild
// make them: for a partitioned store (n > 1) the vector image first, then
// the arith image, each written under its scratch name and moved into place.
std::vector<ArithOutput> full_build_outputs(const std::string& log_path, uint64_t n);

// A full build fed by a walk its caller makes anyway (the open's scan
// rebuild), so that the log is read once instead of three times (that walk,
// then the sizing and the spill pass): the caller hands every whole page
// below the build's end, in log order from offset 0, none holding an
// all-zero container, and the build places the slots as the pages come. That
// holds only while every output's slots arrive in ascending order, as in a
// log of ids each written once in order; an id met again or out of order, a
// container the build refuses, a stop request, too many edges and
// tombstones to keep for the plane, or a context not at its defaults make
// it give up (live() turns false and its files go), and the caller runs
// build_arith_node_store instead. The run classifier is the empty one.
// finish answers what build_arith_node_store answers over the pages fed, and
// leaves the same files.
//
// Thread-safety: fed and finished on one thread. The pages are placed on a
// helper thread (on the feeding thread when none can be had); the counters
// the header flags take land in the feeding thread's ArithBuildContext.
class ArithStreamBuild {
 public:
  ArithStreamBuild(const std::string& log_path, std::span<const ArithOutput> outputs, uint64_t n,
                   uint64_t shard_index, bool vector_beside);
  ~ArithStreamBuild();
  ArithStreamBuild(const ArithStreamBuild&) = delete;
  ArithStreamBuild& operator=(const ArithStreamBuild&) = delete;

  // Waits for the pages handed over so far to be placed.
  bool live();
  // The page of 4096 bytes at `offset`.
  void page(uint64_t offset, const uint8_t* bytes);
  // REQUIRES: live(). The plane feed is asked for its start offset now and
  // given the edges and tombstones fed, in log order.
  IoResult<std::vector<ArithBuildResult>> finish(PlaneFullBuildFeed* plane_feed);

 private:
  struct State;
  class Worker;
  void give_up();
  void settle();
  std::unique_ptr<State> state_;
  std::unique_ptr<Worker> worker_;  // after state_: it ends first
};

}  // namespace orvane_engine::image
