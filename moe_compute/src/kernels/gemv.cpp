/*
 * Multiplies weight matrices by one f32 activation vector, and for a group of experts by one
 * vector each, with the weights lying flat or in cell lines. The entry points check shapes, cut
 * the output rows into bands and hand each band to a Fan as a job. A band job turns its rows into
 * bf16 row pointers or decoded f32 values and writes its own slice of an output that was sized
 * beforehand, so jobs share no written memory. Each product value is one fused chain in index
 * order, which is why neither the band split nor the vector path changes its bits.
 */
#include "moe_compute/src/kernels/gemv.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/src/panic.hpp"
#include "moe_compute/src/kernels/kernel_util.hpp"
#include "moe_compute/src/kernels/bf16_simd.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/gemm_tile.hpp"

namespace moe_compute::kernels {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }


// Putting the value together from single bytes reads little-endian data at any alignment, which
// block scales inside a byte stream need.
inline uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Row `row` of `bytes_per_row` bytes must lie inside a matrix of `len` bytes.
void row_range_check(uint64_t row, uint64_t bytes_per_row, uint64_t len, const char* what) {
  uint64_t end = 0;
  // The end offset is computed with an overflow test, so a product that wraps cannot pass as a
  // small one. Row 3 of 8 B rows ends at byte 32, so a matrix of 31 bytes panics and one of 32
  // passes.
  if (__builtin_mul_overflow(row + 1, bytes_per_row, &end) || end > len) {
    base::panic(std::string(what) + ": row " + n2s(row) + " of " + n2s(bytes_per_row) + " B passes a matrix of " +
                n2s(len) + " B");
  }
}

// Only a short input panics. A longer one is accepted and its extra values are not read, since the
// chains run over c values through raw pointers with no bound of their own.
void input_check(std::span<const float> x, uint64_t c) {
  if (x.size() < c) base::panic("gemma product: an input of " + n2s(x.size()) + " values for rows of " + n2s(c));
}

// One accumulator, values taken in index order. Splitting the sum into partial sums would round
// differently and change the result bits. n = 0 answers 0.
float fma_chain(const float* w, const float* x, uint64_t n) {
  float acc = 0.0f;
  for (uint64_t i = 0; i < n; ++i) acc = std::fma(w[i], x[i], acc);
  return acc;
}

// ---- bf16 rows, eight at a time --------------------------------------------------
//
// A row is n bf16 values in segments of `seg` values `stride` bytes apart
// (cell rows: 28 values a 64-byte line; flat rows: one segment).

float dot_bf16_scalar(const uint8_t* p, uint64_t seg, uint64_t stride, uint64_t n, const float* x) {
  float acc = 0.0f;
  for (uint64_t i0 = 0, off = 0; i0 < n; i0 += seg, off += stride) {
    // The last segment may be short: n = 30 with seg 28 takes 28 values at offset 0, then 2 values
    // at offset 64 when the stride is 64.
    const uint64_t c = std::min(seg, n - i0);
    for (uint64_t m = 0; m < c; ++m) acc = std::fma(bf16_to_f32(p + off + 2 * m), x[i0 + m], acc);
  }
  return acc;
}




// Lines ahead of the current one that each row's prefetch asks for.
constexpr uint64_t kAheadLines = 8;

