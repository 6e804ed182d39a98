/*
 * Moves temporary records of an image build through scratch files. PartitionSpillSet spreads
 * records over partition files by key, each file behind a SpillWriter that sends out whole pages,
 * and seal turns the files into SpillFile descriptions. Those are read back through SpillReader,
 * or through SpillPrefetch, which starts the read on an io_uring ring before the data is wanted.
 * Files are zero-padded to a page, so the true record length always travels beside the path.
 * Scratch names carry pid, start time and a sequence number, and ScratchGuard finds leftovers by
 * that name prefix.
 */
#include "base/src/count_parse.hpp"
#include "orvane_engine/src/image/build_frame.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/runtime/settings.hpp"

namespace orvane_engine::image {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor in reset and keep -1.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Any failure of the direct open is retried without O_DIRECT, so the error a caller sees is that
// of the second open.
IoResult<UniqueFd> open_direct_or_buffered(const std::string& path, int flags, mode_t mode) {
  int fd = io::open_direct_counted(path.c_str(), flags, mode);
  if (fd >= 0) return UniqueFd(fd);
  fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return IoError::os(errno);
  return UniqueFd(fd);
}

namespace {
// The foreground read gauge around one blocking read.
struct ReadInFlight {
  // Latched at construction, so the destructor takes back exactly what was added even if the
  // thread's flag changes in between.
  bool counted = !io::thread_background_io;
  ReadInFlight() {
    if (counted) io::foreground_reads_in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  ~ReadInFlight() {
    if (counted) runtime::gauge_sub(io::foreground_reads_in_flight, 1);
  }
};
}  // namespace

// One successful read, which may be shorter than len and is 0 at the end of the file; only an
// interrupted call is repeated. Callers that need all the bytes must check the count.
IoResult<uint64_t> pread_some(int fd, uint8_t* buf, uint64_t len, uint64_t off) {
  ReadInFlight gauge;
  for (;;) {
    ssize_t r = ::pread(fd, buf, len, static_cast<off_t>(off));
    if (r >= 0) return static_cast<uint64_t>(r);
    if (errno != EINTR) return IoError::os(errno);
  }
}

IoStatus set_length(int fd, uint64_t len) {
  while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return IoError::os(errno);
  }
  return {};
}

// Never shrinks: a file already len bytes or longer is left alone. The added range reads as zeros.
IoStatus grow_to(int fd, uint64_t len) {
  auto size = file_size(fd);
  if (!size.ok()) return size.error();
  if (size.value() < len) return set_length(fd, len);
  return {};
}

// --- budget, start time, names ---------------------------------------------------

uint64_t coloc_ram_budget_of(std::optional<std::string_view> value) {
  // An absent or unparsable value gives the default of 8 GiB, while a parsed one is only raised to
  // the floor: 1048576 becomes 67108864.
  constexpr uint64_t kFloor = 64ull << 20;
  constexpr uint64_t kDefault = 8ull << 30;
  if (!value) return kDefault;
  auto v = base::parse_count(*value);
  if (!v) return kDefault;
  return *v < kFloor ? kFloor : *v;
}

uint64_t coloc_ram_budget() {
  auto text = runtime::env_text("KORVEL_COLOC_RAM_BUDGET");
  if (!text) return coloc_ram_budget_of(std::nullopt);
  return coloc_ram_budget_of(std::string_view(*text));
}

// The command name in parentheses may itself hold blanks and parentheses, so the search starts
// from the last ')'. Two characters on begins field 3 of /proc/<pid>/stat; skipping 19 fields
// reaches field 22, the start time in clock ticks.
std::optional<uint64_t> stat_start_time(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // substr throws when its start lies past the end, so a text cut off right after ')' is turned
  // away here.
  if (close + 2 > text.size()) return std::nullopt;
  std::string_view rest = text.substr(close + 2);
  for (int token = 0; token < 19; ++token) {
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    rest = rest.substr(blank + 1);
  }
  size_t blank = rest.find(' ');
  std::string_view field = blank == std::string_view::npos ? rest : rest.substr(0, blank);
  // The last field of the file ends the line.
  if (!field.empty() && field.back() == '\n') field.remove_suffix(1);
  return base::parse_count(field);
}

namespace {
std::optional<uint64_t> read_start_time(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return std::nullopt;
  // Files under /proc report no useful size, so the text is gathered until fread returns nothing.
  std::string text;
  char chunk[1024];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return stat_start_time(text);
}

// Tells apart names made by one process. Only distinct values matter, not ordering with other
// memory, so relaxed increments suffice.
std::atomic<uint64_t> g_scratch_seq{0};
}  // namespace

// A process's start time does not change, so its own is read once and kept, a failed read
// included. Together with the pid it tells a process from a later one that was given the same pid.
std::optional<uint64_t> pid_start_time(pid_t pid) {
  static const pid_t self = ::getpid();
  if (pid == self) {
    static const std::optional<uint64_t> own = read_start_time(self);
    return own;
  }
  return read_start_time(pid);
}

// Base "/d/a.run" with tag "part", pid 71, start time 900 and sequence 3 gives
// "/d/a.part.71.900.3.run". An unreadable start time is written as 0.
std::string spill_run_path(std::string_view base, std::string_view tag) {
  if (base.ends_with(".run")) base.remove_suffix(4);
  pid_t pid = ::getpid();
  uint64_t start = pid_start_time(pid).value_or(0);
  uint64_t seq = g_scratch_seq.fetch_add(1, std::memory_order_relaxed);
  std::string out;
  out.reserve(base.size() + tag.size() + 64);
  out.append(base).append(".").append(tag);
  for (uint64_t v : {static_cast<uint64_t>(pid), start, seq}) out.append(".").append(std::to_string(v));
  out.append(".run");
  return out;
}

// Keeps the scratch name as a prefix, so a guard holding "a.part.71.900.3" also matches the
// derived "a.part.71.900.3.x.run".
std::string derived_run_path(std::string_view scratch, std::string_view tag) {
  if (scratch.ends_with(".run")) scratch.remove_suffix(4);
  std::string out;
  out.reserve(scratch.size() + tag.size() + 8);
  out.append(scratch).append(".").append(tag).append(".run");
  return out;
}

// --- scratch guard --------------------------------------------------------------

namespace {
// Empty for a path ending in '/', and for "." and "..". The guard skips empty names, since an
// empty prefix would match every entry that begins with a dot.
std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path == "." || path == "..") return {};
  return path;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return slash == 0 ? "/" : ".";
  return path.substr(0, slash);
}
}  // namespace

