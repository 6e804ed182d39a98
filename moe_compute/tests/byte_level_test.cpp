/*
 * Tests the byte-level alphabet and the hand-written pattern splitters of the tokenizer. The
 * alphabet is checked against spot values and by round trips over all 256 bytes. The splitters are
 * checked against worked examples and then against ICU's regex engine, which runs the pattern text
 * of the same kind on random strings. Texts are built as code points, ICU answers in UTF-16 units
 * and split_pieces in bytes, so the comparison translates both ways through code point indices.
 */
#include "moe_compute/src/tokenizer/byte_level.hpp"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "moe_compute/src/unicode/unicode_tables.hpp"
#include "moe_compute/tests/unicode_test_text.hpp"

namespace moe_compute {
namespace {

namespace ut = unicode;

using test_text::hex;
using test_text::utf8;

// Cuts s at the half-open byte ranges the splitter returns, so the pieces hold the original bytes
// even where these are not valid UTF-8.
std::vector<std::string> pieces(const std::string& s, tokenizer::SplitKind kind) {
  std::vector<std::string> out;
  for (const auto& r : tokenizer::split_pieces(s, kind)) out.push_back(s.substr(r.begin, r.end - r.begin));
  return out;
}

// ---------------------------------------------------------------------------
// Alphabet

TEST(ByteLevelAlphabet, MapsEveryByteOneToOne) {
  // Spot values written out by hand.
  EXPECT_EQ(tokenizer::byte_level_char(0x00), 0x100u);
  // Bytes that do not keep their own value are numbered upwards from 0x100. 0x00 to 0x20 take
  // 0x100 to 0x120, 0x7F takes 0x121, 0x80 to 0xA0 take 0x122 to 0x142, and 0xAD takes the last,
  // 0x143.
  EXPECT_EQ(tokenizer::byte_level_char(0x20), 0x120u);
  EXPECT_EQ(tokenizer::byte_level_char(0x21), 0x21u);
  EXPECT_EQ(tokenizer::byte_level_char(0x7E), 0x7Eu);
  EXPECT_EQ(tokenizer::byte_level_char(0x7F), 0x121u);
  EXPECT_EQ(tokenizer::byte_level_char(0xA0), 0x142u);
  EXPECT_EQ(tokenizer::byte_level_char(0xA1), 0xA1u);
  EXPECT_EQ(tokenizer::byte_level_char(0xAC), 0xACu);
  EXPECT_EQ(tokenizer::byte_level_char(0xAD), 0x143u);
  EXPECT_EQ(tokenizer::byte_level_char(0xFF), 0xFFu);
  std::vector<bool> seen(0x144, false);
  for (unsigned b = 0; b < 256; ++b) {
    const char32_t c = tokenizer::byte_level_char(static_cast<uint8_t>(b));
    // Has to stop the test on failure, because c indexes seen on the next line.
    ASSERT_LT(c, 0x144u);
    EXPECT_FALSE(seen[c]) << b;
    seen[c] = true;
    EXPECT_EQ(tokenizer::byte_level_byte(c), std::optional<uint8_t>(static_cast<uint8_t>(b)));
  }
  // The first five are values of bytes that were moved elsewhere, so as characters they stand for
  // no byte. U+0144 is the first one past the end of the alphabet.
  for (char32_t c : {U'\0', U' ', U'\x7F', U'\xA0', U'\xAD', U'\u0144', U'\u4E2D'}) {
    EXPECT_FALSE(tokenizer::byte_level_byte(c)) << unsigned(c);
  }
}

TEST(ByteLevelAlphabet, EncodeAndDecodeRoundTripAllBytes) {
  std::string bytes;
  for (unsigned b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  std::string text;
  tokenizer::byte_level_encode(bytes, text);
  EXPECT_EQ(text.substr(0, 2), "\xC4\x80");  // byte 0 is U+0100
  // Decoding appends to its output, so text already there must survive.
  std::string back = "prefix:";
  ASSERT_TRUE(tokenizer::byte_level_decode(text, back));
  EXPECT_EQ(back, "prefix:" + bytes);
  EXPECT_EQ(utf8(U"\u0120hello"), [] {
    std::string t;
    tokenizer::byte_level_encode(" hello", t);
    return t;
  }());
}

TEST(ByteLevelAlphabet, DecodeRefusesTextOutsideTheAlphabet) {
  // A plain space is outside the alphabet because byte 0x20 is written as U+0120. The last text
  // ends in the middle of a two-byte sequence.
  for (const std::string& bad : {std::string("a b"), utf8(U"ab\u4E2D"), std::string("ab\xC4")}) {
    // Two of the texts start with valid characters, yet a refusal must leave the output without
    // even those.
    std::string out = "kept";
    EXPECT_FALSE(tokenizer::byte_level_decode(bad, out)) << bad;
    EXPECT_EQ(out, "kept");
  }
}

// ---------------------------------------------------------------------------
// Pattern texts

TEST(SplitPatterns, KindOfRegexComparesByteForByte) {
  EXPECT_EQ(tokenizer::split_kind_of_regex(tokenizer::kSplitQwen2Regex), tokenizer::SplitKind::split_qwen2);
  EXPECT_EQ(tokenizer::split_kind_of_regex(tokenizer::kSplitQwen35Regex), tokenizer::SplitKind::split_qwen35);
  EXPECT_EQ(tokenizer::split_kind_of_regex(tokenizer::kSplitKimiRegex), tokenizer::SplitKind::split_kimi);
  // One changed byte at equal length, one extra byte and an empty text must each fail to match.
  std::string near(tokenizer::kSplitQwen2Regex);
  near.back() = '*';
  EXPECT_FALSE(tokenizer::split_kind_of_regex(near));
  EXPECT_FALSE(tokenizer::split_kind_of_regex(std::string(tokenizer::kSplitQwen2Regex) + " "));
  EXPECT_FALSE(tokenizer::split_kind_of_regex(""));
}

// ---------------------------------------------------------------------------
// Worked examples

TEST(SplitPatterns, WorkedExamples) {
  struct Case {
    tokenizer::SplitKind kind;
    std::u32string text;
    std::vector<std::u32string> want;
  };
  const auto q2 = tokenizer::SplitKind::split_qwen2, q35 = tokenizer::SplitKind::split_qwen35, kimi = tokenizer::SplitKind::split_kimi;
  // The kinds differ in a few rules: split_qwen2 takes digits one by one and split_kimi up to
  // three, and only split_kimi breaks HelloWorld at the capital. In a run of spaces the last one
  // joins the following word, so two spaces before def give a lone space and then " def". U+017F
  // counts as an s after an apostrophe because the match ignores case.
  const std::vector<Case> cases = {
      {q2, U"Hello world", {U"Hello", U" world"}},
      {q2, U"I'm", {U"I", U"'m"}},
      {q2, U"I'M", {U"I", U"'M"}},
      {q2, U"I'\u017F", {U"I", U"'\u017F"}},
      {q2, U"we're'LL", {U"we", U"'re", U"'LL"}},
      {q2, U"abc  def", {U"abc", U" ", U" def"}},
      {q2, U"x\n\n  y", {U"x", U"\n\n", U" ", U" y"}},
      {q2, U"2024", {U"2", U"0", U"2", U"4"}},
      {q2, U"a!!\n", {U"a", U"!!\n"}},
      {q2, U"a  ", {U"a", U"  "}},
      {q2, U" 1", {U" ", U"1"}},
      {q2, U" !?\r\nx", {U" !?\r\n", U"x"}},
      {q2, U"e\u0301t\u00E9", {U"e", U"\u0301t\u00E9"}},  // a mark is no letter here
      {q35, U"e\u0301t\u00E9", {U"e\u0301t\u00E9"}},      // and is one here
      {q35, U" \u0301!", {U" \u0301", U"!"}},
      {kimi, U"2024", {U"202", U"4"}},
      {kimi, U"HelloWorld", {U"Hello", U"World"}},
      {kimi, U"ABC", {U"ABC"}},
      {kimi, U" \u4E2D\u6587", {U" ", U"\u4E2D\u6587"}},
      {kimi, U"\u0301ABC", {U"\u0301", U"ABC"}},
      {kimi, U"don't stop", {U"don't", U" stop"}},
      {kimi, U"\u4E2Dab", {U"\u4E2D", U"ab"}},
      {kimi, U"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(utf8(w));
    EXPECT_EQ(pieces(utf8(c.text), c.kind), want) << "kind " << int(c.kind) << " text " << hex(c.text);
  }
}

// The expected piece holds the two raw 0xFF bytes, not the encoding of U+FFFD, since the ranges
// refer to the input.
TEST(SplitPatterns, MalformedBytesArePiecesOfTheirOwnClass) {
  // 0xFF reads as U+FFFD (a symbol), so it forms a punctuation piece.
  EXPECT_EQ(pieces("ab\xFF\xFF cd", tokenizer::SplitKind::split_qwen2),
            (std::vector<std::string>{"ab", "\xFF\xFF", " cd"}));
}

// ---------------------------------------------------------------------------
// ICU's regex engine running the exact pattern texts is the oracle.

class IcuSplit {
 public:
  // Compiles the pattern once for reuse by every call of pieces. EXPECT is used because the ASSERT
  // macros return from the function, which a constructor does not allow.
  explicit IcuSplit(std::string_view regex) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe;
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(std::string(regex)), pe, status));
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status) << " at offset " << pe.offset;
  }