// Lane j of accumulator k carries the chain of row 8k + j: value m of eight
// rows side by side. G groups of eight rows run as G independent chains, so
// the fused adds of one group wait on the previous step of that group only.
template <int G>
__attribute__((target("avx2,fma"))) void dot_bf16_avx2(const uint8_t* const* p, uint64_t seg, uint64_t stride,
                                                       uint64_t n, const float* x, float* out) {
  // One accumulator register per group of eight rows, kept over all segments, so a row's chain
  // runs on from line to line without being restarted or summed in parts.
  __m256 acc[G];
  for (int k = 0; k < G; ++k) acc[k] = _mm256_setzero_ps();
  for (uint64_t i0 = 0, off = 0; i0 < n; i0 += seg, off += stride) {
    const uint64_t c = std::min(seg, n - i0);
    uint64_t m = 0;
    // Each row's bytes kAheadBytes on are asked for once a line (a cell
    // row's next lines lie `stride` apart, a flat row's run on), ahead of
    // the hardware prefetcher, which follows fewer streams than the rows.
    if (stride != 0) {
      // Near the end of a row these addresses lie past its last line. That is harmless because a
      // prefetch instruction does not fault and reads nothing into the program.
      for (int j = 0; j < 8 * G; ++j) _mm_prefetch(reinterpret_cast<const char*>(p[j] + off + kAheadLines * stride), _MM_HINT_T0);
    }
    // The three loops take 8, then 4, then 1 value at a time and always move m upward, so each
    // lane sees the same order as the scalar chain. A full cell line of 28 values takes three
    // steps of 8 and one of 4.
    for (; m + 8 <= c; m += 8) {
      const uint64_t b = off + 2 * m;
      const float* xx = x + i0 + m;
      // 32 bf16 values fill 64 bytes, hence one request per 32 values, and the last condition
      // keeps the request inside the row. With c = 300 it fires at m = 0 and m = 32 (32 + 256 <
      // 300) but not at m = 64.
      if (stride == 0 && (m & 31) == 0 && m + kAheadLines * 32 < c) {
        for (int j = 0; j < 8 * G; ++j) _mm_prefetch(reinterpret_cast<const char*>(p[j] + b + kAheadLines * 64), _MM_HINT_T0);
      }
      __m256 r[G][8];
      for (int k = 0; k < G; ++k) {
        const uint8_t* const* q = p + 8 * k;
        for (int j = 0; j < 8; ++j) r[k][j] = simd::widen8(q[j] + b);
        // Before the transpose r[k][j] holds eight values of row 8k + j; after it, value m + j of
        // the group's eight rows, one row per lane. That lets one broadcast activation serve all
        // eight rows.
        simd::transpose8(r[k][0], r[k][1], r[k][2], r[k][3], r[k][4], r[k][5], r[k][6], r[k][7]);
      }
      // The outer loop must be the one over values: step j + 1 of a chain needs the result of step
      // j, while the groups inside are independent of each other.
      for (int j = 0; j < 8; ++j) {
        const __m256 xv = _mm256_broadcast_ss(xx + j);
        for (int k = 0; k < G; ++k) acc[k] = _mm256_fmadd_ps(r[k][j], xv, acc[k]);
      }
    }
    for (; m + 4 <= c; m += 4) {
      const uint64_t b = off + 2 * m;
      const float* xx = x + i0 + m;
      for (int k = 0; k < G; ++k) {
        const uint8_t* const* q = p + 8 * k;
        __m128 a0 = simd::widen4(q[0] + b), a1 = simd::widen4(q[1] + b), a2 = simd::widen4(q[2] + b), a3 = simd::widen4(q[3] + b);
        __m128 a4 = simd::widen4(q[4] + b), a5 = simd::widen4(q[5] + b), a6 = simd::widen4(q[6] + b), a7 = simd::widen4(q[7] + b);
        // After the two transposes a0 holds value m of rows 0 to 3 and a4 the same value of rows 4
        // to 7. _mm256_set_m128 takes the high half first, so a4 goes before a0 to keep row j in
        // lane j.
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        _MM_TRANSPOSE4_PS(a4, a5, a6, a7);
        acc[k] = _mm256_fmadd_ps(_mm256_set_m128(a4, a0), _mm256_broadcast_ss(xx + 0), acc[k]);
        acc[k] = _mm256_fmadd_ps(_mm256_set_m128(a5, a1), _mm256_broadcast_ss(xx + 1), acc[k]);
        acc[k] = _mm256_fmadd_ps(_mm256_set_m128(a6, a2), _mm256_broadcast_ss(xx + 2), acc[k]);
        acc[k] = _mm256_fmadd_ps(_mm256_set_m128(a7, a3), _mm256_broadcast_ss(xx + 3), acc[k]);
      }
    }
    // Reached when a segment's length is not a multiple of 4: a flat row or a last cell line of 30
    // - 28 = 2 values comes here for both of them.
    for (; m < c; ++m) {
      const uint64_t b = off + 2 * m;
      for (int k = 0; k < G; ++k) {
        const uint8_t* const* q = p + 8 * k;
        // setr fills lane 0 first, matching the lane order of the wider loops; with set the rows
        // would be swapped within the same accumulator.
        const __m256 w = _mm256_setr_ps(bf16_to_f32(q[0] + b), bf16_to_f32(q[1] + b), bf16_to_f32(q[2] + b), bf16_to_f32(q[3] + b),
                                        bf16_to_f32(q[4] + b), bf16_to_f32(q[5] + b), bf16_to_f32(q[6] + b), bf16_to_f32(q[7] + b));
        acc[k] = _mm256_fmadd_ps(w, _mm256_broadcast_ss(x + i0 + m), acc[k]);
      }
    }
  }
  // Writes 8 * G floats, so the caller must own that many from out on. The store is unaligned
  // because out may start at any row of a result.
  for (int k = 0; k < G; ++k) _mm256_storeu_ps(out + 8 * k, acc[k]);
}

