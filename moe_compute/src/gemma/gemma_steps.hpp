// The steps of one Gemma token over CELL reads: token begin, then per layer
// the layer pre (attention over the session's caches, the dense branch, the
// router), the expert partials and the layer post, then the finish (head,
// soft cap, greedy choice). Each step reads its weights through the
// CellReader of its own call; only the running state of the stream stays in
// the session. This is the Gemma room's front, called by the NIF entries; the
// room stands on the kernels and nothing beside or above it.
//
// The steps are f32 throughout with fixed orders of accumulation; their
// large products run in bands on the installed Fan while the calling thread
// waits. REQUIRES: the caller holds the session's stage lock around every
// step that takes a WcStage.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "moe_compute/src/gemma/gemma_cells.hpp"
#include "moe_compute/src/gemma/gemma_geometry.hpp"

namespace moe_compute::gemma {

// The stage half of a window session.
struct WcStage {
  std::vector<float> residual, attn_residual, dense_out, route_weights;
  std::vector<uint64_t> route_experts;
  std::map<uint64_t, std::vector<float>> k_cache, v_cache;
  uint64_t position = 0;
  uint64_t staged_layer = kNothingStaged;
};

struct LayerSmallWeights {
  std::vector<float> attn_norm, post_attention_norm, ffn_norm, post_ffw_norm, post_ffw_norm_1, pre_ffw_norm_2,
      post_ffw_norm_2, attn_q_norm, attn_k_norm, gate_inp, gate_inp_scale, down_exps_scale;
  float output_scale = 0;
};

// The weights view of one step: one layer's small weights, or the output
// norm for the finish, over the step's reader.
struct GemmaView {
  const CellReader* reader = nullptr;
  bool has_layer = false;
  uint64_t layer = 0;
  LayerSmallWeights small;
  std::vector<float> output_norm;
  uint64_t width = 1;
  kernels::Elem kind = kernels::Elem::Bf16;
};

// A whole small vector: bf16 cells widen, everything else reads as f32.
base::Result<std::vector<float>> small_vector(const CellReader& reader, std::string_view name);

// The view of layer L: its thirteen small weights, checked against the
// widths the steps use (a short or empty one is refused, not a panic).
base::Result<GemmaView> layer_view(const CellReader& reader, uint64_t layer);
base::Result<GemmaView> head_view(const CellReader& reader);
// A view of the reader alone (the expert partials need no small weights).
GemmaView reader_view(const CellReader& reader);

// RMS norm: n = len(x); with a weight min(n, len(w)) values.
std::vector<float> rms_norm(std::span<const float> x, const std::vector<float>* w);
// Rotates the two halves of one head at `pos`.
void rope_head(float* x, uint64_t hd, uint64_t pos, float theta);

// The attention of the 16 query heads at `pos` over the caches of `layer`:
// sliding layers the window of 1024 positions (ring slots pos mod 1024),
// full-attention layers every position; scores unscaled, softmax in f32.
std::vector<float> attend(const std::vector<float>& q, const std::vector<float>& kc, const std::vector<float>& vc,
                          uint64_t layer, uint64_t pos);

// Token numbers are 32-bit; a larger one is refused rather than wrapped.
base::Status token_begin(const CellReader& reader, WcStage& st, uint64_t token, uint64_t position);

struct LayerPreAnswer {
  std::vector<uint64_t> experts;
  std::vector<float> moe_in;
};
// Refused steps leave the stage as it was, so the step can be retried.
base::Result<LayerPreAnswer> layer_pre(const GemmaView& g, WcStage& st, uint64_t layer);

base::Status layer_post(const GemmaView& g, WcStage& st, uint64_t layer, const std::vector<std::vector<float>>& rows);

base::Result<uint32_t> finish(const GemmaView& g, const WcStage& st);

// The experts' partial rows (kHid each), in the order of `experts`.
base::Result<std::vector<std::vector<float>>> moe_partials(const GemmaView& g, uint64_t layer,
                                                           std::span<const float> x,
                                                           std::span<const uint64_t> experts);

// The index of the largest value; ties keep the lower index, NaN never wins.
uint32_t greedy_pick(std::span<const float> v);
// The router's order: logits descending, ties by the smaller expert;
// refused when a logit is NaN.
base::Result<std::vector<uint64_t>> router_order(std::span<const float> logits);

}  // namespace moe_compute::gemma
