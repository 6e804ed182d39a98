#include "moe_compute/src/tokenizer/tiktoken_slices.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mc = moe_compute;

namespace {

TEST(Tiktoken, SlicesBoundRunsAndWindows) {
  const auto lens = [](const std::string& text) {
    std::vector<size_t> out;
    for (const auto& [b, e] : mc::tokenizer::tiktoken_slices(text)) out.push_back(e - b);
    return out;
  };
  EXPECT_TRUE(lens("").empty());
  EXPECT_EQ(lens(std::string(60'000, 'a')), (std::vector<size_t>{25'000, 25'000, 10'000}));
  EXPECT_EQ(lens(std::string(50'000, ' ')), (std::vector<size_t>{25'000, 25'000}));
  // A class change resets the run: no cut.
  EXPECT_EQ(lens(std::string(20'000, 'a') + std::string(20'000, ' ') + std::string(20'000, 'a')),
            (std::vector<size_t>{60'000}));
  // Code points, not bytes: 25,001 two-byte letters cut after 25,000 of them.
  std::string e_acute;
  for (int i = 0; i < 25'001; ++i) e_acute += "\xc3\xa9";
  EXPECT_EQ(lens(e_acute), (std::vector<size_t>{50'000, 2}));
  // Every 400,000 code points a window ends, whatever the runs.
  std::string alternating;
  for (int i = 0; i < 250'000; ++i) alternating += "a ";
  EXPECT_EQ(lens(alternating), (std::vector<size_t>{400'000, 100'000}));
  // U+3000 is white space for the run rule.
  std::string ideographic;
  for (int i = 0; i < 25'001; ++i) ideographic += "\xe3\x80\x80";
  EXPECT_EQ(lens(ideographic), (std::vector<size_t>{75'000, 3}));
  // So are the information separators U+001C..U+001F, though they are not
  // White_Space.
  EXPECT_EQ(lens(std::string(25'001, '\x1c')), (std::vector<size_t>{25'000, 1}));
}

// The long-text rule written plainly, one code point at a time.
std::vector<std::pair<size_t, size_t>> reference_slices(const std::string& text) {
  const auto space = [](uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  std::vector<std::pair<size_t, size_t>> out;
  size_t begin = 0, in_window = 0, run = 0;
  bool cls = false;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    // The texts here are well-formed: a lead byte says the length.
    const uint8_t b = uint8_t(text[i]);
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) c = c << 6 | (uint8_t(text[i + k]) & 0x3F);
    i += len;
    if (in_window == 400'000) out.emplace_back(begin, at), begin = at, in_window = 0;
    const bool sp = space(c);
    if (in_window == 0 || sp != cls) {
      cls = sp, run = 1;
    } else if (++run > 25'000) {
      out.emplace_back(begin, at), begin = at, run = 1;
    }
    ++in_window;
  }
  if (begin < text.size()) out.emplace_back(begin, text.size());
  return out;
}

TEST(Tiktoken, SlicesAgreeWithThePlainRuleNearEveryLimit) {
  // Runs of letters, spaces, separators and two-byte letters of lengths
  // around the run limit, in texts that cross windows.
  const std::vector<std::string> units = {"a", " ", "\x1f", "\t", "\xc3\xa9", "\xe3\x80\x80", "7"};
  uint64_t x = 99;
  for (int round = 0; round < 12; ++round) {
    std::string text;
    while (text.size() < (round < 6 ? 120'000u : 900'000u)) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::string& unit = units[(x >> 33) % units.size()];
      const size_t len = (x >> 20) % 4 == 0 ? 24'990 + (x >> 8) % 20 : (x >> 10) % 40 + 1;
      for (size_t k = 0; k < len; ++k) text += unit;
    }
    EXPECT_EQ(mc::tokenizer::tiktoken_slices(text), reference_slices(text)) << "round " << round;
  }
}

TEST(Tiktoken, InformationSeparatorsEndALetterRun) {
  // U+001C..U+001F count as white space for the run rule: each of them ends a
  // run of letters, so two runs of 20,000 letters around one stay one slice.
  for (char sep : {'\x1c', '\x1d', '\x1e', '\x1f', ' ', '\t'}) {
    const std::string text = std::string(20'000, 'a') + sep + std::string(20'000, 'a');
    const auto slices = mc::tokenizer::tiktoken_slices(text);
    ASSERT_EQ(slices.size(), 1u) << int(sep);
    EXPECT_EQ(slices[0], (std::pair<size_t, size_t>{0, 40'001}));
  }
  // A character that is no white space does not.
  const std::string text = std::string(20'000, 'a') + '\x1b' + std::string(20'000, 'a');
  EXPECT_EQ(mc::tokenizer::tiktoken_slices(text).size(), 2u);
}

}  // namespace
