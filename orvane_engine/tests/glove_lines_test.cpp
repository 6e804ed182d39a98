// The embeddings text parse: each number read to the bits strtof gives on a
// table of hard cases and on random texts, and the text cut into pieces at
// every kind of seam giving the table one pass over the whole text gives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/src/file_read.hpp"
#include "orvane_engine/src/vectors/emb_table.hpp"
#include "orvane_engine/src/vectors/glove_lines.hpp"

namespace orvane_engine::vectors {
namespace {

// Copying out the bits makes the comparisons exact: -0 differs from 0, which == would not show,
// and two NaNs with the same bits come out equal.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// strtof's answer for a token the loader takes as a plain decimal.
uint32_t strtof_bits(const std::string& t) { return bits(std::strtof(t.c_str(), nullptr)); }

// The starting value shows up a parse that returns true without writing its output. A failed
// ASSERT leaves just this helper, so the caller's loop goes on to the next token.
void expect_strtof(const std::string& t) {
  float f = 12345.0f;
  ASSERT_TRUE(parse_glove_f32(t, f)) << t;
  EXPECT_EQ(bits(f), strtof_bits(t)) << t;
}

// The double nearest to halfway between f and the next float up, written
// out exactly (a float's halfway point fits a double).
std::string halfway_text(float f) {
  // The sum is taken in double because the midpoint of two neighbouring floats needs one more bit
  // than a float has. For 1.0f it is 1.000000059604644775390625.
  const double mid = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, INFINITY))) / 2;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.60e", mid);
  return buf;
}

// Rounding ties are the heart of the table. Above 2^24 floats are 2 apart, so 16777217 lies
// halfway and goes to the even neighbour 16777216, while 16777219 goes up to 16777220. A parser
// that rounds twice, or always upwards at a half, gives other bits.
TEST(GloveFloat, HardCasesGiveStrtofsBits) {
  const char* table[] = {
      // plain forms and the point at either end
      "0", "-0", "+0", "0.0", "-0.0", "1", "-1", "+1", "5.", ".5", "-.5e3", "+5.e-1", "00000.5000", "1E5", "1e+5",
      "1e-5", "0.1", "0.2", "0.3", "3.14159", "-2.71828", "123456789", "16777216", "16777217", "16777218",
      "16777219", "33554435",
      // the limits of the normal range and past them
      "3.4028234e38", "3.40282347e38", "3.4028235e38", "3.40282356e38", "3.4028235677973366e38",
      "3.40282357e38", "3.4028236e38", "1e38", "1e39", "-1e39", "1e300", "1.17549435e-38", "1.1754942e-38",
      "1.17549428e-38",
      // subnormals, the halfway point to zero and below it
      "1.4e-45", "1.401298464324817e-45", "7.006492321624085e-46", "7.0064923216240862e-46",
      "7.006492321624087e-46", "2.1019476964872256e-45", "1e-45", "1e-46", "-1e-46", "1e-50", "5e-324",
      "1.0e-40", "9.99999e-39", "2.35098856e-38",
      // exponents at and past the limits of any integer
      "1e+2147483647", "1e-2147483648", "1e2147483648", "1e99999999999999999999", "1e-99999999999999999999",
      "0e999999", "0.0000e-99999", "0e-99999999999999999999", "-0e99999",
      // long mantissas, with and without a point
      "0.1000000000000000055511151231257827021181583404541015625",
      "1.00000005960464477539062500000000000000000000000000000000000000001",
      "1.000000059604644775390625", "1.0000000596046447753906249999999999999999999999",
      "123456789012345678901234567890123456789", "0.000000000000000000000000000000000000000000000001234567",
      "179769313486231570000000000000000000000000000000000000000000000000000000000000000000000000000000000",
  };
  for (const char* t : table) expect_strtof(t);
  // Hundreds of digits on either side of the point.
  expect_strtof("1" + std::string(800, '0') + "e-800");
  // The digits alone are 10^-701, far below any float, and the exponent brings the value back to
  // 0.1. A parser that settles on zero before it has applied the exponent fails here.
  expect_strtof("0." + std::string(700, '0') + "1e700");
  // Overflow without an exponent: the value is about 10^60, past the largest float, so the answer
  // is infinity.
  expect_strtof(std::string(60, '9') + "." + std::string(60, '9'));
  expect_strtof("1.00000005960464477539062" + std::string(500, '0') + "1");
  expect_strtof("1.00000005960464477539062" + std::string(500, '0'));
}