// Up to kRowsAtOnce rows; null pointers are rows the caller computes itself.
constexpr uint64_t kRowsAtOnce = 16;

// Fills out[j] for each non-null p[j] and leaves out[j] untouched for a null one. Whole groups of
// eight take the vector form and the rest the scalar one: of 13 rows, 8 go by vector and 5 by
// scalar, with the same bits either way.
void dot_rows_bf16(const uint8_t* const* p, uint64_t k, uint64_t seg, uint64_t stride, uint64_t n, const float* x,
                   float* out) {
  uint64_t j = 0;
  if (gemm_tile::vector_fma()) {
    auto whole = [&](uint64_t from, uint64_t count) {
      for (uint64_t i = from; i < from + count; ++i) {
        if (p[i] == nullptr) return false;
      }
      return true;
    };
    // One group of eight rows at a time: fewer rows streamed side by side
    // come nearer the memory's pace than two groups' more chains.
    while (k - j >= 8 && whole(j, 8)) {
      dot_bf16_avx2<1>(p + j, seg, stride, n, x, out + j);
      j += 8;
    }
  }
  for (; j < k; ++j) {
    if (p[j] != nullptr) out[j] = dot_bf16_scalar(p[j], seg, stride, n, x);
  }
}

// ---- cell rows -------------------------------------------------------------------

// Row r's lines in place when they lie in one run; otherwise gathered into
// `scratch` (lines_per_row whole lines), so every row can take the vector form.
const uint8_t* row_lines_or_gather(const CellView& cell, uint64_t r, std::vector<uint8_t>& scratch) {
  // The returned pointer leads either into the view or into `scratch`, so it holds only until
  // `scratch` is next changed.
  if (const uint8_t* lines = cell_row_lines(cell, r)) return lines;
  scratch.resize(cell.lines_per_row * kCellLine);
  CellCursor cur = row_cursor(cell, r);
  uint64_t at = 0;
  while (auto run = cell_row_slice(cur)) {
    std::memcpy(scratch.data() + at, run->data(), run->size());
    at += run->size();
  }
  // The buffer is reused from block to block, so a short gather would leave bytes of an earlier
  // row in its tail. The panic keeps them out of the product.
  if (at != scratch.size()) base::panic("cell row carried " + n2s(at) + " of " + n2s(scratch.size()) + " line bytes");
  return scratch.data();
}

void cells_bf16_rows(const CellView& cell, uint64_t first, uint64_t count, uint64_t c, std::span<const float> x,
                     float* out) {
  // One buffer per row of a block, because all the block's pointers are in use together in
  // dot_rows_bf16; a shared buffer would let a later row overwrite an earlier one.
  std::vector<uint8_t> scratch[kRowsAtOnce];
  for (uint64_t r0 = 0; r0 < count; r0 += kRowsAtOnce) {
    const uint64_t k = std::min<uint64_t>(kRowsAtOnce, count - r0);
    const uint8_t* p[kRowsAtOnce] = {};
    for (uint64_t j = 0; j < k; ++j) {
      const uint64_t r = first + r0 + j;
      if (r >= cell.rows) base::panic("grouped cell row " + n2s(r) + " of " + n2s(cell.rows));
      // Skips the 8 bytes that stand before the values in a line: 8 + 28 * 2 = 64. As the kernel
      // then steps by whole lines, this one shift lands on the values of every later line too.
      p[j] = row_lines_or_gather(cell, r, scratch[j]) + 8;
    }
    dot_rows_bf16(p, k, 28, kCellLine, c, x.data(), out + r0);
  }
}

