// The rebuild of a weight-graph store's state from its two files.
//
// The run file is walked object by object from offset 0 and the walk stops,
// without error, at the first page that is not an object header, at a header
// that says its object runs past the end of the file, and at a manifest size
// other than the one page this store writes: what follows is lost to the
// state and the next object overwrites it. Sizes read from the file are used
// only after checked arithmetic. Then every graph page is read: nodes enter
// the gid map (an object of the run file keeps its gid), edges the adjacency.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include "base/src/os_error.hpp"
#include "orvane_engine/src/ingest/wgraph/wgraph_format.hpp"
#include "orvane_engine/src/ingest/wgraph/wgraph_store.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::ingest {
namespace {

using base::Error;
using base::Result;

constexpr uint64_t kGraphChunk = 256 * kWgPage;
constexpr size_t kManifestSlots = kManifestBytes / 64 - 1;

// Reads up to `len` bytes at `offset`; the bytes read (fewer at the end of
// the file), or the system's error.
Result<uint64_t> pread_some(int fd, uint8_t* dst, uint64_t len, uint64_t offset) {
  uint64_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, dst + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{base::os_error_text(errno)};
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    // A direct read past the end comes back short of a page; the rest is
    // zero in the caller's buffer.
    if (done % kWgPage != 0) break;
  }
  return done;
}

uint64_t size_rounded(int fd) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return 0;
  const uint64_t size = static_cast<uint64_t>(sb.st_size);
  return size > UINT64_MAX - kWgPage ? size : (size + kWgPage - 1) / kWgPage * kWgPage;
}

}  // namespace

Result<uint64_t> WeightGraphStore::scan_rebuild() {
  std::scoped_lock files(run_tail_->mu, graph_tail_->mu);
  auto fresh = std::make_shared<WeightGraphState>();
  uint64_t max_gid = 0;

  const uint64_t r = size_rounded(run_fd_);
  io::PageBuf page = io::page_buf_alloc(kWgPage);
  io::PageBuf manifest = io::page_buf_alloc(kManifestBytes);
  uint64_t o = 0;
  while (r >= kWgPage && o <= r - kWgPage) {
    std::memset(page.addr(), 0, kWgPage);
    Result<uint64_t> got = pread_some(run_fd_, page.addr(), kWgPage, o);
    if (!got.ok()) return Error{got.take_error()};
    if (got.value() < kWgPage || !is_object_header(page.addr())) break;
    const uint64_t gid = wg_le64(page.addr() + 8);
    const uint64_t n = wg_le64(page.addr() + 24);
    const uint64_t bodies_bytes = wg_le64(page.addr() + 32);
    const uint64_t m = wg_le64(page.addr() + 40);
    uint64_t next = 0;
    if (m != kManifestBytes || n > kManifestSlots || __builtin_add_overflow(o, kWgPage + m, &next) ||
        __builtin_add_overflow(next, bodies_bytes, &next) || next > r) {
      break;
    }
    std::memset(manifest.addr(), 0, kManifestBytes);
    got = pread_some(run_fd_, manifest.addr(), kManifestBytes, o + kWgPage);
    if (!got.ok()) return Error{got.take_error()};
    ObjectRecord rec;
    rec.gid = gid;
    rec.start = o;
    rec.bodies = o + kWgPage + m;
    rec.bodies_bytes = bodies_bytes;
    for (size_t j = 0; j < n; ++j) rec.entries.push_back(manifest_slot(manifest.addr(), j));
    fresh->objects.push_back(std::move(rec));
    fresh->gids[gid] = GidTarget{GidTarget::Kind::kObject, fresh->objects.size() - 1};
    max_gid = std::max(max_gid, gid);
    o = next;
  }

  const uint64_t g = size_rounded(graph_fd_);
  io::PageBuf chunk = io::page_buf_alloc(kGraphChunk);
  for (uint64_t at = 0; at < g; at += kGraphChunk) {
    const uint64_t want = std::min(kGraphChunk, g - at);
    std::memset(chunk.addr(), 0, want);
    Result<uint64_t> got = pread_some(graph_fd_, chunk.addr(), want, at);
    if (!got.ok()) return Error{got.take_error()};
    for (uint64_t p = 0; p < want; p += kWgPage) {
      const uint8_t* rec = chunk.addr() + p;
      if (std::all_of(rec, rec + 64, [](uint8_t b) { return b == 0; })) continue;
      const uint8_t family = rec[0] >> 4;
      if (family == 1) {
        const uint64_t gid = wg_le64(rec + 8);
        max_gid = std::max(max_gid, gid);
        fresh->gids.try_emplace(gid, GidTarget{GidTarget::Kind::kNode, wg_le64(rec + 16)});
      } else if (family == 2) {
        const uint64_t src = wg_le64(rec + 16);
        const uint64_t dst = wg_le64(rec + 24);
        fresh->adjacency[src].emplace_back(dst, wg_le64(rec + 32));
        max_gid = std::max({max_gid, src, dst});
      }
    }
    if (got.value() < want) break;
  }

  const uint64_t found = fresh->objects.size();
  {
    std::unique_lock<std::shared_mutex> w(lock_);
    state_ = std::move(fresh);
  }
  next_gid_.store(max_gid + 1, std::memory_order_release);
  run_tail_->end = o;
  run_tail_->end_known = true;
  return found;
}

}  // namespace orvane_engine::ingest
