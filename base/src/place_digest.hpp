// A digest of stored bytes that knows where each word stood: the wrapping
// sum, over the little-endian u64 words, of the SplitMix64 finaliser of the
// word mixed with its place. Sums over disjoint places add up, so a file's
// digest is summed piece by piece, by several threads or in any order; a
// word zeroed, changed in any bit or moved to another place changes it.
// Fixed forever: derived files store it.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/src/splitmix.hpp"

namespace base {

constexpr uint64_t place_mix(uint64_t word, uint64_t place) noexcept {
  return splitmix64_mix(word ^ (place * kSplitmixGamma));
}

// The digest of `words` words at `p`, the first at place `first_place`.
inline uint64_t place_digest(uint64_t first_place, const uint8_t* p, uint64_t words) noexcept {
  uint64_t acc = 0;
  for (uint64_t i = 0; i < words; ++i) {
    uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    acc += place_mix(w, first_place + i);
  }
  return acc;
}

}  // namespace base
