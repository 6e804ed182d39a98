// The rebuild of a weight-graph store's state from its two files.
//
// The run file is walked object by object from offset 0. An object counts
// when its header and its manifest agree (the manifest names the header's
// page, part count and bodies size) and it ends within the file. Where no
// object starts (a damaged header, a write cut short before its header), the
// walk goes on page by page to the next object that proves itself, says so
// on standard error, and the store's end moves past the file's end, so that
// nothing the walk could not account for is written over. Sizes read from
// the file are used only after checked arithmetic. Then every graph page is read: nodes enter
// the gid map (an object of the run file keeps its gid), edges the adjacency.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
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
  // The object whose header page is at `o`, when its header and manifest
  // agree (the manifest names the page it belongs to, the same part count
  // and bodies size) and it ends within the file; else nothing.
  const auto object_at = [&](uint64_t o) -> Result<std::optional<ObjectRecord>> {
    std::memset(page.addr(), 0, kWgPage);
    Result<uint64_t> got = pread_some(run_fd_, page.addr(), kWgPage, o);
    if (!got.ok()) return Error{got.take_error()};
    if (got.value() < kWgPage || !is_object_header(page.addr())) return std::optional<ObjectRecord>{};
    const uint64_t gid = wg_le64(page.addr() + 8);
    const uint64_t n = wg_le64(page.addr() + 24);
    const uint64_t bodies_bytes = wg_le64(page.addr() + 32);
    const uint64_t m = wg_le64(page.addr() + 40);
    uint64_t next = 0;
    if (m != kManifestBytes || n > kManifestSlots || __builtin_add_overflow(o, kWgPage + m, &next) ||
        __builtin_add_overflow(next, bodies_bytes, &next) || next > r) {
      return std::optional<ObjectRecord>{};
    }
    std::memset(manifest.addr(), 0, kManifestBytes);
    got = pread_some(run_fd_, manifest.addr(), kManifestBytes, o + kWgPage);
    if (!got.ok()) return Error{got.take_error()};
    const uint8_t* mf = manifest.addr();
    if ((mf[0] | (mf[1] << 8)) != 0x0030 || wg_le64(mf + 8) != o / kWgPage || wg_le64(mf + 16) != n ||
        wg_le64(mf + 24) != bodies_bytes) {
      return std::optional<ObjectRecord>{};
    }
    ObjectRecord rec;
    rec.gid = gid;
    rec.start = o;
    rec.bodies = o + kWgPage + m;
    rec.bodies_bytes = bodies_bytes;
    for (size_t j = 0; j < n; ++j) rec.entries.push_back(manifest_slot(mf, j));
    return std::optional<ObjectRecord>{std::move(rec)};
  };
  const auto keep = [&](ObjectRecord rec) {
    max_gid = std::max(max_gid, rec.gid);
    fresh->gids[rec.gid] = GidTarget{GidTarget::Kind::kObject, fresh->objects.size()};
    fresh->objects.push_back(std::move(rec));
  };
  uint64_t o = 0;
  // Where the first page that starts no object lies, and the first object
  // found again after it.
  std::optional<uint64_t> stop;
  std::optional<uint64_t> resumed;
  while (r >= kWgPage && o <= r - kWgPage) {
    Result<std::optional<ObjectRecord>> at = object_at(o);
    if (!at.ok()) return Error{at.take_error()};
    if (at.value()) {
      const uint64_t next = at.value()->bodies + at.value()->bodies_bytes;
      if (stop && !resumed) resumed = o;
      keep(std::move(*at.value()));
      o = next;
      continue;
    }
    // No object starts here: a damaged header, or an object whose header
    // never landed. The pages after it are searched for the next object
    // that proves itself, so that one bad page loses one object, not all
    // that follow.
    if (!stop) stop = o;
    o += kWgPage;
  }
  uint64_t end = o;
  if (stop) {
    // Nothing past the stop is written over: new objects go past the end.
    end = r;
    const std::string run = path_ + "/wgraph.run";
    if (resumed) {
      std::fprintf(stderr,
                   "[wgraph] %s: no object starts at byte %llu (a damaged header or an unfinished write): the scan "
                   "went on from byte %llu; new objects go at byte %llu\n",
                   run.c_str(), static_cast<unsigned long long>(*stop), static_cast<unsigned long long>(*resumed),
                   static_cast<unsigned long long>(end));
    } else {
      std::fprintf(stderr,
                   "[wgraph] %s: no object starts at byte %llu (a damaged header or an unfinished write) and none "
                   "after it; new objects go at byte %llu\n",
                   run.c_str(), static_cast<unsigned long long>(*stop), static_cast<unsigned long long>(end));
    }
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
  run_tail_->end = end;
  run_tail_->end_known = true;
  return found;
}

}  // namespace orvane_engine::ingest
