/*
 * Row arithmetic in plain float loops, with two larger jobs built from the small ones. An
 * embedding fetch runs from embed_row_fetch through bf16_block_widen, which turns a row number
 * into a byte range and reads it, to bf16_bytes_widen. ple_input_combine calls rms_norm_row once
 * per layer slice. Refused reads and byte ranges past 64 bits return as errors; bad row indexes,
 * short inputs and unknown activation kinds panic.
 */
#include "moe_compute/src/kernels/norms.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "base/src/panic.hpp"
#include "moe_compute/src/kernels/kernel_util.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::kernels {

// Scales x by 1 / sqrt(eps + mean of squares). With x = {3, 4} and eps 0 the sum is 25, the mean
// 12.5 and r about 0.283, so y is about {0.849, 1.131} before any weight.
Row rms_norm_row(const spec::NormSettings& s, std::span<const float> x, std::span<const float> w) {
  const size_t n = x.size();
  if (n == 0) return {};
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) sum = sum + x[i] * x[i];
  const float r = 1.0f / std::sqrt(s.eps + sum / static_cast<float>(n));
  Row y;
  if (s.no_weight) {
    y.resize(n);
    for (size_t i = 0; i < n; ++i) y[i] = x[i] * r;
    return y;
  }
  // A short weight cuts the output only; the mean above still covers all n values of x.
  const size_t k = std::min(n, w.size());
  y.resize(k);
  // A NaN offset compares unequal to zero and so takes the offset form.
  if (s.offset != 0.0f || std::isnan(s.offset)) {
    for (size_t i = 0; i < k; ++i) y[i] = (w[i] + s.offset) * (x[i] * r);
  } else {
    // Adding an offset of +0 would turn a weight of -0 into +0 and lose the sign of the product,
    // hence the separate form.
    for (size_t i = 0; i < k; ++i) y[i] = (x[i] * r) * w[i];
  }
  return y;
}

Row gated_act_rows(const spec::ActSettings& a, std::span<const float> gate, std::span<const float> up) {
  const size_t n = std::min(gate.size(), up.size());
  Row out(n);
  switch (static_cast<ActKind>(a.kind)) {
    case ActKind::GeluTanh:
      for (size_t i = 0; i < n; ++i) {
        const float g = gate[i];
        // For g = 1 inner is about 0.834, its tanh about 0.682, and the factor on up[i] about
        // 0.841.
        const float inner = (((g * 0.044715f) * g) * g + g) * 0.7978846f;
        out[i] = (g * 0.5f) * (std::tanh(inner) + 1.0f) * up[i];
      }
      break;
    case ActKind::Silu:
      for (size_t i = 0; i < n; ++i) {
        const float g = gate[i];
        out[i] = (g / (std::exp(-g) + 1.0f)) * up[i];
      }
      break;
    case ActKind::Situ:
      for (size_t i = 0; i < n; ++i) {
        const float g = gate[i];
        const float u = up[i];
        // The tanh bends a value smoothly towards its limit: with a limit of 10, 5 becomes about
        // 4.62 and 100 about 10. The sigmoid below still takes the uncapped g.
        const float capped_up = a.up_limit * std::tanh(u / a.up_limit);
        const float capped_gate = a.gate_limit * std::tanh(g / a.gate_limit);
        out[i] = capped_up * ((1.0f / (std::exp(-g) + 1.0f)) * capped_gate);
      }
      break;
    default:
      base::panic("gated_act_rows: activation kind " + std::to_string(a.kind) + " is not 0, 1 or 2");
  }
  return out;
}

void row_residual_add(const std::vector<Row>& sources, uint64_t r, Row& target) {
  if (r >= sources.size()) {
    base::panic("row_residual_add: row " + std::to_string(r) + " of " + std::to_string(sources.size()));
  }
  const Row& src = sources[r];
  const size_t n = std::min(src.size(), target.size());
  for (size_t i = 0; i < n; ++i) target[i] = src[i] + target[i];
}

Row bf16_bytes_widen(std::span<const uint8_t> bytes) {
  Row out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = bf16_to_f32(bytes.data() + 2 * i);
  }
  return out;
}

base::Result<Row> bf16_block_widen(const WeightReader& reader, std::string_view name, uint64_t row, uint64_t width) {
  uint64_t len = 0, offset = 0;
  // Both products are checked because a wrapped offset would name another row's bytes. Width 4 and
  // row 3 give len 8 and offset 24.
  if (__builtin_mul_overflow(width, 2, &len) || __builtin_mul_overflow(row, len, &offset)) {
    return base::error("grid_range: " + std::string(name) + ": row " + std::to_string(row) + " of " +
                       std::to_string(width) + " values lies past 2^64 B");
  }
  auto bytes = reader.slice(name, offset, len);
  if (!bytes.ok()) return base::error(bytes.take_error());
  return bf16_bytes_widen(bytes.value());
}

base::Result<Row> embed_row_fetch(const WeightReader& reader, std::string_view table, std::span<const uint32_t> ids,
                                  uint64_t a, uint64_t b, float s, uint64_t i) {
  if (i >= ids.size()) base::panic("embed_row_fetch: row " + std::to_string(i) + " of " + std::to_string(ids.size()));
  uint64_t width = 0;
  if (__builtin_mul_overflow(a, b, &width)) base::panic("embed_row_fetch: a x b overflows");
  auto row = bf16_block_widen(reader, table, ids[i], width);
  if (!row.ok()) return row;
  for (float& v : row.value()) v *= s;
  return row;
}

Row ple_input_combine(std::span<const float> p, float s1, uint64_t layers, uint64_t width,
                      const spec::NormSettings& norm, std::span<const float> norm_weight,
                      std::optional<std::span<const float>> embedding, float s2) {
  Row q(p.size());
  for (size_t i = 0; i < p.size(); ++i) q[i] = p[i] * s1;
  if (width != 0 && layers > UINT64_MAX / width) base::panic("ple_input_combine: layers x width overflows");
  Row out(layers * width, 0.0f);
  for (uint64_t l = 0; l < layers; ++l) {
    // With width 4, two layers and 7 projected values, layer 0 passes and layer 1 panics, as it
    // needs 8.
    if ((l + 1) * width > q.size()) {
      base::panic("ple_input_combine: layer " + std::to_string(l) + " slice past a projection row of " +
                  std::to_string(q.size()));
    }
    const Row n = rms_norm_row(norm, std::span<const float>(q).subspan(l * width, width), norm_weight);
    if (!embedding) {
      // A norm weight shorter than width gives a short norm row; copying that would leave zeros at
      // the layer's end, so it panics.
      if (n.size() != width) {
        base::panic("ple_input_combine: a norm of " + std::to_string(n.size()) + " values for width " +
                    std::to_string(width));
      }
      std::copy(n.begin(), n.end(), out.begin() + static_cast<ptrdiff_t>(l * width));
      continue;
    }
    const std::span<const float> e = *embedding;
    for (uint64_t j = 0; j < width; ++j) {
      if (j >= n.size() || l * width + j >= e.size()) {
        base::panic("ple_input_combine: index " + std::to_string(l * width + j) + " past the norm or embedding row");
      }
      // s2 scales the sum, so the norm is scaled too; without an embedding s2 is not applied at
      // all.
      out[l * width + j] = (n[j] + e[l * width + j]) * s2;
    }
  }
  return out;
}

}  // namespace moe_compute::kernels
