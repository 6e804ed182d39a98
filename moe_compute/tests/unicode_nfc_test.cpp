#include "moe_compute/src/tokenizer/unicode_nfc.hpp"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "moe_compute/src/unicode/unicode_tables.hpp"
#include "moe_compute/tests/unicode_test_text.hpp"

namespace moe_compute {
namespace {

using test_text::hex;
using test_text::utf8;

std::string nfc_copy(std::string_view text) {
  std::string out;
  return std::string(tokenizer::nfc(text, out));
}

TEST(UnicodeNfc, WorkedExamples) {
  struct Case {
    std::u32string in;
    std::u32string want;
  };
  // A run of 26 marks (longer than insertion sort handles) alternating class
  // 230 and 220: sorted stably, the 220s go first, and the first 230 still
  // reaches the starter because no kept mark between has a class as high.
  std::u32string long_run = U"a", long_want = U"\u00E1";
  for (int k = 0; k < 13; ++k) long_run += U"\u0301\u0316";
  long_want += std::u32string(13, U'\u0316') + std::u32string(12, U'\u0301');
  const std::vector<Case> cases = {
      {U"e\u0301", U"\u00E9"},
      {U"\u00E9", U"\u00E9"},
      {U"\u1100\u1161\u11A8", U"\uAC01"},
      {U"\uAC00\u11A8", U"\uAC01"},
      {U"\uAC01\u11A8", U"\uAC01\u11A8"},  // an LVT syllable takes no second T
      {U"c\u0301\u0327", U"\u1E09"},
      {U"\U00011935\U00011930", U"\U00011938"},
      {U"\u0301e", U"\u0301e"},                // nothing combines before the first starter
      {U"e\u0302\u0302\u0301", U"\u00EA\u0302\u0301"},  // the second mark blocks the third
      {U"\u212B", U"\u00C5"},                  // a singleton decomposes and recomposes
      {U"\u0344", U"\u0308\u0301"},            // excluded from composition
      {long_run, long_want},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(nfc_copy(utf8(c.in))), hex(utf8(c.want))) << "input " << hex(utf8(c.in));
  }
}

TEST(UnicodeNfc, QuickCheckAnswersTheInputWithoutACopy) {
  const std::vector<std::string> texts = {"", "plain ASCII text\n", utf8(U"Latin-1 \u00E9\u00FF and \u02FF")};
  for (const auto& t : texts) {
    std::string out = "untouched";
    const std::string_view got = tokenizer::nfc(t, out);
    EXPECT_EQ(got.data(), t.data());
    EXPECT_EQ(got.size(), t.size());
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(tokenizer::nfc_quick_check(t));
  }
  // U+0300 is the first code point that needs work; it is answered in out.
  const std::string grave = utf8(U"a\u0300");
  std::string out;
  const std::string_view got = tokenizer::nfc(grave, out);
  EXPECT_FALSE(tokenizer::nfc_quick_check(grave));
  EXPECT_EQ(got.data(), out.data());
  EXPECT_EQ(got, utf8(U"\u00E0"));
}

TEST(UnicodeNfc, MalformedBytesReadAsReplacementCharacters) {
  EXPECT_EQ(nfc_copy("\xCC"), "\xEF\xBF\xBD");
  EXPECT_EQ(nfc_copy("e\xED\xA0\x80\xCC\x81"), "e\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xCC\x81");
}

// Every line of the conformance file: c2 == NFC(c1) == NFC(c2) == NFC(c3) and
// c4 == NFC(c4) == NFC(c5); every code point that Part 1 does not list is its
// own NFC.
TEST(UnicodeNfc, ConformanceFile) {
  const char* path = "/usr/share/unicode/NormalizationTest.txt.bz2";
  std::unique_ptr<FILE, int (*)(FILE*)> in(popen((std::string("bzcat ") + path).c_str(), "r"), pclose);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::vector<bool> listed(0x110000, false);
  std::string line;
  char chunk[4096];
  bool part1 = false;
  size_t lines = 0, failures = 0;
  auto field = [](const std::string& f) {
    std::string s;
    std::istringstream words(f);
    std::string w;
    while (words >> w) unicode::utf8_append(s, static_cast<char32_t>(std::stoul(w, nullptr, 16)));
    return s;
  };
  while (fgets(chunk, sizeof chunk, in.get())) {
    line += chunk;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    std::string text = line.substr(0, line.find('#'));
    line.clear();
    if (text.empty()) continue;
    if (text[0] == '@') {
      part1 = text.rfind("@Part1", 0) == 0;
      continue;
    }
    std::vector<std::string> cols;
    size_t start = 0;
    for (int k = 0; k < 5; ++k) {
      const size_t semi = text.find(';', start);
      ASSERT_NE(semi, std::string::npos) << text;
      cols.push_back(field(text.substr(start, semi - start)));
      start = semi + 1;
    }
    if (part1) {
      size_t i = 0;
      listed[unicode::utf8_next(cols[0], i)] = true;
    }
    ++lines;
    const std::string& c2 = cols[1];
    const std::string& c4 = cols[3];
    for (int k : {0, 1, 2}) {
      if (nfc_copy(cols[k]) != c2 && ++failures <= 20) {
        ADD_FAILURE() << "NFC(c" << k + 1 << ") of " << text << " is " << hex(nfc_copy(cols[k]));
      }
    }
    for (int k : {3, 4}) {
      if (nfc_copy(cols[k]) != c4 && ++failures <= 20) {
        ADD_FAILURE() << "NFC(c" << k + 1 << ") of " << text << " is " << hex(nfc_copy(cols[k]));
      }
    }
  }
  EXPECT_GT(lines, 19000u);  // the whole file was read
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (listed[c] || (c >= 0xD800 && c <= 0xDFFF)) continue;
    const std::string s = utf8(std::u32string(1, c));
    if (nfc_copy(s) != s && ++failures <= 20) ADD_FAILURE() << "NFC changes unlisted " << hex(s);
  }
  EXPECT_EQ(failures, 0u);
}

