/*
 * Reads a shard log in pieces of up to 1 MiB and tests it 64 bytes at a time to find where its
 * written data ends. A plain log ends at its first zero container, while a grid log is read
 * through to its last whole page. The walk branches on holds_grid_runs, so that flag must be set
 * before it runs.
 */
#include "orvane_engine/src/opening/log_end_walk.hpp"

#include <algorithm>

#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/opening/log_page0.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::opening {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPiece = 1ull << 20;
constexpr uint64_t kContainer = 64;

bool container_zero(const uint8_t* c) {
  return std::all_of(c, c + kContainer, [](uint8_t b) { return b == 0; });
}

}  // namespace

io::IoResult<RebuildCounts> log_end_walk(store::ShardEngine& engine) {
  engine.log_walks.fetch_add(1, std::memory_order_relaxed);
  const io::IoResult<uint64_t> size = io::file_size(engine.log_fd);
  if (!size.ok()) return size.error();
  RebuildCounts counts;
  counts.file_size = size.value();
  // A partial last page is left out: a size of 10000 gives a limit of 8192.
  const uint64_t limit = counts.file_size / kPage * kPage;
  if (limit == 0) return counts;
  io::PageBuf buf = io::page_buf_alloc(std::min(kPiece, limit));
  uint64_t grid_end = 0;
  for (uint64_t pos = 0; pos < limit;) {
    const uint64_t len = std::min(kPiece, limit - pos);
    if (auto r = pread_exact(engine.log_fd, buf.addr(), len, pos); !r.ok()) return r.error();
    for (uint64_t off = 0; off < len; off += kContainer) {
      if (container_zero(buf.addr() + off)) {
        if (!engine.holds_grid_runs) {
          counts.log_end = pos + off;
          return counts;
        }
        continue;
      }
      ++counts.containers;
      // The end of the page around this container: one at 8256 gives 8192 + 4096 = 12288.
      grid_end = (pos + off) / kPage * kPage + kPage;
    }
    pos += len;
  }
  // A grid log with only zero containers ends at 0.
  counts.log_end = engine.holds_grid_runs ? grid_end : limit;
  return counts;
}

}  // namespace orvane_engine::opening
