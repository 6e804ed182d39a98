// The first pass that keeps full-length records beside its own: its own
// records equal the plain first pass's, its full ones the seam pass's at
// every length, and the wanted ones drawn from them the seam pass's for the
// same wants, byte for byte, over pieces cut from needles of every shape.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvane_engine/src/scan/pattern/pattern_full_pass.hpp"
#include "orvane_engine/src/scan/pattern/pattern_matcher.hpp"
#include "orvane_engine/src/scan/pattern/pattern_seams.hpp"

namespace {

namespace scan = orvane_engine::scan;
using Bytes = std::vector<uint8_t>;

void put_le(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void append_piece(Bytes& run, uint64_t id, uint64_t next, const std::string& text, uint64_t length) {
  std::array<uint8_t, 64> c{};
  c[0] = 0x10;
  put_le(c.data() + 8, id, 8);
  put_le(c.data() + 16, 1, 8);
  put_le(c.data() + 24, length, 8);
  std::memcpy(c.data() + 32, text.data(), std::min<size_t>(text.size(), 20));
  put_le(c.data() + 52, next, 8);
  run.insert(run.end(), c.begin(), c.end());
}

// Pieces that end with heads, begin with tails, hold middles or the whole
// needle, and plain filler; last pieces with short texts; a row between.
Bytes pieces_for(const std::string& needle, std::mt19937_64& rng, size_t count) {
  const std::string filler = "abcdefghijklmnopqrstuvwxyzZUSAMEN ";
  Bytes run;
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    for (int k = 0; k < 20; ++k) text.push_back(filler[rng() % filler.size()]);
    const size_t n = needle.size();
    switch (rng() % 6) {
      case 0: {  // a head of 1 .. min(n, 20) bytes at the end
        const size_t h = 1 + rng() % std::min<size_t>(n, 20);
        text.replace(20 - h, h, needle.substr(0, h));
        break;
      }
      case 1: {  // a tail of 1 .. min(n, 20) bytes at the start
        const size_t t = 1 + rng() % std::min<size_t>(n, 20);
        text.replace(0, t, needle.substr(n - t));
        break;
      }
      case 2:  // a middle
        if (n >= 22) text = needle.substr(1 + rng() % (n - 21), 20);
        break;
      case 3:  // the whole needle inside
        if (n <= 20) text.replace(rng() % (21 - n), n, needle);
        break;
      default:
        break;
    }
    const bool last = rng() % 4 == 0;
    const uint64_t id = 1 + rng() % (4 * count);
    const uint64_t next = last ? 0 : 1 + rng() % (4 * count);
    const uint64_t length = last ? rng() % 24 : 20 + rng() % 100;
    append_piece(run, id, next, text, length);
    if (rng() % 10 == 0) {  // a row: never a value piece
      std::array<uint8_t, 64> row{};
      row[0] = 0x20;
      std::memcpy(row.data() + 32, needle.data(), std::min<size_t>(needle.size(), 32));
      run.insert(run.end(), row.begin(), row.end());
    }
  }
  return run;
}

std::vector<std::string> needles() {
  return {"ab", "aa", "Zu", "abc", "aba", "Zusammen", "Zusammena", "Zusammenarbeit", "aaaaaaaaaaaaaa",
          "abcdefghijklmnopqrstu", "abcdefghijklmnopqrstuv", "ZusammenarbeitZusammenarbeit",
          "abababababababababababababababababababab"};
}

void expect_same(const scan::PatternCollection& a, const scan::PatternCollection& b, const std::string& what) {
  EXPECT_EQ(a.seams, b.seams) << what;
  EXPECT_EQ(a.candidates, b.candidates) << what;
  EXPECT_EQ(a.held, b.held) << what;
}

TEST(PatternFullPass, OwnRecordsAreTheFirstPassAndFullRecordsTheSeamPassAtEveryLength) {
  std::mt19937_64 rng(52);
  for (const std::string& needle : needles()) {
    const Bytes nb(needle.begin(), needle.end());
    const auto m = scan::pattern_matcher(nb);
    ASSERT_TRUE(m);
    const Bytes run = pieces_for(needle, rng, 400);
    auto split = scan::PatternCollection::limited(UINT64_MAX);
    auto full = scan::PatternCollection::limited(UINT64_MAX);
    scan::pattern_piece_collect_full(*m, run.data(), run.size(), split, full);

    auto first = scan::PatternCollection::limited(UINT64_MAX);
    scan::pattern_piece_collect(*m, nullptr, run.data(), run.size(), first);
    auto every = scan::PatternCollection::limited(UINT64_MAX);
    for (size_t i = 0; i + 64 <= run.size(); i += 64) {
      if (scan::is_value_piece(run.data() + i)) scan::pattern_piece_check(*m, run.data() + i, ~0u, ~0u, true, every);
    }
    expect_same(split, first, "first pass, needle " + needle);
    expect_same(full, every, "every length, needle " + needle);
    EXPECT_FALSE(full.empty()) << needle;
  }
}

TEST(PatternFullPass, WantedRecordsAreTheSeamPassForTheSameWants) {
  std::mt19937_64 rng(7);
  for (const std::string& needle : needles()) {
    const Bytes nb(needle.begin(), needle.end());
    const auto m = scan::pattern_matcher(nb);
    ASSERT_TRUE(m);
    const Bytes run = pieces_for(needle, rng, 400);
    auto split = scan::PatternCollection::limited(UINT64_MAX);
    auto full = scan::PatternCollection::limited(UINT64_MAX);
    scan::pattern_piece_collect_full(*m, run.data(), run.size(), split, full);
    // Wants from the first pass as callers draw them, then empty, then every
    // id, then a few by hand.
    const scan::SeamWants drawn = scan::seam_wants(nb.size(), split.seams, split.candidates);
    std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> cases = {
        {drawn.tail_ids, drawn.head_next_ids}, {{}, {}}, {drawn.tail_ids, {}}, {{}, drawn.head_next_ids}};
    std::vector<uint64_t> all;
    for (uint64_t id = 0; id <= 1600; ++id) all.push_back(id);
    cases.push_back({all, all});
    cases.push_back({{0, 1, 2, 3}, {0, 5, 9}});
    for (size_t k = 0; k < cases.size(); ++k) {
      scan::PatternWants wants;
      wants.tail.insert(cases[k].first.begin(), cases[k].first.end());
      wants.head_next.insert(cases[k].second.begin(), cases[k].second.end());
      wants.seal();
      auto pass = scan::PatternCollection::limited(UINT64_MAX);
      scan::pattern_piece_collect(*m, &wants, run.data(), run.size(), pass);
      // The seam pass records piece by piece; the drawn records come seams
      // first: the same records once each kind is taken alone.
      std::vector<uint8_t> seams, candidates;
      const uint64_t appended = scan::pattern_records_wanted(full, wants, seams, candidates);
      EXPECT_EQ(seams, pass.seams) << needle << " case " << k;
      EXPECT_EQ(candidates, pass.candidates) << needle << " case " << k;
      EXPECT_EQ(appended, pass.held) << needle << " case " << k;
    }
  }
}

TEST(PatternFullPass, ThePooledDrawAppendsTheSameRecordsInTheSameOrder) {
  std::mt19937_64 rng(5252);
  // Lists long and short beside the piece a task takes (8192 records),
  // ending in a part of a record, which is not one.
  for (const size_t n : {0, 5, 8191, 8193, 40000}) {
    scan::PatternCollection full = scan::PatternCollection::limited(UINT64_MAX);
    for (size_t i = 0; i < n; ++i) {
      uint8_t s[12], c[21];
      for (uint8_t& b : s) b = static_cast<uint8_t>(rng());
      for (uint8_t& b : c) b = static_cast<uint8_t>(rng());
      const uint64_t a = rng() % 3000, b = rng() % 3000;
      std::memcpy(s, &a, 8);
      std::memcpy(c, &b, 8);
      full.seams.insert(full.seams.end(), s, s + 12);
      full.candidates.insert(full.candidates.end(), c, c + 21);
    }
    full.seams.resize(full.seams.size() + 5, 0x11);
    full.candidates.resize(full.candidates.size() + 9, 0x22);
    for (const int share : {0, 1, 10, 100}) {
      scan::PatternWants wants;
      for (uint64_t id = 0; id < 3000; ++id) {
        if (static_cast<int>(rng() % 100) < share) wants.tail.insert(id);
        if (static_cast<int>(rng() % 100) < share) wants.head_next.insert(id);
      }
      wants.seal();
      std::vector<uint8_t> seams, candidates;
      const uint64_t want = scan::pattern_records_wanted(full, wants, seams, candidates);
      for (const uint64_t width : {1, 2, 7, 15}) {
        std::vector<uint8_t> s2 = {9}, c2 = {8};  // appended after what the vectors hold
        EXPECT_EQ(scan::pattern_records_wanted_pooled(full, wants, width, s2, c2), want) << n << " " << width;
        EXPECT_EQ(std::vector<uint8_t>(s2.begin() + 1, s2.end()), seams) << n << " " << share << " " << width;
        EXPECT_EQ(std::vector<uint8_t>(c2.begin() + 1, c2.end()), candidates) << n << " " << share << " " << width;
      }
    }
  }
}

TEST(PatternFullPass, FullRecordsDrawOnTheirBudgetAndStopWhenItRunsDry) {
  const std::string needle = "ab";
  const Bytes nb(needle.begin(), needle.end());
  const auto m = scan::pattern_matcher(nb);
  ASSERT_TRUE(m);
  Bytes run;
  // Next-piece ids whose first byte is 1: no container holds "ab" whole.
  for (uint64_t id = 1; id <= 5000; ++id) append_piece(run, id, (id << 8) | 1, "xxxxxxxxxxxxxxxxxxxa", 20);
  auto split = scan::PatternCollection::limited(UINT64_MAX);
  auto full = scan::PatternCollection::limited(0);
  full.budget = std::make_shared<scan::CandidateBudget>(4500);
  scan::pattern_piece_collect_full(*m, run.data(), run.size(), split, full);
  EXPECT_EQ(split.held, 5000u);
  EXPECT_FALSE(split.over_cap);
  EXPECT_TRUE(full.over_cap);
  EXPECT_EQ(full.held, 4500u);
  EXPECT_EQ(full.dropped, 500u);
}

}  // namespace
