// Small helpers shared by the kernel sources of snn_forward (not part of the
// library's interface): word loads, lane sums and the ternary-logic tables.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "snn_forward/src/bits.hpp"

namespace snn::detail {

inline uint64_t pop64(uint64_t v) noexcept { return static_cast<uint64_t>(__builtin_popcountll(v)); }

inline uint64_t load64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t load32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The low r bits of a byte (r < 8).
inline uint8_t low_bits(uint64_t r) noexcept { return static_cast<uint8_t>((1u << r) - 1); }

// Ternary-logic truth tables over the operands (A, B, C) = (0xF0, 0xCC, 0xAA).
inline constexpr int kXnorAB = 0xC3;        // ~(A ^ B)
inline constexpr int kAndNotXorABC = 0x90;  // A & ~(B ^ C): mask A over agreement of B, C

// Agreement of bytes [from, m) of a and b plus the low r bits of byte m: the
// scalar tail of every bit_agreement form.
inline uint64_t tail_agreement(const uint8_t* a, const uint8_t* b, uint64_t from, uint64_t m, uint64_t r) noexcept {
  uint64_t count = 0;
  for (uint64_t i = from; i < m; ++i) count += pop64(static_cast<uint8_t>(~(a[i] ^ b[i])));
  if (r > 0) count += pop64(static_cast<uint8_t>(~(a[m] ^ b[m])) & low_bits(r));
  return count;
}

// The two counts behind a masked score: set bits of mask & ~(x ^ w) and of
// the mask alone.
struct MaskedCounts {
  uint64_t hits;
  uint64_t selected;
  int64_t score() const noexcept { return static_cast<int64_t>(2 * hits - selected); }
};

SNN_TARGET_AVX512 inline __m512i load512(const uint8_t* p) noexcept { return _mm512_loadu_si512(p); }

inline uint64_t lane_sum128(__m128i v) noexcept {
  return static_cast<uint64_t>(_mm_extract_epi64(v, 0)) + static_cast<uint64_t>(_mm_extract_epi64(v, 1));
}

// Sum of the eight 64-bit lanes. Not _mm512_reduce_add_epi64: g++ 12 warns
// about the undefined upper half inside it.
SNN_TARGET_AVX512 inline uint64_t lane_sum(__m512i v) noexcept {
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, v);
  uint64_t sum = 0;
  for (uint64_t l : lanes) sum += l;
  return sum;
}

// Lane k of the answer is the sum of the eight lanes of v[k]: eight lane sums
// in 21 vector operations instead of eight stores. (The zero-masked forms
// keep g++ 12 from warning about the undefined source of the plain ones.)
SNN_TARGET_AVX512 inline __m512i lane_sums8(const __m512i v[8]) noexcept {
  constexpr __mmask8 kAll = 0xFF;
  __m512i pair[4];
  for (int k = 0; k < 4; ++k) {
    // 128-bit chunk c holds (v[2k] lanes 2c+2c+1, v[2k+1] lanes 2c+2c+1).
    pair[k] = _mm512_add_epi64(_mm512_maskz_unpacklo_epi64(kAll, v[2 * k], v[2 * k + 1]),
                               _mm512_maskz_unpackhi_epi64(kAll, v[2 * k], v[2 * k + 1]));
  }
  __m512i quad[2];
  for (int k = 0; k < 2; ++k) {
    quad[k] = _mm512_add_epi64(_mm512_maskz_shuffle_i64x2(kAll, pair[2 * k], pair[2 * k + 1], _MM_SHUFFLE(2, 0, 2, 0)),
                               _mm512_maskz_shuffle_i64x2(kAll, pair[2 * k], pair[2 * k + 1], _MM_SHUFFLE(3, 1, 3, 1)));
  }
  return _mm512_add_epi64(_mm512_maskz_shuffle_i64x2(kAll, quad[0], quad[1], _MM_SHUFFLE(2, 0, 2, 0)),
                          _mm512_maskz_shuffle_i64x2(kAll, quad[0], quad[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// Set bits per lane of mask & ~(x ^ w) over 64 bytes.
SNN_TARGET_AVX512 inline __m512i masked_count512(__m512i mask, __m512i x, __m512i w) noexcept {
  return _mm512_popcnt_epi64(_mm512_ternarylogic_epi64(mask, x, w, kAndNotXorABC));
}

// Set bits per lane of ~(a ^ b) over 64 bytes.
SNN_TARGET_AVX512 inline __m512i xnor_count512(__m512i a, __m512i b) noexcept {
  return _mm512_popcnt_epi64(_mm512_ternarylogic_epi64(a, b, a, kXnorAB));
}

}  // namespace snn::detail