// Only the last path component is kept, less ".run". The destructor looks in the output's
// directory alone, so scratch files must lie beside the output to be found.
ScratchGuard::ScratchGuard(std::string output, const std::vector<std::string>& scratch_paths)
    : output_(std::move(output)) {
  for (const auto& p : scratch_paths) {
    std::string_view name = last_component(p);
    if (name.empty()) continue;
    if (name.ends_with(".run")) name.remove_suffix(4);
    prefixes_.emplace_back(name);
  }
}

// The source is disarmed, so only the new guard removes the files.
ScratchGuard::ScratchGuard(ScratchGuard&& o) noexcept
    : output_(std::move(o.output_)), prefixes_(std::move(o.prefixes_)), armed_(std::exchange(o.armed_, false)) {}

ScratchGuard::~ScratchGuard() {
  if (!armed_) return;
  remove_quiet(output_);
  std::string dir = parent_dir(output_);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are gathered first and unlinked after closedir, because removing entries during a
  // readdir walk leaves it unspecified what the walk still returns.
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    for (const auto& prefix : prefixes_) {
      // The dot after the prefix keeps sequence 3 from claiming sequence 30: "a.part.71.900.3"
      // matches "a.part.71.900.3.run" but not "a.part.71.900.30.run".
      if (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '.') {
        doomed.emplace_back(name);
        break;
      }
    }
  }
  ::closedir(d);
  for (const auto& name : doomed) remove_quiet(dir + "/" + name);
}

// The result is dropped on purpose: a file that is already gone is the wanted state.
void remove_quiet(const std::string& path) noexcept { ::unlink(path.c_str()); }

namespace {
constexpr unsigned kRemoveDepth = 32;
}  // namespace

