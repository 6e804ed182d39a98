// The Mistral family: "mistral4" (bare) and "mistral3" (the same model
// wrapped under text_config): latent attention on every layer, a MoE past the
// first dense layers, and the YaRN divisors of its rope when asked for.
#include <algorithm>
#include <cmath>
#include <functional>

#include "moe_compute/src/spec/fwd_names.hpp"
#include "moe_compute/src/spec/readers/readers.hpp"

namespace moe_compute::spec {

namespace {
using std::to_string;
json::Err mistral4(std::string text) { return json::err("MODEL_RED mistral4: " + text); }
}  // namespace

// A text_config that is not an object counts as absent, and then the root itself is the model
// config. The result refers into root, so root must outlive it. kimi_read uses this as well.
const json::JsonValue& text_config_or_root(const json::JsonValue& root, bool& wrapped) {
  const json::JsonValue& t = json::json_get(root, "text_config");
  wrapped = t.is(json::JsonKind::Obj);
  return wrapped ? t : root;
}

// Gives each of the d / 2 rotary pairs a divisor between 1 and factor. Pairs up to low keep 1,
// pairs from high on get the full factor, and those between follow a linear ramp in the inverse:
// halfway with factor 4 the result is 1 / (0.5 / 4 + 0.5) = 1.6.
std::vector<float> yarn_freq_factors(uint64_t d, bool truncate, double base, double factor, double beta_fast,
                                     double beta_slow, double L) {
  const uint64_t n = d / 2;
  std::vector<float> out;
  if (n == 0) return out;
  const double dd = static_cast<double>(d);
  // The pair index, as a real number, whose rotation makes b full turns over L positions. With d
  // 128, base 10000 and L 4096, b = 32 gives about 20.9 and b = 1 about 45.0; truncation widens
  // that to 20 and 46.
  auto c = [&](double b) { return dd * std::log(L / (b * 2 * 3.141592653589793)) / (2 * std::log(base)); };
  double low = c(beta_fast), high = c(beta_slow);
  if (truncate) {
    low = std::floor(low);
    high = std::ceil(high);
  }
  // NaN is tested first because std::max and std::min would hand it through, and it would then
  // spread to the divisors.
  low = std::isnan(low) ? 0.0 : std::max(low, 0.0);
  high = std::isnan(high) ? dd - 1 : std::min(high, dd - 1);
  // Keeps span from being zero. With both ends at 10, pair 10 gets ramp 0 and pair 11 is clamped
  // to 1, so the ramp becomes a step.
  if (low == high) high += 0.001;
  const float lo = static_cast<float>(low), span = static_cast<float>(high - low), f = static_cast<float>(factor);
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const float r = std::clamp((static_cast<float>(i) - lo) / span, 0.0f, 1.0f);
    const float e = 1.0f - r;
    out.push_back(1.0f / ((1.0f - e) / f + e));
  }
  return out;
}

