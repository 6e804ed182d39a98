// The scan room: the live scan and the kinds, searches and measured passes
// that run over it. It calls the store, the read and the write rooms; the
// column room, the data rooms and the NIF layer call it.
//
// The live scan: one answer over every live container of a shard as it
// stands at the call, whatever kind of answer (a count, a sum, buckets, a
// search) the caller's kind accumulates.
//
// The order of one scan_live:
//   1. catch the live index up when the recent-write ring is ahead of it;
//      take the image watermark, a counted reference to the LiveIdMap (the
//      ids written past the image) and one to the image's DataFiles;
//   2. sweep: the dense image's slot area in parallel on the worker pool, or,
//      without an image, every whole log page below the durable end (minus
//      the slots the relocation mask marks), after which nothing follows;
//   3. the overlays, on the calling thread: the log-tail pass adds the
//      current log version of each id the map names inside the tail window
//      and takes its image version back; the log-page overlay does the same
//      for the map's entries outside the window; the ID-RUN overlay adds what
//      the ID-run plane names for the ids the image cannot hold and takes
//      back the log versions a newer plane entry replaces.
//
// A kind supplies its accumulator and three hooks: visit_run adds every
// whole 64-byte container of a run, take_back removes one container (and
// panics with the kind's own text when that would go below zero), and
// partial/merge give each sweep task its own accumulator, merged in task
// order. The kind decides which containers count.
//
// Thread-safety: the caller's kind is touched only on the calling thread
// (a single sweep task writes it directly there); each sweep task writes its
// own partial. The references taken in step 1 are held for the whole call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/scan/scan_span.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::scan {

inline constexpr uint64_t kContainer = 64;
inline constexpr uint64_t kOverlayBatch = 2048;
inline constexpr uint64_t kSiblingsMax = 65536;
inline constexpr uint64_t kPlaneOverlayCap = 8ull << 20;

inline uint64_t read_u64(const uint8_t* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}
inline uint8_t family_of(const uint8_t* c) { return c[0] >> 4; }

class LiveKind {
 public:
  virtual ~LiveKind() = default;
  // A fresh accumulator with this kind's parameters, for one sweep task.
  virtual std::unique_ptr<LiveKind> partial() const = 0;
  // Adds a partial made by partial() into this accumulator.
  virtual void merge(const LiveKind& part) = 0;
  // Adds every whole container of [bytes, bytes + len); a trailing piece
  // shorter than 64 bytes is ignored.
  virtual void visit_run(const uint8_t* bytes, uint64_t len) = 0;
  // Takes one container back; below zero the kind panics with its text.
  virtual void take_back(const uint8_t* container) = 0;
  void add(const uint8_t* container) { visit_run(container, kContainer); }
};

// What a scan runs with.
struct LiveScanOptions {
  uint64_t width = 1;     // most sweep tasks; 0 counts as 1
  uint64_t siblings = 0;  // sub-shards scanned together (0: none), up to 65536
  // Stop before the overlays (the sweep alone); tests and benchmarks.
  bool sweep_only = false;
  // The belt the scan's pages go through; nullptr is the process-wide belt.
  belt::Belt* belt = nullptr;
};

struct LiveScanStats {
  enum Mode : uint8_t { kLog = 0, kImage = 1 };
  uint8_t mode = kLog;
  uint64_t swept_bytes = 0;
  uint64_t live_entries = 0;
  uint64_t tail_matched = 0;
  uint64_t sweep_tasks = 0;
};

io_conveyor::IoResult<LiveScanStats> scan_live(store::ShardEngine& engine, LiveKind& kind, const LiveScanOptions& options);

// Hands the containers of a buffer starting at a page-aligned file offset to
// the kind, skipping the slots the relocation mask marks.
void overlay_page_mask(const std::unordered_map<uint64_t, uint64_t, runtime::KeyedU64Hash>& masks, LiveKind& kind,
                       uint64_t file_offset, const uint8_t* bytes, uint64_t len);

// The sweep's task split: how many tasks cover a span of `span_end` bytes
// with at most `width` tasks and `qd` reads of 1 MiB per task.
uint64_t sweep_task_count(uint64_t span_end, uint64_t width, uint64_t qd);

}  // namespace orvane_engine::scan
