#include "moe_compute/src/tokenizer/tiktoken_slices.hpp"

#include <array>
#include <cstring>

#include "moe_compute/src/unicode/unicode_tables.hpp"

namespace moe_compute::tokenizer {

using unicode::utf8_next;

namespace {

// The white space of the long-text rule: White_Space and the four
// information separators U+001C..U+001F.
constexpr bool slice_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Bit k set when byte k of eight ASCII bytes is white space for the long-text
// rule (0x09..0x0D, 0x1C..0x20).
uint8_t ascii_space_bits(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const uint64_t h = w | kHigh;  // bytes below 0x80: the high bit absorbs each subtraction
  const auto at_least = [h](uint64_t lo) { return (h - lo * kOnes) & kHigh; };
  const uint64_t in = (at_least(0x09) & ~at_least(0x0E)) | (at_least(0x1C) & ~at_least(0x21));
  return static_cast<uint8_t>(((in >> 7) * 0x0102040810204080ULL) >> 56);
}

}  // namespace

std::vector<std::pair<size_t, size_t>> tiktoken_slices(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = 0;
  size_t slice_begin = 0;
  size_t in_window = 0;  // code points of the current window so far
  bool cls = false;
  size_t run = 0;
  static constexpr std::array<bool, 128> kAsciiSpace = [] {
    std::array<bool, 128> a{};
    for (uint32_t c = 0; c < 128; ++c) a[c] = slice_space(c);
    return a;
  }();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < text.size()) {
    // Eight ASCII code points at once, when they cannot end a window and their
    // runs cannot reach the limit: only the run at their end carries on.
    if (in_window > 0 && in_window + 8 <= kSliceWindow && i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        const uint8_t spaces = ascii_space_bits(w);
        const uint8_t same = cls ? 0xFF : 0x00;
        const uint8_t differ = spaces ^ same;
        const size_t lead = differ == 0 ? 8 : static_cast<size_t>(__builtin_ctz(differ));
        if (run + lead <= kSliceRun) {
          if (differ == 0) {
            run += 8;
          } else {
            const bool last = spaces >> 7;
            const uint8_t unlike_last = last ? static_cast<uint8_t>(~spaces) : spaces;
            run = unlike_last == 0 ? 8 : static_cast<size_t>(7 - (31 - __builtin_clz(unlike_last)));
            cls = last;
          }
          in_window += 8;
          i += 8;
          continue;
        }
      }
    }
    const size_t at = i;
    bool space;
    if (s[i] < 0x80) {
      space = kAsciiSpace[s[i]];
      ++i;
    } else {
      size_t k = i;  // a copy, so that i stays in a register
      space = slice_space(utf8_next(text, k));
      i = k;
    }
    if (in_window == kSliceWindow) {
      // A window boundary is a cut, and the class count starts afresh.
      out.emplace_back(slice_begin, at);
      slice_begin = at;
      in_window = 0;
    }
    if (in_window == 0) {
      cls = space, run = 1;
    } else {
      // Written without a branch on the class: it changes at every word.
      run = space == cls ? run + 1 : 1;
      cls = space;
      if (run > kSliceRun) {
        out.emplace_back(slice_begin, at);
        slice_begin = at;
        run = 1;
      }
    }
    ++in_window;
  }
  if (slice_begin < text.size()) out.emplace_back(slice_begin, text.size());
  return out;
}

}  // namespace moe_compute::tokenizer
