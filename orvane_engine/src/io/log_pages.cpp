/*
 * Reads log pages through io_uring, from the belt where they are resident and from the device
 * otherwise, and admits device pages to the belt. Scattered pages go through LogPageSet, which
 * sends its misses to a PageListStream. Contiguous blocks go through read_run_blocks: belt lookup,
 * one wave of device reads, admission, then read-ahead. Byte ranges are read in chunks by
 * odirect_chunk_read and OdirectRangeStream, without the belt. On an error the reads in flight are
 * drained or awaited before the caller gets its memory back.
 */
#include "orvane_engine/src/io/log_pages.hpp"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane_engine/src/belt/lent_buffer.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "base/src/panic.hpp"

namespace orvane_engine::io {

namespace {

using enum runtime::Snapshot;
using enum runtime::G5LendExtra;

// Caps the count that run_blocks_admit passes on for read-ahead: a block of 16 pages passes 16,
// one of 200 passes 64.
constexpr uint64_t kReadAheadPages = 64;

// A page set's admissions run in at most this many parts, each of at least
// kAdmitPartPages pages.
constexpr size_t kAdmitParts = 8;
constexpr size_t kAdmitPartPages = 512;


void count_submission() { runtime::counter_bump(runtime::snapshot[kDevicePageReads], 1); }
void count_completions(uint64_t n) { runtime::counter_bump(runtime::snapshot[kPageReadCompletions], n); }

// Ends a reader's use of `ring` on an error: nothing it submitted may still
// write into the caller's memory once the error is answered.
IoStatus fail_drained(RawRing& ring, IoError error) {
  (void)ring.drain();
  return error;
}

// A block small enough to be worth the belt, at a page-aligned offset.
bool belt_eligible(const ShardPages& shard, uint64_t offset, uint64_t count) {
  if (offset % kPageSize != 0) return false;
  const belt::Belt& belt = shard.belt();
  if (!belt.armed()) return false;
  const uint64_t half_budget = belt.stripe_budget() * 128 / 128 * 128;
  return count * kPageSize <= half_budget;
}

// Every page of an eligible block from the belt, or nothing (the handles
// found so far released, or kept in `front` when given) at the first page
// that is not resident. A caller that keeps the front reads only the rest
// from the device, and the pages are counted so; a block wholly resident
// is then kept in `front` too, not copied into `dest`.
bool serve_from_belt(const RunSub& sub, const RunSpan& span, uint8_t* dest, belt::RunMemory* slab,
                     std::vector<PageRef>* front = nullptr) {
  const ShardPages& shard = sub.shard;
  belt::Belt& belt = shard.belt();
  std::vector<PageRef> found;
  found.reserve(span.page_count);
  for (uint64_t j = 0; j < span.page_count; ++j) {
    const uint64_t page = sub.offset + j * kPageSize;
    PageRef ref = belt.lookup(shard.belt_file_key, belt::kKindLog, page);
    if (!ref) ref = belt_handoff_wait(shard.belt_file_key, belt::kKindLog, page);
    // The first missing page ends the search. If a block of 10 pages misses at j = 4, a caller
    // with a front gets 4 references and 6 pages count as going to the device; without a front all
    // 10 do. A miss at j = 0 leaves the front empty.
    if (!ref) {
      if (slab != nullptr) {
        runtime::counter_bump(runtime::g5_lend_extra[kLendBeltPages], j);
        shard.belt_served.pages.fetch_add(j, std::memory_order_relaxed);
      }
      if (front != nullptr && j != 0) {
        runtime::counter_bump(runtime::snapshot[kRunPagesToDevice], span.page_count - j);
        runtime::counter_bump(runtime::snapshot[kRunPagesFromBelt], j);
        if (shard.tier.recording()) {
          for (uint64_t k = 0; k < j; ++k) shard.tier.note_sighting(sub.offset + k * kPageSize);
        }
        *front = std::move(found);
        return false;
      }
      runtime::counter_bump(runtime::snapshot[kRunPagesToDevice], span.page_count);
      return false;
    }
    found.push_back(std::move(ref));
  }
  const uint64_t count = span.page_count;
  if (slab != nullptr) {
    runtime::counter_bump(runtime::g5_lend_extra[kLendBeltPages], count);
    shard.belt_served.pages.fetch_add(count, std::memory_order_relaxed);
  }
  // Copying starts only after every page was found, so a block that misses leaves dest untouched.
  if (front == nullptr) {
    for (uint64_t j = 0; j < count; ++j) {
      std::memcpy(dest + (span.page_index + j) * kPageSize, found[j].data(), kPageSize);
    }
  }
  if (slab != nullptr) {
    runtime::counter_bump(runtime::g5_lend_extra[kLendBeltBytes], count * kPageSize);
    shard.belt_served.bytes.fetch_add(count * kPageSize, std::memory_order_relaxed);
  }
  runtime::counter_bump(runtime::snapshot[kRunPagesFromBelt], count);
  if (shard.tier.recording()) {
    for (uint64_t j = 0; j < count; ++j) shard.tier.note_sighting(sub.offset + j * kPageSize);
  }
  if (front != nullptr) *front = std::move(found);
  return true;
}

// A block read from the device enters the belt, by reference into lent
// memory or as copies, and (for copies) its next pages are read ahead.
// The pages past a block that its read-ahead wants go to `ahead` (the
// caller reads them, every block's together, once the wave is admitted).
// A block read into run memory of its own (`own`) shares it page by page.
// Its first `from_belt` pages came from the belt, the rest from the device.
void run_blocks_admit(const RunSub& sub, const RunSpan& span, const uint8_t* dest, belt::RunMemory* slab,
                      std::vector<uint64_t>& ahead, belt::RunMemory* own = nullptr, uint64_t from_belt = 0) {
  const ShardPages& shard = sub.shard;
  const uint64_t count = span.page_count;
  // The first from_belt pages were noted as sightings by serve_from_belt, so only the rest count
  // as disk reads.
  if (shard.tier.recording()) {
    for (uint64_t j = from_belt; j < count; ++j) shard.tier.note_disk_read(sub.offset + j * kPageSize);
    shard.tier.add_disk_pages(count - from_belt);
  }
  belt::Belt& belt = shard.belt();
  const uint64_t durable = shard.durable_end.load(std::memory_order_acquire);
  for (uint64_t j = 0; j < count; ++j) {
    const uint64_t page = sub.offset + j * kPageSize;
    // Only pages that lie wholly below the durable end enter. With 4096-byte pages and an end of
    // 10000, the page at 4096 enters and the one at 8192 does not.
    if (page + kPageSize > durable) continue;
    const uint64_t index = span.page_index + j;
    // Run memory of the block's own is indexed from the block's first page, the slab by the page's
    // place in the whole wave. With neither, the page is taken from dest as a single page.
    PageRef ref = own != nullptr    ? PageRef::share_run(own, static_cast<uint32_t>(j))
                  : slab != nullptr ? PageRef::share_run(slab, static_cast<uint32_t>(index))
                                    : PageRef::new_single(dest + index * kPageSize);
    belt.admit(shard.belt_file_key, belt::kKindLog, page, std::move(ref), belt::kOriginDemand, 0, belt::kNoClass);
  }
  if (slab == nullptr) {
    // The list starts at the first page after the block; it is only collected here, not read.
    const std::vector<uint64_t> mine =
        belt::belt_lookup_batch(belt, shard.belt_file_key, shard.durable_end, sub.offset + count * kPageSize,
                                belt::kKindLog, std::min(count, kReadAheadPages));
    ahead.insert(ahead.end(), mine.begin(), mine.end());
  }
}

// The runs of consecutive pages in a sorted page list, each at most `longest`
// pages: one read each. {index of the run's first page, pages}.
std::vector<std::pair<size_t, uint64_t>> consecutive_runs(std::span<const uint64_t> pages, uint64_t longest) {
  std::vector<std::pair<size_t, uint64_t>> runs;
  // With 4096-byte pages and longest 2, the list 0, 4096, 8192, 20480 gives {0, 2}, {2, 1} and {3,
  // 1}. A repeated page does not follow itself, so it starts a run of its own.
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && j - i < longest && pages[j] == pages[j - 1] + kPageSize) ++j;
    runs.emplace_back(i, j - i);
    i = j;
  }
  return runs;
}

}  // namespace

