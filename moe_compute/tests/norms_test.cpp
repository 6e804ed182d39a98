/*
 * Compares the normalization, gated activation and row helpers with formulas written out in the
 * tests. Most expectations use exact float equality, so each formula repeats the kernel's order of
 * operations, and regrouping a product on either side can break a match. Length mismatches are
 * covered too: some cut the result to the shorter input, others panic.
 */
#include "moe_compute/src/kernels/norms.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/src/panic.hpp"

namespace mc = moe_compute;

namespace {

TEST(RmsNorm, FormsAgainstTheFormula) {
  const std::vector<float> x = {1.0f, -2.0f, 3.0f, 0.5f};
  const std::vector<float> w = {0.5f, 2.0f, -1.0f};
  float s = -0.0f;
  for (float v : x) s = s + v * v;
  // Epsilon sits inside the root, and the mean divides by the input's 4 values, not the weight's
  // 3. The squares sum to 14.25, so the mean is 3.5625 and r is about 0.53.
  const float r = 1.0f / std::sqrt(1e-6f + s / 4.0f);

  const auto plain = mc::kernels::rms_norm_row({0, 1e-6f, 0.0f}, x, w);
  ASSERT_EQ(plain.size(), 3u);  // the shorter weight truncates
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(plain[i], (x[i] * r) * w[i]);

  const auto offset = mc::kernels::rms_norm_row({0, 1e-6f, 1.0f}, x, w);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(offset[i], (w[i] + 1.0f) * (x[i] * r));

  // Kind 1 ignores the weight, so the result keeps all four values.
  const auto scale_only = mc::kernels::rms_norm_row({1, 1e-6f, 0.0f}, x, w);
  ASSERT_EQ(scale_only.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(scale_only[i], x[i] * r);

  EXPECT_TRUE(mc::kernels::rms_norm_row({0, 1e-6f, 0.0f}, {}, w).empty());
  EXPECT_TRUE(mc::kernels::rms_norm_row({1, 1e-6f, 0.0f}, {}, {}).empty());
  // Epsilon keeps the scale finite, near 1000, so zeros stay 0 instead of becoming NaN.
  const auto zeros = mc::kernels::rms_norm_row({1, 1e-6f, 0.0f}, std::vector<float>(3, 0.0f), {});
  EXPECT_EQ(zeros, std::vector<float>(3, 0.0f));
  // A NaN offset takes the offset form: (w + NaN) is NaN.
  EXPECT_TRUE(std::isnan(mc::kernels::rms_norm_row({0, 1e-6f, NAN}, x, w)[0]));
}

TEST(GatedAct, KindsAndLengths) {
  const std::vector<float> g = {-3.0f, -0.5f, 0.0f, 0.7f, 4.0f};
  const std::vector<float> u = {1.0f, 2.0f, -1.0f, 0.25f};
  const auto gelu = mc::kernels::gated_act_rows({0, 0, 0}, g, u);
  ASSERT_EQ(gelu.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const float inner = (((g[i] * 0.044715f) * g[i]) * g[i] + g[i]) * 0.7978846f;
    EXPECT_EQ(gelu[i], (g[i] * 0.5f) * (std::tanh(inner) + 1.0f) * u[i]);
    // The kernel uses the tanh approximation of GELU, so the exact erf form agrees only within a
    // tolerance.
    EXPECT_NEAR(gelu[i], 0.5 * g[i] * (1 + std::erf(g[i] / std::sqrt(2.0))) * u[i], 2e-3);
  }
  const auto silu = mc::kernels::gated_act_rows({1, 0, 0}, g, u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(silu[i], (g[i] / (std::exp(-g[i]) + 1.0f)) * u[i]);

  // Situ: large |g| tends to +-limit * sigmoid(g), large |u| to +-up_limit.
  const auto big = mc::kernels::gated_act_rows({2, 3.0f, 5.0f}, std::vector<float>{100.0f, -100.0f},
                                      std::vector<float>{1000.0f, -1000.0f});
  // Both tanh terms and the sigmoid saturate at 1, leaving the product of the limits, 15.
  EXPECT_FLOAT_EQ(big[0], 5.0f * 3.0f);
  // The sigmoid of -100 is practically 0 and outweighs the bounded factors.
  EXPECT_NEAR(big[1], 0.0f, 1e-30);
  const auto situ = mc::kernels::gated_act_rows({2, 3.0f, 5.0f}, g, u);
  for (size_t i = 0; i < 4; ++i) {
    const float want = (5.0f * std::tanh(u[i] / 5.0f)) * ((1.0f / (std::exp(-g[i]) + 1.0f)) * (3.0f * std::tanh(g[i] / 3.0f)));
    EXPECT_EQ(situ[i], want);
  }
  EXPECT_THROW((void)mc::kernels::gated_act_rows({7, 0, 0}, g, u), base::Panic);
}

TEST(RowHelpers, ResidualWidenAndPleCombine) {
  const std::vector<mc::kernels::Row> src = {{1, 2}, {10, 20, 30}};
  mc::kernels::Row t = {1, 1, 1};
  mc::kernels::row_residual_add(src, 0, t);
  EXPECT_EQ(t, (mc::kernels::Row{2, 3, 1}));  // the shorter source leaves the tail
  EXPECT_THROW(mc::kernels::row_residual_add(src, 2, t), base::Panic);

  const std::vector<uint8_t> bf = {0x80, 0x3F, 0x00, 0xC0, 0x01};  // 1.0, -2.0, odd byte
  // Bytes come low first: 0x80, 0x3F form 0x3F80, the upper half of the f32 bits of 1.0. The lone
  // last byte is dropped.
  EXPECT_EQ(mc::kernels::bf16_bytes_widen(bf), (mc::kernels::Row{1.0f, -2.0f}));

  const std::vector<float> p = {1, 2, 3, 4, 5, 6};
  const std::vector<float> nw = {1, 1, 1};
  const mc::spec::NormSettings ns{0, 1e-6f, 0.0f};
  const auto plain = mc::kernels::ple_input_combine(p, 2.0f, 2, 3, ns, nw, std::nullopt, 0.70710677f);
  // The factor 2 applies before the norm, turning the first row {1, 2, 3} into {2, 4, 6}. Without
  // the optional rows the last argument has no effect.
  const auto first = mc::kernels::rms_norm_row(ns, std::vector<float>{2, 4, 6}, nw);
  ASSERT_EQ(plain.size(), 6u);
  EXPECT_EQ(std::vector<float>(plain.begin(), plain.begin() + 3), first);
  const std::vector<float> e = {1, 1, 1, 2, 2, 2};
  const auto with = mc::kernels::ple_input_combine(p, 2.0f, 2, 3, ns, nw, std::span<const float>(e), 0.5f);
  // The optional rows are added after the norm, and the sum is then scaled.
  EXPECT_EQ(with[0], (first[0] + 1.0f) * 0.5f);
  // A norm weight shorter than the width fails the length check.
  EXPECT_THROW((void)mc::kernels::ple_input_combine(p, 1.0f, 2, 3, ns, std::vector<float>{1, 1}, std::nullopt, 1.0f),
               base::Panic);
  // Three rows of three need nine floats, but p holds six.
  EXPECT_THROW((void)mc::kernels::ple_input_combine(p, 1.0f, 3, 3, ns, nw, std::nullopt, 1.0f), base::Panic);
}

}  // namespace