void groups_bf16_rows(const MatrixView& v, uint64_t first, uint64_t count, uint64_t c, std::span<const float> x,
                      float* out) {
  std::vector<uint8_t> scratch[kRowsAtOnce];
  for (uint64_t r0 = 0; r0 < count; r0 += kRowsAtOnce) {
    const uint64_t k = std::min<uint64_t>(kRowsAtOnce, count - r0);
    const uint8_t* p[kRowsAtOnce] = {};
    for (uint64_t j = 0; j < k; ++j) {
      // The row number runs over the whole view; groups_row turns it into a cell view and a row
      // within it, so one block may mix rows of several groups.
      const auto at = groups_row(v, first + r0 + j);
      p[j] = row_lines_or_gather(*at.first, at.second, scratch[j]) + 8;
    }
    dot_rows_bf16(p, k, 28, kCellLine, c, x.data(), out + r0);
  }
}

// `raw` must hold 4 * c bytes and `row` c floats. The caller owns both and reuses them over its
// band, which saves two allocations a row.
void cells_f32_row(const CellView& cell, uint64_t r, uint64_t c, std::span<const float> x, std::vector<uint8_t>& raw,
                   std::vector<float>& row, float* out) {
  cell_row_copy(cell, r, raw.data(), 4 * c);
  std::memcpy(row.data(), raw.data(), 4 * c);
  *out = fma_chain(row.data(), x.data(), c);
}

// Rounds up, so a partly filled last line counts as a whole one; 0 bytes need 0 lines.
uint64_t lines_for(uint64_t bytes) { return (bytes + kCellPayload - 1) / kCellPayload; }

// Runs `bands` jobs of `band` rows over [0, r) on the installed Fan.
template <class F>
void run_bands(uint64_t r, uint64_t width, const F& f) {
  fan::Fan& fan = fan::installed();
  const uint64_t w = std::max<uint64_t>(width, 1);
  // The band is r / w rounded up, which gives at most w jobs and sometimes fewer. With r = 10 and
  // a width of 4 the band is 3 and the jobs are [0,3), [3,6), [6,9), [9,10); with r = 5 the band
  // is 2 and there are 3 jobs. A width of 0 counts as 1.
  const uint64_t band = std::max<uint64_t>((r + w - 1) / w, 1);
  std::vector<fan::Job> jobs;
  jobs.reserve((r + band - 1) / band);
  for (uint64_t a = 0; a < r; a += band) {
    const uint64_t b = std::min(r, a + band);
    // a and b are copied since they change each turn, but f is held by reference. This relies on
    // fan.run returning only once the jobs are done.
    jobs.emplace_back([&f, a, b] { f(a, b); });
  }
  if (!jobs.empty()) fan.run(std::move(jobs));
}

// Text for a shape mismatch that is handed back as an error result, in contrast to lines_abort
// below, which panics on a view whose line count does not fit its row length.
std::string shape_text(uint64_t rows, uint64_t row_bytes, uint64_t r, uint64_t c, uint64_t size, const char* type) {
  return "cell_view_shape: the view is " + n2s(rows) + " rows x " + n2s(row_bytes) + " B, the gemv wants " + n2s(r) +
         " rows x " + n2s(size * c) + " B (" + type + ", in " + n2s(c) + "): a transposed or foreign layout";
}

[[noreturn]] void lines_abort(uint64_t rows, uint64_t lpr, uint64_t r, uint64_t c) {
  base::panic("cell view of " + n2s(rows) + " rows x " + n2s(lpr) + " lines does not hold a [" + n2s(r) + " x " +
              n2s(c) + "] tensor");
}

}  // namespace

bool no_avx() {
  static const bool off = [] {
    (void)std::getenv("KORVEL_NO_AVX");
    return false;
  }();
  return off;
}

// ---- half floats and blocks --------------------------------------------------------

float half_to_f32(uint16_t h) {
  static std::array<float, 65536> table;
  static std::once_flag once;
  std::call_once(once, [] {
    for (uint32_t v = 0; v < 65536; ++v) {
      const uint32_t sign = v >> 15, exp = (v >> 10) & 31, man = v & 1023;
      float f;
      if (exp == 0) {
        // Zero and subnormals have no implied leading 1, so the value is man * 2^-24: pattern
        // 0x0001 gives 2^-24.
        f = std::ldexp(static_cast<float>(man), -24);
      } else if (exp == 31) {
        if (man == 0) {
          f = INFINITY;
        } else {
          // Every NaN pattern maps to this one quiet NaN, so the payload bits of the half are not
          // kept.
          const uint32_t nan = 0x7FC00000u;
          std::memcpy(&f, &nan, 4);
        }
      } else {
        // Normal values: 0xC100 has sign 1, exponent 16 and mantissa 256, so it gives -(1 +
        // 256/1024) * 2^1 = -2.5.
        f = std::ldexp(1.0f + static_cast<float>(man) / 1024.0f, static_cast<int>(exp) - 15);
      }
      table[v] = sign ? -f : f;
    }
  });
  return table[h];
}

