#include "orvane_engine/src/opening/clean_tail.hpp"

#include <algorithm>
#include <cstdio>

#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/opening/superblock.hpp"

namespace orvane_engine::shard {

namespace {

constexpr uint64_t kPage = 4096;
// Pages read at a time past the watermark; a clean log usually has none.
constexpr uint64_t kPiecePages = 64;

bool all_zero(const uint8_t* c) {
  return std::all_of(c, c + kContainerBytes, [](uint8_t b) { return b == 0; });
}

enum class PageLook { kAppendable, kLogEnds, kForeign };

// The page's containers: all of them appendable, or the log's written data
// ends at an all-zero one first, or one no append writes comes first.
PageLook page_look(const uint8_t* page) {
  for (uint64_t off = 0; off < kPage; off += kContainerBytes) {
    if (all_zero(page + off)) return PageLook::kLogEnds;
    if (!container_family_appendable(page + off)) return PageLook::kForeign;
  }
  return PageLook::kAppendable;
}

}  // namespace

bool container_family_appendable(const uint8_t* c) {
  switch (container_family(c)) {
    case kFamilyPadTombstone:
    case kFamilyRecord:
    case kFamilyEdge:
    case kFamilyObject:
    case kFamilyVector:
    case kFamilyTx:
      return true;
    default:
      return false;
  }
}

io::IoResult<uint64_t> clean_tail_cap(int log_fd, std::string_view log_path) {
  const std::optional<Superblock> sb = superblock_read(log_path);
  if (!sb || sb->dirty != 0) return UINT64_MAX;
  io::IoResult<uint64_t> size = io::file_size(log_fd);
  if (!size.ok()) return size.error();
  const uint64_t end = size.value() / kPage * kPage;
  const uint64_t w = sb->durable_watermark;
  // The log is open for direct I/O: the reads land in page-aligned memory.
  io::PageBuf buf = io::page_buf_alloc(kPiecePages * kPage);
  // The page the watermark falls in is replayed as it always was: the walks
  // read whole pages, and a cap inside it would drop the records before it.
  for (uint64_t at = (w + kPage - 1) / kPage * kPage; at < end;) {
    const uint64_t len = std::min<uint64_t>(kPiecePages * kPage, end - at);
    if (auto r = io::pread_exact(log_fd, buf.addr(), len, at); !r.ok()) return r.error();
    for (uint64_t page = 0; page < len; page += kPage) {
      const uint64_t offset = at + page;
      const PageLook look = page_look(buf.addr() + page);
      if (look == PageLook::kLogEnds) return UINT64_MAX;
      if (look == PageLook::kForeign) {
        std::fprintf(stderr,
                     "[shard] %.*s: nothing was appended past %llu since the last checkpoint, but the page at %llu "
                     "holds a container no append writes; the open reads the log up to there and leaves the %llu "
                     "bytes from there on untouched\n",
                     static_cast<int>(log_path.size()), log_path.data(), static_cast<unsigned long long>(w),
                     static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(size.value() - offset));
        return offset;
      }
    }
    at += len;
  }
  return UINT64_MAX;
}

}  // namespace orvane_engine::shard
