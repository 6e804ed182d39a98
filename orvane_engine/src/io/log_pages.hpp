// Readers built on the rings and the batched page reader: private copies of
// log pages, O_DIRECT byte ranges in chunks, and the blocks of grid and
// object runs read in fair multi-lane waves.
//
// - log_pages_read answers each page of a list as a private 4 KiB copy that
//   owes nothing to the belt.
// - odirect_chunk_read reads one contiguous range of a file through a ring
//   the caller owns, 256 KiB per read with up to 32 in flight, tolerating a
//   short tail past the bytes the file really holds; OdirectRangeStream
//   reads a sequence of such ranges with several in flight at once.
// - wave_uring schedules many requests over lanes (one lane per block of a
//   run read): a lane queue hands out one request at a time in turn, so one
//   long block cannot starve the others, with at most `window` in flight.
// - read_run_blocks fills caller memory with run blocks spread over several
//   shards: from the belt where a whole block is resident, else from the
//   device in one wave, and then makes what it read resident.
//
// Both return only when no request they submitted can still be running, so a
// caller may free or reuse its destination memory as soon as they answer,
// also after an error.
//
// Thread-safety: each call uses the ring it is given, which must be the
// caller's alone; the counters it bumps are process-wide atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvane_engine/src/belt/page_ref.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::io {

// ---------------------------------------------------------------------------
// Log page copies

// Every page of `pages` as a private copy (tag 2), read as read_pages_batch
// reads them (from the belt first, no read-ahead); `kind` is its file class.
// Dropping the map frees the copies.
IoResult<PageMap> log_pages_read(const ShardPages& shard, int fd, uint8_t kind, std::span<const uint64_t> pages,
                                 uint64_t depth);

// ---------------------------------------------------------------------------
// Page lists read into caller memory

// The longest read read_page_list makes of consecutive pages.
inline constexpr uint64_t kPageListRunPages = 32;

// Reads the pages of `pages` (ascending, distinct device offsets, each a
// multiple of 4096) from `fd` into `dest` + 4096 i for page i (page-aligned,
// 4096 bytes a page), through a leased "page" ring with at most `depth`
// reads in flight (clamped to 1..256). Runs of consecutive pages are read as
// one read of up to kPageListRunPages pages, so a packed stretch costs the
// device a few large requests instead of one per page. `whole[i]` answers
// whether page i came back whole (a short read past the file's end leaves
// the pages it did not reach unset). Nothing touches the belt. Errors: the
// ring lease and enter failures and the first failed read; every read
// already submitted has finished by then, and the pages read before it keep
// their flags.
//
// With `landed`, each read is handed to landed.fn(landed.context, first,
// count) once it has settled (pages [first, first + count) of `pages`, their
// `whole` flags set), after the reads its completion frees room for have
// been submitted: a caller can use a run's pages while the rest are still
// being read. The callback must not throw; a read never submitted (after a
// failure) is never handed over.
struct PageRunLanded {
  void (*fn)(void* context, size_t first, uint64_t count) = nullptr;
  void* context = nullptr;
};
IoStatus read_page_list(int fd, uint64_t file_key, std::span<const uint64_t> pages, uint8_t* dest, uint64_t depth,
                        std::vector<uint8_t>& whole, PageRunLanded landed = {});

// read_page_list for a list that grows while it is read: a caller that
// learns its pages a part at a time adds each part as it learns it, and the
// part's reads go to the device at once, beside those still in flight.
// Pages are numbered in the order they are added (page i at dest + 4096 i,
// `whole[i]` its flag); each add is ascending and distinct and holds no page
// added before, and runs of neighbours within one add are read together.
// The rules of read_page_list hold: after a failed read nothing more is
// submitted and what is in flight still lands; every read has finished
// once finish() answers, or once the stream is dropped.
class PageListStream {
 public:
  // Leases the ring. `dest` must hold 4096 bytes for every page ever added.
  IoStatus open(int fd, uint64_t file_key, uint8_t* dest, uint64_t depth, std::vector<uint8_t>& whole,
                PageRunLanded landed = {});
  // Adds `pages` and submits what the window has room for.
  IoStatus add(std::span<const uint64_t> pages);
  // Pages added from now on land at `dest` + 4096 (i - pages()) instead,
  // for a caller whose first memory is full (what is in flight stays put).
  void land_next_at(uint8_t* dest) { regions_.push_back({pages_.size(), dest}); }
  // Hands over every read that has settled; with `wait`, first waits for
  // one when a read is in flight.
  IoStatus pump(bool wait);
  // Pumps until nothing is in flight; answers the first failure.
  IoStatus finish();
  uint64_t in_flight() const { return in_flight_; }
  size_t pages() const { return pages_.size(); }
  ~PageListStream();