// Decodes 256 values from 210 bytes: 128 bytes of low nibbles, 64 bytes of high bit pairs, 16
// signed scales and a half-float factor at byte 208. Each half of the block fills 128 outputs as
// four runs of 32, and each scale covers 16 values.
void q6k_block_decode(const uint8_t* block, float* out) {
  const float d = half_to_f32(u16_at(block + 208));
  for (int h = 0; h < 2; ++h) {
    const uint8_t* ql = block + 64 * h;
    const uint8_t* qh = block + 128 + 32 * h;
    const int8_t* sc = reinterpret_cast<const int8_t*>(block + 192 + 8 * h);
    float* y = out + 128 * h;
    for (int l = 0; l < 32; ++l) {
      const int is = l / 16;
      // A 6-bit value is a nibble of ql with two bits of qh on top, then shifted down by 32.
      // Nibble 5 with high bits 2 gives 5 + 32 = 37, so 5 after the shift; with scale 3 and d =
      // 0.5 the output is 7.5.
      const int q1 = (ql[l] & 15) | (((qh[l] >> 0) & 3) << 4);
      const int q2 = (ql[l + 32] & 15) | (((qh[l] >> 2) & 3) << 4);
      const int q3 = (ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4);
      const int q4 = (ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4);
      // The scale is multiplied by d first and by the integer second. Another grouping could round
      // differently and change the product's bits.
      y[l] = (static_cast<float>(sc[is]) * d) * static_cast<float>(q1 - 32);
      y[l + 32] = (static_cast<float>(sc[is + 2]) * d) * static_cast<float>(q2 - 32);
      y[l + 64] = (static_cast<float>(sc[is + 4]) * d) * static_cast<float>(q3 - 32);
      y[l + 96] = (static_cast<float>(sc[is + 6]) * d) * static_cast<float>(q4 - 32);
    }
  }
}

// ---- band jobs -----------------------------------------------------------------------

void band_f32(std::span<const uint8_t> m, uint64_t c, uint64_t first, uint64_t count, std::span<const float> x,
              float* out) {
  input_check(x, c);
  std::vector<float> row(c);
  for (uint64_t i = 0; i < count; ++i) {
    row_range_check(first + i, 4 * c, m.size(), "f32 rows");
    // The matrix is a byte span with no promised float alignment, so the row is copied into real
    // floats before use. Each row is range-checked before its copy.
    if (c > 0) std::memcpy(row.data(), m.data() + (first + i) * 4 * c, 4 * c);
    out[i] = fma_chain(row.data(), x.data(), c);
  }
}

void band_bf16(std::span<const uint8_t> m, uint64_t c, uint64_t first, uint64_t count, std::span<const float> x,
               float* out) {
  input_check(x, c);
  for (uint64_t r0 = 0; r0 < count; r0 += kRowsAtOnce) {
    const uint64_t k = std::min<uint64_t>(kRowsAtOnce, count - r0);
    const uint8_t* p[kRowsAtOnce] = {};
    for (uint64_t j = 0; j < k; ++j) {
      row_range_check(first + r0 + j, 2 * c, m.size(), "bf16 rows");
      // Rows are addressed from the start of the matrix, but results go to out[0] onward: `first`
      // moves the reads only, and the caller offsets `out` itself.
      p[j] = m.data() + (first + r0 + j) * 2 * c;
    }
    if (c == 0) {
      std::fill(out + r0, out + r0 + k, 0.0f);
      continue;
    }
    // A flat row is one segment of c values, so the stride is never used to reach a second one.
    // Passing 0 also selects the kernel's prefetch for flat rows.
    dot_rows_bf16(p, k, c, 0, c, x.data(), out + r0);
  }
}

void band_q6k(std::span<const uint8_t> m, uint64_t c, uint64_t first, uint64_t count, std::span<const float> x,
              float* out) {
  input_check(x, c);
  const uint64_t blocks = c / kQ6KValues, row_bytes = blocks * kQ6KBlock;
  // One decode buffer serves the whole band; the blocks of the next row overwrite those of the
  // last.
  std::vector<float> row(c, 0.0f);
  for (uint64_t i = 0; i < count; ++i) {
    row_range_check(first + i, row_bytes, m.size(), "Q6_K rows");
    const uint8_t* p = m.data() + (first + i) * row_bytes;
    for (uint64_t b = 0; b < blocks; ++b) q6k_block_decode(p + b * kQ6KBlock, row.data() + b * kQ6KValues);
    out[i] = fma_chain(row.data(), x.data(), c);
  }
}

