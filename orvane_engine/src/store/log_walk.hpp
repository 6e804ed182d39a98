// The log chunk walk: a stretch of a shard log handed to a visitor front to
// back, in chunks of at most 1 MiB, strictly in log order.
//
// A chunk whose every page is on the belt is copied from the belt; the others
// are read from the device through a ring leased from the "scan" pool, up to
// 64 reads in flight, each landing in its own 1 MiB slot of the ring's
// registered buffer. Reads complete in any order; the visitor still sees
// chunk k before chunk k + 1. Without a ring the chunks are read one after
// the other with positional reads.
//
// How far a walk reads is the caller's explicit choice (WalkBound). Every
// walk of a live engine stops at durable_end: past it lie extents an append
// has reserved and is still writing, or wrote and had refused, and a walk
// that read them would see containers that were never acknowledged (or
// half-written pages). Only the open's tail replay reads to the end of the
// file: it runs before any append, while durable_end is still 0, and it is
// what finds where the written data ends.
//
// The walk touches the engine only through LogWalkSource, so a test can walk
// a temp file over a belt of its own without opening a store.
//
// Thread-safety: a walk runs on its caller's thread. It reads durable_end
// and the belt without locks and writes only its own buffers, the tier table
// and counters (concurrent walks may overwrite each other's tier slots, which
// only blurs the statistics).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/io/tier_stats.hpp"

namespace orvane_engine::store {

inline constexpr uint64_t kLogChunkBytes = 1ull << 20;
inline constexpr uint32_t kLogChunkReadsInFlight = 64;
// A walk that fits the belt's admission bound spans at most this many
// stripe budgets (about half the belt).
inline constexpr uint64_t kWalkAdmitStripes = 128;
// Read-ahead past a walk's end: at most this many missing pages, found among
// at most four times as many looked at.
inline constexpr uint64_t kWalkReadAheadPages = 64;

// How far a walk may read.
enum class WalkBound : uint8_t {
  // A live engine: never at or past durable_end.
  kDurableEnd,
  // The open's tail replay: up to the end of the file.
  kFileEnd,
};

// What a walk needs of the engine.
struct LogWalkSource {
  // The log descriptor, belt file key, durable end, tier statistics and belt.
  io::ShardPages pages;
  // The engine's count of walks started over this log; nullptr counts none.
  runtime::Counter* log_walks = nullptr;
  // Where device reads lease their ring; nullptr is the process "scan" pool.
  io::RingPool* ring_pool = nullptr;
  // The log carries the grid store marker (visitors that replay it classify
  // run headers).
  bool holds_grid_runs = false;
  // Edge records and edge tombstones are entered into the live index.
  bool edge_ids_tracked = false;
  // A walk to the file's end (WalkBound::kFileEnd) stops here too.
  uint64_t file_end_cap = UINT64_MAX;
  // A chunk whose every page is on the belt is handed over a page at a time,
  // each read where the belt holds it, instead of copied into one buffer:
  // for visitors that take chunks of any whole-page length.
  bool resident_in_place = false;
};

// One chunk as a visitor sees it. The bytes are valid during the visit only.
struct LogChunk {
  std::span<const uint8_t> bytes;
  uint64_t offset = 0;  // log offset of bytes[0]
  // The page-aligned span the walk covers: [walk_start, walk_end).
  uint64_t walk_start = 0;
  uint64_t walk_end = 0;

  uint64_t end() const noexcept { return offset + bytes.size(); }
};

// A visitor's answer: go on, stop here (the walk succeeds), or fail the walk
// with a text (an error of invalid data).
class ChunkStep {
 public:
  static ChunkStep go_on() { return ChunkStep(Kind::kGoOn, {}); }
  static ChunkStep stop() { return ChunkStep(Kind::kStop, {}); }
  static ChunkStep fail(std::string text) { return ChunkStep(Kind::kFail, std::move(text)); }

  bool goes_on() const noexcept { return kind_ == Kind::kGoOn; }
  bool failed() const noexcept { return kind_ == Kind::kFail; }
  const std::string& text() const noexcept { return text_; }

 private:
  enum class Kind : uint8_t { kGoOn, kStop, kFail };
  ChunkStep(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

using ChunkVisitor = std::function<ChunkStep(const LogChunk&)>;

// What a successful walk covered: the page-aligned span it was cut from
// (end <= start when there was nothing to visit) and whether the visitor
// stopped it.
struct LogWalkSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  bool stopped = false;
};

// The chunks of [start, end): [start + k MiB, min(start + (k + 1) MiB, end)).
struct LogChunkPlan {
  uint64_t start = 0;
  uint64_t end = 0;

  uint64_t count() const noexcept { return end > start ? (end - start + kLogChunkBytes - 1) / kLogChunkBytes : 0; }
  uint64_t offset(uint64_t chunk) const noexcept { return start + chunk * kLogChunkBytes; }
  uint64_t length(uint64_t chunk) const noexcept {
    const uint64_t at = offset(chunk);
    return end - at < kLogChunkBytes ? end - at : kLogChunkBytes;
  }
  uint64_t pages(uint64_t chunk) const noexcept { return length(chunk) / io::kPageSize; }
};

// Walks [from, to) of the log: adds 1 to log_walks, clamps `to` to the file
// size and, for kDurableEnd, to durable_end, rounds both ends down to whole
// pages, and hands every chunk to `visit` in
// log order until it stops or fails. The answer is the span, or the first
// error: the size of the log, "sq full", a failed read (its OS error), a
// short read ("short run read in for_each_log_chunk"), a ring error, or the
// visitor's text. Nothing the walk submitted is still in flight when it
// answers.
io::IoResult<LogWalkSpan> for_each_log_chunk(const LogWalkSource& source, uint64_t from, uint64_t to,
                                             WalkBound bound, const ChunkVisitor& visit);

// Every page of the chunk is on the source's belt under its belt file key,
// kind 0. False when the belt is not armed.
bool log_chunk_all_resident(const LogWalkSource& source, const LogChunkPlan& plan, uint64_t chunk);

// Copies the chunk from the belt into `buffer` (4096-aligned, at least the
// chunk's length). A page that left the belt since it was judged resident is
// read from the device; only that read can fail the copy.
io::IoStatus log_chunk_copy_resident(const LogWalkSource& source, const LogChunkPlan& plan, uint64_t chunk,
                                     uint8_t* buffer);

// The pages of a chunk served without a device read, as tier sightings
// (while the statistics are recorded).
void tier_stats_record_chunk(io::TierStats& tier, const LogChunkPlan& plan, uint64_t chunk);

// The refusal of an operation that walks the log container by container when
// the store holds grid runs.
io::IoError grid_store_walker_refused(std::string_view operation);

}  // namespace orvane_engine::store
