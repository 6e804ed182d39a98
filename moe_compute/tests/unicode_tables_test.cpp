/*
 * Checks the generated Unicode tables from three sides: against ICU's properties for each code
 * point, against fixed range counts, and against a fresh run of the generator compared byte for
 * byte. A last test feeds well-formed and malformed UTF-8 to the reader that goes with the tables.
 * The tests share no state and can run in any order, but the generator test needs python3 and the
 * source tree at run time.
 */
#include "moe_compute/src/unicode/unicode_tables.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>

#include "moe_compute/src/tokenizer/unicode_nfc.hpp"

namespace moe_compute {
namespace {

namespace ut = unicode;

// ICU 72 carries Unicode 15.0, the same data the generator reads; it checks
// the generated flags and classes code point by code point.
TEST(UnicodeTables, FlagsAndClassesAgreeWithIcu) {
  // Stops here under an ICU with other Unicode data, where the sweep below would report
  // differences that are not table errors.
  ASSERT_STREQ(U_UNICODE_VERSION, "15.0");
  size_t mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    uint8_t want = 0;
    switch (u_charType(c)) {
      case U_LOWERCASE_LETTER: want |= ut::kFlagLl; break;
      case U_UPPERCASE_LETTER:
      case U_TITLECASE_LETTER: want |= ut::kFlagLuLt; break;
      case U_MODIFIER_LETTER:
      case U_OTHER_LETTER: want |= ut::kFlagLmLo; break;
      case U_NON_SPACING_MARK:
      case U_COMBINING_SPACING_MARK:
      case U_ENCLOSING_MARK: want |= ut::kFlagM; break;
      case U_DECIMAL_DIGIT_NUMBER:
      case U_LETTER_NUMBER:
      case U_OTHER_NUMBER: want |= ut::kFlagN; break;
      default: break;
    }
    UErrorCode status = U_ZERO_ERROR;
    if (uscript_getScript(c, &status) == USCRIPT_HAN) want |= ut::kFlagHan;
    if (u_isUWhiteSpace(c)) want |= ut::kFlagSpace;
    const char32_t cp = static_cast<char32_t>(c);
    // The count goes up only on a mismatch, since && skips the increment otherwise. Flags and
    // combining classes share it, so at most 20 failures are printed in all while the total keeps
    // counting.
    if (ut::class_flags(cp) != want && ++mismatches <= 20) {
      ADD_FAILURE() << std::hex << "U+" << c << " flags " << int(ut::class_flags(cp)) << " want " << int(want);
    }
    if (tokenizer::canonical_combining_class(cp) != u_getCombiningClass(c) && ++mismatches <= 20) {
      ADD_FAILURE() << std::hex << "U+" << c << " class " << int(tokenizer::canonical_combining_class(cp));
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // One past the last code point must answer no flags.
  EXPECT_EQ(ut::class_flags(0x110000), 0);
}

// Range counts of the letter, mark and number classes as Unicode 15.0 has
// them; a stale or partly read data file changes them.
TEST(UnicodeTables, ClassRangeCounts) {
  auto ranges = [](uint8_t mask) {
    size_t n = 0;
    bool prev = false;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      const bool cur = ut::class_flags(c) & mask;
      // Counts a range at its first code point: flags 0 1 1 0 1 give 2. A mask of several bits
      // joins neighbouring ranges of its classes into one.
      n += cur && !prev;
      prev = cur;
    }
    return n;
  };
  EXPECT_EQ(ranges(ut::kFlagLetter), 659u);
  EXPECT_EQ(ranges(ut::kFlagM), 310u);
  EXPECT_EQ(ranges(ut::kFlagN), 137u);
  EXPECT_EQ(ranges(ut::kFlagLl), 658u);
  EXPECT_EQ(ranges(ut::kFlagLuLt), 649u);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The committed tables are what the generator writes from the data files.
TEST(UnicodeTables, GeneratorReproducesTheCommittedTables) {
  const std::filesystem::path root = KORVEL_SOURCE_DIR;
  // The process id keeps test processes running at the same time out of each other's output.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("unicode_tables_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cmd = "python3 " + (root / "tools/gen_unicode_tables.py").string() + " --out " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const char* name : {"unicode_tables.hpp", "unicode_tables.cpp"}) {
    const std::string fresh = slurp(dir / name);
    // Without this, two unreadable files would compare equal as empty strings.
    EXPECT_FALSE(fresh.empty()) << name;
    EXPECT_TRUE(fresh == slurp(root / "moe_compute/src/unicode" / name)) << name << " differs from a fresh run";
  }
  std::filesystem::remove_all(dir);
}

TEST(UnicodeTables, Utf8ReaderRejectsMalformedSequences) {
  struct Case {
    std::string bytes;
    std::u32string want;
  };
  const Case cases[] = {
      {"a\xC3\xA9", U"a\u00E9"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},            // overlong
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},  // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xE2\x82", U"\uFFFD\uFFFD"},            // cut short
      {"\x80z", U"\uFFFDz"},
  };
  for (const auto& c : cases) {
    // The reader moves i forward itself. A malformed sequence costs one U+FFFD per byte here: E2
    // 82 gives two, and 80 before z gives one and leaves z intact.
    std::u32string got;
    size_t i = 0;
    while (i < c.bytes.size()) got += ut::utf8_next(c.bytes, i);
    EXPECT_TRUE(got == c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace moe_compute
