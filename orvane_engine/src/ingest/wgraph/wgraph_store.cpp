/*
 * Appends tensor objects and graph records to two page-aligned files and keeps an in-memory index
 * of what they hold. open() makes the directory, opens both files, fetches the tail record of each
 * and runs scan_rebuild before the store is handed out. object_write hashes the content first: a
 * known digest only adds an alias, while new content is appended under the run file's tail lock
 * and then published under lock_. Nodes and edges likewise reach their file through append_record
 * before they enter the index. Gids are reserved in the atomic next_gid_, where 0 means that none
 * is left.
 */
#include "orvane_engine/src/ingest/wgraph/wgraph_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/src/os_error.hpp"
#include "base/src/panic.hpp"
#include "base/src/regular_file.hpp"
#include "base/src/sha256.hpp"
#include "orvane_engine/src/ingest/wgraph/store_devices.hpp"
#include "orvane_engine/src/ingest/wgraph/wgraph_format.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::ingest {
namespace {

using base::Error;
using base::Result;
using base::Status;

const std::string kNulPathText = "wgraph_open: a path holding a NUL byte names no file";

// Adding 4095 before the division rounds up: 0 stays 0, 1 and 4096 both give 4096, and 4097 gives
// 8192.
uint64_t round_up_page(uint64_t v) { return (v + kWgPage - 1) / kWgPage * kWgPage; }

// mkdir -p with mode 0777 (the umask applies).
Status make_dirs(const std::string& dir) {
  std::string at;
  size_t pos = 0;
  // Each pass makes the prefix that ends at the next slash: "/a/b" gives "", "/a" and "/a/b". The
  // last name has no slash after it, so pos becomes size + 1 and the loop ends.
  while (pos <= dir.size()) {
    const size_t slash = dir.find('/', pos);
    const size_t cut = slash == std::string::npos ? dir.size() : slash;
    at = dir.substr(0, cut);
    pos = cut + 1;
    // A leading slash gives an empty prefix, and mkdir of an empty path would fail.
    if (at.empty()) continue;
    // EEXIST is accepted because a parent may be there already or be made by another process at
    // the same moment.
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return Error{at + ": " + base::os_error_text(errno)};
  }
  struct stat sb {};
  // EEXIST can also mean that a plain file has this name, so the finished path must still prove to
  // be a directory.
  if (::stat(dir.c_str(), &sb) != 0) return Error{dir + ": " + base::os_error_text(errno)};
  if (!S_ISDIR(sb.st_mode)) return Error{dir + ": " + base::os_error_text(ENOTDIR)};
  return base::ok_status();
}

// A file cut off inside a page, say at 5000 bytes, gives 8192, so the next append starts on a page
// boundary past the torn page.
uint64_t size_rounded(int fd) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return 0;
  return round_up_page(static_cast<uint64_t>(sb.st_size));
}

}  // namespace

Result<std::pair<int, bool>> wgraph_open_file(const std::string& path, const WgraphSys& sys) {
  // c_str() below ends at the first NUL, so the system would open a file with a shorter name than
  // the one asked for.
  if (path.find('\0') != std::string::npos) return Error{kNulPathText};
  // Objects written to a device would be answered as written and never
  // found again; a FIFO would hold the open: only regular files are taken.
  const auto direct_open = [&sys](const char* p, int flags, mode_t mode) {
    return io::open_direct_counted(p, flags, mode, sys.open);
  };
  // The flags name neither O_DIRECT nor O_CLOEXEC because open_direct_counted adds both. The
  // buffered open below calls sys.open directly and has to pass O_CLOEXEC itself.
  auto direct = base::open_regular_with(path.c_str(), O_RDWR | O_CREAT, 0644, direct_open);
  if (direct.ok()) return std::pair{direct.value().fd, true};
  // A device or FIFO is no more a regular file without O_DIRECT, so there is no second try for it.
  if (direct.error().not_regular != 0) return Error{path + ": " + direct.error().text()};
  // Any other failure gets one buffered try. If the cause was not O_DIRECT, such as a missing
  // permission, this open fails too and its error is the one answered.
  auto buffered = base::open_regular_with(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644, sys.open);
  if (!buffered.ok()) return Error{path + ": " + buffered.error().text()};
  std::fprintf(stderr, "[korvel][wgraph] O_DIRECT unavailable on %s; buffered fallback (direct=false)\n", path.c_str());
  return std::pair{buffered.value().fd, false};
}

