// The janitor's edge back-fill: a version-2 ID-run plane that an older
// store brought to the open starts with an edge watermark below which the
// log's edges and edge tombstones are not indexed yet. Each janitor cycle
// indexes one 64 MiB window below the watermark as one new run, lowers the
// watermark to the window's start, hands the readers the new plane and lets
// it merge; at 0 the plane records that its edges are done.
//
// The window is read through the tiered span reader, marked as background
// I/O.
//
// Thread-safety: the window is read without a lock; the commit runs under
// the shard's plane mutex, taken only by trying it.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::residency {

inline constexpr uint64_t kBackfillWindow = 64ull << 20;

// The window below watermark `wm`: [lo, hi), lo = max(wm - 64 MiB, 0)
// rounded down to a page, hi = wm rounded up to one.
struct BackfillWindow {
  uint64_t lo = 0;
  uint64_t hi = 0;
};
BackfillWindow backfill_window(uint64_t wm);

struct BackfillEntry {
  uint64_t offset = 0;
  uint32_t generation = 0;
  uint8_t tomb = 0;
};

// What one window collects: the newest edge or edge tombstone of every id
// below the watermark, and whether one of them is in the dense range.
struct BackfillMap {
  uint64_t wm = 0;
  uint64_t shard_count = 1;
  bool dense = false;
  std::unordered_map<uint64_t, BackfillEntry> entries;
};
// Visits the containers of `bytes` (whole containers, the first at log
// offset `at`).
void backfill_collect(BackfillMap& map, uint64_t at, const uint8_t* bytes, uint64_t length);

enum class BackfillCommit : uint8_t { kUnchanged, kChanged };
// Writes the map as one level-0 run and commits the manifest with the
// watermark lowered by one window (and the plane's own watermark raised to
// at least wm), reinstalls the plane and runs the plane's janitor entry.
// Unchanged when the committed plane is no longer the one the window was
// cut from. REQUIRES: the plane mutex held.
io::IoResult<BackfillCommit> backfill_commit(store::ShardEngine& engine, const BackfillMap& map);

// One back-fill step of a janitor cycle; errors are printed.
void edge_backfill_step(store::ShardEngine& engine);

}  // namespace orvane_engine::residency
