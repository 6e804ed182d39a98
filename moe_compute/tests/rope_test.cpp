/*
 * Checks the rotation by position and the row steps around it that prepare queries, keys and
 * values for attention. Some tests build a table of cosines and sines for one position and apply
 * it to a row; others hand a row triple to the step that norms and rotates in one call. The last
 * ones split gates from queries, mix earlier blocks into a row and run such steps over many rows
 * on a thread fan. Many comparisons are exact, so even a changed order of float operations can
 * fail them.
 */
#include "moe_compute/src/kernels/rope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "moe_compute/src/kernels/attn_prep.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;

namespace {

// Returns the message of the std::exception that f throws, or an empty string when f returns
// normally. A check against "" therefore demands a throw with a non-empty message; an exception of
// another type passes through uncaught.
template <class F>
std::string panic_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One f32 tensor as the step's only grid.
struct OneTensor {
  explicit OneTensor(std::string n, std::vector<float> v) : name(std::move(n)), values(std::move(v)) {
    mc::kernels::GridView g;
    g.name = name;
    // The view points into this object's own values, so the object must outlive a reader built on
    // views, and a copy's views would still point at the first object's floats.
    g.bytes = {reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4};
    g.rows = 1;
    g.row_bytes = values.size() * 4;
    g.stride = g.row_bytes;
    g.form = mc::kernels::ElemForm::F32;
    views.push_back(g);
  }
  std::string name;
  std::vector<float> values;
  std::vector<mc::kernels::GridView> views;
};

}  // namespace

TEST(RopeTest, PositionZeroIsTheIdentityAndInterleaveRegroups) {
  std::vector<float> table(8);
  mc::kernels::rope_table(0, 8, std::nullopt, table, 10000.0f);
  // The first half of the table holds one cosine per pair and the second half the matching sines,
  // so angle 0 reads as four ones and four zeros.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(table[i], 1.0f);
    EXPECT_EQ(table[4 + i], 0.0f);
  }
  std::vector<float> scratch;
  std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8};
  mc::kernels::rope_apply_halves(v, 8, table, false, scratch);
  EXPECT_EQ(v, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  // [a0, b0, a1, b1] comes back as [a0, a1, b0, b1].
  std::vector<float> t4(4);
  mc::kernels::rope_table(0, 4, std::nullopt, t4, 10000.0f);
  std::vector<float> w = {10, 20, 11, 21};
  mc::kernels::rope_apply_halves(w, 4, t4, true, scratch);
  EXPECT_EQ(w, (std::vector<float>{10, 11, 20, 21}));
  // dims < 2 writes nothing.
  std::vector<float> one = {7.0f};
  mc::kernels::rope_table(5, 1, std::nullopt, one, 10000.0f);
  EXPECT_EQ(one[0], 7.0f);
}

TEST(RopeTest, TableAgreesWithTheAnglesInDoublePrecision) {
  std::vector<float> table(16);
  // One divisor per pair of the 16 dims. A factor of 2 halves that pair's angle, and 1e30 makes it
  // so small that its cosine rounds to exactly 1.
  const std::optional<std::vector<float>> factors(std::vector<float>{1, 2, 4, 8, 1, 1, 1, 1e30f});
  for (uint32_t pos : {1u, 7u, 300u}) {
    mc::kernels::rope_table(pos, 16, factors, table, 500000.0f);
    for (int i = 0; i < 8; ++i) {
      const double a = std::pow(500000.0, -2.0 * i / 16) / (*factors)[i] * pos;
      // The allowance grows with the angle because rounding in a float angle is relative to its
      // size: at position 300 pair 0 has angle 300, so its limit is 6e-3 instead of 2e-5.
      EXPECT_NEAR(table[i], std::cos(a), 2e-5 * std::max(1.0, a)) << pos << " " << i;
      EXPECT_NEAR(table[8 + i], std::sin(a), 2e-5 * std::max(1.0, a)) << pos << " " << i;
    }
    EXPECT_EQ(table[7], 1.0f);  // a factor of 1e30 leaves its pair unrotated
    EXPECT_LT(std::abs(table[15]), 1e-30f);
  }
  // Four dims need four table entries and one factor for each of two pairs, so a table of three or
  // a single factor must panic.
  std::vector<float> short_table(3);
  EXPECT_NE(panic_text([&] { mc::kernels::rope_table(1, 4, std::nullopt, short_table, 1.0f); }), "");
  EXPECT_NE(panic_text([&] { mc::kernels::rope_table(1, 4, std::optional<std::vector<float>>(std::vector<float>{1}), table, 1.0f); }),
            "");
}

