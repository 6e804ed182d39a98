/*
 * Scores one input against each row of a weight matrix as 2*A - M. The mask total M is the same
 * for every row, so both paths count it once and then need only the hits per row. multi_forward
 * derives the row count and takes the grouped AVX-512 kernel when the mask covers the whole input,
 * otherwise the portable loop.
 */
#include "snn_forward/src/multi.hpp"

#include <algorithm>

#include "snn_forward/src/simd.hpp"

namespace snn {

using namespace detail;

namespace avx512 {

SNN_TARGET_AVX512 std::vector<int64_t> multi_forward_rows(const uint8_t* x, const uint8_t* weights,
                                                          const uint8_t* mask, uint64_t rows, uint64_t stride) {
  const int64_t m = static_cast<int64_t>(avx512::popcount_bytes(mask, stride));
  std::vector<int64_t> scores(rows);
  // For a stride of 100, whole is 64 and the last 36 bytes of each row go through masked_hits
  // below.
  const uint64_t whole = stride - stride % 64;
  for (uint64_t r0 = 0; r0 < rows; r0 += 4) {
    const int group = static_cast<int>(std::min<uint64_t>(4, rows - r0));
    const uint8_t* row[4];
    __m512i acc[4];
    #pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
      // A short last group scores its first row again in the unused slots, so
      // that every group runs four fixed slots; only k < group is stored.
      row[k] = weights + (r0 + (k < group ? k : 0)) * stride;
      acc[k] = _mm512_setzero_si512();
    }
    for (uint64_t c = 0; c < whole; c += 64) {
      const __m512i xv = load512(x + c);
      const __m512i mv = load512(mask + c);
      #pragma GCC unroll 16
      for (int k = 0; k < 4; ++k) acc[k] = _mm512_add_epi64(acc[k], masked_count512(mv, xv, load512(row[k] + c)));
    }
    for (int k = 0; k < group; ++k) {
      uint64_t a = lane_sum(acc[k]);
      if (whole < stride) a += avx512::masked_hits(x + whole, row[k] + whole, mask + whole, stride - whole);
      scores[r0 + static_cast<uint64_t>(k)] = 2 * static_cast<int64_t>(a) - m;
    }
  }
  return scores;
}

}  // namespace avx512

std::vector<int64_t> multi_forward(std::span<const uint8_t> x, std::span<const uint8_t> weights,
                                   std::span<const uint8_t> mask, Form form) {
  // The empty test also protects the division that follows. A partial row at the end of the
  // weights is dropped by that division.
  if (x.empty() || weights.size() < x.size()) return {};
  const uint64_t rows = weights.size() / x.size();
  // The vector kernel reads a full stride of mask bytes, so a shorter mask must not reach it.
  if (form == Form::avx512 && mask.size() >= x.size()) {
    return avx512::multi_forward_rows(x.data(), weights.data(), mask.data(), rows, x.size());
  }
  const size_t n = std::min(x.size(), mask.size());
  const int64_t m = static_cast<int64_t>(portable::popcount_bytes(mask.data(), n));
  std::vector<int64_t> scores(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    // Rows are still x.size() apart even when a short mask limits the counted bytes to n.
    const uint64_t a = masked_hits(x.data(), weights.data() + r * x.size(), mask.data(), n, Form::portable);
    scores[r] = 2 * static_cast<int64_t>(a) - m;
  }
  return scores;
}

}  // namespace snn
