/*
 * Builds the tables by which the end bytes of a piece's text name the needle prefixes and suffixes
 * that may lie there, and, for long needles, an index of whole-piece windows.
 */
#include "orvane_engine/src/scan/pattern/pattern_matcher.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_engine/src/scan/pattern/needle_filter.hpp"

namespace orvane_engine::scan {

bool needle_in_container(std::span<const uint8_t> needle, const uint8_t* container) {
  return NeedleFilter(needle).in_container(container);
}

std::optional<PatternMatcher> pattern_matcher(std::span<const uint8_t> needle) {
  if (needle.size() < 2) return std::nullopt;
  PatternMatcher m;
  m.needle.assign(needle.begin(), needle.end());
  const uint64_t n = needle.size();
  m.n = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
  m.c = static_cast<uint32_t>(std::min<uint64_t>(n - 1, kPieceText));
  m.split = needle_split(n);
  // With n = 10 the split is 5: head_mask is 0x1F0 (5 to 9 bytes) and tail_mask 0x1E0 (6 to 9), so
  // a cut after 4 bytes shows only as a 6-byte tail.
  for (uint32_t i = 1; i <= m.c; ++i) {
    m.prefix[needle[i - 1]] |= 1u << (i - 1);
    m.suffix[needle[n - i]] |= 1u << (i - 1);
    m.head_close[needle[i - 1]] |= 1u << (kPieceText - i);
    if (i >= m.split) m.head_mask |= 1u << (i - 1);
    if (i + m.split > n) m.tail_mask |= 1u << (i - 1);
  }
  if (n >= 22) {
    // Leaves a needle byte on either side of the window; n = 22 allows only o = 1.
    for (uint64_t o = 1; o + 21 <= n; ++o) {
      uint64_t key;
      std::memcpy(&key, needle.data() + o, 8);
      m.windows[key].push_back(static_cast<uint32_t>(o));
    }
  }
  return m;
}

}  // namespace orvane_engine::scan
