#include "moe_compute/src/kernels/gemm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "compute_base/tests/e4_writer.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
using moe_compute_test::ThreadFan;

namespace {

float widen(uint16_t b) {
  const uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

struct Problem {
  uint64_t n, k, m;
  std::vector<uint16_t> w;  // n x k bf16
  std::vector<std::vector<float>> x;

  Problem(uint64_t n_, uint64_t k_, uint64_t m_, uint32_t seed) : n(n_), k(k_), m(m_), w(n_ * k_), x(m_) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto& v : w) {
      const float f = d(rng);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      v = static_cast<uint16_t>(bits >> 16);
    }
    // Rows one longer than K: values past K are ignored.
    for (auto& row : x) {
      row.resize(k + 1);
      for (auto& v : row) v = d(rng);
    }
  }
  // exact: K values a row, as the staged form wants them.
  mc::kernels::ActRows rows(bool exact = false) const {
    mc::kernels::ActRows r;
    for (const auto& row : x) r.emplace_back(row.data(), exact ? k : row.size());
    return r;
  }
  std::span<const uint8_t> bytes() const { return {reinterpret_cast<const uint8_t*>(w.data()), w.size() * 2}; }

  // Each output one fused dot product in index order from +0.
  mc::kernels::F32Rows fma_reference() const {
    mc::kernels::F32Rows out(m, std::vector<float>(n));
    for (uint64_t r = 0; r < m; ++r)
      for (uint64_t c = 0; c < n; ++c) {
        float acc = 0.0f;
        for (uint64_t i = 0; i < k; ++i) acc = std::fma(widen(w[c * k + i]), x[r][i], acc);
        out[r][c] = acc;
      }
    return out;
  }
  void expect_near_double(const mc::kernels::F32Rows& got) const {
    ASSERT_EQ(got.size(), m);
    for (uint64_t r = 0; r < m; ++r) {
      ASSERT_EQ(got[r].size(), n);
      for (uint64_t c = 0; c < n; ++c) {
        double s = 0, mag = 0;
        for (uint64_t i = 0; i < k; ++i) {
          s += static_cast<double>(widen(w[c * k + i])) * x[r][i];
          mag += std::fabs(static_cast<double>(widen(w[c * k + i])) * x[r][i]);
        }
        ASSERT_NEAR(got[r][c], s, 1e-6 * (mag + 1) * static_cast<double>(k + 1)) << r << "," << c;
      }
    }
  }
};

// A staged weight that hands out stored bf16 rows: the staged fallback's
// blocks and assembly are what is tested.
struct CopyStaged final : mc::kernels::StagedWeight {
  const Problem* p;
  explicit CopyStaged(const Problem* q) : p(q) {}
  uint64_t rows() const override { return p->n; }
  uint64_t in_dim() const override { return p->k; }
  void stage(uint64_t first, uint64_t end, uint8_t* out, uint64_t cap) const override {
    if ((end - first) * 2 * p->k > cap) throw std::runtime_error("stage past capacity");
    std::memcpy(out, p->w.data() + first * p->k, (end - first) * 2 * p->k);
  }
  std::string name() const override { return "copy"; }
  std::optional<base::Result<mc::kernels::F32Rows>> try_gemm(uint64_t, uint64_t, const mc::kernels::ActRows&, uint64_t) const override {
    return std::nullopt;
  }
};

struct Operands {
  std::vector<uint8_t> strided;  // rows at stride 2K + 6
  std::vector<std::vector<uint8_t>> run_bytes;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<mc::kernels::GemmOperand> ops;
  std::vector<std::string> names;
};