 private:
  struct Run {
    size_t first = 0;
    uint64_t count = 0;
  };
  struct Region {
    size_t first = 0;  // the first page that lands here
    uint8_t* dest = nullptr;
  };
  bool submit_next();
  IoStatus fail(IoError error);

  std::optional<PoolGuard> lease_;
  int fd_ = -1;
  uint64_t file_key_ = 0;
  std::vector<Region> regions_;
  uint64_t window_ = 1;
  std::vector<uint8_t>* whole_ = nullptr;
  PageRunLanded landed_{};
  std::vector<uint64_t> pages_;
  std::vector<Run> runs_;
  size_t next_ = 0;
  uint64_t in_flight_ = 0;
  std::optional<IoError> failed_;  // the first failed read
  std::optional<IoError> broken_;  // the ring failed: nothing is in flight
  std::vector<size_t> settled_;
};

// A list of log pages held for a caller that copies containers out of them:
// each from the belt when it holds the page, else from the device through
// read_page_list into one buffer of the set's own. Pages read from the
// device enter the belt as the batch reader admits its demand pages (when
// the belt is armed and the page is durable); the caller's bytes are the
// set's buffer, so nothing is copied a second time for the caller.
class LogPageSet {
 public:
  // Reads `pages` (any order, repeats allowed). Errors: those of
  // read_page_list, and "short read at page {}: fewer than 4096 bytes came
  // back" for a page that did not come back whole.
  IoStatus read(const ShardPages& shard, std::span<const uint64_t> pages, uint64_t depth);
  // The bytes of `page` as read, or nullptr when the last read did not ask
  // for it.
  const uint8_t* page(uint64_t page) const;

 private:
  void admit_read(const ShardPages& shard) const;
  std::vector<uint64_t> pages_;       // ascending
  std::vector<const uint8_t*> where_; // the bytes of pages_[i]
  std::vector<PageRef> held_;         // belt pages, held while the set serves them
  std::vector<uint64_t> misses_;
  std::vector<uint8_t> whole_;
  PageBuf buf_;
};

// ---------------------------------------------------------------------------
// O_DIRECT chunk reads

inline constexpr uint64_t kOdirectChunk = 256 * 1024;
inline constexpr uint32_t kOdirectChunksInFlight = 32;

// Reads [offset, offset + len) of `fd` into `dst` (4096-aligned, len bytes)
// with plain IORING_OP_READ. `valid` is how many bytes from `offset` the file
// holds: a chunk may come back short only past them.
IoStatus odirect_chunk_read(int fd, RawRing& ring, uint64_t offset, uint64_t len, uint8_t* dst, uint64_t valid);

// Ranges of one file read in the order they are started, several in flight
// at once on a ring the caller owns, so the device never waits between one
// range and the next. Each range is cut into kOdirectChunk reads as
// odirect_chunk_read cuts it, with the same tolerance of a short tail past
// its `valid` bytes and the same refusal texts; at most `window` reads are in
// flight over all ranges, a later range's reads queued behind an earlier
// one's. A read that fails is answered by its own range, when that range is
// finished: every range started before it is finished with its bytes first.
// Once an error is answered nothing is in flight and every later call
// answers it again. Dropping the stream waits for whatever is in flight, so
// the memory of unfinished ranges may be freed once it is gone.
class OdirectRangeStream {
 public:
  OdirectRangeStream(int fd, RawRing& ring, uint32_t window);
  ~OdirectRangeStream();
  OdirectRangeStream(const OdirectRangeStream&) = delete;
  OdirectRangeStream& operator=(const OdirectRangeStream&) = delete;