TEST(GloveFloat, HalfwayPointsAndTheirNeighboursGiveStrtofsBits) {
  std::vector<float> at = {1.0f, 1.5f, 0.1f, 3.0e38f, FLT_MIN, std::nextafter(FLT_MIN, 0.0f), 1.0e-44f, 65504.0f,
                           16777216.0f, 2.0f, 1.0e-10f, 7.0e-39f};
  // The fixed seed gives the same floats on each run, so a failing token can be met again.
  std::mt19937 rng(5);
  for (int k = 0; k < 2000; ++k) {
    // The mask clears the sign bit and the lowest exponent bit. The exponent field can then never
    // be 255, so each float is finite and not negative, and its next neighbour up is a usable
    // bound for the midpoint.
    uint32_t u = rng() & 0x7f7fffffu;
    float f;
    std::memcpy(&f, &u, 4);
    at.push_back(f);
  }
  for (float f : at) {
    const std::string mid = halfway_text(f);
    expect_strtof(mid);
    expect_strtof("-" + mid);
    // Just above and just below the halfway point, by a digit far out.
    const size_t e = mid.find('e');
    // The extra digits go in before the exponent. Put after it, they would change the power of ten
    // instead of nudging the mantissa.
    expect_strtof(mid.substr(0, e) + "000000001" + mid.substr(e));
    // The value below is made by dropping the trailing zeros, lowering the last digit by one and
    // adding nines. For 1.0f the ending 625 becomes 62499999999, which is 1e-32 under the halfway
    // point.
    std::string below = mid.substr(0, e);
    while (below.back() == '0') below.pop_back();
    // If all the decimals are zeros, the strip stops at the point itself. There is then no digit
    // after the point to lower, and the case is passed over.
    if (below.back() >= '1' && below.back() <= '9' && below.find('.') != std::string::npos) {
      below.back() = static_cast<char>(below.back() - 1);
      expect_strtof(below + "99999999" + mid.substr(e));
    }
  }
}

// With up to 30 digits and exponents from -69 to 69, the nonzero values run from 1e-99 to just
// under 1e99. Overflow, underflow and the subnormal range are therefore all within reach of the
// random texts.
TEST(GloveFloat, RandomDecimalsGiveStrtofsBits) {
  std::mt19937_64 rng(9);
  for (int k = 0; k < 200000; ++k) {
    std::string t;
    if (rng() % 2) t += (rng() % 2) ? '-' : '+';
    const int digits = 1 + static_cast<int>(rng() % 30);
    // The result runs from -1 to digits: -1 means no point, 0 puts it before the first digit, and
    // digits puts it after the last one, which the loop below cannot do and the line after it
    // handles.
    const int point = static_cast<int>(rng() % (digits + 2)) - 1;
    for (int d = 0; d < digits; ++d) {
      if (d == point) t += '.';
      t += static_cast<char>('0' + rng() % 10);
    }
    if (point == digits) t += '.';
    if (rng() % 3 == 0) {
      t += (rng() % 2) ? 'e' : 'E';
      if (rng() % 2) t += (rng() % 2) ? '-' : '+';
      t += std::to_string(rng() % 70);
    }
    expect_strtof(t);
  }
}

// Here strtof cannot be the judge. It skips leading blanks, reads hex and nan(1), and stops
// quietly at the second point of 1.2.3, so the wanted answers are written out by hand.
TEST(GloveFloat, InfinityAndNanSpellingsAndRefusalsStay) {
  struct Case {
    const char* text;
    bool ok;
    float want;  // the value, or NaN with its sign
  };
  const Case table[] = {
      {"inf", true, INFINITY},        {"INF", true, INFINITY},       {"-Inf", true, -INFINITY},
      {"+infinity", true, INFINITY},  {"InFiNiTy", true, INFINITY},  {"-INFINITY", true, -INFINITY},
      {"nan", true, NAN},             {"NaN", true, NAN},            {"-nan", true, -NAN},
      {"+NAN", true, NAN},            {"", false, 0},                {"-", false, 0},
      {".", false, 0},                {"-.", false, 0},              {"e5", false, 0},
      {"1e", false, 0},               {"1e+", false, 0},             {"1.2.3", false, 0},
      {"0x1p3", false, 0},            {"infin", false, 0},           {"nan(1)", false, 0},
      {" 1", false, 0},               {"1 ", false, 0},              {"1\r", false, 0},
      {"1,5", false, 0},              {"--1", false, 0},             {"1e5.0", false, 0},
      {"١", false, 0},
  };
  for (const Case& c : table) {
    float f = 0;
    ASSERT_EQ(parse_glove_f32(c.text, f), c.ok) << c.text;
    if (!c.ok) continue;
    // NaN is unequal to itself, and its payload bits are left open. The sign is the one part that
    // is held to the table.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(f)) << c.text;
      EXPECT_EQ(std::signbit(f), std::signbit(c.want)) << c.text;
    } else {
      EXPECT_EQ(bits(f), bits(c.want)) << c.text;
    }
  }
}

