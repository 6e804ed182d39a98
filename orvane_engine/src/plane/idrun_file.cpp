/*
 * Encodes and decodes the manifest page and the sorted runs of a plane file, and opens, creates,
 * converts and commits that file through a PlaneFileSys. Opening reads page 0 into an OpenPlane or
 * a PlaneSnapshot; a change encodes a new PlaneManifest, writes page 0 and only then replaces the
 * handle's copy. A RunWriter takes entries through run_entries_check, gathers pages in a batch,
 * and run_encode adds the index levels and the header. The caller must then commit a manifest that
 * lists the returned descriptor and has next_page moved past the run, since no function here
 * advances next_page.
 */
#include "orvane_engine/src/plane/idrun_file.hpp"
#include "orvane_engine/src/io/file_io.hpp"

#include "base/src/os_error.hpp"
#include "base/src/place_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane_engine::plane {

namespace {

using Kind = PlaneError::Kind;

// ::open is variadic, so it does not match the three-argument function pointer in PlaneFileSys;
// this wrapper does.
int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sys_close(int fd) { return ::close(fd); }

constexpr uint64_t kEntryMask56 = (1ull << 56) - 1;

PlaneError invalid_input(std::string text) { return PlaneError::msg(Kind::kInvalidInput, std::move(text)); }

// Opens with O_DIRECT, and once more without it when the file system refuses
// O_DIRECT (EINVAL), or, with `any_failure`, after any failure but a missing
// file. Counts both kinds of open.
int open_direct_counted(const PlaneFileSys& sys, const std::string& path, int flags, mode_t mode,
                        bool any_failure) {
  const int fd = io::open_direct_counted(path.c_str(), flags, mode, sys.open);
  if (fd >= 0) return fd;
  const int err = errno;
  // No other system call comes between the failed open and these two returns, so callers still
  // find its error in errno and can tell a missing file from other failures.
  if (err == ENOENT && !(flags & O_CREAT)) return -1;
  if (err != EINVAL && !any_failure) return -1;
  return sys.open(path.c_str(), flags | O_CLOEXEC, mode);
}

PlaneStatus pwrite_full(const PlaneFileSys& sys, int fd, const uint8_t* buf, uint64_t count, uint64_t offset) {
  uint64_t done = 0;
  while (done < count) {
    // Each pass resumes where the last one stopped: if 4096 of 12288 bytes went out, the next call
    // asks for 8192 at offset + 4096.
    const ssize_t n = sys.pwrite(fd, buf + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PlaneError::os(errno);
    }
    // A write that takes no bytes would leave `done` unchanged and the loop endless, so it ends as
    // an error.
    if (n == 0) return PlaneError::msg(Kind::kOther, "failed to write whole buffer");
    done += static_cast<uint64_t>(n);
  }
  return {};
}

// Reads and decodes page 0 of an open plane file.
PlaneResult<PlaneManifest> read_manifest_page(const PlaneFileSys& sys, int fd, const std::string& path) {
  io_conveyor::AlignedBuf page(kPlanePage);
  const PlaneResult<uint64_t> got = plane_pread_upto(sys, fd, page.data(), kPlanePage, 0);
  if (!got.ok()) return got.error();
  // plane_pread_upto answers end of file with a short count, not an error, so a file smaller than
  // one page has to be caught here.
  if (got.value() < kPlanePage) return PlaneError::msg(Kind::kUnexpectedEof, "failed to fill whole buffer");
  std::optional<PlaneManifest> m = plane_manifest_decode({page.data(), kPlanePage});
  if (!m) return PlaneError::msg(Kind::kInvalidData, "ID-RUN: " + path + ": page 0 is not a plane manifest");
  return std::move(*m);
}

}  // namespace

// ---- Errors ------------------------------------------------------------------

PlaneError PlaneError::from_io(const io_conveyor::IoError& e) {
  using IoKind = io_conveyor::IoError::Kind;
  // Only kOs carries an error number; a kind without a counterpart here becomes kOther and keeps
  // its message.
  switch (e.kind) {
    case IoKind::kOs:
      return os(e.os_error);
    case IoKind::kInvalidInput:
      return msg(Kind::kInvalidInput, e.message);
    case IoKind::kWouldBlock:
      return msg(Kind::kWouldBlock, e.message);
    case IoKind::kUnexpectedEof:
      return msg(Kind::kUnexpectedEof, e.message);
    default:
      return msg(Kind::kOther, e.message);
  }
}