// ---------------------------------------------------------------------------
// Log page copies

IoResult<PageMap> log_pages_read(const ShardPages& shard, int fd, uint8_t kind, std::span<const uint64_t> pages,
                                 uint64_t depth) {
  auto read = read_pages_batch(shard, fd, kind, pages, depth, {}, false);
  if (!read.ok()) return read.error();
  PageMap& map = read.value();
  uint64_t from_belt = 0;
  for (const auto& [page, ref] : map) {
    // Any tag other than kOwned is counted as a page that came from the belt.
    if (ref.tag() != PageRef::kOwned) ++from_belt;
  }
  runtime::counter_bump(runtime::page_extra[runtime::PageExtra::kBeltPagesCopied], from_belt);
  PageMap copies;
  for (const auto& [page, ref] : map) {
    // A reference into run memory carries a page index; one past the run's end would copy bytes
    // that are not the page's, so it panics.
    if (const belt::RunMemory* run = ref.run(); run != nullptr && ref.index() >= run->page_count()) {
      base::panic("run memory: page " + std::to_string(ref.index()) + " of " + std::to_string(run->page_count()));
    }
    // Pages not already owned are made into owned ones, so the answer does not hold on to belt
    // memory.
    copies.insert(page, ref.tag() == PageRef::kOwned ? ref.clone() : PageRef::new_owned(ref.data()));
  }
  return copies;
}

// ---------------------------------------------------------------------------
// Page lists read into caller memory

IoStatus read_page_list(int fd, uint64_t file_key, std::span<const uint64_t> pages, uint8_t* dest, uint64_t depth,
                        std::vector<uint8_t>& whole, PageRunLanded landed) {
  // Set before the stream opens, so a call that gets no ring still leaves one 0 per page. open()
  // then clears the list and add() sizes it again.
  whole.assign(pages.size(), 0);
  if (pages.empty()) return {};
  PageListStream stream;
  if (IoStatus s = stream.open(fd, file_key, dest, depth, whole, landed); !s.ok()) return s;
  if (IoStatus s = stream.add(pages); !s.ok()) return s;
  return stream.finish();
}

IoStatus PageListStream::open(int fd, uint64_t file_key, uint8_t* dest, uint64_t depth, std::vector<uint8_t>& whole,
                              PageRunLanded landed) {
  IoResult<PoolGuard> leased = ring_pool_take(page_ring_pool());
  if (!leased.ok()) return leased.error();
  // The ring is leased before any other field changes, so a failed lease leaves the rest of the
  // stream as it was.
  lease_.emplace(std::move(leased).value());
  fd_ = fd;
  file_key_ = file_key;
  // A region pairs the list index of its first page with the memory for that page: page i lands at
  // dest plus (i - first) pages.
  regions_.assign(1, Region{0, dest});
  // A depth of 0 still allows one run in flight, and anything above 256 is cut to 256.
  window_ = std::clamp<uint64_t>(depth, 1, 256);
  // Only a pointer is kept: the caller's vector must stay alive for as long as add, pump and
  // finish are called.
  whole_ = &whole;
  whole.clear();
  landed_ = landed;
  return {};
}

PageListStream::~PageListStream() {
  // Nothing may still write into the caller's memory once the stream is gone.
  if (lease_ && in_flight_ > 0) (void)lease_->ring().drain();
}

// For failures of the ring itself. Once broken_ is set, add, pump and finish all answer this
// error. A failed read sets failed_ instead, which lets the other reads land and comes out in
// finish.
IoStatus PageListStream::fail(IoError error) {
  (void)lease_->ring().drain();
  in_flight_ = 0;
  broken_ = error;
  return error;
}

// Queues the next run as one read. False means the submission queue gave no entry, and then
// nothing in the stream has changed.
bool PageListStream::submit_next() {
  io_uring_sqe* sqe = lease_->ring().get_sqe();
  if (sqe == nullptr) return false;
  const Run& r = runs_[next_];
  sqe->opcode = IORING_OP_READ;
  sqe->fd = fd_;
  sqe->off = pages_[r.first];
  // A run lies in one region: each add lies in one.
  size_t g = regions_.size() - 1;
  while (regions_[g].first > r.first) --g;
  sqe->addr = reinterpret_cast<uintptr_t>(regions_[g].dest + (r.first - regions_[g].first) * kPageSize);
  sqe->len = static_cast<uint32_t>(r.count * kPageSize);
  // The run's index travels with the read, since completions can arrive in another order than the
  // submissions.
  sqe->user_data = next_;
  runtime::counter_bump(runtime::snapshot[kDevicePageReads], r.count);
  ++next_;
  ++in_flight_;
  return true;
}

IoStatus PageListStream::add(std::span<const uint64_t> pages) {
  if (broken_) return *broken_;
  if (pages.empty()) return {};
  const size_t base = pages_.size();
  pages_.insert(pages_.end(), pages.begin(), pages.end());
  whole_->resize(pages_.size(), 0);
  // The runs are numbered within this call's list, so base moves them to their place in the whole
  // list: after 100 earlier pages, a run at 3 becomes 103. Runs are not joined across calls, even
  // when the pages follow each other.
  for (const auto& [first, count] : consecutive_runs(pages, kPageListRunPages)) runs_.push_back({base + first, count});
  // After a failed read new pages are still listed, with their marks at 0, but not submitted. The
  // error itself is answered by finish.
  if (failed_) return {};
  bool submitted = false;
  while (next_ < runs_.size() && in_flight_ < window_) {
    if (!submit_next()) break;
    submitted = true;
  }
  // With nothing in flight and nothing queued, no completion would ever come to move the stream
  // on, so this counts as broken.
  if (in_flight_ == 0) {
    broken_ = IoError::msg("sq full");
    return *broken_;
  }
  if (submitted) {
    // Hands the queued reads to the kernel and waits for none of them.
    if (IoResult<uint32_t> pushed = uring_enter(lease_->ring(), 0); !pushed.ok()) return fail(pushed.error());
  }
  return {};
}

