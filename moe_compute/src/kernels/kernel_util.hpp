// Small helpers the layer kernels share: sizes from a caller's numbers
// computed without wrapping (a product or sum past 64 bits aborts the call
// before anything is sized by it), saturating position arithmetic, and the
// one f32 multiply-add the kernels chain.
//
// Stateless; safe from any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/src/panic.hpp"

namespace moe_compute::kernels {

// One little-endian bf16 value at p, widened to f32 (exact).
inline float bf16_to_f32(const uint8_t* p) {
  const uint32_t bits = (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// a * b, or a panic naming `what` when the product passes 64 bits.
inline uint64_t mul_checked(uint64_t a, uint64_t b, const char* what) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    base::panic(std::string(what) + ": " + std::to_string(a) + " x " + std::to_string(b) + " passes 64 bits");
  }
  return r;
}

inline uint64_t add_checked(uint64_t a, uint64_t b, const char* what) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    base::panic(std::string(what) + ": " + std::to_string(a) + " + " + std::to_string(b) + " passes 64 bits");
  }
  return r;
}

inline uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

inline uint64_t sub_sat(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// One correctly rounded f32 multiply-add: the vector kernels' lanes give the
// same bits.
inline float fmaf_exact(float a, float b, float c) { return std::fma(a, b, c); }

}  // namespace moe_compute::kernels
