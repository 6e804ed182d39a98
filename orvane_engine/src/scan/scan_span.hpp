// The tiered span reader: every whole-shard scan reads its bytes through
// scan_range_tiered_on_span.
//
// It walks a span of 4 KiB pages of one shard file (the log, the dense image
// or the column store). Pages resident on the belt are handed to the visitor
// first, in ascending order, without any I/O; the pages that missed form
// runs, read in pieces of up to 1 MiB through one leased "scan" ring, up to
// `depth` pieces in flight, each landing in its own 1 MiB slot of the ring's
// registered buffer. Every byte of the span is visited exactly once when the
// call succeeds: resident pages as 4096 bytes each, read pieces as the piece.
// Within a run, pieces are visited in completion order.
//
// The visitor cannot stop the span or skip bytes; a visitor that must hide
// containers splits the buffer itself (overlay_page_mask).
//
// Pages read from the device are admitted to the belt only when the span (or
// the sibling total the caller gives) fits in half the belt's current
// budget, so that one large scan does not flush the belt; log pages only when
// they lie wholly below the durable end, image and column pages only while
// their epoch guard still holds. After an admitting span that ends its scan,
// up to 64 pages past it are read ahead onto the belt.
//
// Thread-safety: runs on the calling thread; concurrent readers share only
// the belt, the ring pool, the counters and the tier table. A ScanRingCell
// serialises the spans that share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::scan {

using io::IoError;
using io::IoResult;
using io::IoStatus;

inline constexpr uint64_t kSpanPiece = 1ull << 20;
inline constexpr uint64_t kSpanMaxDepth = 64;
inline constexpr uint64_t kSpanReadAheadPages = 64;
inline constexpr const char* kShortSpanReadText = "short range read in scan_range_tiered_on_span";

// The file a span reads, with its belt page kind and the guard of the pages
// it admits.
struct SpanSource {
  uint8_t kind = 0;  // belt page kind: 0 log, 1 dense image, 3 column store
  int fd = -1;
  // Admissions are made only while *epoch still holds `expected` (none: no
  // check). The log source has none and admits below the durable end.
  const std::atomic<uint64_t>* epoch = nullptr;
  uint64_t expected = 0;
  // Read from the device only, never looked up on or admitted to the belt.
  bool bypass_belt = false;
  // The file key of this file's pages on the belt: the shard's belt file
  // key, under which the page reader caches and adoptions invalidate them.
  uint64_t file_key = 0;
};

// The log through its O_DIRECT descriptor.
SpanSource span_source_log(const io::ShardPages& shard);
// The dense image of a data-file set: its pages under the shard's key (kind
// 1), admitted only while the image generation is still the set's epoch.
SpanSource span_source_image(const io::ShardPages& shard, const io::DataFiles& files);
// The image's second file, rewritten in place by image builds with no
// guard its belt pages could be checked against: always read from the device.
SpanSource span_source_second_image(int fd);
// The column store, guarded by the checkpoint generation seen by the caller.
SpanSource span_source_column(const io::ShardPages& shard, int fd, uint64_t checkpoint_generation);

// A ring shared by the spans of one scan. The owner returns the ring to its
// pool by dropping the cell.
struct ScanRingCell {
  std::mutex mu;
  bool poisoned = false;
  std::optional<io::PoolGuard> ring;
};

// Reads in flight shared by the spans of one scan, when their tasks read one
// device at once. A span always keeps one piece of its own in flight; each
// piece past that holds a unit of the budget while one is free, and gives it
// back once its slot has nothing left to read, so a span still reading can
// take up what the spans that are done no longer use (equal fixed shares
// left the device short while the last spans of a scan finished alone).
class SpanBudget {
 public:
  explicit SpanBudget(uint64_t units) : free_(units) {}
  SpanBudget(const SpanBudget&) = delete;
  SpanBudget& operator=(const SpanBudget&) = delete;
  // Takes one unit; false when none is free.
  bool take() noexcept {
    uint64_t n = free_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void give(uint64_t n) noexcept { free_.fetch_add(n, std::memory_order_acq_rel); }
  uint64_t free_units() const noexcept { return free_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> free_;
};

// What a caller tells the reader beyond the span.
struct SpanAdmit {
  // 1: the three fields below are set; 0: they are ignored.
  uint32_t tag = 0;
  // The byte count the admission test uses instead of the span's own (the
  // total of sibling shards scanned together).
  uint64_t admit_figure = 0;
  // The end of the whole scan: read-ahead follows only the span reaching it.
  uint64_t scan_end = 0;
  ScanRingCell* ring_cell = nullptr;
  // > 0 (whatever the tag): at most this many pieces in flight, below the
  // span's own depth. Callers that read many spans of one device at once
  // share its tags this way.
  uint64_t max_pieces = 0;
  // Set (whatever the tag): pieces past the span's first in flight take a
  // unit of this budget, up to the span's own depth (and max_pieces).
  SpanBudget* budget = nullptr;
};

// A non-owning reference to a callable (file offset, bytes, length) -> void.
class SpanVisitor {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SpanVisitor>>>
  SpanVisitor(F& f)  // NOLINT: implicit by design
      : obj_(&f), call_([](void* o, uint64_t off, const uint8_t* b, uint64_t n) { (*static_cast<F*>(o))(off, b, n); }) {}
  void operator()(uint64_t off, const uint8_t* bytes, uint64_t len) const { call_(obj_, off, bytes, len); }

 private:
  void* obj_;
  void (*call_)(void*, uint64_t, const uint8_t*, uint64_t);
};

// Reads [start, end) of the source, both rounded down to 4096, as told
// above. `pool` replaces the process "scan" ring pool (the sweep's tasks,
// tests). Errors: a failed lease, a failed io_uring_enter or read (the OS
// error), a short read (kShortSpanReadText, unexpected end of file), "sq
// full".
IoStatus scan_range_tiered_on_span(const io::ShardPages& shard, const SpanSource& source, uint64_t start,
                                   uint64_t end, const SpanAdmit& admit, SpanVisitor visitor,
                                   io::RingPool* pool = nullptr);

// The spans a caller reads one after another through one call, each given
// when the reads reach it.
class SpanFeed {
 public:
  virtual ~SpanFeed() = default;
  // The next span [start, end) of the source; false when none is left.
  virtual bool next(uint64_t& start, uint64_t& end) = 0;
};

// Reads each span `feed` gives as scan_range_tiered_on_span reads it, but
// with a budget (admit.budget) the pieces stay in flight from one span into
// the next instead of draining at each span's end: a caller that hands its
// tasks short spans in turn keeps the device as busy as with long ones.
// Admission to the belt follows admit_figure (tag 1) for every span, and
// read-ahead follows the last span when it reaches scan_end. Pieces are
// visited in completion order across spans. Without a budget each span is
// read by scan_range_tiered_on_span in turn. Errors: those of
// scan_range_tiered_on_span.
IoStatus scan_spans_tiered_on_source(const io::ShardPages& shard, const SpanSource& source, SpanFeed& feed,
                                     const SpanAdmit& admit, SpanVisitor visitor, io::RingPool* pool = nullptr);

// The device numbers of the 16 disk slots (0 until a read pass saw one).
uint64_t span_disk_device(uint64_t slot) noexcept;
// Records the device of `fd` in the disk slot of `file_key` while the slot
// still knows none; a failed fstat is ignored.
void span_note_disk_device(uint64_t file_key, int fd) noexcept;

}  // namespace orvane_engine::scan
