// Object blocks read: the blocks of multi-page object runs, each read into a
// destination slice the caller sized with object_layout_blocks_body, every
// cell container checked as it is copied. Blocks are cut into segments of at
// most 4096 pages and read in waves of at most 128 MiB, each in steps of at
// most 32 MiB through two alternating page buffers: the read of the next
// step overlaps the cell copies and belt admissions of this one. A block the
// belt takes is read into run memory of its own instead, which its pages
// share on the belt once admitted. A failed read fails every request of its
// wave.
//
// Also here: carve_spans, which cuts one buffer into disjoint slices.
//
// Thread-safety: any thread against live engines; the copy tasks of a wave
// write disjoint slices.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/objects/routing.hpp"

namespace orvane_engine::objects {

// The most pages of one segment.
inline constexpr uint64_t kSegmentPages = 4096;
// The most bytes of one read wave.
inline constexpr uint64_t kWaveBytesRead = 134217728;
// The most bytes of one step of a wave's read.
inline constexpr uint64_t kReadStepBytes = 32ull << 20;

// One slice per (offset, length) span, in the spans' order. Overlapping
// spans or spans past the end are a caller's fault and panic.
std::vector<std::span<uint8_t>> carve_spans(uint8_t* buffer, uint64_t length,
                                            std::span<const std::pair<uint64_t, uint64_t>> spans);

struct BlockReadRequest {
  std::span<const uint8_t> anchor;  // 64 bytes: the run's head
  uint64_t locator = 0;
  uint32_t block = 0;
};

struct ReadOutcome {
  uint8_t failed = 0;
  uint8_t code = 0;
  uint64_t detail = 0;
  bool operator==(const ReadOutcome&) const = default;
};

struct BlocksRead {
  std::vector<ReadOutcome> outcomes;
  uint64_t pages = 0;
};

// The refusals of a block read that need no page of it, each before
// anything is allocated or read: a CELL run's anchor, an anchor without the
// block asked for, a locator of a shard this handle does not own, and a
// block whose pages would pass the end of its log (the most a log can
// hold of it, whatever the anchor's size field says).
io::IoStatus owned_object_blocks_admit(const ObjectRouting& routing, std::span<const BlockReadRequest> requests);

// Admits the requests first (owned_object_blocks_admit).
io::IoResult<BlocksRead> owned_object_blocks_read(const ObjectRouting& routing,
                                                  std::span<const BlockReadRequest> requests,
                                                  std::span<const std::span<uint8_t>> destinations,
                                                  bool resident_only);

// The failure detail of a read error: its OS error number, else 5.
uint64_t read_error_detail(const io::IoError& e);

}  // namespace orvane_engine::objects
