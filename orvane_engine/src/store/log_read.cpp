/*
 * Copies a page-aligned log range into one buffer, then cuts it wherever a page's last container
 * is a pad. read_log_range checks the range against the durable watermark before it reads.
 * cut_log_slices does no I/O and answers positions, not pointers, into the buffer.
 */
#include "orvane_engine/src/store/log_read.hpp"

#include <cstring>
#include <string>

#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/io/log_pages.hpp"

namespace orvane_engine::store {

namespace {

using io::IoError;
using io::kPageSize;

constexpr uint64_t kLogReadDepth = 32;

IoError refusal(std::string text) { return IoError::msg("read_log_range: " + std::move(text), IoError::Kind::kInvalidInput); }

}  // namespace

std::vector<LogSlice> cut_log_slices(std::span<const uint8_t> pages, uint64_t offset) {
  std::vector<LogSlice> out;
  const uint64_t total = pages.size();
  uint64_t start = 0;
  for (uint64_t page = 0; page + kPageSize <= total; page += kPageSize) {
    if (!container_is_pad(pages.data() + page + kPageSize - kContainerBytes)) continue;
    uint64_t cut = page + kPageSize;
    // The bound keeps the trim inside this slice and the subtraction from wrapping; a slice of
    // nothing but pads is still pushed, with len 0.
    while (cut >= start + kContainerBytes && container_is_pad(pages.data() + cut - kContainerBytes)) {
      cut -= kContainerBytes;
    }
    out.push_back(LogSlice{offset + start, start, cut - start});
    start = page + kPageSize;
  }
  // With three pages and two pads closing the second, the first slice is two pages less two
  // containers, and this one is the whole third page.
  if (start < total) out.push_back(LogSlice{offset + start, start, total - start});
  return out;
}

io::IoResult<LogSlices> read_log_range(const io::ShardPages& shard, uint64_t offset, uint64_t length) {
  if (offset % kPageSize != 0 || length % kPageSize != 0) return refusal("offset and length must be whole pages");
  // Compared by subtraction, since the sum itself could wrap and pass the watermark check.
  if (offset > UINT64_MAX - length) return refusal("offset + length overflows");
  const uint64_t end = offset + length;
  // Loaded once, so the check and its message use the same watermark.
  const uint64_t durable = shard.durable_end.load(std::memory_order_acquire);
  if (end > durable) {
    return refusal("[" + std::to_string(offset) + ", " + std::to_string(end) + ") is past the durable watermark " +
                   std::to_string(durable));
  }
  LogSlices out;
  if (length == 0) return out;

  std::vector<uint64_t> pages;
  pages.reserve(length / kPageSize);
  for (uint64_t p = offset; p < end; p += kPageSize) pages.push_back(p);
  io::IoResult<io::PageMap> read = io::log_pages_read(shard, shard.log_fd, io::kClassOwnFile, pages, kLogReadDepth);
  if (!read.ok()) return read.error();
  out.bytes.resize(length);
  for (const uint64_t p : pages) {
    const uint8_t* src = read.value().page(p);
    if (src == nullptr) {
      return IoError::msg("read_log_range: page " + std::to_string(p) + " was not returned by the page reader");
    }
    // Placed by log offset, so bytes stays contiguous and each slice's pos is its offset less the
    // range's.
    std::memcpy(out.bytes.data() + (p - offset), src, kPageSize);
  }
  out.slices = cut_log_slices(out.bytes, offset);
  return out;
}

}  // namespace orvane_engine::store
