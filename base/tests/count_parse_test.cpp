/*
 * Checks the count parsers and the two trimmers against literal inputs, including overflow, signs,
 * empty text and non-ASCII bytes. The combined parse_count_trimmed is tested last, on inputs that
 * need both steps.
 */
#include "base/src/count_parse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(ParseCount, OnePlusThenDigitsWithin64Bits) {
  struct Case {
    std::string text;
    // Two expectations for each row, because the parsers differ on a leading plus: "+42" is 42 for
    // parse_count and nothing for parse_digits.
    std::optional<uint64_t> count;   // parse_count
    std::optional<uint64_t> digits;  // parse_digits
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"0042", 42, 42},
      {"+42", 42, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},  // 2^64
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++4", std::nullopt, std::nullopt},
      {"-4", std::nullopt, std::nullopt},
      {" 4", std::nullopt, std::nullopt},
      {"4 ", std::nullopt, std::nullopt},
      {"4_2", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"\xEF\xBC\x94", std::nullopt, std::nullopt},  // a full-width digit four
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::parse_count(c.text), c.count) << '"' << c.text << '"';
    EXPECT_EQ(base::parse_digits(c.text), c.digits) << '"' << c.text << '"';
  }
  // A megabyte of nines overflows at the 20th digit; leading zeros never do.
  EXPECT_EQ(base::parse_count(std::string(1 << 20, '9')), std::nullopt);
  // The limit is on the value, not on the length of the text.
  EXPECT_EQ(base::parse_count(std::string(1 << 20, '0') + "7"), 7u);
}

TEST(TrimAsciiSpace, TheSixControlSpacesAndSpace) {
  EXPECT_EQ(base::trim_ascii_space(" \t\n\v\f\r12 kB\r\n"), "12 kB");
  EXPECT_EQ(base::trim_ascii_space(" \t "), "");
  EXPECT_EQ(base::trim_ascii_space(""), "");
  // The literal is split because a hex escape takes every hex digit that follows, so the 7 would
  // become part of it.
  EXPECT_EQ(base::trim_ascii_space("\xc2\xa0" "7"), "\xc2\xa0" "7");  // U+00A0 is not ASCII
}

TEST(TrimUnicodeSpace, RemovesOnlyUnicodeWhiteSpace) {
  EXPECT_EQ(base::trim_unicode_space("\xe2\x80\x83x y\xe2\x80\xa8"), "x y");  // U+2003, U+2028
  EXPECT_EQ(base::trim_unicode_space("\xc2\x85" "7\xe1\x9a\x80"), "7");        // U+0085, U+1680
  EXPECT_EQ(base::trim_unicode_space("\xe2\x80\x8b" "7"), "\xe2\x80\x8b" "7");  // U+200B is not white space
  // A two-byte letter must come back whole, with neither byte taken for white space.
  EXPECT_EQ(base::trim_unicode_space("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(base::trim_unicode_space(" \t\n "), "");
}

TEST(ParseCountTrimmed, TrimsUnicodeWhiteSpaceFirst) {
  // Both leading spaces must go before the plus is read, or the sign would not come first.
  EXPECT_EQ(base::parse_count_trimmed("\xe3\x80\x80 +7\t"), 7u);  // U+3000
  // Trimming touches only the ends, so the inner space still makes the parse fail.
  EXPECT_EQ(base::parse_count_trimmed(" 4 2 "), std::nullopt);
  EXPECT_EQ(base::parse_count_trimmed("  "), std::nullopt);
}

}  // namespace
