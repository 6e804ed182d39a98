// The squared L2 distances of one query to sixteen stored vectors at once,
// each bit for bit the scalar l2_distance: lane v of an accumulator holds
// vector v's sum, fed in component order by one fused multiply-add of
// (query - stored) squared, from 0. The scalar form waits a full FMA latency
// per component; here two groups of eight vectors share each wait.
//
// The stored vectors are first turned so that component i of eight vectors
// is one 32-byte row (an 8 x 8 block transpose, the remainder lane by lane).
//
// Thread-safety: pure functions over caller-owned buffers.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "orvane_engine/src/vectors/l2_distance.hpp"

namespace orvane_engine::vectors {

inline constexpr uint64_t kL2Lanes = 16;

// Rows r[0..8) of eight floats each, turned in place so that r[c] holds
// component c of the eight rows, row j in lane j.
inline void transpose8(__m256* r) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// turned[8 i + v] = rows[v][i] for v < 8, i < d: eight vectors of d floats
// (rows[v] may repeat a vector to pad a short group).
inline void l2_lanes_turn(const float* const* rows, uint64_t d, float* turned) noexcept {
  uint64_t i = 0;
  for (; i + 8 <= d; i += 8) {
    __m256 r[8];
    for (int v = 0; v < 8; ++v) r[v] = _mm256_loadu_ps(rows[v] + i);
    transpose8(r);
    for (int c = 0; c < 8; ++c) _mm256_storeu_ps(turned + 8 * (i + c), r[c]);
  }
  for (; i < d; ++i) {
    for (int v = 0; v < 8; ++v) turned[8 * i + v] = rows[v][i];
  }
}

// out[v] for v < 16: the distance of query to vector v of the two turned
// groups (a: vectors 0-7, b: vectors 8-15).
inline void l2_lanes_distances(const float* query, const float* a, const float* b, uint64_t d, float* out) noexcept {
  __m256 acc_a = _mm256_setzero_ps(), acc_b = _mm256_setzero_ps();
  for (uint64_t i = 0; i < d; ++i) {
    const __m256 qi = _mm256_set1_ps(query[i]);
    const __m256 ta = _mm256_sub_ps(qi, _mm256_loadu_ps(a + 8 * i));
    const __m256 tb = _mm256_sub_ps(qi, _mm256_loadu_ps(b + 8 * i));
    acc_a = _mm256_fmadd_ps(ta, ta, acc_a);
    acc_b = _mm256_fmadd_ps(tb, tb, acc_b);
  }
  _mm256_storeu_ps(out, acc_a);
  _mm256_storeu_ps(out + 8, acc_b);
}

// As l2_lanes_turn then l2_lanes_distances, for one query: each block of
// eight components of the sixteen rows is turned in registers and summed at
// once, so that a wide batch is not written out turned and read back (the
// turned copy pays only when several queries read it).
inline void l2_lanes_distances_rows(const float* query, const float* const* rows, uint64_t d, float* out) noexcept {
  __m256 acc_a = _mm256_setzero_ps(), acc_b = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 8 <= d; i += 8) {
    __m256 a[8], b[8];
    for (int v = 0; v < 8; ++v) a[v] = _mm256_loadu_ps(rows[v] + i);
    transpose8(a);
    for (int v = 0; v < 8; ++v) b[v] = _mm256_loadu_ps(rows[8 + v] + i);
    transpose8(b);
    for (int c = 0; c < 8; ++c) {
      const __m256 qi = _mm256_set1_ps(query[i + c]);
      const __m256 ta = _mm256_sub_ps(qi, a[c]);
      const __m256 tb = _mm256_sub_ps(qi, b[c]);
      acc_a = _mm256_fmadd_ps(ta, ta, acc_a);
      acc_b = _mm256_fmadd_ps(tb, tb, acc_b);
    }
  }
  for (; i < d; ++i) {
    const __m256 qi = _mm256_set1_ps(query[i]);
    const __m256 xa = _mm256_setr_ps(rows[0][i], rows[1][i], rows[2][i], rows[3][i], rows[4][i], rows[5][i],
                                     rows[6][i], rows[7][i]);
    const __m256 xb = _mm256_setr_ps(rows[8][i], rows[9][i], rows[10][i], rows[11][i], rows[12][i], rows[13][i],
                                     rows[14][i], rows[15][i]);
    const __m256 ta = _mm256_sub_ps(qi, xa);
    const __m256 tb = _mm256_sub_ps(qi, xb);
    acc_a = _mm256_fmadd_ps(ta, ta, acc_a);
    acc_b = _mm256_fmadd_ps(tb, tb, acc_b);
  }
  _mm256_storeu_ps(out, acc_a);
  _mm256_storeu_ps(out + 8, acc_b);
}