// One pass over the text, as the loader has always read it.
struct Reference {
  uint64_t dims = 0;
  // Components are held as bit patterns so that map equality works for NaN and tells -0 from 0.
  std::map<std::string, std::vector<uint32_t>> words;
  bool ok = false;
};

// Refused tokens are skipped without failing their line, and the line is then judged by the number
// of components left. The first line with at least 8 fixes the width for the rest of the text.
Reference reference_parse(const std::string& text, uint64_t max_words) {
  Reference r;
  bool dims_set = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // The limit counts distinct words and is tested before a line is read. With a limit of 1 and
    // two lines for the same word, the first stays; with a limit of 2 the second replaces it. A
    // limit of 0 reads nothing, and the parse fails.
    if (r.words.size() >= max_words) break;
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // The '\r' is dropped only from a line that a '\n' ended. On an unfinished last line it stays
    // on the final token, which is then refused: 8 components become 7 and the line is lost.
    if (!line.empty() && line.back() == '\r' && nl < text.size()) line.pop_back();
    const size_t sp = line.find(' ');
    const std::string word = line.substr(0, sp);
    if (word.empty()) continue;
    std::vector<uint32_t> comps;
    if (sp != std::string::npos) {
      size_t at = sp + 1;
      for (;;) {
        const size_t next = line.find(' ', at);
        const std::string tok = line.substr(at, next == std::string::npos ? std::string::npos : next - at);
        float f;
        // Two spaces in a row give an empty token, which is refused like any other text that is no
        // number.
        if (parse_glove_f32(tok, f)) comps.push_back(bits(f));
        if (next == std::string::npos) break;
        at = next + 1;
      }
    }
    if (comps.size() < 8) continue;
    if (!dims_set) {
      r.dims = comps.size();
      dims_set = true;
    } else if (comps.size() != r.dims) {
      continue;
    }
    // Assignment, not insertion: a later line of the same width replaces the earlier vector of its
    // word.
    r.words[word] = comps;
  }
  r.ok = dims_set && !r.words.empty();
  return r;
}

// Brings a loaded table into the same form as the reference. It sets ok outright, so it is meant
// for a load that has already succeeded.
Reference of_table(const EmbTable& t) {
  Reference r;
  r.dims = t.dims;
  r.ok = true;
  for (const auto& [w, v] : t.words) {
    std::vector<uint32_t> b;
    for (float f : v) b.push_back(bits(f));
    r.words[w] = b;
  }
  return r;
}

// Values run from -10000.25 to 9999.25, and a quarter is exact in binary, so no rounding enters.
// Each call moves the shared generator on, so adding a text changes the numbers in those after it.
std::string line_of(const std::string& word, int comps, std::mt19937& rng) {
  std::string s = word;
  for (int k = 0; k < comps; ++k) s += " " + std::to_string(static_cast<int>(rng() % 20000) - 10000) + ".25";
  return s;
}

