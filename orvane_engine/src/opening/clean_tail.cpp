#include "orvane_engine/src/opening/clean_tail.hpp"

#include <algorithm>
#include <cstdio>

#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/superblock.hpp"

namespace orvane_engine::opening {

namespace {

constexpr uint64_t kPage = 4096;
// Pages read at a time past the watermark; a clean log usually has none.
constexpr uint64_t kPiecePages = 64;

}  // namespace

CleanPageLook clean_tail_page_look(const uint8_t* page) {
  for (uint64_t off = 0; off < kPage; off += kContainerBytes) {
    if (container_is_empty(page + off)) return CleanPageLook::kLogEnds;
    if (!container_family_appendable(page + off)) return CleanPageLook::kForeign;
  }
  return CleanPageLook::kAppendable;
}

uint64_t clean_tail_from(const std::optional<store::Superblock>& sb) {
  if (!sb || sb->dirty != 0) return UINT64_MAX;
  return (sb->durable_watermark + kPage - 1) / kPage * kPage;
}

void clean_tail_cap_note(std::string_view log_path, uint64_t watermark, uint64_t page, uint64_t file_size) {
  std::fprintf(stderr,
               "[shard] %.*s: nothing was appended past %llu since the last checkpoint, but the page at %llu "
               "holds a container no append writes; the open reads the log up to there and leaves the %llu "
               "bytes from there on untouched\n",
               static_cast<int>(log_path.size()), log_path.data(), static_cast<unsigned long long>(watermark),
               static_cast<unsigned long long>(page), static_cast<unsigned long long>(file_size - page));
}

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
  return clean_tail_cap(log_fd, log_path, store::superblock_read(log_path));
}

io::IoResult<uint64_t> clean_tail_cap(int log_fd, std::string_view log_path, const std::optional<store::Superblock>& sb) {
  const uint64_t from = clean_tail_from(sb);
  if (from == UINT64_MAX) return UINT64_MAX;
  io::IoResult<uint64_t> size = io::file_size(log_fd);
  if (!size.ok()) return size.error();
  const uint64_t end = size.value() / kPage * kPage;
  // The log is open for direct I/O: the reads land in page-aligned memory.
  io::PageBuf buf = io::page_buf_alloc(kPiecePages * kPage);
  for (uint64_t at = from; at < end;) {
    const uint64_t len = std::min<uint64_t>(kPiecePages * kPage, end - at);
    if (auto r = io::pread_exact(log_fd, buf.addr(), len, at); !r.ok()) return r.error();
    for (uint64_t page = 0; page < len; page += kPage) {
      const uint64_t offset = at + page;
      const CleanPageLook look = clean_tail_page_look(buf.addr() + page);
      if (look == CleanPageLook::kLogEnds) return UINT64_MAX;
      if (look == CleanPageLook::kForeign) {
        clean_tail_cap_note(log_path, sb->durable_watermark, offset, size.value());
        return offset;
      }
    }
    at += len;
  }
  return UINT64_MAX;
}

}  // namespace orvane_engine::opening
