/*
 * Checks the frame decoder against frames built by the separate test writer. Intact frames must
 * reproduce their source values bit for bit, while frames altered at chosen byte offsets must be
 * refused with an exact text. The last test feeds randomly damaged frames from exactly sized
 * buffers and ignores the answers, so it depends on a memory checker to notice a stray access.
 * Seeds are fixed, which makes a failing case repeatable.
 */
#include "compute_base/src/bf16e4.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "compute_base/src/kblock.hpp"
#include "compute_base/tests/e4_writer.hpp"

namespace cb = compute_base;

namespace {

// Uses all 16 bits, so the values include NaN and infinity patterns and must be compared as bits.
// Their exponents spread over 256 values, far more than a 16-entry table holds, which is what
// fills the patch lists.
std::vector<uint16_t> random_bf16(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = static_cast<uint16_t>(rng());
  return v;
}

// Folds success and refusal into one string, so a failed comparison prints the decoder's own
// reason.
std::string decode_text(const std::vector<uint8_t>& run, uint64_t rows, uint64_t cols, uint64_t count,
                        std::vector<uint8_t>& dst) {
  auto st = cb::bf16e4_frame_decode(run.data(), run.size(), rows, cols, count, dst.data(), dst.size());
  return st.ok() ? "ok" : st.error();
}

TEST(Bf16e4, RoundTripsEveryLayoutWithPatches) {
  struct Case {
    uint32_t rows, cols;
    uint16_t width;
    uint8_t version;
    size_t table;
  };
  // The shapes cover both versions, single and multiple blocks, and partly filled last units: 130
  // columns leave 2 in the second unit, 1000 leave 104 in the eighth. Smaller tables push more
  // elements into the patch list.
  for (const Case& c : std::vector<Case>{{3, 130, 0, 1, 16}, {5, 1000, 256, 2, 10}, {4, 1000, 0, 2, 4},
                                          {2, 384, 128, 2, 16}, {1, 1, 0, 1, 1}}) {
    const auto v = random_bf16(size_t{c.rows} * c.cols, c.cols + c.rows);
    const auto run = moe_compute_test::e4_frame_write(v, c.rows, c.cols, c.width, c.version, c.table);
    // Unaligned destinations decode through a row buffer.
    for (size_t shift : {0, 1}) {
      std::vector<uint8_t> dst(v.size() * 2 + 1, 0xAB);
      std::vector<uint8_t> view(dst.begin() + shift, dst.end());
      ASSERT_EQ(decode_text(run, c.rows, c.cols, c.rows, view), "ok");
      EXPECT_EQ(std::memcmp(view.data(), v.data(), v.size() * 2), 0) << c.cols << " " << c.width;
    }
    auto shape = cb::bf16e4_frame_shape(run.data(), run.size());
    ASSERT_TRUE(shape.ok());
    // The writer adds no slack, so the computed need must equal the run size exactly, patch lines
    // included.
    EXPECT_EQ(shape.value().need, run.size());
    EXPECT_EQ(cb::bf16e4_frame_width(run.data(), run.size()).value(), c.width);
    // A row window and a column prefix decode the same values.
    if (c.rows > 2 && c.cols >= 256) {
      // Two rows of 128 columns at stride 128 fill 256 words. Starting at row 1 makes the patch
      // search begin inside the list, and ending at column 128 makes it skip patches further
      // right.
      std::vector<uint16_t> part(2 * 128, 0);
      ASSERT_TRUE(cb::bf16e4_rows_decode(run.data(), run.size(), c.rows, c.cols, 1, 3, 128, part.data(), part.size(),
                                         128).ok());
      for (int r = 0; r < 2; ++r)
        for (int j = 0; j < 128; ++j) EXPECT_EQ(part[r * 128 + j], v[(r + 1) * c.cols + j]);
    }
  }
}

// Each damaged frame breaks one rule while meeting those checked before it, so the expected text
// shows which check answered. Changing the order of checks in the decoder can change these texts.
TEST(Bf16e4, Refusals) {
  const auto v = random_bf16(1, 1);
  auto run = moe_compute_test::e4_frame_write(v, 1, 1, 0, 1, 16);
  // One header line plus one unit of three lines is 4 * 64 bytes; the single exponent fits the
  // table, so no patch line follows.
  ASSERT_EQ(run.size(), 256u);
  std::vector<uint8_t> dst(2);
  std::vector<uint8_t> cut(run.begin(), run.end() - 1);
  EXPECT_EQ(decode_text(cut, 1, 1, 1, dst), "bf16e4_run_short: 255 B, the frame needs 256");
  std::vector<uint8_t> tiny(run.begin(), run.begin() + 63);
  EXPECT_EQ(decode_text(tiny, 1, 1, 1, dst), "bf16e4_run_short: 63 B, no frame line");
  EXPECT_EQ(decode_text(run, 2, 1, 1, dst), "bf16e4_frame_mismatch: the frame says 1 x 1, the caller 2 x 1");
  // Two rows of one column need 4 bytes and dst has 2, so the size test answers before the row
  // count is compared with the frame.
  EXPECT_EQ(decode_text(run, 1, 1, 2, dst), "bf16e4_out_short: 2 B for rows [0, 2) x 1 bf16");
  EXPECT_EQ(decode_text(run, 1, 1, 1, dst), "ok");
  auto bad = run;
  bad[32] = 3;
  EXPECT_EQ(decode_text(bad, 1, 1, 1, dst), "bf16e4_frame_version: 3 (this reader knows 1 and 2)");
  bad = run;
  bad[34] = 128;
  EXPECT_EQ(decode_text(bad, 1, 1, 1, dst),
            "bf16e4_frame_mismatch: a version-1 (row-major) frame names a K-block width 128");
  const auto v2 = random_bf16(1000, 2);
  auto kb = moe_compute_test::e4_frame_write(v2, 1, 1000, 0, 2, 16);
  // 200 is below 1000 columns and the version is 2, so the earlier width checks pass and the
  // multiple-of-128 rule is the one that refuses.
  kb[34] = 200;
  std::vector<uint8_t> d2(2000);
  EXPECT_EQ(decode_text(kb, 1, 1000, 1, d2),
            "bf16e4_kblock_width_refused: block_cols 200 is not 0 or a multiple of 128");
  const auto v3 = random_bf16(1024, 3);
  auto full = moe_compute_test::e4_frame_write(v3, 1, 1024, 0, 2, 16);
  full[34] = 0x00;
  // The width is stored low byte first: 0x00 | 0x04 << 8 = 1024, equal to the column count.
  full[35] = 0x04;  // 1024
  std::vector<uint8_t> d3(2048);
  EXPECT_EQ(decode_text(full, 1, 1024, 1, d3),
            "bf16e4_frame_mismatch: K-block width 1024 >= cols 1024 (one block is written as 0)");
  // A patch count that would wrap the size is refused, never sized.
  bad = run;
  // This is 2^64 - 4 patches, or 2^61 lines after rounding up; multiplying the line total by 64
  // overflows, which frame_need reports.
  const uint64_t huge = ~uint64_t{0} - 3;
  std::memcpy(bad.data() + 16, &huge, 8);
  EXPECT_EQ(decode_text(bad, 1, 1, 1, dst).rfind("bf16e4_run_short: 256 B, the frame needs more than 2^64 B", 0), 0u);
  // A refused decode leaves the destination as it was.
  std::vector<uint8_t> untouched(2, 0x5A);
  EXPECT_NE(decode_text(cut, 1, 1, 1, untouched), "ok");
  EXPECT_EQ(untouched, (std::vector<uint8_t>{0x5A, 0x5A}));
  std::vector<uint8_t> zero(256, 0);
  EXPECT_EQ(cb::bf16e4_frame_shape(zero.data(), zero.size()).error(),
            "bf16e4_frame_shape: 0 x 0 (an empty or zeroed frame)");
  // Four words are ample for two rows of one column, so the refusal comes from the row range and
  // not from the output size.
  uint16_t out[4];
  EXPECT_EQ(cb::bf16e4_rows_decode(run.data(), run.size(), 1, 1, 0, 2, 1, out, 4, 1).error(),
            "bf16e4_block_refused: rows [0, 2) x cols [0, 1) of a 1 x 1 run (col_lo a multiple of 128, col_hi too "
            "or cols)");
  // The empty range [1, 1) at the end of the matrix is valid, and a null destination is accepted
  // because nothing is written.
  EXPECT_TRUE(cb::bf16e4_rows_decode(run.data(), run.size(), 1, 1, 1, 1, 1, nullptr, 0, 1).ok());
  EXPECT_EQ(cb::kblock_width_check(0, 5, 0, 128, 3).error(), "kblock_shape_refused: rows 0 x cols 5");
  // 1000 / 128 leaves a remainder, giving 8 units; 256 / 128 gives 2 units per block, hence 4
  // blocks.
  auto geo = cb::kblock_width_check(3, 1000, 256, 128, 3).value();
  EXPECT_EQ(geo.units_per_row, 8u);
  EXPECT_EQ(geo.block_units, 2u);
  EXPECT_EQ(geo.blocks, 4u);
}

// The decoders find a row's patches by binary search, so a list out of order
// would give a row other values in a band than in the whole (the GEMM's
// bands follow the pool's width): such a list is refused by every reading.
TEST(Bf16e4, PatchListOutOfOrderIsRefused) {
  const uint32_t rows = 3, cols = 130;
  const auto v = random_bf16(size_t{rows} * cols, 11);
  // A one-entry table turns nearly every element into a patch, which gives the swaps below plenty
  // of entries in each row.
  const auto run = moe_compute_test::e4_frame_write(v, rows, cols, 0, 2, 1);
  uint64_t patches = 0;
  std::memcpy(&patches, run.data() + 16, 8);
  ASSERT_GT(patches, 2u);
  // Skips the header and 3 rows of 2 units at 3 lines each: 64 + 1152 = 1216, the offset the
  // decoder derives.
  const size_t plist = 64 + size_t{rows} * 2 * 3 * 64;
  std::vector<uint16_t> out(size_t{rows} * cols);
  ASSERT_TRUE(cb::bf16e4_rows_decode(run.data(), run.size(), rows, cols, 0, rows, cols, out.data(), out.size(), cols)
                  .ok());
  EXPECT_EQ(out, v);
  // A later row's patch first, and two patches of one row swapped.
  for (const size_t swap : {size_t{patches - 1}, size_t{1}}) {
    auto bad = run;
    // Either swap puts a larger key in slot 0, so the check stops at patch 1 and both cases share
    // one text.
    std::swap_ranges(bad.begin() + plist, bad.begin() + plist + 8, bad.begin() + plist + 8 * swap);
    const std::string want = "bf16e4_patch_order: patch 1 sorts before patch 0 (the list is by K-block, row, then "
                             "column)";
    std::vector<uint16_t> kept(out.size(), 0x5A5A);
    EXPECT_EQ(cb::bf16e4_rows_decode(bad.data(), bad.size(), rows, cols, 0, rows, cols, kept.data(), kept.size(),
                                     cols).error(), want);
    EXPECT_EQ(kept, std::vector<uint16_t>(out.size(), 0x5A5A));
    // Decoding only row 1 is refused too, because the order check walks the whole list whatever
    // window is asked for.
    EXPECT_EQ(cb::bf16e4_rows_decode(bad.data(), bad.size(), rows, cols, 1, 2, cols, kept.data(), cols, cols).error(),
              want);
    EXPECT_EQ(cb::bf16e4_frame_shape(bad.data(), bad.size()).error(), want);
    std::vector<uint8_t> dst(v.size() * 2 + 1);
    std::vector<uint8_t> odd(dst.begin() + 1, dst.end());
    EXPECT_EQ(decode_text(bad, rows, cols, rows, dst), want);
    EXPECT_EQ(decode_text(bad, rows, cols, rows, odd), want);
  }
}

// Random frames and random damage: every decode either answers a text or
// writes only inside its destination (the sanitizer build checks the reads).
TEST(Bf16e4, RandomFramesNeverReadOutside) {
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    const uint32_t rows = 1 + rng() % 4, cols = 1 + rng() % 300;
    const auto v = random_bf16(size_t{rows} * cols, static_cast<uint32_t>(iter));
    // Width 128 is chosen only above 128 columns, since a width must be below the column count. A
    // table size of 0 makes every element a patch.
    auto run = moe_compute_test::e4_frame_write(v, rows, cols, cols > 128 && rng() % 2 ? 128 : 0, 2, rng() % 17);
    switch (rng() % 5) {
      case 0: run.resize(rng() % (run.size() + 1)); break;
      // Offsets 16 to 35 span the header fields after the exponent table, so one changed byte can
      // make the shape, size or layout disagree with the run.
      case 1: run[16 + rng() % 20] = static_cast<uint8_t>(rng()); break;  // counts, shape, version, width
      case 2:
        if (run.size() > 64) run[64 + rng() % (run.size() - 64)] = static_cast<uint8_t>(rng());  // units, patches
        break;
      case 3: {
        const uint64_t p = rng();
        std::memcpy(run.data() + 16, &p, 8);
        break;
      }
      default: break;
    }
    // An exact-size copy so that a read past the run is a heap overflow.
    auto* exact = new uint8_t[run.size() + (run.empty() ? 1 : 0)];
    if (!run.empty()) std::memcpy(exact, run.data(), run.size());
    // Sized to the exact output, so a write past the last element leaves the allocation.
    std::vector<uint8_t> dst(size_t{rows} * cols * 2);
    (void)cb::bf16e4_frame_decode(exact, run.size(), rows, cols, rows, dst.data(), dst.size());
    if (run.size() >= 64) (void)cb::bf16e4_frame_shape(exact, run.size());
    delete[] exact;
  }
}

}  // namespace