// Every form over the same values.
Operands all_forms(const Problem& p) {
  Operands o;
  const uint64_t rb = 2 * p.k, stride = rb + 6;
  o.ops.push_back(mc::kernels::FlatOperand{p.bytes()});
  o.names.push_back("flat");
  o.strided.assign(p.n * stride, 0xEE);
  for (uint64_t r = 0; r < p.n; ++r) std::memcpy(o.strided.data() + r * stride, p.w.data() + r * p.k, rb);
  o.ops.push_back(mc::kernels::GridOperand{p.n, rb, stride, std::span<const uint8_t>(o.strided.data(), (p.n - 1) * stride + rb)});
  o.names.push_back("grid");
  o.ops.push_back(mc::kernels::StagedOperand{std::make_shared<CopyStaged>(&p)});
  o.names.push_back("staged");
  // Runs of 3, then 7, then the rest (and an empty run in between).
  mc::kernels::RunsOperand runs{p.n, rb, stride, {}};
  const std::vector<uint64_t> cuts = {0, std::min<uint64_t>(3, p.n), std::min<uint64_t>(3, p.n),
                                      std::min<uint64_t>(10, p.n), p.n};
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    std::vector<uint8_t> b((cuts[i + 1] - cuts[i]) * stride, 0xDD);
    for (uint64_t r = cuts[i]; r < cuts[i + 1]; ++r)
      std::memcpy(b.data() + (r - cuts[i]) * stride, p.w.data() + r * p.k, rb);
    o.run_bytes.push_back(std::move(b));
  }
  for (size_t i = 0; i + 1 < cuts.size(); ++i)
    runs.runs.push_back({o.run_bytes[i], cuts[i], cuts[i + 1] - cuts[i]});
  o.ops.emplace_back(std::in_place_type<mc::kernels::RunsOperand>, std::move(runs));
  o.names.push_back("runs");
  // Two K-blocked frames with patches; the second view skips its first row
  // of padding.
  const uint64_t half = p.n / 2;
  std::vector<uint16_t> top(p.w.begin(), p.w.begin() + half * p.k);
  std::vector<uint16_t> bottom(p.k, 0x3F80);
  bottom.insert(bottom.end(), p.w.begin() + half * p.k, p.w.end());
  const uint16_t width = p.k > 128 ? 128 : 0;
  o.frames.push_back(moe_compute_test::e4_frame_write(top, half, p.k, width, 2, 12));
  o.frames.push_back(moe_compute_test::e4_frame_write(bottom, p.n - half + 1, p.k, 0, 1, 12));
  mc::kernels::Bf16e4Operand e4{p.n, p.k, {}};
  e4.entries.push_back({o.frames[0], width, 0, half});
  e4.entries.push_back({o.frames[1], 0, 1, p.n - half + 1});
  o.ops.emplace_back(std::in_place_type<mc::kernels::Bf16e4Operand>, std::move(e4));
  o.names.push_back("bf16e4");
  return o;
}

TEST(GridGemm, EveryFormMatchesTheSequentialFmaAtEveryPartsAndWidth) {
  for (auto [n, k, m] : std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{{37, 300, 5}, {64, 256, 1}, {21, 7, 9}}) {
    const Problem p(n, k, m, static_cast<uint32_t>(n * 31 + k));
    const auto ref = p.fma_reference();
    p.expect_near_double(ref);
    const Operands o = all_forms(p);
    for (uint64_t width : moe_compute_test::test_widths()) {
      ThreadFan fan(width);
      for (uint64_t parts : {0, 1, 4, 16}) {
        for (size_t f = 0; f < o.ops.size(); ++f) {
          auto got = mc::kernels::grid_gemm(fan, o.ops[f], n, k, p.rows(o.names[f] == "staged"), parts);
          ASSERT_TRUE(got.ok()) << o.names[f] << ": " << got.error();
          ASSERT_EQ(got.value(), ref) << o.names[f] << " n " << n << " k " << k << " width " << width << " parts "
                                      << parts;
        }
      }
    }
  }
}

// The portable std::fma form and the vector form give the same bits.
TEST(GridGemm, PortableAndVectorFmaAgree) {
  const Problem p(45, 133, 6, 77);
  const auto ref = p.fma_reference();
  ThreadFan fan(2);
  for (bool vec : {false, true}) {
    mc::kernels::gemm_tile::set_vector_fma(vec);
    auto got = mc::kernels::grid_gemm(fan, mc::kernels::FlatOperand{p.bytes()}, p.n, p.k, p.rows(), 3);
    EXPECT_EQ(got.value(), ref) << "vector " << vec;
  }
  mc::kernels::gemm_tile::set_vector_fma(true);
}

// Few rows take the pass that keeps widened blocks in registers, more rows
// the buffered one: both equal the sequential fused dot product at every
// seam of column groups (8, 16, 32 wide) and index blocks (8 long), short
// tails of each and the single row.
TEST(GridGemm, FewRowsAndManyRowsMatchTheSequentialFmaAtEverySeam) {
  ThreadFan fan(3);
  for (uint64_t m : {1, 2, 3, 4, 5, 8}) {
    for (uint64_t n : {1, 7, 8, 9, 16, 31, 32, 33, 47, 70}) {
      for (uint64_t k : {1, 7, 8, 9, 64, 131}) {
        const Problem p(n, k, m, static_cast<uint32_t>(m * 1000 + n * 10 + k));
        const auto ref = p.fma_reference();
        for (uint64_t parts : {1, 3}) {
          auto got = mc::kernels::grid_gemm(fan, mc::kernels::FlatOperand{p.bytes()}, n, k, p.rows(), parts);
          ASSERT_TRUE(got.ok()) << got.error();
          ASSERT_EQ(got.value(), ref) << "m " << m << " n " << n << " k " << k << " parts " << parts;
        }
      }
    }
  }
}