IoStatus PageListStream::pump(bool wait) {
  if (broken_) return *broken_;
  if (in_flight_ == 0) return {};
  RawRing& ring = lease_->ring();
  if (wait) {
    IoResult<uint32_t> entered = uring_enter(ring, 1);
    if (!entered.ok()) return fail(entered.error());
  }
  uint64_t settled = 0;
  settled_.clear();
  for (io_uring_cqe* cqe = ring.peek_cqe(); cqe != nullptr; cqe = ring.peek_cqe()) {
    const Run& r = runs_[cqe->user_data];
    // What is needed from the entry is taken out before cqe_seen passes over it.
    const int32_t res = cqe->res;
    if (landed_.fn != nullptr) settled_.push_back(cqe->user_data);
    ring.cqe_seen();
    --in_flight_;
    ++settled;
    count_completions(r.count);
    if (res < 0) {
      runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kPageReadErrors], 1);
      // The first read error is kept; later ones are only counted.
      if (!failed_) failed_ = IoError::os(-res);
      continue;
    }
    if (res > 0) runtime::disk_read_add(file_key_, static_cast<uint64_t>(res));
    // Only whole pages are marked. If 10000 bytes arrive for a run of four 4096-byte pages, pages
    // 0 and 1 get their mark and the others stay 0. A short read is no error here: the caller sees
    // it in the marks.
    const uint64_t got = static_cast<uint64_t>(res) / kPageSize;
    if (static_cast<uint64_t>(res) != r.count * kPageSize) {
      runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kShortPageReads], 1);
    }
    for (uint64_t k = 0; k < std::min(got, r.count); ++k) (*whole_)[r.first + k] = 1;
  }
  if (settled == 0) return {};
  ring.cq_publish();
  // A failed read stops the refills; what is in flight still lands.
  bool refilled = false;
  // At most one new run goes out for each settled one, so the window is not exceeded.
  for (; settled > 0 && !failed_ && next_ < runs_.size(); --settled) {
    if (!submit_next()) return fail(IoError::msg("sq full"));
    refilled = true;
  }
  // Without a callback settled_ is empty and the call ends here. Refills queued above then reach
  // the kernel with the next uring_enter.
  if (settled_.empty()) return {};
  // The refills go to the device before the caller works on what landed.
  if (refilled) {
    if (IoResult<uint32_t> pushed = uring_enter(ring, 0); !pushed.ok()) return fail(pushed.error());
  }
  // Failed and short runs are reported too, so the callback cannot take a landed run for a whole
  // one.
  for (const size_t k : settled_) landed_.fn(landed_.context, runs_[k].first, runs_[k].count);
  return {};
}

IoStatus PageListStream::finish() {
  // The loop goes on after a failed read, because a read error does not make pump fail: what is in
  // flight lands first, and then the error is answered.
  while (in_flight_ > 0) {
    if (IoStatus s = pump(true); !s.ok()) return s;
  }
  if (broken_) return *broken_;
  if (failed_) return *failed_;
  return {};
}

IoStatus LogPageSet::read(const ShardPages& shard, std::span<const uint64_t> pages, uint64_t depth) {
  // The caller's list may be unsorted and hold duplicates. Sorted and unique, it lets page() use a
  // binary search and lets where_ run parallel to it.
  pages_.assign(pages.begin(), pages.end());
  std::sort(pages_.begin(), pages_.end());
  pages_.erase(std::unique(pages_.begin(), pages_.end()), pages_.end());
  where_.assign(pages_.size(), nullptr);
  held_.clear();
  misses_.clear();
  belt::Belt& belt = shard.belt();
  const bool armed = belt.armed();
  std::vector<size_t> miss_at;
  for (size_t i = 0; i < pages_.size(); ++i) {
    if (armed) {
      PageRef r = belt.lookup_at(shard.belt_file_key, belt::kKindLog, pages_[i]);
      if (!r) r = belt_handoff_wait(shard.belt_file_key, belt::kKindLog, pages_[i]);
      if (r) {
        where_[i] = r.data();
        // where_ keeps a bare pointer into the belt page; the reference in held_ keeps that page
        // alive until the next read().
        held_.push_back(std::move(r));
        continue;
      }
    }
    misses_.push_back(pages_[i]);
    // Maps the k-th miss back to its place in pages_. If only the second of three pages is
    // resident, miss_at is {0, 2}, and the third page, read into slot 1 of the buffer, is entered
    // at where_[2].
    miss_at.push_back(i);
  }
  runtime::counter_bump(runtime::page_extra[runtime::PageExtra::kBeltPagesCopied], held_.size());
  if (misses_.empty()) return {};
  const uint64_t need = misses_.size() * kPageSize;
  // The buffer only grows and is used again, so pointers from page() hold no longer than until the
  // next read().
  if (buf_.len() < need) buf_ = page_buf_alloc(need);
  if (IoStatus s = read_page_list(shard.log_fd, shard.belt_file_key, misses_, buf_.addr(), depth, whole_); !s.ok()) {
    return s;
  }
  for (size_t k = 0; k < misses_.size(); ++k) {
    // read_page_list answers ok for a short read, so each mark must be looked at; a page past the
    // end of the file is caught here.
    if (whole_[k] == 0) {
      return IoError::msg("short read at page " + std::to_string(misses_[k]) + ": fewer than " +
                          std::to_string(kPageSize) + " bytes came back");
    }
    where_[miss_at[k]] = buf_.addr() + k * kPageSize;
    if (shard.tier.recording()) shard.tier.add_disk_pages(1);
  }
  // Reached only when every miss was read whole, which is why admit_read looks at no marks.
  if (armed) admit_read(shard);
  return {};
}

