/*
 * Checks the matrix-vector kernels from the bottom up: decoding of halves and quantized blocks,
 * bands of rows, then dispatch and grouped products over Flat and Cells views. Expected values
 * come from small blocks worked by hand or from a double-precision sum. Where two paths must
 * agree, results are compared bit for bit. Random inputs use fixed seeds, so a failure can be
 * repeated. Dispatch hands its jobs to the process-wide Fan, so the tests that dispatch install it
 * first, and some then read the size of its last batch.
 */
#include "moe_compute/src/kernels/gemv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "moe_compute/src/gemma/gemma_cells.hpp"
#include "moe_compute/src/kernels/gemm_tile.hpp"
#include "moe_compute/tests/gemma_cell_builder.hpp"
#include "moe_compute/tests/gemma_test_fan.hpp"

namespace mc = moe_compute;
namespace g = moe_compute::gemma;
using gemma_test::panic_text;

namespace {

// Comparing representations tells -0 from 0 and lets a NaN match itself, neither of which == on
// floats would do.
uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(GemmaKernels, HalfTable) {
  // The edges of the format: 0x0001 is the smallest subnormal, 2^-24, 0x03FF the largest one, and
  // 0x7BFF the largest finite value, 65504. Both NaN inputs must come out as the plain quiet NaN
  // with their sign kept and their payload dropped.
  const struct {
    uint16_t h;
    uint32_t bits;
  } cases[] = {{0x3C00, 0x3F800000}, {0x0001, 0x33800000}, {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000},
               {0x8000, 0x80000000}, {0x3800, 0x3F000000}, {0x7E01, 0x7FC00000}, {0xFC01, 0xFFC00000},
               {0x03FF, bits_of(1023.0f / 16777216.0f)}, {0x7BFF, bits_of(65504.0f)}};
  for (const auto& c : cases) EXPECT_EQ(bits_of(mc::kernels::half_to_f32(c.h)), c.bits) << std::hex << c.h;
}

TEST(GemmaKernels, Q6KBlocks) {
  std::vector<uint8_t> block(210, 0);
  std::vector<float> out(256, 1.0f);
  mc::kernels::q6k_block_decode(block.data(), out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);  // scale 0 times (0 - 32): a zero of either sign
  // d = 1.0, every scale 1: codes 32 decode to 0, codes 0 to -32.
  block[208] = 0x00;
  // Bytes 208 and 209 are d as a little-endian half, 0x3C00 = 1.0. Bytes 192 to 207 are the
  // sixteen scales, and 128 to 191 hold the upper two bits of the codes.
  block[209] = 0x3C;
  for (int i = 192; i < 208; ++i) block[i] = 1;
  // 0xAA is four pairs of binary 10. Each pair gives 2 << 4 = 32 on top of a low nibble of 0, so
  // every code is 32 and cancels the offset.
  for (int i = 128; i < 192; ++i) block[i] = 0xAA;
  mc::kernels::q6k_block_decode(block.data(), out.data());
  for (float v : out) EXPECT_EQ(v, 0.0f);
  for (int i = 128; i < 192; ++i) block[i] = 0;
  mc::kernels::q6k_block_decode(block.data(), out.data());
  for (float v : out) EXPECT_EQ(v, -32.0f);
  // Scale 3 on the values 32..47 of the first half only (scales[2]).
  block[194] = 3;
  mc::kernels::q6k_block_decode(block.data(), out.data());
  // Values 31 and 48 border the changed group and must keep -32, while the group itself gives 3 *
  // -32 = -96. This pins one scale to exactly sixteen values.
  EXPECT_EQ(out[31], -32.0f);
  EXPECT_EQ(out[32], -96.0f);
  EXPECT_EQ(out[47], -96.0f);
  EXPECT_EQ(out[48], -32.0f);
}

TEST(GemmaKernels, Q4_0Rows) {
  // One block: d = 0.5, qs[0] = 0x9F; every other nibble 8 (value 0).
  std::vector<uint8_t> m(18, 0x88);
  // Little-endian 0x3800 is 0.5. The low nibble of 0x9F is value 0, (15 - 8) * 0.5 = 3.5, and the
  // high nibble is value 16, (9 - 8) * 0.5 = 0.5.
  m[0] = 0x00;
  m[1] = 0x38;
  m[2] = 0x9F;
  for (const auto& [k, want] : std::vector<std::pair<int, float>>{{0, 3.5f}, {16, 0.5f}, {1, 0.0f}}) {
    std::vector<float> x(32, 0.0f);
    // A single 1 in x makes the dot product return column k alone.
    x[k] = 1.0f;
    // Starts at a value no case expects, so a kernel that writes nothing fails even where 0 is
    // wanted.
    float out = -1;
    mc::kernels::band_q4_0(m, 1, 0, 1, x, &out);
    EXPECT_EQ(out, want) << k;
  }
}

TEST(GemmaKernels, BandsPastTheMatrixOrInputAbort) {
  // Three rows of eight bf16 values, 48 B. The band of two rows from row 2 reaches row 3, which
  // would need bytes 48 to 63.
  std::vector<uint8_t> m(3 * 8 * 2, 0);
  std::vector<float> x(8, 1.0f), out(4);
  EXPECT_EQ(panic_text([&] { mc::kernels::band_bf16(m, 8, 2, 2, x, out.data()); }),
            "bf16 rows: row 3 of 16 B passes a matrix of 48 B");
  // The same 48 B read as f32 have rows of 32 B, so row 1 would end at byte 64.
  EXPECT_NE(panic_text([&] { mc::kernels::band_f32(m, 8, 1, 1, x, out.data()); }), "<no panic>");
  // One byte short of a 210 B block.
  EXPECT_NE(panic_text([&] { mc::kernels::band_q6k(std::vector<uint8_t>(209), 256, 0, 1, std::vector<float>(256), out.data()); }),
            "<no panic>");
  // Here the matrix is large enough and the input is one value short of the eight columns.
  EXPECT_NE(panic_text([&] { mc::kernels::band_bf16(m, 8, 0, 1, std::vector<float>(7), out.data()); }), "<no panic>");
}

// Random bf16 rows and a double reference of their dot products.
struct Mat {
  // v and bytes describe the same row-major matrix, v as decoded floats and bytes as little-endian
  // bf16 pairs, so entry i of v sits at bytes 2i and 2i + 1.
  uint64_t rows, cols;
  std::vector<float> v;
  std::vector<uint8_t> bytes;
};
Mat random_mat(uint64_t rows, uint64_t cols, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  Mat m{rows, cols, std::vector<float>(rows * cols), std::vector<uint8_t>(rows * cols * 2)};
  for (uint64_t i = 0; i < rows * cols; ++i) {
    const uint16_t h = gemma_test::bf16_of(u(rng));
    // Stores the value after rounding to bf16, not the random float. Otherwise the reference would
    // differ from the kernel by the rounding of the weights.
    m.v[i] = gemma_test::bf16_value(h);
    m.bytes[2 * i] = static_cast<uint8_t>(h);
    m.bytes[2 * i + 1] = static_cast<uint8_t>(h >> 8);
  }
  return m;
}
std::vector<float> random_x(uint64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(n);
  for (float& f : x) f = u(rng);
  return x;
}
// The tolerance grows with the sum of the absolute products, not with the result: terms of
// opposite sign can cancel to almost 0 while their rounding errors remain. A failed ASSERT here
// leaves only this helper, and the calling test goes on.
void expect_near_reference(const Mat& m, const std::vector<float>& x, const std::vector<float>& got) {
  ASSERT_EQ(got.size(), m.rows);
  for (uint64_t r = 0; r < m.rows; ++r) {
    double ref = 0, mag = 0;
    for (uint64_t c = 0; c < m.cols; ++c) {
      ref += static_cast<double>(m.v[r * m.cols + c]) * x[c];
      mag += std::fabs(static_cast<double>(m.v[r * m.cols + c]) * x[c]);
    }
    ASSERT_NEAR(got[r], ref, 1e-6 * mag + 1e-30) << r;
  }
}

// The same bits over Flat and Cells views, for every Fan width, with and
// without the vector form; within a tolerance of the double reference.
TEST(GemmaKernels, DispatchFormsWidthsAndVectorFormAgree) {
  gemma_test::test_fan();
  // A cell line carries 56 B, or 28 bf16 values, and none of these widths is a multiple of 28:
  // 2816 leaves 16 over, 704 leaves 4, and 13 does not fill one line. The last line of each row is
  // therefore partly used. The 37 rows do not split evenly over three jobs either.
  for (uint64_t cols : {2816u, 704u, 13u}) {
    const Mat m = random_mat(37, cols, cols);
    const auto x = random_x(cols, 7);
    gemma_test::CellBuilder b(64, 1, 1.0f);
    gemma_test::Sub s;
    // Type 2 goes with bf16 bytes here; the F32 object in the last test uses 3.
    s.type = 2;
    s.rows = m.rows;
    s.row_bytes = cols * 2;
    s.dims = {m.rows, cols};
    s.bytes = m.bytes;
    b.add_object(10, {s});
    const auto read = b.build();
    auto reader = g::CellReader::open(read.data, read.map, read.item_bytes(), std::nullopt);
    ASSERT_TRUE(reader.ok()) << reader.error();
    auto cell = reader.value().cell(0, 0);
    ASSERT_TRUE(cell.ok());
    mc::kernels::MatrixView cells;
    cells.form = mc::kernels::MatrixView::Form::Cells;
    cells.cell = cell.value();
    mc::kernels::MatrixView flat;
    flat.flat = m.bytes;
    // Holds the answer of the first combination: vector form on, width 1, Cells. The others must
    // match its bits, so the looser check against the reference runs once per column count.
    std::vector<float> first;
    for (bool vec : {true, false}) {
      moe_compute::kernels::gemm_tile::set_vector_fma(vec);
      for (uint64_t w : {uint64_t{1}, uint64_t{3}, gemma_test::full_width()}) {
        for (const mc::kernels::MatrixView* v : {&cells, &flat}) {
          auto r = mc::kernels::gemma_dispatch(mc::kernels::Elem::Bf16, *v, m.rows, cols, x, w);
          ASSERT_TRUE(r.ok()) << r.error();
          if (first.empty()) {
            first = r.value();
            expect_near_reference(m, x, first);
          }
          // Exact bits are required because a tolerance would hide a row whose sum depends on the
          // storage form, the job split or the instruction set.
          for (uint64_t i = 0; i < m.rows; ++i) ASSERT_EQ(bits_of(r.value()[i]), bits_of(first[i])) << cols << " " << w;
        }
      }
    }
    // The switch outlives this loop, so it is set back for the tests that run later in the
    // process.
    moe_compute::kernels::gemm_tile::set_vector_fma(true);
  }
}

TEST(GemmaKernels, DispatchRefusalsAndAborts) {
  auto& fan = gemma_test::test_fan();
  const Mat m = random_mat(4, 2816, 3);
  gemma_test::CellBuilder b(64, 1, 1.0f);
  // Four rows of 2816 bf16 values, 5632 B each. The refusals below vary one property of the
  // request at a time against this view.
  gemma_test::Sub s{2, 4, 5632, {4, 2816}, m.bytes};
  b.add_object(1, {s});
  const auto read = b.build();
  auto reader = g::CellReader::open(read.data, read.map, read.item_bytes(), std::nullopt);
  ASSERT_TRUE(reader.ok());
  mc::kernels::MatrixView v;
  v.form = mc::kernels::MatrixView::Form::Cells;
  v.cell = reader.value().cell(0, 0).value();
  const auto x = random_x(2816, 1);
  // Requests that do not suit the view come back as an error value. A view or input that
  // contradicts its own sizes throws instead, and those cases go through panic_text.
  EXPECT_EQ(mc::kernels::gemma_dispatch(mc::kernels::Elem::Q4_0, v, 4, 2816, x, 2).error(),
            "cell_kernel_missing: no CELL kernel for Q4_0 (the CELL form carries bf16 and f32 runs)");
  EXPECT_EQ(mc::kernels::gemma_dispatch(mc::kernels::Elem::Bf16, v, 5, 2816, x, 2).error(),
            "cell_view_shape: the view is 4 rows x 5632 B, the gemv wants 5 rows x 5632 B (Bf16, in 2816): a "
            "transposed or foreign layout");
  // F32 doubles the row to 2816 * 4 = 11264 B, so a wrong element type shows up as a shape
  // mismatch.
  EXPECT_EQ(mc::kernels::gemma_dispatch(mc::kernels::Elem::F32, v, 4, 2816, x, 2).error(),
            "cell_view_shape: the view is 4 rows x 5632 B, the gemv wants 4 rows x 11264 B (F32, in 2816): a "
            "transposed or foreign layout");
  // Works on a copy, so the cases after it still use the intact view. 100 lines of 56 B hold 5600
  // B, less than the 5632 B of a row; 101 would be needed.
  mc::kernels::MatrixView short_lines = v;
  short_lines.cell.lines_per_row = 100;
  EXPECT_EQ(panic_text([&] { (void)mc::kernels::gemma_dispatch(mc::kernels::Elem::Bf16, short_lines, 4, 2816, x, 2); }),
            "cell view of 4 rows x 100 lines does not hold a [4 x 2816] tensor");
  EXPECT_NE(panic_text([&] { (void)mc::kernels::gemma_dispatch(mc::kernels::Elem::Bf16, v, 4, 2816, random_x(2815, 1), 2); }),
            "<no panic>");
  // Fewer rows than the width: one job a row.
  ASSERT_TRUE(mc::kernels::gemma_dispatch(mc::kernels::Elem::Bf16, v, 4, 2816, x, 8).ok());
  EXPECT_EQ(fan.last_batch.load(), 4u);
}

TEST(GemmaKernels, StackedBandsAndGroupedProduct) {
  auto& fan = gemma_test::test_fan();
  // Two experts, 5 and 4 rows; a band from row 3 to row 7 writes the tail of
  // the first and the head of the second, nothing else.
  const Mat a = random_mat(5, 40, 1), b = random_mat(4, 40, 2);
  const auto x = random_x(40, 3), y = random_x(40, 4);
  mc::kernels::MatrixView va, vb;
  va.flat = a.bytes;
  vb.flat = b.bytes;
  // -1 marks rows the band has not written. The checks on oa[2] and ob[2] rely on it to show that
  // the rows just outside the band stay untouched.
  std::vector<float> oa(5, -1), ob(4, -1);
  // The leading number is the item's first row in the stacked numbering, so b starts at 5, right
  // after the five rows of a.
  const std::vector<mc::kernels::StackedItem> items = {{0, &va, 5, x, oa.data()}, {5, &vb, 4, y, ob.data()}};
  // The end row is exclusive: stacked rows 3 and 4 are rows 3 and 4 of a, and stacked rows 5 and 6
  // are rows 0 and 1 of b.
  mc::kernels::band_stacked(items, 40, 3, 7);
  std::vector<float> ra(5), rb(4);
  mc::kernels::band_bf16(a.bytes, 40, 0, 5, x, ra.data());
  mc::kernels::band_bf16(b.bytes, 40, 0, 4, y, rb.data());
  EXPECT_EQ(oa[2], -1.0f);
  EXPECT_EQ(bits_of(oa[3]), bits_of(ra[3]));
  EXPECT_EQ(bits_of(oa[4]), bits_of(ra[4]));
  EXPECT_EQ(bits_of(ob[0]), bits_of(rb[0]));
  EXPECT_EQ(bits_of(ob[1]), bits_of(rb[1]));
  EXPECT_EQ(ob[2], -1.0f);

  // Eight experts of 1408 rows over cells at width 4: four jobs of two experts each.
  gemma_test::CellBuilder cb(4096, 9, 0.5f);
  for (uint64_t e = 0; e < 8; ++e) cb.add_pooled(100 + e, {gemma_test::pooled_sub(1408, 2816)}, 13 * e);
  const auto read = cb.build();
  auto reader = g::CellReader::open(read.data, read.map, read.item_bytes(), std::nullopt);
  ASSERT_TRUE(reader.ok()) << reader.error();
  // Sized before the loop because group keeps pointers to its elements; growing the vector later
  // could move them.
  std::vector<mc::kernels::MatrixView> views(8);
  std::vector<mc::kernels::GroupItem> group;
  const auto in = random_x(2816, 5);
  for (uint64_t e = 0; e < 8; ++e) {
    views[e].form = mc::kernels::MatrixView::Form::Cells;
    views[e].cell = reader.value().cell(e, 0).value();
    group.push_back({&views[e], 1408, in});
  }
  // Eight experts make 11264 rows, so each of the four jobs gets 2816, which is two whole experts.
  auto out = mc::kernels::grouped_product(group, 2816, 4);
  ASSERT_TRUE(out.ok()) << out.error();
  // Read before the single dispatches below, which can overwrite the recorded batch size.
  EXPECT_EQ(fan.last_batch.load(), 4u);
  for (uint64_t e = 0; e < 8; ++e) {
    // Each expert computed alone in one job must give the same bits as inside the group.
    auto one = mc::kernels::gemma_dispatch(mc::kernels::Elem::Bf16, views[e], 1408, 2816, in, 1);
    ASSERT_TRUE(one.ok());
    for (uint64_t r = 0; r < 1408; ++r) ASSERT_EQ(bits_of(out.value()[e][r]), bits_of(one.value()[r]));
    // Spot rows against the builder's own bytes.
    for (uint64_t r : {0u, 700u, 1407u}) {
      // Recomputes the first, a middle and the last row from the builder's data, which would
      // expose an error that the grouped and single paths share.
      double ref = 0;
      const auto row = cb.bf16_row(100 + e, 0, r, 2816);
      for (uint64_t c = 0; c < 2816; ++c) ref += static_cast<double>(row[c]) * in[c];
      EXPECT_NEAR(out.value()[e][r], ref, 1e-4);
    }
  }
  mc::kernels::MatrixView flat;
  flat.flat = a.bytes;
  // The flat matrix holds 5 x 40 values and could not serve 2816 columns. The expected message
  // shows that the mix of forms is refused ahead of that.
  const std::vector<mc::kernels::GroupItem> mixed = {{&views[0], 1408, in}, {&flat, 5, in}};
  EXPECT_EQ(mc::kernels::grouped_product(mixed, 2816, 4).error(),
            "subview_mixed: one grouped gemv takes one view form, Flat or single-object Cells (a layer's experts come "
            "from one backend)");
}

TEST(GemmaKernels, WeightedRowSum) {
  const std::vector<std::vector<float>> rows = {{1, 2}, {10, 20}, {100, 200}};
  const std::vector<float> w = {0.5f, 2.0f};
  // 0.5 * 1 + 2 * 10 = 20.5 and 0.5 * 2 + 2 * 20 = 41. The third row has no weight and must add
  // nothing.
  EXPECT_EQ(mc::kernels::weighted_row_sum(rows, w, 2), (std::vector<float>{20.5f, 41.0f}));
  EXPECT_NE(panic_text([&] { mc::kernels::weighted_row_sum(rows, w, 3); }), "<no panic>");
}

}  // namespace

