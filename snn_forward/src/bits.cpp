/*
 * Counts matching, differing or set bits in byte rows, with a portable and an AVX-512 kernel for
 * each question. The span overloads that take a count check the row lengths and use active_form(),
 * while forward and hamming clamp to the shortest row instead of throwing. Below them, the Form
 * argument alone selects the namespace. The kernels move from wide steps to narrow ones with one
 * running offset, so each loop starts where the last one stopped.
 */
#include "snn_forward/src/bits.hpp"

#include <algorithm>

#include "base/src/cpu_features.h"
#include "base/src/panic.hpp"
#include "snn_forward/src/simd.hpp"

namespace snn {

using namespace detail;

namespace {

bool detect_avx512() noexcept {
  constexpr uint32_t kNeeds = KORVEL_CPU_AVX512F | KORVEL_CPU_AVX512VL | KORVEL_CPU_AVX512VPOPCNTDQ;
  // All three feature bits must be present; a CPU with only some of them gives a nonzero but
  // unequal value and stays on the portable form.
  return (korvel_cpu_features() & kNeeds) == kNeeds;
}

}  // namespace

bool use_avx512() noexcept {
  // A function-local static is initialised once even when several threads arrive together, so
  // later calls only read the stored answer.
  static const bool on = detect_avx512();
  return on;
}

// --- portable ---------------------------------------------------------------

namespace portable {

uint64_t bit_agreement(const uint8_t* a, const uint8_t* b, uint64_t n_bits) noexcept {
  const uint64_t m = n_bits / 8;
  const uint64_t r = n_bits % 8;
  uint64_t count = 0;
  uint64_t i = 0;
  // XNOR leaves a 1 wherever the two rows agree. For n_bits = 77, m is 9 and r is 5: one word is
  // counted here, and the tail call receives i = 8 to finish from there.
  for (; i + 8 <= m; i += 8) count += pop64(~(load64(a + i) ^ load64(b + i)));
  return count + tail_agreement(a, b, i, m, r);
}

namespace {

// Set bits of mask & ~(x ^ w) over n bytes and, with kSelected, of the mask
// itself: 8-byte words, then single bytes.
template <bool kSelected>
MaskedCounts masked_counts(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n) noexcept {
  // Value initialisation matters: both sums start at 0, and selected stays 0 when kSelected is
  // false.
  MaskedCounts c{};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t mk = load64(mask + i);
    c.hits += pop64(mk & ~(load64(x + i) ^ load64(w + i)));
    if (kSelected) c.selected += pop64(mk);
  }
  for (; i < n; ++i) {
    // The bytes promote to int, so ~ also sets the bits above the low eight, and the cast cuts
    // those off. With mask 0x0F, x 0x3C and w 0x35, the XOR is 0x09 and the masked result 0x06: 2
    // hits among 4 selected bits, a score of 2*2 - 4 = 0.
    c.hits += pop64(mask[i] & static_cast<uint8_t>(~(x[i] ^ w[i])));
    if (kSelected) c.selected += pop64(mask[i]);
  }
  return c;
}

}  // namespace

uint64_t masked_hits(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n) noexcept {
  // The mask's own bits are not counted here; a caller scoring many rows under one mask counts
  // them once and subtracts that sum itself, as multi_forward does.
  return masked_counts<false>(x, w, mask, n).hits;
}

int64_t masked_agreement(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n) noexcept {
  return masked_counts<true>(x, w, mask, n).score();
}

uint64_t hamming_distance(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
  uint64_t count = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) count += pop64(load64(a + i) ^ load64(b + i));
  for (; i < n; ++i) count += pop64(a[i] ^ b[i]);
  return count;
}

uint64_t popcount_bytes(const uint8_t* p, size_t n) noexcept {
  uint64_t count = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) count += pop64(load64(p + i));
  for (; i < n; ++i) count += pop64(p[i]);
  return count;
}

}  // namespace portable