// Values whose products cancel and round at every step, and signed zeros:
// the few-row pass must round exactly where the sequential sum does.
TEST(GridGemm, FewRowsRoundLikeTheSequentialSumOnCancellingValues) {
  Problem p(40, 67, 2, 9);
  for (uint64_t i = 0; i < p.w.size(); ++i) {
    const uint16_t pick[] = {0x3F80, 0xBF80, 0x0000, 0x8000, 0x4B80, 0xCB80, 0x3401, 0xB401};
    p.w[i] = pick[(i * 7 + i / 67) % 8];
  }
  for (auto& row : p.x)
    for (uint64_t i = 0; i < row.size(); ++i) row[i] = (i % 3 == 0) ? -0.0f : (i % 2 ? 1e-7f : 3.0f);
  const auto ref = p.fma_reference();
  ThreadFan fan(2);
  for (bool vec : {true, false}) {
    mc::kernels::gemm_tile::set_vector_fma(vec);
    auto got = mc::kernels::grid_gemm(fan, mc::kernels::FlatOperand{p.bytes()}, p.n, p.k, p.rows(), 2);
    ASSERT_TRUE(got.ok()) << got.error();
    for (uint64_t r = 0; r < p.m; ++r)
      for (uint64_t c = 0; c < p.n; ++c) {
        uint32_t a, b;
        std::memcpy(&a, &got.value()[r][c], 4);
        std::memcpy(&b, &ref[r][c], 4);
        ASSERT_EQ(a, b) << "vector " << vec << " row " << r << " col " << c;
      }
  }
  mc::kernels::gemm_tile::set_vector_fma(true);
}

TEST(GridGemm, ShapeRefusalsAndEmptyShapes) {
  ThreadFan fan(2);
  const Problem p(4, 8, 2, 1);
  std::vector<uint8_t> longer(p.bytes().begin(), p.bytes().end());
  longer.resize(longer.size() + 2);
  auto flat = mc::kernels::grid_gemm(fan, mc::kernels::FlatOperand{longer}, 4, 8, p.rows(), 1);
  EXPECT_EQ(flat.error(), "view_shape: flat 66 B, expected [4 x 8] bf16");
  auto grid = mc::kernels::grid_gemm(fan, mc::kernels::GridOperand{4, 14, 16, p.bytes()}, 4, 8, p.rows(), 1);
  EXPECT_EQ(grid.error(), "view_shape: grid [4 x 14 B], expected [4 x 16 B]");
  const mc::kernels::GemmOperand runs_op(std::in_place_type<mc::kernels::RunsOperand>, mc::kernels::RunsOperand{5, 16, 16, {}});
  auto runs = mc::kernels::grid_gemm(fan, runs_op, 4, 8, p.rows(), 1);
  EXPECT_EQ(runs.error(), "view_shape: runs [5 x 16 B], expected [4 x 16 B]");
  const mc::kernels::GemmOperand e4_op(std::in_place_type<mc::kernels::Bf16e4Operand>, mc::kernels::Bf16e4Operand{4, 9, {}});
  auto e4 = mc::kernels::grid_gemm(fan, e4_op, 4, 8, p.rows(), 1);
  EXPECT_EQ(e4.error(), "view_shape: bf16e4 [4 x 9], expected [4 x 8]");
  const mc::kernels::StagedOperand staged{std::make_shared<CopyStaged>(&p)};
  EXPECT_EQ(mc::kernels::grid_gemm(fan, staged, 5, 8, p.rows(), 1).error(), "view_shape: staged copy [4 x 8], expected [5 x 8]");
  // Staged rows must hold exactly K values (these hold K + 1).
  EXPECT_EQ(mc::kernels::grid_gemm(fan, staged, 4, 8, p.rows(), 1).error(),
            "view_shape: an activation row of 9 for a staged copy in_dim 8");
  // M = 0: no rows; N = 0: M empty rows.
  EXPECT_TRUE(mc::kernels::grid_gemm(fan, mc::kernels::FlatOperand{p.bytes()}, 4, 8, {}, 3).value().empty());
  auto none = mc::kernels::grid_gemm(fan, mc::kernels::FlatOperand{{}}, 0, 8, p.rows(), 3);
  ASSERT_EQ(none.value().size(), 2u);
  EXPECT_TRUE(none.value()[0].empty());
}

TEST(GridGemm, Bf16e4SegmentFailureNamesRunAndRows) {
  ThreadFan fan(2);
  const Problem p(8, 16, 1, 2);
  std::vector<uint8_t> frame = moe_compute_test::e4_frame_write(p.w, 8, 16, 0, 1);
  frame.resize(200);  // cut short
  const mc::kernels::GemmOperand e4(std::in_place_type<mc::kernels::Bf16e4Operand>, mc::kernels::Bf16e4Operand{8, 16, {{frame, 0, 0, 8}}});
  EXPECT_EQ(mc::kernels::grid_gemm(fan, e4, 8, 16, p.rows(), 1).error(),
            "e4_gemm: run 0 rows [0, 8): bf16e4_run_short: 200 B, the frame needs 1600");
}