// Longer mixed texts, where copied stretches and normalized ones meet, agree
// with ICU's normalizer.
// 20,000 texts of up to max_len code points drawn from pool, each normalized
// as ICU's normalizer does.
void expect_random_texts_agree_with_icu(const std::u32string& pool, uint32_t seed, size_t max_len) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* icu_nfc = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::mt19937 rng(seed);
  size_t failures = 0;
  for (int round = 0; round < 20000 && failures < 10; ++round) {
    std::u32string text;
    const size_t len = rng() % max_len;
    for (size_t k = 0; k < len; ++k) text += pool[rng() % pool.size()];
    const std::string in = utf8(text);
    std::string want;
    icu_nfc->normalize(icu::UnicodeString::fromUTF8(in), status).toUTF8String(want);
    ASSERT_TRUE(U_SUCCESS(status));
    if (nfc_copy(in) != want) {
      ++failures;
      ADD_FAILURE() << "input " << hex(in) << "\n got  " << hex(nfc_copy(in)) << "\n want " << hex(want);
    }
  }
}

TEST(UnicodeNfc, RandomMixedTextsAgreeWithIcu) {
  expect_random_texts_agree_with_icu(
      U"aeAE zc\n\u00E9\u00C5\u00FF\u02FF\u0300\u0301\u0316\u0327\u0344\u0345\u05B0\u0F73\u1100\u1161\u11A8"
      U"\uAC00\uAC01\u212B\u1E09\u0B47\u0B3E\u3099\u304B\U00011935\U00011930\U0001D15E\U0001D165",
      7, 40);
}

// Letters of other scripts that NFC leaves alone (Han, Cyrillic, Greek, kana)
// are copied without normalizing around them; next to the marks, letters and
// syllables that do compose with them or their neighbours, the answer is
// still ICU's.
TEST(UnicodeNfc, LettersThatNeedNoWorkBesideOnesThatDo) {
  expect_random_texts_agree_with_icu(
      U"a \u4E00\u9FA5\u3400\u0438\u0439\u0418\u0306\u03B1\u0301\u1F71\u3042\u304B\u3099\u304C\u30AB"
      U"\u1100\u1161\u11A8\uAC00\u0B47\u0B3E\u0CBF\u0CD5\uFFFD\u0300\u0316\uF900\U00020000",
      11, 30);
  // Inert letters pass untouched around a malformed byte that is normalized.
  EXPECT_EQ(nfc_copy("\xE4\xB8\x80\xCC\xE4\xB8\x80"), "\xE4\xB8\x80\xEF\xBF\xBD\xE4\xB8\x80");
}

}  // namespace
}  // namespace moe_compute
