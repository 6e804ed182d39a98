/*
 * Checks the numbering that ties tensor names to item numbers in both directions, and the ranges
 * that layers and experts take in it. Layers come first, then the embedding and the output norm,
 * then the experts.
 */
#include "moe_compute/src/gemma/gemma_geometry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace g = moe_compute::gemma;

namespace {

TEST(GemmaGeometry, ItemOfName) {
  // A layer takes 20 numbers, or 19 where attn_v is absent, as in layer 5. So layer 5 starts at
  // 100, its attn_k is 102 and layer 6 starts at 119. The long layer number is 2^64 + 5, which
  // would pass for layer 5 if parsing wrapped.
  const struct {
    const char* name;
    std::optional<uint64_t> item;
  } cases[] = {
      {"blk.0.attn_norm.weight", 0},
      {"blk.5.attn_k.weight", 102},
      {"blk.5.attn_q_norm.weight", 103},
      {"blk.6.attn_v.weight", 122},
      {"blk.5.layer_output_scale.weight", 118},
      {"blk.6.attn_norm.weight", 119},
      {"blk.29.attn_norm.weight", 576},
      {"blk.29.layer_output_scale.weight", 594},
      {"token_embd.weight", 595},
      {"output_norm.weight", 596},
      {"blk.5.attn_v.weight", std::nullopt},
      {"blk.30.attn_q.weight", std::nullopt},
      {"blk.05.attn_q.weight", std::nullopt},
      {"blk.+5.attn_q.weight", std::nullopt},
      {"blk.-0.attn_q.weight", std::nullopt},
      {"blk.5", std::nullopt},
      {"blk.5.attn_q", std::nullopt},
      {"blk..attn_q.weight", std::nullopt},
      {"blk.3.output_norm.weight", std::nullopt},
      {"blk.18446744073709551621.attn_q.weight", std::nullopt},
      {"blk", std::nullopt},
      {"token_embd.weight ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(g::item_of_name(c.name), c.item) << c.name;
  // 597 + 29 * 128 + 127 = 4436.
  EXPECT_EQ(g::expert_item(29, 127), 4436u);
  EXPECT_EQ(g::expert_item(2, 5), 858u);
}

TEST(GemmaGeometry, NamedListIsTheNumbering) {
  const auto& names = g::named_items();
  ASSERT_EQ(names.size(), 597u);
  for (uint64_t k = 0; k < names.size(); ++k) EXPECT_EQ(g::item_of_name(names[k]), k) << names[k];
  const struct {
    uint64_t layer;
    size_t count;
    uint64_t first;
  } layers[] = {{5, 19, 100}, {4, 20, 80}, {6, 20, 119}, {29, 19, 576}, {0, 20, 0}};
  for (const auto& l : layers) {
    const auto items = g::layer_items(l.layer);
    ASSERT_EQ(items.size(), l.count) << l.layer;
    EXPECT_EQ(items.front(), l.first);
    EXPECT_EQ(items.back(), l.first + l.count - 1);
  }
  // A layer past the last one, 29, gives an empty list.
  EXPECT_TRUE(g::layer_items(30).empty());
}

}  // namespace
