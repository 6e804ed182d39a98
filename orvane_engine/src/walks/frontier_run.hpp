// Frontier runs: the set of ranks one level will expand on one image.
//
// Ranks are staged in 4096-byte frontier pages (u32 count, then up to 1023
// ranks, 0xFFFFFFFF past the count). A run keeps full pages in memory while
// its page budget and the node's walk pool allow, and writes further pages
// to a walk run file in the image's own directory: an anonymous O_TMPFILE
// file when the directory allows one, else a file created exclusively
// (O_EXCL | O_NOFOLLOW, mode 0600) under the run's stem, unlinked when its
// writer closes. Once more ranks than one expansion chunk have been handed to
// a run it switches, once, to at most 129 range buckets with a writer each,
// so the expansion can take the frontier one rank range at a time.
//
// Producers stage ranks in a FrontierStaging (one per producer thread) and
// hand whole pages over; a writer's first failure is latched, and every
// later use of that writer answers a copy of it.
//
// Thread-safety: a FrontierRun is shared by every producer of its level; the
// level-run lock guards the level writer and the switch, each bucket has its
// own lock, taken after the level-run lock and never before it. Counters are
// atomics. A FrontierStaging belongs to one thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/poison_lock.hpp"
#include "io_conveyor/src/lib.hpp"
#include "io_conveyor/src/ring.hpp"

namespace orvane_engine::walks {

using io_conveyor::IoError;
using io_conveyor::IoResult;
using io_conveyor::IoStatus;

inline constexpr uint32_t kPageRanks = 1023;
inline constexpr uint64_t kFrontierPageBytes = 4096;
inline constexpr uint64_t kRunWindowBytes = 262144;

struct FrontierPage {
  std::array<uint32_t, 1024> w;
  uint32_t count() const { return w[0]; }
  std::span<const uint32_t> ranks() const { return {w.data() + 1, w[0]}; }
};
using PagePtr = std::unique_ptr<FrontierPage>;

// A page holding `first` alone.
PagePtr new_frontier_page(uint32_t first);
// Appends a rank. REQUIRES: count < 1023.
void page_push(FrontierPage& p, uint32_t rank);

// The system calls of run files, so that tests can refuse them.
struct RunFileOps {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
};
const RunFileOps& run_file_ops();
// Installs other operations (nullptr restores the kernel's). Tests only.
void set_run_file_ops(const RunFileOps* ops);

// One writer of a frontier run: held pages, the current page, and the walk
// run file behind them with its 256 KiB staging window.
class RunWriter {
 public:
  RunWriter() = default;
  RunWriter(RunWriter&& o) noexcept;
  RunWriter& operator=(RunWriter&& o) noexcept;
  RunWriter(const RunWriter&) = delete;
  ~RunWriter();

  // Unlinks a named file, closes the descriptor, frees the held pages
  // (lowering the held-bytes gauge) and the staging window.
  void close();
  // Bytes written or staged.
  uint64_t written() const { return flushed + fill; }

  std::vector<PagePtr> held;
  PagePtr current;
  int fd = -1;
  std::optional<std::string> path;
  std::optional<std::string> latched;
  io_conveyor::AlignedBuf staging;
  uint64_t flushed = 0;
  uint64_t fill = 0;
  std::optional<uint64_t> fail_after;  // bytes
};

struct FrontierRunConfig {
  std::string dir;   // the image's directory
  std::string stem;  // "{image}.walk.{pid}.{walk}.L{level}.i{image index}"
  uint64_t ranks = 0;            // the image's rank count R
  uint64_t threshold = 1023;     // the switch threshold C
  uint64_t budget_pages = UINT64_MAX;
  uint64_t node_limit = UINT64_MAX;
  uint64_t width = 1;            // the pool width W
};

class FrontierRun {
 public:
  explicit FrontierRun(FrontierRunConfig c);
  ~FrontierRun() { release(); }
  FrontierRun(const FrontierRun&) = delete;

