// The model spec: the complete, parsed description of one transformer model
// as the forward pass runs it, built once from the model's configuration
// texts by model_spec_read and never changed afterwards. The kernels, the
// forward pass and the NIF entries read it; the spec room itself stands on the
// JSON reader alone.
//
// Thread-safety: a built FwdSpec is immutable; share it (std::shared_ptr)
// between threads without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "moe_compute/src/json/json.hpp"
#include "moe_compute/src/spec/settings.hpp"

namespace moe_compute::spec {

// NormSettings (no_weight 0 or 1, eps, the offset added to every weight
// value) and ActSettings (kind 0 GELU-tanh, 1 SiLU, 2 situ with its two caps)
// are the records the kernels are handed (settings.hpp).

// kind: 0 full, 1 partial (the proportional rope).
struct RopeSpec {
  uint32_t kind = 0;
  uint64_t rotary_dims = 0;
  std::optional<std::string> freq_factors;
  float theta = 0.0f;
};

struct AttentionSpec {
  std::optional<uint64_t> window;
  std::optional<uint64_t> kv_source;
  std::optional<RopeSpec> rope;
  uint64_t rope_span = 0;
  uint64_t heads = 0;
  uint64_t kv_heads = 0;
  uint64_t head_dim = 0;
  std::optional<NormSettings> qk_norm;
  std::optional<NormSettings> v_norm;
  float attn_scale = 1.0f;
  bool causal = true;
  bool output_gate = false;
  bool k_eq_v = false;
};

// form 0: the norm is max(sqrt(sum x^2), eps); form 1: sqrt(sum x^2 + eps).
struct L2Eps {
  uint32_t form = 1;
  float eps = 1e-6f;
};

// gate_kind: 0 KDA, 1 KDA with a gate lower bound, 2 the gated delta rule.
struct DeltaSpec {
  L2Eps l2_eps;
  uint64_t k_heads = 0;
  uint64_t v_heads = 0;
  uint64_t k_head_dim = 0;
  uint64_t v_head_dim = 0;
  uint64_t conv_kernel = 0;
  uint32_t gate_kind = 0;
  float gate_lower_bound = 0.0f;
  bool full_rank_gate = false;
  float eps = 0.0f;
  bool sigmoid_gate = false;
};

struct Llama4Scaling {
  float beta = 0.0f;
  uint32_t window = 0;
};

struct MlaSpec {
  std::optional<uint64_t> q_lora;
  std::optional<std::vector<float>> freq_factors;
  uint64_t heads = 0;
  uint64_t kv_lora = 0;
  uint64_t nope = 0;
  uint64_t rope_dims = 0;
  uint64_t v = 0;
  std::optional<Llama4Scaling> llama4_scaling;
  float theta = 0.0f;
  float softmax_scale = 0.0f;
  float eps = 0.0f;
  bool rope_interleave = false;
  bool rope_on = false;
  bool output_gate = false;
};

using MixerSpec = std::variant<AttentionSpec, DeltaSpec, MlaSpec>;

struct DenseMlp {
  ActSettings act;
  uint64_t intermediate = 0;
};

struct ExpertLayout {
  enum class Kind : uint8_t { Fused, Split, SplitRows, FusedRows };
  Kind kind = Kind::Fused;
  std::string gate_up;  // Fused, FusedRows
  std::string down;     // Fused, FusedRows
  std::string base;     // Split, SplitRows
  uint64_t groups = 1;  // SplitRows, FusedRows