// Texts with every line shape the loader meets.
std::vector<std::string> shaped_texts() {
  // Seeded anew on each call, so repeated calls return the same texts. Other tests rely on this,
  // and on the order of the list, when they take element 6 or the last one.
  std::mt19937 rng(3);
  std::vector<std::string> out;
  out.push_back("");
  out.push_back("\n\n\n");
  out.push_back(line_of("a", 8, rng));                  // no final newline
  out.push_back(line_of("a", 8, rng) + "\r");           // the last line keeps its '\r'
  out.push_back(line_of("a", 8, rng) + " \r\n");        // an empty token before the '\r'
  out.push_back(line_of("a", 7, rng) + "\n");           // too few
  // By the reference rules this gives the words a and c with 8 components: x and y are skipped,
  // and b is dropped because its 9 do not match the width set by a.
  out.push_back(line_of("a", 8, rng) + " x y\n" + line_of("b", 9, rng) + "\n" + line_of("c", 8, rng) + "\r\n");
  std::string mixed;
  for (int i = 0; i < 3000; ++i) {
    // Every seventh line takes one of five repeated words, so replacement by a later line is
    // tested. The other repeated word has two-byte characters, which a seam can cut in the middle.
    const std::string w = (i % 7 == 0) ? "dup" + std::to_string(i % 5) : (i % 11 == 0 ? "\xc3\xa9t\xc3\xa9" : "w" + std::to_string(i));
    const int dims = (i % 13 == 0) ? 9 : (i % 17 == 0 ? 5 : 8);
    switch (i % 9) {
      case 0: mixed += line_of(w, dims, rng) + "\r\n"; break;
      case 1: mixed += "\n"; break;
      case 2: mixed += " " + line_of(w, dims, rng) + "\n"; break;  // empty word
      case 3: mixed += line_of(w, dims, rng) + "  1.5 inf -NaN 1e99 1e-99\n"; break;
      case 4: mixed += w + "\n"; break;
      case 5: mixed += line_of(w, dims, rng) + "\t\n"; break;
      default: mixed += line_of(w, dims, rng) + "\n"; break;
    }
  }
  out.push_back(mixed);
  out.push_back(mixed.substr(0, mixed.size() - 1));
  return out;
}

// mkstemp fills in the X's of the array in place and creates the file, which the caller must
// unlink. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::string temp_text(const std::string& text) {
  char path[] = "/tmp/glove_lines_testXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return path;
}

using Rows = std::vector<std::pair<std::string, std::vector<uint32_t>>>;

// Joins the shares in the order they come, so a comparison also fails if they are not in text
// order.
Rows rows_of(const std::vector<GloveLines>& shares) {
  Rows out;
  for (const GloveLines& s : shares) {
    for (const auto& [w, v] : s.rows) {
      std::vector<uint32_t> b;
      for (float f : v) b.push_back(bits(f));
      out.emplace_back(w, b);
    }
  }
  return out;
}

TEST(GloveLines, SharesAndWindowsAtEverySeamGiveTheOnePassLines) {
  for (const std::string& text : shaped_texts()) {
    GloveLines whole;
    glove_lines_parse(text, 0, text.size(), 8, whole);
    Rows want;
    // A parsed line holds positions, not copies: its word is a slice of the text and its
    // components are a run in the one shared array. Both must be looked up while the text and the
    // result still exist.
    for (const GloveLines::Line& l : whole.lines) {
      std::vector<uint32_t> b;
      for (uint32_t k = 0; k < l.comp_count; ++k) b.push_back(bits(whole.comps[l.comp_at + k]));
      want.emplace_back(text.substr(l.word_at, l.word_len), b);
    }
    const std::string path = temp_text(text);
    // Shares and windows of one byte, shorter than a line, about a line and
    // far longer than the text.
    for (uint64_t share : {uint64_t{1}, uint64_t{7}, uint64_t{64}, uint64_t{333}, uint64_t{4096}, uint64_t{1} << 30}) {
      for (uint64_t window : {uint64_t{1}, uint64_t{5}, uint64_t{100}, uint64_t{65536}}) {
        if (share < 64 && text.size() > 100000) continue;  // a task a byte would take long
        // A line cut by a seam must come out exactly once. The row lists are compared whole and in
        // order, so a line lost, doubled or joined to its neighbour shows.
        auto got = glove_file_parse(path, 8, share, window);
        ASSERT_TRUE(got.ok()) << got.error();
        // A character split between two shares or windows is still valid text and must not clear
        // the flag.
        for (const GloveLines& s : got.value()) EXPECT_TRUE(s.utf8);
        EXPECT_EQ(rows_of(got.value()), want) << text.size() << " share " << share << " window " << window;
      }
    }
    ::unlink(path.c_str());
  }
}

