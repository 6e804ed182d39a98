/*
 * Parsing is layered: parse_count_trimmed strips white space, parse_count drops one plus sign, and
 * parse_digits does the arithmetic and makes every refusal. The trims return views into the
 * caller's bytes, so nothing is copied.
 */
#include "base/src/count_parse.hpp"

#include "base/src/utf8.hpp"

namespace base {

namespace {

bool is_unicode_space(uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::optional<uint64_t> parse_digits(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The product and the sum can each overflow. After 1844674407370955161 the product
    // 18446744073709551610 still fits; a last digit 5 then gives the 64-bit maximum, while 6
    // overflows in the sum.
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<uint64_t> parse_count(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

std::string_view trim_ascii_space(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
  uint32_t cp = 0;
  while (!text.empty()) {
    const size_t len = utf8_decode_at(text, 0, &cp);
    if (!is_unicode_space(cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so a whole character is
    // decoded and removed: for a final U+3000, E3 80 80, start moves back two and three bytes go.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    utf8_decode_at(text, start, &cp);
    if (!is_unicode_space(cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::optional<uint64_t> parse_count_trimmed(std::string_view text) noexcept {
  return parse_count(trim_unicode_space(text));
}

}  // namespace base
