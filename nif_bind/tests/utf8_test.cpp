/*
 * Checks UTF-8 validation against a table of accepted and refused byte strings, and the
 * little-endian word helpers in both directions, without needing a VM.
 */
#include "nif_bind/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The span borrows the string's storage, so the string must outlive it. The length comes from
// size(), which keeps an embedded NUL inside the span.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Utf8, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool valid;
  };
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
  };
  for (const Case& c : cases) EXPECT_EQ(nif::utf8_valid(bytes(c.text)), c.valid) << testing::PrintToString(c.text);
}

TEST(U64s, WholeGroupsOnlyLittleEndian) {
  // Twelve bytes hold one whole group: byte 0 gives the lowest bits, byte 7 (0x80) the highest,
  // and the four 9s are dropped.
  std::vector<uint8_t> twelve = {1, 0, 0, 0, 0, 0, 0, 0x80, 9, 9, 9, 9};
  EXPECT_EQ(nif::u64s_from_binary(twelve), std::vector<uint64_t>{0x8000000000000001ULL});
  std::vector<uint8_t> seven(7, 0xFF);
  EXPECT_TRUE(nif::u64s_from_binary(seven).empty());

  std::vector<uint64_t> values = {0x0102030405060708ULL, 0};
  // The 0xAA fill differs from every expected byte, so a byte left unwritten fails the comparison.
  std::vector<uint8_t> out(16, 0xAA);
  nif::store_u64s_le(values, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(nif::u64s_from_binary(out), values);
}

}  // namespace
