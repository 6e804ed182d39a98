#include "moe_compute/src/tokenizer/tiktoken_vocab.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "moe_compute/src/tokenizer/bpe_merge.hpp"
#include "moe_compute/src/tokenizer/byte_level.hpp"
#include "moe_compute/src/tokenizer/hf_bpe.hpp"
#include "moe_compute/tests/bpe_test_text.hpp"

namespace mc = moe_compute;
using bpe_test::build_ok;
using bpe_test::bytes_of;
using bpe_test::decode;
using bpe_test::refusal;
using bpe_test::replaced;
using bpe_test::tiktoken_text;

namespace {

// ---------------------------------------------------------------------------
// tiktoken

TEST(Tiktoken, ReaderRefusals) {
  const std::string base = tiktoken_text();
  struct Case {
    std::string text;
    std::vector<mc::tokenizer::TiktokenSpecial> specials;
    const char* expected;
  };
  const Case cases[] = {
      {"", {}, "tiktoken: an empty model"},
      {"\n\r\n\n", {}, "tiktoken: an empty model"},
      {"IQ==\n", {}, "tiktoken: line 1 has no rank"},
      {"\nIQ 0\n", {}, "tiktoken: line 2 is not base64"},
      {"IQ=A 0\n", {}, "tiktoken: line 1 is not base64"},
      {"I=== 0\n", {}, "tiktoken: line 1 is not base64"},
      {"IQ==IQ== 0\n", {}, "tiktoken: line 1 is not base64"},
      {"I*== 0\n", {}, "tiktoken: line 1 is not base64"},
      {" 0\n", {}, "tiktoken: line 1 is not base64"},
      {"IQ== x\n", {}, "tiktoken: line 1 has no integer rank"},
      {"IQ== 4294967296\n", {}, "tiktoken: line 1 has no integer rank"},
      {"IQ== -1\n", {}, "tiktoken: line 1 has no integer rank"},
      {"IQ== \xff\n", {}, "tiktoken: line 1 has no integer rank"},
      {"IQ== 0\x1c\n", {}, "tiktoken: line 1 has no integer rank"},  // trimmed of White_Space only
      {"IQ== 0\nIQ== 1\n", {}, "tiktoken: line 2: the token ! appears twice"},
      {"IQ== 0\nIg== 0\n", {}, "tiktoken: line 2: rank 0 appears twice"},
      {"IQ== 0\nIg== 1\nIw== 3\n", {}, "tiktoken: rank 2 is missing (the ranks are not dense)"},
      // A rank far beyond the lines present is refused as a gap, not allocated.
      {"IQ== 4294967295\n", {}, "tiktoken: rank 0 is missing (the ranks are not dense)"},
      {base, {{"<s>", 257}}, "tiktoken: id 256 is neither a rank nor a special"},
      {base, {{"<s>", 4294967295u}}, "tiktoken: id 256 is neither a rank nor a special"},
      {base, {{"<s>", 256}, {"<t>", 258}}, "tiktoken: id 257 is neither a rank nor a special"},
      {base, {{"<s>", 100}}, "tiktoken: the special <s> has id 100, inside the 256 mergeable ranks"},
      {base, {{"", 256}}, "tiktoken: an empty special at id 256"},
      {base, {{"<s>", 256}, {"<t>", 256}}, "tiktoken: two specials at id 256"},
      {replaced(base, "Cg== 10\n", ""), {}, "tiktoken: rank 10 is missing (the ranks are not dense)"},
      {replaced(base, "Cg== 10\n", "Cgo= 10\n"), {}, "tiktoken: no single-byte token for byte 0x0a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(mc::tokenizer::tiktoken_read(bytes_of(c.text), c.specials)), c.expected) << c.text.substr(0, 40);
  }
}

TEST(Tiktoken, LineEndsAndSpecials) {
  std::string lf = tiktoken_text({"ab"});
  std::string crlf, blanks;
  for (char c : lf) {
    if (c == '\n') crlf += "\r\n", blanks += "\n\n";
    else crlf += c, blanks += c;
  }
  std::string no_final = lf.substr(0, lf.size() - 1);
  for (const std::string& text : {lf, crlf, blanks, no_final}) {
    mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tiktoken_read(bytes_of(text), {{"<|end|>", 257}, {"<s>", 258}}));
    ASSERT_TRUE(b.tokenizer);
    const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
    EXPECT_EQ(t.mode, mc::tokenizer::TokMode::Tiktoken);
    EXPECT_EQ(t.id_count(), 259u);
    EXPECT_EQ(t.byte_ids['!'], 0x21u);
    EXPECT_EQ(mc::tokenizer::token_id_of(t, "ab"), std::optional<uint32_t>(256));
    EXPECT_EQ(mc::tokenizer::token_id_of(t, "<s>"), std::optional<uint32_t>(258));
    EXPECT_EQ(decode(t, {256, 257, 0x20, 0x0A}), "ab<|end|> \n");
  }
  // Ranks carry white space and a plus sign.
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tiktoken_read(bytes_of(replaced(lf, "IQ== 33\n", "IQ==  +33\xc2\xa0\n")), {}));
  ASSERT_TRUE(b.tokenizer);
  EXPECT_EQ(b.tokenizer->byte_ids['!'], 33u);
}

