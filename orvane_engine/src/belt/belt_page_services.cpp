/*
 * Probes a belt page by page for what a batched read still lacks, and computes an ID-run run's
 * extent so that its pages can be invalidated.
 */
#include "orvane_engine/src/belt/belt_page_services.hpp"

#include <algorithm>

namespace orvane_engine::belt {

std::vector<uint64_t> belt_lookup_batch(Belt& belt, uint64_t file_key, const std::atomic<uint64_t>& durable_end,
                                        uint64_t start, uint8_t kind, uint64_t count) {
  std::vector<uint64_t> out;
  if (count == 0 || !belt.armed()) return out;
  out.reserve(count);
  const uint64_t limit = durable_end.load(std::memory_order_acquire);
  uint64_t page = start & ~(kPageBytes - 1);
  // Saturates, since count * 4 could wrap to a small bound.
  const uint64_t most = count > UINT64_MAX / 4 ? UINT64_MAX : count * 4;
  for (uint64_t examined = 0; examined < most; ++examined) {
    const uint64_t end = page > UINT64_MAX - kPageBytes ? UINT64_MAX : page + kPageBytes;
    if (end > limit) break;
    const bool past_now = kind == kKindLog && end > durable_end.load(std::memory_order_acquire);
    // This lookup marks a classed read-ahead entry as used; its handle is dropped at once, so a
    // page found here may still be evicted.
    if (!past_now && !belt.lookup(file_key, kind, page).present()) {
      out.push_back(page);
      if (out.size() == count) break;
    }
    page = end;
  }
  return out;
}

uint64_t run_page_end(uint64_t first, uint64_t entries) {
  const uint64_t data_ceil = (entries + 127) / 128;
  // An empty run still has one data page, so it ends at first + 2.
  const uint64_t data = std::max<uint64_t>(data_ceil, 1);
  uint64_t index = 0;
  // 504 data pages need no index; 505 add one page, ending at first + 507.
  if (data_ceil >= 505) {
    for (uint64_t level = (data + 511) / 512;; level = (level + 511) / 512) {
      index += level;
      if (level <= 504) break;
    }
  }
  return first + 1 + data + index;
}

void belt_invalidate_run(Belt& belt, uint64_t file_key, uint64_t first, uint64_t entries) {
  const uint64_t end = run_page_end(first, entries);
  std::vector<uint64_t> pages;
  pages.reserve(end - first);
  for (uint64_t x = first; x < end; ++x) pages.push_back((x << 12) | kPlanePageBit);
  belt.invalidate(file_key, kKindImage, pages);
}

}  // namespace orvane_engine::belt
