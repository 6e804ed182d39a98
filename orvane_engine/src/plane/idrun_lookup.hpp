// Reading the ID-run plane: the entry of one id or of a batch of ids over
// every run of a PlaneSnapshot, the dense gate that tells which ids below the
// dense limit must ask the plane, and the merged cursor that walks several
// runs together in increasing id order.
//
// Among the entries of one id the greatest gen wins, then the greatest
// offset; on a full tie the entry met first (the earlier run in manifest
// order) stays. A plane page that cannot be read is an error, never an
// absent id.
//
// Pages are read through a PlanePageSource: the shard's batched page reader
// (which serves them from the belt when it can) or, in tests and tools, a
// plain file.
//
// Thread-safety: lookups and cursors may run on any thread at the same time;
// each reads the snapshot it was given, which never changes, so nothing is
// locked. A cursor belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_engine/src/plane/idrun_file.hpp"
#include "orvane_engine/src/io/page_read.hpp"

namespace orvane_engine::plane {

// ---- Page sources ------------------------------------------------------------

// Where plane pages come from. Keys are plane_page_key(page).
class PlanePageSource {
 public:
  virtual ~PlanePageSource() = default;
  // Every key of `keys` with its page, or one error for the whole call. A
  // key missing from the answer is the caller's error to report.
  virtual io_conveyor::IoResult<io::PageMap> read_plane_pages(int fd, std::span<const uint64_t> keys) = 0;
  // Forgets any cached copy of the pages [first, first + count): they are
  // about to be rewritten or were just written.
  virtual void forget_pages(uint64_t first, uint64_t count) = 0;
};

// The shard's batched page reader: file class 2, queue depth 256, no
// read-ahead; the belt forgets the pages of new and reclaimed runs.
class ShardPlanePages final : public PlanePageSource {
 public:
  explicit ShardPlanePages(const io::ShardPages& shard) : shard_(shard) {}
  io_conveyor::IoResult<io::PageMap> read_plane_pages(int fd, std::span<const uint64_t> keys) override;
  void forget_pages(uint64_t first, uint64_t count) override;

 private:
  const io::ShardPages& shard_;
};

// Positional reads of whole pages into owned copies; a page the file does
// not hold whole is an unexpected end of file. Caches nothing.
class FilePlanePages final : public PlanePageSource {
 public:
  io_conveyor::IoResult<io::PageMap> read_plane_pages(int fd, std::span<const uint64_t> keys) override;
  void forget_pages(uint64_t, uint64_t) override {}
};

// ---- The shard as the plane's readers see it ---------------------------------------

struct PlaneShard {
  std::string log_path;      // names the shard in messages
  uint64_t shard_count = 1;  // of the store's partitioned image; 0 reads as 1
  bool dense_image = true;   // false: a sparse store, every id asks the plane
  PlanePageSource* pages = nullptr;
};

// 0xFFFFFFFF x max(shard count, 1), saturating.
uint64_t dense_limit(uint64_t shard_count) noexcept;
// Whether the id's quotient by the shard count (1 when 0) is below 2^32 - 1.
inline bool is_dense_range(uint64_t id, uint64_t shard_count) noexcept {
  return id / (shard_count == 0 ? 1 : shard_count) <= 0xFFFFFFFEull;
}

// ---- Dense gate --------------------------------------------------------------

// Which dense-range ids must ask the plane: none, all, or the ones of a
// sorted, duplicate-free list of at most 64.
class DenseGate {
 public:
  enum class Mode : uint8_t { kNone, kAll, kList };
  static constexpr size_t kMaxIds = 64;

  DenseGate() = default;
  static DenseGate none() { return DenseGate(); }
  static DenseGate all() { return DenseGate(Mode::kAll, nullptr); }
  // `ids` sorted and duplicate-free, 1 to 64 of them.
  static DenseGate list(std::shared_ptr<const std::vector<uint64_t>> ids) {
    return DenseGate(Mode::kList, std::move(ids));
  }

  Mode mode() const noexcept { return mode_; }
  bool present() const noexcept { return mode_ != Mode::kNone; }
  const std::vector<uint64_t>* ids() const noexcept { return ids_.get(); }
  // Whether a dense-range id asks the plane.
  bool asks(uint64_t id) const noexcept;