TEST(GloveLines, InvalidUtf8IsFoundInTheShareThatHoldsIt) {
  const std::string good = shaped_texts()[6];
  for (size_t at = 0; at <= good.size(); at += 37) {
    std::string text = good;
    // 0xC3 opens a two-byte sequence. The chosen text is plain ASCII, so whatever follows the
    // inserted byte cannot complete it, and neither can the end of the text.
    text.insert(at, "\xc3");
    const std::string path = temp_text(text);
    for (uint64_t share : {uint64_t{1}, uint64_t{50}, uint64_t{1} << 20}) {
      auto got = glove_file_parse(path, 8, share, 16);
      ASSERT_TRUE(got.ok());
      bool utf8 = true;
      // The parse itself succeeds and reports bad text through the flags, so a caller has to
      // combine them over all the shares.
      for (const GloveLines& s : got.value()) utf8 = utf8 && s.utf8;
      EXPECT_FALSE(utf8) << at << " " << share;
    }
    ::unlink(path.c_str());
  }
}

// The repeated text has no final newline, so the last line of each copy runs on into the first
// line of the next. The reference reads the same joined bytes, so the two results still have to
// agree.
TEST(GloveLines, TheLoadOfAFileGivesTheOnePassTable) {
  // Large enough to be parsed in many pieces on the pool.
  std::string big;
  while (big.size() < (12u << 20)) big += shaped_texts().back();
  std::vector<std::string> texts = shaped_texts();
  texts.push_back(big);
  for (const std::string& text : texts) {
    const std::string path = temp_text(text);
    for (uint64_t max_words : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{700}, ~uint64_t{0}}) {
      const Reference want = reference_parse(text, max_words);
      auto got = glove_parse(path, max_words);
      ASSERT_EQ(got.ok(), want.ok) << text.size() << " " << max_words;
      if (!got.ok()) {
        EXPECT_EQ(got.error(), "no embedding vectors parsed");
        continue;
      }
      const Reference have = of_table(*got.value());
      EXPECT_EQ(have.dims, want.dims);
      EXPECT_EQ(have.words, want.words) << text.size() << " " << max_words;
    }
    ::unlink(path.c_str());
  }
}

TEST(GloveLines, InvalidUtf8AnywhereIsRefused) {
  std::string big;
  while (big.size() < (6u << 20)) big += shaped_texts().back();
  for (size_t at : {size_t{0}, big.size() / 2, big.size() - 1}) {
    // Four ways to be invalid: a byte UTF-8 never uses, a lead byte without its second byte, an
    // encoded surrogate, and a three-byte sequence that lacks its last byte.
    for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xe2\x82"}) {
      std::string text = big;
      text.insert(at, bad);
      const std::string path = temp_text(text);
      auto got = glove_parse(path, ~uint64_t{0});
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "stream did not contain valid UTF-8");
      ::unlink(path.c_str());
    }
  }
  // A sequence cut by the end of the text.
  const std::string path = temp_text(big + "\xe2\x82");
  // The two bytes are a correct beginning, so nothing but reaching the end of the file can show
  // that the sequence is broken.
  EXPECT_EQ(glove_parse(path, ~uint64_t{0}).error(), "stream did not contain valid UTF-8");
  ::unlink(path.c_str());
}

TEST(EmbBlob, WordsComeInByteOrderWhateverTheirFirstEightBytes) {
  EmbTable t;
  t.dims = 2;
  // The words are chosen to tie on a key made of their first eight bytes: "a" and "a\0" agree once
  // padded with zeros, and "abcdefgh" and "abcdefghi" agree in full. The explicit lengths keep the
  // NUL bytes, at which a plain literal would end.
  std::vector<std::string> words = {"a", "ab", "a\x01", std::string("a\0", 2), std::string("a\0b", 3), "abcdefgh",
                                    "abcdefgh\x01", "abcdefghi", "abcdefgha", "abcdefg", "\xff", "\xc3\xa9",
                                    "zzzzzzzz", "zzzzzzzzz", std::string(255, 'q'), std::string(256, 'q'), "B", "b"};
  std::mt19937 rng(4);
  for (int k = 0; k < 3000; ++k) {
    std::string w;
    const int len = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) w += "ab\x80\0"[rng() % 4];
    words.push_back(w);
  }
  // Each vector is made from its index, word 5 getting {5, -5}, so a vector laid beside the wrong
  // word is noticed. A word drawn twice keeps the later index.
  for (size_t i = 0; i < words.size(); ++i) t.words[words[i]] = {static_cast<float>(i), -static_cast<float>(i)};
  // The blob as it has always been laid: words under 256 bytes, ascending
  // by unsigned bytes.
  std::vector<std::string> kept;
  for (const auto& [w, v] : t.words) {
    if (w.size() < 256) kept.push_back(w);
  }
  std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    // The comparison goes through unsigned bytes because char may be signed, and 0x80 would then
    // sort before 'a'.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
  });
  std::vector<uint8_t> want(8);
  const uint32_t dims = 2, count = static_cast<uint32_t>(kept.size());
  std::memcpy(want.data(), &dims, 4);
  std::memcpy(want.data() + 4, &count, 4);
  for (const std::string& w : kept) {
    // The length takes one byte, which is why words of 256 bytes and more are left out. The record
    // for "a" is 1 + 1 + 8 = 10 bytes.
    want.push_back(static_cast<uint8_t>(w.size()));
    want.insert(want.end(), w.begin(), w.end());
    const std::vector<float>& v = t.words.at(w);
    const size_t at = want.size();
    want.resize(at + 8);
    std::memcpy(want.data() + at, v.data(), 8);
  }
  const auto got = emb_blob_build(t);
  // The sizes must match before the bytes are compared, as memcmp would otherwise read past the
  // shorter buffer.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0);
}

