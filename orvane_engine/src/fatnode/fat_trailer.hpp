// Fat image trailers and image states.
//
// A fat image ends with one 32-byte watermark row per source log and a
// 64-byte trailer in its last 64 bytes: which logs it folded (by shard and
// file identity), how far into each, and for which placement it was built.
// fat_image_state_text reads and checks them; image_file_identity names an
// open file by device, inode and birth time (kept by appends, changed by a
// recreate); fat_image_states judges an image against the live shards:
// fresh, stale, invalid or retired (W1 and W2 trailers of older rules), with
// two memory estimates of an overlay over it.
//
// Thread-safety: the readers take no lock; the image is read-only once
// complete.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::fatnode {

struct WatermarkRow {
  uint64_t shard = 0, prefix_end = 0, log_identity = 0, dropped = 0;
  bool operator==(const WatermarkRow&) const = default;
};

struct TrailerFacts {
  std::vector<WatermarkRow> rows;
  uint64_t second = 0;  // the trailer's u64 at 24, copied out
  uint64_t placement = 0;
  uint64_t rows_at = 0;
};

struct TrailerRefusal {
  bool retired = false;
  std::string text;
};

using TrailerAnswer = std::variant<TrailerFacts, TrailerRefusal>;

TrailerAnswer fat_image_state_text(ShardEngine& store, bool accept_w2);

// FNV-1a over st_dev, st_ino and the birth time in ns (0 when unknown).
uint64_t image_file_identity(uint64_t dev, uint64_t ino, bool has_btime, int64_t btime_sec, uint32_t btime_nsec);
// The identity of an open file (statx, fstat as the fallback).
io::IoResult<uint64_t> image_file_identity_of(int fd);

uint64_t table_bytes(uint64_t n);

struct LiveShardFact {
  uint64_t shard = 0, next_offset = 0, identity = 0;
};

struct MemoryEstimate {
  uint64_t dead = 0, delta = 0;
};
MemoryEstimate image_memory_estimate(std::span<const WatermarkRow> rows, std::span<const LiveShardFact> live);

enum ImageState : uint64_t { kFresh = 0, kStale = 1, kInvalid = 2, kRetired = 3 };

struct ImageStateReport {
  uint64_t state = kFresh;
  std::string text;
  uint64_t dead_bytes = 0, delta_bytes = 0;
};

ImageStateReport fat_image_states(const std::string& path, std::span<const LiveShardFact> live,
                                  uint64_t live_placement);

}  // namespace orvane_engine::fatnode
