// The Kimi family: "kimi_linear" (bare) and "kimi_k3" (wrapped): KDA
// delta-rule layers and rope-less latent attention layers named by two lists
// of 1-based layer numbers, MoE past the first dense layers with the situ
// activation, sigmoid routing with a score bias and an optional latent path.
#include <cmath>
#include <map>

#include "moe_compute/src/spec/fwd_names.hpp"
#include "moe_compute/src/spec/readers/readers.hpp"

namespace moe_compute::spec {

namespace {
using std::to_string;
json::Err kimi(std::string text) { return json::err("MODEL_RED kimi_linear: " + text); }

// Values kept in the marks map; kimi_read compares against kKda to choose the mixer of each layer.
constexpr uint8_t kKda = 1, kFull = 2;

// Marks of the layers the two lists name, by 0-based index; a map, so that a
// layer count from the config sizes nothing before the lists are read.
json::Status mark_layers(const json::JsonValue& L, const char* key, uint8_t mark, uint64_t layers,
                   std::map<uint64_t, uint8_t>& marks) {
  const json::JsonValue& list = json::json_get(L, key);
  if (!list.is(json::JsonKind::Arr)) return kimi(std::string("linear_attn_config.") + key + " missing");
  for (const json::JsonValue& x : list.arr) {
    // Written as a negated >= so that a NaN is refused too; the trunc test refuses fractions such
    // as 2.5.
    if (!x.is(json::JsonKind::Num) || !(x.num >= 1) || x.num != std::trunc(x.num)) {
      return kimi(std::string(key) + " holds " + optional_number_debug(x) + ", not a 1-based layer");
    }
    const uint64_t n = count_of(x.num);
    if (n > layers) {
      return kimi(std::string(key) + " names layer " + to_string(n) + " of " + to_string(layers) + " (1-based)");
    }
    // emplace leaves an existing key alone and reports false. Both lists fill the same map, so
    // this catches a layer repeated within one list as well as one named by both. The key is
    // 0-based: listed layer 4 is stored as 3.
    if (!marks.emplace(n - 1, mark).second) return kimi("layer " + to_string(n) + " (1-based) is listed twice");
  }
  return json::ok_status();
}

}  // namespace

// Checks the variant first, then marks which layers are KDA and which are full attention, then
// fills one delta record and one MLA record that the layers copy. Only the mixer choice and the
// dense / MoE split differ from layer to layer.
json::Fallible<FwdSpec> kimi_read(const json::JsonValue& root, const Prefix& tensor_prefix) {
  // Filled in by text_config_or_root and used further down to choose the tensor prefix and the
  // name of the output head.
  bool wrapped = false;
  const json::JsonValue& C = text_config_or_root(root, wrapped);
  const json::JsonValue& mt = json::json_get(C, "model_type");
  if (!mt.is_str("kimi_linear")) {
    return json::err("MODEL_RED kimi_k3: text model_type " + optional_text_debug(mt) + " is not kimi_linear");
  }
  const json::JsonValue& act = json::json_get(C, "hidden_act");
  if (!act.is_str("situ")) return kimi("hidden_act " + optional_text_debug(act) + " not situ");
  const json::JsonValue& rf = json::json_get(C, "moe_router_activation_func");
  if (!rf.is_str("sigmoid")) return kimi("moe_router_activation_func " + optional_text_debug(rf) + " not sigmoid");
  const json::JsonValue& tm = json::json_get(C, "topk_method");
  if (!tm.is_str("noaux_tc")) return kimi("topk_method " + optional_text_debug(tm) + " not noaux_tc");
  const char* grouped = "group-limited routing (num_expert_group / topk_group != 1) not built";
  SPEC_TRY(n_group, json_count(C, "num_expert_group"));
  if (n_group != 1) return kimi(grouped);
  SPEC_TRY(topk_group, json_count(C, "topk_group"));
  if (topk_group != 1) return kimi(grouped);
  SPEC_TRY(freq, json_count(C, "moe_layer_freq"));
  if (freq != 1) return kimi("moe_layer_freq " + to_string(freq) + " != 1 not built");
  const json::JsonValue& mtp = json::json_get(C, "num_nextn_predict_layers");
  // Passes when the key is absent, is not a number, or is 0.
  if (mtp.is(json::JsonKind::Num) && !(mtp.num == 0)) return kimi("MTP layers (num_nextn_predict_layers != 0) not built");
  // The flag has to be true because the MLA record below is built with its rope off.
  if (!json_bool(C, "mla_use_nope")) {
    return kimi("mla_use_nope false (a roped MLA) not built: the config gives no rope schedule");
  }
  const json::JsonValue& quant = json::json_get(C, "quantization_config");
  // A null quantization_config skips the whole block. Otherwise exactly one layout passes: the
  // named format, with group_0 weights of group size 32, 4 bits and type float.
  if (!quant.is(json::JsonKind::Null)) {
    const json::JsonValue& fmt = json::json_get(quant, "format");
    if (!fmt.is_str("mxfp4-pack-quantized")) {
      return kimi("quantization format " + optional_text_debug(fmt) +
                  " not built (the MXFP4 arm reads mxfp4-pack-quantized only)");
    }
    const json::JsonValue& groups = json::json_get(quant, "config_groups");
    const json::JsonValue& W = json::json_get(json::json_get(groups, "group_0"), "weights");
    const json::JsonValue& gs = json::json_get(W, "group_size");
    const json::JsonValue& nb = json::json_get(W, "num_bits");
    const json::JsonValue& ty = json::json_get(W, "type");
    if (!(gs.is(json::JsonKind::Num) && gs.num == 32) || !(nb.is(json::JsonKind::Num) && nb.num == 4) || !ty.is_str("float")) {
      return kimi("MXFP4 group_size " + optional_number_debug(gs) + " / num_bits " + optional_number_debug(nb) +
                  " / type " + optional_text_debug(ty) + " not 32 / 4 / float");
    }
    // Only group_0 was examined above, so a further group could carry other settings unseen.
    if (!json::json_get(groups, "group_1").is(json::JsonKind::Null)) return kimi("a second quantization group not built");
  }
  SPEC_TRY(hidden, json_count(C, "hidden_size"));
  SPEC_TRY(layers, json_count(C, "num_hidden_layers"));
  SPEC_TRY(eps_d, json_number(C, "rms_norm_eps"));
  const float eps = static_cast<float>(eps_d);

  const json::JsonValue& L = json::json_get(C, "linear_attn_config");
  std::map<uint64_t, uint8_t> marks;
  // The error text is passed on as it stands because mark_layers already added the family prefix;
  // the record checks further down go through kimi() to get it.
  if (json::Status st = mark_layers(L, "kda_layers", kKda, layers, marks); !st.ok()) return json::err(st.take_error());
  if (json::Status st = mark_layers(L, "full_attn_layers", kFull, layers, marks); !st.ok()) return json::err(st.take_error());
  {
    // The first unmarked layer: marks are keyed in order, so the first gap.
    uint64_t expect = 0;
    for (const auto& [i, m] : marks) {
      (void)m;
      // Stops at the first index that is not the next in line. Keys 0, 1, 3 leave expect at 2,
      // which is reported as layer 3 in the config's 1-based count.
      if (i != expect) break;
      ++expect;
    }
    // mark_layers refuses duplicates and numbers above layers, so reaching expect == layers proves
    // that every index has a mark. The marks.at(i) lookup in the layer loop depends on it.
    if (expect < layers) {
      return kimi("layer " + to_string(expect + 1) + " (1-based) is in neither kda_layers nor full_attn_layers");
    }
  }

  DeltaSpec delta;
  // The KDA layers take their head count and head size from linear_attn_config, apart from the
  // num_attention_heads of the latent attention layers. Keys and values share both numbers.
  SPEC_TRY(kheads, json_count(L, "num_heads"));
  SPEC_TRY(khd, json_count(L, "head_dim"));
  SPEC_TRY(vhd, json_count(L, "head_dim"));
  SPEC_TRY(conv, json_count(L, "short_conv_kernel_size"));
  delta.k_heads = delta.v_heads = kheads;
  delta.k_head_dim = khd;
  delta.v_head_dim = vhd;
  delta.conv_kernel = conv;
  // The presence of the bound picks the gate kind; there is no separate key for it.
  if (const auto lb = json_number_opt(L, "gate_lower_bound")) {
    delta.gate_kind = 1;
    delta.gate_lower_bound = static_cast<float>(*lb);
  } else {
    delta.gate_kind = 0;
  }
  delta.full_rank_gate = json_bool(L, "use_full_rank_gate");
  delta.eps = eps;
  delta.sigmoid_gate = false;
  if (auto st = delta_spec_check(delta); !st.ok()) return kimi(st.take_error());

  SPEC_TRY(nope, json_count(C, "qk_nope_head_dim"));
  SPEC_TRY(rope_dims, json_count(C, "qk_rope_head_dim"));
  SPEC_TRY(v, json_count(C, "v_head_dim"));
  SPEC_TRY(heads, json_count(C, "num_attention_heads"));
  MlaSpec mla;
  // Optional: without q_lora_rank the field holds no value, whereas kv_lora_rank must be given.
  mla.q_lora = json_count_opt(C, "q_lora_rank");
  SPEC_TRY(kv_lora, json_count(C, "kv_lora_rank"));
  mla.output_gate = json_bool(C, "mla_use_output_gate");
  mla.heads = heads;
  mla.kv_lora = kv_lora;
  mla.nope = nope;
  mla.rope_dims = rope_dims;
  mla.v = v;
  mla.theta = 0.0f;
  // One over the root of the full query / key head size: 192 + 64 = 256 gives 0.0625. rope_dims
  // counts although the rope is off, since those dims are still part of the head. Adding as
  // doubles avoids a 64-bit wrap.
  mla.softmax_scale = static_cast<float>(std::pow(static_cast<double>(nope) + static_cast<double>(rope_dims), -0.5));
  mla.eps = eps;
  mla.rope_interleave = false;
  mla.rope_on = false;
  if (json::Status st = mla_spec_check(mla); !st.ok()) return kimi(st.take_error());

  SPEC_TRY(beta, json_number(C, "activation_situ_beta"));
  SPEC_TRY(linear_beta, json_number(C, "activation_situ_linear_beta"));
  SPEC_TRY(moe_inter, json_count(C, "moe_intermediate_size"));
  SPEC_TRY(n_shared, json_count(C, "num_shared_experts"));
  SPEC_TRY(experts, json_count(C, "num_experts"));
  SPEC_TRY(top_k, json_count(C, "num_experts_per_token"));
  const bool renormalize = json_bool(C, "moe_renormalize");
  SPEC_TRY(route_scale, json_number(C, "routed_scaling_factor"));
  const std::optional<uint64_t> latent_dim = json_count_opt(C, "routed_expert_hidden_size");
  // The norm switch is read only when there is a latent path for it to act on.
  const bool latent_norm = latent_dim && json_bool(C, "latent_moe_use_norm");
  SPEC_TRY(dense_layers, json_count(C, "first_k_dense_replace"));
  // Equality is allowed and gives a model of dense layers only.
  if (dense_layers > layers) {
    return kimi("first_k_dense_replace " + to_string(dense_layers) + " > " + to_string(layers) + " layers");
  }
  SPEC_TRY(block, json_count(C, "attn_res_block_size"));
  if (block == 0) return kimi("attn_res_block_size 0");

  FwdSpec spec;
  spec.prefix = prefix_or(tensor_prefix, wrapped ? "language_model.model." : "model.");
  // A true at either level ties the head and absence at both leaves it untied, unlike gemma4_read,
  // where absence means tied.
  const bool tied = json::json_get(C, "tie_word_embeddings").is_true() || json::json_get(root, "tie_word_embeddings").is_true();
  // A tied head gets no tensor name of its own.
  if (!tied) spec.head_name = wrapped ? "language_model.lm_head.weight" : "lm_head.weight";
  // intermediate_size is demanded only when some layer is dense, so a config of MoE layers alone
  // may omit it.
  uint64_t dense_width = 0;
  if (dense_layers != 0) {
    SPEC_TRY(inter, json_count(C, "intermediate_size"));
    dense_width = inter;
  }
  const ActSettings situ{2, static_cast<float>(beta), static_cast<float>(linear_beta)};
  uint64_t shared_width = 0;
  // The shared experts form one block of their summed width: 2 experts of 1024 give 2048. A
  // product past 64 bits becomes UINT64_MAX, not a small wrapped number.
  if (__builtin_mul_overflow(moe_inter, n_shared, &shared_width)) shared_width = UINT64_MAX;

  // By now each layer has been named in a list of the config, so this count cannot be larger than
  // what was parsed.
  spec.layers.reserve(layers);
  for (uint64_t i = 0; i < layers; ++i) {
    // delta and mla are copied for each layer; neither may be moved from, as later layers need
    // them again.
    MixerSpec mixer = marks.at(i) == kKda ? MixerSpec{delta} : MixerSpec{mla};
    MlpSpec mlp;
    if (i < dense_layers) {
      mlp = DenseMlp{situ, dense_width};
    } else {
      MoeSpec m;
      m.hidden = hidden;
      m.experts = experts;
      m.top_k = top_k;
      m.expert_intermediate = moe_inter;
      m.shared = n_shared != 0 ? kSharedPlain : kSharedNone;
      m.shared_intermediate = n_shared != 0 ? shared_width : 0;
      // Without a latent size m.latent keeps the default of MoeSpec. With one, 1 stands for a
      // latent path with its norm and 0 for one without.
      if (latent_dim) {
        m.latent = latent_norm ? 1 : 0;
        m.latent_dim = *latent_dim;
        m.latent_eps = eps;
      }
      m.act = situ;
      m.route_scale = static_cast<float>(route_scale);
      m.renormalize = renormalize;
      // Matches the sigmoid moe_router_activation_func demanded at the top.
      m.gating = Gating::SigmoidBias;
      m.router_raw_input = true;
      m.latent_tp_barred = false;
      m.names = kimi_moe_names(layer_stem(spec.prefix, i));
      // The table names every tensor a kimi layer may hold; a layer without
      // the latent path or a shared expert holds none of theirs, and the
      // MoE run refuses names that disagree with the spec.
      if (!latent_dim) {
        m.names.latent_down.reset();
        m.names.latent_norm.reset();
        m.names.latent_up.reset();
      }
      if (n_shared == 0) m.names.shared.reset();
      mlp = std::move(m);
    }
    spec.layers.push_back(LayerSpec{std::move(mixer), std::move(mlp), plain_norm(eps), false, false});
  }
  SPEC_TRY(vocab, json_count(C, "vocab_size"));
  // The same family name for the bare and the wrapped form; only tensor names tell the two apart.
  spec.family = "kimi_linear";
  spec.attn_res_block = block;
  spec.head = LogitsHead{std::nullopt, tied};
  spec.hidden = hidden;
  spec.vocab = vocab;
  spec.final_norm = plain_norm(eps);
  spec.embed_scale = 1.0f;
  return spec;
}

}  // namespace moe_compute::spec
