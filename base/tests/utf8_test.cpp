/*
 * Tests the UTF-8 helpers at three levels: a yes or no on a whole text, a report of the first
 * fault and its position, and the decoding of one code point at an offset. Tables of literal byte
 * sequences drive the first and last, and bytes() adapts text to the byte-span interface.
 */
#include "base/src/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A view without a copy: the text must outlive the span.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Utf8, AcceptsAndRefuses) {
  struct Case {
    // std::string rather than const char*, so that the case with an embedded NUL keeps all 3
    // bytes.
    std::string text;
    bool valid;
  };
  // In the "sixteen ascii b" cases 15 ASCII bytes come first, so the lead byte is at index 15 and
  // its continuation would be at 16, across an eight-byte bound.
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                  // U+00E9
      {"\xE2\x82\xAC", true},              // U+20AC
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF, the last code point
      {"\xC0\xAF", false},                 // overlong '/'
      {"\xE0\x80\xAF", false},             // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},         // overlong, four bytes
      {"\xED\xA0\x80", false},             // a surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xC3", false},                     // truncated
      {"\xE2\x82", false},                 // truncated
      {"\x80", false},                     // lone continuation byte
      {"\xFF", false},
      {std::string("a\0b", 3), true},      // NUL is a code point
      {"sixteen ascii b\xC3\xA9", true},   // past the eight-byte ASCII steps
      {"sixteen ascii b\xC3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::utf8_valid(bytes(c.text)), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(base::utf8_valid(std::string_view(c.text)), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, CheckReportsIncompleteAndInvalid) {
  const auto text = [](std::string_view s) {
    auto f = base::utf8_check(bytes(s));
    return f ? base::utf8_fault_text(*f) : std::string("valid");
  };
  // "Incomplete" means the text ends inside a sequence that could still become valid; "invalid"
  // means a wrong byte was met. The index is where the sequence starts, not the wrong byte, and
  // the count covers the bytes that were good until then: F0 9F 98 before "(" gives 3, but F4
  // before 90 gives 1, since 90 cannot follow F4.
  EXPECT_EQ(text("abc\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), "valid");
  EXPECT_EQ(text("\xc3\x28"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(text("ab\xe2"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(text("ab\xf0\x9f\x98"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(text("\xf4\x90\x80\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // above U+10FFFF
  EXPECT_EQ(text("a\x80"), "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(text("\xf0\x9f\x98(x"), "invalid utf-8 sequence of 3 bytes from index 0");
  EXPECT_EQ(text("0123456789\xe2\x82("), "invalid utf-8 sequence of 2 bytes from index 10");
}

TEST(Utf8, DecodeAtReadsOneCodePoint) {
  struct Case {
    std::string text;
    size_t at;
    uint32_t cp;
    size_t len;
  };
  // The offset is in bytes: in the second case C3 A9 at 1 gives (3 << 6) | 0x29 = 0xE9, with
  // length 2.
  const Case cases[] = {
      {"a", 0, 'a', 1},
      {"x\xC3\xA9", 1, 0xE9, 2},
      {"\xE2\x80\xA8", 0, 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
  };
  for (const Case& c : cases) {
    // Reset for each case; no case expects 0, so a call that leaves it unwritten fails.
    uint32_t cp = 0;
    EXPECT_EQ(base::utf8_decode_at(c.text, c.at, &cp), c.len) << testing::PrintToString(c.text);
    EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.text);
  }
}

}  // namespace
