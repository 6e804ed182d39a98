// Crossings: anchored writes that place blocks at log offsets fixed before
// the bytes are written, in the logs of one or more engines at once.
//
// anchored_write reserves one page-aligned extent per engine for a list of
// items and answers a Crossing: the offset of every item, the extents, and
// the append mutexes of the engines without lock-free appends, which it
// holds until the crossing ends. The caller writes its pages at the item
// offsets and ends the crossing with crossing_commit (the extents join the
// durable log) or crossing_abort (they become failed extents, sealed with
// pad containers); a crossing dropped without either is aborted with code
// 125 (ECANCELED). A serialised engine's extent is sealed with pads while
// its mutex is still held, so a later append never writes past a hole.
//
// Also here, the relocation's two halves around a crossing: the gather of
// the containers to move (relocate_gather, cold_gather) and the spread of
// the gathered pages over the targets in even parts (write_even_parts).
//
// Thread-safety: a crossing lives on its caller's thread. Append mutexes are
// taken in ascending engine identity, so crossings never deadlock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "base/src/poison_lock.hpp"
#include "orvane_engine/src/write/append.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::write {

struct AnchoredItem {
  store::ShardEngine* engine = nullptr;
  uint64_t length = 0;  // a non-zero multiple of 4096
};

struct CrossingExtent {
  store::ShardEngine* engine = nullptr;
  uint64_t start = 0;
  uint64_t end = 0;
};

// The seal code of an extent that was reserved and never committed.
inline constexpr uint32_t kCrossingCancelled = 125;

class Crossing {
 public:
  Crossing() = default;
  Crossing(Crossing&&) noexcept = default;
  Crossing& operator=(Crossing&&) = delete;
  Crossing(const Crossing&) = delete;
  // crossing_drop: an unresolved crossing is aborted with code 125.
  ~Crossing();

  // One log offset per item, in item order.
  std::vector<uint64_t> item_offsets;
  // One extent per engine, in ascending engine identity.
  std::vector<CrossingExtent> extents;

 private:
  friend base::Result<Crossing> anchored_write(std::span<const AnchoredItem> items);
  friend base::Status crossing_commit(Crossing crossing);
  friend void crossing_seal(Crossing& crossing, uint32_t code);

  struct Held {
    store::ShardEngine* engine;
    std::unique_ptr<base::MutexGuard> mutex;  // serialised engines only
  };
  std::vector<AppendEntry> entries_;
  std::vector<Held> held_;  // in the order taken
  bool committed_ = false;
};

// Reserves the items' extents; nothing is written to any log. Refuses a
// store with a pre-written runway, an item that is no whole page multiple,
// and a closed engine (what was reserved before is sealed).
base::Result<Crossing> anchored_write(std::span<const AnchoredItem> items);

// Publishes the extents, releases the mutexes, then waits for the lock-free
// extents' durability: the first refusal is the answer.
base::Status crossing_commit(Crossing crossing);

// A test's fault in place of a commit that cannot publish: when installed,
// it is asked before a commit publishes anything, and a text it answers
// aborts the crossing (as crossing_abort does) and is the commit's answer.
using CrossingCommitFault = std::optional<std::string> (*)();
void set_crossing_commit_fault(CrossingCommitFault fault) noexcept;

// Records the extents as failed under the error's number (5 without one),
// seals them, and answers the error unchanged.
io::IoError crossing_abort(Crossing crossing, io::IoError error);

// A write target: the engine and the log offset of its pages.
struct TargetPair {
  store::ShardEngine* engine = nullptr;
  uint64_t offset = 0;
};

// The targets of items [first, first + count) of a crossing.
std::vector<TargetPair> crossing_targets(const Crossing& crossing, std::span<const AnchoredItem> items, size_t first,
                                         size_t count);

// write_run_blocks: the pages of run i (first page, count) of `data` to
// block i; "write_run_blocks: one block per sub" when the counts differ.
struct PageRun {
  uint64_t first_page = 0;
  uint64_t pages = 0;
};
base::Status write_run_blocks(std::span<const TargetPair> blocks, std::span<const PageRun> runs, uint8_t* data);

// The page runs write_even_parts cuts `total_pages` into for `n` targets:
// part i starts at (T / n) i + min(i, T mod n) and is T / n pages long, one
// more when i < T mod n.
std::vector<PageRun> even_parts(uint64_t n, uint64_t total_pages);

// write_even_parts: part i of the gathered pages to target i.
base::Status write_even_parts(std::span<const TargetPair> targets, uint64_t total_pages, uint8_t* data);

// The containers a relocation gathers from one source.
struct RelocGather {
  std::vector<uint8_t> bytes;  // kept containers, 64 bytes each, in gather order
  uint64_t count = 0;
  uint64_t pages = 0;          // distinct log pages the resolved containers occupied
  std::vector<uint64_t> offsets;
};

// The hot estimate of a gather: the pages the ids occupy now and whether
// packing them would at least halve that.
struct HotEstimate {
  uint64_t occupied = 0;
  uint64_t needed = 0;
  bool worth_moving = false;
};
HotEstimate relocate_hot_ids(store::ShardEngine& engine, std::span<const uint64_t> ids);

// cold_gather: the node containers of the ids, read from the log.
base::Result<RelocGather> cold_gather(store::ShardEngine& engine, std::span<const uint64_t> ids);

// relocate_gather: cold_gather when moving is worth it, else an empty
// answer carrying the occupied pages (a grid store still checks its ids).
base::Result<RelocGather> relocate_gather(store::ShardEngine& engine, std::span<const uint64_t> ids);

}  // namespace orvane_engine::write