// If the ring cannot be set up, start does nothing and take answers an empty span, so prefetching
// stays optional.
SpillPrefetch::SpillPrefetch() {
  auto ring = io_conveyor::Ring::setup(2, io_uring_params{});
  if (ring.ok()) ring_.emplace(std::move(ring).value());
}

// Waits out the one read that may be outstanding. Until it returns, the kernel may still write
// into buf_, so the buffer must not be reused or replaced before.
void SpillPrefetch::settle() noexcept {
  if (!in_flight_) return;
  while (ring_->peek_cqe() == nullptr) {
    const int n = ring_->submit(1);
    // An interrupted wait is repeated. Any other error leaves its negative code in res_, which
    // makes take answer nothing.
    if (n < 0 && n != -EINTR) {
      (void)ring_->drain();
      res_ = n;
      in_flight_ = false;
      return;
    }
  }
  // The result is copied before the entry is handed back, as the kernel may then reuse it.
  res_ = ring_->peek_cqe()->res;
  ring_->cqe_seen();
  ring_->cq_publish();
  in_flight_ = false;
  if (!io::thread_background_io) runtime::gauge_sub(io::foreground_reads_in_flight, 1);
}

// Replaces whatever was prefetched before, taken or not. Each early return leaves path_ empty,
// which take reads as nothing prefetched.
void SpillPrefetch::start(const SpillFile& p) {
  settle();
  path_.clear();
  fd_.reset();
  if (!ring_) return;
  auto fd = open_direct_or_buffered(p.path, O_RDONLY);
  if (!fd.ok()) return;
  auto size = file_size(fd.value().get());
  const uint64_t bytes = p.count * 40;
  const uint64_t len = page_ceil(bytes);
  // The file's whole pages must cover the padded records. Empty partitions and reads above 1 GiB
  // are not prefetched.
  if (!size.ok() || page_floor(size.value()) < len || len == 0 || len > (1ull << 30)) return;
  if (buf_.size() < len) {
    buf_ = LazyPages(std::max<uint64_t>(len, kPassBuffer));
    if (buf_.data() == nullptr) return;
  }
  io_uring_sqe* sqe = ring_->get_sqe();
  if (sqe == nullptr) return;
  sqe->opcode = IORING_OP_READ;
  sqe->fd = fd.value().get();
  sqe->off = 0;
  sqe->addr = reinterpret_cast<uintptr_t>(buf_.data());
  sqe->len = static_cast<uint32_t>(len);
  if (ring_->submit(0) < 0) {
    (void)ring_->drain();
    return;
  }
  if (!io::thread_background_io) io::foreground_reads_in_flight.fetch_add(1, std::memory_order_relaxed);
  in_flight_ = true;
  // The descriptor is kept open because take may need it to finish a short read.
  fd_ = std::move(fd).value();
  path_ = p.path;
  bytes_ = bytes;
  len_ = len;
}

// A request for another file or count returns before settle and leaves the prefetch in place; a
// match uses it up. The span points into buf_, so it holds only until the next start.
std::span<const uint8_t> SpillPrefetch::take(const SpillFile& p) {
  if (path_.empty() || path_ != p.path || bytes_ != p.count * 40) return {};
  settle();
  path_.clear();
  if (res_ < 0) return {};
  const uint64_t got = static_cast<uint64_t>(res_);
  // A short read is completed here in the foreground, from the first missing byte on.
  if (got < len_ && !pread_exact(fd_.get(), buf_.data() + got, len_ - got, got).ok()) return {};
  fd_.reset();
  return std::span<const uint8_t>(buf_.data(), bytes_);
}

RemoveQueue::RemoveQueue() {
  auto ring = io_conveyor::Ring::setup(kRemoveDepth, io_uring_params{});
  if (ring.ok()) ring_.emplace(std::move(ring).value());
}

// With wait above 0, blocks until that many removals complete. Their results are discarded, as in
// remove_quiet.
void RemoveQueue::reap(unsigned wait) noexcept {
  if (wait > 0) (void)ring_->submit(wait);
  while (ring_->peek_cqe() != nullptr) ring_->cqe_seen();
  ring_->cq_publish();
}

