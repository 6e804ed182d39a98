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

}  // namespace snn
