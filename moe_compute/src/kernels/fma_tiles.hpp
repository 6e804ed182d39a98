// Tiles for the vector kernels that chain fused multiply-adds across
// positions: rows of 16 positions are transposed so that one vector holds
// element d of 16 rows, and each lane then keeps its own chain in index
// order (the same bits as the scalar chain). Callers check the CPU
// (gemm_tile::vector_fma) and widths that are multiples of 8.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace moe_compute::kernels {

// Positions per transposed tile.
inline constexpr uint64_t kTile = 16;
// Positions ahead that a streaming loop prefetches.
inline constexpr uint64_t kAhead = 6;

// Rows of a cache sit a whole position apart, past what the hardware
// prefetcher follows.
inline void prefetch_row(const float* p, uint64_t floats) {
  for (uint64_t f = 0; f < floats; f += 16) _mm_prefetch(reinterpret_cast<const char*>(p + f), _MM_HINT_T0);
}

__attribute__((target("avx2,fma"))) inline void transpose8x8(const float* const* src, uint64_t off, float* dst,
                                                      uint64_t dst_stride, uint64_t valid) {
  __m256 r[8];
  for (uint64_t p = 0; p < 8; ++p) r[p] = p < valid ? _mm256_loadu_ps(src[p] + off) : _mm256_setzero_ps();
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(dst + 0 * dst_stride, _mm256_permute2f128_ps(s0, s4, 0x20));
  _mm256_storeu_ps(dst + 1 * dst_stride, _mm256_permute2f128_ps(s1, s5, 0x20));
  _mm256_storeu_ps(dst + 2 * dst_stride, _mm256_permute2f128_ps(s2, s6, 0x20));
  _mm256_storeu_ps(dst + 3 * dst_stride, _mm256_permute2f128_ps(s3, s7, 0x20));
  _mm256_storeu_ps(dst + 4 * dst_stride, _mm256_permute2f128_ps(s0, s4, 0x31));
  _mm256_storeu_ps(dst + 5 * dst_stride, _mm256_permute2f128_ps(s1, s5, 0x31));
  _mm256_storeu_ps(dst + 6 * dst_stride, _mm256_permute2f128_ps(s2, s6, 0x31));
  _mm256_storeu_ps(dst + 7 * dst_stride, _mm256_permute2f128_ps(s3, s7, 0x31));
}

// kt[d * kTile + p] = key p of the tile, float koff + d; missing positions 0.
__attribute__((target("avx2,fma"))) inline void tile_transpose(const float* const* keys, uint64_t valid, uint64_t koff,
                                                        uint64_t hd, float* kt) {
  for (uint64_t pb = 0; pb < kTile; pb += 8) {
    const uint64_t v = valid > pb ? std::min<uint64_t>(valid - pb, 8) : 0;
    for (uint64_t d = 0; d < hd; d += 8) transpose8x8(keys + pb, koff + d, kt + d * kTile + pb, kTile, v);
  }
}

// out[p] = fma chain over d < n of q[d] * kt[d * kTile + p], for the 16
// positions of one transposed tile.
__attribute__((target("avx2,fma"))) inline void tile_dot16(const float* q, const float* kt, uint64_t n, float* out) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  for (uint64_t d = 0; d < n; ++d) {
    const __m256 qb = _mm256_broadcast_ss(q + d);
    a0 = _mm256_fmadd_ps(qb, _mm256_loadu_ps(kt + d * kTile), a0);
    a1 = _mm256_fmadd_ps(qb, _mm256_loadu_ps(kt + d * kTile + 8), a1);
  }
  _mm256_storeu_ps(out, a0);
  _mm256_storeu_ps(out + 8, a1);
}

// out[l] = fma(w, v[l], out[l]) for l < n (n a multiple of 8).
__attribute__((target("avx2,fma"))) inline void axpy_fma(float w, const float* v, float* out, uint64_t n) {
  const __m256 wb = _mm256_set1_ps(w);
  for (uint64_t l = 0; l < n; l += 8) {
    _mm256_storeu_ps(out + l, _mm256_fmadd_ps(wb, _mm256_loadu_ps(v + l), _mm256_loadu_ps(out + l)));
  }
}

}  // namespace moe_compute::kernels
