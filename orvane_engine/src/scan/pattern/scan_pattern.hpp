// The pattern scan: for one shard, how many live containers hold a byte
// string (the needle) anywhere in their 64 bytes, how many live containers
// it looked at and their bytes, and, through the seam records, how many
// occurrences run across the 20-byte pieces of a stored value.
//
// Two paths answer a shard:
//   - the image path: the PATTERN-LIVE live scan over the dense image with
//     its overlays, for the kinds the image carries (one current version per
//     id), then a plain pass over the log for every other kind;
//   - the log path: a plain pass over the whole log minus the relocated
//     slots, for stores that never superseded a version (every container the
//     log holds is then current).
// Both count every container they look at and match only those whose kind
// byte is at least 0x10, so one shard answers alike whichever path it takes.
//
// shard-level operations: scan_pattern_joined runs both passes and the join
// itself; scan_pattern_first and scan_pattern_seams are the two passes of
// the protocol over several shards, run on the calling thread.
//
// Thread-safety: any thread; the passes use the worker pool when on_pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orvane_engine/src/scan/pattern/pattern_seams.hpp"
#include "orvane_engine/src/scan/scan_span.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::scan {

inline constexpr const char* kEmptyNeedleText = "needle must be non-empty";

// A pass's answer: its records and its three counters.
struct PatternPartial {
  PatternCollection records;
  uint64_t matches = 0;
  uint64_t containers = 0;
  uint64_t bytes = 0;
};

struct PatternCounts {
  uint64_t matches = 0;
  uint64_t containers = 0;
  uint64_t bytes = 0;
  bool operator==(const PatternCounts&) const = default;
};

enum class PatternPath : uint8_t { kAuto, kImage, kLog };

// The seam_candidates_over_cap refusal.
std::string seam_over_cap_text();

// Which path kAuto takes: the image path when the store ever superseded a
// version, or when it has an image of at least one slot that is not a
// first-versions image; else the log path.
bool pattern_image_path(store::ShardEngine& engine);

// One pass. Without wants (the first pass) containers are counted and, for
// needles of at most 64 bytes, matched; with wants only the wanted pieces are
// recorded. `path` forces a path (tests); kAuto decides as above.
io_conveyor::IoResult<PatternPartial> scan_pattern(store::ShardEngine& engine, std::span<const uint8_t> needle,
                                      const PatternWants* wants, bool on_pool, PatternPath path = PatternPath::kAuto);

// shard_scan_pattern/2: both passes and the join within this shard.
io_conveyor::IoResult<PatternCounts> scan_pattern_joined(store::ShardEngine& engine, std::span<const uint8_t> needle);
// shard_scan_pattern_shard/2: the first pass on the calling thread.
io_conveyor::IoResult<PatternPartial> scan_pattern_first(store::ShardEngine& engine, std::span<const uint8_t> needle);
// shard_scan_pattern_seams_shard/4: the second pass on the calling thread for
// the ids of two binaries of little-endian u64 (tail ids, head-next ids).
io_conveyor::IoResult<PatternPartial> scan_pattern_seams(store::ShardEngine& engine, std::span<const uint8_t> needle,
                                            std::span<const uint8_t> tail_ids, std::span<const uint8_t> head_next_ids);

}  // namespace orvane_engine::scan