void RemoveQueue::remove(const std::string& path) {
  if (!ring_) {
    remove_quiet(path);
    return;
  }
  // At full depth one completion is awaited, which bounds the removals in flight. Without a free
  // entry the file is unlinked directly.
  if (ring_->in_flight() >= kRemoveDepth) reap(1);
  io_uring_sqe* sqe = ring_->in_flight() < kRemoveDepth ? ring_->get_sqe() : nullptr;
  if (sqe == nullptr) {
    remove_quiet(path);
    return;
  }
  // The entry holds only the address of the path, so the queue keeps its own copy until drain.
  paths_.push_back(path);
  sqe->opcode = IORING_OP_UNLINKAT;
  sqe->fd = AT_FDCWD;
  sqe->addr = reinterpret_cast<uintptr_t>(paths_.back().c_str());
  if (ring_->submit(0) < 0) {
    // Not taken: the ring gives the entry back when it drains; remove here.
    (void)ring_->drain();
    remove_quiet(path);
  }
  reap(0);
}

void RemoveQueue::drain() noexcept {
  // The ring is drained before the names are freed, since queued entries still point at them.
  if (ring_) (void)ring_->drain();
  paths_.clear();
}

// --- spill writer -----------------------------------------------------------------

IoStatus SpillWriter::flush(uint64_t len) {
  // base_ is the file offset of the buffer's first byte and moves only after a full write. Callers
  // pass whole pages, as a direct descriptor requires.
  auto st = pwrite_all(fd_.get(), buf_.data(), len, base_);
  if (!st.ok()) return st;
  base_ += len;
  fill_ = 0;
  return {};
}

IoStatus SpillWriter::append(const uint8_t* bytes, uint64_t len) {
  // A record that fits the buffer and leaves it short of the window: the
  // common case of a spill pass, kept to one copy.
  if (fill_ + len < buf_.size()) {
    std::memcpy(buf_.data() + fill_, bytes, len);
    fill_ += len;
    return {};
  }
  return append_slow(bytes, len);
}

// Maps the buffer on the first record, so a partition without records costs none, and splits
// records at the window's end. With a window of 65536 and 65520 bytes filled, a 40-byte record
// puts 16 bytes in, flushes, and starts the next window with 24. window_ must not change once the
// buffer is mapped, as a flush waits for fill_ to equal it.
IoStatus SpillWriter::append_slow(const uint8_t* bytes, uint64_t len) {
  const uint64_t window = page_ceil(window_ < kPage ? kPage : window_);
  while (len > 0) {
    if (buf_.data() == nullptr) {
      buf_ = LazyPages(window);
      if (buf_.data() == nullptr) return IoError::os(ENOMEM);
    }
    uint64_t take = std::min(len, buf_.size() - fill_);
    std::memcpy(buf_.data() + fill_, bytes, take);
    fill_ += take;
    bytes += take;
    len -= take;
    if (fill_ == window) {
      auto st = flush(fill_);
      if (!st.ok()) return st;
    }
  }
  return {};
}

LazyPages::LazyPages(uint64_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mapping shows only as a null data(), which the users test.
  if (p == MAP_FAILED) return;
  // Small pages: a partition that receives few records commits few.
  (void)::madvise(p, size, MADV_NOHUGEPAGE);
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
}

LazyPages& LazyPages::operator=(LazyPages&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

LazyPages::~LazyPages() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

// Zero-pads the tail to a whole page. The padding always fits, because the window is a multiple of
// the page. Without pending bytes nothing is written, so a second call is harmless.
IoStatus SpillWriter::finish() {
  if (fill_ == 0) return {};
  uint64_t padded = page_ceil(fill_);
  std::memset(buf_.data() + fill_, 0, padded - fill_);
  return flush(padded);
}

namespace {
// Both are per thread: one thread's count and forced buffering do not touch another's.
thread_local uint64_t t_spill_buffered_creates = 0;
thread_local bool t_spill_refuse_direct = false;
}  // namespace

uint64_t spill_buffered_creates() { return t_spill_buffered_creates; }
void spill_refuse_direct(bool on) { t_spill_refuse_direct = on; }

IoResult<SpillWriter> spill_file_open_write(const std::string& path) {
  // Unlinking first gives the path a new file, so a reader that still holds the old one keeps its
  // contents.
  remove_quiet(path);
  auto fd = t_spill_refuse_direct ? IoResult<UniqueFd>(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)))
                                  : open_direct_or_buffered(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd.ok()) return fd.error();
  // The forced buffered branch wraps even a failed open as a value, so the descriptor itself has
  // to be tested.
  if (!fd.value().valid()) return IoError::os(errno);
  const int fl = ::fcntl(fd.value().get(), F_GETFL);
  if (fl >= 0 && (fl & O_DIRECT) == 0) ++t_spill_buffered_creates;
  return SpillWriter(std::move(fd).value());
}