void LogPageSet::admit_read(const ShardPages& shard) const {
  belt::Belt& belt = shard.belt();
  const uint64_t durable = shard.durable_end.load(std::memory_order_acquire);
  const auto admit_range = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      // Compares by subtraction, so the end of the page is never computed and cannot overflow.
      // With a durable end of 10000, the page at 8192 has 1808 bytes below it and is left out.
      if (misses_[k] > durable || durable - misses_[k] < kPageSize) continue;
      belt.admit(shard.belt_file_key, belt::kKindLog, misses_[k], PageRef::new_single(buf_.addr() + k * kPageSize),
                 belt::kOriginDemand, 0, belt::kNoClass, nullptr, 0);
    }
  };
  // Each admission copies its page into memory of its own, a few
  // microseconds a page: thousands of them are shared out over the pool.
  const size_t parts = std::min<size_t>(kAdmitParts, misses_.size() / kAdmitPartPages);
  // 1000 misses make one part and stay on this thread, 1024 make two, and 4096 or more make eight.
  // A pool worker admits on its own thread in any case.
  if (parts < 2 || runtime::on_pool_worker()) {
    admit_range(0, misses_.size());
    return;
  }
  runtime::worker_pool_start();
  runtime::Tasks tasks;
  for (size_t p = 0; p < parts; ++p) {
    // Multiplying first spreads the remainder, and each part begins where the one before ended:
    // 1025 pages in two parts give 0 to 512 and 512 to 1025.
    const size_t from = misses_.size() * p / parts;
    const size_t to = misses_.size() * (p + 1) / parts;
    // The tasks refer to the local admit_range, so they must not outlive this call.
    tasks.emplace_back([&admit_range, from, to] { admit_range(from, to); });
  }
  runtime::run_scoped_or_inline(std::move(tasks), 0, 0);
}

// Null for a page that was not in the last list, and also for a page that a failed read() did not
// get to.
const uint8_t* LogPageSet::page(uint64_t page) const {
  const auto it = std::lower_bound(pages_.begin(), pages_.end(), page);
  if (it == pages_.end() || *it != page) return nullptr;
  return where_[static_cast<size_t>(it - pages_.begin())];
}

// ---------------------------------------------------------------------------
// O_DIRECT chunk reads