void band_q4_0(std::span<const uint8_t> m, uint64_t blocks, uint64_t first, uint64_t count, std::span<const float> x,
               float* out) {
  // The input is measured against whole blocks, the number of values the loop below reads, as this
  // band is given a block count and not a column count.
  input_check(x, blocks * kQ4_0Values);
  const uint64_t row_bytes = blocks * kQ4_0Block;
  for (uint64_t i = 0; i < count; ++i) {
    row_range_check(first + i, row_bytes, m.size(), "Q4_0 rows");
    const uint8_t* p = m.data() + (first + i) * row_bytes;
    float acc = 0.0f;
    for (uint64_t b = 0; b < blocks; ++b) {
      const uint8_t* blk = p + b * kQ4_0Block;
      const float d = half_to_f32(u16_at(blk));
      const float* xb = x.data() + b * kQ4_0Values;
      for (int k = 0; k < 32; ++k) {
        // After the 2-byte scale, 16 bytes carry 32 values: low nibbles are values 0 to 15, high
        // nibbles 16 to 31. A first byte of 0xA3 gives value 0 as 3 - 8 = -5 and value 16 as 10 -
        // 8 = 2, each then times d.
        const int q = k < 16 ? (blk[2 + k] & 15) : (blk[2 + k - 16] >> 4);
        acc = std::fma(static_cast<float>(q - 8) * d, xb[k], acc);
      }
    }
    out[i] = acc;
  }
}

void band_cell_rows(const MatrixView& v, Elem e, uint64_t c, uint64_t first, uint64_t count, std::span<const float> x,
                    float* out) {
  input_check(x, c);
  // bf16 rows go up to sixteen at a time through the shared row kernel. The path below takes one
  // row at a time as f32; gemma_dispatch turns the quantized types away before they get here.
  if (e == Elem::Bf16) {
    if (v.form == MatrixView::Form::Cells) {
      cells_bf16_rows(v.cell, first, count, c, x, out);
    } else {
      groups_bf16_rows(v, first, count, c, x, out);
    }
    return;
  }
  std::vector<uint8_t> raw(4 * c);
  std::vector<float> row(c);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t r = first + i;
    if (v.form == MatrixView::Form::Cells) {
      if (r >= v.cell.rows) base::panic("grouped cell row " + n2s(r) + " of " + n2s(v.cell.rows));
      cells_f32_row(v.cell, r, c, x, raw, row, out + i);
    } else {
      const auto at = groups_row(v, r);
      cells_f32_row(*at.first, at.second, c, x, raw, row, out + i);
    }
  }
}

// Computes rows [g0, g1) of the experts' rows laid end to end, crossing from one expert to the
// next where needed. Items must be sorted by first_row, which the binary search and the walk both
// rely on.
void band_stacked(std::span<const StackedItem> items, uint64_t c, uint64_t g0, uint64_t g1) {
  if (g0 >= g1 || items.empty()) return;
  // The item of g0: the last whose first row is not above it.
  auto it = std::upper_bound(items.begin(), items.end(), g0,
                             [](uint64_t g, const StackedItem& s) { return g < s.first_row; });
  if (it == items.begin()) base::panic("stacked band: row " + n2s(g0) + " before the first expert");
  size_t k = static_cast<size_t>(it - items.begin()) - 1;
  uint64_t g = g0;
  while (g < g1) {
    while (k + 1 < items.size() && items[k + 1].first_row <= g) ++k;
    const StackedItem& s = items[k];
    // The piece ends at the next expert's first row or at g1. For first rows 0, 3, 3 (the middle
    // expert is empty) the band [2,5) does row 2 of the first expert, passes over the empty one
    // and does rows 0 and 1 of the third.
    const uint64_t next = k + 1 < items.size() ? items[k + 1].first_row : g1;
    const uint64_t local = g - s.first_row, end = std::min(g1, next) - s.first_row;
    input_check(s.x, c);
    if (s.view->form == MatrixView::Form::Cells) {
      // `end` is one past the last local row, so a value equal to the row count is still in range.
      // Flat rows get their check inside band_bf16.
      if (end > s.view->cell.rows) base::panic("cell row " + n2s(end - 1) + " of " + n2s(s.view->cell.rows));
      cells_bf16_rows(s.view->cell, local, end - local, c, s.x, s.out + local);
    } else {
      // Both the row numbers and the output offset are local to the expert, because each expert
      // has an output buffer of its own.
      band_bf16(s.view->flat, c, local, end - local, s.x, s.out + local);
    }
    g = s.first_row + end;
  }
}