// All lengths are hashed before the first content byte, so the split into parts counts: parts of 1
// and 2 bytes give another digest than parts of 2 and 1 bytes that join to the same three bytes.
Digest wgraph_digest(std::span<const TensorPart> parts) {
  base::Sha256 h;
  for (const TensorPart& p : parts) {
    uint8_t len[8];
    wg_put64(len, p.bytes.size());
    h.update(len, 8);
  }
  for (const TensorPart& p : parts) h.update(p.bytes.data(), p.bytes.size());
  return h.final();
}

Status wgraph_object_refusal(uint64_t gid, size_t parts) {
  if (gid == 0) return Error{"gid 0 is reserved as none"};
  // object_write raises next_gid_ to gid + 1, which for this gid wraps to 0, the mark for no gid
  // left.
  if (gid == UINT64_MAX) return Error{"gid 18446744073709551615 leaves no gid after it (gid 0 is reserved as none)"};
  if (parts == 0 || parts > kMaxParts) {
    return Error{"object needs 1..=60 sub-tensors (manifest is one page), not " + std::to_string(parts)};
  }
  return base::ok_status();
}

Result<std::unique_ptr<WeightGraphStore>> WeightGraphStore::open(const std::string& dir, const WgraphSys& sys) {
  // Checked before anything is created: the system would read the path only
  // up to the NUL, another directory.
  if (dir.find('\0') != std::string::npos) return Error{kNulPathText};
  Status made = make_dirs(dir);
  if (!made.ok()) return Error{made.error()};
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<WeightGraphStore> s(new WeightGraphStore());
  s->path_ = dir;
  s->sys_ = sys;
  s->state_ = std::make_shared<WeightGraphState>();
  Result<std::pair<int, bool>> run = wgraph_open_file(dir + "/wgraph.run", sys);
  if (!run.ok()) return Error{run.take_error()};
  s->run_fd_ = run.value().first;
  s->run_direct_ = run.value().second;
  Result<std::pair<int, bool>> graph = wgraph_open_file(dir + "/wgraph.graph", sys);
  if (!graph.ok()) return Error{graph.take_error()};  // the store's destructor closes the run file
  s->graph_fd_ = graph.value().first;
  s->run_tail_ = file_tail_of(s->run_fd_);
  s->graph_tail_ = file_tail_of(s->graph_fd_);
  if (!s->run_tail_ || !s->graph_tail_) return Error{base::os_error_text(errno)};
  {
    std::lock_guard<std::mutex> g(s->run_tail_->mu);
    // The tail belongs to the file, not to this handle. Only the first handle takes the end from
    // the file size; a later one keeps the end that appends have moved since.
    if (!s->run_tail_->end_known) {
      s->run_tail_->end = size_rounded(s->run_fd_);
      s->run_tail_->end_known = true;
    }
  }
  // Start from what the files hold, so node gids are not handed out twice
  // and an indexed store is known to be indexed.
  Result<uint64_t> rebuilt = s->scan_rebuild();
  if (!rebuilt.ok()) return Error{rebuilt.take_error()};
  return s;
}

// open() can give up a store halfway, so a descriptor that was never opened is still -1 here.
WeightGraphStore::~WeightGraphStore() {
  if (run_fd_ >= 0) ::close(run_fd_);
  if (graph_fd_ >= 0) ::close(graph_fd_);
}

// An append holds this lock during its writes, so the call waits for a running append and never
// answers an end in the middle of one.
uint64_t WeightGraphStore::end() const {
  std::lock_guard<std::mutex> g(run_tail_->mu);
  return run_tail_->end;
}

std::shared_ptr<const WeightGraphState> WeightGraphStore::snapshot() const {
  std::shared_lock<std::shared_mutex> g(lock_);
  return state_;
}

