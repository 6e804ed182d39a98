// The Gemma family: "gemma4" (a causal decoder of sliding and full attention
// layers, optionally with a MoE block, per-layer embeddings or shared K/V)
// and "embedding_gemma2" (a bidirectional embedder with a projected pooled
// head). Every key is read from the text config.
#include <cmath>
#include <cstdio>

#include "moe_compute/src/spec/fwd_names.hpp"
#include "moe_compute/src/spec/readers/readers.hpp"

namespace moe_compute::spec {

namespace {

using std::to_string;

const json::JsonValue& text_config(const json::JsonValue& root) { return json::json_get(root, "text_config"); }

// Finds the rope settings of one layer type under rope_parameters, which is keyed by type names
// such as "full_attention". If rope_parameters is not an object the shared null value comes back,
// so callers hold a valid reference in either case.
const json::JsonValue& rope_params_of(const json::JsonValue& T, const std::string& type) {
  const json::JsonValue& P = json::json_get(T, "rope_parameters");
  return P.is(json::JsonKind::Obj) ? json::json_get(P, type) : json::json_null();
}

// What one layer type's rope settings come down to. proportional holds a value only for rope_type
// "proportional"; gemma4_read takes its presence as the sign to compute rotary_dims.
struct GemmaRope {
  float theta = 0.0f;
  std::optional<double> proportional;
};

// rope_theta is required for whichever rope type is named, so it is read before rope_type is
// looked at.
json::Fallible<GemmaRope> gemma4_layer_rope(const json::JsonValue& T, const std::string& type) {
  const json::JsonValue& S = rope_params_of(T, type);
  SPEC_TRY(theta, json_number(S, "rope_theta"));
  GemmaRope r{static_cast<float>(theta), std::nullopt};
  const json::JsonValue& rt = json::json_get(S, "rope_type");
  // A rope_type that is absent or not text counts as "default". Returning here also means that the
  // lines below can read rt.str as real text.
  if (!rt.is(json::JsonKind::Str) || rt.str == "default") return r;
  if (rt.str != "proportional") return json::err("MODEL_RED gemma4: rope_type " + rt.str + " not built");
  const json::JsonValue& f = json::json_get(S, "partial_rotary_factor");
  if (!f.is(json::JsonKind::Num)) return json::err("MODEL_RED gemma4: a proportional rope without partial_rotary_factor");
  r.proportional = f.num;
  return r;
}

// Reads the theta alone, for the embedder, whose RopeSpec keeps its default kind and rotary_dims.
json::Fallible<double> layer_rope_theta(const json::JsonValue& T, const std::string& type) {
  return json_number(rope_params_of(T, type), "rope_theta");
}

// Walks back from bound - 1 to 0 and returns the nearest layer of the wanted type. For types
// sliding, full, sliding, full with bound 4, a sliding layer gets 2 and a full one gets 3. bound
// must not exceed the length of types; a bound of 0 ends the loop at once, since the test comes
// before the decrement.
std::optional<uint64_t> shared_kv_owner(const json::JsonValue& types, uint64_t bound, const json::JsonValue& wanted) {
  for (uint64_t j = bound; j-- > 0;) {
    const json::JsonValue& e = types.arr[j];
    const bool both_text = e.is(json::JsonKind::Str) && wanted.is(json::JsonKind::Str);
    if ((both_text && e.str == wanted.str) || (!e.is(json::JsonKind::Str) && !wanted.is(json::JsonKind::Str))) return j;
  }
  return std::nullopt;
}

// Both readers call this before they index types.arr[i] or reserve their layer list. Once it
// passes, layers equals the length of an array that was really parsed, so a huge num_hidden_layers
// cannot drive the allocation.
json::Status layer_types_check(const json::JsonValue& types, uint64_t layers) {
  if (!types.is(json::JsonKind::Arr)) return json::err("MODEL_RED config.json: no layer_types");
  if (types.arr.size() != layers) {
    return json::err("MODEL_RED config.json: " + to_string(types.arr.size()) + " layer_types for " + to_string(layers) +
               " layers");
  }
  return json::ok_status();
}

// Whether a layer type is one the Gemma readers build; answers "full".
json::Fallible<bool> gemma_layer_type(const json::JsonValue& e, uint64_t i) {
  // Anything but the two known strings is an error, including an entry that is not text. Callers
  // rely on this when they use e.str right after.
  if (e.is_str("sliding_attention")) return false;
  if (e.is_str("full_attention")) return true;
  return json::err("MODEL_RED layer " + to_string(i) + ": layer type " + optional_text_debug(e) + " not built");
}

// The settings both Gemma readers give every attention layer.
AttentionSpec gemma_attention(float eps, uint64_t heads, uint64_t kv_heads, uint64_t head_dim) {
  AttentionSpec a;
  // The rope spans the whole head here; a proportional rope narrows it later through
  // RopeSpec::rotary_dims, not through this field.
  a.rope_span = head_dim;
  a.heads = heads;
  a.kv_heads = kv_heads;
  a.head_dim = head_dim;
  a.qk_norm = plain_norm(eps);
  a.v_norm = NormSettings{1, eps, 0.0f};
  a.attn_scale = 1.0f;
  // The decoder's setting; embedding_gemma2_read turns it off on each layer it builds.
  a.causal = true;
  return a;
}

// Both readers build their layers here so that the two trailing flags stay true for the whole
// family; the Kimi and Mistral readers pass false for both.
LayerSpec gemma_layer(MixerSpec mixer, MlpSpec mlp, float eps) {
  LayerSpec l{std::move(mixer), std::move(mlp), plain_norm(eps), true, true};
  return l;
}

// The embedding scale, worked out in float: a hidden size of 2304 gives 48.
float root_of(uint64_t hidden) { return std::sqrt(static_cast<float>(hidden)); }

}  // namespace

// Works in three stages: refuse the variants that are not built, read the sizes that hold for the
// whole model, then make one LayerSpec per entry of layer_types. A failed read or check returns
// its error at once, so no partly filled spec gets out.
json::Fallible<FwdSpec> gemma4_read(const json::JsonValue& root, const Prefix& tensor_prefix) {
  const json::JsonValue& T = text_config(root);
  // Zero means the feature is off for both counts: m is the per-layer embedding width, s the
  // number of trailing layers that borrow K / V.
  const uint64_t m = json_count_or(T, "hidden_size_per_layer_input", 0);
  const uint64_t s = json_count_or(T, "num_kv_shared_layers", 0);
  const bool moe = json_bool(T, "enable_moe_block");
  // Past this check a MoE config has s == 0, so first_shared equals layers and none of its layers
  // takes a kv_source.
  if (moe && (m != 0 || s != 0)) {
    return json::err("MODEL_RED gemma4: a MoE block WITH per-layer embeddings or shared KV is not a Gemma-4 this row knows");
  }
  if (json::json_get(T, "use_double_wide_mlp").is_true()) {
    return json::err("MODEL_RED gemma4: use_double_wide_mlp not built on this row");
  }
  if (!json::json_get(T, "hidden_activation").is_str("gelu_pytorch_tanh")) {
    return json::err("MODEL_RED gemma4: hidden_activation not gelu_pytorch_tanh");
  }
  SPEC_TRY(hidden, json_count(T, "hidden_size"));
  SPEC_TRY(layers, json_count(T, "num_hidden_layers"));
  SPEC_TRY(heads, json_count(T, "num_attention_heads"));
  SPEC_TRY(kv_heads, json_count(T, "num_key_value_heads"));
  SPEC_TRY(head_dim, json_count(T, "head_dim"));
  // Full attention layers may have their own K / V head count and otherwise use the common one.
  // Their head size has no such fallback: global_head_dim must be given.
  const uint64_t global_kv = json_count_or(T, "num_global_key_value_heads", kv_heads);
  SPEC_TRY(global_head_dim, json_count(T, "global_head_dim"));
  SPEC_TRY(eps_d, json_number(T, "rms_norm_eps"));
  SPEC_TRY(window, json_count(T, "sliding_window"));
  SPEC_TRY(vocab, json_count(T, "vocab_size"));
  const float eps = static_cast<float>(eps_d);

  const bool k_eq_v = json_bool(T, "attention_k_eq_v");
  // The text config wins over the root, and only a real boolean counts. False in the text config
  // with true at the root gives an untied head; with neither present the head is tied.
  bool tied = true;
  if (json::json_get(T, "tie_word_embeddings").is(json::JsonKind::Bool)) {
    tied = json::json_get(T, "tie_word_embeddings").flag;
  } else if (json::json_get(root, "tie_word_embeddings").is(json::JsonKind::Bool)) {
    tied = json::json_get(root, "tie_word_embeddings").flag;
  }
  LogitsHead head;
  head.tied = tied;
  if (const auto cap = json_number_opt(T, "final_logit_softcapping")) head.softcap = static_cast<float>(*cap);

  // Declared outside the branch because the names SPEC_TRY introduces end with its block. Without
  // a MoE they stay 0 and no layer reads them.
  uint64_t experts = 0, top_k = 0, moe_inter = 0;
  if (moe) {
    SPEC_TRY(e, json_count(T, "num_experts"));
    SPEC_TRY(k, json_count(T, "top_k_experts"));
    SPEC_TRY(mi, json_count(T, "moe_intermediate_size"));
    SPEC_TRY(unused, json_count(T, "intermediate_size"));
    (void)unused;
    experts = e;
    top_k = k;
    moe_inter = mi;
  }
  SPEC_TRY(intermediate, json_count(T, "intermediate_size"));

  if (m != 0) {
    // A missing key reads as 0 and so is refused as well, unless vocab_size is itself 0.
    const uint64_t per_layer_vocab = json_count_or(T, "vocab_size_per_layer_input", 0);
    SPEC_TRY(vocab_again, json_count(T, "vocab_size"));
    if (per_layer_vocab != vocab_again) {
      return json::err("MODEL_RED gemma4: vocab_size_per_layer_input " + to_string(per_layer_vocab) +
                 " is not vocab_size: the per-layer table is read by token id");
    }
  }

  const json::JsonValue& types = json::json_get(T, "layer_types");
  if (json::Status st = layer_types_check(types, layers); !st.ok()) return json::err(st.take_error());
  // Keeps the unsigned subtraction below from wrapping and leaves at least one layer that owns K /
  // V. It also refuses a config of zero layers, since 0 <= 0.
  if (layers <= s) {
    return json::err("MODEL_RED gemma4: num_kv_shared_layers " + to_string(s) + " leaves no layer that owns K / V of " +
               to_string(layers));
  }
  // Layers from this index on borrow K / V: 30 layers with 10 shared give 20, so layers 20 to 29
  // borrow.
  const uint64_t first_shared = layers - s;

  FwdSpec spec;
  // Must be set before the loop, because the MoE tensor names are built from
  // layer_stem(spec.prefix, i).
  spec.prefix = prefix_or(tensor_prefix, "model.language_model.");
  spec.layers.reserve(layers);
  for (uint64_t i = 0; i < layers; ++i) {
    const json::JsonValue& e = types.arr[i];
    SPEC_TRY(full, gemma_layer_type(e, i));
    SPEC_TRY(rope, gemma4_layer_rope(T, e.str));
    const uint64_t hd = full ? global_head_dim : head_dim;
    AttentionSpec a = gemma_attention(eps, heads, full ? global_kv : kv_heads, hd);
    // Full attention layers keep the default window of AttentionSpec.
    if (!full) a.window = window;
    RopeSpec r;
    r.theta = rope.theta;
    if (rope.proportional) {
      r.kind = 1;
      // Counts rotary pairs and doubles them, so the width comes out even. A head of 256 with
      // factor 0.25 gives 32 pairs and 64 dims; a head of 10 with factor 0.5 gives floor(2.5) = 2
      // pairs and 4 dims.
      const uint64_t half = count_of(std::floor(static_cast<double>(hd) * *rope.proportional * 0.5));
      // Saturates where doubling would wrap to a small width that looks valid.
      r.rotary_dims = half > UINT64_MAX / 2 ? UINT64_MAX : 2 * half;
    }
    a.rope = r;
    if (i >= first_shared) {
      // The search is bounded by first_shared, not by i, so the owner is a layer with its own K /
      // V and never another borrower. With 6 alternating layers starting at sliding and 2 shared,
      // layer 4 takes from 2 and layer 5 from 3.
      const std::optional<uint64_t> owner = shared_kv_owner(types, first_shared, e);
      if (!owner) {
        return json::err("MODEL_RED gemma4: shared layer " + to_string(i) + " (" + optional_text_debug(e) +
                   ") has no earlier layer of its kind that owns K / V");
      }
      a.kv_source = *owner;
    }
    // attention_k_eq_v reaches the full attention layers only; sliding ones get false whatever the
    // config says.
    a.k_eq_v = full && k_eq_v;
    // The dense form is the starting point and is replaced as a whole for a MoE. There the same
    // intermediate width lives on in ms.dense.
    MlpSpec mlp = DenseMlp{ActSettings{0, 0, 0}, intermediate};
    if (moe) {
      MoeSpec ms;
      ms.hidden = hidden;
      ms.experts = experts;
      ms.top_k = top_k;
      ms.expert_intermediate = moe_inter;
      ms.dense = intermediate;
      ms.shared = kSharedNone;
      ms.latent = kNoLatent;
      ms.act = ActSettings{0, 0, 0};
      ms.route_scale = 1.0f;
      ms.renormalize = false;
      ms.gating = Gating::Softmax;
      ms.router_raw_input = false;
      ms.latent_tp_barred = true;
      ms.names = gemma4_moe_names(layer_stem(spec.prefix, i));
      mlp = std::move(ms);
    }
    spec.layers.push_back(gemma_layer(std::move(a), std::move(mlp), eps));
  }

  spec.family = "gemma4";
  spec.head = head;
  // Without per-layer embeddings spec.ple is left unset, so its presence tells whether the model
  // has them.
  if (m != 0) spec.ple = PleSpec{gemma_ple_names(), m, plain_norm(eps)};
  spec.hidden = hidden;
  spec.vocab = vocab;
  spec.final_norm = plain_norm(eps);
  spec.embed_scale = root_of(hidden);
  return spec;
}

// Follows the same path as gemma4_read with fewer choices: no MoE, no shared K / V, and per-layer
// embeddings that must be present. The pooling settings come from the caller, as they are not part
// of the config.
json::Fallible<FwdSpec> embedding_gemma2_read(const json::JsonValue& root, const std::optional<PoolingSpec>& pooling,
                                        const Prefix& tensor_prefix) {
  const json::JsonValue& T = text_config(root);
  SPEC_TRY(hidden, json_count(T, "hidden_size"));
  SPEC_TRY(layers, json_count(T, "num_hidden_layers"));
  SPEC_TRY(heads, json_count(T, "num_attention_heads"));
  SPEC_TRY(kv_heads, json_count(T, "num_key_value_heads"));
  SPEC_TRY(head_dim, json_count(T, "head_dim"));
  SPEC_TRY(eps_d, json_number(T, "rms_norm_eps"));
  SPEC_TRY(window, json_count(T, "sliding_window"));
  SPEC_TRY(intermediate, json_count(T, "intermediate_size"));
  SPEC_TRY(ple_dim, json_count(T, "hidden_size_per_layer_input"));
  SPEC_TRY(embedding_dim, json_count(T, "embedding_dim"));
  SPEC_TRY(vocab, json_count(T, "vocab_size"));
  const float eps = static_cast<float>(eps_d);
  if (!json::json_get(T, "hidden_activation").is_str("gelu_pytorch_tanh")) {
    return json::err("MODEL_RED embedding_gemma2: hidden_activation not gelu_pytorch_tanh");
  }
  const json::JsonValue& types = json::json_get(T, "layer_types");
  if (json::Status st = layer_types_check(types, layers); !st.ok()) return json::err(st.take_error());

  FwdSpec spec;
  spec.layers.reserve(layers);
  const json::JsonValue& per_layer = json::json_get(T, "per_layer_config");
  for (uint64_t i = 0; i < layers; ++i) {
    const json::JsonValue& e = types.arr[i];
    SPEC_TRY(full, gemma_layer_type(e, i));
    char key[32];
    // Keys of per_layer_config are layer numbers padded to two digits: layer 3 is "03", layer 12
    // is "12", layer 100 is "100". The buffer has room for the 20 digits of the largest 64-bit
    // number.
    std::snprintf(key, sizeof key, "%02llu", static_cast<unsigned long long>(i));
    const json::JsonValue& C = json::json_get(per_layer, key);
    // A layer's own entry overrides the K / V head count and the head size one by one; whichever
    // is absent takes the model-wide value.
    const uint64_t kv = json_count_or(C, "num_key_value_heads", kv_heads);
    const uint64_t hd = json_count_or(C, "head_dim", head_dim);
    SPEC_TRY(theta, layer_rope_theta(T, e.str));
    AttentionSpec a = gemma_attention(eps, heads, kv, hd);
    if (!full) a.window = window;
    RopeSpec r;
    r.theta = static_cast<float>(theta);
    a.rope = r;
    // An embedder attends in both directions, so this undoes the setting made by gemma_attention.
    a.causal = false;
    spec.layers.push_back(gemma_layer(std::move(a), DenseMlp{ActSettings{0, 0, 0}, intermediate}, eps));
  }
  // Tested after the layers, so a faulty config is reported ahead of a missing pooling file. It
  // has to stay above the dereference of pooling below.
  if (!pooling) return json::err("MODEL_RED embedding_gemma2: an embedder needs its 1_Pooling/config.json");

  spec.family = "embedding_gemma2";
  spec.prefix = prefix_or(tensor_prefix, "language_model.");
  PooledProjectedHead head;
  head.width = embedding_dim;
  head.allowed = DimsAllowed{true, 1, embedding_dim, {}};
  head.pooling = *pooling;
  spec.head = head;
  spec.ple = PleSpec{embedding_gemma_ple_names(), ple_dim, plain_norm(eps)};
  spec.hidden = hidden;
  spec.vocab = vocab;
  spec.final_norm = plain_norm(eps);
  spec.embed_scale = root_of(hidden);
  return spec;
}

}  // namespace moe_compute::spec