// --- AVX-512 ----------------------------------------------------------------

namespace avx512 {

namespace {

SNN_TARGET_AVX512 inline __m512i xnor_count(const uint8_t* a, const uint8_t* b) noexcept {
  return xnor_count512(load512(a), load512(b));
}

SNN_TARGET_AVX512 inline __m512i xor_count(const uint8_t* a, const uint8_t* b) noexcept {
  return _mm512_popcnt_epi64(_mm512_xor_si512(load512(a), load512(b)));
}

// The unnamed second parameter only gives this counter the same signature as xor_count, so that
// both fit the Count parameter of stepped_count.
SNN_TARGET_AVX512 inline __m512i plain_count(const uint8_t* p, const uint8_t*) noexcept {
  return _mm512_popcnt_epi64(load512(p));
}

// Hamming and popcount share one stepping: 512-byte steps, then 128, then 64,
// then single bytes. `b` is unused by the plain count.
template <__m512i (*Count)(const uint8_t*, const uint8_t*), bool kXor>
SNN_TARGET_AVX512 uint64_t stepped_count(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
  // The plain count passes a null b, so no offset may be added to it; the null pointer is handed
  // on unchanged.
  auto at = [&](size_t i) { return kXor ? b + i : nullptr; };
  __m512i acc[8];
  // All eight sums need zeroing even for short input, because the final fold adds every one of
  // them whether or not the 512-byte loop ran.
  for (auto& v : acc) v = _mm512_setzero_si512();
  size_t i = 0;
  // Eight separate sums keep the additions within a step independent of each other. For n = 700
  // this loop runs once, the 128-byte loop once up to 640, the 64-byte loop not at all, and 60
  // single bytes remain.
  for (; i + 512 <= n; i += 512) {
    #pragma GCC unroll 16
    for (int k = 0; k < 8; ++k) acc[k] = _mm512_add_epi64(acc[k], Count(a + i + 64 * k, at(i + 64 * k)));
  }
  for (; i + 128 <= n; i += 128) {
    acc[0] = _mm512_add_epi64(acc[0], Count(a + i, at(i)));
    acc[1] = _mm512_add_epi64(acc[1], Count(a + i + 64, at(i + 64)));
  }
  for (; i + 64 <= n; i += 64) acc[0] = _mm512_add_epi64(acc[0], Count(a + i, at(i)));
  #pragma GCC unroll 16
  for (int k = 1; k < 8; ++k) acc[0] = _mm512_add_epi64(acc[0], acc[k]);
  uint64_t count = lane_sum(acc[0]);
  // kXor also guards the read of b here, which is null for the plain count.
  for (; i < n; ++i) count += pop64(kXor ? (a[i] ^ b[i]) : a[i]);
  return count;
}

// Set bits of mask & ~(x ^ w) over n bytes and, with kSelected, of the mask
// itself: 256-byte blocks of four vectors, then 64-byte vectors, then 16-byte
// vectors, then the last 15 bytes or fewer in the portable stepping.
template <bool kSelected>
SNN_TARGET_AVX512 MaskedCounts masked_counts(const uint8_t* x, const uint8_t* w, const uint8_t* mask,
                                             size_t n) noexcept {
  __m512i hits[4];
  __m512i sel[4];
  #pragma GCC unroll 16
  for (int k = 0; k < 4; ++k) hits[k] = sel[k] = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    #pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
      const size_t o = i + 64 * static_cast<size_t>(k);
      const __m512i mv = load512(mask + o);
      hits[k] = _mm512_add_epi64(hits[k], masked_count512(mv, load512(x + o), load512(w + o)));
      if (kSelected) sel[k] = _mm512_add_epi64(sel[k], _mm512_popcnt_epi64(mv));
    }
  }
  for (; i + 64 <= n; i += 64) {
    const __m512i mv = load512(mask + i);
    hits[0] = _mm512_add_epi64(hits[0], masked_count512(mv, load512(x + i), load512(w + i)));
    if (kSelected) sel[0] = _mm512_add_epi64(sel[0], _mm512_popcnt_epi64(mv));
  }
  // The 16-byte steps have their own 128-bit sums, added to the wide ones at the end. For n = 350
  // the offset goes to 256, 320 and 336, which leaves 14 bytes for the portable stepping.
  __m128i hits16 = _mm_setzero_si128();
  __m128i sel16 = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i mv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i));
    const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    // One ternary operation computes mask & ~(x ^ w). The mask must stay the first operand, while
    // x and w could trade places because XOR is symmetric.
    hits16 = _mm_add_epi64(hits16, _mm_popcnt_epi64(_mm_ternarylogic_epi64(mv, xv, wv, kAndNotXorABC)));
    if (kSelected) sel16 = _mm_add_epi64(sel16, _mm_popcnt_epi64(mv));
  }
  #pragma GCC unroll 16
  for (int k = 1; k < 4; ++k) {
    hits[0] = _mm512_add_epi64(hits[0], hits[k]);
    if (kSelected) sel[0] = _mm512_add_epi64(sel[0], sel[k]);
  }
  MaskedCounts c{lane_sum(hits[0]) + lane_sum128(hits16), kSelected ? lane_sum(sel[0]) + lane_sum128(sel16) : 0};
  // All three pointers advance by the same i, so the rest continues exactly where the vectors
  // ended and no byte is counted twice.
  const MaskedCounts rest = portable::masked_counts<kSelected>(x + i, w + i, mask + i, n - i);
  c.hits += rest.hits;
  c.selected += rest.selected;
  return c;
}

}  // namespace

