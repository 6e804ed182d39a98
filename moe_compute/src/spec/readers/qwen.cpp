// The Qwen family: "qwen3" (a uniform decoder, or with a pooling config an
// embedder) and "qwen4_exp" (gated delta-rule and gated full-attention layers,
// every one a MoE with a gated shared expert, with hyper-connections, the
// indexer budget and one n-gram per-layer-embedding layer).
#include <algorithm>
#include <cmath>

#include "moe_compute/src/spec/fwd_names.hpp"
#include "moe_compute/src/spec/readers/readers.hpp"

namespace moe_compute::spec {

namespace {
using std::to_string;

// Returns an Err, not a Fallible, so one helper serves both the reader and the lambda around
// ngram_spec_check, whose value types differ.
json::Err qwen4(std::string text) { return json::err("MODEL_RED qwen4_exp: " + text); }

// Scales attention scores by the head width: a d of 64 gives 0.125.
float inv_sqrt(uint64_t d) { return 1.0f / std::sqrt(static_cast<float>(d)); }
}  // namespace

// An n of 0 gives an empty list. Each element is a full copy of the layer, so qwen3_read has the
// total size checked before it calls this.
std::vector<LayerSpec> layers_from_template(const LayerSpec& layer, uint64_t n) {
  return std::vector<LayerSpec>(n, layer);
}

// Decoder and embedder get the same layers; `pooling` decides only which head is attached. Checks
// run in reading order and stop at the first refusal, so a config with several unsupported
// settings reports just one of them.
json::Fallible<FwdSpec> qwen3_read(const json::JsonValue& root, const std::optional<PoolingSpec>& pooling,
                             const Prefix& tensor_prefix) {
  if (json::json_get(root, "attention_bias").is_true()) return json::err("MODEL_RED qwen3: attention_bias true not built");
  if (json::json_get(root, "use_sliding_window").is_true()) return json::err("MODEL_RED qwen3: use_sliding_window true not built");
  if (!json::json_get(root, "rope_scaling").is(json::JsonKind::Null)) return json::err("MODEL_RED qwen3: rope_scaling not built (null only)");
  if (!json::json_get(root, "hidden_act").is_str("silu")) return json::err("MODEL_RED qwen3: hidden_act not silu");
  SPEC_TRY(hidden, json_count(root, "hidden_size"));
  SPEC_TRY(layers, json_count(root, "num_hidden_layers"));
  SPEC_TRY(heads, json_count(root, "num_attention_heads"));
  SPEC_TRY(kv_heads, json_count(root, "num_key_value_heads"));
  SPEC_TRY(head_dim, json_count(root, "head_dim"));
  // The zero test has to come first, because a remainder by zero is undefined. Each key/value head
  // serves a whole number of query heads: 32 over 8 passes with 4 each, 32 over 6 is refused.
  if (kv_heads == 0 || heads % kv_heads != 0) {
    return json::err("MODEL_RED qwen3: " + to_string(heads) + " heads over " + to_string(kv_heads) + " kv heads");
  }
  SPEC_TRY(eps_d, json_number(root, "rms_norm_eps"));
  const float eps = static_cast<float>(eps_d);
  const json::JsonValue& rp = json::json_get(root, "rope_parameters");
  // A nested `rope_parameters` object takes precedence; without one, `rope_theta` is read from the
  // root of the config.
  SPEC_TRY(theta, json_number(rp.is(json::JsonKind::Obj) ? rp : root, "rope_theta"));
  SPEC_TRY(intermediate, json_count(root, "intermediate_size"));

  AttentionSpec a;
  a.rope = RopeSpec{0, 0, std::nullopt, static_cast<float>(theta)};
  // The rotation spans the whole head here, while qwen4_exp_read may set a smaller span.
  a.rope_span = head_dim;
  a.heads = heads;
  a.kv_heads = kv_heads;
  a.head_dim = head_dim;
  a.qk_norm = plain_norm(eps);
  a.attn_scale = inv_sqrt(head_dim);
  a.causal = true;
  const LayerSpec layer{a, DenseMlp{ActSettings{1, 0, 0}, intermediate}, plain_norm(eps), false, false};
  // Runs before the copies are made, so that an enormous layer count is refused instead of
  // allocated. The vocabulary is passed as 0 because it is read only further down.
  if (json::Status fits = uniform_layers_fit(layer, layers, hidden, 0); !fits.ok()) return json::err(fits.take_error());

  FwdSpec spec;
  spec.layers = layers_from_template(layer, layers);
  const bool tied = json_bool(root, "tie_word_embeddings");
  if (pooling) {
    spec.head = PooledHead{DimsAllowed{true, 1, hidden, {}}, *pooling};
  } else {
    spec.head = LogitsHead{std::nullopt, tied};
  }
  SPEC_TRY(vocab, json_count(root, "vocab_size"));
  spec.family = "qwen3";
  spec.prefix = prefix_or(tensor_prefix, "model.");
  // A tied model has no output matrix of its own, so the separate head tensor is named only when
  // the embedding is not reused.
  if (!tied) spec.head_name = "lm_head.weight";
  spec.hidden = hidden;
  spec.vocab = vocab;
  spec.final_norm = plain_norm(eps);
  spec.embed_scale = 1.0f;
  return spec;
}

// Model settings come from `text_config`; the root is consulted only for that object and for the
// tied-head flag. The two attention kinds are prepared as templates and validated first, then the
// loop at the end copies one of them into each layer according to `layer_types`.
json::Fallible<FwdSpec> qwen4_exp_read(const json::JsonValue& root, const Prefix& tensor_prefix) {
  const json::JsonValue& T = json::json_get(root, "text_config");
  if (!T.is(json::JsonKind::Obj)) return qwen4("no text_config");
  const json::JsonValue& mt = json::json_get(T, "model_type");
  if (!mt.is_str("qwen4_exp_text")) {
    return qwen4("text model_type " + optional_text_debug(mt) + " is not qwen4_exp_text");
  }
  if (json::json_get(T, "attention_bias").is_true()) return qwen4("attention_bias not built");
  if (!json::json_get(T, "hidden_act").is_str("silu")) return qwen4("hidden_act not silu");
  if (!json::json_get(T, "output_gate_type").is_str("sigmoid")) {
    return qwen4("output_gate_type not sigmoid (the delta gate and the attention gate are both sigmoid)");
  }
  // The flag may sit in either object, and a literal true in one is enough to refuse. That is why
  // the code below can name `lm_head.weight` and pass false to LogitsHead without looking again.
  if (json::json_get(T, "tie_word_embeddings").is_true() || json::json_get(root, "tie_word_embeddings").is_true()) {
    return qwen4("a tied head not built (the lab's is untied)");
  }
  SPEC_TRY(hidden, json_count(T, "hidden_size"));
  SPEC_TRY(layers, json_count(T, "num_hidden_layers"));
  SPEC_TRY(eps_d, json_number(T, "rms_norm_eps"));
  SPEC_TRY(heads, json_count(T, "num_attention_heads"));
  SPEC_TRY(kv_heads, json_count(T, "num_key_value_heads"));
  SPEC_TRY(head_dim, json_count(T, "head_dim"));
  const float eps = static_cast<float>(eps_d);

  const json::JsonValue& P = json::json_get(T, "rope_parameters");
  const json::JsonValue& rt = json::json_get(P, "rope_type");
  // Only a string other than "default" is refused; a `rope_type` that is not a string passes as
  // the default.
  if (rt.is(json::JsonKind::Str) && rt.str != "default") {
    return qwen4("rope_type " + rt.str + " not built (YaRN is the long-context step)");
  }
  SPEC_TRY(theta, json_number(P, "rope_theta"));
  // The factor is looked for in the rope settings, then in the text config, and otherwise stays 1,
  // which rotates the whole head.
  double q = 1.0;
  if (const auto f = json_number_opt(P, "partial_rotary_factor")) {
    q = *f;
  } else if (const auto g = json_number_opt(T, "partial_rotary_factor")) {
    q = *g;
  }
  const uint64_t rotary = count_of(q * static_cast<double>(head_dim));
  // Rotation works on pairs of dims, hence the even count: 0.25 of 128 gives 32 and passes, 0.5 of
  // 6 gives 3 and is refused. A head_dim of 0 cannot get past this test either, which keeps
  // inv_sqrt below from dividing by zero.
  if (rotary == 0 || rotary % 2 != 0 || rotary > head_dim) {
    return qwen4("partial_rotary_factor " + json::plain_decimal_text(q) + " of head_dim " + to_string(head_dim) +
                 " gives " + to_string(rotary) + " rotary dims");
  }

  SPEC_TRY(hc_count, json_count(T, "hc_count"));
  SPEC_TRY(hc_lowrank, json_count(T, "hc_lowrank"));
  const HyperSpec hyper{hc_count, hc_lowrank, eps};
  if (json::Status st = hyper_spec_check(hyper); !st.ok()) return qwen4(st.take_error());

  SPEC_TRY(budget, json_count(T, "indexer_budget"));
  SPEC_TRY(ratio, json_count(T, "indexer_compress_ratio"));
  // Keeps the remainder taken for `spec.indexer` at the end away from a zero divisor, and
  // guarantees that the budget holds at least one full ratio.
  if (ratio < 1 || ratio > budget) {
    return qwen4("indexer_budget " + to_string(budget) + " / compress ratio " + to_string(ratio));
  }

  const json::JsonValue& types = json::json_get(T, "layer_types");
  if (!types.is(json::JsonKind::Arr)) return json::err("MODEL_RED config.json: no layer_types");
  // One entry per layer is what keeps the later indexing in range, both `types.arr[ple_id - 1]`
  // and the loop's `types.arr[i]`.
  if (types.arr.size() != layers) {
    return json::err("MODEL_RED config.json: " + to_string(types.arr.size()) + " layer_types for " + to_string(layers) +
               " layers");
  }

  AttentionSpec full;
  full.rope = RopeSpec{0, 0, std::nullopt, static_cast<float>(theta)};
  full.rope_span = rotary;
  full.heads = heads;
  full.kv_heads = kv_heads;
  full.head_dim = head_dim;
  // The offset of 1 is added to every stored weight, so a stored 0 scales by 1. All plain norms
  // this reader creates use it, unlike those of qwen3.
  full.qk_norm = plain_norm(eps, 1.0f);
  full.attn_scale = inv_sqrt(head_dim);
  full.causal = true;
  // A constant, as is `sigmoid_gate` below, because `output_gate_type` has already been confirmed
  // to be sigmoid.
  full.output_gate = true;

  DeltaSpec delta;
  SPEC_TRY(lk, json_count(T, "linear_num_key_heads"));
  SPEC_TRY(lv, json_count(T, "linear_num_value_heads"));
  SPEC_TRY(lkd, json_count(T, "linear_key_head_dim"));
  SPEC_TRY(lvd, json_count(T, "linear_value_head_dim"));
  SPEC_TRY(conv, json_count(T, "linear_conv_kernel_dim"));
  delta.k_heads = lk;
  delta.v_heads = lv;
  delta.k_head_dim = lkd;
  delta.v_head_dim = lvd;
  delta.conv_kernel = conv;
  delta.gate_kind = 2;
  delta.eps = eps;
  delta.sigmoid_gate = true;
  if (auto st = delta_spec_check(delta); !st.ok()) return qwen4(st.take_error());

  SPEC_TRY(experts, json_count(T, "num_experts"));
  SPEC_TRY(top_k, json_count(T, "num_experts_per_tok"));
  SPEC_TRY(moe_inter, json_count(T, "moe_intermediate_size"));
  // Only a literal false turns renormalizing off; anything else leaves it on.
  const bool renormalize = !json::json_get(T, "norm_topk_prob").is_false();
  SPEC_TRY(shared_inter, json_count(T, "shared_expert_intermediate_size"));

  const json::JsonValue& ids = json::json_get(T, "ple_layer_ids");
  if (!ids.is(json::JsonKind::Arr)) return qwen4("no ple_layer_ids");
  if (ids.arr.size() != 1) return qwen4(to_string(ids.arr.size()) + " n-gram layers (exactly one is built)");
  if (!ids.arr[0].is(json::JsonKind::Num)) return qwen4("ple_layer_ids is not a number");
  const uint64_t ple_id = count_of(ids.arr[0].num);
  // The config counts layers from 1, so id 2 means `layer_types[1]`, and `ng.layer` stores the
  // index from 0. The two range tests must precede the lookup: an id of 0 would wrap around when 1
  // is subtracted.
  if (ple_id == 0 || ple_id > layers || !types.arr[ple_id - 1].is_str("linear_attention")) {
    return qwen4("ple layer " + to_string(ple_id) + " is not a linear-attention layer of " + to_string(layers));
  }

  const json::JsonValue& eos = json::json_get(T, "eos_token_id");
  const json::JsonValue* eos_num = &eos;
  // A list of end tokens contributes its first entry only. An empty list becomes the null value,
  // which the next check refuses.
  if (eos.is(json::JsonKind::Arr)) eos_num = eos.arr.empty() ? &json::json_null() : &eos.arr[0];
  if (!eos_num->is(json::JsonKind::Num)) return qwen4("no eos_token_id");
  // Clamped before the cast to 32 bits further down, where an id of 4294967296 would otherwise
  // wrap to 0, a different token.
  const uint64_t eos_id = std::min<uint64_t>(count_of(eos_num->num), UINT32_MAX);

  NgramPleSpec ng;
  ng.layer = ple_id - 1;
  ng.streams = hc_count;
  ng.hidden = hidden;
  ng.dim = json_count_or(T, "ple_embed_dim", hidden);
  SPEC_TRY(ngram, json_count(T, "ngram_size"));
  SPEC_TRY(heads_per, json_count(T, "heads_per_ngram"));
  ng.ngram = ngram;
  ng.heads_per = heads_per;
  ng.conv_k = json_count_or(T, "ple_conv_kernel_size", 4);
  SPEC_TRY(base, json_count(T, "ngram_vocab_size_base"));
  SPEC_TRY(vocab, json_count(T, "vocab_size"));
  ng.base = base;
  ng.vocab = vocab;
  ng.seed = json_count_or(T, "seed", 1234);
  ng.stream_index = 0;
  SPEC_TRY(divisible, json_count(T, "make_ngram_vocab_size_divisible_by"));
  ng.divisible_by = divisible;
  ng.shards = json_count_or(T, "split_ngram_parts", 512);
  ng.eps = eps;
  ng.eos_id = static_cast<uint32_t>(eos_id);
  // The check also yields the floats per row for each head. SPEC_TRY forwards a refusal's text
  // unchanged, so the lambda is there to add the family's prefix.
  SPEC_TRY(per_head, [&]() -> json::Fallible<uint64_t> {
    json::Fallible<uint64_t> c = ngram_spec_check(ng);
    if (!c.ok()) return qwen4(c.take_error());
    return c;
  }());
  // The tables hold at least tables x base rows of per_head floats: refuse
  // before the prime search a table that could not be sized.
  uint64_t table_floats = 0;
  // An ngram of 3 with 4 heads each makes 8 tables; with a base of 1000000 and 64 floats per row
  // that is 512000000 floats. The last test leaves room for 4 bytes per float. Raising per_head to
  // at least 1 stops a zero from wiping out the row count and hiding an oversized table.
  if (__builtin_mul_overflow((ngram - 1) * heads_per, base, &table_floats) ||
      __builtin_mul_overflow(table_floats, std::max<uint64_t>(per_head, 1), &table_floats) ||
      table_floats > UINT64_MAX / 4) {
    return sizes_refusal(layers, hidden, vocab);
  }
  // Called for its verdict alone; nothing is kept from the row split.
  if (auto st = ngram_shard_rows(ngram_table_rows(ng), ng); !st.ok()) return qwen4(st.take_error());

  FwdSpec spec;
  // Must be set before the loop, which builds each layer's tensor names from it.
  spec.prefix = prefix_or(tensor_prefix, "model.language_model.");
  spec.head_name = "lm_head.weight";
  spec.layers.reserve(layers);
  for (uint64_t i = 0; i < layers; ++i) {
    const json::JsonValue& e = types.arr[i];
    MixerSpec mixer;
    if (e.is_str("full_attention")) {
      mixer = full;
    } else if (e.is_str("linear_attention")) {
      mixer = delta;
    } else {
      // The layer number in this text counts from 0, unlike the ids in `ple_layer_ids`.
      return json::err("MODEL_RED layer " + to_string(i) + ": layer type " + optional_text_debug(e) + " not built");
    }
    // Built anew for every layer, since the tensor names carry the layer's own stem; the remaining
    // fields are the same throughout.
    MoeSpec m;
    m.hidden = hidden;
    m.experts = experts;
    m.top_k = top_k;
    m.expert_intermediate = moe_inter;
    m.shared = kSharedGated;
    m.shared_intermediate = shared_inter;
    m.latent = kNoLatent;
    m.act = ActSettings{1, 0, 0};
    m.route_scale = 1.0f;
    m.renormalize = renormalize;
    m.gating = Gating::Softmax;
    m.router_raw_input = true;
    m.latent_tp_barred = false;
    m.names = qwen4_exp_moe_names(layer_stem(spec.prefix, i));
    spec.layers.push_back(LayerSpec{std::move(mixer), std::move(m), plain_norm(eps, 1.0f), false, false});
  }
  SPEC_TRY(vocab_again, json_count(T, "vocab_size"));
  spec.family = "qwen4_exp";
  spec.head = LogitsHead{std::nullopt, false};
  spec.hyper = hyper;
  spec.ngram_ple = ng;
  // Rounds the budget down to a multiple of the ratio, then adds ratio - 1. A budget of 1000 with
  // ratio 16 gives 992 + 15 = 1007; a ratio of 1 leaves the budget as it is.
  spec.indexer = budget - budget % ratio + ratio - 1;
  spec.hidden = hidden;
  spec.vocab = vocab_again;
  spec.final_norm = plain_norm(eps, 1.0f);
  spec.embed_scale = 1.0f;
  return spec;
}

}  // namespace moe_compute::spec