  static ExpertLayout fused(std::string gate_up, std::string down);
  static ExpertLayout split(std::string base);
  bool row_cut() const { return kind == Kind::SplitRows || kind == Kind::FusedRows; }
};

// The struct form: Fused { gate_up: "..", down: ".." }, SplitRows { base: "..", groups: 4 }.
std::string expert_layout_debug(const ExpertLayout& e);

struct SharedExpertNames {
  std::string gate, up, down;
  std::optional<std::string> gate_scalar;
};

// Complete tensor names of one MoE layer (stem included).
struct MoeNames {
  std::string router;
  std::optional<std::string> router_scale, score_bias, per_expert_scale;
  std::optional<std::string> dense_gate, dense_up, dense_down;
  std::optional<std::string> pre_ff_norm, post_ff_norm_1, pre_ff_norm_2, post_ff_norm_2, post_ff_norm;
  std::optional<std::string> latent_down, latent_norm, latent_up;
  std::optional<SharedExpertNames> shared;
  ExpertLayout experts;
};

enum class Gating : uint8_t { Softmax = 0, Sigmoid = 1, SigmoidBias = 2 };

inline constexpr uint8_t kSharedPlain = 0, kSharedGated = 1, kSharedNone = 2;
inline constexpr uint8_t kNoLatent = 2;

struct MoeSpec {
  std::optional<uint64_t> dense;
  uint64_t shared_intermediate = 0;
  uint8_t shared = kSharedNone;
  uint64_t latent_dim = 0;
  float latent_eps = 0.0f;
  uint8_t latent = kNoLatent;  // bit 0: apply the latent norm
  uint64_t hidden = 0;
  uint64_t experts = 0;
  uint64_t top_k = 0;
  uint64_t expert_intermediate = 0;
  ActSettings act;
  float route_scale = 1.0f;
  bool renormalize = false;
  bool router_raw_input = false;
  bool latent_tp_barred = false;
  Gating gating = Gating::Softmax;
  MoeNames names;
  bool router_listed = false;
};

using MlpSpec = std::variant<DenseMlp, MoeSpec>;

struct LayerSpec {
  MixerSpec mixer;
  MlpSpec mlp;
  NormSettings norm;
  bool sandwich = false;
  bool layer_scalar = false;
};

struct DimsAllowed {
  bool range = true;
  uint64_t lo = 0, hi = 0;
  std::vector<uint64_t> list;
};

struct PoolingSpec {
  bool last_token = false;
  bool include_prompt = true;
  bool normalize = false;
};

struct LogitsHead {
  std::optional<float> softcap;
  bool tied = false;
};
struct PooledHead {
  DimsAllowed allowed;
  PoolingSpec pooling;
};
struct PooledProjectedHead {
  uint64_t width = 0;
  DimsAllowed allowed;
  PoolingSpec pooling;
};
using HeadSpec = std::variant<LogitsHead, PooledHead, PooledProjectedHead>;

struct HyperSpec {
  uint64_t streams = 0;
  uint64_t lowrank = 0;
  float eps = 0.0f;
};

struct NgramPleSpec {
  uint64_t layer = 0;
  uint64_t streams = 0;
  uint64_t hidden = 0;
  uint64_t dim = 0;
  uint64_t ngram = 0;
  uint64_t heads_per = 0;
  uint64_t conv_k = 4;
  uint64_t base = 0;
  uint64_t vocab = 0;
  uint64_t seed = 1234;
  uint64_t stream_index = 0;
  uint64_t divisible_by = 0;
  uint64_t shards = 512;
  float eps = 0.0f;
  uint32_t eos_id = 0;
};

// Model-level names go after the prefix, layer-level names after the layer stem.
struct PleNames {
  std::string model_projection;
  std::string projection_norm;
  std::optional<std::string> embed_per_layer;
  std::string input_gate;
  std::string projection;
  std::string post_norm;
};

struct PleSpec {
  PleNames names;
  uint64_t dim = 0;
  NormSettings norm;
};

struct FwdSpec {
  std::optional<uint64_t> attn_res_block;
  std::optional<HyperSpec> hyper;
  std::optional<NgramPleSpec> ngram_ple;
  std::optional<uint64_t> indexer;
  HeadSpec head;
  std::string family;
  std::vector<LayerSpec> layers;
  std::string prefix;
  std::optional<std::string> head_name;
  std::optional<PleSpec> ple;
  uint64_t hidden = 0;
  uint64_t vocab = 0;
  NormSettings final_norm;
  float embed_scale = 1.0f;
  bool tp_cut = false;
};

// ---------------------------------------------------------------------------
// Building

// The spec from config.json, 1_Pooling/config.json, the normalisation text and
// korvel_model.json (each optional one absent as nullopt), or a refusal text
// beginning "MODEL_RED".
json::Fallible<FwdSpec> model_spec_read(std::string_view config, std::optional<std::string_view> pooling,
                                  std::optional<std::string_view> modules, std::optional<std::string_view> korvel);

// Sets each MoE layer's router_listed: whether its router is among `names`.
void spec_name_index(std::vector<LayerSpec>& layers, std::span<const std::string> names);

// Cuts every MoE layer's expert weights into `groups` row groups.
json::Status expert_groups_apply(std::vector<LayerSpec>& layers, uint64_t groups);

// ---------------------------------------------------------------------------
// Configuration getters shared by the family readers

// A number converted to u64 by truncation toward zero, saturating (negative
// and NaN give 0, 2^64 and beyond the largest u64).
uint64_t count_of(double x);
bool json_bool(const json::JsonValue& v, std::string_view key);
json::Fallible<uint64_t> json_count(const json::JsonValue& v, std::string_view key);
json::Fallible<double> json_number(const json::JsonValue& v, std::string_view key);
// The member as a count when it is a number, else `dflt`.
uint64_t json_count_or(const json::JsonValue& v, std::string_view key, uint64_t dflt);
std::optional<uint64_t> json_count_opt(const json::JsonValue& v, std::string_view key);
std::optional<double> json_number_opt(const json::JsonValue& v, std::string_view key);
// Some("text") for a text value, else None.
std::string optional_text_debug(const json::JsonValue& v);
// Some(1.0) for a number, else None.
std::string optional_number_debug(const json::JsonValue& v);
std::string prefix_or(const std::optional<std::string>& tensor_prefix, std::string_view dflt);

// ---------------------------------------------------------------------------
// Record checks (texts without a family prefix)

json::Status hyper_spec_check(const HyperSpec& h);
json::Status mla_spec_check(const MlaSpec& m);
json::Fallible<uint64_t> delta_spec_check(const DeltaSpec& d);
json::Fallible<uint64_t> ngram_spec_check(const NgramPleSpec& n);

// The total row count of the n-gram hash tables of the block (before padding).
uint64_t ngram_table_rows(const NgramPleSpec& n);
// Rows per shard of the padded n-gram table, or the layout refusal.
json::Fallible<uint64_t> ngram_shard_rows(uint64_t rows, const NgramPleSpec& n);

// ---------------------------------------------------------------------------
// Sizes

// Per-row scratch floats of one layer's step; `row_width` is the hidden width
// times the hyper-connection streams (the hidden width without them). Answers
// nullopt when the figure does not fit 64 bits.
std::optional<uint64_t> state_bytes_of(uint64_t hidden, const FwdSpec& spec, uint64_t row_width, size_t layer);

struct FwdBytes {
  uint64_t per_text = 0;
  uint64_t per_token = 0;
};
// The session sizing figures of fwd_bytes/1, or nullopt when a product or sum
// passes 64 bits (model_spec_read refuses such a spec, so a built one fits).
std::optional<FwdBytes> fwd_bytes_of(const FwdSpec& spec);

}  // namespace moe_compute::spec