// Copy on write: with no snapshot out the count is 1 and the state is changed in place. One
// snapshot makes it 2, so the writer goes on with a copy and the reader keeps the old state. The
// reference is good only while lock_ stays held.
WeightGraphState& WeightGraphStore::exclusive_state() {
  // Readers copy the pointer only under the read lock, so the count is
  // stable while the write lock is held.
  if (state_.use_count() > 1) state_ = std::make_shared<WeightGraphState>(*state_);
  return *state_;
}

// Short writes are repeated inside pwrite_all, so an ok here means that all of len was taken.
Status WeightGraphStore::write_pages(int fd, const uint8_t* src, uint64_t len, uint64_t offset) {
  io_conveyor::IoStatus st = io::pwrite_all(fd, src, len, offset, sys_.pwrite);
  if (st.ok()) return base::ok_status();
  if (st.error().kind == io_conveyor::IoError::Kind::kWriteZero) return Error{"pwrite 0"};
  return Error{st.error().text()};
}

// lock_ is taken for the digest lookup and again to publish, with the tail lock in between and
// never together with it. Readers of the state therefore do not wait for the disk.
Result<uint64_t> WeightGraphStore::object_write(uint64_t gid, std::span<const TensorPart> parts) {
  if (gid == 0) base::panic("gid 0 is reserved as none");
  if (parts.empty() || parts.size() > kMaxParts) base::panic("object needs 1..=60 sub-tensors (manifest is one page)");
  // Gid 0 and a wrong part count have panicked above, so only gid 2^64 - 1 is still refused here.
  if (Status fit = wgraph_object_refusal(gid, parts.size()); !fit.ok()) return Error{fit.error()};
  const BodiesLayout layout = bodies_layout(parts);
  const Digest digest = wgraph_digest(parts);
  // next_gid 0 says every gid is taken; it never comes back.
  uint64_t seen = next_gid_.load(std::memory_order_acquire);
  // Raises next_gid_ past gid and never lowers it: at 5, gid 9 makes it 10 and gid 3 leaves it at
  // 5. A failed exchange reloads seen, so both bounds are tested again on the newer value.
  while (seen != 0 && seen < gid + 1 && !next_gid_.compare_exchange_weak(seen, gid + 1, std::memory_order_acq_rel)) {
  }
  {
    std::unique_lock<std::shared_mutex> g(lock_);
    auto hit = state_->digests.find(digest);
    if (hit != state_->digests.end()) {
      // The index is copied out before exclusive_state(), which may put a copy in the place of the
      // map that hit points into.
      const uint64_t k = hit->second;
      WeightGraphState& st = exclusive_state();
      const uint64_t holder = st.objects[k].gid;
      // The digest names an object, not a gid: when its first gid was
      // re-pointed since, the alias still reaches these bytes, and the gid
      // answered is one that holds them.
      const GidTarget target{GidTarget::Kind::kObject, k};
      auto named = st.gids.find(holder);
      st.gids[gid] = target;
      if (named != st.gids.end() && named->second == target) return holder;
      return gid;
    }
  }
  // The three writes: bodies, manifest, then the header, so an object cut
  // short before its header is not found by a rebuild.
  io::PageBuf bodies;
  const uint8_t* from = nullptr;
  if (parts.size() == 1 && parts[0].page_padded) {
    from = parts[0].bytes.data();
  } else {
    bodies = io::page_buf_alloc(layout.bytes);
    for (size_t j = 0; j < parts.size(); ++j) {
      // An empty part may carry a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (!parts[j].bytes.empty()) {
        std::memcpy(bodies.addr() + layout.offsets[j], parts[j].bytes.data(), parts[j].bytes.size());
      }
    }
    from = bodies.addr();
  }
  io::PageBuf pages = io::page_buf_alloc(2 * kWgPage);
  // The header needs no file offset and is filled before the lock; the manifest takes start and
  // has to wait until the offset is reserved.
  header_page_fill(pages.addr(), gid, parts.size(), layout.bytes);
  uint64_t start = 0;
  {
    std::lock_guard<std::mutex> g(run_tail_->mu);
    start = run_tail_->end;
    manifest_page_fill(pages.addr() + kWgPage, start, parts, layout);
    // With start 8192 and one page of bodies, the bodies go to 16384, the manifest to 12288 and
    // the header to 8192, and the end becomes 20480.
    Status st = write_pages(run_fd_, from, layout.bytes, start + 2 * kWgPage);
    if (st.ok()) st = write_pages(run_fd_, pages.addr() + kWgPage, kWgPage, start + kWgPage);
    if (st.ok()) st = write_pages(run_fd_, pages.addr(), kWgPage, start);
    if (!st.ok()) return Error{st.error()};
    // The end moves only after all three writes succeeded; after a failure the next object gets
    // the same start.
    run_tail_->end = start + 2 * kWgPage + layout.bytes;
  }
  ObjectRecord rec;
  rec.gid = gid;
  rec.start = start;
  rec.bodies = start + 2 * kWgPage;
  rec.bodies_bytes = layout.bytes;
  for (size_t j = 0; j < parts.size(); ++j) {
    rec.entries.push_back(SubTensorEntry{parts[j].shape, layout.offsets[j], parts[j].bytes.size(), parts[j].dtype});
  }
  // The record is published after its pages are written, so a reader that finds the gid can read
  // the bodies.
  std::unique_lock<std::shared_mutex> g(lock_);
  WeightGraphState& st = exclusive_state();
  st.objects.push_back(std::move(rec));
  // gids and digests keep an index and not a pointer, so they stay true when the vector grows or
  // the state is copied.
  const uint64_t index = st.objects.size() - 1;
  st.gids[gid] = GidTarget{GidTarget::Kind::kObject, index};
  st.digests[digest] = index;
  return gid;
}

