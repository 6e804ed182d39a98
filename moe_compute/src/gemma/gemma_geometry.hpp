// The one model geometry the Gemma cell path runs, built in: widths, counts,
// constants, the weight names a layer owns and the cell item number of every
// weight. The host asks the engine for exactly the items a step needs; the
// cell reader finds a named weight among them; the co-access fold names
// experts by these numbers.
//
// Pure functions and constants; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moe_compute::gemma {

inline constexpr uint64_t kHid = 2816;
inline constexpr uint64_t kLayers = 30;
inline constexpr uint64_t kQHeads = 16;
inline constexpr uint64_t kFfn = 2112;
inline constexpr uint64_t kExperts = 128;
inline constexpr uint64_t kRouted = 8;
inline constexpr uint64_t kExpertHalf = 704;
inline constexpr uint64_t kExpertGateUp = 2 * kExpertHalf;
inline constexpr uint64_t kVocab = 262144;
inline constexpr uint64_t kWindow = 1024;
inline constexpr uint64_t kSlidingKv = 8, kSlidingHd = 256;
inline constexpr uint64_t kFullKv = 2, kFullHd = 512;
inline constexpr float kEmbedScale = 53.065998f;    // nearest f32 to sqrt(2816)
inline constexpr float kRouterScale = 0.01884446f;  // nearest f32 to 1/sqrt(2816)
inline constexpr float kSoftCap = 30.0f;
inline constexpr float kNormEps = 1e-6f;

inline constexpr uint64_t kNamedItems = 597;
inline constexpr uint64_t kEmbedItem = 595;
inline constexpr uint64_t kOutputNormItem = 596;
inline constexpr uint64_t kNothingStaged = ~uint64_t{0};

inline constexpr std::array<std::string_view, 20> kLayerTable = {
    "attn_norm.weight",      "attn_q.weight",          "attn_k.weight",          "attn_v.weight",
    "attn_q_norm.weight",    "attn_k_norm.weight",     "attn_output.weight",     "post_attention_norm.weight",
    "ffn_norm.weight",       "ffn_gate.weight",        "ffn_up.weight",          "ffn_down.weight",
    "post_ffw_norm_1.weight", "pre_ffw_norm_2.weight", "ffn_gate_inp.weight",    "ffn_gate_inp.scale",
    "post_ffw_norm_2.weight", "ffn_down_exps.scale",   "post_ffw_norm.weight",   "layer_output_scale.weight"};
inline constexpr uint64_t kSlotV = 3;

inline constexpr bool full_attention(uint64_t layer) { return layer % 6 == 5; }

// Per layer kind: key/value heads, head width, rope base.
struct LayerShape {
  uint64_t kv = 0, hd = 0;
  float theta = 0;
};
LayerShape layer_shape(uint64_t layer);

// "blk.{layer}.{table name}".
std::string layer_name(uint64_t layer, std::string_view table_name);

// The item of a canonical weight name; nothing for any other text.
std::optional<uint64_t> item_of_name(std::string_view name);

// The 597 named items in item order.
const std::vector<std::string>& named_items();

// Ascending items of one layer's weights; none past the last layer.
std::vector<uint64_t> layer_items(uint64_t layer);

// 597 + 128 * layer + e, wrapping as u64 arithmetic does.
inline constexpr uint64_t expert_item(uint64_t layer, uint64_t e) { return kNamedItems + kExperts * layer + e; }

}  // namespace moe_compute::gemma
