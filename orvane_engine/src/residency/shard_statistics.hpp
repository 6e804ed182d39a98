// What the statistics NIFs report of one shard: its cursors and ids, where
// its reads were served from (the tier figures), what it holds in memory,
// and what its log takes on disk; and the free space of a file system.
//
// Thread-safety: any thread, beside appends and reads; each figure is one
// plain load, so a report is no consistent cut across figures. The tier
// reset uses plain stores: counts readers add during it may survive it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::residency {

struct ShardStatsFigures {
  uint64_t claimed_tail = 0;    // the append cursor, log bytes
  uint64_t appended_bytes = 0;  // bytes the appends since the open folded into the live state
  uint64_t dense_high_id = 0;   // the highest id the catch-up placed in the dense slot table (0 for none)
  uint64_t zero = 0;
  uint64_t sparse_count = 0;    // ids in the sparse locate index (a rebuild starts it anew)
  uint64_t max_live_id = 0;     // the highest id the live index has seen
  bool built_by_open = true;    // set for every engine the open builds
};
ShardStatsFigures shard_stats_figures(const store::ShardEngine& engine);

// T1 device pages, T2 first sightings, T3 repeat sightings, T4 demand pages
// from the device, T5 ids located through the locate lookups.
std::array<uint64_t, 5> tier_snapshot(const store::ShardEngine& engine);
// T1, T2, T3, their sum, T4.
std::array<uint64_t, 5> tier_stats(const store::ShardEngine& engine);
// Zeroes the five counters, empties the tier table and switches recording
// on, whatever the environment said at the build.
void tier_reset(store::ShardEngine& engine);

struct MemFigures {
  uint64_t warm_bytes = 0;    // 4096 per warm page slot that holds a page
  uint64_t claimed_tail = 0;  // the append cursor
};
MemFigures mem_figures(const store::ShardEngine& engine);

struct Footprint {
  uint64_t allocated = 0;  // the log file's blocks x 512, saturating
  uint64_t durable = 0;    // the durable end rounded up to a page, at most the file's size
};
Footprint log_footprint(const store::ShardEngine& engine);

struct FreeBytes {
  uint64_t available = 0;  // blocks free to an unprivileged user x fragment size
  uint64_t total = 0;      // blocks x fragment size
};
// {0, 0} when the path holds a NUL byte or statvfs fails.
FreeBytes free_bytes_at(std::string_view path);

}  // namespace orvane_engine::residency