  // The pieces as code point ranges; unmatched gaps become pieces too.
  std::vector<std::pair<size_t, size_t>> pieces(std::u32string_view text) const {
    icu::UnicodeString u;
    std::vector<size_t> cp_at_unit;  // UTF-16 index -> code point index
    // A code point above U+FFFF takes two UTF-16 units, and the inner loop gives both the same
    // index. U+1F600 followed by a yields 0, 0, 1, and the entry added after the loop maps the end
    // of the text to 2.
    for (size_t k = 0; k < text.size(); ++k) {
      u.append(static_cast<UChar32>(text[k]));
      while (cp_at_unit.size() < static_cast<size_t>(u.length())) cp_at_unit.push_back(k);
    }
    cp_at_unit.push_back(text.size());
    UErrorCode status = U_ZERO_ERROR;
    // The matcher keeps a reference to u and does not copy it, so u must stay alive and unchanged
    // until the search is over.
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(u, status));
    std::vector<std::pair<size_t, size_t>> out;
    size_t at = 0;
    while (m->find(status) && U_SUCCESS(status)) {
      const size_t b = cp_at_unit[m->start(status)], e = cp_at_unit[m->end(status)];
      // Text between the previous match and this one becomes a piece of its own, and an empty
      // match adds none. The pieces therefore cover the whole text without overlap.
      if (b > at) out.push_back({at, b});
      if (e > b) out.push_back({b, e});
      at = e;
    }
    if (at < text.size()) out.push_back({at, text.size()});
    return out;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

// Code points where the matchers' classes change, and a hand-picked set of
// the cases the patterns single out.
std::vector<char32_t> boundary_pool() {
  std::vector<char32_t> pool;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Both sides of a class change are collected, except surrogates, which cannot be encoded in
    // UTF-8. A code point with a change on either side enters twice and is drawn more often.
    if (ut::class_flags(c) != ut::class_flags(c - 1)) {
      pool.push_back(c);
      if (!(c - 1 >= 0xD800 && c - 1 <= 0xDFFF)) pool.push_back(c - 1);
    }
  }
  return pool;
}

