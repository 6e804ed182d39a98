// The one-walk edge-line parser against the line-by-line reference: the
// same edges, ids, counts and overflow sample on a table of line shapes, on
// texts cut at every seam, and on random texts of mixed lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvane_engine/src/ingest/edgelist/edge_parse.hpp"

namespace orvane_engine::ingest {
namespace {

// Only a view: the string has to outlive the parse.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Owns copies of all that a parse answers, so results outlive their batch, and the defaulted
// comparison covers each field.
struct Parsed {
  std::vector<uint8_t> edges;
  std::vector<uint64_t> ids;
  std::optional<std::string> sample;
  uint64_t edge_count = 0;
  uint64_t malformed = 0;
  uint64_t extra_fields = 0;
  bool operator==(const Parsed&) const = default;
};

Parsed of(const EdgeBatch& b) {
  return Parsed{std::vector<uint8_t>(b.edges.begin(), b.edges.end()), std::vector<uint64_t>(b.ids.begin(), b.ids.end()),
                b.sample, b.edge_count, b.malformed, b.extra_fields};
}

// dst chooses the column whose ids are collected: for "1 2", false gives 1 and true gives 2.
Parsed fast(const std::string& text, bool dst) {
  EdgeBatch b;
  parse_edge_lines_into(bytes_of(text), dst, b);
  return of(b);
}

Parsed simple(const std::string& text, bool dst) {
  EdgeBatch b;
  parse_edge_lines_simple_into(bytes_of(text), dst, b);
  return of(b);
}

// Besides agreement it checks sizes that hold for any text: one id per edge, and 64 bytes per edge
// in the source pass but none in the destination pass.
void expect_same(const std::string& text) {
  for (bool dst : {false, true}) {
    const Parsed f = fast(text, dst);
    const Parsed s = simple(text, dst);
    EXPECT_EQ(f, s) << "text [" << text << "] destination pass " << dst;
    EXPECT_EQ(f.edges.size(), dst ? 0 : f.edge_count * 64);
    EXPECT_EQ(f.ids.size(), f.edge_count);
  }
}

// The long numbers sit around the largest 64-bit value, 18446744073709551615, and one above it.
// Length alone does not decide overflow: 12345678901234567890 has 20 digits and fits, and a 1
// behind 28 zeros is still 1.
const std::vector<std::string>& line_table() {
  static const std::vector<std::string> lines = {
      "1 2",
      "1\t2",
      "1 2\r",
      "  \t 3 4",
      "5   \t 6 \t ",
      "7 8 9",
      "7 8 x y z",
      "7 8\tweight=0.5\r",
      "",
      " ",
      "\t\r",
      "\r",
      "# 1 2",
      "   % 3 4",
      "#",
      "1",
      "1 ",
      "x 2",
      "1 x",
      "1 2x",
      "1x 2",
      "+1 2",
      "-1 2",
      "1 -2",
      "0 0",
      "00000000000000000000000000001 2",
      "1 0000000000000000000000000000000002",
      "1234567890123456789 9876543210987654321",
      "12345678901234567890 1",
      "18446744073709551615 1",
      "1 18446744073709551615",
      "18446744073709551616 1",
      "1 18446744073709551616",
      "x 18446744073709551616",
      "18446744073709551616",
      "99999999999999999999999 x",
      "1 99999999999999999999999",
      "1 2 18446744073709551616",
      "1\v2",
      "1\xff 2",
      "\xc3\xa9 2",
  };
  return lines;
}

TEST(EdgeParseWalk, EveryLineShapeAloneWithAndWithoutItsNewline) {
  for (const std::string& line : line_table()) {
    expect_same(line);
    expect_same(line + "\n");
    expect_same(line + "\r\n");
    expect_same("\n" + line + "\n\n");
  }
}

// Fixed answers are needed besides the comparison, which cannot notice a mistake that both parsers
// share.
TEST(EdgeParseWalk, TheTableAnswersAsTheLineRulesSay) {
  EXPECT_EQ(fast("1 2\n", false).ids, std::vector<uint64_t>{1});
  EXPECT_EQ(fast("1 2\n", true).ids, std::vector<uint64_t>{2});
  // Counts lines, not fields: x, y and z together add one.
  EXPECT_EQ(fast("7 8 x y z\n", false).extra_fields, 1u);
  EXPECT_EQ(fast("1 x\n", false).malformed, 1u);
  EXPECT_EQ(fast("1\n", false).malformed, 1u);
  // A comment, an empty line and a blank line are skipped without being counted as malformed.
  EXPECT_EQ(fast("# 1 2\n\n \n", false).malformed, 0u);
  EXPECT_EQ(fast("18446744073709551615 1", false).ids, std::vector<uint64_t>{18446744073709551615ull});
  EXPECT_EQ(fast("00000000000000000000000000001 2", false).ids, std::vector<uint64_t>{1});
  // The overflowing line is kept whole as the sample, leading blanks included and newline left
  // off. It yields no edge and does not count as malformed, and the lines around it still parse.
  const Parsed over = fast("1 2\n  18446744073709551616 1\n3 4", false);
  EXPECT_EQ(over.sample, std::optional<std::string>("  18446744073709551616 1"));
  EXPECT_EQ(over.ids, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(over.malformed, 0u);
  // The overflow of the source wins over a missing destination.
  EXPECT_EQ(fast("18446744073709551616", false).sample, std::optional<std::string>("18446744073709551616"));
  // A malformed source and an overflowing destination: overflow.
  EXPECT_TRUE(fast("x 18446744073709551616", false).sample.has_value());
}

TEST(EdgeParseWalk, AllLinesTogetherCutAtEverySeam) {
  std::string text;
  // The length so far picks the line ending, which mixes both kinds the same way on every run.
  for (const std::string& line : line_table()) text += line + (text.size() % 3 == 0 ? "\r\n" : "\n");
  expect_same(text);
  // Every cut the region could make: both halves on their own agree too.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    // Cuts fall inside numbers and between \r and \n as well; one inside 18446744073709551616
    // leaves two shorter numbers that fit. The first and last cut add the empty text.
    expect_same(text.substr(0, cut));
    expect_same(text.substr(cut));
  }
}

TEST(EdgeParseWalk, RandomTextsOfMixedLines) {
  // A fixed seed makes a failing text come back on the next run.
  std::mt19937_64 rng(20261228);
  const char* const pieces[] = {"0", "1", "42", "007", "18446744073709551615", "18446744073709551616",
                                "1234567890123456789", "12345678901234567890", "x", "#", "%", "+", "-", "9x",
                                "99999999999999999999"};
  const char* const seps[] = {" ", "\t", "\r", "  ", " \t\r "};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int lines = static_cast<int>(rng() % 40);
    for (int l = 0; l < lines; ++l) {
      if (rng() % 4 == 0) text += seps[rng() % 5];
      const int fields = static_cast<int>(rng() % 5);
      for (int f = 0; f < fields; ++f) {
        if (f > 0) text += seps[rng() % 5];
        // About a third of the fields come from the awkward pieces, the rest are ordinary numbers.
        // The 15 and the 5 are the lengths of the two arrays and must change with them.
        text += rng() % 3 == 0 ? pieces[rng() % 15] : std::to_string(rng() % 5000000);
      }
      if (rng() % 5 == 0) text += seps[rng() % 5];
      // The last line loses its newline about half the time, so the end of the text is met in both
      // forms.
      if (l + 1 < lines || rng() % 2 == 0) text += "\n";
    }
    expect_same(text);
  }
}

TEST(EdgeParseWalk, ReusedBatchesGiveTheSameAnswer) {
  std::string big;
  for (int i = 0; i < 50000; ++i) big += std::to_string(i * 7919 % 100003) + " " + std::to_string(i) + "\n";
  const std::string small = "5 6\n7 8\n";
  // One batch serves all four parses, so anything left from the larger text would show in the
  // smaller one, and edges left from a source pass would show in the final destination pass.
  EdgeBatch b;
  parse_edge_lines_into(bytes_of(big), false, b);
  EXPECT_EQ(b.edge_count, 50000u);
  parse_edge_lines_into(bytes_of(small), false, b);
  EXPECT_EQ(of(b), simple(small, false));
  parse_edge_lines_into(bytes_of(big), false, b);
  EXPECT_EQ(of(b), simple(big, false));
  parse_edge_lines_into(bytes_of(small), true, b);
  EXPECT_EQ(of(b), simple(small, true));
}

TEST(EdgeParseWalk, RegionPiecesAgreeWithOneWalkOverTheWhole) {
  std::string text;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 60000; ++i) {
    // Values stay below 4000000, so nothing overflows and the sample, which is not joined below,
    // is empty on both sides.
    text += std::to_string(rng() % 4000000) + (i % 11 == 0 ? "\t" : " ") + std::to_string(rng() % 4000000);
    text += i % 13 == 0 ? "\r\n" : (i % 17 == 0 ? " 1\n" : "\n");
    if (i % 1000 == 0) text += "# comment\n\n";
  }
  const Parsed whole = simple(text, false);
  Parsed joined;
  // The pieces are appended in the order returned, so equality also demands that they follow the
  // text's order and that no line is lost or counted twice at a boundary.
  for (const EdgeBatch& b : parse_edge_region(bytes_of(text), false, 8)) {
    const Parsed p = of(b);
    joined.edges.insert(joined.edges.end(), p.edges.begin(), p.edges.end());
    joined.ids.insert(joined.ids.end(), p.ids.begin(), p.ids.end());
    joined.edge_count += p.edge_count;
    joined.malformed += p.malformed;
    joined.extra_fields += p.extra_fields;
  }
  EXPECT_EQ(joined, whole);
}

}  // namespace
}  // namespace orvane_engine::ingest