std::string PlaneError::text() const { return kind == Kind::kOs ? base::os_error_text(os_error) : message; }

// ---- Entries -------------------------------------------------------------------

void entry_encode(const PlaneEntry& e, uint8_t* out) noexcept {
  store_u64(out, e.id);
  store_u64(out + 8, e.offset);
  // Widening before doubling keeps all 32 bits of gen. Gen 5 with dead 1 is stored as 11, and
  // entry_decode gets back 11 >> 1 = 5 and 11 & 1 = 1.
  store_u64(out + 16, uint64_t{e.gen} * 2 + (e.dead & 1u));
  store_u64(out + 24, e.source & 1u);
}

PlaneEntry entry_decode(const uint8_t* in) noexcept {
  const uint64_t gen_dead = load_u64(in + 16);
  return PlaneEntry{load_u64(in), load_u64(in + 8), static_cast<uint32_t>(gen_dead >> 1),
                    static_cast<uint8_t>(gen_dead & 1), static_cast<uint8_t>(load_u64(in + 24) & 1)};
}

// ---- Manifest ----------------------------------------------------------------

std::optional<PlaneManifest> plane_manifest_decode(std::span<const uint8_t> page) {
  if (page.size() < kPlanePage) return std::nullopt;
  const uint8_t* p = page.data();
  const uint64_t magic = load_u64(p + 8);
  if (magic != kMagicPlaneV1 && magic != kMagicPlaneV2) return std::nullopt;
  if ((p[0] >> 4) != 0xE || p[1] != kManifestSubtype) return std::nullopt;
  const uint64_t count = load_u64(p + 40);
  // The count is bounded before it sizes the reserve and the loop. With 126 runs the last
  // descriptor ends at 64 + 32 * 126 = 4096, exactly the end of the page.
  if (count > kManifestSlots) return std::nullopt;
  PlaneManifest m;
  m.version2 = magic == kMagicPlaneV2;
  m.edges_done = (p[0] & 1) != 0;
  m.gen = load_u64(p + 16);
  m.watermark = load_u64(p + 24);
  m.next_page = load_u64(p + 32);
  // A version-1 page leaves these three fields at their PlaneManifest defaults, as
  // plane_manifest_encode writes them for version 2 only.
  if (m.version2) {
    m.dense_ids = (p[2] & 1) != 0;
    m.max_id = load_u64(p + 48);
    m.edge_wm = load_u64(p + 56);
  }
  m.runs.reserve(count);
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t* d = p + 64 + 32 * k;
    // Words are little-endian, so d[15] is the top byte of the word at 8: it is the level, and the
    // mask removes it from the entry count.
    m.runs.push_back(RunDescriptor{load_u64(d), load_u64(d + 8) & kEntryMask56, d[15], load_u64(d + 16),
                                   load_u64(d + 24)});
  }
  return m;
}

PlaneResult<io_conveyor::AlignedBuf> plane_manifest_encode(const PlaneManifest& m) {
  if (m.runs.size() > kManifestSlots) {
    return invalid_input("ID-RUN: " + std::to_string(m.runs.size()) + " runs > " + std::to_string(kManifestSlots) +
                         " slots");
  }
  io_conveyor::AlignedBuf page(kPlanePage);
  uint8_t* p = page.data();
  p[0] = static_cast<uint8_t>(0xE0 | (m.edges_done ? 1 : 0));
  p[1] = kManifestSubtype;
  p[6] = m.version2 ? 2 : 1;
  if (m.version2) {
    p[2] = m.dense_ids ? 1 : 0;
    store_u64(p + 48, m.max_id);
    store_u64(p + 56, m.edge_wm);
  }
  store_u64(p + 8, m.version2 ? kMagicPlaneV2 : kMagicPlaneV1);
  store_u64(p + 16, m.gen);
  store_u64(p + 24, m.watermark);
  store_u64(p + 32, m.next_page);
  store_u64(p + 40, m.runs.size());
  for (size_t k = 0; k < m.runs.size(); ++k) {
    uint8_t* d = p + 64 + 32 * k;
    const RunDescriptor& r = m.runs[k];
    store_u64(d, r.page);
    // The 56-bit count with the level in its top byte.
    store_u64(d + 8, (r.entries & kEntryMask56) | (uint64_t{r.level} << 56));
    store_u64(d + 16, r.first_id);
    store_u64(d + 24, r.last_id);
  }
  return page;
}

