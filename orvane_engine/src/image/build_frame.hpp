// The frame every derived-file build shares: descriptors and whole-page file
// I/O, scratch names that carry the writer's pid and start time, the scratch
// guard that removes a failed build's output and scratch files, and external
// 256-way partition spills of fixed-size records by a u64 key.
//
// All files of a build lie in the directory of its output. Nothing here
// starts a thread; a build uses the frame from one thread. The scratch name
// counter is a process-wide atomic, so concurrent builds never share a name.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "io_conveyor/src/lib.hpp"
#include "io_conveyor/src/ring.hpp"
#include "orvane_engine/src/io/file_io.hpp"

namespace orvane_engine::image {

using io_conveyor::AlignedBuf;
using io_conveyor::IoError;
using io_conveyor::IoResult;
using io_conveyor::IoStatus;

inline constexpr uint64_t kPage = 4096;
inline constexpr uint64_t kSlotBytes = 64;
inline constexpr uint64_t kPassBuffer = 2ull << 20;  // one read of a log pass, one writer buffer

inline constexpr uint64_t page_floor(uint64_t x) { return x & ~(kPage - 1); }
inline constexpr uint64_t page_ceil(uint64_t x) { return (x + kPage - 1) & ~(kPage - 1); }

// An owned descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// --- opens and whole-page I/O ------------------------------------------------

// O_DIRECT first, then the same open without it when O_DIRECT is refused.
IoResult<UniqueFd> open_direct_or_buffered(const std::string& path, int flags, mode_t mode = 0666);

using io::file_size;
// Positioned reads until `len` bytes arrived (EINTR retried); an end of file
// first is the unexpected-end error "failed to fill whole buffer". Counts
// the read as foreground unless the thread is marked background.
using io::pread_exact;
// One positioned read (EINTR retried): the bytes that arrived.
IoResult<uint64_t> pread_some(int fd, uint8_t* buf, uint64_t len, uint64_t off);
// Positioned writes until every byte is out (EINTR retried); a write of 0
// bytes is "failed to write whole buffer".
using io::pwrite_all;
// ftruncate, retried while interrupted.
IoStatus set_length(int fd, uint64_t len);
// Grows the file to `len` when it is shorter.
IoStatus grow_to(int fd, uint64_t len);

// --- budget, start time, scratch names ----------------------------------------

// The memory budget of the builds' merges, from KORVEL_COLOC_RAM_BUDGET at
// each call: max(v, 64 MiB) for a valid count, 8 GiB when unset or invalid.
uint64_t coloc_ram_budget();
// The same rule over a given value (nullopt = unset).
uint64_t coloc_ram_budget_of(std::optional<std::string_view> value);

// Field 22 of a /proc/<pid>/stat text, or nullopt.
std::optional<uint64_t> stat_start_time(std::string_view stat_text);
// The start time of `pid` in clock ticks since boot, or nullopt. The own
// process's is read once and kept.
std::optional<uint64_t> pid_start_time(pid_t pid);

// base.tag.pid.start.seq.run; a base ending in ".run" loses it first.
std::string spill_run_path(std::string_view base, std::string_view tag);
// S less a trailing ".run", then ".tag.run": a file named after scratch name S.
std::string derived_run_path(std::string_view scratch, std::string_view tag);

// Removes a failed build's output and every file named after its scratch
// names. Release happens on destruction; disarm() on success keeps all.
class ScratchGuard {
 public:
  ScratchGuard(std::string output, const std::vector<std::string>& scratch_paths);
  ScratchGuard(ScratchGuard&& o) noexcept;
  ScratchGuard& operator=(ScratchGuard&&) = delete;
  ScratchGuard(const ScratchGuard&) = delete;
  ~ScratchGuard();

  void disarm() noexcept { armed_ = false; }
  bool armed() const noexcept { return armed_; }
  const std::vector<std::string>& prefixes() const noexcept { return prefixes_; }