namespace {

std::vector<float> view_gemv(fan::Fan& fan, MatrixView::Form form, const MatrixView& v, uint64_t n, uint64_t k,
                             std::span<const float> x, uint64_t parts) {
  if (v.form != form) base::panic("cell gemv: the view is not of the form this product reads");
  const uint64_t lpr = v.form == MatrixView::Form::Cells
                           ? v.cell.lines_per_row
                           : (v.groups.groups.empty() ? 0 : v.groups.groups[0].lines_per_row);
  // A grouped view with no groups counts as 0 lines a row and ends here, because k of at least 1
  // needs at least one line.
  if (k == 0 || v.rows() != n || lpr != lines_for(2 * k)) lines_abort(v.rows(), lpr, n, k);
  // The length must match exactly here, unlike input_check, which lets a longer input through.
  if (x.size() != k) base::panic("cell gemv: an activation row of " + n2s(x.size()) + " values, K is " + n2s(k));
  std::vector<float> out(n, 0.0f);
  float* o = out.data();
  const uint64_t p = std::max<uint64_t>(parts, 1);
  const uint64_t band = std::max<uint64_t>((n + p - 1) / p, 1);
  std::vector<fan::Job> jobs;
  jobs.reserve((n + band - 1) / band);
  for (uint64_t a = 0; a < n; a += band) {
    const uint64_t b = std::min(n, a + band);
    // a and b are copied per job, while the view, x and o are shared by reference and must outlive
    // the run. The jobs write disjoint ranges of `out`, so they need no lock.
    jobs.emplace_back([&, a, b] { band_cell_rows(v, Elem::Bf16, k, a, b - a, x, o + a); });
  }
  fan.run(std::move(jobs));
  return out;
}

}  // namespace

// Runs on the Fan it is given, whereas gemma_dispatch and grouped_product use the installed one. A
// view of the other form panics.
std::vector<float> cells_gemv(fan::Fan& fan, const MatrixView& v, uint64_t n, uint64_t k, std::span<const float> x,
                              uint64_t parts) {
  return view_gemv(fan, MatrixView::Form::Cells, v, n, k, x, parts);
}

std::vector<float> groups_gemv(fan::Fan& fan, const MatrixView& v, uint64_t n, uint64_t k, std::span<const float> x,
                               uint64_t parts) {
  return view_gemv(fan, MatrixView::Form::Groups, v, n, k, x, parts);
}

base::Result<std::vector<float>> gemma_dispatch(Elem e, const MatrixView& v, uint64_t r, uint64_t c,
                                                std::span<const float> x, uint64_t width) {
  fan::installed();
  (void)no_avx();  // read once for the process; this library has no AVX-only path to switch off
  std::vector<float> out(r, 0.0f);
  float* o = out.data();
  // Flat views carry no shape to compare, so a wrong size shows up only as a panic from the range
  // or input checks inside a band. Cell views are checked in full before any job starts.
  if (v.form == MatrixView::Form::Flat) {
    const std::span<const uint8_t> m = v.flat;
    switch (e) {
      case Elem::Q4_0:
        run_bands(r, width, [&](uint64_t a, uint64_t b) { band_q4_0(m, c / kQ4_0Values, a, b - a, x, o + a); });
        break;
      case Elem::Q6K:
        run_bands(r, width, [&](uint64_t a, uint64_t b) { band_q6k(m, c, a, b - a, x, o + a); });
        break;
      case Elem::Bf16:
        run_bands(r, width, [&](uint64_t a, uint64_t b) { band_bf16(m, c, a, b - a, x, o + a); });
        break;
      case Elem::F32:
        run_bands(r, width, [&](uint64_t a, uint64_t b) { band_f32(m, c, a, b - a, x, o + a); });
        break;
    }
    return out;
  }
  if (e == Elem::Q4_0 || e == Elem::Q6K) {
    return base::error(std::string("cell_kernel_missing: no CELL kernel for ") + elem_name(e) +
                       " (the CELL form carries bf16 and f32 runs)");
  }
  const bool bf16 = e == Elem::Bf16;
  const uint64_t size = bf16 ? 2 : 4;
  const bool cells = v.form == MatrixView::Form::Cells;
  const uint64_t rows = v.rows();
  const uint64_t row_bytes = cells ? v.cell.row_bytes : v.groups.row_bytes;
  const uint64_t lpr = cells ? v.cell.lines_per_row : (v.groups.groups.empty() ? 0 : v.groups.groups[0].lines_per_row);
  // A shape that does not match comes back as an error the caller can handle. Once the byte count
  // agrees, a line count that does not fit it, or an input of the wrong length, panics.
  if (rows != r || row_bytes != size * c) return base::error(shape_text(rows, row_bytes, r, c, size, elem_name(e)));
  if ((bf16 && c < 1) || lpr != lines_for(size * c)) lines_abort(rows, lpr, r, c);
  if (x.size() != c) base::panic("gemma product: an input of " + n2s(x.size()) + " values, not " + n2s(c));
  run_bands(r, width, [&](uint64_t a, uint64_t b) { band_cell_rows(v, e, c, a, b - a, x, o + a); });
  return out;
}

