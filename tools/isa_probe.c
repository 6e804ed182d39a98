/* Known instructions for the ISA check to find: its test fails unless the
 * check reports these two functions as beyond a plain baseline, and the
 * AVX-512 one as beyond the AVX2 baseline too. */
#include <immintrin.h>
#include <stdint.h>

__attribute__((target("avx2"))) uint32_t probe_avx2(const uint32_t* p) {
  __m256i v = _mm256_loadu_si256((const __m256i*)p);
  v = _mm256_add_epi32(v, v);
  return (uint32_t)_mm256_extract_epi32(v, 5);
}

__attribute__((target("avx512f,avx512bw"))) uint32_t probe_avx512(const uint8_t* p) {
  __m512i v = _mm512_loadu_si512((const void*)p);
  return (uint32_t)_mm512_cmpeq_epi8_mask(v, _mm512_setzero_si512());
}

uint32_t probe_plain(uint32_t x) { return x * 2654435761u; }
