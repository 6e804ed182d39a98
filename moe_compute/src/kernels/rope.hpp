// Rotary position embedding: the per-position table of cos and sin, the
// rotation of one head in halves order (with the de-interleave of models
// that store pairs side by side), and the frequency factors of proportional
// and partial ropes.
//
// All f32 in the C library's powf, cosf and sinf; stateless and reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"

namespace moe_compute::kernels {

class WeightReader;

inline constexpr uint8_t kRopePlain = 0, kRopeProportional = 1, kRopeNone = 2;

struct RopeSettings {
  uint8_t kind = kRopePlain;
  uint64_t rotated = 0;                     // dims a proportional rope rotates
  std::optional<std::string> factors_name;  // a tensor of per-pair divisors
  uint64_t dims = 0;                        // dims the table covers
  float theta = 10000.0f;
};

// The factors to divide each pair's frequency by, none for a plain rope, or
// the refusal of a rope that asks for both a tensor and a proportional
// schedule, of an odd or too wide rotated count, or of the reader.
base::Result<std::optional<std::vector<float>>> rope_proportional_check(const WeightReader& reader,
                                                                        const RopeSettings& rope);

// Fills out[0, dims): cos of every pair in the first half, sin in the second.
// Nothing when dims < 2. out shorter than dims, or factors shorter than
// dims / 2, panics.
void rope_table(uint64_t pos, uint64_t dims, const std::optional<std::vector<float>>& factors, std::span<float> out,
                float theta);

// Rotates the first 2 * (table.size() / 2) floats of vec in place; with
// interleaved, first de-interleaves vec's first n floats into halves order
// (through scratch). A vec shorter than either span panics.
void rope_apply_halves(std::span<float> vec, uint64_t n, std::span<const float> table, bool interleaved,
                       std::vector<float>& scratch);

}  // namespace moe_compute::kernels