IoStatus odirect_chunk_read(int fd, RawRing& ring, uint64_t offset, uint64_t len, uint8_t* dst, uint64_t valid) {
  if (len == 0) return {};
  // Rounded up, so the last chunk may be shorter than the others.
  const uint64_t chunks = (len + kOdirectChunk - 1) / kOdirectChunk;
  const auto submit = [&](uint64_t k) {
    io_uring_sqe* sqe = ring.get_sqe();
    if (sqe == nullptr) return false;
    const uint64_t at = k * kOdirectChunk;
    sqe->opcode = IORING_OP_READ;
    sqe->fd = fd;
    sqe->off = offset + at;
    sqe->addr = reinterpret_cast<uintptr_t>(dst + at);
    sqe->len = static_cast<uint32_t>(std::min(kOdirectChunk, len - at));
    // The chunk's number is enough to find its place in the range again when it completes.
    sqe->user_data = k;
    count_submission();
    return true;
  };

  uint64_t next = 0;
  // Fills the window once; after that each harvested chunk makes room for one more.
  for (; next < std::min<uint64_t>(chunks, kOdirectChunksInFlight); ++next) {
    if (!submit(next)) return fail_drained(ring, IoError::msg("sq full"));
  }
  uint64_t done = 0;
  while (done < chunks) {
    auto entered = uring_enter(ring, 1);
    if (!entered.ok()) return fail_drained(ring, entered.error());
    uint64_t harvested = 0;
    for (io_uring_cqe* cqe = ring.peek_cqe(); cqe != nullptr; cqe = ring.peek_cqe()) {
      const uint64_t k = cqe->user_data;
      const int32_t res = cqe->res;
      ring.cqe_seen();
      if (res < 0) return fail_drained(ring, IoError::os(-res));
      const uint64_t at = k * kOdirectChunk;
      // Only bytes below valid have to arrive. If a chunk were 100 bytes, len 250 and valid 130,
      // the three chunks would need 100, 30 and 0 bytes, so a read that ends at the end of the
      // file still passes.
      const uint64_t needed = std::min({kOdirectChunk, len - at, valid > at ? valid - at : 0});
      if (static_cast<uint64_t>(res) < needed) {
        return fail_drained(ring, IoError::msg("short O_DIRECT read: the chunk at byte " + std::to_string(offset + at) +
                                                   " returned " + std::to_string(res) + " of the " +
                                                   std::to_string(needed) + " bytes needed",
                                               IoError::Kind::kUnexpectedEof));
      }
      count_completions(1);
      ++harvested;
    }
    ring.cq_publish();
    done += harvested;
    for (uint64_t i = 0; i < harvested && next < chunks; ++i, ++next) {
      if (!submit(next)) return fail_drained(ring, IoError::msg("sq full"));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// O_DIRECT range streams

OdirectRangeStream::OdirectRangeStream(int fd, RawRing& ring, uint32_t window)
    : fd_(fd), ring_(ring), window_(std::max<uint32_t>(window, 1)) {}

OdirectRangeStream::~OdirectRangeStream() { abandon(); }

void OdirectRangeStream::abandon() {
  // The drain comes before the ranges are dropped: until it returns, the kernel may still write
  // into their memory.
  if (in_flight_ != 0 || ring_.in_flight() != 0) (void)ring_.drain();
  in_flight_ = 0;
  ranges_.clear();
}

// Ends the whole stream, not one range: all open ranges are dropped, and start, oldest_ready and
// finish_oldest answer this error from now on.
IoStatus OdirectRangeStream::fail(IoError error) {
  abandon();
  stopped_ = true;
  error_ = error;
  return error;
}

bool OdirectRangeStream::settled(const Range& r) const {
  // After a failed read nothing more is submitted, and every read of a
  // range before the failing one was submitted already.
  return r.settled == r.submitted && (r.submitted == r.chunks || stopped_);
}

IoStatus OdirectRangeStream::submit_more() {
  // The oldest range is served first, so a newer one gets only the part of the window that the
  // older ones leave free.
  for (Range& r : ranges_) {
    if (stopped_ || in_flight_ >= window_) break;
    while (r.submitted < r.chunks && in_flight_ < window_) {
      io_uring_sqe* sqe = ring_.get_sqe();
      if (sqe == nullptr) return fail(IoError::msg("sq full"));
      const uint64_t at = r.submitted * kOdirectChunk;
      sqe->opcode = IORING_OP_READ;
      sqe->fd = fd_;
      sqe->off = r.offset + at;
      sqe->addr = reinterpret_cast<uintptr_t>(r.dst + at);
      sqe->len = static_cast<uint32_t>(std::min(kOdirectChunk, r.len - at));
      sqe->user_data = read_tag(r.seq, r.submitted);
      count_submission();
      ++r.submitted;
      ++in_flight_;
    }
  }
  return {};
}

void OdirectRangeStream::take(uint64_t user_data, int32_t res) {
  --in_flight_;
  // The upper 32 bits hold the range's number and the lower 32 the chunk: 0x0000000200000003 is
  // chunk 3 of range 2.
  const uint64_t seq = user_data >> 32;
  const uint64_t k = user_data & 0xFFFF'FFFFu;
  if (ranges_.empty() || seq < ranges_.front().seq || seq - ranges_.front().seq >= ranges_.size()) {
    base::panic("OdirectRangeStream: a completion of no open range (" + std::to_string(user_data) + ")");
  }
  // Ranges are numbered in order and leave from the front, so the difference of the numbers is the
  // position: with range 5 in front, range 7 is ranges_[2].
  Range& r = ranges_[seq - ranges_.front().seq];
  ++r.settled;
  // Once a range has an error, its later completions count as settled but are not judged.
  if (r.error) return;
  if (res < 0) {
    r.error = IoError::os(-res);
    // Stops new reads for all ranges. The error stays with its own range until finish_oldest
    // reaches it, so older ranges can still finish well.
    stopped_ = true;
    return;
  }
  const uint64_t at = k * kOdirectChunk;
  const uint64_t needed = std::min({kOdirectChunk, r.len - at, r.valid > at ? r.valid - at : 0});
  if (static_cast<uint64_t>(res) < needed) {
    r.error = IoError::msg("short O_DIRECT read: the chunk at byte " + std::to_string(r.offset + at) + " returned " +
                               std::to_string(res) + " of the " + std::to_string(needed) + " bytes needed",
                           IoError::Kind::kUnexpectedEof);
    stopped_ = true;
    return;
  }
  count_completions(1);
}

void OdirectRangeStream::harvest() {
  bool any = false;
  for (io_uring_cqe* cqe = ring_.peek_cqe(); cqe != nullptr; cqe = ring_.peek_cqe()) {
    const uint64_t user_data = cqe->user_data;
    const int32_t res = cqe->res;
    ring_.cqe_seen();
    take(user_data, res);
    any = true;
  }
  if (any) ring_.cq_publish();
}

IoStatus OdirectRangeStream::start(uint64_t offset, uint64_t len, uint8_t* dst, uint64_t valid) {
  if (error_) return *error_;
  Range r;
  r.seq = next_seq_++;
  r.offset = offset;
  r.len = len;
  r.valid = valid;
  r.dst = dst;
  // A length of 0 gives no chunks, and such a range is settled at once.
  r.chunks = (len + kOdirectChunk - 1) / kOdirectChunk;
  ranges_.push_back(std::move(r));
  // Reads go into dst from here on, so the memory must stay in place until the range is finished
  // or the stream is gone.
  if (IoStatus st = submit_more(); !st.ok()) return st;
  if (auto entered = uring_enter_retrying(ring_, 0); !entered.ok()) return fail(entered.error());
  return {};
}

IoResult<bool> OdirectRangeStream::oldest_ready(bool wait) {
  if (error_) return *error_;
  if (ranges_.empty()) return false;
  // Takes what has already completed before waiting, so a range that is done costs no wait.
  harvest();
  if (wait && !settled(ranges_.front())) {
    // Something is in flight: an unsettled range has a read out, or one
    // that submit_more hands over now.
    if (IoStatus st = submit_more(); !st.ok()) return st.error();
    auto entered = uring_enter_retrying(ring_, 1);
    if (!entered.ok()) return fail(entered.error()).error();
    harvest();
  }
  // The harvest made room in the window, which goes to the next chunks before the answer is given.
  if (IoStatus st = submit_more(); !st.ok()) return st.error();
  if (auto entered = uring_enter_retrying(ring_, 0); !entered.ok()) return fail(entered.error()).error();
  // True for a failed range as well; its error is answered by finish_oldest.
  return settled(ranges_.front());
}

IoStatus OdirectRangeStream::finish_oldest() {
  if (error_) return *error_;
  if (ranges_.empty()) base::panic("OdirectRangeStream: finish_oldest with no open range");
  // One wait may bring only completions of newer ranges, so it repeats until the front range
  // itself is settled.
  while (!settled(ranges_.front())) {
    auto ready = oldest_ready(true);
    if (!ready.ok()) return ready.error();
  }
  Range& r = ranges_.front();
  // The error is passed by value, because fail() clears ranges_ and r goes with it.
  if (r.error) return fail(*r.error);
  ranges_.pop_front();
  return {};
}

// ---------------------------------------------------------------------------
// Waves

IoStatus wave_uring(RawRing& ring, uint32_t window, std::span<const WaveRequest> requests, uint32_t lanes,
                    uint32_t lane_depth, uint8_t* base, bool fixed, bool write, const WaveCheck& check) {
  if (requests.empty() || lanes == 0) return {};
  window = std::max<uint32_t>(window, 1);

  // The requests grouped by lane, list order kept within a lane.
  std::vector<uint32_t> lane_begin(lanes + 1, 0);
  // A counting sort. Requests in lanes 1, 0, 1 count to {0, 1, 2} one slot up, and the running sum
  // {0, 1, 3} gives each lane's start; order then becomes {1, 0, 2}.
  for (const WaveRequest& r : requests) {
    if (r.lane >= lanes) base::panic("wave_uring: lane " + std::to_string(r.lane) + " of " +
                                                std::to_string(lanes));
    ++lane_begin[r.lane + 1];
  }
  for (uint32_t l = 0; l < lanes; ++l) lane_begin[l + 1] += lane_begin[l];
  std::vector<uint32_t> order(requests.size());
  std::vector<uint32_t> cursor(lane_begin.begin(), lane_begin.end() - 1);
  for (uint32_t i = 0; i < requests.size(); ++i) order[cursor[requests[i].lane]++] = i;
  // The sort moved the cursors to the ends of their lanes. Set back, they now mark each lane's
  // next request to submit.
  std::copy(lane_begin.begin(), lane_begin.end() - 1, cursor.begin());

  std::vector<uint32_t> lane_in_flight(lanes, 0);
  // Marks the lanes that are in the queue, so that a lane is never in it twice.
  std::vector<bool> queued(lanes, false);
  std::deque<uint32_t> queue;
  const auto has_more = [&](uint32_t l) { return cursor[l] < lane_begin[l + 1]; };
  for (uint32_t l = 0; l < lanes; ++l) {
    if (has_more(l)) {
      queue.push_back(l);
      queued[l] = true;
    }
  }

  const uint8_t opcode = write ? (fixed ? IORING_OP_WRITE_FIXED : IORING_OP_WRITE)
                               : (fixed ? IORING_OP_READ_FIXED : IORING_OP_READ);
  uint32_t in_flight = 0;
  const auto fill = [&] {
    // Takes one request from the front lane and sends that lane to the back, so the lanes take
    // turns and a long one cannot fill the window alone.
    while (in_flight < window && !queue.empty()) {
      const uint32_t l = queue.front();
      queue.pop_front();
      queued[l] = false;
      const uint32_t index = order[cursor[l]];
      const WaveRequest& r = requests[index];
      io_uring_sqe* sqe = ring.get_sqe();
      if (sqe == nullptr) return false;
      sqe->opcode = opcode;
      sqe->fd = r.fd;
      sqe->off = r.offset;
      sqe->addr = reinterpret_cast<uintptr_t>(base) + r.dest;
      sqe->len = r.len;
      sqe->buf_index = 0;
      sqe->user_data = index;
      if (!write) count_submission();
      ++cursor[l];
      ++lane_in_flight[l];
      ++in_flight;
      // A lane at its depth, or with no request left, stays out of the queue; a completion brings
      // it back if it has more.
      if (has_more(l) && lane_in_flight[l] < lane_depth) {
        queue.push_back(l);
        queued[l] = true;
      }
    }
    return true;
  };

  if (!fill()) return fail_drained(ring, IoError::msg("wave_uring: submission queue full"));
  std::optional<IoError> first_error;
  while (in_flight > 0) {
    auto entered = uring_enter(ring, 1);
    if (!entered.ok()) {
      // An interrupted wait loses nothing: the reads or writes are still in flight, and the loop
      // waits again.
      if (entered.error().os_error == EINTR) continue;
      return fail_drained(ring, entered.error());
    }
    uint64_t harvested = 0;
    for (io_uring_cqe* cqe = ring.peek_cqe(); cqe != nullptr; cqe = ring.peek_cqe()) {
      const WaveRequest& r = requests[cqe->user_data];
      const int32_t res = cqe->res;
      ring.cqe_seen();
      ++harvested;
      if (!write && res > 0) runtime::disk_read_add(r.file_key, static_cast<uint64_t>(res));
      --lane_in_flight[r.lane];
      --in_flight;
      // Only the first error is kept. After it nothing new is submitted, but the loop runs on
      // until nothing is in flight, so the error is answered with the memory at rest.
      if (!first_error) {
        IoStatus judged = check(r, res);
        if (!judged.ok()) first_error = judged.error();
      }
      if (!queued[r.lane] && has_more(r.lane)) {
        queue.push_back(r.lane);
        queued[r.lane] = true;
      }
    }
    ring.cq_publish();
    if (!write) count_completions(harvested);
    if (!first_error && !fill()) return fail_drained(ring, IoError::msg("wave_uring: submission queue full"));
  }
  if (first_error) return *first_error;
  return {};
}

// ---------------------------------------------------------------------------
// Run blocks

IoStatus run_wave(std::span<const RunSub> subs, std::span<const RunSpan> spans, const std::vector<bool>& need,
                  uint8_t* dest, bool write, std::span<uint8_t* const> block_dest) {
  std::vector<WaveRequest> requests;
  uint32_t lanes = 0;
  uint64_t window = 0;
  for (size_t i = 0; i < subs.size(); ++i) {
    // A need list shorter than subs leaves out the blocks it does not reach.
    if (i >= need.size() || !need[i]) continue;
    const RunSub& sub = subs[i];
    const uint64_t bytes = spans[i].page_count * kPageSize;
    const uint64_t pieces = (bytes + kWavePiece - 1) / kWavePiece;
    // A block of its own memory is addressed from the wave's base by the
    // difference of the addresses (wave_uring adds them modulo 2^64).
    const uint64_t at = i < block_dest.size() && block_dest[i] != nullptr
                            ? reinterpret_cast<uintptr_t>(block_dest[i]) - reinterpret_cast<uintptr_t>(dest)
                            : spans[i].page_index * kPageSize;
    for (uint64_t p = 0; p < pieces; ++p) {
      // Each piece but the last is kWavePiece long. File offset and memory offset move on
      // together, and the pieces of a block share its lane.
      requests.push_back(WaveRequest{sub.offset + p * kWavePiece, at + p * kWavePiece,
                                     sub.shard.belt_file_key, sub.shard.log_fd,
                                     static_cast<uint32_t>(std::min(kWavePiece, bytes - p * kWavePiece)), lanes});
    }
    // The window is the sum of the blocks' pieces, capped below: blocks of 1 and 3 pieces ask for
    // 4 if the cap allows it.
    window += std::min<uint64_t>(pieces, kWaveMaxInFlight);
    ++lanes;
  }
  window = std::max<uint64_t>(1, std::min<uint64_t>(kWaveMaxInFlight, window));

  auto lease = ring_pool_take(page_ring_pool());
  if (!lease.ok()) return IoError::msg("run_wave ring: " + lease.error().text());
  const WaveCheck check = [write](const WaveRequest& r, int32_t res) -> IoStatus {
    if (res < 0) return IoError::os(-res);
    // Blocks must arrive or be written in full; a short transfer is an error and is not resumed.
    if (static_cast<uint32_t>(res) == r.len) return {};
    return IoError::msg("run window short: got " + std::to_string(res) + " want " + std::to_string(r.len),
                        write ? IoError::Kind::kWriteZero : IoError::Kind::kUnexpectedEof);
  };
  return wave_uring(lease.value().ring(), static_cast<uint32_t>(window), requests, lanes, kWaveMaxInFlight, dest,
                    false, write, check);
}

namespace {

// The read-ahead list of the log of sub `i` in `ahead`, made when missing.
std::vector<uint64_t>& ahead_of(std::span<const RunSub> subs, RunAhead& ahead, size_t i) {
  // Logs are told apart by file key. Each list also keeps the index of the first sub that asked
  // for it, through which run_blocks_read_ahead finds the shard again.
  for (auto& [first, pages] : ahead.logs) {
    if (subs[first].shard.belt_file_key == subs[i].shard.belt_file_key) return pages;
  }
  ahead.logs.push_back({i, {}});
  return ahead.logs.back().second;
}

// Serves from the belt every block it can; `need` marks the blocks left for
// the device, `eligible` those the belt may take once read. True when any
// block needs the device.
bool serve_wave_from_belt(std::span<const RunSub> subs, std::span<const RunSpan> spans, uint8_t* dest,
                          belt::RunMemory* slab, std::vector<bool>& need, std::vector<bool>& eligible,
                          std::vector<std::vector<PageRef>>* fronts = nullptr) {
  need.assign(subs.size(), false);
  eligible.assign(subs.size(), false);
  if (fronts != nullptr) {
    fronts->clear();
    fronts->resize(subs.size());
  }
  bool any_device = false;
  for (size_t i = 0; i < subs.size(); ++i) {
    // An empty block is neither needed nor eligible, so it is not read and not admitted.
    if (spans[i].page_count == 0) continue;
    eligible[i] = belt_eligible(subs[i].shard, subs[i].offset, spans[i].page_count);
    // A block that is not eligible goes to the device without a belt lookup.
    need[i] = !eligible[i] ||
              !serve_from_belt(subs[i], spans[i], dest, slab, fronts != nullptr ? &(*fronts)[i] : nullptr);
    any_device = any_device || need[i];
  }
  return any_device;
}

}  // namespace

void RunAhead::merge(RunAhead&& other) {
  // Two lists of the same log may now stand side by side; run_blocks_read_ahead joins them.
  for (auto& log : other.logs) logs.push_back(std::move(log));
  other.logs.clear();
}

RunBlocks& RunBlocks::operator=(RunBlocks&& o) noexcept {
  // Without this test, assigning an object to itself would release the very runs it is to keep.
  if (this != &o) {
    release();
    admit = std::move(o.admit);
    runs_ = std::move(o.runs_);
    from_belt_ = std::move(o.from_belt_);
    kept_ = std::move(o.kept_);
    // A moved-from vector has no promised content, so it is cleared: a run pointer left behind
    // would be released twice.
    o.runs_.clear();
    o.from_belt_.clear();
    o.kept_.clear();
  }
  return *this;
}

// Takes over the caller's reference to run and gives up the one that block i held before.
void RunBlocks::adopt(size_t i, size_t blocks, belt::RunMemory* run) {
  if (runs_.size() < blocks) runs_.resize(blocks, nullptr);
  if (runs_[i] != nullptr) runs_[i]->release();
  runs_[i] = run;
}

void RunBlocks::keep(size_t i, size_t blocks, std::vector<PageRef> pages) {
  if (kept_.size() < blocks) kept_.resize(blocks);
  kept_[i] = std::move(pages);
}

const uint8_t* RunBlocks::page_bytes(size_t i, uint64_t j, const uint8_t* dest, std::span<const RunSpan> spans) const {
  // A block's bytes lie in one of three places: its own run memory, belt pages kept by reference,
  // or dest. The spans must be the caller's full ones, not those shortened for the device.
  if (belt::RunMemory* r = run(i)) return r->page_data(j);
  if (i < kept_.size() && !kept_[i].empty()) return kept_[i][j].data();
  return dest + (spans[i].page_index + j) * kPageSize;
}

void RunBlocks::set_from_belt(size_t i, uint64_t pages) {
  if (from_belt_.size() <= i) from_belt_.resize(runs_.size() > i ? runs_.size() : i + 1, 0);
  from_belt_[i] = pages;
}

void RunBlocks::release() noexcept {
  for (belt::RunMemory*& r : runs_) {
    if (r != nullptr) r->release();
    // Cleared along with the release, so a second call finds nothing to give back.
    r = nullptr;
  }
  runs_.clear();
  from_belt_.clear();
  kept_.clear();
}

IoResult<RunBlocks> read_run_blocks_unadmitted(std::span<const RunSub> subs, std::span<const RunSpan> spans,
                                               uint8_t* dest, bool resident_only, bool own_runs) {
  RunBlocks read;
  if (subs.empty()) return read;
  if (subs.size() != spans.size()) {
    return IoError::msg("read_run_blocks: one block per sub", IoError::Kind::kInvalidInput);
  }
  std::vector<bool> need, eligible;
  // With run memory of its own, a block whose first pages are resident (the
  // read-ahead of the block before it) reads only the rest from the device.
  std::vector<std::vector<PageRef>> fronts;
  // Fronts are asked for only with own runs and when the device may be read. Otherwise resident
  // blocks are copied into dest and none is kept by reference.
  const bool any_device =
      serve_wave_from_belt(subs, spans, dest, nullptr, need, eligible, own_runs && !resident_only ? &fronts : nullptr);
  // A wholly resident block is read from its belt pages where they are.
  for (size_t i = 0; i < fronts.size(); ++i) {
    if (!need[i] && !fronts[i].empty()) read.keep(i, subs.size(), std::move(fronts[i]));
  }
  if (!any_device) return read;
  // Resident blocks may already have been copied into dest at this point; the error says only that
  // the rest would need the device.
  if (resident_only) return IoError::msg("would_read_device", IoError::Kind::kWouldBlock);
  std::vector<uint8_t*> own;
  // The blocks as the device reads them (RunSub holds references: copied
  // whole, never assigned).
  std::vector<RunSub> device_subs = own_runs ? std::vector<RunSub>(subs.begin(), subs.end()) : std::vector<RunSub>{};
  std::vector<RunSpan> device_spans(spans.begin(), spans.end());
  if (own_runs) {
    own.assign(subs.size(), nullptr);
    for (size_t i = 0; i < subs.size(); ++i) {
      // Blocks that may not enter the belt get no run of their own and are read straight into
      // dest.
      if (!need[i] || !eligible[i]) continue;
      belt::RunMemory* run =
          belt::run_memory_new(belt::lent_buffer_alloc(spans[i].page_count * kPageSize), spans[i].page_count,
                               subs[i].shard.belt_file_key, subs[i].offset);
      run->set_kind(belt::kKindLog);
      read.adopt(i, subs.size(), run);
      // If 4 of 10 pages are resident, the run still has room for all 10. Pages 0 to 3 are copied
      // in, the device offset moves on by 4 pages, and 6 pages are read into the run from page 4.
      const uint64_t front = fronts[i].size();
      for (uint64_t j = 0; j < front; ++j) std::memcpy(run->page_data(j), fronts[i][j].data(), kPageSize);
      fronts[i].clear();
      read.set_from_belt(i, front);
      device_subs[i].offset += front * kPageSize;
      device_spans[i].page_index += front;
      device_spans[i].page_count -= front;
      own[i] = run->page_data(front);
    }
    // Only the local views change. The caller's subs and spans keep the full blocks, and admission
    // afterwards needs those, with from_belt telling the two parts apart.
    subs = device_subs;
    spans = device_spans;
  }
  IoStatus wave = run_wave(subs, spans, need, dest, false, own);
  if (!wave.ok()) return wave.error();
  // The blocks are only listed here. The caller admits them, and may use the bytes before that.
  for (size_t i = 0; i < subs.size(); ++i) {
    if (need[i] && eligible[i]) read.admit.push_back(i);
  }
  return read;
}

void run_blocks_admit_list(std::span<const RunSub> subs, std::span<const RunSpan> spans, const uint8_t* dest,
                           const RunBlocks& read, std::span<const size_t> which, RunAhead& ahead) {
  for (const size_t i : which) {
    // A block with a run of its own is admitted from that run by reference; one without is
    // admitted from dest.
    run_blocks_admit(subs[i], spans[i], dest, nullptr, ahead_of(subs, ahead, i), read.run(i), read.from_belt(i));
  }
}

// Each log's read-ahead in one batch after the whole wave: block by block,
// every block's few pages waited for the device before the next block was
// admitted, a device round trip per block that the wave had just saved.
void run_blocks_read_ahead(std::span<const RunSub> subs, RunAhead& ahead) {
  // Lists of one log made by different admitting tasks join first.
  RunAhead joined;
  for (auto& [first, pages] : ahead.logs) {
    std::vector<uint64_t>& into = ahead_of(subs, joined, first);
    into.insert(into.end(), pages.begin(), pages.end());
  }
  ahead.logs.clear();
  for (auto& [first, pages] : joined.logs) {
    if (pages.empty()) continue;
    // Sorted and without duplicates, neighbouring pages form runs and no page is read twice.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    // A page another block of the wave admitted after it was listed is not
    // read again.
    const ShardPages& shard = subs[first].shard;
    belt::Belt& belt = shard.belt();
    std::erase_if(pages, [&](uint64_t p) { return belt.lookup(shard.belt_file_key, belt::kKindLog, p).present(); });
    log_read_ahead_runs(shard, pages);
  }
}

// One 4 KiB request per page made the read-ahead of a wave's blocks as many
// device round trips as pages, each page then copied into its own belt
// allocation; neighbouring pages are read together into one run memory.
void log_read_ahead_runs(const ShardPages& shard, std::span<const uint64_t> pages) {
  using runtime::IntegrityExtra;
  belt::Belt& belt = shard.belt();
  // An unarmed belt could not keep the pages, so they are not read at all.
  if (pages.empty() || !belt.armed()) return;
  runtime::counter_bump(runtime::snapshot[kPrefetchPageReads], pages.size());
  struct Piece {
    uint64_t first = 0;
    uint64_t count = 0;
    belt::RunMemory* run = nullptr;
    int32_t res = 0;
  };
  std::vector<Piece> pieces;
  for (const auto& [first, count] : consecutive_runs(pages, kAheadRunPages)) {
    pieces.push_back({pages[first], count, nullptr, 0});
  }
  IoResult<PoolGuard> leased = ring_pool_take(page_ring_pool());
  // Read-ahead is only a help: the failure is counted and no error reaches the caller. No run
  // memory exists yet, so there is nothing to release.
  if (!leased.ok()) {
    runtime::counter_bump(runtime::snapshot[kPrefetchRingFailures], 1);
    return;
  }
  RawRing& ring = leased.value().ring();
  for (Piece& p : pieces) {
    p.run = belt::run_memory_new(belt::lent_buffer_alloc(p.count * kPageSize), p.count, shard.belt_file_key, p.first);
    p.run->set_kind(belt::kKindLog);
  }
  size_t next = 0;
  uint64_t in_flight = 0;
  bool stopped = false;  // a failed enter or a full queue: nothing more is submitted
  const auto fill = [&] {
    while (!stopped && next < pieces.size() && in_flight < kWaveMaxInFlight) {
      io_uring_sqe* sqe = ring.get_sqe();
      if (sqe == nullptr) {
        // Pieces already submitted are still harvested and admitted; only the rest are given up.
        stopped = true;
        return;
      }
      Piece& p = pieces[next];
      sqe->opcode = IORING_OP_READ;
      sqe->fd = shard.log_fd;
      sqe->off = p.first;
      sqe->addr = reinterpret_cast<uintptr_t>(p.run->page_data(0));
      sqe->len = static_cast<uint32_t>(p.count * kPageSize);
      sqe->buf_index = 0;
      sqe->user_data = next++;
      ++in_flight;
    }
  };
  fill();
  while (in_flight > 0) {
    auto entered = uring_enter(ring, 1);
    if (!entered.ok()) {
      if (entered.error().os_error == EINTR) continue;
      (void)ring.drain();
      // Drained pieces keep a res of 0 and so are not admitted, while pieces harvested earlier
      // keep their result.
      in_flight = 0;
      stopped = true;
      break;
    }
    uint64_t harvested = 0;
    for (io_uring_cqe* cqe = ring.peek_cqe(); cqe != nullptr; cqe = ring.peek_cqe()) {
      Piece& p = pieces[cqe->user_data];
      p.res = cqe->res;
      ring.cqe_seen();
      ++harvested;
      --in_flight;
      if (p.res < 0) {
        runtime::counter_bump(runtime::integrity_extra[IntegrityExtra::kPageReadErrors], 1);
      } else {
        if (static_cast<uint64_t>(p.res) != p.count * kPageSize) {
          runtime::counter_bump(runtime::integrity_extra[IntegrityExtra::kShortPageReads], 1);
        }
        if (p.res > 0) runtime::disk_read_add(shard.belt_file_key, static_cast<uint64_t>(p.res));
      }
    }
    ring.cq_publish();
    runtime::counter_bump(runtime::snapshot[kPageReadCompletions], harvested);
    fill();
  }
  for (size_t k = 0; k < pieces.size(); ++k) {
    Piece& p = pieces[k];
    // Only pages read whole, below the durable end and still missing enter.
    const uint64_t whole = k < next && p.res > 0 ? static_cast<uint64_t>(p.res) / kPageSize : 0;
    const uint64_t durable = shard.durable_end.load(std::memory_order_acquire);
    for (uint64_t j = 0; j < whole; ++j) {
      const uint64_t page = p.first + j * kPageSize;
      if (page + kPageSize > durable) break;
      // The page may have entered the belt since the list was made; the copy already there stays.
      if (belt.lookup(shard.belt_file_key, belt::kKindLog, page).present()) continue;
      belt.admit(shard.belt_file_key, belt::kKindLog, page, PageRef::share_run(p.run, static_cast<uint32_t>(j)),
                 belt::kOriginReadAhead, 2, belt::kNoClass);
    }
    // Gives up the reference this function got when it made the run, for pieces never submitted as
    // well.
    p.run->release();
  }
}

IoStatus read_run_blocks(std::span<const RunSub> subs, std::span<const RunSpan> spans, uint8_t* dest,
                         bool resident_only, belt::RunMemory* slab) {
  if (subs.empty()) return {};
  if (subs.size() != spans.size()) {
    return IoError::msg("read_run_blocks: one block per sub", IoError::Kind::kInvalidInput);
  }
  // Without a slab the order is read, admit, read ahead. Admission comes first so that pages the
  // wave itself brought in are dropped from the read-ahead lists.
  if (slab == nullptr) {
    auto read = read_run_blocks_unadmitted(subs, spans, dest, resident_only);
    if (!read.ok()) return read.error();
    RunAhead ahead;
    run_blocks_admit_list(subs, spans, dest, read.value(), read.value().admit, ahead);
    run_blocks_read_ahead(subs, ahead);
    return {};
  }
  std::vector<bool> need, eligible;
  const bool any_device = serve_wave_from_belt(subs, spans, dest, slab, need, eligible);
  if (!any_device) return {};
  if (resident_only) return IoError::msg("would_read_device", IoError::Kind::kWouldBlock);
  // No block has memory of its own here, so each is read to its place in dest by its page_index.
  IoStatus wave = run_wave(subs, spans, need, dest, false);
  if (!wave.ok()) return wave;
  std::vector<uint64_t> none;  // a lent slab reads no pages ahead
  for (size_t i = 0; i < subs.size(); ++i) {
    // Eligible device blocks enter the belt as references into the slab, not as copies.
    if (need[i] && eligible[i]) run_blocks_admit(subs[i], spans[i], dest, slab, none);
  }
  return {};
}

}  // namespace orvane_engine::io
