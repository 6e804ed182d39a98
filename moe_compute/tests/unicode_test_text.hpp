// Text helpers of the Unicode tests: code points to UTF-8, and code points
// written out in hexadecimal for failure messages.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "moe_compute/src/unicode/unicode_tables.hpp"

namespace moe_compute::test_text {

inline std::string utf8(std::u32string_view cps) {
  std::string s;
  for (char32_t c : cps) unicode::utf8_append(s, c);
  return s;
}

inline std::string hex(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

// The code points of a UTF-8 text, in hexadecimal.
inline std::string hex(std::string_view text) {
  std::u32string cps;
  size_t i = 0;
  while (i < text.size()) cps += unicode::utf8_next(text, i);
  return hex(std::u32string_view(cps));
}

}  // namespace moe_compute::test_text