// --- partition set ------------------------------------------------------------------

IoResult<PartitionSpillSet> PartitionSpillSet::open(const std::string& base, uint64_t lo, uint64_t hi) {
  PartitionSpillSet set;
  set.lo_ = lo;
  // An empty or reversed range counts as 1 wide, which keeps partition_of from dividing by zero.
  set.span_ = hi > lo ? hi - lo : 1;
  set.writers_.reserve(kParts);
  for (uint32_t n = 0; n < kParts; ++n) {
    std::string path = base + "." + std::to_string(n);
    auto w = spill_file_open_write(path);
    if (!w.ok()) return w.error();
    set.writers_.push_back(std::move(w).value());
    set.paths_.push_back(std::move(path));
  }
  // Starts at the largest value so that the first key appended becomes the minimum.
  set.min_.fill(~uint64_t{0});
  return set;
}

// Scales the key's distance from lo_ to a partition number: with lo 100 and a span of 1000, key
// 350 lands a quarter of the way, at kParts / 4. Keys at or past the end go to the last partition,
// and so do keys below lo_, whose difference wraps to a huge value. From lo_ upward the number
// never falls, so partitions follow key order.
uint32_t PartitionSpillSet::partition_of(uint64_t key) const noexcept {
  const uint64_t d = key - lo_;
  // The same quotient in 64 bits while the product fits: a 128-bit division
  // costs several times more, once per record of a spill pass.
  if (d < (uint64_t{1} << 56)) {
    const uint64_t q = d * kParts / span_;
    return q > kParts - 1 ? kParts - 1 : static_cast<uint32_t>(q);
  }
  unsigned __int128 p = static_cast<unsigned __int128>(d) * kParts / span_;
  return p > kParts - 1 ? kParts - 1 : static_cast<uint32_t>(p);
}

IoStatus PartitionSpillSet::append(uint64_t key, std::span<const uint8_t> record) {
  uint32_t p = partition_of(key);
  auto st = writers_[p].append(record.data(), record.size());
  if (!st.ok()) return st;
  // Bounds and count change only after the write succeeded; seal reports them as the partition's
  // contents.
  min_[p] = std::min(min_[p], key);
  max_[p] = std::max(max_[p], key);
  ++count_[p];
  return {};
}

// Flushes every tail, closes the files, then lists the non-empty partitions in ascending order and
// deletes the empty ones. The writers are gone afterwards, so nothing may be appended after a
// seal.
IoResult<std::vector<SpillFile>> PartitionSpillSet::seal() {
  std::vector<SpillFile> out;
  for (uint32_t n = 0; n < kParts; ++n) {
    auto st = writers_[n].finish();
    if (!st.ok()) {
      writers_.clear();
      return st.error();
    }
  }
  writers_.clear();
  for (uint32_t n = 0; n < kParts; ++n) {
    if (count_[n] == 0) {
      remove_quiet(paths_[n]);
    } else {
      out.push_back(SpillFile{paths_[n], min_[n], max_[n], count_[n]});
    }
  }
  return out;
}

// Holds the whole partition in memory, 40 bytes a record, in file order.
IoResult<std::vector<SpillRecordBytes>> spill_records(const SpillFile& p) {
  std::vector<SpillRecordBytes> out;
  out.reserve(p.count);
  auto st = each_spill_record(p.path, p.count * 40, 40, [&](const uint8_t* rec) {
    SpillRecordBytes a;
    std::memcpy(a.data(), rec, a.size());
    out.push_back(a);
    return IoStatus{};
  });
  if (!st.ok()) return st.error();
  return out;
}

