#include "moe_compute/src/tokenizer/added_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "moe_compute/src/tokenizer/hf_bpe.hpp"

namespace mc = moe_compute;

namespace {

using Tokens = std::vector<std::pair<std::string, uint32_t>>;

mc::tokenizer::AddedScan scan_of(const Tokens& tokens) {
  std::vector<mc::tokenizer::TrieNode> trie(1);
  for (const auto& [content, id] : tokens) mc::tokenizer::trie_insert(trie, content, id);
  mc::tokenizer::AddedScan scan;
  scan.build(trie);
  return scan;
}

std::vector<mc::tokenizer::AddedMatch> matches(const mc::tokenizer::AddedScan& scan, std::string_view text, size_t chunk = 0) {
  std::vector<mc::tokenizer::AddedMatch> out;
  scan.for_each_match(text, [&](const mc::tokenizer::AddedMatch& m) { out.push_back(m); }, chunk);
  return out;
}

// The rule written plainly: from each position, try every start in turn and
// take the longest token there (a later token of the same text names its
// id); after a match go on at its end.
std::vector<mc::tokenizer::AddedMatch> reference(const Tokens& tokens, std::string_view text) {
  std::vector<mc::tokenizer::AddedMatch> out;
  for (size_t i = 0; i < text.size();) {
    size_t best = 0;
    uint32_t id = 0;
    for (const auto& [content, tid] : tokens) {
      if (content.empty() || content.size() < best) continue;
      if (text.substr(i, content.size()) == content) best = content.size(), id = tid;
    }
    if (best == 0) {
      ++i;
      continue;
    }
    out.push_back({i, static_cast<uint32_t>(best), id});
    i += best;
  }
  return out;
}

uint64_t next_random(uint64_t& x) {
  x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x >> 33;
}

std::string random_text(uint64_t& x, std::string_view letters, size_t len) {
  std::string s;
  for (size_t k = 0; k < len; ++k) s += letters[next_random(x) % letters.size()];
  return s;
}

TEST(AddedScan, LeftmostStartThenLongestToken) {
  const Tokens tokens = {{"bc", 1}, {"abcd", 2}, {"a", 3}, {"abc", 4}, {"cd", 5}, {"<|x|>", 6}, {"a", 7}};
  const mc::tokenizer::AddedScan scan = scan_of(tokens);
  struct Case {
    const char* text;
    std::vector<mc::tokenizer::AddedMatch> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"zzz", {}},
      {"abcd", {{0, 4, 2}}},           // the longest at the leftmost start
      {"abce", {{0, 3, 4}}},           // a shorter one when the longest breaks off
      {"xbcd", {{1, 2, 1}}},           // bc starts before cd
      {"aab", {{0, 1, 7}, {1, 1, 7}}},  // a later token of the same text names the id
      {"<|x|<|x|>", {{4, 5, 6}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(scan, c.text), c.expected) << c.text;
    EXPECT_EQ(reference(tokens, c.text), c.expected) << c.text;
  }
  EXPECT_TRUE(matches(scan_of({}), "abc").empty());
  EXPECT_TRUE(scan_of({{"", 1}}).empty());
}

// Random token sets over a few letters, so that tokens overlap, nest and
// share their ends; texts cut into chunks of every small size too, so that
// matches straddle the seams.
TEST(AddedScan, AgreesWithThePlainRuleOnRandomTokensAndTexts) {
  uint64_t x = 0x2545f4914f6cdd1dULL;
  for (int round = 0; round < 300; ++round) {
    const std::string_view letters = round % 3 == 0 ? std::string_view("ab") : std::string_view("abc\xe9");
    Tokens tokens;
    const size_t count = 1 + next_random(x) % 12;
    for (size_t k = 0; k < count; ++k) {
      tokens.emplace_back(random_text(x, letters, 1 + next_random(x) % 7), static_cast<uint32_t>(next_random(x) % 20));
    }
    const mc::tokenizer::AddedScan scan = scan_of(tokens);
    for (int t = 0; t < 10; ++t) {
      const std::string text = random_text(x, letters, next_random(x) % 120);
      const std::vector<mc::tokenizer::AddedMatch> expected = reference(tokens, text);
      ASSERT_EQ(matches(scan, text), expected) << "round " << round << " text " << text;
      for (size_t chunk : {1, 2, 3, 5, 8, 13}) ASSERT_EQ(matches(scan, text, chunk), expected) << chunk;
    }
  }
}

// A token of 10,000 "a" and a "b" over 400,000 "a": every position starts a
// long walk that breaks off at its end, so a scan that follows the tokens
// from every start takes 4 billion steps; this one takes one per byte.
TEST(AddedScan, LongTokenOverALongRunIsOneStepPerByte) {
  const std::string token = std::string(10'000, 'a') + "b";
  const mc::tokenizer::AddedScan scan = scan_of({{token, 9}, {"aab", 8}});
  EXPECT_TRUE(matches(scan, std::string(400'000, 'a')).empty());
  const std::string text = std::string(400'000, 'a') + "b" + token;
  EXPECT_EQ(matches(scan, text), (std::vector<mc::tokenizer::AddedMatch>{{390'000, 10'001, 9}, {400'001, 10'001, 9}}));
}

// Ten times longer on both sides: 10^12 steps for a scan that follows the
// token from every start (hours, far past the test runner's limit), 10^7
// for this one.
TEST(AddedScan, AHundredThousandByteTokenOverTenMillionBytesStaysLinear) {
  const std::string token = std::string(100'000, 'a') + "b";
  const mc::tokenizer::AddedScan scan = scan_of({{token, 9}});
  std::string text(10'000'000, 'a');
  EXPECT_TRUE(matches(scan, text).empty());
  text += 'b';
  EXPECT_EQ(matches(scan, text), (std::vector<mc::tokenizer::AddedMatch>{{9'900'000, 100'001, 9}}));
}

}  // namespace