TEST(RopeTest, ProportionalFactorsAndTheirRefusals) {
  OneTensor t("rope.freqs", {1.0f, 2.0f, 3.0f, 4.0f});
  mc::kernels::GridCells reader(t.views);
  struct Case {
    uint8_t kind;
    uint64_t rotated, dims;
    bool tensor;
    std::string error;
    std::vector<float> factors;  // empty: none
  };
  const float big = 1e30f;
  // Kind 1 gives factor 1 to the first rotated / 2 pairs and 1e30 to the rest, so 4 of 8 dims
  // yields {1, 1, big, big}. An odd count, or one above dims, is refused. Kind 0 reads the factors
  // from the tensor when one is named, and its size must match: 6 dims need 3 elements, but this
  // one holds 4.
  const Case cases[] = {
      {1, 8, 8, false, "", {1, 1, 1, 1}},
      {1, 0, 8, false, "", {big, big, big, big}},
      {1, 4, 8, false, "", {1, 1, big, big}},
      {1, 3, 8, false, "fwd_invalid: proportional rope rotates 3 of 8 dims", {}},
      {1, 10, 8, false, "fwd_invalid: proportional rope rotates 10 of 8 dims", {}},
      {1, 8, 8, true, "fwd_invalid: a rope with both a freq_factors tensor and a proportional schedule", {}},
      {0, 0, 8, true, "", {1, 2, 3, 4}},
      {0, 0, 6, true, "small_shape: rope.freqs holds 16 B, not 3 bf16 / f32 elements", {}},
      {0, 0, 8, false, "", {}},
  };
  for (const auto& c : cases) {
    mc::kernels::RopeSettings s{c.kind, c.rotated, c.tensor ? std::optional<std::string>("rope.freqs") : std::nullopt, c.dims,
                       10000.0f};
    auto got = mc::kernels::rope_proportional_check(reader, s);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    if (c.factors.empty()) {
      EXPECT_FALSE(got.value().has_value());
    } else {
      EXPECT_EQ(*got.value(), c.factors);
    }
  }
  // rotated = dims rotates like a plain rope.
  std::vector<float> a(8), b(8);
  mc::kernels::rope_table(9, 8, std::optional<std::vector<float>>(std::vector<float>{1, 1, 1, 1}), a, 10000.0f);
  mc::kernels::rope_table(9, 8, std::nullopt, b, 10000.0f);
  EXPECT_EQ(a, b);
}

TEST(RowPrepTest, HeadNormsRopeAndValueNorm) {
  mc::kernels::QkPrep p;
  // Two query heads share one key and value head, so q carries 8 floats while k and v carry 4.
  p.heads = 2;
  p.kv_heads = 1;
  p.head_dim = 4;
  p.rope = {mc::kernels::kRopePlain, 0, std::nullopt, 4, 10000.0f};
  const std::vector<uint32_t> pos = {0, 3};
  p.positions = pos;
  p.q_weight = std::vector<float>{1, 2, 3, 4};
  p.k_weight = std::vector<float>{2, 2, 2, 2};
  p.v_norm = {mc::kernels::kHeadNormNoWeight, 1e-6f, 0};
  const std::vector<float> q0 = {1, 2, 3, 4, 0.5f, -1, 2, 0}, k0 = {3, 0, 4, 0}, v0 = {3, 0, 4, 0};
  auto norm = [](std::vector<float> x, const std::vector<float>& w, uint8_t no_weight, float off) {
    return mc::kernels::rms_norm_row({no_weight, 1e-6f, off}, x, w);
  };
  struct Case {
    uint8_t kind;
    bool weights;
  };
  // Kinds 0 and 1 change the queries when a query weight is present; kind 2, or a missing weight,
  // must leave them as they were.
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{0, false}}) {
    p.qk_norm = {c.kind, 1e-6f, 1.0f};
    auto saved_q = p.q_weight;
    if (!c.weights) p.q_weight.reset();
    std::vector<float> q = q0, k = k0, v = v0;
    mc::kernels::RowTriple t{&q, &k, &v};
    mc::kernels::qk_norm_rope_row(p, t, 0);  // position 0: no rotation
    std::vector<float> want = q0;
    if (c.kind != 2 && c.weights) {
      for (int h = 0; h < 2; ++h) {
        auto y = norm({q0.begin() + 4 * h, q0.begin() + 4 * h + 4}, *saved_q, c.kind == 1, 1.0f);
        std::copy(y.begin(), y.end(), want.begin() + 4 * h);
      }
    }
    EXPECT_EQ(q, want) << int(c.kind) << c.weights;
    // The value head is scaled by its inverse RMS, without weight.
    const float sc = 1.0f / std::sqrt(1e-6f + 25.0f / 4.0f);
    EXPECT_EQ(v, (std::vector<float>{3 * sc, 0, 4 * sc, 0}));
    p.q_weight = saved_q;
  }
  // Position 3 rotates pairs (0, 2) and (1, 3) of each head.
  p.qk_norm = {mc::kernels::kHeadNormAbsent, 0, 0};
  std::vector<float> q = q0, k = k0, v = v0, table(4);
  mc::kernels::rope_table(3, 4, std::nullopt, table, 10000.0f);
  mc::kernels::RowTriple t{&q, &k, &v};
  // The last argument indexes positions, so row 1 is rotated by position 3. The table reads {cos0,
  // cos1, sin0, sin1}, which is why q[0] and q[2] turn by entries 0 and 2.
  mc::kernels::qk_norm_rope_row(p, t, 1);
  EXPECT_EQ(q[0], table[0] * 1.0f - table[2] * 3.0f);
  EXPECT_EQ(q[2], table[0] * 3.0f + table[2] * 1.0f);
  EXPECT_EQ(k[1], table[1] * 0.0f - table[3] * 0.0f);
  EXPECT_EQ(k[0], table[0] * 3.0f - table[2] * 4.0f);
  // No key row: only the queries change; a rope wider than a head panics.
  std::vector<float> empty;
  q = q0;
  mc::kernels::RowTriple qonly{&q, &empty, nullptr};
  mc::kernels::qk_norm_rope_row(p, qonly, 1);
  EXPECT_TRUE(empty.empty());
  p.rope.dims = 6;
  EXPECT_NE(panic_text([&] { mc::kernels::qk_norm_rope_row(p, qonly, 1); }), "");
  p.rope.dims = 4;
  // Two heads of four need 8 query floats, so 7 must panic, and so must row 2 when only two
  // positions are given.
  std::vector<float> short_q(7);
  mc::kernels::RowTriple bad{&short_q, nullptr, nullptr};
  EXPECT_NE(panic_text([&] { mc::kernels::qk_norm_rope_row(p, bad, 0); }), "");
  EXPECT_NE(panic_text([&] { mc::kernels::qk_norm_rope_row(p, qonly, 2); }), "");
}