base::Result<std::vector<std::vector<float>>> grouped_product(std::span<const GroupItem> items, uint64_t c,
                                                              uint64_t width) {
  std::vector<std::vector<float>> outs;
  if (items.empty()) return outs;
  const MatrixView::Form form = items[0].view->form;
  for (const GroupItem& it : items) {
    // Grouped views are refused even when every item has that form, since band_stacked reads only
    // Cells and flat views.
    if (it.view->form != form || form == MatrixView::Form::Groups) {
      return base::error(
          "subview_mixed: one grouped gemv takes one view form, Flat or single-object Cells (a layer's experts come "
          "from one backend)");
    }
  }
  if (form == MatrixView::Form::Cells) {
    for (const GroupItem& it : items) {
      const CellView& cv = it.view->cell;
      if (cv.rows * cv.row_bytes != it.rows * 2 * c || cv.row_bytes != 2 * c) {
        return base::error(shape_text(cv.rows, cv.row_bytes, it.rows, c, 2, "Bf16"));
      }
      if (cv.lines_per_row != lines_for(2 * c) || cv.rows != it.rows) lines_abort(cv.rows, cv.lines_per_row, it.rows, c);
      if (it.x.size() != c) base::panic("grouped product: an input of " + n2s(it.x.size()) + " values, not " + n2s(c));
    }
  }
  fan::installed();
  std::vector<StackedItem> stack;
  stack.reserve(items.size());
  outs.reserve(items.size());
  uint64_t total = 0;
  for (const GroupItem& it : items) {
    outs.emplace_back(it.rows, 0.0f);
    // The stack keeps raw pointers into the output buffers, which must therefore stay alive and
    // unresized until run_bands returns.
    stack.push_back(StackedItem{total, it.view, it.rows, it.x, outs.back().data()});
    total += it.rows;
  }
  const std::span<const StackedItem> s(stack);
  // Banding over the joined rows balances the work across experts of unequal size. Three experts
  // of 4 rows at width 2 make two jobs of 6 rows, and the second expert is shared between them.
  run_bands(total, width, [&](uint64_t a, uint64_t b) { band_stacked(s, c, a, b); });
  return outs;
}

std::vector<float> weighted_row_sum(const std::vector<std::vector<float>>& rows, std::span<const float> weights,
                                    uint64_t n) {
  std::vector<float> out(n, 0.0f);
  // Surplus rows or weights are ignored: 3 rows with 2 weights add up the first two. Rows may be
  // longer than n but not shorter.
  const size_t k = std::min(rows.size(), weights.size());
  for (size_t i = 0; i < k; ++i) {
    if (rows[i].size() < n) base::panic("weighted row sum: row " + n2s(i) + " holds " + n2s(rows[i].size()));
    for (uint64_t j = 0; j < n; ++j) {
      const float p = rows[i][j] * weights[i];
      // Rows are added in index order, with the product as a step of its own and not the std::fma
      // of the dot products. Changing either could change the last bits of the sum.
      out[j] = p + out[j];
    }
  }
  return out;
}

}  // namespace moe_compute::kernels