// The sizes sit on either side of a full 44-byte piece and of 65536 pieces, where a 16-bit piece
// number would wrap.
TEST(EmbPieces, EveryPieceAtEverySizeHoldsItsShareOfTheBlob) {
  std::mt19937 rng(2);
  for (size_t n : {size_t{0}, size_t{1}, size_t{43}, size_t{44}, size_t{45}, size_t{44} * 65536 - 1,
                   size_t{44} * 65536, size_t{44} * 65536 + 1, size_t{44} * 200000 + 17}) {
    std::vector<uint8_t> blob(n);
    for (uint8_t& b : blob) b = static_cast<uint8_t>(rng());
    const auto out = emb_pieces_build(blob, 0x01020304u);
    // Rounds up, with at least one piece: 44 bytes give 1, 45 give 2, and an empty blob still
    // gives one piece of length 0.
    const uint64_t pieces = std::max<uint64_t>(1, (n + 43) / 44);
    ASSERT_EQ(out.size(), 64 * pieces) << n;
    for (uint64_t j = 0; j < pieces; ++j) {
      const uint8_t* c = out.data() + 64 * j;
      const size_t from = 44 * j;
      const size_t len = from < n ? std::min<size_t>(44, n - from) : 0;
      // A piece is a 16-byte head, up to 44 bytes of blob and zeros to 64. The head holds the
      // length, the second argument with its low byte first (4, 3, 2, 1) and, from byte 8, the
      // piece number.
      uint8_t want[64] = {0xB0, static_cast<uint8_t>(len), 4, 3, 2, 1, 1, 0};
      std::memcpy(want + 8, &j, 8);
      if (len > 0) std::memcpy(want + 16, blob.data() + from, len);
      ASSERT_EQ(std::memcmp(c, want, 64), 0) << n << " piece " << j;
    }
  }
}

TEST(GloveLines, AFileWhoseSizeSaysNothingIsReadToItsEnd) {
  // /proc files report no size; the one share runs on to the end.
  const auto want = base::read_file("/proc/self/mountinfo");
  ASSERT_TRUE(want.ok());
  auto got = glove_file_parse("/proc/self/mountinfo", 0);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value().size(), 1u);
  size_t lines = 0;
  for (char c : want.value()) lines += c == '\n';
  EXPECT_GT(lines, 0u);
  // With 0 as the second argument each line of the file gives a row, even one with hardly any
  // numbers, so the rows can be counted against the newlines.
  EXPECT_EQ(got.value()[0].rows.size(), lines);
}

TEST(GloveLines, ReadRefusalsKeepTheirTexts) {
  for (const std::string path : {"/nonexistent/glove.txt", "/tmp", "/dev/null", "/proc/self/root"}) {
    const auto want = base::read_file(path);
    auto got = glove_parse(path, 10);
    ASSERT_FALSE(got.ok()) << path;
    // A path that can be read but holds no vectors fails in the parse, while one that cannot be
    // read must carry the reader's own message after the path.
    if (want.ok()) {
      EXPECT_EQ(got.error(), "no embedding vectors parsed") << path;
    } else {
      EXPECT_EQ(got.error(), path + ": " + want.error());
    }
  }
  // A C file call would end this name at the NUL and open "a" instead, so the name has to be
  // refused as a whole.
  EXPECT_EQ(glove_parse(std::string("a\0b", 3), 10).error(), "file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace orvane_engine::vectors
