// The squared L2 distance every float search scores with: one fused
// multiply-add per component, from component 0 on, starting at 0. The order
// fixes the result bit for bit, so it is written out with std::fma and the
// room is built without contraction of plain sums.
#pragma once

#include <cmath>
#include <cstdint>

namespace orvane_engine::vectors {

inline float l2_distance(const float* query, const float* stored, uint64_t d) noexcept {
  float acc = 0.0f;
  for (uint64_t i = 0; i < d; ++i) {
    const float t = query[i] - stored[i];
    acc = std::fma(t, t, acc);
  }
  return acc;
}

}  // namespace orvane_engine::vectors