TEST(GridGemm, BlockSizes) {
  EXPECT_EQ(mc::kernels::f32_widen_row_block(65536), 1u);
  EXPECT_EQ(mc::kernels::f32_widen_row_block(1024), 64u);
  EXPECT_EQ(mc::kernels::f32_widen_row_block(0), 65536u);
  EXPECT_EQ(mc::kernels::staged_block_rows(1024), 128u);
  EXPECT_EQ(mc::kernels::staged_block_rows(200000), 4u);
  EXPECT_EQ(mc::kernels::staged_block_rows(30000), 4u);
}

// A product is cut into bands of output rows by its width and the parts
// asked for: narrow, a few bands a part, many a part. Each cut gives every
// output row to one band, in order, of whole 8-row blocks but the last, and
// answers the sequential fused dot product whatever the cut.
TEST(GridGemm, BandsCutAtEveryWidthAnswerTheSequentialFma) {
  struct Case {
    uint64_t n, k, m, parts;
  };
  const Case cases[] = {
      {7, 9, 1, 4},      // fewer rows than parts
      {80, 24, 1, 3},    // one band a part
      {100, 24, 1, 3},   // a few a part, 8-row bands
      {200, 24, 2, 3},
      {520, 17, 1, 2},   // many a part, 8-row bands
      {2100, 40, 1, 2},  // many a part, 32-row bands, a short last
      {4096, 16, 3, 15},
      {1024, 33, 4, 15},
      {3000, 8, 1, 1},   // one part: one band
  };
  ThreadFan fan(4);
  for (const Case& c : cases) {
    const uint64_t band = mc::kernels::f32_widen_band(c.n, c.parts);
    const uint64_t bands = (c.n + band - 1) / band;
    EXPECT_TRUE(band == c.n || band % 8 == 0) << "n " << c.n << " parts " << c.parts << " band " << band;
    EXPECT_LE(bands, 8 * std::max<uint64_t>(c.parts, 1)) << "n " << c.n << " parts " << c.parts;
    if (c.n >= 32 * c.parts && c.parts > 1) {
      EXPECT_GE(bands, c.parts) << "n " << c.n << " parts " << c.parts;
    }
    const Problem p(c.n, c.k, c.m, static_cast<uint32_t>(c.n + 7 * c.k + c.parts));
    auto got = mc::kernels::grid_gemm(fan, mc::kernels::FlatOperand{p.bytes()}, c.n, c.k, p.rows(), c.parts);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got.value(), p.fma_reference()) << "n " << c.n << " k " << c.k << " m " << c.m << " parts " << c.parts;
  }
}

TEST(GridGemm, KernelCountersCountEveryCall) {
  ThreadFan fan(2);
  const Problem p(40, 8, 65, 4);  // K = 8: one block of 8192 rows, so one kernel call
  auto& kc = mc::kernels::KernelCounters::instance();
  const uint64_t widen = kc.kernel_f32widen_calls.load(), staged = kc.mx_stage_scalar_calls.load();
  (void)mc::kernels::grid_gemm(fan, mc::kernels::FlatOperand{p.bytes()}, 40, 8, p.rows(), 4);
  EXPECT_EQ(kc.kernel_f32widen_calls.load(), widen + 1);
  const mc::kernels::GemmOperand staged_op(std::in_place_type<mc::kernels::StagedOperand>, mc::kernels::StagedOperand{std::make_shared<CopyStaged>(&p)});
  (void)mc::kernels::grid_gemm(fan, staged_op, 40, 8, p.rows(true), 1);
  EXPECT_EQ(kc.mx_stage_scalar_calls.load(), staged + 1);
  EXPECT_EQ(kc.kernel_tile_calls.load(), 0u);
  const auto report = kc.report();
  ASSERT_EQ(report.size(), 8u);
  EXPECT_EQ(report[1].first, "kernel_f32widen_calls");
  EXPECT_EQ(report.back(), (std::pair<std::string, uint64_t>{"kernel_tile: tile-fma/kc1024", 1}));
}

TEST(GridGemm, JobPanicReachesTheCaller) {
  ThreadFan fan(3);
  const Problem p(4, 8, 1, 3);
  // A weight slice too short for its rows is a bounds fault, never a read past it.
  EXPECT_THROW((void)mc::kernels::f32_widen_gemm(fan, p.bytes().subspan(0, 60), 4, 8, 16, p.rows(), 2), mc::kernels::PanicError);
}

}  // namespace
