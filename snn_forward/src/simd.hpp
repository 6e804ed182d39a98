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

SNN_TARGET_AVX512 inline __m512i load512(const uint8_t* p) noexcept { return _mm512_loadu_si512(p); }

// Sum of the eight 64-bit lanes. Not _mm512_reduce_add_epi64: g++ 12 warns
// about the undefined upper half inside it.
SNN_TARGET_AVX512 inline uint64_t lane_sum(__m512i v) noexcept {
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, v);
  uint64_t sum = 0;
  for (uint64_t l : lanes) sum += l;
  return sum;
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
