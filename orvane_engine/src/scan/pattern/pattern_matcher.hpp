// The needle matcher of the pattern scans.
//
// Stored text lies in value pieces of at most 20 bytes, each chained to the
// next. An occurrence of a needle can run across the seam between two or more
// pieces, and a piece alone can only show how it may take part: it ends with
// a prefix of the needle (a head), begins with a suffix of it (a tail), or
// lies wholly inside it (a middle). The matcher turns a needle of n >= 2
// bytes into the tables that answer those questions with one load and one
// AND per piece before any compare.
//
// In a scan of one shard, heads are looked for only from the split s on and
// tails only above n - s, so that an occurrence across one seam is found from
// exactly one of its two sides; the seam pass then looks at full length at
// the pieces next to what the first pass recorded.
//
// Thread-safety: immutable once built; shared read-only by the tasks of a
// scan.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "orvane_engine/src/runtime/keyed_hash.hpp"

namespace orvane_engine::scan {

inline constexpr uint32_t kPieceText = 20;

// The split of a needle of n bytes: n - 5 for 8 and 9, else n - floor(n / 2).
inline uint64_t needle_split(uint64_t n) { return n == 8 || n == 9 ? n - 5 : n - n / 2; }

// The direct match rule: the needle occurs at one of the positions 0 to
// 64 - n of the container's 64 bytes. An empty needle matches everything; a
// needle of more than 64 bytes has no position and never matches.
bool needle_in_container(std::span<const uint8_t> needle, const uint8_t* container);

struct PatternMatcher {
  std::vector<uint8_t> needle;
  uint32_t n = 0;
  uint32_t c = 0;  // min(n - 1, 20): the longest head or tail looked for
  // Bit k of prefix[b]: needle[k] == b (k < c). Bit i - 1 of suffix[b]:
  // needle[n - i] == b (1 <= i <= c).
  std::array<uint32_t, 256> prefix{};
  std::array<uint32_t, 256> suffix{};
  uint64_t split = 0;
  uint32_t head_mask = 0;  // heads of s to c bytes
  uint32_t tail_mask = 0;  // tails of n - s + 1 to c bytes
  // Bit j of head_close[b]: a head that starts at text byte j of a piece
  // (its 20 - j bytes at most c) ends with b, so that one compare of the text
  // with the needle's first byte names every head a piece may hold.
  std::array<uint32_t, 256> head_close{};
  // Only for n >= 22: the u64 of needle bytes o .. o + 7 -> the ascending
  // offsets o (1 <= o <= n - 21) where a whole piece may lie.
  std::unordered_map<uint64_t, std::vector<uint32_t>, runtime::KeyedU64Hash> windows;
};

// None for a needle of fewer than 2 bytes.
std::optional<PatternMatcher> pattern_matcher(std::span<const uint8_t> needle);

}  // namespace orvane_engine::scan