 private:
  std::string output_;
  std::vector<std::string> prefixes_;
  bool armed_ = true;
};

// --- spill files --------------------------------------------------------------

// Page-aligned zeroed memory that the kernel commits page by page as it is
// first written: a spill buffer of the whole window costs only what its
// partition fills, and is never copied to grow. data() is null when the
// mapping was refused.
class LazyPages {
 public:
  LazyPages() = default;
  explicit LazyPages(uint64_t size);
  LazyPages(LazyPages&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  LazyPages& operator=(LazyPages&& o) noexcept;
  LazyPages(const LazyPages&) = delete;
  LazyPages& operator=(const LazyPages&) = delete;
  ~LazyPages();
  uint8_t* data() const noexcept { return data_; }
  uint64_t size() const noexcept { return size_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// A sequential writer of whole pages through one aligned buffer (mapped at
// the first byte); finish() pads the tail page with zeros.
class SpillWriter {
 public:
  explicit SpillWriter(UniqueFd fd, uint64_t window = kPassBuffer) : fd_(std::move(fd)), window_(window) {}
  IoStatus append(const uint8_t* bytes, uint64_t len);
  IoStatus finish();
  int fd() const noexcept { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  IoStatus flush(uint64_t len);
  IoStatus append_slow(const uint8_t* bytes, uint64_t len);
  UniqueFd fd_;
  uint64_t window_;
  LazyPages buf_;
  uint64_t base_ = 0;
  uint64_t fill_ = 0;
};

// Removes the path, then creates it empty (O_DIRECT first).
IoResult<SpillWriter> spill_file_open_write(const std::string& path);

// The spill and run files this thread created without O_DIRECT because the
// file system refused it: a build, which runs on one thread, compares the
// count before and after to say whether every spill was written direct.
uint64_t spill_buffered_creates();
// Makes this thread's spill creates behave as on a file system that refuses
// O_DIRECT (for tests of the fallback).
void spill_refuse_direct(bool on);

// A sealed, non-empty partition file.
struct SpillFile {
  std::string path;
  uint64_t min_key = 0;
  uint64_t max_key = 0;
  uint64_t count = 0;
};

// 256 partition files base.0 .. base.255 over the key range [lo, hi).
class PartitionSpillSet {
 public:
  static constexpr uint32_t kParts = 256;
  static IoResult<PartitionSpillSet> open(const std::string& base, uint64_t lo, uint64_t hi);

  // The partition of `key`: ((key - lo) * 256) / span in 128 bits, capped.
  uint32_t partition_of(uint64_t key) const noexcept;
  // Appends one record to the partition of `key`.
  IoStatus append(uint64_t key, std::span<const uint8_t> record);
  // Writes pending tails, removes empty partitions and answers the rest in
  // partition order; the set is spent.
  IoResult<std::vector<SpillFile>> seal();

 private:
  PartitionSpillSet() = default;
  std::vector<SpillWriter> writers_;
  std::vector<std::string> paths_;
  uint64_t lo_ = 0;
  uint64_t span_ = 1;
  std::array<uint64_t, kParts> min_{}, max_{}, count_{};
};

// Reads fixed-size records back from a spill file holding `record_bytes`
// bytes of records (B), through a window of at most `window_pages` pages.
class SpillReader {
 public:
  static IoResult<SpillReader> open(const std::string& path, uint64_t record_bytes, uint64_t window_pages);
  // The next `len` bytes; the end-of-data error (kUnexpectedEof, empty text)
  // after B bytes; "a partition spill ended before its records" when the file
  // ends first.
  IoResult<std::span<const uint8_t>> next(uint64_t len);
  static bool is_end(const IoError& e) { return e.kind == IoError::Kind::kUnexpectedEof && e.message.empty(); }

 private:
  UniqueFd fd_;
  AlignedBuf buf_;
  std::vector<uint8_t> carry_;
  uint64_t total_ = 0;      // B
  uint64_t served_ = 0;     // bytes handed out
  uint64_t file_off_ = 0;   // next read offset
  uint64_t page_end_ = 0;   // size rounded down to a page
  uint64_t buf_pos_ = 0;
  uint64_t buf_len_ = 0;
};

// Hands every record of a spill file holding `record_bytes` bytes of
// `len`-byte records to f(const uint8_t*) in file order; f answers an
// IoStatus and its first error ends the walk.
template <class F>
IoStatus each_spill_record(const std::string& path, uint64_t record_bytes, uint64_t len, F f) {
  auto r = SpillReader::open(path, record_bytes, 512);
  if (!r.ok()) return r.error();
  for (;;) {
    auto rec = r.value().next(len);
    if (!rec.ok()) {
      if (SpillReader::is_end(rec.error())) return {};
      return rec.error();
    }
    auto st = f(rec.value().data());
    if (!st.ok()) return st;
  }
}

using SpillRecordBytes = std::array<uint8_t, 40>;
// Every 40-byte record of sealed file `p`, in file order, in memory.
IoResult<std::vector<SpillRecordBytes>> spill_records(const SpillFile& p);

// The 40-byte records of one file (`record_bytes` bytes of them),
// re-partitioned unchanged by their first u64 over [lo, hi) into a new set
// on `base`. The source file is left in place for the caller to remove.
IoResult<std::vector<SpillFile>> partition_respill(const std::string& path, uint64_t record_bytes, uint64_t lo,
                                                   uint64_t hi, const std::string& base);

// Removes a file, ignoring errors.
void remove_quiet(const std::string& path) noexcept;

// Reads one sealed spill file whole through an io_uring ring while its
// caller works on the previous one. take() answers its records once they
// landed, or an empty span when the file was not read ahead (no ring, a
// refused open, a size that does not hold its records, a failed read): the
// caller then reads it through a SpillReader, which answers what went wrong.
// One thread at a time; a read in flight is waited for before the buffer goes.
class SpillPrefetch {
 public:
  SpillPrefetch();
  SpillPrefetch(const SpillPrefetch&) = delete;
  SpillPrefetch& operator=(const SpillPrefetch&) = delete;
  ~SpillPrefetch() { settle(); }

  void start(const SpillFile& p);
  std::span<const uint8_t> take(const SpillFile& p);

 private:
  void settle() noexcept;
  std::optional<io_conveyor::Ring> ring_;
  UniqueFd fd_;
  LazyPages buf_;
  std::string path_;
  uint64_t bytes_ = 0, len_ = 0;
  bool in_flight_ = false;
  int32_t res_ = 0;
};

// Removes files through an io_uring ring, so that a build goes on building
// while the file system frees their blocks (removing a spilled partition is
// journal work the build would otherwise wait for). Errors are ignored, as
// remove_quiet ignores them; without a ring a file is removed in place.
// Every removal handed over is complete once drain() or the destructor
// returns. One thread at a time.
class RemoveQueue {
 public:
  RemoveQueue();
  RemoveQueue(const RemoveQueue&) = delete;
  RemoveQueue& operator=(const RemoveQueue&) = delete;
  ~RemoveQueue() { drain(); }

  void remove(const std::string& path);
  void drain() noexcept;

 private:
  void reap(unsigned wait) noexcept;
  std::optional<io_conveyor::Ring> ring_;
  std::deque<std::string> paths_;  // held until their removal completed
};

}  // namespace orvane_engine::image
