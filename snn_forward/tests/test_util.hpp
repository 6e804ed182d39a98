// Helpers shared by the snn_forward tests: random rows, bit-by-bit reference
// counts, and a guard that skips AVX-512 comparisons on CPUs without it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <span>
#include <vector>

#include "snn_forward/src/bits.hpp"

namespace snn_test {

using Bytes = std::vector<uint8_t>;

inline Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

inline Bytes bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

inline Bytes text(const char* s) {
  Bytes b;
  for (; *s; ++s) b.push_back(static_cast<uint8_t>(*s));
  return b;
}

inline bool bit(std::span<const uint8_t> row, uint64_t k) { return (row[k / 8] >> (k % 8)) & 1; }
inline void set_bit(std::span<uint8_t> row, uint64_t k) { row[k / 8] |= static_cast<uint8_t>(1u << (k % 8)); }

// One bit at a time, the slowest possible way: an independent reference.
inline uint64_t ref_agreement(std::span<const uint8_t> a, std::span<const uint8_t> b, uint64_t n_bits) {
  uint64_t c = 0;
  for (uint64_t k = 0; k < n_bits; ++k) c += bit(a, k) == bit(b, k);
  return c;
}

inline int64_t ref_masked(std::span<const uint8_t> x, std::span<const uint8_t> w, std::span<const uint8_t> m,
                          size_t n) {
  int64_t s = 0;
  for (uint64_t k = 0; k < 8 * n; ++k) {
    if (!bit(m, k)) continue;
    s += bit(x, k) == bit(w, k) ? 1 : -1;
  }
  return s;
}

// Mask bits set where x and w agree, over n bytes.
inline uint64_t ref_hits(std::span<const uint8_t> x, std::span<const uint8_t> w, std::span<const uint8_t> m,
                         size_t n) {
  uint64_t a = 0;
  for (uint64_t k = 0; k < 8 * n; ++k) a += bit(m, k) && bit(x, k) == bit(w, k);
  return a;
}

// The test's own FNV-1a-64 and SplitMix64, written from their definitions.
inline uint64_t ref_fnv(std::span<const uint8_t> b) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t c : b) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

inline uint64_t ref_splitmix(uint64_t state) {
  uint64_t z = state + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Two passes as the selection rule reads: the best score; if several rows
// hold it, the largest key, the lowest index among equal keys.
inline uint64_t ref_select(const std::vector<int64_t>& scores, std::span<const uint8_t> tie_bytes) {
  if (scores.empty()) return 0;
  int64_t best = scores[0];
  for (int64_t s : scores) best = std::max(best, s);
  std::vector<uint64_t> holders;
  for (uint64_t r = 0; r < scores.size(); ++r) {
    if (scores[r] == best) holders.push_back(r);
  }
  if (holders.size() == 1) return holders[0];
  const uint64_t h = ref_fnv(tie_bytes);
  uint64_t kept = holders[0];
  for (uint64_t r : holders) {
    if (ref_splitmix(h ^ r) > ref_splitmix(h ^ kept)) kept = r;
  }
  return kept;
}

// The forms this CPU can run: always portable, avx512 when it is there.
inline std::vector<snn::Form> runnable_forms() {
  std::vector<snn::Form> f{snn::Form::portable};
  if (snn::use_avx512()) f.push_back(snn::Form::avx512);
  return f;
}

#define SKIP_WITHOUT_AVX512()                                             \
  do {                                                                    \
    if (!snn::use_avx512()) {                                             \
      GTEST_SKIP() << "CPU lacks the AVX-512 subsets";                    \
    }                                                                     \
  } while (0)

}  // namespace snn_test
