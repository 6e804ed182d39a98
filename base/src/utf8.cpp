/*
 * Finds, words, replaces and decodes around faults in UTF-8. utf8_check scans forward and stops at
 * the first fault; utf8_lossy runs it again on the remainder after each one. utf8_decode_at checks
 * nothing itself and relies on well-formed text.
 */
#include "base/src/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace base {

std::optional<Utf8Fault> utf8_check(std::span<const uint8_t> s) noexcept {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    unsigned width;
    // Only some lead bytes narrow these bounds. E0 needs A0 or more, since E0 9F BF would be an
    // overlong U+07FF; ED stops at 9F, since ED A0 80 would be the surrogate U+D800.
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b == 0xE0) {
      width = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      width = 3;
    } else if (b == 0xED) {
      width = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      width = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      width = 4;
    } else if (b == 0xF4) {
      width = 4, hi = 0x8F;
    } else {
      return Utf8Fault{i, 1};
    }
    for (unsigned k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, 0};
      const uint8_t c = s[i + k];
      const bool fits = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
      // The k bytes before the misfit form the fault, and the misfit itself isn't counted: E2 82
      // 41 gives length 2, so 41 can still be read as a letter.
      if (!fits) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& f) {
  if (f.error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(f.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(f.error_len) + " bytes from index " +
         std::to_string(f.valid_up_to);
}

size_t utf8_decode_at(std::string_view text, size_t i, uint32_t* cp) noexcept {
  const auto b = static_cast<uint8_t>(text[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // i must be below text.size(); the clamp then keeps the loop inside the text.
  len = std::min(len, text.size() - i);
  uint32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
  *cp = v;
  return len;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()) + i, bytes.size() - i);
    const std::optional<Utf8Fault> f = utf8_check(rest);
    if (!f) {
      out.append(bytes.substr(i));
      break;
    }
    out.append(bytes.substr(i, f->valid_up_to));
    out.append("\xef\xbf\xbd");
    // An error_len of 0 means the bytes ran out, so the step goes to the end and the loop stops.
    i += f->valid_up_to + (f->error_len == 0 ? rest.size() - f->valid_up_to : f->error_len);
  }
  return out;
}

}  // namespace base
