// Row arithmetic every layer step shares: the RMS norm of one row, the gated
// activation of a gate and an up row, and the small row jobs the steps hand
// to the Fan (residual add, per-layer input combine).
//
// All f32 on the baseline instruction set, every sum in index order with one
// accumulator, so a row's result never depends on how the rows were split.
// Stateless; safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/spec/settings.hpp"

namespace moe_compute::kernels {

class WeightReader;

// The kinds of ActSettings::kind.
enum class ActKind : uint32_t { GeluTanh = 0, Silu = 1, Situ = 2 };

using Row = std::vector<float>;

// n values without weight, else min(n, len(w)).
Row rms_norm_row(const spec::NormSettings& s, std::span<const float> x, std::span<const float> w);

// min(len(gate), len(up)) values. An unknown kind panics.
Row gated_act_rows(const spec::ActSettings& a, std::span<const float> gate, std::span<const float> up);

// target[i] += sources[r][i] over the shorter row; r past the list panics.
void row_residual_add(const std::vector<Row>& sources, uint64_t r, Row& target);

// Widens little-endian bf16 bytes (2 a value) to f32: the 16 bits go above
// 16 zero bits. An odd trailing byte is ignored.
Row bf16_bytes_widen(std::span<const uint8_t> bytes);

// `width` bf16 values of row `row` of a tensor, read through the reader's
// byte-range operation and widened; the reader's failure passes unchanged.
base::Result<Row> bf16_block_widen(const WeightReader& reader, std::string_view name, uint64_t row, uint64_t width);

// Output row i of the token-embedding fetch: table row ids[i] of a x b
// values, times s. An index past the ids panics.
base::Result<Row> embed_row_fetch(const WeightReader& reader, std::string_view table, std::span<const uint32_t> ids,
                                  uint64_t a, uint64_t b, float s, uint64_t i);

// The per-layer input of one text row: q = p * s1, then per layer l the
// norm of q[l*D, (l+1)*D), plus the layer's token embedding times s2 when
// embeddings are given. Bounds and length faults panic.
Row ple_input_combine(std::span<const float> p, float s1, uint64_t layers, uint64_t width,
                      const spec::NormSettings& norm, std::span<const float> norm_weight,
                      std::optional<std::span<const float>> embedding, float s2);

}  // namespace moe_compute::kernels