TEST(Tiktoken, MergesRankByTheIdOfWhatTheyMake) {
  // "ab" 256, "bc" 257, "xyz" 258: no chain of merges reaches xyz, yet the
  // piece that is itself a token is that one id.
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tiktoken_read(bytes_of(tiktoken_text({"ab", "bc", "xyz"})), {{"<e>", 259}}));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "xyz", false), (std::vector<uint32_t>{258}));
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "abc", false), (std::vector<uint32_t>{256, 'c'}));  // ab (256) before bc (257)
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "zbc", false), (std::vector<uint32_t>{'z', 257}));
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, "ab<e>bc", true), (std::vector<uint32_t>{256, 259, 257}));  // no template
  auto m = mc::tokenizer::merge_lookup(t, 'a', 'b');
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rank, 256u);
  EXPECT_EQ(m->merged, 256u);
  EXPECT_FALSE(mc::tokenizer::merge_lookup(t, 'x', 'y'));
  EXPECT_FALSE(mc::tokenizer::merge_lookup(t, 'a', 259));  // a special joins nothing
}


// Added tokens and specials decode to their own text, even one whose every
// character would stand for a byte in the alphabet; vocabulary tokens keep
// the alphabet.
TEST(Tiktoken, SpecialsDecodeToTheirOwnText) {
  const std::string cafe = "<|caf\xc3\xa9|>", gdot = "\xc4\xa0";  // U+00E9 and U+0120: alphabet characters
  mc::tokenizer::BuiltTokenizer b =
      build_ok(mc::tokenizer::tiktoken_read(bytes_of(tiktoken_text({"ab"})), {{cafe, 257}, {gdot, 258}, {"\xc3\xa9", 259}}));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  const std::pair<uint32_t, std::string> pieces[] = {
      {257, cafe}, {258, gdot}, {259, "\xc3\xa9"}, {256, "ab"}, {0x20, " "}, {0xE9, "\xe9"}, {'!', "!"}};
  for (const auto& [id, bytes] : pieces) EXPECT_EQ(decode(t, {id}), bytes) << id;
  const std::string text = "x" + cafe + gdot + "y \xc3\xa9" + gdot;
  EXPECT_EQ(mc::tokenizer::bpe_encode(t, text, false), (std::vector<uint32_t>{'x', 257, 258, 'y', ' ', 259, 258}));
  EXPECT_EQ(decode(t, mc::tokenizer::bpe_encode(t, text, false)), text);
}

