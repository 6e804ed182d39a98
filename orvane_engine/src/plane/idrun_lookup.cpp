/*
 * Finds the entry of an id by binary search, from a run's header through its index levels down to
 * one data page, for single ids, for batches and for a merged walk. A lookup visits the runs of
 * the snapshot in turn and lets compete keep the winner, so a hit in one run does not end the
 * search. Page bytes come through the shard's PlanePageSource, and a page missing from its answer
 * becomes an error instead of an absent id. The merged cursor queues the next id of each
 * unexhausted run in a heap, which idrun_overlay_collect must fill before run_merge_next can yield
 * anything.
 */
#include "base/src/panic.hpp"
#include "orvane_engine/src/plane/idrun_lookup.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace orvane_engine::plane {

namespace {

using Kind = PlaneError::Kind;
using io_conveyor::IoError;
using io_conveyor::IoResult;

// A page the reader answered without: "ID-RUN: {what} {page}{tail}".
PlaneError not_served(const char* what, uint64_t page, const char* tail) {
  return PlaneError::msg(Kind::kUnexpectedEof, std::string("ID-RUN: ") + what + " " + std::to_string(page) + tail);
}

// The position of the last of `n` little-endian u64 keys that is not
// greater than `id`, or none when `id` is below the first.
std::optional<uint64_t> last_key_at_most(const uint8_t* keys, uint64_t n, uint64_t id) {
  // For keys 10, 20, 30 and id 25 the bounds go [0,3], [2,3], [2,2]: lo ends on the first greater
  // key, 30, so the answer is position 1.
  uint64_t lo = 0;
  uint64_t hi = n;  // first key greater than id lies in [lo, hi]
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (load_u64(keys + 8 * mid) <= id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Nothing is at or below the id, or there are no keys; lo - 1 would wrap around here.
  if (lo == 0) return std::nullopt;
  return lo - 1;
}

// The entry of `id` among the first `n` entries of a data page.
std::optional<PlaneEntry> find_on_page(const uint8_t* page, uint64_t n, uint64_t id) {
  // The bound n is the count of real entries, not the page's capacity: on a run's last page the
  // bytes past them are not entries and would break the order the search depends on.
  uint64_t lo = 0;
  uint64_t hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint64_t at = load_u64(page + kEntryBytes * mid);
    if (at == id) return entry_decode(page + kEntryBytes * mid);
    if (at < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

// The holder stays unless the challenger beats it, so on a full tie the order of the calls
// decides. Callers therefore offer entries in run order.
void compete(std::optional<PlaneEntry>& best, const PlaneEntry& challenger) {
  if (!best || entry_beats(challenger, *best)) best = challenger;
}

// The header and index pages one lookup has read of one run, so that a batch
// reads each of them once.
class RunPages {
 public:
  RunPages(const PlaneShard& shard, const PlaneSnapshot& snap) : shard_(shard), snap_(snap) {}

  // The pointer stays usable only as long as this RunPages lives, since the map holds the PageRef
  // behind it. A failed read is not remembered, so asking again reads again.
  PlaneResult<const uint8_t*> page(uint64_t p) {
    const auto it = pages_.find(p);
    if (it != pages_.end()) return it->second.data();
    PlaneResult<io::PageRef> read = plane_page_read(shard_, snap_, p);
    if (!read.ok()) return read.error();
    // Taken before the PageRef moves into the map, so this relies on the move leaving the bytes
    // where they are.
    const uint8_t* bytes = read.value().data();
    pages_.emplace(p, std::move(read).value());
    return bytes;
  }

 private:
  const PlaneShard& shard_;
  const PlaneSnapshot& snap_;
  std::unordered_map<uint64_t, io::PageRef> pages_;
};

// A found result names the one data page that could hold the id; whether the id is really there is
// settled by find_on_page.
PlaneResult<RunLocate> locate_in_run(RunPages& pages, const RunDescriptor& run, uint64_t id) {
  // Tested before any page is touched, so a run whose range excludes the id costs no read.
  if (run.entries == 0 || id < run.first_id || id > run.last_id) return RunLocate{};
  const RunShape shape = run_shape(run.entries);
  PlaneResult<const uint8_t*> header = pages.page(run.page);
  if (!header.ok()) return header.error();
  if (!run_header_valid({header.value(), kPlanePage}, run.page)) {
    return PlaneError::msg(Kind::kInvalidData, "ID-RUN: no run header at page " + std::to_string(run.page));
  }
  const size_t k = shape.levels.size();
  // The header carries the keys of the topmost level. A run without index levels has its data
  // pages directly below the header, so there is one key per data page.
  const uint64_t root_keys = k == 0 ? shape.data_pages : shape.levels[k - 1];
  std::optional<uint64_t> pos = last_key_at_most(header.value() + 64, root_keys, id);
  if (!pos) return RunLocate{};
  uint64_t v = *pos;
  // Goes from the top index level down to level 0; v is the position of the chosen page within the
  // level about to be read. The test decrements after comparing, so the unsigned j never goes
  // below zero inside the body.
  for (size_t j = k; j-- > 0;) {
    const uint64_t below = j == 0 ? shape.data_pages : shape.levels[j - 1];
    PlaneResult<const uint8_t*> index = pages.page(run.page + shape.level_start(j) + v);
    if (!index.ok()) return index.error();
    // The last index page of a level may be only partly used. With K keys per page and K + 3 pages
    // below, page 0 is searched over K keys and page 1 over the remaining 3.
    pos = last_key_at_most(index.value(), std::min(kKeysPerIndexPage, below - kKeysPerIndexPage * v), id);
    if (!pos) return RunLocate{};
    // Pages before this one cover kKeysPerIndexPage pages each, so adding the local position gives
    // the position within the whole level below.
    v = kKeysPerIndexPage * v + *pos;
  }
  // Only the last data page can be short. With 128 entries per page, a run of 300 has pages of
  // 128, 128 and 300 - 256 = 44 entries.
  const uint64_t on_page = v + 1 == shape.data_pages ? run.entries - kEntriesPerPage * v : kEntriesPerPage;
  // The header occupies run.page itself, so data page v lies one further on.
  return RunLocate{true, run.page + 1 + v, on_page};
}

}  // namespace

// ---- Page sources ------------------------------------------------------------

IoResult<io::PageMap> ShardPlanePages::read_plane_pages(int fd, std::span<const uint64_t> keys) {
  return io::read_pages_batch(shard_, fd, io::kClassDataFiles, keys, 256, {}, false);
}

void ShardPlanePages::forget_pages(uint64_t first, uint64_t count) {
  std::vector<uint64_t> keys;
  keys.reserve(count);
  // Built with plane_page_key, as the keys for reads are, so that what is forgotten is named the
  // same way as what was fetched.
  for (uint64_t p = first; p < first + count; ++p) keys.push_back(plane_page_key(p));
  shard_.belt().invalidate(shard_.belt_file_key, belt::kKindImage, keys);
}

IoResult<io::PageMap> FilePlanePages::read_plane_pages(int fd, std::span<const uint64_t> keys) {
  io::PageMap out;
  io_conveyor::AlignedBuf buf(kPlanePage);
  for (const uint64_t key : keys) {
    // A repeated key is read from the file once.
    if (out.contains(key)) continue;
    // Without its tag bits the key is the byte offset of the page in the file.
    const uint64_t offset = key & ~io::kPageTagBits;
    PlaneResult<uint64_t> got = plane_pread_upto(kernel_plane_sys(), fd, buf.data(), kPlanePage, offset);
    if (!got.ok()) return IoError::os(got.error().os_error);
    if (got.value() < kPlanePage) return IoError::msg("failed to fill whole buffer", IoError::Kind::kUnexpectedEof);
    // The buffer is reused for the next key, so the map needs its own copy of the bytes.
    out.insert(key, io::PageRef::new_owned(buf.data()));
  }
  return out;
}

// ---- Dense range and gate -------------------------------------------------------

uint64_t dense_limit(uint64_t shard_count) noexcept {
  // Matches is_dense_range, which also reads 0 as 1. With 4 shards the limit is 17,179,869,180,
  // and the id just below it is the last whose quotient is 0xFFFFFFFE.
  const uint64_t c = shard_count == 0 ? 1 : shard_count;
  uint64_t out = 0;
  // The largest count that still fits is 2^32 + 1, whose product is exactly 2^64 - 1; from 2^32 +
  // 2 on the product overflows and the maximum is returned.
  if (__builtin_mul_overflow(uint64_t{0xFFFFFFFF}, c, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

bool DenseGate::asks(uint64_t id) const noexcept {
  switch (mode_) {
    case Mode::kNone:
      return false;
    case Mode::kAll:
      return true;
    case Mode::kList:
      // The binary search needs the sorted list that DenseGate::list asks for. A null list asks
      // for no id.
      return ids_ && std::binary_search(ids_->begin(), ids_->end(), id);
  }
  return false;
}

// ---- Single pages and run headers --------------------------------------------

PlaneResult<io::PageRef> plane_page_read(const PlaneShard& shard, const PlaneSnapshot& snap, uint64_t page) {
  const uint64_t key = plane_page_key(page);
  // A batch of one key, so single pages take the same path through the page source as batches do.
  IoResult<io::PageMap> read = shard.pages->read_plane_pages(snap.fd, {&key, 1});
  if (!read.ok()) return PlaneError::from_io(read.error());
  io::PageRef ref = read.value().take(key);
  if (!ref.present()) return not_served("page", page, " of the plane was not served");
  return ref;
}

PlaneResult<RunLocate> run_header_read(const PlaneShard& shard, const PlaneSnapshot& snap, const RunDescriptor& run,
                                       uint64_t id) {
  // The header and index pages are released on return; the result carries only numbers, so nothing
  // in it points into them.
  RunPages pages(shard, snap);
  return locate_in_run(pages, run, id);
}

// ---- Lookups -------------------------------------------------------------------

PlaneResult<std::optional<PlaneEntry>> plane_lookup_ids(const PlaneShard& shard, const PlaneSnapshot* snap,
                                                        uint64_t id) {
  std::optional<PlaneEntry> best;
  if (snap == nullptr) return best;
  for (const RunDescriptor& run : snap->runs()) {
    RunPages pages(shard, *snap);
    PlaneResult<RunLocate> at = locate_in_run(pages, run, id);
    // Any failure drops the best entry so far, because the unread run could hold a winner over it.
    if (!at.ok()) return at.error();
    if (!at.value().found) continue;
    PlaneResult<io::PageRef> data = plane_page_read(shard, *snap, at.value().data_page);
    if (!data.ok()) return data.error();
    if (std::optional<PlaneEntry> e = find_on_page(data.value().data(), at.value().page_entries, id)) compete(best, *e);
  }
  return best;
}

void plane_read_refusal(const PlaneShard& shard, uint64_t id, const PlaneError& error) {
  base::panic("ID-RUN: " + shard.log_path + ": the plane cannot be read for id " + std::to_string(id) +
                           " (" + error.text() + "): refusing to answer it absent");
}

PlaneResult<std::vector<std::optional<PlaneEntry>>> plane_lookup_batch(const PlaneShard& shard,
                                                                       const PlaneFiles* files,
                                                                       std::span<const uint64_t> ids) {
  // Starts with each answer empty, so an id that is not asked, or that no run holds, needs no
  // further step to come back absent.
  std::vector<std::optional<PlaneEntry>> answers(ids.size());
  if (files == nullptr || !files->plane) return answers;
  const PlaneSnapshot& snap = *files->plane;

  // Holds positions in the request, not ids: a repeated id keeps an answer of its own, and results
  // can be put back in request order.
  std::vector<size_t> asked;
  asked.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // An id skips the plane only when it is in the dense range, the store has a dense image and
    // the gate does not ask for it. Such an id stays empty in the answer.
    if (!is_dense_range(ids[i], shard.shard_count) || !shard.dense_image || files->gate.asks(ids[i])) {
      asked.push_back(i);
    }
  }

  struct Found {
    size_t index;
    uint64_t data_page;
    uint64_t page_entries;
  };
  std::vector<Found> found;
  std::vector<uint64_t> keys;
  for (const RunDescriptor& run : snap.runs()) {
    found.clear();
    keys.clear();
    // One cache for all ids of this run, so ids that share index pages do not read them again.
    RunPages pages(shard, snap);
    for (const size_t i : asked) {
      PlaneResult<RunLocate> at = locate_in_run(pages, run, ids[i]);
      if (!at.ok()) return at.error();
      if (!at.value().found) continue;
      found.push_back({i, at.value().data_page, at.value().page_entries});
      keys.push_back(plane_page_key(at.value().data_page));
    }
    // No id falls into this run, so the reader is not called with an empty key list.
    if (found.empty()) continue;
    std::sort(keys.begin(), keys.end());
    // unique removes only neighbours, hence the sort. Ids located on pages 7, 9 and 7 leave two
    // keys to read but three records in found.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    IoResult<io::PageMap> read = shard.pages->read_plane_pages(snap.fd, keys);
    if (!read.ok()) return PlaneError::from_io(read.error());
    for (const Found& f : found) {
      const uint8_t* page = read.value().page(plane_page_key(f.data_page));
      if (page == nullptr) return not_served("data page", f.data_page, " was not served");
      // f.index selects both the id and its answer slot. Runs are visited in snapshot order, so a
      // tie leaves the earlier run's entry in place.
      if (std::optional<PlaneEntry> e = find_on_page(page, f.page_entries, ids[f.index])) compete(answers[f.index], *e);
    }
  }
  return answers;
}

// ---- Merged run cursor -------------------------------------------------------------

RunMergeCursor::RunMergeCursor(RunMergeCursor&& o) noexcept
    : shard_(o.shard_),
      snap_(std::move(o.snap_)),
      allowance_(std::exchange(o.allowance_, nullptr)),
      charged_(std::exchange(o.charged_, 0)),
      runs_(std::move(o.runs_)),
      heap_(std::move(o.heap_)) {}

RunMergeCursor& RunMergeCursor::operator=(RunMergeCursor&& o) noexcept {
  if (this != &o) {
    // Gives back this cursor's own charge while allowance_ still names the budget it came from;
    // overwriting the fields first would lose it.
    run_merge_drop(*this);
    shard_ = o.shard_;
    snap_ = std::move(o.snap_);
    // The source is left without allowance or charge, so its destructor gives nothing back and the
    // amount is returned once.
    allowance_ = std::exchange(o.allowance_, nullptr);
    charged_ = std::exchange(o.charged_, 0);
    runs_ = std::move(o.runs_);
    heap_ = std::move(o.heap_);
  }
  return *this;
}

RunMergeCursor::~RunMergeCursor() { run_merge_drop(*this); }

namespace {
// The standard heap puts the largest item in front, so the comparison is reversed to bring up the
// smallest id, and the lower run index among equal ids. Items (20, run 0), (10, run 2), (10, run
// 1) come out as (10, 1), (10, 2), (20, 0).
bool heap_after(uint64_t a_id, size_t a_run, uint64_t b_id, size_t b_run) {
  return a_id != b_id ? a_id > b_id : a_run > b_run;
}
}  // namespace

void RunMergeCursor::heap_push(HeapItem item) {
  heap_.push_back(item);
  std::push_heap(heap_.begin(), heap_.end(),
                 [](const HeapItem& a, const HeapItem& b) { return heap_after(a.id, a.run, b.id, b.run); });
}

// The heap must not be empty. pop_heap only moves the front item to the back, from where it is
// then removed.
RunMergeCursor::HeapItem RunMergeCursor::heap_pop() {
  std::pop_heap(heap_.begin(), heap_.end(),
                [](const HeapItem& a, const HeapItem& b) { return heap_after(a.id, a.run, b.id, b.run); });
  const HeapItem top = heap_.back();
  heap_.pop_back();
  return top;
}

PlaneResult<RunMergeCursor> idrun_overlay_collect(const PlaneShard& shard, PlaneSnapshotRef snap,
                                                  std::span<const RunDescriptor> runs, PlaneAllowance* allowance) {
  // Charged up front for full buffers in all runs: at 12,288 bytes each, three runs take 36,864.
  const uint64_t charge = kCursorBytesPerRun * runs.size();
  if (charge > 0 && allowance != nullptr) {
    PlaneStatus took = allowance->charge(
        charge, "ID-RUN: the merged pass over " + std::to_string(runs.size()) + " runs of " + shard.log_path);
    if (!took.ok()) return took.error();
  }
  // From here the cursor owns the charge, so each later error return gives it back through the
  // destructor. Without an allowance it records 0.
  RunMergeCursor cursor(shard, std::move(snap), allowance, allowance != nullptr ? charge : 0);
  cursor.runs_.reserve(runs.size());
  for (const RunDescriptor& run : runs) {
    RunMergeCursor::RunCursor rc;
    rc.run = run;
    rc.data_pages = run_shape(run.entries).data_pages;
    cursor.runs_.push_back(std::move(rc));
  }
  for (size_t j = 0; j < cursor.runs_.size(); ++j) {
    PlaneResult<std::optional<uint64_t>> first = run_pages_read(cursor, j);
    if (!first.ok()) return first.error();
    // A run without entries is never queued and so plays no part in the merge.
    if (first.value()) cursor.heap_push({*first.value(), j});
  }
  return cursor;
}

PlaneResult<std::optional<uint64_t>> run_pages_read(RunMergeCursor& cursor, size_t j) {
  RunMergeCursor::RunCursor& rc = cursor.runs_[j];
  rc.buf.clear();
  rc.pos = 0;
  // The buffer was already cleared above, so an exhausted run holds no leftover entries.
  if (rc.next_page >= rc.data_pages) return std::optional<uint64_t>{};
  // A run of 6 data pages is loaded as pages 0 to 3 and then 4 to 5.
  const uint64_t end = std::min(rc.data_pages, rc.next_page + kCursorPagesPerLoad);
  std::vector<uint64_t> keys;
  for (uint64_t p = rc.next_page; p < end; ++p) keys.push_back(plane_page_key(rc.run.page + 1 + p));
  IoResult<io::PageMap> read = cursor.shard_->pages->read_plane_pages(cursor.snap_->fd, keys);
  if (!read.ok()) return PlaneError::from_io(read.error());
  rc.buf.reserve((end - rc.next_page) * kEntriesPerPage);
  for (uint64_t p = rc.next_page; p < end; ++p) {
    const uint8_t* page = read.value().page(plane_page_key(rc.run.page + 1 + p));
    if (page == nullptr) return not_served("data page", rc.run.page + 1 + p, " was not served");
    const uint64_t n = p + 1 == rc.data_pages ? rc.run.entries - kEntriesPerPage * p : kEntriesPerPage;
    for (uint64_t i = 0; i < n; ++i) {
      const PlaneEntry e = entry_decode(page + kEntryBytes * i);
      // Ids must strictly increase across page and load borders too, which is why last_id outlives
      // the buffer. The any flag lets a run begin with id 0, which would otherwise fail against
      // the initial last_id of 0.
      if (rc.any && e.id <= rc.last_id) {
        return PlaneError::msg(Kind::kInvalidData, "ID-RUN: " + cursor.shard_->log_path + ": the run at page " +
                                                       std::to_string(rc.run.page) + " holds id " +
                                                       std::to_string(e.id) + " after " + std::to_string(rc.last_id) +
                                                       " (a broken data page)");
      }
      rc.any = true;
      rc.last_id = e.id;
      rc.buf.push_back(e);
    }
  }
  // Moved on only after all pages of the load have decoded.
  rc.next_page = end;
  if (rc.buf.empty()) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(rc.buf.front().id);
}

// Run j must have an unread entry in its buffer. That holds for a run just popped from the heap,
// since it is queued only with the id at its current position.
PlaneResult<PlaneEntry> run_cursor_advance(RunMergeCursor& cursor, size_t j) {
  RunMergeCursor::RunCursor& rc = cursor.runs_[j];
  // Copied out, because loading more pages clears the buffer it sits in.
  const PlaneEntry taken = rc.buf[rc.pos++];
  std::optional<uint64_t> next;
  if (rc.pos < rc.buf.size()) {
    next = rc.buf[rc.pos].id;
  } else {
    PlaneResult<std::optional<uint64_t>> more = run_pages_read(cursor, j);
    if (!more.ok()) return more.error();
    next = more.value();
  }
  // Puts the run back with one item, or leaves it out for good once it is exhausted.
  if (next) cursor.heap_push({*next, j});
  return taken;
}

PlaneResult<std::optional<PlaneEntry>> run_merge_next(RunMergeCursor& cursor) {
  if (cursor.heap_.empty()) return std::optional<PlaneEntry>{};
  const RunMergeCursor::HeapItem top = cursor.heap_pop();
  PlaneResult<PlaneEntry> first = run_cursor_advance(cursor, top.run);
  if (!first.ok()) return first.error();
  std::optional<PlaneEntry> best = first.value();
  // Gathers the other runs that hold the same id. A run already advanced cannot return in this
  // loop, as its next id is strictly greater. Equal ids pop in run order, so compete keeps the
  // earlier run on a tie.
  while (!cursor.heap_.empty() && cursor.heap_.front().id == top.id) {
    const RunMergeCursor::HeapItem same = cursor.heap_pop();
    PlaneResult<PlaneEntry> other = run_cursor_advance(cursor, same.run);
    if (!other.ok()) return other.error();
    compete(best, other.value());
  }
  return best;
}

// The allowance is a plain pointer and must outlive the cursor while a charge is held.
void run_merge_drop(RunMergeCursor& cursor) {
  if (cursor.allowance_ != nullptr && cursor.charged_ > 0) cursor.allowance_->give_back(cursor.charged_);
  // Zeroed so that the destructor, or a second call, does not give the same bytes back again.
  cursor.charged_ = 0;
  cursor.runs_.clear();
  cursor.runs_.shrink_to_fit();
  // An empty heap is what run_merge_next reads as the end.
  cursor.heap_.clear();
}

}  // namespace orvane_engine::plane