// ---- Run shape -----------------------------------------------------------------

uint64_t RunShape::index_pages() const noexcept {
  uint64_t sum = 0;
  for (uint64_t l : levels) sum += l;
  return sum;
}

uint64_t RunShape::level_start(size_t j) const noexcept {
  uint64_t at = 1 + data_pages;
  for (size_t i = 0; i < j; ++i) at += levels[i];
  return at;
}

// Each level holds one key per page of the level below, 512 to a page, until the keys left fit the
// header's 504 places. 100000 entries need 782 data pages, so there is one level of 2 pages,
// starting at page 783 of the run, and the run takes 785 pages. 64512 entries fill exactly 504
// data pages and need no level.
RunShape run_shape(uint64_t entries) {
  RunShape shape;
  shape.data_pages = (entries + kEntriesPerPage - 1) / kEntriesPerPage;
  for (uint64_t s = shape.data_pages; s > kRootKeys;) {
    s = (s + kKeysPerIndexPage - 1) / kKeysPerIndexPage;
    shape.levels.push_back(s);
  }
  return shape;
}

uint64_t run_page_digest(uint64_t index, const uint8_t* page) noexcept {
  // The header's own fields are checked against the manifest; its keys and
  // every later page are covered.
  const uint64_t skip = index == 0 ? 8 : 0;
  // Places count 8-byte words from the start of the run: page 3 begins at word 3 * 512 = 1536, and
  // the header's share begins at word 8.
  return base::place_digest(index * (kPlanePage / 8) + skip, page + 8 * skip, kPlanePage / 8 - skip);
}

// The stored page number must match too, which rejects a well-formed header that was written for
// another place in the file.
bool run_header_valid(std::span<const uint8_t> page, uint64_t header_page) noexcept {
  return page.size() >= 64 && (page[0] >> 4) == 0xE && page[1] == kRunHeaderSubtype &&
         load_u64(page.data() + 8) == kMagicRun && load_u64(page.data() + 24) == header_page;
}

// ---- File access -------------------------------------------------------------

const PlaneFileSys& kernel_plane_sys() noexcept {
  // Handles and writers keep a pointer to their PlaneFileSys, so the table must outlive them; a
  // static one does.
  static const PlaneFileSys sys{sys_open, ::pread, ::pwrite, sys_close};
  return sys;
}

std::string plane_path(std::string_view log_path) { return std::string(log_path) + ".runs"; }