// The merges of long tokens follow the plain rule as those of short ones do:
// tokens made of random pieces, up to a few hundred bytes, so that long and
// short tokens begin and end one another; every cut of a token into two
// tokens is its merge, and a pair merges exactly when its joined text is a
// token.
TEST(Tiktoken, LongTokensMergeByThePlainRule) {
  uint64_t x = 0x853c49e6748fea9bULL;
  const auto next = [&x] { return (x = x * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  std::vector<std::string> parts;
  for (int k = 0; k < 10; ++k) {
    std::string p;
    for (uint64_t n = 1 + next() % 100; n > 0; --n) p += "ab \xe9"[next() % 4];
    parts.push_back(p);
  }
  std::vector<std::string> tokens;
  std::set<std::string> seen;
  for (const std::string& p : parts) {
    if (p.size() > 1 && seen.insert(p).second) tokens.push_back(p);
  }
  for (int k = 0; k < 500; ++k) {
    std::string token;
    for (uint64_t n = 2 + next() % 3; n > 0; --n) token += parts[next() % parts.size()];
    if (token.size() > 1 && seen.insert(token).second) tokens.push_back(token);
  }
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tiktoken_read(bytes_of(tiktoken_text(tokens)), {}));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  const auto id_of = [&t](std::string_view raw) {
    std::string alpha;
    mc::tokenizer::byte_level_encode(raw, alpha);
    return mc::tokenizer::token_id_of(t, alpha);
  };
  size_t cuts = 0, long_halves = 0;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const std::string& whole = tokens[k];
    for (size_t at = 1; at < whole.size(); ++at) {
      const auto l = id_of(whole.substr(0, at)), r = id_of(whole.substr(at));
      if (!l || !r) continue;
      ++cuts;
      long_halves += at > 64 && whole.size() - at > 64;
      const auto m = mc::tokenizer::merge_lookup(t, *l, *r);
      ASSERT_TRUE(m) << k << " at " << at;
      EXPECT_EQ(m->merged, 256 + k);
    }
  }
  EXPECT_GT(cuts, 200u);
  EXPECT_GT(long_halves, 20u);
  for (uint32_t a = 0; a < t.mergeable; ++a) {
    for (uint32_t c = 0; c < t.mergeable; ++c) {
      const auto joined = mc::tokenizer::token_id_of(t, t.id_bytes[a] + t.id_bytes[c]);
      const auto m = mc::tokenizer::merge_lookup(t, a, c);
      ASSERT_EQ(m.has_value(), joined.has_value()) << a << " " << c;
      if (m) {
        EXPECT_EQ(m->merged, *joined);
      }
    }
  }
}

// One token of 400,000 bytes: prefixes hashed one by one would cost 10^11
// steps; the tries take a few passes over it.
TEST(Tiktoken, OneLongTokenArmsInPassesOverIt) {
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  std::string whole;
  for (size_t k = 0; k < 400'000; ++k) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    whole += static_cast<char>(x >> 56);
  }
  const std::string head = whole.substr(0, 200'000), tail = whole.substr(200'000);
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tiktoken_read(bytes_of(tiktoken_text({head, tail, whole})), {}));
  ASSERT_TRUE(b.tokenizer);
  const mc::tokenizer::BpeTokenizer& t = *b.tokenizer;
  const auto m = mc::tokenizer::merge_lookup(t, 256, 257);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->merged, 258u);
  EXPECT_FALSE(mc::tokenizer::merge_lookup(t, 257, 256));
  EXPECT_EQ(decode(t, {258}), whole);
  std::string alpha;
  mc::tokenizer::byte_level_encode(whole, alpha);
  EXPECT_EQ(mc::tokenizer::token_id_of(t, alpha), std::optional<uint32_t>(258));
}

// Ten times longer: hashing every prefix would take 10^13 steps (hours, far
// past the test runner's limit); the tries still take a few passes.
TEST(Tiktoken, AFourMegabyteTokenArmsInPassesOverIt) {
  std::string whole(4'000'000, '\0');
  uint64_t x = 0x2545f4914f6cdd1dULL;
  for (char& c : whole) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(x >> 56);
  }
  const std::string head = whole.substr(0, 1'000'000), tail = whole.substr(1'000'000);
  mc::tokenizer::BuiltTokenizer b = build_ok(mc::tokenizer::tiktoken_read(bytes_of(tiktoken_text({head, tail, whole})), {}));
  ASSERT_TRUE(b.tokenizer);
  const auto m = mc::tokenizer::merge_lookup(*b.tokenizer, 256, 257);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->merged, 258u);
  EXPECT_EQ(decode(*b.tokenizer, {258}), whole);
}

}  // namespace
