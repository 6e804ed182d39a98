// Helpers shared by the snn_forward tests: random rows, bit-by-bit reference
// counts, and a guard that skips AVX-512 comparisons on CPUs without it.
#pragma once

#include <gtest/gtest.h>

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

#define SKIP_WITHOUT_AVX512()                                             \
  do {                                                                    \
    if (!snn::use_avx512()) {                                             \
      GTEST_SKIP() << "CPU lacks the AVX-512 subsets";                    \
    }                                                                     \
  } while (0)

}  // namespace snn_test