// As l2_lanes_distances_rows over eight rows: half the turning where a batch
// fills no more than one group.
inline void l2_lanes8_distances_rows(const float* query, const float* const* rows, uint64_t d, float* out) noexcept {
  __m256 acc = _mm256_setzero_ps();
  uint64_t i = 0;
  for (; i + 8 <= d; i += 8) {
    __m256 a[8];
    for (int v = 0; v < 8; ++v) a[v] = _mm256_loadu_ps(rows[v] + i);
    transpose8(a);
    for (int c = 0; c < 8; ++c) {
      const __m256 t = _mm256_sub_ps(_mm256_set1_ps(query[i + c]), a[c]);
      acc = _mm256_fmadd_ps(t, t, acc);
    }
  }
  for (; i < d; ++i) {
    const __m256 x = _mm256_setr_ps(rows[0][i], rows[1][i], rows[2][i], rows[3][i], rows[4][i], rows[5][i],
                                    rows[6][i], rows[7][i]);
    const __m256 t = _mm256_sub_ps(_mm256_set1_ps(query[i]), x);
    acc = _mm256_fmadd_ps(t, t, acc);
  }
  _mm256_storeu_ps(out, acc);
}

// out[i] = l2_distance(query, xs[i], d) for i < n, turned in registers,
// eight or sixteen lanes a pass (short groups repeat their first row). Each
// sum is one chain of fused multiply-adds, so a pass costs about the same
// whether it fills one lane or sixteen: only a single vector goes alone.
inline void l2_distances_rows_many(const float* query, const float* const* xs, uint64_t n, uint64_t d,
                                   float* out) noexcept {
  if (n == 1) {
    out[0] = l2_distance(query, xs[0], d);
    return;
  }
  for (uint64_t i = 0; i < n; i += kL2Lanes) {
    const uint64_t here = n - i < kL2Lanes ? n - i : kL2Lanes;
    const float* rows[kL2Lanes];
    alignas(32) float block[kL2Lanes];
    if (here <= 8) {
      for (uint64_t v = 0; v < 8; ++v) rows[v] = xs[i + (v < here ? v : 0)];
      l2_lanes8_distances_rows(query, rows, d, block);
    } else {
      for (uint64_t v = 0; v < kL2Lanes; ++v) rows[v] = xs[i + (v < here ? v : 0)];
      l2_lanes_distances_rows(query, rows, d, block);
    }
    for (uint64_t v = 0; v < here; ++v) out[i + v] = block[v];
  }
}

// out[i] = l2_distance(query, xs[i], d) for i < n, sixteen at a time while
// enough are left to fill most lanes. `turned` holds 16 x d floats.
inline void l2_distances_many(const float* query, const float* const* xs, uint64_t n, uint64_t d, float* out,
                              float* turned) noexcept {
  uint64_t i = 0;
  for (; n - i >= 4; i += kL2Lanes) {
    const uint64_t here = n - i < kL2Lanes ? n - i : kL2Lanes;
    const float* rows[kL2Lanes];
    for (uint64_t v = 0; v < kL2Lanes; ++v) rows[v] = xs[i + (v < here ? v : 0)];
    l2_lanes_turn(rows, d, turned);
    l2_lanes_turn(rows + 8, d, turned + 8 * d);
    alignas(32) float block[kL2Lanes];
    l2_lanes_distances(query, turned, turned + 8 * d, d, block);
    for (uint64_t v = 0; v < here; ++v) out[i + v] = block[v];
    if (here < kL2Lanes) {
      i = n;
      break;
    }
  }
  for (; i < n; ++i) out[i] = l2_distance(query, xs[i], d);
}

}  // namespace orvane_engine::vectors
