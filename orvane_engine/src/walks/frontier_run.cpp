/*
 * Carries ranks from producer threads through pages into a level writer or range buckets, where a
 * page stays in memory if budget and pool allow and otherwise goes through a staging window into a
 * run file. A staging object fills private pages and takes a run's locks only at handover. Once
 * the ranks handed over pass the threshold, the level run is read back and refiled by rank range,
 * and later pages go to the buckets. Whole files hold full pages only, because partial pages are
 * merged into a writer's current page first. Errors travel back as statuses, and file write
 * failures also stay latched in their writer.
 */
#include "orvane_engine/src/walks/frontier_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/src/panic.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/memory.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/walks/walk_budget.hpp"

namespace orvane_engine::walks {
namespace {

int kernel_open(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
const RunFileOps kKernelOps{kernel_open, ::pwrite};
std::atomic<const RunFileOps*> g_ops{&kKernelOps};

runtime::Counter& held_gauge() { return runtime::walk_extra[runtime::WalkExtra::kHeldBytes]; }

// Pairs with the gauge increase in spill, one call per page that leaves memory. A writer's current
// page is not in the gauge, so freeing that one must not come here.
void page_freed() { runtime::gauge_sub(held_gauge(), kFrontierPageBytes); }

// ENOSPC (a full disk, or the fail-after limit) becomes the spill refusal;
// every other error passes unchanged.
IoError spill_refusal(IoError e, const std::string& dir, uint64_t pages) {
  if (e.kind == IoError::Kind::kOs && e.os_error == ENOSPC) {
    return IoError::msg("walk_spill_refused: a level's run in " + dir + " hit ENOSPC after " + std::to_string(pages) +
                        " page(s): the image's disk is full");
  }
  return e;
}

// The caller that hit the failure gets the error itself; only its text is kept, and an earlier
// text is not replaced.
IoError latch(RunWriter& w, IoError e) {
  if (!w.latched) w.latched = e.text();
  return e;
}

// REQUIRES: latched is set. The answer carries the text of the first failure, not its original
// kind or errno.
IoError latched_copy(const RunWriter& w) { return IoError::msg(*w.latched); }

// Writes the staging window at its offset; the fail-after limit refuses a
// write that would pass it, as a full disk would.
IoStatus flush_window(RunWriter& w) {
  if (w.fill == 0) return {};
  // The whole window is tested before a byte is written: with a limit of 8192 bytes, a first
  // window of 262144 is refused outright, while a write ending exactly on the limit passes.
  if (w.fail_after && w.flushed + w.fill > *w.fail_after) return IoError::os(ENOSPC);
  const RunFileOps& ops = run_file_ops();
  IoStatus s = io::pwrite_all(w.fd, w.staging.data(), w.fill, w.flushed, ops.pwrite);
  if (!s.ok()) return s;
  // Offsets move only after the full write succeeded, so a failed flush leaves written()
  // unchanged.
  w.flushed += w.fill;
  w.fill = 0;
  return {};
}

std::optional<uint64_t> fail_after_bytes() {
  auto pages = runtime::walk_spill_fail_after_pages();
  if (!pages) return std::nullopt;
  return sat_mul(*pages, kFrontierPageBytes);
}

}  // namespace

const RunFileOps& run_file_ops() { return *g_ops.load(std::memory_order_acquire); }
// Only the pointer is stored, so the operations must outlive every use of them.
void set_run_file_ops(const RunFileOps* ops) { g_ops.store(ops != nullptr ? ops : &kKernelOps); }

uint64_t frontier_bytes_held() { return held_gauge().load(std::memory_order_relaxed); }

PagePtr new_frontier_page(uint32_t first) {
  PagePtr p = std::make_unique<FrontierPage>();
  p->w.fill(0xFFFFFFFFu);
  p->w[0] = 1;
  p->w[1] = first;
  return p;
}

void page_push(FrontierPage& p, uint32_t rank) {
  // The next slot is 1 + count: a count of 1022 writes w[1023], the last word, and a count of 1023
  // would write past the array.
  if (p.w[0] >= kPageRanks) base::panic("frontier: a page count above 1023");
  p.w[1 + p.w[0]] = rank;
  ++p.w[0];
}

uint8_t frontier_bucket_shift(uint64_t ranks, uint64_t threshold) {
  // A threshold of 0 counts as 1, since the logarithm below has no value for 0.
  const uint64_t c = std::max<uint64_t>(threshold, 1);
  const uint64_t a = 63 - static_cast<uint64_t>(std::countl_zero(c));
  const uint64_t q = (ranks + 127) / 128;
  // For 1000000 ranks and threshold 1023, a is 9, q is 7813 and b is 13, so the shift is 13 and
  // the run gets (1000000 >> 13) + 1 = 123 buckets. The q <= 1 case also keeps q - 1 from wrapping
  // when there are no ranks.
  const uint64_t b = q <= 1 ? 0 : 64 - static_cast<uint64_t>(std::countl_zero(q - 1));
  return static_cast<uint8_t>(std::max(a, b));
}

// ---- RunWriter ---------------------------------------------------------------

RunWriter::RunWriter(RunWriter&& o) noexcept
    : held(std::move(o.held)),
      current(std::move(o.current)),
      fd(std::exchange(o.fd, -1)),
      path(std::move(o.path)),
      latched(std::move(o.latched)),
      staging(std::move(o.staging)),
      flushed(std::exchange(o.flushed, 0)),
      fill(std::exchange(o.fill, 0)),
      fail_after(o.fail_after) {
  // A moved-from optional stays engaged, so without this reset the source's destructor would
  // unlink the file its new owner is still using.
  o.path.reset();
  o.latched.reset();
  o.held.clear();
}

RunWriter& RunWriter::operator=(RunWriter&& o) noexcept {
  if (this != &o) {
    // The target's own file and pages go first, or their descriptor and gauge share would be lost.
    // The self check keeps a writer from closing itself here.
    close();
    held = std::move(o.held);
    o.held.clear();
    current = std::move(o.current);
    fd = std::exchange(o.fd, -1);
    path = std::exchange(o.path, std::nullopt);
    latched = std::exchange(o.latched, std::nullopt);
    staging = std::move(o.staging);
    flushed = std::exchange(o.flushed, 0);
    fill = std::exchange(o.fill, 0);
    fail_after = o.fail_after;
  }
  return *this;
}

RunWriter::~RunWriter() { close(); }

// Staged bytes are dropped, not flushed. Every field returns to its empty state, so a second call
// does nothing and the writer can be used again.
void RunWriter::close() {
  if (path) ::unlink(path->c_str());
  path.reset();
  if (fd >= 0) ::close(fd);
  fd = -1;
  for (size_t i = 0; i < held.size(); ++i) page_freed();
  held.clear();
  current.reset();
  staging = io_conveyor::AlignedBuf();
  latched.reset();
  flushed = fill = 0;
}

// ---- FrontierRun ---------------------------------------------------------------

FrontierRun::FrontierRun(FrontierRunConfig c)
    : cfg(std::move(c)),
      nb((cfg.ranks >> (frontier_bucket_shift(cfg.ranks, cfg.threshold) % 64)) + 1),
      shift(frontier_bucket_shift(cfg.ranks, cfg.threshold)) {}

// Tries four ways in turn: anonymous direct, named direct, anonymous buffered, named buffered.
// Only a named file sets w.path, which is what tells close to unlink.
IoStatus FrontierRun::create_file(RunWriter& w, bool bucket, uint64_t k) {
  const RunFileOps& ops = run_file_ops();
  const std::string base = bucket ? cfg.stem + ".b" + std::to_string(k) + ".run" : cfg.stem + ".run";
  // A named file is only ever created new: a name planted in the directory
  // (a symlink, another file) is never opened or truncated, another suffix
  // is taken instead.
  auto named = [&](int extra) -> std::pair<int, std::string> {
    int err = 0;
    // Names run from base through base.1 to base.63. Only EEXIST moves on to the next; another
    // error would most likely meet every name alike.
    for (int n = 0; n < 64; ++n) {
      std::string name = n == 0 ? base : base + "." + std::to_string(n);
      int fd = ops.open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | extra, 0600);
      if (fd >= 0) return {fd, name};
      err = errno;
      if (err != EEXIST) break;
    }
    // Destroying the name strings may change errno, so the saved value is put back for the caller.
    errno = err;
    return {-1, {}};
  };
  int fd = ops.open(cfg.dir.c_str(), O_TMPFILE | O_RDWR | O_DIRECT, 0600);
  if (fd >= 0) {
    runtime::counter_ledger_add_one(runtime::snapshot[runtime::Snapshot::kDirectOpens]);
  } else {
    auto [nfd, name] = named(O_DIRECT);
    if (nfd >= 0) {
      runtime::counter_ledger_add_one(runtime::snapshot[runtime::Snapshot::kDirectOpens]);
      fd = nfd;
      w.path = name;
    } else {
      runtime::counter_ledger_add_one(runtime::snapshot[runtime::Snapshot::kDirectRefused]);
      fd = ops.open(cfg.dir.c_str(), O_TMPFILE | O_RDWR, 0600);
      if (fd < 0) {
        auto [bfd, bname] = named(0);
        if (bfd < 0) return latch(w, spill_refusal(IoError::os(errno), cfg.dir, 0));
        fd = bfd;
        w.path = bname;
      }
    }
  }
  w.fd = fd;
  w.fail_after = fail_after_bytes();
  return {};
}

IoStatus FrontierRun::spill(RunWriter& w, bool bucket, uint64_t k, PagePtr page) {
  // The page is counted before the test, so two producers cannot both take the last place in the
  // budget. With a budget of 2, the third page makes the count 3 and is counted out again below.
  if (pages_held_.fetch_add(1, std::memory_order_relaxed) + 1 <= cfg.budget_pages) {
    const uint64_t now = held_gauge().fetch_add(kFrontierPageBytes, std::memory_order_relaxed) + kFrontierPageBytes;
    if (now <= runtime::walk_pool_bytes()) {
      runtime::counter_max(runtime::walk_extra[runtime::WalkExtra::kHeldHighWater], now);
      w.held.push_back(std::move(page));
      return {};
    }
    // The pool refused after the gauge was raised, so the gauge is lowered here; the run's own
    // count is undone below for both refusals.
    page_freed();
  }
  pages_held_.fetch_sub(1, std::memory_order_relaxed);
  // Must precede the copy: after a failed flush the window is still full, and another page would
  // be written past its end.
  if (w.latched) return latched_copy(w);
  if (w.fd < 0) {
    IoStatus c = create_file(w, bucket, k);
    if (!c.ok()) return c;
  }
  spilled_.fetch_add(1, std::memory_order_relaxed);
  runtime::counter_add(runtime::walk_extra[runtime::WalkExtra::kPagesSpilled], 1);
  if (w.staging.data() == nullptr) w.staging = io_conveyor::aligned_zeroed_buf(kRunWindowBytes);
  std::memcpy(w.staging.data() + w.fill, page->w.data(), kFrontierPageBytes);
  w.fill += kFrontierPageBytes;
  // The window holds 64 pages and is flushed as the 64th arrives, so the next copy has room for a
  // whole page. Lengths and offsets stay multiples of 4096, which suits files opened with
  // O_DIRECT.
  if (w.fill == kRunWindowBytes) {
    // Counts staged pages too: a first window that fails is reported as 64 pages.
    const uint64_t pages = w.written() / kFrontierPageBytes;
    IoStatus s = flush_window(w);
    if (!s.ok()) return latch(w, spill_refusal(s.error(), cfg.dir, pages));
  }
  return {};
}

// REQUIRES: the writer's lock is held. A page that reaches 1023 ranks moves out at once and leaves
// current null, so the next rank starts a new page. An error stops the loop with the remaining
// ranks unfiled.
IoStatus FrontierRun::append_ranks(RunWriter& w, bool bucket, uint64_t k, std::span<const uint32_t> ranks) {
  for (uint32_t r : ranks) {
    if (!w.current) {
      w.current = new_frontier_page(r);
    } else {
      page_push(*w.current, r);
    }
    if (w.current->count() == kPageRanks) {
      IoStatus s = spill(w, bucket, k, std::move(w.current));
      if (!s.ok()) return s;
    }
  }
  return {};
}

IoStatus FrontierRun::bucket_ranks(std::vector<uint32_t> ranks) {
  // Sorting makes each bucket's ranks contiguous, so one call takes each bucket lock at most once.
  // With shift 13, ranks 5, 8190 and 8191 split into {5, 8190} for bucket 0 and {8191} for bucket
  // 1. Duplicates are kept.
  std::sort(ranks.begin(), ranks.end());
  size_t at = 0;
  while (at < ranks.size()) {
    const uint64_t k = bucket_of(ranks[at]);
    // The group ends at the first rank of a later bucket.
    size_t end = std::partition_point(ranks.begin() + static_cast<ptrdiff_t>(at), ranks.end(),
                                      [&](uint32_t r) { return bucket_of(r) == k; }) -
                 ranks.begin();
    base::MutexGuard g(buckets_[k].mu);
    IoStatus s = append_ranks(buckets_[k].w, true, k, std::span<const uint32_t>(ranks).subspan(at, end - at));
    if (!s.ok()) return s;
    at = end;
  }
  return {};
}

IoStatus FrontierRun::page_handover(PagePtr page) {
  const uint32_t c = page->count();
  if (c == 0) return {};
  handed_.fetch_add(c, std::memory_order_relaxed);
  auto to_buckets = [&]() { return bucket_ranks(std::vector<uint32_t>(page->ranks().begin(), page->ranks().end())); };
  if (bucketed()) return to_buckets();
  base::MutexGuard g(level_mu_);
  // Another producer may have switched the run while this one waited for the lock, and a page
  // added to the level writer then would miss its bucket.
  if (bucketed()) return to_buckets();
  IoStatus s = c == kPageRanks ? spill(level_, false, 0, std::move(page)) : append_ranks(level_, false, 0, page->ranks());
  if (!s.ok()) return s;
  // The total covers all producers, including pages still waiting for the lock. With threshold
  // 1023, one full page does not switch the run; one more rank does.
  if (handed() <= cfg.threshold) return {};
  return switch_to_buckets();
}

IoStatus FrontierRun::switch_to_buckets() {
  if (level_.latched) return latched_copy(level_);
  // With width 8 and 129 buckets this asks for (32768 + 270336) x 129 = 39100416 bytes. The amount
  // is kept in admitted_ so that release gives back the same sum.
  const uint64_t need = sat_mul(sat_add(sat_mul(cfg.width, 4096), 270336), nb);
  if (auto total = walk_node_admit(need, cfg.node_limit)) {
    return IoError::msg(walk_labelled_refusal(*total, "a level's switch to its " + std::to_string(nb) + " range buckets",
                                              need, cfg.node_limit));
  }
  admitted_.fetch_add(need, std::memory_order_relaxed);
  // The file must be read before its writer is closed, because closing discards it.
  auto back = frontier_run_read_back(level_, cfg.dir);
  if (!back.ok()) return back.error();
  RunWriter old = std::move(level_);
  // Held pages are taken out before close, which would otherwise free them before their ranks are
  // refiled.
  std::vector<PagePtr> held = std::move(old.held);
  old.held.clear();
  PagePtr current = std::move(old.current);
  old.close();
  buckets_ = std::make_unique<Bucket[]>(nb);
  // Published after the array exists: a producer that sees the flag through its acquire load also
  // sees buckets_.
  bucketed_.store(true, std::memory_order_release);
  std::optional<IoError> first;
  auto file = [&](std::span<const uint32_t> ranks) {
    if (first || ranks.empty()) return;
    IoStatus s = bucket_ranks(std::vector<uint32_t>(ranks.begin(), ranks.end()));
    if (!s.ok()) first = s.error();
  };
  // The loop runs on after an error, because each page must still leave the budget and the gauge.
  for (PagePtr& p : held) {
    file(p->ranks());
    pages_held_.fetch_sub(1, std::memory_order_relaxed);
    page_freed();
    p.reset();
  }
  if (current) file(current->ranks());
  file(back.value());
  if (first) return *first;
  return {};
}

IoStatus FrontierRun::bucket_page_handover(uint64_t k, PagePtr page) {
  const uint32_t c = page->count();
  if (c == 0) return {};
  handed_.fetch_add(c, std::memory_order_relaxed);
  if (!bucketed()) base::panic("a bucket page is handed over only once the frontier is bucketed");
  base::MutexGuard g(buckets_[k].mu);
  // REQUIRES: every rank of the page belongs to bucket k; nothing here checks it, and
  // FrontierStaging::push picks k with bucket_of.
  if (c == kPageRanks) return spill(buckets_[k].w, true, k, std::move(page));
  return append_ranks(buckets_[k].w, true, k, page->ranks());
}

void FrontierRun::release() {
  // The exchange leaves 0 behind, so an explicit release followed by the destructor gives the
  // bytes back once. No lock is taken, so producers must have finished.
  walk_node_release(admitted_.exchange(0));
  level_.close();
  if (buckets_) {
    for (uint64_t k = 0; k < nb; ++k) buckets_[k].w.close();
  }
}

std::vector<RunWriter> FrontierRun::take_writers() {
  std::vector<RunWriter> out;
  out.push_back(std::move(level_));
  if (bucketed()) {
    // Each moved writer keeps its file and its pages' share of the gauge until it is closed. The
    // admitted bytes stay with the run until release.
    for (uint64_t k = 0; k < nb; ++k) out.push_back(std::move(buckets_[k].w));
    buckets_.reset();
    bucketed_.store(false, std::memory_order_release);
  }
  return out;
}

std::optional<std::string> FrontierRun::latched_error() {
  if (level_mu_.poisoned()) base::panic("frontier: a level run lock left marked by a failed holder");
  if (level_.latched) return *level_.latched;
  if (bucketed()) {
    for (uint64_t k = 0; k < nb; ++k) {
      if (buckets_[k].mu.poisoned()) base::panic("frontier: a bucket lock left marked by a failed holder");
      if (buckets_[k].w.latched) return *buckets_[k].w.latched;
    }
  }
  return std::nullopt;
}

IoResult<std::vector<uint32_t>> frontier_run_read_back(RunWriter& w, const std::string& dir) {
  std::vector<uint32_t> out;
  const uint64_t total = w.written();
  // spill opens the file before it stages a page, so staged bytes without a descriptor mean broken
  // state and are refused.
  if (w.fd < 0) {
    if (total > 0) {
      return latch(w, spill_refusal(IoError::msg("frontier run: pages buffered without a run file"), dir,
                                    total / kFrontierPageBytes));
    }
    return out;
  }
  if (w.latched) return latched_copy(w);
  if (w.fill > 0) {
    IoStatus s = flush_window(w);
    if (!s.ok()) return latch(w, spill_refusal(s.error(), dir, total / kFrontierPageBytes));
  }
  const uint64_t pages = total / kFrontierPageBytes;
  if (pages == 0) return out;
  // An anonymous file has no name, so its descriptor's /proc entry is opened to get a separate
  // read descriptor.
  const std::string path = w.path ? *w.path : "/proc/self/fd/" + std::to_string(w.fd);
  out.reserve(pages * kPageRanks);
  int rfd = io::open_direct_counted(path.c_str(), O_RDONLY, 0);
  if (rfd < 0) rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (rfd < 0) return IoError::os(errno);
  auto size = io::file_size(rfd);
  if (!size.ok()) {
    ::close(rfd);
    return size.error();
  }
  const uint64_t want = pages * kFrontierPageBytes;
  // Only whole pages count: if 3 pages are wanted (12288 bytes), a file of 10000 bytes rounds down
  // to 8192 and is refused.
  if (size.value() / kFrontierPageBytes * kFrontierPageBytes < want) {
    ::close(rfd);
    return IoError::msg(path + ": the committed prefix " + std::to_string(want) + " lies past the log's length " +
                            std::to_string(size.value() / kFrontierPageBytes * kFrontierPageBytes) +
                            ": the log was replaced during the build",
                        IoError::Kind::kInvalidData);
  }
  // Reads go in chunks of at most 64 pages, so 100 pages take one read of 64 and one of 36.
  io_conveyor::AlignedBuf buf = io_conveyor::aligned_zeroed_buf(std::min<uint64_t>(pages, 64) * kFrontierPageBytes);
  for (uint64_t at = 0; at < want;) {
    const uint64_t len = std::min<uint64_t>(buf.size(), want - at);
    IoStatus r = io::pread_exact(rfd, buf.data(), len, at);
    if (!r.ok()) {
      ::close(rfd);
      return r.error();
    }
    for (uint64_t p = 0; p < len / kFrontierPageBytes; ++p) {
      const uint32_t* words = reinterpret_cast<const uint32_t*>(buf.data() + p * kFrontierPageBytes);
      // The clamp keeps a damaged count from reading beyond its own page.
      const uint32_t n = std::min<uint32_t>(words[0], kPageRanks);
      out.insert(out.end(), words + 1, words + 1 + n);
      runtime::counter_add(runtime::walk_extra[runtime::WalkExtra::kPagesReadBack], 1);
    }
    at += len;
  }
  ::close(rfd);
  return out;
}

// ---- FrontierStaging ------------------------------------------------------------

FrontierStaging::FrontierStaging(std::span<FrontierRun* const> runs)
    : runs_(runs), current_(runs.size()), bucket_pages_(runs.size()) {}

void FrontierStaging::note(IoStatus s) {
  if (!s.ok() && !first_) first_ = s.error();
}

void FrontierStaging::push(uint64_t i, uint32_t r) {
  if (i >= runs_.size()) {
    note(IoError::msg("frontier: image " + std::to_string(i) + " is not in this walk", IoError::Kind::kInvalidInput));
    return;
  }
  FrontierRun& f = *runs_[i];
  // An empty vector means this producer has not yet seen the switch. Since nb is at least 1, the
  // resize below makes that true only once per image.
  if (bucket_pages_[i].empty()) {
    if (!f.bucketed()) {
      if (!current_[i]) {
        current_[i] = new_frontier_page(r);
      } else {
        page_push(*current_[i], r);
      }
      if (current_[i]->count() == kPageRanks) note(f.page_handover(std::move(current_[i])));
      return;
    }
    // The partial page from before the switch is handed over first; page_handover sorts its ranks
    // into buckets.
    if (current_[i]) note(f.page_handover(std::move(current_[i])));
    bucket_pages_[i].resize(f.nb);
  }
  const uint64_t k = f.bucket_of(r);
  PagePtr& p = bucket_pages_[i][k];
  if (!p) {
    p = new_frontier_page(r);
  } else {
    page_push(*p, r);
  }
  if (p->count() == kPageRanks) note(f.bucket_page_handover(k, std::move(p)));
}

// Must run before the staging is destroyed, or its partial pages are lost. A failed handover does
// not stop the others.
IoStatus FrontierStaging::flush() {
  for (size_t i = 0; i < runs_.size(); ++i) {
    if (current_[i]) note(runs_[i]->page_handover(std::move(current_[i])));
  }
  for (size_t i = 0; i < runs_.size(); ++i) {
    for (size_t k = 0; k < bucket_pages_[i].size(); ++k) {
      if (bucket_pages_[i][k]) note(runs_[i]->bucket_page_handover(k, std::move(bucket_pages_[i][k])));
    }
  }
  // Taking the error out clears it, so a later flush reports only newer failures.
  if (first_) return *std::exchange(first_, std::nullopt);
  return {};
}

}  // namespace orvane_engine::walks
