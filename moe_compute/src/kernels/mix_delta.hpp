// The gated delta-rule mixer of linear-attention layers (the Qwen DeltaNet
// form with fused projections and one decay per value head, and the KDA
// form with split projections, a low-rank forget gate giving one decay per
// key channel and tensor-parallel head shares), with its two Fan kernels:
// the short causal convolution with SiLU that continues each text's ring,
// and the recurrence that updates each head's state matrix row by row.
//
// All f32 but the two sums of squares, which accumulate in double; dot
// products and the state update are chains of correctly rounded fused
// multiply-adds, so the result never depends on how items were cut into
// Fan jobs. Items write disjoint memory (a channel's outputs and ring
// slice; a head's state slice and output) and take no locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/kernels/call_spans.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/spec/fwd_spec.hpp"

namespace moe_compute::kernels {

class WeightReader;

// One per session text and delta layer.
struct DeltaState {
  std::vector<float> conv;   // C x (conv_k - 1), channel-major, oldest first
  std::vector<float> state;  // H x k_dim x v_dim, row i = key channel
  uint32_t position = 0;
};

struct HeadShare {
  uint64_t first = 0, end = 0, total = 0;
  bool cut = false;
};

// Added to by the mixer.
struct DeltaTimings {
  uint64_t proj_ns = 0, conv_ns = 0, rule_ns = 0, out_ns = 0, weight_bytes = 0, projections = 0;
};

// What every item of one mixer call reads.
struct DeltaInputs {
  uint64_t conv_k = 0, k_dim = 0, v_dim = 0, k_total = 0, ratio = 1, channels = 0, heads = 0;
  uint32_t l2_mode = 1;
  float l2_eps = 1e-6f;
  uint32_t gate_kind = 2;
  float gate_lower_bound = 0.0f;
  float out_eps = 1e-6f;
  bool sigmoid_out_gate = true;
  // Conv source: the fused rows (channels q | k | v per call row), or the
  // three split row lists.
  const fan::F32Rows* fused = nullptr;
  const fan::F32Rows *q = nullptr, *k = nullptr, *v = nullptr;
  std::vector<float> conv_w;  // channels x conv_k, oldest tap first
  const fan::F32Rows* gate = nullptr;  // G per call row
  std::vector<float> dt_bias;          // D
  std::vector<float> a;                // A_h = expf(A_log_h)
  const fan::F32Rows* beta = nullptr;  // B per call row
  const fan::F32Rows* z = nullptr;     // output gate per call row
  std::vector<float> norm_w;           // v_dim
  float scale = 1.0f;
};

struct DeltaConvItem {
  std::span<float> out;   // the span's rows of channel c
  std::span<float> ring;  // the text's conv_k - 1 values of channel c
  uint64_t first = 0, rows = 0, channel = 0;
};

struct DeltaRuleItem {
  std::span<const float> conv_out;  // the span's conv output, channel-major
  std::span<float> state;           // the head's k_dim x v_dim slice
  std::vector<float> out;           // rows x v_dim, zeroed
  uint64_t first = 0, rows = 0, head = 0;
};

void delta_conv_run(const DeltaInputs& in, DeltaConvItem& item);
void delta_rule_run(const DeltaInputs& in, DeltaRuleItem& item);

// softplus(x): x above 20, else log1pf(expf(x)).
float delta_softplus(float x);

// The mixer's output rows (hidden values each; none for an empty share or
// no rows) or a refusal text; advances the spans' texts' states.
base::Result<fan::F32Rows> delta_mixer(fan::Fan& fan, const spec::DeltaSpec& spec, const std::string& prefix,
                                       std::vector<DeltaState>& states, std::span<const CallSpan> spans,
                                       const fan::F32Rows& rows, const WeightReader& reader, DeltaTimings& timings,
                                       const HeadShare& share);

}  // namespace moe_compute::kernels