// Refuses what is not built, fills a single MLA record for the whole model, and copies it into
// each layer. The YaRN part touches that record in three places: softmax_scale, llama4_scaling and
// freq_factors.
json::Fallible<FwdSpec> mistral_read(const json::JsonValue& root, const Prefix& tensor_prefix) {
  bool wrapped = false;
  const json::JsonValue& C = text_config_or_root(root, wrapped);
  const json::JsonValue& mt = json::json_get(C, "model_type");
  if (!mt.is_str("mistral4")) {
    return json::err("MODEL_RED mistral3: text model_type " + optional_text_debug(mt) + " is not mistral4");
  }
  if (json::json_get(C, "attention_bias").is_true() || json::json_get(C, "mlp_bias").is_true()) {
    return mistral4("attention / mlp bias not built");
  }
  if (!json::json_get(C, "sliding_window").is(json::JsonKind::Null)) return mistral4("sliding_window not built (null only)");
  if (!json::json_get(C, "hidden_act").is_str("silu")) return mistral4("hidden_act not silu");
  const char* grouped = "group-limited routing (n_group / topk_group != 1) not built";
  SPEC_TRY(n_group, json_count(C, "n_group"));
  if (n_group != 1) return mistral4(grouped);
  SPEC_TRY(topk_group, json_count(C, "topk_group"));
  if (topk_group != 1) return mistral4(grouped);
  SPEC_TRY(rsf, json_number(C, "routed_scaling_factor"));
  // The layers below are built with route_scale 1.0f, so any other factor would be lost; the
  // negated test refuses NaN too.
  if (!(rsf == 1.0)) return mistral4("routed_scaling_factor != 1 not built in the MoE core");
  SPEC_TRY(hidden, json_count(C, "hidden_size"));
  SPEC_TRY(layers, json_count(C, "num_hidden_layers"));
  SPEC_TRY(eps_d, json_number(C, "rms_norm_eps"));
  SPEC_TRY(nope, json_count(C, "qk_nope_head_dim"));
  SPEC_TRY(rope_dims, json_count(C, "qk_rope_head_dim"));
  SPEC_TRY(v, json_count(C, "v_head_dim"));
  const float eps = static_cast<float>(eps_d);
  const json::JsonValue& P = json::json_get(C, "rope_parameters");
  SPEC_TRY(theta, json_number(P, "rope_theta"));

  MlaSpec mla;
  // Extra factor on the softmax scale; it stays 1 unless YaRN sets mscale_all_dim with a factor
  // above 1.
  double s2 = 1.0;
  // The YaRN divisors are made once the sizes are known to fit: a rope width
  // from the config sizes nothing before that.
  std::function<std::vector<float>()> yarn;
  const json::JsonValue& rt = json::json_get(P, "rope_type");
  if (rt.is_str("yarn")) {
    SPEC_TRY(f, json_number(P, "factor"));
    SPEC_TRY(L, json_number(P, "original_max_position_embeddings"));
    const double mscale = json_number_opt(P, "mscale").value_or(1.0);
    const std::optional<double> all_dim = json_number_opt(P, "mscale_all_dim");
    double a = 1.0;
    // Equal mscale and mscale_all_dim make both halves of the ratio identical, so it is exactly 1
    // and the comparison below holds. With no mscale_all_dim and factor 8, a is 0.1 * ln 8 + 1,
    // about 1.208, and the config is refused.
    if (all_dim && mscale != 0 && *all_dim != 0) {
      if (f > 1) a = (0.1 * mscale * std::log(f) + 1) / (0.1 * *all_dim * std::log(f) + 1);
    } else if (f > 1) {
      a = 0.1 * std::log(f) + 1;
    }
    if (a != 1.0) return mistral4("YaRN attention_factor " + json::plain_decimal_text(a) + " != 1 not built");
    const double beta_fast = json_number_opt(P, "beta_fast").value_or(32.0);
    const double beta_slow = json_number_opt(P, "beta_slow").value_or(1.0);
    const json::JsonValue& tr = json::json_get(P, "truncate");
    const bool truncate = tr.is(json::JsonKind::Bool) ? tr.flag : true;
    // Captures by value because f, L and the betas go out of scope with this block, long before
    // the call.
    yarn = [=] { return yarn_freq_factors(rope_dims, truncate, theta, f, beta_fast, beta_slow, L); };
    // The squared scale: mscale_all_dim 1 with factor 8 gives m of about 1.208 and s2 of about
    // 1.459.
    if (all_dim && *all_dim != 0 && f > 1) {
      const double m = 0.1 * *all_dim * std::log(f) + 1;
      s2 = m * m;
    }
    if (const auto beta = json_number_opt(P, "llama_4_scaling_beta")) {
      // Converting a double outside the range of uint32_t is undefined, so the value is clamped
      // first: 1e10 becomes 4294967295, and NaN becomes 0.
      const double w = std::isnan(L) ? 0.0 : std::clamp(L, 0.0, 4294967295.0);
      mla.llama4_scaling = Llama4Scaling{static_cast<float>(*beta), static_cast<uint32_t>(w)};
    }
  } else if (rt.is(json::JsonKind::Str) && rt.str != "default") {
    return mistral4("rope_type " + rt.str + " not built");
  }

  SPEC_TRY(heads, json_count(C, "num_attention_heads"));
  mla.q_lora = json_count_opt(C, "q_lora_rank");
  SPEC_TRY(kv_lora, json_count(C, "kv_lora_rank"));
  const json::JsonValue& ri = json::json_get(C, "rope_interleave");
  mla.rope_interleave = ri.is(json::JsonKind::Bool) ? ri.flag : true;
  mla.heads = heads;
  mla.kv_lora = kv_lora;
  mla.nope = nope;
  mla.rope_dims = rope_dims;
  mla.v = v;
  mla.theta = static_cast<float>(theta);
  // One over the root of the whole head size, times s2: nope 192 and rope_dims 64 give 0.0625
  // before the YaRN factor.
  mla.softmax_scale =
      static_cast<float>(std::pow(static_cast<double>(nope) + static_cast<double>(rope_dims), -0.5) * s2);
  mla.eps = eps;
  mla.rope_on = true;
  mla.output_gate = false;
  if (json::Status st = mla_spec_check(mla); !st.ok()) return mistral4(st.take_error());

  SPEC_TRY(n_shared, json_count(C, "n_shared_experts"));
  SPEC_TRY(experts, json_count(C, "n_routed_experts"));
  SPEC_TRY(top_k, json_count(C, "num_experts_per_tok"));
  SPEC_TRY(moe_inter, json_count(C, "moe_intermediate_size"));
  const bool renormalize = json_bool(C, "norm_topk_prob");
  uint64_t shared_width = 0;
  if (n_shared != 0) {
    SPEC_TRY(again, json_count(C, "moe_intermediate_size"));
    // The builtin stores the product before the choice is made; an overflow then puts UINT64_MAX
    // in its place. Without shared experts the width stays 0.
    shared_width = __builtin_mul_overflow(again, n_shared, &shared_width) ? UINT64_MAX : shared_width;
  }
  // An absent key makes each layer a MoE; a value of layers or more makes each one dense.
  const uint64_t dense_layers = json_count_or(C, "first_k_dense_replace", 0);
  FwdSpec spec;
  spec.prefix = prefix_or(tensor_prefix, wrapped ? "language_model.model." : "model.");
  const bool tied = json::json_get(C, "tie_word_embeddings").is_true() || json::json_get(root, "tie_word_embeddings").is_true();
  if (!tied) spec.head_name = wrapped ? "language_model.lm_head.weight" : "lm_head.weight";

  // One copy of the MLA record per layer: refuse a count whose sizes pass
  // 64 bits before the list is built.
  const LayerSpec probe{mla, DenseMlp{}, plain_norm(eps), false, false};
  // No list in this config has to match num_hidden_layers, so this is what limits the count ahead
  // of the reserve.
  if (json::Status fits = uniform_layers_fit(probe, layers, hidden, 0); !fits.ok()) return json::err(fits.take_error());
  // The divisors, one per rotary pair, always match the rope width (so
  // checking them after the record changes no answer).
  if (yarn) mla.freq_factors = yarn();
  spec.layers.reserve(layers);
  for (uint64_t i = 0; i < layers; ++i) {
    MlpSpec mlp;
    if (i < dense_layers) {
      // Read inside the dense branch, so intermediate_size may be missing when no layer is dense.
      SPEC_TRY(inter, json_count(C, "intermediate_size"));
      mlp = DenseMlp{ActSettings{1, 0, 0}, inter};
    } else {
      MoeSpec m;
      m.hidden = hidden;
      m.experts = experts;
      m.top_k = top_k;
      m.expert_intermediate = moe_inter;
      m.shared = n_shared != 0 ? kSharedPlain : kSharedNone;
      m.shared_intermediate = shared_width;
      m.latent = kNoLatent;
      m.act = ActSettings{1, 0, 0};
      m.route_scale = 1.0f;
      m.renormalize = renormalize;
      m.gating = Gating::Softmax;
      m.router_raw_input = true;
      m.latent_tp_barred = false;
      // The flag tells the name table about shared experts up front, where kimi_read drops the
      // names afterwards.
      m.names = mistral_moe_names(layer_stem(spec.prefix, i), n_shared != 0);
      mlp = std::move(m);
    }
    // mla is copied, not moved, so freq_factors must be filled before this loop for each layer to
    // carry them.
    spec.layers.push_back(LayerSpec{mla, std::move(mlp), plain_norm(eps), false, false});
  }
  SPEC_TRY(vocab, json_count(C, "vocab_size"));
  spec.family = "mistral4";
  spec.head = LogitsHead{std::nullopt, tied};
  spec.hidden = hidden;
  spec.vocab = vocab;
  spec.final_norm = plain_norm(eps);
  spec.embed_scale = 1.0f;
  return spec;
}

}  // namespace moe_compute::spec