namespace {

// Every storage form through the dispatch, against values decoded here from
// the block layouts and a double-precision dot product.
TEST(GemmaKernels, EveryFormAgainstItsOwnDecoding) {
  gemma_test::test_fan();
  // 512 columns make whole blocks for both quantized forms, 16 of Q4_0 and 2 of Q6_K. The 21 rows
  // do not divide evenly among four jobs.
  constexpr uint64_t kRows = 21, kCols = 512;
  std::mt19937_64 rng(17);
  const auto x = random_x(kCols, 9);
  auto half_bits = [](float f) -> uint16_t {  // normal halves only: the test's scales
    uint32_t u;
    std::memcpy(&u, &f, 4);
    // Moves the exponent from bias 127 to bias 15 and cuts the mantissa to ten bits. For 0.125 the
    // exponent 124 becomes 12, giving 0x3000. Nothing is lost here because the scales used need at
    // most three significant bits.
    const uint32_t sign = u >> 31, exp = ((u >> 23) & 255) - 127 + 15, man = (u >> 13) & 1023;
    return static_cast<uint16_t>(sign << 15 | exp << 10 | man);
  };
  auto half_value = [](uint16_t h) {
    // Adds the implicit leading 1, so it inverts half_bits for normal values but would misread
    // zero and subnormals.
    return std::ldexp(1.0 + (h & 1023) / 1024.0, ((h >> 10) & 31) - 15) * ((h >> 15) ? -1 : 1);
  };
  struct Case {
    mc::kernels::Elem elem;
    std::vector<uint8_t> bytes;
    std::vector<double> values;  // kRows x kCols
  };
  std::vector<Case> cases;
  {  // F32
    Case c{mc::kernels::Elem::F32, std::vector<uint8_t>(kRows * kCols * 4), std::vector<double>(kRows * kCols)};
    for (uint64_t i = 0; i < kRows * kCols; ++i) {
      const float f = std::uniform_real_distribution<float>(-1, 1)(rng);
      std::memcpy(c.bytes.data() + 4 * i, &f, 4);
      c.values[i] = f;
    }
    cases.push_back(std::move(c));
  }
  {  // Q4_0: d, then 16 bytes of two nibbles
    Case c{mc::kernels::Elem::Q4_0, {}, std::vector<double>(kRows * kCols)};
    for (uint64_t r = 0; r < kRows; ++r) {
      for (uint64_t b = 0; b < kCols / 32; ++b) {
        // One of the seven scales 0.125 to 0.875, so neighbouring blocks usually differ and a
        // kernel that reuses a block's scale is noticed.
        const uint16_t d = half_bits(0.125f * static_cast<float>(1 + rng() % 7));
        c.bytes.push_back(static_cast<uint8_t>(d));
        c.bytes.push_back(static_cast<uint8_t>(d >> 8));
        for (int k = 0; k < 16; ++k) {
          const uint8_t q = static_cast<uint8_t>(rng());
          c.bytes.push_back(q);
          // The two nibbles of a byte lie sixteen columns apart. Byte 3 of block 2 fills columns
          // 67 (low) and 83 (high).
          c.values[r * kCols + b * 32 + k] = ((q & 15) - 8) * half_value(d);
          c.values[r * kCols + b * 32 + k + 16] = ((q >> 4) - 8) * half_value(d);
        }
      }
    }
    cases.push_back(std::move(c));
  }
  {  // Q6_K: ql, qh, 16 scales, d; value = scale * d * (code - 32)
    Case c{mc::kernels::Elem::Q6K, {}, std::vector<double>(kRows * kCols)};
    for (uint64_t r = 0; r < kRows; ++r) {
      for (uint64_t b = 0; b < kCols / 256; ++b) {
        std::vector<uint8_t> blk(210);
        for (int i = 0; i < 192; ++i) blk[i] = static_cast<uint8_t>(rng());
        // Scales run from -4 to 4, stored as signed bytes, so a kernel that reads them as unsigned
        // fails.
        for (int i = 192; i < 208; ++i) blk[i] = static_cast<uint8_t>(static_cast<int8_t>(rng() % 9) - 4);
        const uint16_t d = half_bits(0.0625f);
        blk[208] = static_cast<uint8_t>(d);
        blk[209] = static_cast<uint8_t>(d >> 8);
        for (int v = 0; v < 256; ++v) {
          // Splits a value's index into half, quarter of the half, and place in the quarter. For v
          // = 200 that is h = 1, quarter = 2, l = 8: the low bits are the high nibble of byte 72,
          // the upper bits are bits 4 and 5 of byte 168, and the scale is byte 204.
          const int h = v / 128, w = v % 128, quarter = w / 32, l = w % 32;
          const uint8_t ql = blk[64 * h + l + (quarter % 2) * 32], qh = blk[128 + 32 * h + l];
          const int low = quarter < 2 ? (ql & 15) : (ql >> 4);
          // Four low bits and two upper bits form a code from 0 to 63, which the offset of 32
          // centres.
          const int code = low | (((qh >> (2 * quarter)) & 3) << 4);
          const int scale = static_cast<int8_t>(blk[192 + 8 * h + l / 16 + 2 * quarter]);
          c.values[r * kCols + b * 256 + v] = scale * half_value(d) * (code - 32);
        }
        c.bytes.insert(c.bytes.end(), blk.begin(), blk.end());
      }
    }
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    mc::kernels::MatrixView v;
    v.flat = c.bytes;
    auto out = mc::kernels::gemma_dispatch(c.elem, v, kRows, kCols, x, 4);
    ASSERT_TRUE(out.ok()) << out.error();
    for (uint64_t r = 0; r < kRows; ++r) {
      double ref = 0, mag = 0;
      for (uint64_t k = 0; k < kCols; ++k) {
        ref += c.values[r * kCols + k] * x[k];
        mag += std::fabs(c.values[r * kCols + k] * x[k]);
      }
      ASSERT_NEAR(out.value()[r], ref, 1e-6 * mag + 1e-12) << mc::kernels::elem_name(c.elem) << " row " << r;
    }
  }
  // F32 rows stored as cells (14 values a line) give the flat answer's bits.
  gemma_test::CellBuilder b(16, 1, 1.0f);
  // cases[0] is the F32 case because it was pushed first; reordering the blocks above would break
  // this. A row of 512 values takes 37 lines of 14, the last holding 8.
  gemma_test::Sub s{3, kRows, kCols * 4, {kRows, kCols}, cases[0].bytes};
  b.add_object(1, {s});
  const auto read = b.build();
  auto reader = g::CellReader::open(read.data, read.map, read.item_bytes(), std::nullopt);
  ASSERT_TRUE(reader.ok());
  mc::kernels::MatrixView cells;
  cells.form = mc::kernels::MatrixView::Form::Cells;
  cells.cell = reader.value().cell(0, 0).value();
  mc::kernels::MatrixView flat;
  flat.flat = cases[0].bytes;
  // The two calls also differ in width, 3 against 5, so the split into jobs must not change the
  // bits either.
  const auto a = mc::kernels::gemma_dispatch(mc::kernels::Elem::F32, cells, kRows, kCols, x, 3).value();
  const auto f = mc::kernels::gemma_dispatch(mc::kernels::Elem::F32, flat, kRows, kCols, x, 5).value();
  for (uint64_t r = 0; r < kRows; ++r) EXPECT_EQ(bits_of(a[r]), bits_of(f[r]));
}

}  // namespace
