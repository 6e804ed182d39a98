/*
 * Checks a fold that turns the expert lists of successive layers into sorted records of two item
 * ids and a kind, and the take that hands those records over. Each test feeds layers in running
 * order, because sequence pairs depend on the layer folded just before. The records are then read
 * back from their byte form, so the pairing rules and the 24-byte layout are tested together.
 */
#include "moe_compute/src/kernels/coaccess_fold.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace mc = moe_compute;

namespace {

mc::kernels::CoaccessFold fold_with(std::optional<uint64_t> a7, std::optional<uint64_t> a6, uint64_t base, bool on) {
  mc::kernels::CoaccessFold f;
  f.anchor7 = a7;
  f.anchor6 = a6;
  f.base = base;
  // With these values expert e of layer l has the id base + 597 + 128 * l + e, which the expected
  // numbers below are built from.
  f.item_base = 597;
  f.per_layer = 128;
  f.on = on;
  return f;
}

std::vector<mc::kernels::CoaccessTriple> decoded(const mc::kernels::CoaccessFold& f) {
  std::vector<uint8_t> bytes(f.record_bytes());
  f.write_records(bytes.data());
  // A record is three 64-bit words, 24 bytes: the two ids, then the kind.
  std::vector<mc::kernels::CoaccessTriple> out(bytes.size() / 24);
  for (size_t i = 0; i < out.size(); ++i) {
    uint64_t w[3];
    std::memcpy(w, bytes.data() + 24 * i, 24);
    out[i] = {w[0], w[1], w[2]};
  }
  return out;
}

size_t count_kind(const std::vector<mc::kernels::CoaccessTriple>& v, uint64_t kind) {
  size_t n = 0;
  for (const auto& t : v) n += t.kind == kind;
  return n;
}

// The list is deliberately not ascending, so sorted output cannot come from the input order alone.
const std::vector<uint64_t> kEight = {3, 9, 1, 2, 4, 5, 6, 7};

TEST(CoaccessFold, IntraPairsAnchorsAndOrder) {
  auto f = fold_with(11, 22, 0, true);
  f.fold(0, kEight);
  const auto t = decoded(f);
  EXPECT_EQ(count_kind(t, 4), 28u);  // 8 choose 2
  // Experts 3 and 9 become 597 + 3 and 597 + 9, with the smaller id first.
  EXPECT_NE(std::find(t.begin(), t.end(), mc::kernels::CoaccessTriple{600, 606, 4}), t.end());
  for (uint64_t e : kEight) {
    EXPECT_NE(std::find(t.begin(), t.end(), mc::kernels::CoaccessTriple{22, 597 + e, 6}), t.end());
    EXPECT_NE(std::find(t.begin(), t.end(), mc::kernels::CoaccessTriple{11, 597 + e, 7}), t.end());
  }
  // Strictly less, so this rules out duplicate records as well as wrong order.
  for (size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1], t[i]);
}

TEST(CoaccessFold, SequencePairsOnlyForConsecutiveLayers) {
  auto f = fold_with(std::nullopt, std::nullopt, 1000, true);
  f.fold(5, kEight);
  f.fold(6, kEight);
  auto t = decoded(f);
  // Experts link by position across the two layers, giving 8 pairs and not the 64 of a full cross
  // product.
  ASSERT_EQ(count_kind(t, 5), 8u);
  for (uint64_t e : kEight) {
    const mc::kernels::CoaccessTriple want{1000 + 597 + 128 * 5 + e, 1000 + 597 + 128 * 6 + e, 5};
    EXPECT_NE(std::find(t.begin(), t.end(), want), t.end());
  }
  auto g = fold_with(std::nullopt, std::nullopt, 0, true);
  g.fold(7, kEight);
  // Layer 8 was skipped, so 7 and 9 are not neighbours.
  g.fold(9, kEight);
  g.fold(9, kEight);  // a layer run twice in a row links nothing either
  EXPECT_EQ(count_kind(decoded(g), 5), 0u);
}

TEST(CoaccessFold, DroppedExpertsAndSwitchOff) {
  auto f = fold_with(std::nullopt, std::nullopt, 0, true);
  f.fold(0, std::vector<uint64_t>{200, 1, 2});
  // With 128 experts a layer the valid ids end at 127, so 128 is the first one dropped, as 200 was
  // above.
  f.fold(1, std::vector<uint64_t>{1, 128, 2});
  EXPECT_EQ(f.dropped, 2u);
  const auto t = decoded(f);
  // Kept experts pair by their place in the kept list: (1, 1) and (2, 2).
  EXPECT_EQ(count_kind(t, 5), 2u);
  EXPECT_NE(std::find(t.begin(), t.end(), mc::kernels::CoaccessTriple{598, 725 + 1, 5}), t.end());
  auto off = fold_with(1, 2, 0, false);
  off.fold(0, kEight);
  off.fold(1, kEight);
  EXPECT_EQ(off.record_bytes(), 0u);
  EXPECT_EQ(off.dropped, 0u);
}

// A take whose buffer cannot be had keeps the fold for the next take.
TEST(CoaccessFold, RefusedAllocationKeepsTheFold) {
  std::optional<mc::kernels::CoaccessFold> slot = fold_with(std::nullopt, std::nullopt, 0, true);
  slot->fold(0, kEight);
  // Set by hand, as no expert was dropped here, to show that the count survives a refused take and
  // is what a successful one returns.
  slot->dropped = 3;
  uint64_t asked = 0;
  auto refused = mc::kernels::coaccess_take(slot, [&](uint64_t n) -> uint8_t* {
    asked = n;
    return nullptr;
  });
  EXPECT_EQ(refused.error(), "coaccess_take: alloc 672 B");
  // Eight experts give 28 pairs of 24 bytes, the 672 B of the error text.
  EXPECT_EQ(asked, 28u * 24);
  ASSERT_TRUE(slot.has_value());
  std::vector<uint8_t> buf;
  auto taken = mc::kernels::coaccess_take(slot, [&](uint64_t n) {
    buf.resize(n + 1);
    return buf.data();
  });
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value(), 3u);
  EXPECT_FALSE(slot.has_value());
  uint64_t w[3];
  std::memcpy(w, buf.data(), 24);
  EXPECT_EQ(w[2], 4u);
  auto again = mc::kernels::coaccess_take(slot, [&](uint64_t n) {
    asked = n;
    return buf.data();
  });
  // The slot is now empty, yet the allocator is still called with 0 bytes: asked held 672 until
  // this call.
  EXPECT_EQ(again.value(), 0u);
  EXPECT_EQ(asked, 0u);
}

}  // namespace