SNN_TARGET_AVX512 uint64_t bit_agreement(const uint8_t* a, const uint8_t* b, uint64_t n_bits) noexcept {
  const uint64_t m = n_bits / 8;
  const uint64_t r = n_bits % 8;
  __m512i acc0 = _mm512_setzero_si512();
  __m512i acc1 = _mm512_setzero_si512();
  uint64_t i = 0;
  // 1024 bits are 128 bytes, so this test only lets short rows skip a loop that would not run for
  // them; it does not change the count.
  if (n_bits >= 1024) {
    for (; i + 128 <= m; i += 128) {
      acc0 = _mm512_add_epi64(acc0, xnor_count(a + i, b + i));
      acc1 = _mm512_add_epi64(acc1, xnor_count(a + i + 64, b + i + 64));
    }
  }
  // Afterwards fewer than 64 whole bytes are left, plus the r loose bits, and tail_agreement
  // receives both.
  for (; i + 64 <= m; i += 64) acc0 = _mm512_add_epi64(acc0, xnor_count(a + i, b + i));
  return lane_sum(_mm512_add_epi64(acc0, acc1)) + tail_agreement(a, b, i, m, r);
}

SNN_TARGET_AVX512 uint64_t masked_hits(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n) noexcept {
  return masked_counts<false>(x, w, mask, n).hits;
}

SNN_TARGET_AVX512 int64_t masked_agreement(const uint8_t* x, const uint8_t* w, const uint8_t* mask,
                                           size_t n) noexcept {
  return masked_counts<true>(x, w, mask, n).score();
}

SNN_TARGET_AVX512 uint64_t hamming_distance(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
  // The counter and the flag must agree: full vectors go through the counter, but the last bytes
  // follow the flag.
  return stepped_count<xor_count, true>(a, b, n);
}

SNN_TARGET_AVX512 uint64_t popcount_bytes(const uint8_t* p, size_t n) noexcept {
  return stepped_count<plain_count, false>(p, nullptr, n);
}

}  // namespace avx512

// --- dispatch ---------------------------------------------------------------

