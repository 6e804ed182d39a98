/*
 * Drives the two tokenizer hash tables with long pseudo-random sequences and mirrors each insert
 * in a std::map. The reported freshness is compared at every step; sizes and stored values are
 * compared at the end, once the tables have grown.
 */
#include "moe_compute/src/tokenizer/bpe_tables.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace mc = moe_compute;

namespace {

// The tokenizer's tables beside a plain map, through their growth.

TEST(HfBpeTables, TokenMapAnswersAsAPlainMap) {
  mc::tokenizer::TokenMap map(0x1234);
  std::map<std::string, uint32_t> plain;
  uint64_t x = 7;
  // Unsigned arithmetic wraps modulo 2^64. The callers shift the result right because the low bits
  // of such a sequence repeat after short periods.
  const auto next = [&x] { return x = x * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (uint32_t k = 0; k < 40'000; ++k) {
    // Keys of 0 to 20 bytes from a small alphabet, so that many repeat.
    std::string key(next() >> 59 & 15 ? (next() >> 40) % 21 : 0, '\0');
    for (char& c : key) c = char("ab\xc4\xa0z"[(next() >> 33) % 5]);
    // Every third put asks to keep the id already stored, and the map below follows the same rule.
    const bool replace = k % 3 != 0;
    const auto [entry, fresh] = map.put(key, k, replace);
    const auto it = plain.find(key);
    EXPECT_EQ(fresh, it == plain.end()) << key;
    if (fresh) {
      EXPECT_EQ(map.key(entry), key);
      plain.emplace(key, k);
    } else if (replace) {
      it->second = k;
    }
  }
  EXPECT_EQ(map.size(), plain.size());
  for (const auto& [key, id] : plain) EXPECT_EQ(map.find(key), std::optional<uint32_t>(id)) << key;
  EXPECT_EQ(map.find("not a key"), std::nullopt);
  // Entries are numbered densely from 0 to size() - 1, so this walk reaches each one.
  for (uint32_t e = 0; e < map.size(); ++e) EXPECT_EQ(plain.at(std::string(map.key(e))), map.id(e));
}

TEST(HfBpeTables, MergeMapKeepsTheFirstRuleOfAPair) {
  mc::tokenizer::MergeMap map(0x5678);
  std::map<std::pair<uint32_t, uint32_t>, mc::tokenizer::MergeRule> plain;
  uint64_t x = 11;
  for (uint32_t k = 0; k < 60'000; ++k) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Ids up to 0xFFFFFFFF, the pair of two of them included.
    const uint32_t l = k % 1000 == 0 ? 0xFFFFFFFFu : uint32_t(x >> 50), r = k % 1000 == 0 ? 0xFFFFFFFFu : uint32_t(x >> 20) % 300;
    // emplace keeps the first value, the rule expected of insert: the all-ones pair comes 60 times
    // and stays {0, 1}.
    const bool fresh = plain.emplace(std::pair{l, r}, mc::tokenizer::MergeRule{k, k + 1}).second;
    EXPECT_EQ(map.insert(l, r, mc::tokenizer::MergeRule{k, k + 1}), fresh);
  }
  EXPECT_EQ(map.size(), plain.size());
  for (const auto& [pair, rule] : plain) {
    const mc::tokenizer::MergeRule* m = map.find(pair.first, pair.second);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rank, rule.rank);
    EXPECT_EQ(m->merged, rule.merged);
  }
  EXPECT_EQ(map.find(1u << 20, 5), nullptr);
  // An empty table must not report even the all-ones pair as present.
  EXPECT_EQ(mc::tokenizer::MergeMap().find(0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);
}

}  // namespace