  // A page (full or partial) for a run that may still be unbucketed.
  IoStatus page_handover(PagePtr page);
  // A page for range bucket k. REQUIRES: bucketed.
  IoStatus bucket_page_handover(uint64_t k, PagePtr page);
  // Files ranks into the range buckets. REQUIRES: bucketed.
  IoStatus bucket_ranks(std::vector<uint32_t> ranks);

  // Gives back the admitted bytes, frees every page and closes every writer.
  void release();

  // The writers in drain order (level run, then buckets 0..nb-1), taken out:
  // the run keeps empty writers and is unbucketed again. REQUIRES: no
  // producer runs.
  std::vector<RunWriter> take_writers();
  // Whether any writer holds a latched error (its text), level run first.
  std::optional<std::string> latched_error();
  // Visits, under each writer's lock, its held pages and current page.
  template <class Fn>
  void for_each_memory_page(Fn&& fn);

  uint64_t bucket_of(uint32_t r) const { return std::min<uint64_t>(nb - 1, (static_cast<uint64_t>(r) + 1) >> (shift % 64)); }
  bool bucketed() const { return bucketed_.load(std::memory_order_acquire); }
  uint64_t handed() const { return handed_.load(std::memory_order_relaxed); }
  uint64_t spilled() const { return spilled_.load(std::memory_order_relaxed); }
  uint64_t admitted() const { return admitted_.load(std::memory_order_relaxed); }
  uint64_t pages_held() const { return pages_held_.load(std::memory_order_relaxed); }

  const FrontierRunConfig cfg;
  const uint64_t nb;
  const uint8_t shift;

 private:
  struct Bucket {
    base::PoisonMutex mu{"frontier bucket"};
    RunWriter w;
  };
  IoStatus append_ranks(RunWriter& w, bool bucket, uint64_t k, std::span<const uint32_t> ranks);
  IoStatus spill(RunWriter& w, bool bucket, uint64_t k, PagePtr page);
  IoStatus switch_to_buckets();  // REQUIRES: level lock held
  IoStatus create_file(RunWriter& w, bool bucket, uint64_t k);

  base::PoisonMutex level_mu_{"frontier level run"};
  RunWriter level_;
  std::unique_ptr<Bucket[]> buckets_;
  std::atomic<bool> bucketed_{false};
  std::atomic<uint64_t> pages_held_{0}, spilled_{0}, handed_{0}, admitted_{0};

  friend IoResult<std::vector<uint32_t>> frontier_run_read_back(RunWriter& w, const std::string& dir);
};

// The ranks of a writer's run file in file order (flushing its window first).
IoResult<std::vector<uint32_t>> frontier_run_read_back(RunWriter& w, const std::string& dir);

// The bucket shift m = max(floor(log2 C), ceil(log2(ceil(R / 128)))).
uint8_t frontier_bucket_shift(uint64_t ranks, uint64_t threshold);

// One producer's staging over the next level's frontier runs.
class FrontierStaging {
 public:
  explicit FrontierStaging(std::span<FrontierRun* const> runs);
  // Files rank r under image i; a failure is kept as the first error.
  void push(uint64_t i, uint32_t r);
  // Hands every partial page over; answers the first error of pushes and flush.
  IoStatus flush();

 private:
  void note(IoStatus s);
  std::span<FrontierRun* const> runs_;
  std::vector<PagePtr> current_;
  std::vector<std::vector<PagePtr>> bucket_pages_;
  std::optional<IoError> first_;
};

// Frontier bytes held in memory now, over every walk.
uint64_t frontier_bytes_held();

template <class Fn>
void FrontierRun::for_each_memory_page(Fn&& fn) {
  auto visit = [&](RunWriter& w) {
    for (const PagePtr& p : w.held) fn(*p);
    if (w.current) fn(*w.current);
  };
  {
    base::MutexGuard g(level_mu_);
    visit(level_);
  }
  if (bucketed()) {
    for (uint64_t k = 0; k < nb; ++k) {
      base::MutexGuard g(buckets_[k].mu);
      visit(buckets_[k].w);
    }
  }
}

}  // namespace orvane_engine::walks
