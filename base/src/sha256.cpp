/*
 * Computes SHA-256 digests over input that arrives in pieces of any length. The constructor loads
 * the initial state and picks one of two block functions with the same signature, so the later
 * steps don't depend on which one runs. Input passes through buf_ only when it doesn't fill a
 * whole block; complete blocks are compressed straight from the caller's memory. final() pads what
 * is left in buf_, compresses it and writes the state out, which changes the hasher, so it comes
 * last.
 */
#include "base/src/sha256.hpp"

#include "base/src/cpu_features.h"

#include <immintrin.h>

namespace base {
namespace {

// The 16-byte alignment is required: compress_shani reads four constants at a time with
// _mm_load_si128, which faults on an unaligned address.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void compress_portable(uint32_t* state, const uint8_t* data, size_t count) {
  for (; count > 0; --count, data += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const uint32_t ch = (e & f) ^ (~e & g);
      const uint32_t t1 = h + s1 + ch + kRound[t] + w[t];
      const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + maj;
      // The variables move down from h to a, so each is read before it is overwritten; e takes d +
      // t1 before d takes c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// The SHA extensions keep the working variables as the pairs ABEF and CDGH;
// the state is shuffled into that form once per call, not once per block.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_shani(uint32_t* state, const uint8_t* data,
                                                                size_t count) {
  // Reverses the bytes inside each 32-bit lane, because the message words are big-endian and the
  // lanes are little-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));        // A B C D
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));   // E F G H
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  cdgh = _mm_shuffle_epi32(cdgh, 0x1B);
  // Lanes from low to high: tmp is B A D C and cdgh is H G F E, so abef becomes F E B A and cdgh
  // becomes H G D C, the order that sha256rnds2 expects.
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);

  for (; count > 0; --count, data += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                                byte_swap);
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      // msg is a ring in which msg[g & 3] holds W[4g .. 4g+3]. Group 0, for example, uses W[0..3]
      // and then replaces them with W[16..19], which group 4 reads.
      const __m128i wk =
          _mm_add_epi32(msg[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
      // Each instruction does two rounds with the low two lanes of wk. The old ABEF is the new
      // CDGH after two rounds, so the two registers swap roles instead of being moved; the 0x0E
      // shuffle brings down the upper two lanes.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
      if (g < 12) {
        // W[4g+16 .. 4g+19] from the four groups before it.
        __m128i next = _mm_sha256msg1_epu32(msg[g & 3], msg[(g + 1) & 3]);
        // The alignr picks the w[t - 7] terms: for g = 0 they are W[9..12], taken across msg[2]
        // and msg[3].
        next = _mm_add_epi32(next, _mm_alignr_epi8(msg[(g + 3) & 3], msg[(g + 2) & 3], 4));
        msg[g & 3] = _mm_sha256msg2_epu32(next, msg[(g + 3) & 3]);
      }
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  // Undoes the shuffle made at entry, so the stored state is again A to H in order, as
  // compress_portable keeps it.
  tmp = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  abef = _mm_blend_epi16(tmp, cdgh, 0xF0);
  cdgh = _mm_alignr_epi8(cdgh, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

bool cpu_has_sha_extensions() {
  // All three bits are needed, as compress_shani is compiled for all three sets and would hit an
  // illegal instruction without one.
  constexpr uint32_t kNeeds = KORVEL_CPU_SHA | KORVEL_CPU_SSSE3 | KORVEL_CPU_SSE41;
  return (korvel_cpu_features() & kNeeds) == kNeeds;
}

bool sha_extensions_chosen() {
  static const bool chosen = cpu_has_sha_extensions();
  return chosen;
}

}  // namespace

Sha256::Sha256(bool force_portable) noexcept
    : compress_(!force_portable && sha_extensions_chosen() ? compress_shani : compress_portable) {
  std::memcpy(state_, kInit, sizeof state_);
}

bool Sha256::accelerated() noexcept { return sha_extensions_chosen(); }

void Sha256::update_blocks(const uint8_t* data, size_t len) noexcept {
  total_ += len;
  if (fill_ > 0) {
    // update() comes here only when the input reaches the end of the buffered block. With fill_ =
    // 60 and len = 200, 4 bytes complete that block, 192 go through as three blocks and 4 stay in
    // buf_.
    const size_t take = kBlockSize - fill_;  // len >= take here
    std::memcpy(buf_ + fill_, data, take);
    compress_(state_, buf_, 1);
    data += take;
    len -= take;
    fill_ = 0;
  }
  if (len >= kBlockSize) {
    const size_t blocks = len / kBlockSize;
    compress_(state_, data, blocks);
    data += blocks * kBlockSize;
    len -= blocks * kBlockSize;
  }
  std::memcpy(buf_, data, len);
  fill_ = static_cast<uint32_t>(len);
}

Sha256::Digest Sha256::final() noexcept {
  const uint64_t bits_be = __builtin_bswap64(total_ * 8);
  buf_[fill_++] = 0x80;
  // The marker and the 8-byte length must both fit. A 55-byte tail gives fill_ = 56 and one block;
  // a 56-byte tail gives 57, so this block is zero-filled and the length goes into a second one.
  if (fill_ > kBlockSize - 8) {
    std::memset(buf_ + fill_, 0, kBlockSize - fill_);
    compress_(state_, buf_, 1);
    fill_ = 0;
  }
  std::memset(buf_ + fill_, 0, kBlockSize - 8 - fill_);
  std::memcpy(buf_ + kBlockSize - 8, &bits_be, 8);
  compress_(state_, buf_, 1);
  fill_ = 0;

  Digest out;
  for (int i = 0; i < 8; ++i) {
    const uint32_t be = __builtin_bswap32(state_[i]);
    std::memcpy(out.data() + 4 * i, &be, 4);
  }
  return out;
}

Sha256::Digest sha256(std::span<const uint8_t> data, bool force_portable) noexcept {
  Sha256 h(force_portable);
  h.update(data.data(), data.size());
  return h.final();
}

}  // namespace base