Status WeightGraphStore::append_record(std::span<const uint8_t, 64> record) {
  if (graph_fd_ < 0) return base::ok_status();
  io::PageBuf page = io::page_buf_alloc(kWgPage);
  std::memcpy(page.addr(), record.data(), 64);
  std::lock_guard<std::mutex> g(graph_tail_->mu);
  // The offset is the file's size at this moment, so the size query and the write must stay under
  // one lock, or two records would land on the same page.
  return write_pages(graph_fd_, page.addr(), kWgPage, size_rounded(graph_fd_));
}

Result<uint64_t> WeightGraphStore::add_node(uint64_t tag) {
  // The gid after 2^64 - 1 would be 0, reserved as none: next_gid 0 means
  // none is left.
  uint64_t gid = next_gid_.load(std::memory_order_acquire);
  // A failed exchange loads the current value into gid, so the test for 0 runs on each pass.
  // Handing out gid 2^64 - 1 stores 0, and every later call is refused.
  do {
    if (gid == 0) return Error{"no gid left: gid 18446744073709551615 is taken (gid 0 is reserved as none)"};
  } while (!next_gid_.compare_exchange_weak(gid, gid + 1, std::memory_order_acq_rel));
  Status st = append_record(node_record(gid, tag));
  if (!st.ok()) return Error{st.error()};
  std::unique_lock<std::shared_mutex> g(lock_);
  exclusive_state().gids[gid] = GidTarget{GidTarget::Kind::kNode, tag};
  return gid;
}

// The edge is indexed under src only. Neither end is looked up in gids, and an edge added twice is
// kept twice.
Status WeightGraphStore::add_edge(uint64_t src, uint64_t dst, uint64_t rel) {
  Status st = append_record(edge_record(src, dst, rel));
  if (!st.ok()) return st;
  std::unique_lock<std::shared_mutex> g(lock_);
  exclusive_state().adjacency[src].emplace_back(dst, rel);
  return base::ok_status();
}

void WeightGraphStore::set_store_id(uint64_t id) {
  store_id_.store(id, std::memory_order_release);
  struct stat sb {};
  if (::fstat(run_fd_, &sb) == 0) store_device_register(id, static_cast<uint64_t>(sb.st_dev));
}

}  // namespace orvane_engine::ingest
