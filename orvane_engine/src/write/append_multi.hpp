// The multi-slice append: several batches of containers, each to its own
// shard engine, in one call, all of which land or none does. Every slice is
// first checked (validation and, when guarded, its row claims); if any
// check refuses, nothing is written and every slice is answered refused.
// Once the checks pass the slices are written as one crossing over their
// logs: a failure of any of them answers every slice unknown (refused when
// nothing reached a log), and a writer killed before the crossing's commit
// point leaves none of them in any log after the next open (the journal
// below). The checks and the copies run their slices in parallel on the
// worker pool.
//
// A guard ties a slice to the PREPARE claims of its ids: a guarded id is
// written only while this engine's claim on it still holds its slot, and
// fresh generations can be stamped onto the guarded node containers. The
// claims a guard hands in are released when the call ends, on every path
// after its validation passed, also while a panic unwinds the call.
//
// Thread-safety: the caller keeps every slice's engine alive for the call.
// Slices of one engine meet in the append's own write path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/write/row_claims.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::write {

struct AppendSlice {
  store::ShardEngine* engine = nullptr;
  const uint8_t* data = nullptr;  // borrowed for the call
  uint64_t length = 0;
};

struct SliceGuard {
  std::vector<uint64_t> ids;  // any order, repeats allowed
  std::vector<RowClaim> claims;
  bool stamp_generations = false;
};

struct SliceOutcome {
  enum class Tag : uint8_t { kLanded = 0, kRefused = 1, kUnknown = 2 };
  Tag tag = Tag::kRefused;
  uint64_t landed = 0;  // kLanded: containers written and folded
  std::string text;     // kRefused: nothing written; kUnknown: may be in the log
};

struct AppendMultiError {
  std::vector<SliceOutcome> outcomes;  // in slice order
  // "append_multi: {} of {} slice(s) landed; slice {} REFUSED (nothing
  // written): {}; slice {} UNKNOWN (may be in the log): {}".
  std::string display() const;
};

// The start of a slice's reservation and its reserved (page-rounded) bytes.
struct SliceExtent {
  uint64_t start = 0;
  uint64_t bytes = 0;
  bool operator==(const SliceExtent&) const = default;
};

struct AppendMultiLanded {
  uint64_t total = 0;  // containers of all slices
  std::vector<SliceExtent> extents;
};

using AppendMultiResult = base::Outcome<AppendMultiLanded, AppendMultiError>;

// What makes a crossing of slices all or nothing across a kill: a journal
// beside each log (the objects room's put journal, installed into this
// room). intend names, before any byte is written, the pages each log will
// hold and the id of each page's first container; commit is the commit
// point, once every page is written; retire ends the records once the
// slices are published. Without an installed journal a kill can leave some
// slices of a crossing in their logs and not others.
struct MultiAppendParty {
  store::ShardEngine* engine = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> pages;  // {log offset, id of the first container}
};
struct MultiAppendJournal {
  base::Result<std::shared_ptr<void>> (*intend)(std::vector<MultiAppendParty> parties) = nullptr;
  base::Status (*commit)(const std::shared_ptr<void>& ticket) = nullptr;
  void (*retire)(const std::shared_ptr<void>& ticket) = nullptr;
};
// Installs the journal (a static object) for every later call; idempotent.
void set_multi_append_journal(const MultiAppendJournal* journal) noexcept;
const MultiAppendJournal* multi_append_journal() noexcept;

// guards: null, or one per slice (another count panics with "append_multi:
// one SliceGuard per slice").
AppendMultiResult append_multi(std::span<const AppendSlice> slices, const std::vector<SliceGuard>* guards);

// The text of a phase task that produced no result.
inline constexpr const char* kFanSlotEmptyText = "append_multi: a fan task left its slot empty (no result was produced)";

// Tests only: called at the start of every phase task with the phase (0
// check, 1 write, 2 fold) and the slice; a throw is a panicking task.
void set_append_multi_task_hook(std::function<void(int phase, size_t slice)> hook);

}  // namespace orvane_engine::write