  // Starts [offset, offset + len) into `dst` (4096-aligned, len bytes),
  // handing the kernel what the window allows; waits for nothing. Answers
  // the stream's error, or the kernel's refusal of the submission.
  IoStatus start(uint64_t offset, uint64_t len, uint8_t* dst, uint64_t valid);

  // Takes the completions posted so far, waiting for one first when `wait`
  // and the oldest range is not settled; answers whether the oldest range
  // can now be finished without waiting. Errors are the kernel's refusals
  // of an enter (the stream is then spent).
  IoResult<bool> oldest_ready(bool wait);

  // Waits until the oldest range is settled and ends it: ok when its bytes
  // are all in its memory, else its error (nothing is in flight then).
  IoStatus finish_oldest();

  // Ranges started and not finished.
  size_t open_ranges() const { return ranges_.size(); }

  // Waits until nothing is in flight; the open ranges are dropped unread.
  void abandon();

  // The tag (user_data) of the read of chunk `k` of the range started
  // `range`-th (from 0): what a test that watches the ring looks for.
  static uint64_t read_tag(uint64_t range, uint64_t k) { return (range << 32) | k; }

 private:
  struct Range {
    uint64_t seq = 0;
    uint64_t offset = 0, len = 0, valid = 0;
    uint8_t* dst = nullptr;
    uint64_t chunks = 0, submitted = 0, settled = 0;
    std::optional<IoError> error;
  };
  bool settled(const Range& r) const;
  IoStatus fail(IoError error);
  IoStatus submit_more();
  void take(uint64_t user_data, int32_t res);
  void harvest();

  int fd_;
  RawRing& ring_;
  uint32_t window_;
  uint32_t in_flight_ = 0;
  uint64_t next_seq_ = 0;
  bool stopped_ = false;  // a read failed: nothing more is submitted
  std::optional<IoError> error_;
  std::deque<Range> ranges_;
};

// ---------------------------------------------------------------------------
// Waves and run blocks

// One piece of a wave.
struct WaveRequest {
  uint64_t offset = 0;    // file offset
  uint64_t dest = 0;      // byte offset from the wave's base (modulo 2^64)
  uint64_t file_key = 0;  // the shard's belt file key: picks its disk_read_bytes slot
  int32_t fd = -1;
  uint32_t len = 0;
  uint32_t lane = 0;  // below the lane count
};

// Judges one completion: ok, or the error that ends the wave.
using WaveCheck = std::function<IoStatus(const WaveRequest& request, int32_t res)>;

// Runs every request: per lane in list order, lanes served in turn, at most
// `window` (0 counts as 1) in flight overall and `lane_depth` per lane. The
// first error stops further submissions; the wave still waits for what is in
// flight and then answers that error.
IoStatus wave_uring(RawRing& ring, uint32_t window, std::span<const WaveRequest> requests, uint32_t lanes,
                    uint32_t lane_depth, uint8_t* base, bool fixed, bool write, const WaveCheck& check);

inline constexpr uint64_t kWavePiece = 1ull << 20;
inline constexpr uint32_t kWaveMaxInFlight = 256;

// A block of a run: the shard that holds it and the byte offset of its first
// page in that shard's log.
struct RunSub {
  ShardPages shard;
  uint64_t offset = 0;
};

// Where a block goes: page index × 4096 from the destination base, and its
// length in pages.
struct RunSpan {
  uint64_t page_index = 0;
  uint64_t page_count = 0;
};

// Reads every block into `dest` (page-aligned, covering every span). `slab`
// is the run memory that owns `dest` when it is lent belt memory, else
// nullptr: blocks read into it are then admitted by reference. Errors:
// "read_run_blocks: one block per sub" (lists of different lengths),
// "would_read_device" when `resident_only` and a block is not wholly
// resident, and those of run_wave; a failed wave admits nothing.
IoStatus read_run_blocks(std::span<const RunSub> subs, std::span<const RunSpan> spans, uint8_t* dest,
                         bool resident_only, belt::RunMemory* slab);

