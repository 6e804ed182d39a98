// Hyper-connection read and write: the shape refusals before any tensor is
// read, the reads a call makes, and the arithmetic against doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "moe_compute/src/forward/hyper.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"
#include "moe_compute/tests/forward_model_fixture.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
namespace fw = moe_compute::forward;
using fwd_test::Model;
using fwd_test::Vec;

// The shape checks run first with bad sizes, then one read with good ones is compared channel by
// channel, and last the write is checked where its result is known exactly.
TEST(ForwardHyper, RefusalsReadsAndArithmetic) {
  static moe_compute_test::ThreadFan fan(2);
  mc::kernels::fan::install(fan);
  constexpr uint64_t S = 2, H = 8, R = 3;
  Model m(4);
  const std::string p = "h.";
  m.add(p + "hc_norm.weight", 1, S * H, 0.2, 1.0);
  m.add(p + "input_mix_weight_down.weight", R, S * H, 0.5);
  m.add(p + "input_mix_weight_up.weight", S * H, R, 0.5);
  auto views = mc::kernels::grid_views_check(m.views());
  ASSERT_TRUE(views.ok());
  mc::kernels::GridCells reader(views.value());
  const mc::spec::HyperSpec hs{S, R, 1e-6f};
  fw::Rows rows = {{}, {}};
  // The row's index is added to the sine's argument, so the two rows differ and a mix-up between
  // them would show in the comparison.
  for (auto& r : rows) {
    for (uint64_t i = 0; i < S * H; ++i) r.push_back(std::sin(0.7f * static_cast<float>(i + 1) + static_cast<float>(&r - rows.data())));
  }
  // The spec is refused even though no rows are passed, so this check comes before the early
  // return that the next call relies on.
  EXPECT_EQ(fw::hyper_read(fan, {0, R, 1e-6f}, H, p, true, {}, reader).error(), "hyper_spec: 0 streams, lowrank 3");
  EXPECT_TRUE(fw::hyper_read(fan, hs, H, "absent.", true, {}, reader).ok());  // no rows: nothing is read
  fw::Rows bad = {std::vector<float>(S * H + 1, 1.0f)};
  EXPECT_EQ(fw::hyper_read(fan, hs, H, p, true, bad, reader).error(),
            "hyper_shape: a row holds 17 floats, 2 streams x 8 = 16 expected");
  // Without injections the inject weight is never read (the reader has none).
  auto got = fw::hyper_read(fan, hs, H, p, false, rows, reader);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got.value().injections.empty());
  EXPECT_EQ(fw::hyper_read(fan, hs, H, p, true, rows, reader).error(), "grid_missing: h.block_inject_weight.weight");
  for (size_t r = 0; r < rows.size(); ++r) {
    Vec xn;
    // Each stream is normed on its own, with its own 8 floats of the 16-float weight; a single
    // norm over the whole row would give other values.
    for (uint64_t s = 0; s < S; ++s) {
      const Vec x(rows[r].begin() + s * H, rows[r].begin() + (s + 1) * H);
      fwd_test::Tensor w;
      w.v.assign(m["h.hc_norm.weight"].v.begin() + s * H, m["h.hc_norm.weight"].v.begin() + (s + 1) * H);
      const Vec y = fwd_test::rms(x, &w, 1e-6, 1.0);
      xn.insert(xn.end(), y.begin(), y.end());
    }
    Vec d = fwd_test::matvec(m["h.input_mix_weight_down.weight"], xn);
    // SiLU of v / S, written out as x times sigmoid(x), so the division by the stream count comes
    // before the nonlinearity.
    for (double& v : d) v = (v / S) / (1 + std::exp(-v / S));
    const Vec g = fwd_test::matvec(m["h.input_mix_weight_up.weight"], d);
    for (uint64_t k = 0; k < H; ++k) {
      double b = 0;
      for (uint64_t s = 0; s < S; ++s) b += 1 / (1 + std::exp(-g[s * H + k])) * xn[s * H + k];
      EXPECT_NEAR(got.value().blocks[r][k], b / S, 1e-5) << r << " " << k;
    }
  }
  EXPECT_EQ(fw::hyper_write(fan, S, H, rows, {{}, {}, {}}, {{}, {}}).error(),
            "hyper_shape: 2 stream rows, 3 block rows, 2 injections");
  // With every injection at 0 the write adds 3.0 * 0 to each float, so the rows must come back
  // exactly equal and need no tolerance.
  const fw::Rows blocks(2, std::vector<float>(H, 3.0f));
  const fw::Rows zero(2, std::vector<float>(S, 0.0f));
  auto same = fw::hyper_write(fan, S, H, rows, blocks, zero);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value(), rows);
}
