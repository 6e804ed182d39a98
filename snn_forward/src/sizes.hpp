// Size arithmetic of the network bodies.
//
// Every body first turns its size arguments into byte counts. A count whose
// exact value exceeds 2^64 - 1 makes the call a bad argument (the body's size
// function answers std::nullopt); an answer of more than 2^63 - 1 bytes, which
// no binary can hold, aborts the call with "capacity overflow". Counts that
// fit are compared with the buffers as they are.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>

#include "base/src/panic.hpp"

namespace snn {

// Bytes of a bit row of n bits.
constexpr uint64_t row_bytes_of(uint64_t n_bits) noexcept { return n_bits / 8 + (n_bits % 8 != 0); }

// The exact product, or nullopt when it does not fit 64 bits. A zero factor
// makes the product 0 even when the other factors alone would overflow.
inline std::optional<uint64_t> mul_exact(std::initializer_list<uint64_t> factors) noexcept {
  for (uint64_t f : factors) {
    if (f == 0) return 0;
  }
  uint64_t p = 1;
  for (uint64_t f : factors) {
    if (__builtin_mul_overflow(p, f, &p)) return std::nullopt;
  }
  return p;
}

// The byte count of a binary answer, refused above the signed 64-bit range.
inline uint64_t answer_bytes(uint64_t n) {
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) base::panic("capacity overflow");
  return n;
}

// The most samples of no input bytes (a network of no inputs) a call
// answers: such samples all answer the same row, and no buffer bounds them.
inline constexpr uint64_t kEmptySamplesMax = 65536;

// Whether `have` bytes of inputs hold n_samples samples of sample_bytes
// each, the last of them maybe partial. An answer is sized by the sample
// count, so a count past the inputs is refused rather than answered as rows
// of nothing; samples of no bytes are held by no buffer and are bounded by
// kEmptySamplesMax.
constexpr bool samples_within(uint64_t have, uint64_t n_samples, uint64_t sample_bytes) noexcept {
  if (sample_bytes == 0) return n_samples <= kEmptySamplesMax;
  return n_samples <= have / sample_bytes + (have % sample_bytes != 0);
}

}  // namespace snn