PlaneResult<uint64_t> plane_pread_upto(const PlaneFileSys& sys, int fd, uint8_t* buf, uint64_t count,
                                       uint64_t offset) {
  uint64_t done = 0;
  while (done < count) {
    const ssize_t n = sys.pread(fd, buf + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PlaneError::os(errno);
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

OpenPlane& OpenPlane::operator=(OpenPlane&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed through the sys_ it was opened with, so this comes before both
    // are replaced. The exchange below leaves `o` with -1, and its destructor then closes nothing.
    if (fd_ >= 0) sys_->close(fd_);
    path_ = std::move(o.path_);
    manifest_ = std::move(o.manifest_);
    fd_ = std::exchange(o.fd_, -1);
    sys_ = o.sys_;
  }
  return *this;
}

OpenPlane::~OpenPlane() {
  if (fd_ >= 0) sys_->close(fd_);
}

PlaneSnapshot::~PlaneSnapshot() {
  if (fd >= 0) ::close(fd);
}

PlaneResult<std::optional<OpenPlane>> plane_manifest_read(std::string_view log_path, const PlaneFileSys& sys) {
  std::string path = plane_path(log_path);
  const int fd = open_direct_counted(sys, path, O_RDWR, 0, false);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<OpenPlane>{};
    return PlaneError::os(errno);
  }
  // The handle owns the descriptor before the read starts, so the error return below closes it
  // through the destructor. The empty manifest only holds the place until set_manifest.
  OpenPlane plane(path, PlaneManifest{}, fd, sys);
  PlaneResult<PlaneManifest> m = read_manifest_page(sys, fd, path);
  if (!m.ok()) return m.error();
  plane.set_manifest(std::move(m).value());
  return std::optional<OpenPlane>(std::move(plane));
}

PlaneResult<PlaneSnapshotRef> plane_manifest_load(std::string_view log_path, const PlaneFileSys& sys) {
  const std::string path = plane_path(log_path);
  const int fd = open_direct_counted(sys, path, O_RDONLY, 0, true);
  if (fd < 0) {
    if (errno == ENOENT) return PlaneSnapshotRef{};
    return PlaneError::os(errno);
  }
  PlaneResult<PlaneManifest> m = read_manifest_page(sys, fd, path);
  if (!m.ok()) {
    // No object owns the descriptor until the PlaneSnapshot is built, so this path closes it by
    // hand.
    sys.close(fd);
    return m.error();
  }
  return PlaneSnapshotRef(std::make_shared<const PlaneSnapshot>(std::move(m).value(), fd));
}

PlaneResult<OpenPlane> plane_create(std::string_view log_path, uint64_t edge_wm, const PlaneFileSys& sys) {
  std::string path = plane_path(log_path);
  // Without O_TRUNC, a file already at this path keeps its later pages, but the new page 0 names
  // no runs and nothing refers to them any more.
  const int fd = open_direct_counted(sys, path, O_RDWR | O_CREAT, 0666, false);
  if (fd < 0) return PlaneError::os(errno);
  PlaneManifest m;
  m.version2 = true;
  m.edge_wm = edge_wm;
  m.edges_done = edge_wm == 0;
  OpenPlane plane(path, m, fd, sys);
  PlaneResult<io_conveyor::AlignedBuf> page = plane_manifest_encode(m);
  if (!page.ok()) return page.error();
  const PlaneStatus wrote = pwrite_full(sys, fd, page.value().data(), kPlanePage, 0);
  if (!wrote.ok()) return wrote.error();
  return plane;
}

PlaneResult<std::optional<uint64_t>> plane_convert_v2(OpenPlane& plane, uint64_t edge_wm) {
  const PlaneManifest& old = plane.manifest();
  if (old.version2) return std::optional<uint64_t>{};
  PlaneManifest next = old;
  next.version2 = true;
  next.gen = old.gen + 1;
  next.max_id = 0;
  // Version-1 pages carry no max_id, so it is rebuilt from the runs, whose order is not relied on:
  // last ids 90, 400 and 250 give 400, and no runs give 0.
  for (const RunDescriptor& r : old.runs) next.max_id = std::max(next.max_id, r.last_id);
  // With edge_wm 4096 and a watermark of 8192 the result is 8192, and edges_done is cleared even
  // if the old manifest had it set.
  next.edge_wm = std::max(edge_wm, old.watermark);
  next.edges_done = next.edge_wm == 0;
  next.dense_ids = false;
  PlaneResult<io_conveyor::AlignedBuf> page = plane_manifest_encode(next);
  if (!page.ok()) return page.error();
  const PlaneStatus wrote = pwrite_full(plane.sys(), plane.fd(), page.value().data(), kPlanePage, 0);
  if (!wrote.ok()) return wrote.error();
  // `next` is moved from on the next line, so the answer is copied out first. From there on `old`
  // refers to the new manifest.
  const uint64_t b = next.edge_wm;
  plane.set_manifest(std::move(next));
  return std::optional<uint64_t>{b};
}

// The runs, watermark and next_page of `next` pass through unchanged; its gen and version are
// ignored and taken from `old`.
PlaneManifest plane_commit_rule(const PlaneManifest& old, PlaneManifest next) {
  next.gen = old.gen + 1;
  next.version2 = old.version2;
  if (old.edges_done) next.edges_done = true;
  next.max_id = std::max(old.max_id, next.max_id);
  if (old.version2) {
    // Old 8192 with next 4096 gives 4096, while old 4096 with next 8192 stays at 4096. Reaching 0
    // sets edges_done, whatever the caller passed.
    next.edge_wm = std::min(old.edge_wm, next.edge_wm);
    if (next.edge_wm == 0) next.edges_done = true;
    next.dense_ids = next.dense_ids || old.dense_ids;
  } else {
    // A version-1 page has no room for edge_wm or dense_ids, so both are held at the values a
    // decode would give. edges_done keeps its old value, even if `next` asked to set it.
    next.edges_done = old.edges_done;
    next.edge_wm = 0;
    next.dense_ids = false;
  }
  return next;
}

PlaneStatus plane_manifest_commit(OpenPlane& plane, PlaneManifest next) {
  // The rule is applied against the handle's current manifest, so a `next` built from an earlier
  // copy still gets the current gen plus 1.
  PlaneManifest committed = plane_commit_rule(plane.manifest(), std::move(next));
  PlaneResult<io_conveyor::AlignedBuf> page = plane_manifest_encode(committed);
  if (!page.ok()) return page.error();
  const PlaneStatus wrote = pwrite_full(plane.sys(), plane.fd(), page.value().data(), kPlanePage, 0);
  if (!wrote.ok()) return wrote;
  plane.set_manifest(std::move(committed));
  return {};
}

// ---- Run writer --------------------------------------------------------------

RunWriter::RunWriter(const OpenPlane& plane, uint64_t header_page, uint8_t level)
    : RunWriter(plane.fd(), plane.sys(), header_page, level) {}

// The writer borrows the descriptor and sys and closes nothing, so the plane handle must stay open
// until run_encode has returned.
RunWriter::RunWriter(int fd, const PlaneFileSys& sys, uint64_t header_page, uint8_t level)
    : fd_(fd), sys_(&sys), header_page_(header_page), level_(level) {}

PlaneStatus RunWriter::write_page(uint64_t page, const uint8_t* bytes) {
  PlaneStatus wrote = pwrite_full(*sys_, fd_, bytes, kPlanePage, page * kPlanePage);
  if (!wrote.ok()) {
    failed_ = wrote.error();
    return wrote;
  }
  bytes_ += kPlanePage;
  // run_encode adds the header's share itself, because the header stores the finished sum; every
  // other page is counted as it is written.
  if (page != header_page_) digest_ += run_page_digest(page - header_page_, bytes);
  return {};
}

uint8_t* RunWriter::open_slot() {
  // `need` stays within 256 pages, since close_slot flushes a full batch and a failed flush stops
  // the writer, so the cap below always leaves room for it. The batch grows from 4 pages to 8, 16
  // and on to 256.
  const uint64_t need = (batch_pages_ + 1) * kPlanePage;
  if (batch_.size() < need) {
    // Small runs stay small: the batch doubles from 16 KiB to its full size.
    io_conveyor::AlignedBuf grown(std::min(kRunWritePages * kPlanePage, std::max({need, 2 * batch_.size(), 4 * kPlanePage})));
    if (batch_pages_ > 0) std::memcpy(grown.data(), batch_.data(), batch_pages_ * kPlanePage);
    batch_ = std::move(grown);
  }
  uint8_t* slot = batch_.data() + batch_pages_ * kPlanePage;
  // After a flush the slot still holds an older page. The digest covers the whole page, so the
  // unused tail of a short page has to be zero.
  std::memset(slot, 0, kPlanePage);
  return slot;
}

PlaneStatus RunWriter::close_slot(uint64_t page) {
  // flush writes the batch as one stretch from batch_first_, so pages must be closed in
  // consecutive order.
  if (batch_pages_ == 0) batch_first_ = page;
  // The shares are summed modulo 2^64, each at its page number relative to the header, so the
  // digest does not depend on where in the file the run lies.
  digest_ += run_page_digest(page - header_page_, batch_.data() + batch_pages_ * kPlanePage);
  ++batch_pages_;
  if (batch_pages_ == kRunWritePages) return flush();
  return {};
}

PlaneStatus RunWriter::flush() {
  if (batch_pages_ == 0) return {};
  const uint64_t len = batch_pages_ * kPlanePage;
  PlaneStatus wrote = pwrite_full(*sys_, fd_, batch_.data(), len, batch_first_ * kPlanePage);
  if (!wrote.ok()) {
    // The batch is left as it is, and failed_ makes run_entries_check and run_encode return this
    // error from now on.
    failed_ = wrote.error();
    return wrote;
  }
  bytes_ += len;
  batch_pages_ = 0;
  return {};
}

PlaneStatus run_entries_check(RunWriter& w, const PlaneEntry& e) {
  if (w.failed_) return *w.failed_;
  // The test of total_ lets the first entry have id 0, which equals the initial last_id_. A
  // refused id does not set failed_, so the caller can go on with a larger one.
  if (w.total_ > 0 && e.id <= w.last_id_) {
    return invalid_input("ID-RUN: entries must be strictly increasing by id (" + std::to_string(e.id) + " after " +
                         std::to_string(w.last_id_) + ")");
  }
  if (w.total_ == 0) w.first_id_ = e.id;
  if (w.in_buf_ == 0) {
    w.first_ids_.push_back(e.id);
    w.open_slot();
  }
  // Entry 130, counted from 0, is entry 2 of the second data page and lies 64 bytes into it.
  entry_encode(e, w.batch_.data() + w.batch_pages_ * kPlanePage + kEntryBytes * w.in_buf_);
  w.last_id_ = e.id;
  ++w.in_buf_;
  ++w.total_;
  if (w.in_buf_ == kEntriesPerPage) {
    w.in_buf_ = 0;
    // With the header at page 10, the third data page finds data_written_ at 2 and goes to page
    // 13.
    PlaneStatus closed = w.close_slot(w.header_page_ + 1 + w.data_written_);
    ++w.data_written_;
    if (!closed.ok()) return closed;
  }
  return {};
}

PlaneResult<RunWritten> run_encode(RunWriter& w) {
  if (w.failed_) return *w.failed_;
  if (w.total_ == 0) return invalid_input("ID-RUN: an empty run is never written");
  // 300 entries leave 44 in a third page. Its other 84 places stay zero, so the entry count, not
  // the bytes, marks the end.
  if (w.in_buf_ > 0) {
    w.in_buf_ = 0;
    PlaneStatus closed = w.close_slot(w.header_page_ + 1 + w.data_written_);
    ++w.data_written_;
    if (!closed.ok()) return closed.error();
  }
  const RunShape shape = run_shape(w.total_);
  // Each level's keys are the first keys of the pages of the level below,
  // which are all first ids of data pages.
  std::vector<uint64_t> keys = std::move(w.first_ids_);
  // For 782 data pages, level 0 has 2 pages, with 512 and 270 keys; the first key of each goes on
  // to the header. With 504 data pages or fewer the loop is skipped and the header holds the data
  // pages' own first ids.
  for (size_t j = 0; j < shape.levels.size(); ++j) {
    std::vector<uint64_t> next_keys;
    next_keys.reserve(shape.levels[j]);
    // The levels follow the data pages and each other, so the batch runs on.
    const uint64_t start = w.header_page_ + shape.level_start(j);
    for (uint64_t p = 0; p < shape.levels[j]; ++p) {
      uint8_t* slot = w.open_slot();
      const uint64_t from = p * kKeysPerIndexPage;
      const uint64_t n = std::min<uint64_t>(kKeysPerIndexPage, keys.size() - from);
      for (uint64_t i = 0; i < n; ++i) store_u64(slot + 8 * i, keys[from + i]);
      next_keys.push_back(keys[from]);
      PlaneStatus closed = w.close_slot(start + p);
      if (!closed.ok()) return closed.error();
    }
    keys = std::move(next_keys);
  }
  // The last partial batch must go out before the header, which would otherwise describe pages not
  // yet written.
  PlaneStatus flushed = w.flush();
  if (!flushed.ok()) return flushed.error();
  io_conveyor::AlignedBuf page(kPlanePage);
  uint8_t* h = page.data();
  h[0] = 0xE0;
  h[1] = kRunHeaderSubtype;
  h[2] = w.level_;
  h[6] = 1;  // format word, little-endian
  store_u64(h + 8, kMagicRun);
  store_u64(h + 16, w.total_);
  store_u64(h + 24, w.header_page_);
  store_u64(h + 32, w.first_id_);
  store_u64(h + 40, w.last_id_);
  // run_shape leaves at most 504 keys, so they end no later than 64 + 8 * 504 = 4096.
  for (size_t i = 0; i < keys.size(); ++i) store_u64(h + 64 + 8 * i, keys[i]);
  // The root keys must be in place by now because the digest covers them. The words at 48 and 56
  // lie in the 64 bytes it skips, so storing them does not change it.
  store_u64(h + 48, w.digest_ + run_page_digest(0, h));
  store_u64(h + 56, kRunDigested);
  PlaneStatus wrote = w.write_page(w.header_page_, h);
  if (!wrote.ok()) return wrote.error();
  return RunWritten{RunDescriptor{w.header_page_, w.total_, w.level_, w.first_id_, w.last_id_}, w.bytes_};
}

}  // namespace orvane_engine::plane