 private:
  DenseGate(Mode m, std::shared_ptr<const std::vector<uint64_t>> ids) : mode_(m), ids_(std::move(ids)) {}
  Mode mode_ = Mode::kNone;
  std::shared_ptr<const std::vector<uint64_t>> ids_;
};

// What a shard's data-file set holds of the plane: the current snapshot
// (none without a plane) and its dense gate.
struct PlaneFiles {
  PlaneSnapshotRef plane;
  DenseGate gate;
};

// ---- Single pages and run headers --------------------------------------------

// Plane page `page` of the snapshot; "ID-RUN: page {} of the plane was not
// served" (unexpected end of file) when the reader answers without it.
PlaneResult<io::PageRef> plane_page_read(const PlaneShard& shard, const PlaneSnapshot& snap, uint64_t page);

// Where an id would be in one run.
struct RunLocate {
  bool found = false;
  uint64_t data_page = 0;     // when found
  uint64_t page_entries = 0;  // entries on that page
};

// Descends the run's header and index pages to the data page that may hold
// `id`; absent without a read when the id lies outside the run's range;
// "ID-RUN: no run header at page {}" (invalid data) for a torn or foreign
// header.
PlaneResult<RunLocate> run_header_read(const PlaneShard& shard, const PlaneSnapshot& snap, const RunDescriptor& run,
                                       uint64_t id);

// ---- Lookups -------------------------------------------------------------------

// The winning entry of `id` over every run of the snapshot, none when no run
// holds it (or there is no snapshot), or the first read error.
PlaneResult<std::optional<PlaneEntry>> plane_lookup_ids(const PlaneShard& shard, const PlaneSnapshot* snap,
                                                        uint64_t id);

// Aborts the calling operation: an id whose plane page cannot be read is
// never answered absent.
[[noreturn]] void plane_read_refusal(const PlaneShard& shard, uint64_t id, const PlaneError& error);

// One answer per id in request order. Ids below the dense limit ask the plane
// only as the set's gate says (every id in a sparse store); without a set or
// a plane every id is absent. One page-reader call per run for its data
// pages; any read error fails the whole batch.
PlaneResult<std::vector<std::optional<PlaneEntry>>> plane_lookup_batch(const PlaneShard& shard,
                                                                       const PlaneFiles* files,
                                                                       std::span<const uint64_t> ids);

// ---- Merged run cursor -------------------------------------------------------------

// The budget the cursor charges its buffers to: the operation's memory
// allowance. A refusal is an out-of-memory PlaneError carrying the
// allowance's text.
class PlaneAllowance {
 public:
  virtual ~PlaneAllowance() = default;
  // Takes `bytes` more for the set named `what`, or refuses and takes none.
  virtual PlaneStatus charge(uint64_t bytes, const std::string& what) = 0;
  // Gives `bytes` back (never below 0).
  virtual void give_back(uint64_t bytes) noexcept = 0;
};

// Bytes the cursor charges per run: 4 pages of 128 entries of 24 bytes.
inline constexpr uint64_t kCursorBytesPerRun = 4 * kEntriesPerPage * 24;
inline constexpr uint64_t kCursorPagesPerLoad = 4;

// A k-way walk of runs in increasing id order that yields each id once with
// its winning entry (dead entries included).
class RunMergeCursor {
 public:
  RunMergeCursor(RunMergeCursor&& o) noexcept;
  RunMergeCursor& operator=(RunMergeCursor&& o) noexcept;
  RunMergeCursor(const RunMergeCursor&) = delete;
  RunMergeCursor& operator=(const RunMergeCursor&) = delete;
  // Gives the charge back.
  ~RunMergeCursor();

  uint64_t charged() const noexcept { return charged_; }

 private:
  struct RunCursor {
    RunDescriptor run;
    uint64_t data_pages = 0;
    uint64_t next_page = 0;  // next data page to load, from 0
    std::vector<PlaneEntry> buf;
    size_t pos = 0;
    bool any = false;  // an entry of this run has been decoded
    uint64_t last_id = 0;
  };
  struct HeapItem {
    uint64_t id;
    size_t run;
  };

  RunMergeCursor(const PlaneShard& shard, PlaneSnapshotRef snap, PlaneAllowance* allowance, uint64_t charged)
      : shard_(&shard), snap_(std::move(snap)), allowance_(allowance), charged_(charged) {}

  friend PlaneResult<RunMergeCursor> idrun_overlay_collect(const PlaneShard&, PlaneSnapshotRef,
                                                           std::span<const RunDescriptor>, PlaneAllowance*);
  friend PlaneResult<std::optional<PlaneEntry>> run_merge_next(RunMergeCursor&);
  friend void run_merge_drop(RunMergeCursor&);
  friend PlaneResult<std::optional<uint64_t>> run_pages_read(RunMergeCursor&, size_t);
  friend PlaneResult<PlaneEntry> run_cursor_advance(RunMergeCursor&, size_t);

  void heap_push(HeapItem item);
  HeapItem heap_pop();

  const PlaneShard* shard_;
  PlaneSnapshotRef snap_;
  PlaneAllowance* allowance_;
  uint64_t charged_;
  std::vector<RunCursor> runs_;
  std::vector<HeapItem> heap_;
};

// A cursor over `runs` (of `snap`, in manifest order) positioned at the first
// id, after charging runs x 12,288 bytes to `allowance` (nullptr: no
// budget): the refusal names "ID-RUN: the merged pass over {} runs of {}".
PlaneResult<RunMergeCursor> idrun_overlay_collect(const PlaneShard& shard, PlaneSnapshotRef snap,
                                                  std::span<const RunDescriptor> runs, PlaneAllowance* allowance);

// The next id's winning entry, none at the end, or a read error.
PlaneResult<std::optional<PlaneEntry>> run_merge_next(RunMergeCursor& cursor);

// Gives the charge back and frees the buffers; the cursor is at its end.
void run_merge_drop(RunMergeCursor& cursor);

// Loads the next up to 4 data pages of run j in one reader call; answers its
// next id, or none when the run is exhausted.
PlaneResult<std::optional<uint64_t>> run_pages_read(RunMergeCursor& cursor, size_t j);

// Takes run j's current entry, steps past it (loading more pages when its
// buffer is used up) and queues its next id.
PlaneResult<PlaneEntry> run_cursor_advance(RunMergeCursor& cursor, size_t j);

}  // namespace orvane_engine::plane