TEST(RowPrepTest, GateSplitAndResidualMix) {
  // Each head stores its two query values and then its two gate values, so the split has to gather
  // from both heads for each side.
  const std::vector<float> fused = {1, 2, 10, 20, 3, 4, 30, 40};
  auto [q, g] = mc::kernels::q_gate_split_row(fused, 2, 2);
  EXPECT_EQ(q, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(g, (std::vector<float>{10, 20, 30, 40}));
  EXPECT_NE(panic_text([&] { mc::kernels::q_gate_split_row(std::span<const float>(fused).first(7), 2, 2); }), "");
  for (uint64_t w : {1, 3, 16}) {
    moe_compute_test::ThreadFan fan(w);
    auto split = mc::kernels::q_gate_split_job(fan, {fused, fused, fused}, 2, 2);
    ASSERT_EQ(split.first.size(), 3u);
    EXPECT_EQ(split.second[2], g);
  }
  // No stored blocks: the row enters unchanged. Two equal candidates share
  // the weight evenly.
  const mc::spec::NormSettings s{0, 1e-6f, 0};
  const std::vector<float> row = {1, -2, 3}, w = {1, 1, 1}, proj = {0.5f, 0.5f, 0.5f};
  EXPECT_EQ(mc::kernels::attn_res_row(s, row, {}, w, proj), row);
  const auto mixed = mc::kernels::norm_project_rows(s, row, {row}, w, proj);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mixed[i], row[i] * 0.5f + row[i] * 0.5f);
  // A strongly agreeing block takes nearly all the weight.
  const std::vector<float> block = {100, 100, 100};
  const auto m2 = mc::kernels::norm_project_rows(s, row, {block}, w, std::vector<float>{10, 10, 10});
  // With weights that sum to one, a result within 1e-3 of 100 leaves the row's own 1 at most about
  // 1e-5 of the weight.
  EXPECT_NEAR(m2[0], 100.0f, 1e-3f);
}

TEST(RowPrepTest, RowMapsGiveTheSameRowsInlineAndOnTheFan) {
  // The threshold needs an installed Fan; in this test's own process that is
  // a plain thread Fan.
  static moe_compute_test::ThreadFan installed(3);
  mc::kernels::fan::install(installed);
  const uint64_t grain = mc::kernels::fan::fan_grain();
  std::mt19937 g(4);
  std::uniform_real_distribution<float> d(-1, 1);
  mc::kernels::fan::F32Rows rows(6, std::vector<float>(8));
  for (auto& r : rows)
    for (auto& x : r) x = d(g);
  const std::vector<float> w(8, 1.5f), proj(8, 0.25f);
  const mc::spec::NormSettings s{0, 1e-6f, 0};
  // The block lists cover only the first three rows, and row 1 has an empty one. Rows 1, 3, 4 and
  // 5 thus have nothing to mix and come back unchanged.
  std::vector<mc::kernels::fan::F32Rows> blocks = {{rows[1], rows[2]}, {}, {rows[0]}};
  moe_compute_test::ThreadFan fan(16);
  // Small work runs inline, a hidden size past the grain on the Fan: the
  // same rows either way.
  for (uint64_t hidden : {uint64_t{1}, grain + 1}) {
    const auto normed = mc::kernels::input_norm_job(fan, s, rows, w, hidden);
    const auto mixed = mc::kernels::depth_attention_job(fan, s, rows, blocks, w, proj, hidden);
    ASSERT_EQ(normed.size(), 6u);
    for (size_t r = 0; r < 6; ++r) {
      EXPECT_EQ(normed[r], mc::kernels::rms_norm_row(s, rows[r], w));
      EXPECT_EQ(mixed[r], mc::kernels::attn_res_row(s, rows[r], r < 3 ? blocks[r] : mc::kernels::fan::F32Rows{}, w, proj));
    }
    EXPECT_EQ(mixed[1], rows[1]);
  }
}