// The same read in steps, for a caller with work to overlap with the
// belt's copies of what the wave read (read_run_blocks is the three in a
// row). read_run_blocks_unadmitted fills `dest` and answers the blocks read
// from the device that the belt takes; run_blocks_admit_list admits some of
// them and notes the pages their read-ahead wants in `ahead` (tasks over
// disjoint lists may run at once, each with its own RunAhead); and
// run_blocks_read_ahead reads those pages, each log's in one batch.
//
// With `own_runs`, a block the belt will take is read into run memory of its
// own (from the lent pool) instead of `dest`, and its pages enter the belt
// sharing that memory: no page is allocated or copied one at a time. Such a
// block whose first pages are resident takes them from the belt and reads
// only the rest from the device, and a wholly resident one is read from its
// belt pages in place. The
// answer holds one count on each such run (and page) until it is dropped;
// page_bytes says where each page is. The read-ahead reads each run of
// neighbouring pages in one request into run memory its pages then share.
struct RunAhead {
  std::vector<std::pair<size_t, std::vector<uint64_t>>> logs;  // (a sub of the log, pages)
  void merge(RunAhead&& other);
};
class RunBlocks {
 public:
  RunBlocks() = default;
  RunBlocks(RunBlocks&& o) noexcept
      : admit(std::move(o.admit)),
        runs_(std::move(o.runs_)),
        from_belt_(std::move(o.from_belt_)),
        kept_(std::move(o.kept_)) {
    o.runs_.clear();
    o.from_belt_.clear();
    o.kept_.clear();
  }
  RunBlocks& operator=(RunBlocks&& o) noexcept;
  RunBlocks(const RunBlocks&) = delete;
  RunBlocks& operator=(const RunBlocks&) = delete;
  ~RunBlocks() { release(); }

  // The blocks read from the device that the belt takes.
  std::vector<size_t> admit;
  // Block i's run memory, or nullptr when its pages are in `dest`.
  belt::RunMemory* run(size_t i) const { return i < runs_.size() ? runs_[i] : nullptr; }
  // Page j of block i: in its run memory, on the belt (a block wholly
  // resident, held until this is dropped) or in `dest`.
  const uint8_t* page_bytes(size_t i, uint64_t j, const uint8_t* dest, std::span<const RunSpan> spans) const;
  // Takes over the handles of a wholly resident block i (of `blocks`).
  void keep(size_t i, size_t blocks, std::vector<PageRef> pages);
  // Takes over one count on `run` as block i's memory (of `blocks`).
  void adopt(size_t i, size_t blocks, belt::RunMemory* run);
  // The pages at the front of block i that came from the belt (its run
  // memory holds their copies; the device read the rest).
  uint64_t from_belt(size_t i) const { return i < from_belt_.size() ? from_belt_[i] : 0; }
  void set_from_belt(size_t i, uint64_t pages);
  // Drops the counts on the runs (the belt keeps its own).
  void release() noexcept;

 private:
  std::vector<belt::RunMemory*> runs_;
  std::vector<uint64_t> from_belt_;
  std::vector<std::vector<PageRef>> kept_;
};
IoResult<RunBlocks> read_run_blocks_unadmitted(std::span<const RunSub> subs, std::span<const RunSpan> spans,
                                               uint8_t* dest, bool resident_only, bool own_runs = false);
void run_blocks_admit_list(std::span<const RunSub> subs, std::span<const RunSpan> spans, const uint8_t* dest,
                           const RunBlocks& read, std::span<const size_t> which, RunAhead& ahead);
void run_blocks_read_ahead(std::span<const RunSub> subs, RunAhead& ahead);

// Reads log pages ahead and admits those not yet resident (origin read-ahead,
// source 2, as tier_prefetch_admitbatch does): each run of neighbouring
// pages, at most kAheadRunPages, in one request into run memory its pages
// share. `pages` must be sorted and distinct. Swallows every failure.
inline constexpr uint64_t kAheadRunPages = 256;
void log_read_ahead_runs(const ShardPages& shard, std::span<const uint64_t> pages);

// One wave over the blocks flagged in `need`, through a leased "page" ring:
// 1 MiB pieces, one lane per block, reads (or writes) straight into `dest`.
// A block with a non-null entry in `block_dest` goes there instead.
IoStatus run_wave(std::span<const RunSub> subs, std::span<const RunSpan> spans, const std::vector<bool>& need,
                  uint8_t* dest, bool write, std::span<uint8_t* const> block_dest = {});

}  // namespace orvane_engine::io