uint64_t bit_agreement(const uint8_t* a, const uint8_t* b, uint64_t n_bits, Form form) noexcept {
  // The form is taken as given, with no CPU check here, so Form::avx512 may be passed only where
  // use_avx512() is true.
  return form == Form::avx512 ? avx512::bit_agreement(a, b, n_bits) : portable::bit_agreement(a, b, n_bits);
}

int64_t masked_agreement(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n,
                         Form form) noexcept {
  return form == Form::avx512 ? avx512::masked_agreement(x, w, mask, n)
                              : portable::masked_agreement(x, w, mask, n);
}

uint64_t masked_hits(const uint8_t* x, const uint8_t* w, const uint8_t* mask, size_t n, Form form) noexcept {
  return form == Form::avx512 ? avx512::masked_hits(x, w, mask, n) : portable::masked_hits(x, w, mask, n);
}

uint64_t popcount_bytes(const uint8_t* p, size_t n, Form form) noexcept {
  return form == Form::avx512 ? avx512::popcount_bytes(p, n) : portable::popcount_bytes(p, n);
}

namespace {
// Only a row that is too short is refused; a longer one is accepted and its surplus bytes are
// ignored.
void require_bytes(std::span<const uint8_t> row, uint64_t need, const char* what) {
  if (row.size() < need) base::panic(what);
}
}  // namespace

uint64_t bit_agreement(std::span<const uint8_t> a, std::span<const uint8_t> b, uint64_t n_bits) {
  // Rounds up to whole bytes: 77 bits need 9 + 1 = 10. Adding 7 before dividing would wrap for
  // counts near 2^64.
  const uint64_t need = n_bits / 8 + (n_bits % 8 != 0);
  require_bytes(a, need, "bit_agreement: row shorter than its bit count");
  require_bytes(b, need, "bit_agreement: row shorter than its bit count");
  return bit_agreement(a.data(), b.data(), n_bits, active_form());
}

int64_t masked_agreement(std::span<const uint8_t> x, std::span<const uint8_t> w,
                         std::span<const uint8_t> mask, size_t n) {
  require_bytes(x, n, "masked_agreement: row shorter than its byte count");
  require_bytes(w, n, "masked_agreement: row shorter than its byte count");
  require_bytes(mask, n, "masked_agreement: mask shorter than its byte count");
  return masked_agreement(x.data(), w.data(), mask.data(), n, active_form());
}

uint64_t hamming_distance(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t n) {
  require_bytes(a, n, "hamming_distance: row shorter than its byte count");
  require_bytes(b, n, "hamming_distance: row shorter than its byte count");
  // first(n) requires n to be within the span, so the checks must come before it. Both spans then
  // have length n, and the minimum taken in hamming is n again.
  return hamming(a.first(n), b.first(n));
}

uint64_t popcount_bytes(std::span<const uint8_t> bytes) noexcept {
  return popcount_bytes(bytes.data(), bytes.size(), active_form());
}

// --- NIF bodies ---------------------------------------------------------------

int64_t forward(std::span<const uint8_t> x, std::span<const uint8_t> w, std::span<const uint8_t> mask,
                Form form) noexcept {
  // Unequal lengths are no error here: sizes 10, 8 and 12 score the first 8 bytes, and an empty
  // argument gives 0.
  const size_t n = std::min({x.size(), w.size(), mask.size()});
  return masked_agreement(x.data(), w.data(), mask.data(), n, form);
}

uint64_t hamming(std::span<const uint8_t> a, std::span<const uint8_t> b, Form form) noexcept {
  // Surplus bytes of the longer row are left out rather than counted as differences.
  const size_t n = std::min(a.size(), b.size());
  return form == Form::avx512 ? avx512::hamming_distance(a.data(), b.data(), n)
                              : portable::hamming_distance(a.data(), b.data(), n);
}

uint64_t popcount(std::span<const uint8_t> bits, Form form) noexcept {
  return popcount_bytes(bits.data(), bits.size(), form);
}

}  // namespace snn