// Holds the letters of the contraction endings in both cases, many kinds of white space, and
// characters such as U+017F and U+212A that match ASCII letters once case is ignored. Repeated
// characters are drawn more often.
const std::u32string kPicked =
    U"aZsStTrReEvVmMlLdDxX09'' '  \t\n\r\n\v\f\u0085\u00A0\u1680\u2000\u2028\u2029\u202F\u3000"
    U"!.,-_\"\u00AD\u200D\uFFFD\u017F\u00DF\u1E97\uFB05\uFB06\u212A"
    U"\u0301\u0327\u0903\u20DD\u01C5\u02B0\u05D0\u0E01\u3042\uAC00\u0391\u03B1\u0416\u0436"
    U"\u4E2D\u6587\u3005\u3007\u2E80\U00020000\u3001\u2160\u00B2\u0660\U0001F600\U0001D7CE";

class SplitOracle : public ::testing::TestWithParam<tokenizer::SplitKind> {};

TEST_P(SplitOracle, RandomStringsAgreeWithTheRegex) {
  const tokenizer::SplitKind kind = GetParam();
  const IcuSplit oracle(tokenizer::split_regex_text(kind));
  // Building the pool scans all code points, so it is done once and shared by the three instances
  // of this test.
  static const std::vector<char32_t> boundary = boundary_pool();
  // A fixed seed per kind lets a failure be repeated. The loop ends after 10 mismatches to keep
  // the log readable.
  std::mt19937 rng(20240915u + static_cast<unsigned>(kind));
  size_t failures = 0;
  for (int round = 0; round < 30000 && failures < 10; ++round) {
    // Short strings over a small alphabet make the runs and prefixes collide.
    const size_t len = rng() % 24;
    const size_t few = 3 + rng() % 6;
    std::u32string alphabet;
    for (size_t k = 0; k < few; ++k) {
      alphabet += (rng() % 3 == 0) ? boundary[rng() % boundary.size()] : kPicked[rng() % kPicked.size()];
    }
    std::u32string text;
    for (size_t k = 0; k < len; ++k) text += alphabet[rng() % alphabet.size()];

    const std::string bytes = utf8(text);
    std::vector<size_t> byte_at_cp;
    // Runs one step past the last code point so that the end of the text has an offset too: U+00E9
    // followed by ! gives 0, 2, 3.
    for (size_t k = 0, off = 0; k <= text.size(); ++k) {
      byte_at_cp.push_back(off);
      if (k < text.size()) off += utf8(text.substr(k, 1)).size();
    }
    std::vector<tokenizer::ByteRange> want;
    for (auto [b, e] : oracle.pieces(text)) want.push_back({byte_at_cp[b], byte_at_cp[e]});
    const std::vector<tokenizer::ByteRange> got = tokenizer::split_pieces(bytes, kind);
    if (got != want) {
      ++failures;
      std::string g, w;
      for (const auto& r : got) g += "[" + std::to_string(r.begin) + "," + std::to_string(r.end) + ")";
      for (const auto& r : want) w += "[" + std::to_string(r.begin) + "," + std::to_string(r.end) + ")";
      ADD_FAILURE() << "text " << hex(text) << "\n got  " << g << "\n want " << w;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllPatterns, SplitOracle,
                         ::testing::Values(tokenizer::SplitKind::split_qwen2, tokenizer::SplitKind::split_qwen35, tokenizer::SplitKind::split_kimi),
                         [](const auto& info) {
                           // The names become part of the test names and must be unique, so a
                           // further kind in the list needs its own case here; the default would
                           // name it kimi as well.
                           switch (info.param) {
                             case tokenizer::SplitKind::split_qwen2: return std::string("qwen2");
                             case tokenizer::SplitKind::split_qwen35: return std::string("qwen35");
                             default: return std::string("kimi");
                           }
                         });

}  // namespace
}  // namespace moe_compute