// Splits one spill file again over the range lo to hi, by the key in each record's first 8 bytes.
// record_bytes is the unpadded length; otherwise the zero padding would be read as records. The
// source file is left in place.
IoResult<std::vector<SpillFile>> partition_respill(const std::string& path, uint64_t record_bytes, uint64_t lo,
                                                   uint64_t hi, const std::string& base) {
  auto set = PartitionSpillSet::open(base, lo, hi);
  if (!set.ok()) return set.error();
  constexpr uint64_t kRecord = 40;
  auto st = each_spill_record(path, record_bytes, kRecord, [&](const uint8_t* rec) {
    uint64_t key;
    std::memcpy(&key, rec, 8);
    return set.value().append(key, std::span<const uint8_t>(rec, kRecord));
  });
  if (!st.ok()) return st.error();
  return set.value().seal();
}

// --- spill reader ---------------------------------------------------------------------

IoResult<SpillReader> SpillReader::open(const std::string& path, uint64_t record_bytes, uint64_t window_pages) {
  auto fd = open_direct_or_buffered(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  auto size = file_size(fd.value().get());
  if (!size.ok()) return size.error();
  uint64_t pages = page_floor(size.value());
  // Only whole pages count, so a file cut short is refused before any record is served.
  if (pages < page_ceil(record_bytes)) {
    return IoError::msg("partition spill " + path + " holds " + std::to_string(pages) + " B of pages, its records need " +
                            std::to_string(record_bytes) + " B (a build defect, refused by name)",
                        IoError::Kind::kUnexpectedEof);
  }
  SpillReader r;
  r.fd_ = std::move(fd).value();
  // The buffer is never larger than the records need, and at least one page.
  uint64_t want = std::max<uint64_t>(1, std::min(window_pages, page_ceil(record_bytes) / kPage));
  r.buf_ = AlignedBuf(want * kPage);
  r.total_ = record_bytes;
  r.page_end_ = pages;
  return r;
}

// Serves the next len bytes in file order. The span points into the buffer or carry_, so it holds
// only until the next call.
IoResult<std::span<const uint8_t>> SpillReader::next(uint64_t len) {
  // The empty message marks the regular end, all records served; an end inside a record carries
  // text, under the same error kind.
  if (served_ >= total_) return IoError::msg("", IoError::Kind::kUnexpectedEof);
  if (len == 0 || served_ + len > total_) {
    return IoError::msg("a partition spill ended before its records", IoError::Kind::kUnexpectedEof);
  }
  carry_.clear();
  uint64_t need = len;
  while (need > 0) {
    if (buf_pos_ == buf_len_) {
      uint64_t limit = std::min(page_ceil(total_), page_end_);
      if (file_off_ >= limit) break;
      uint64_t want = std::min<uint64_t>(buf_.size(), limit - file_off_);
      auto got = pread_some(fd_.get(), buf_.data(), want, file_off_);
      if (!got.ok()) return got.error();
      if (got.value() == 0) break;
      buf_len_ = got.value();
      buf_pos_ = 0;
      file_off_ += got.value();
    }
    uint64_t take = std::min(need, buf_len_ - buf_pos_);
    // True only when the first piece covers the whole request: once part of it went to carry_,
    // need is below len.
    if (take == len) {
      // Wholly inside the buffer: served in place.
      buf_pos_ += take;
      served_ += take;
      return std::span<const uint8_t>(buf_.data() + buf_pos_ - take, take);
    }
    // Gathers a record that crosses a refill: in a 4096-byte buffer the record at 4080 gives 16
    // bytes here and 24 after the next read.
    carry_.insert(carry_.end(), buf_.data() + buf_pos_, buf_.data() + buf_pos_ + take);
    buf_pos_ += take;
    need -= take;
  }
  if (need > 0) {
    return IoError::msg("a partition spill ended before its records", IoError::Kind::kUnexpectedEof);
  }
  served_ += len;
  return std::span<const uint8_t>(carry_.data(), carry_.size());
}

}  // namespace orvane_engine::image
