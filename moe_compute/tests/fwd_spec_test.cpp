// The model spec reader over hand-written config directories of the six
// families, its refusals in their documented order, the getters, the record
// checks, the tensor names per stage and rank, and the sizing figures.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "moe_compute/src/spec/fwd_names.hpp"
#include "moe_compute/src/spec/fwd_spec.hpp"
#include "moe_compute/src/spec/readers/readers.hpp"

namespace moe_compute {
namespace {

const std::string kQwen3 = R"({"model_type":"qwen3","hidden_act":"silu","hidden_size":64,"num_hidden_layers":2,
 "num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,"rms_norm_eps":1e-6,"rope_theta":1000000,
 "intermediate_size":128,"vocab_size":1000,"tie_word_embeddings":false})";

const std::string kQwen4 = R"({"model_type":"qwen4_exp","text_config":{"model_type":"qwen4_exp_text",
 "hidden_act":"silu","output_gate_type":"sigmoid","hidden_size":64,"num_hidden_layers":2,"rms_norm_eps":1e-6,
 "num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,
 "rope_parameters":{"rope_theta":10000,"partial_rotary_factor":0.25},"hc_count":2,"hc_lowrank":4,
 "indexer_budget":2050,"indexer_compress_ratio":4,"layer_types":["linear_attention","full_attention"],
 "linear_num_key_heads":2,"linear_num_value_heads":4,"linear_key_head_dim":8,"linear_value_head_dim":8,
 "linear_conv_kernel_dim":4,"num_experts":8,"num_experts_per_tok":2,"moe_intermediate_size":32,
 "shared_expert_intermediate_size":64,"ple_layer_ids":[1],"eos_token_id":[7,3],"ngram_size":3,"heads_per_ngram":2,
 "ngram_vocab_size_base":10,"vocab_size":1000,"make_ngram_vocab_size_divisible_by":4,"split_ngram_parts":4}})";

const std::string kGemma4 = R"({"model_type":"gemma4","text_config":{"hidden_activation":"gelu_pytorch_tanh",
 "hidden_size":64,"num_hidden_layers":6,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,
 "num_global_key_value_heads":1,"global_head_dim":32,"rms_norm_eps":1e-6,"sliding_window":512,"vocab_size":1000,
 "intermediate_size":128,"num_kv_shared_layers":2,"hidden_size_per_layer_input":8,"vocab_size_per_layer_input":1000,
 "layer_types":["sliding_attention","full_attention","sliding_attention","full_attention","sliding_attention",
 "full_attention"],"rope_parameters":{"sliding_attention":{"rope_theta":10000},
 "full_attention":{"rope_theta":1000000,"rope_type":"proportional","partial_rotary_factor":0.25}},
 "final_logit_softcapping":30.0}})";

const std::string kGemma4Moe = R"({"model_type":"gemma4","text_config":{"hidden_activation":"gelu_pytorch_tanh",
 "hidden_size":64,"num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,
 "global_head_dim":16,"rms_norm_eps":1e-6,"sliding_window":512,"vocab_size":1000,"intermediate_size":128,
 "enable_moe_block":true,"num_experts":8,"top_k_experts":2,"moe_intermediate_size":32,
 "layer_types":["sliding_attention","full_attention"],"rope_parameters":{"sliding_attention":{"rope_theta":10000},
 "full_attention":{"rope_theta":1000000}}}})";

const std::string kEmbGemma = R"({"model_type":"embedding_gemma2","text_config":{"hidden_size":64,
 "num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":16,"rms_norm_eps":1e-6,
 "sliding_window":256,"intermediate_size":128,"hidden_size_per_layer_input":8,"embedding_dim":32,"vocab_size":1000,
 "hidden_activation":"gelu_pytorch_tanh","layer_types":["sliding_attention","full_attention"],
 "rope_parameters":{"sliding_attention":{"rope_theta":10000},"full_attention":{"rope_theta":1000000}},
 "per_layer_config":{"01":{"num_key_value_heads":1,"head_dim":32}}}})";

const std::string kMistral4 = R"({"model_type":"mistral4","hidden_act":"silu","n_group":1,"topk_group":1,
 "routed_scaling_factor":1.0,"hidden_size":64,"num_hidden_layers":3,"rms_norm_eps":1e-6,"qk_nope_head_dim":16,
 "qk_rope_head_dim":8,"v_head_dim":16,"rope_parameters":{"rope_theta":10000,"rope_type":"yarn","factor":40,
 "original_max_position_embeddings":4096,"mscale":1.0,"mscale_all_dim":1.0},"num_attention_heads":4,
 "q_lora_rank":32,"kv_lora_rank":16,"n_shared_experts":1,"n_routed_experts":8,"num_experts_per_tok":2,
 "moe_intermediate_size":32,"norm_topk_prob":true,"first_k_dense_replace":1,"intermediate_size":128,
 "vocab_size":1000})";

const std::string kKimiK3 = R"({"model_type":"kimi_k3","text_config":{"model_type":"kimi_linear",
 "hidden_act":"situ","moe_router_activation_func":"sigmoid","topk_method":"noaux_tc","num_expert_group":1,
 "topk_group":1,"moe_layer_freq":1,"mla_use_nope":true,"hidden_size":64,"num_hidden_layers":4,"rms_norm_eps":1e-6,
 "linear_attn_config":{"kda_layers":[1,2,4],"full_attn_layers":[3],"num_heads":4,"head_dim":16,
 "short_conv_kernel_size":4},"qk_nope_head_dim":16,"qk_rope_head_dim":8,"v_head_dim":16,"num_attention_heads":4,
 "kv_lora_rank":16,"activation_situ_beta":1.0,"activation_situ_linear_beta":2.0,"moe_intermediate_size":32,
 "num_shared_experts":1,"num_experts":8,"num_experts_per_token":2,"routed_scaling_factor":2.5,
 "routed_expert_hidden_size":32,"latent_moe_use_norm":true,"first_k_dense_replace":1,"attn_res_block_size":2,
 "intermediate_size":128,"vocab_size":1000}})";

// The base text with `from` replaced by `to` (which must occur).
std::string with(std::string base, const std::string& from, const std::string& to) {
  const size_t at = base.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) base.replace(at, from.size(), to);
  return base;
}

spec::FwdSpec read_ok(const std::string& config, std::optional<std::string_view> pooling = std::nullopt,
                std::optional<std::string_view> korvel = std::nullopt) {
  json::Fallible<spec::FwdSpec> s = spec::model_spec_read(config, pooling, std::nullopt, korvel);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
  if (!s.ok()) return spec::FwdSpec{};
  return std::move(s.value());
}

std::string refusal(const std::string& config, std::optional<std::string_view> pooling = std::nullopt,
                    std::optional<std::string_view> korvel = std::nullopt) {
  json::Fallible<spec::FwdSpec> s = spec::model_spec_read(config, pooling, std::nullopt, korvel);
  return s.ok() ? "<built>" : s.error();
}

// ---------------------------------------------------------------------------
// The six families

TEST(FwdSpec, Qwen3Decoder) {
  spec::FwdSpec s = read_ok(kQwen3);
  EXPECT_EQ(s.family, "qwen3");
  EXPECT_EQ(s.prefix, "model.");
  EXPECT_EQ(s.head_name, "lm_head.weight");
  ASSERT_EQ(s.layers.size(), 2u);
  const auto& a = std::get<spec::AttentionSpec>(s.layers[1].mixer);
  EXPECT_EQ(a.heads, 4u);
  EXPECT_EQ(a.kv_heads, 2u);
  EXPECT_EQ(a.attn_scale, 1.0f / std::sqrt(16.0f));
  EXPECT_EQ(a.rope->theta, 1000000.0f);
  EXPECT_EQ(std::get<spec::DenseMlp>(s.layers[0].mlp).act.kind, 1u);
  EXPECT_EQ(s.embed_scale, 1.0f);
  EXPECT_FALSE(std::get<spec::LogitsHead>(s.head).tied);
}

TEST(FwdSpec, Qwen3EmbedderPoolsWithNormalisation) {
  json::Fallible<spec::FwdSpec> s = spec::model_spec_read(kQwen3, R"({"pooling_mode_lasttoken":true,"pooling_mode_mean_tokens":true})",
                                        "modules: sentence_transformers.models.Normalize", std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  const auto& h = std::get<spec::PooledHead>(s.value().head);
  EXPECT_TRUE(h.pooling.last_token);
  EXPECT_TRUE(h.pooling.normalize);
  EXPECT_TRUE(h.pooling.include_prompt);
  EXPECT_EQ(h.allowed.hi, 64u);
  EXPECT_EQ(s.value().head_name, "lm_head.weight");
}

TEST(FwdSpec, Qwen4ExpHybrid) {
  spec::FwdSpec s = read_ok(kQwen4);
  EXPECT_EQ(s.family, "qwen4_exp");
  EXPECT_EQ(s.prefix, "model.language_model.");
  ASSERT_EQ(s.layers.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<spec::DeltaSpec>(s.layers[0].mixer));
  const auto& a = std::get<spec::AttentionSpec>(s.layers[1].mixer);
  EXPECT_EQ(a.rope_span, 4u);
  EXPECT_TRUE(a.output_gate);
  EXPECT_EQ(a.qk_norm->offset, 1.0f);
  EXPECT_EQ(*s.indexer, 2051u);
  EXPECT_EQ(s.hyper->streams, 2u);
  EXPECT_EQ(s.ngram_ple->layer, 0u);
  EXPECT_EQ(s.ngram_ple->eos_id, 7u);
  EXPECT_EQ(s.ngram_ple->conv_k, 4u);
  EXPECT_EQ(spec::ngram_table_rows(*s.ngram_ple), 60u);
  const auto& m = std::get<spec::MoeSpec>(s.layers[0].mlp);
  EXPECT_TRUE(m.renormalize);
  EXPECT_EQ(m.shared, spec::kSharedGated);
  EXPECT_EQ(m.names.router, "model.language_model.layers.0.mlp.gate.weight");
}

TEST(FwdSpec, Gemma4SharedKvAndProportionalRope) {
  spec::FwdSpec s = read_ok(kGemma4);
  EXPECT_EQ(s.family, "gemma4");
  ASSERT_EQ(s.layers.size(), 6u);
  const auto& l4 = std::get<spec::AttentionSpec>(s.layers[4].mixer);
  const auto& l5 = std::get<spec::AttentionSpec>(s.layers[5].mixer);
  EXPECT_EQ(l4.kv_source, 2u);
  EXPECT_EQ(l5.kv_source, 3u);
  EXPECT_FALSE(std::get<spec::AttentionSpec>(s.layers[3].mixer).kv_source);
  EXPECT_EQ(l4.window, 512u);
  EXPECT_FALSE(l5.window);
  EXPECT_EQ(l5.head_dim, 32u);
  EXPECT_EQ(l5.kv_heads, 1u);
  EXPECT_EQ(l5.rope->kind, 1u);
  EXPECT_EQ(l5.rope->rotary_dims, 8u);
  EXPECT_EQ(s.embed_scale, std::sqrt(64.0f));
  EXPECT_EQ(*std::get<spec::LogitsHead>(s.head).softcap, 30.0f);
  EXPECT_TRUE(std::get<spec::LogitsHead>(s.head).tied);
  EXPECT_EQ(s.ple->dim, 8u);
  EXPECT_TRUE(s.layers[0].sandwich);
}

TEST(FwdSpec, EmbeddingGemma2PerLayerOverrides) {
  spec::FwdSpec s = read_ok(kEmbGemma, R"({"pooling_mode":"mean","include_prompt":false})");
  EXPECT_EQ(s.family, "embedding_gemma2");
  EXPECT_EQ(s.prefix, "language_model.");
  const auto& l1 = std::get<spec::AttentionSpec>(s.layers[1].mixer);
  EXPECT_EQ(l1.kv_heads, 1u);
  EXPECT_EQ(l1.head_dim, 32u);
  EXPECT_EQ(std::get<spec::AttentionSpec>(s.layers[0].mixer).kv_heads, 2u);
  EXPECT_FALSE(l1.causal);
  const auto& h = std::get<spec::PooledProjectedHead>(s.head);
  EXPECT_EQ(h.width, 32u);
  EXPECT_FALSE(h.pooling.last_token);
  EXPECT_FALSE(h.pooling.include_prompt);
  EXPECT_FALSE(h.pooling.normalize);
}

TEST(FwdSpec, Mistral4YarnAndWrappedMistral3) {
  spec::FwdSpec s = read_ok(kMistral4);
  EXPECT_EQ(s.family, "mistral4");
  EXPECT_EQ(s.prefix, "model.");
  ASSERT_EQ(s.layers.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<spec::DenseMlp>(s.layers[0].mlp));
  const auto& m = std::get<spec::MoeSpec>(s.layers[1].mlp);
  EXPECT_EQ(m.shared_intermediate, 32u);
  EXPECT_EQ(m.names.shared->gate, "model.layers.1.mlp.shared_experts.gate_proj.weight");
  const auto& mla = std::get<spec::MlaSpec>(s.layers[2].mixer);
  ASSERT_TRUE(mla.freq_factors);
  EXPECT_EQ(mla.freq_factors->size(), 4u);
  const double ms = 0.1 * std::log(40.0) + 1;
  EXPECT_EQ(mla.softmax_scale, static_cast<float>(std::pow(24.0, -0.5) * ms * ms));
  EXPECT_TRUE(mla.rope_interleave);

  const std::string wrapped = R"({"model_type":"mistral3","text_config":)" + kMistral4 + "}";
  spec::FwdSpec w = read_ok(wrapped);
  EXPECT_EQ(w.prefix, "language_model.model.");
  EXPECT_EQ(w.head_name, "language_model.lm_head.weight");
}

TEST(FwdSpec, YarnDivisors) {
  const std::vector<float> f = spec::yarn_freq_factors(64, true, 10000, 40, 32, 1, 4096);
  ASSERT_EQ(f.size(), 32u);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(f[i], 1.0f) << i;
  for (int i = 23; i < 32; ++i) EXPECT_EQ(f[i], 40.0f) << i;
  EXPECT_FLOAT_EQ(f[18], 2.5f);
  EXPECT_FLOAT_EQ(f[22], 10.0f);
}

TEST(FwdSpec, KimiK3Wrapped) {
  spec::FwdSpec s = read_ok(kKimiK3);
  EXPECT_EQ(s.family, "kimi_linear");
  EXPECT_EQ(s.prefix, "language_model.model.");
  EXPECT_EQ(s.head_name, "language_model.lm_head.weight");
  ASSERT_EQ(s.layers.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<spec::DeltaSpec>(s.layers[0].mixer));
  EXPECT_TRUE(std::holds_alternative<spec::MlaSpec>(s.layers[2].mixer));
  EXPECT_TRUE(std::holds_alternative<spec::DenseMlp>(s.layers[0].mlp));
  const auto& m = std::get<spec::MoeSpec>(s.layers[3].mlp);
  EXPECT_EQ(m.latent, 1);
  EXPECT_EQ(m.latent_dim, 32u);
  EXPECT_EQ(m.gating, spec::Gating::SigmoidBias);
  EXPECT_EQ(m.route_scale, 2.5f);
  EXPECT_EQ(m.act.kind, 2u);
  EXPECT_EQ(m.names.experts.base, "language_model.model.layers.3.block_sparse_moe.experts");
  EXPECT_EQ(*s.attn_res_block, 2u);
}

TEST(FwdSpec, KorvelModelSettings) {
  spec::FwdSpec s = read_ok(kGemma4Moe, std::nullopt, R"({"tensor_prefix":"model.","tp_cut":true,"expert_groups":4})");
  EXPECT_TRUE(s.tp_cut);
  const auto& m = std::get<spec::MoeSpec>(s.layers[0].mlp);
  EXPECT_EQ(m.names.router, "model.layers.0.router.proj.weight");
  EXPECT_EQ(m.names.experts.kind, spec::ExpertLayout::Kind::FusedRows);
  EXPECT_EQ(m.names.experts.groups, 4u);
  EXPECT_FALSE(read_ok(kQwen3, std::nullopt, R"({"tp_cut":1})").tp_cut);
  EXPECT_EQ(read_ok(kQwen3, std::nullopt, R"({"tensor_prefix":""})").prefix, "");
  EXPECT_EQ(read_ok(kQwen3, std::nullopt, R"({"tensor_prefix":null,"expert_groups":"x"})").prefix, "model.");
  EXPECT_TRUE(read_ok(kMistral4, std::nullopt, R"({"expert_groups":4096.0})").layers.size() == 3);
}

TEST(FwdSpec, ExpertGroupsRefuseARowCutLayout) {
  spec::FwdSpec s = read_ok(kKimiK3);
  ASSERT_TRUE(spec::expert_groups_apply(s.layers, 4).ok());
  json::Status again = spec::expert_groups_apply(s.layers, 4);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(),
            "MODEL_RED korvel_model.json: expert_groups 4 on layer 1, whose experts are SplitRows { base: "
            "\"language_model.model.layers.1.block_sparse_moe.experts\", groups: 4 } (they are already row-cut)");
}

TEST(FwdSpec, RouterListedFromTensorNames) {
  spec::FwdSpec s = read_ok(kMistral4);
  const std::vector<std::string> names{"x", "model.layers.2.mlp.gate.weight"};
  spec::spec_name_index(s.layers, names);
  EXPECT_FALSE(std::get<spec::MoeSpec>(s.layers[1].mlp).router_listed);
  EXPECT_TRUE(std::get<spec::MoeSpec>(s.layers[2].mlp).router_listed);
}

// ---------------------------------------------------------------------------
// Refusals: each case is the first refusal the documented order reaches.

struct Faulty {
  std::string config;
  std::optional<std::string> pooling, korvel;
  std::string refusal;
};

TEST(FwdSpec, FaultyConfigsAnswerTheirFirstRefusal) {
  const std::string bad_attention = with(kQwen3, R"("hidden_size":64,)", R"("rope_scaling":{"type":"x"},)");
  const std::string shared_all = with(kGemma4, R"("num_kv_shared_layers":2)", R"("num_kv_shared_layers":6)");
  const std::string kimi_bare = with(kKimiK3, R"({"model_type":"kimi_k3","text_config":{"model_type":"kimi_linear",)",
                                     R"({"model_type":"kimi_k3","x":{"model_type":"kimi_linear",)");
  const double attention_factor = 0.1 * std::log(40.0) + 1;
  const std::vector<Faulty> cases = {
      {"[1]", {}, {}, "MODEL_RED config.json: no model_type"},
      {R"({"model_type":3})", {}, {}, "MODEL_RED config.json: no model_type"},
      {"{", {}, {}, "MODEL_RED config.json: json: "},
      {R"({"model_type":"Qwen3"})", {}, {}, "MODEL_RED unsupported_model_type Qwen3"},
      {R"({"model_type":"qwen3 "})", {}, {}, "MODEL_RED unsupported_model_type qwen3 "},
      {kQwen3, R"({"pooling_mode":"max"})", {}, "MODEL_RED pooling mode max not built"},
      {kQwen3, R"({"other":true})", {}, "MODEL_RED 1_Pooling/config.json: no pooling mode"},
      {kQwen3, {}, R"({"tensor_prefix":"ab"})",
       "MODEL_RED korvel_model.json: tensor_prefix \"ab\" is neither empty nor ends with '.'"},
      {kQwen3, {}, R"({"tensor_prefix":3})", "MODEL_RED korvel_model.json: tensor_prefix is not a string"},
      {kQwen3, {}, R"({"expert_groups":4})",
       "MODEL_RED korvel_model.json: expert_groups 4 on a model with no MoE layer"},
      {kMistral4, {}, R"({"expert_groups":2.5})",
       "MODEL_RED korvel_model.json: expert_groups 2.5 is not a whole number of groups in 1..4096"},
      {kMistral4, {}, R"({"expert_groups":4097})",
       "MODEL_RED korvel_model.json: expert_groups 4097 is not a whole number of groups in 1..4096"},
      {kMistral4, {}, R"({"expert_groups":0})",
       "MODEL_RED korvel_model.json: expert_groups 0 is not a whole number of groups in 1..4096"},
      // A pooling config is checked also for a family that takes none.
      {kGemma4, R"({"pooling_mode":"cls"})", {}, "MODEL_RED pooling mode cls not built"},
      {bad_attention, {}, {}, "MODEL_RED qwen3: rope_scaling not built (null only)"},
      {with(kQwen3, R"("num_key_value_heads":2)", R"("num_key_value_heads":0)"), {}, {},
       "MODEL_RED qwen3: 4 heads over 0 kv heads"},
      {with(kQwen3, R"("num_key_value_heads":2)", R"("num_key_value_heads":3)"), {}, {},
       "MODEL_RED qwen3: 4 heads over 3 kv heads"},
      {with(kQwen3, R"("hidden_size":64)", R"("hidden_size":null)"), {}, {},
       "MODEL_RED config.json: hidden_size missing or not a number"},
      {with(kQwen3, R"("hidden_act":"silu")", R"("hidden_act":"gelu")"), {}, {}, "MODEL_RED qwen3: hidden_act not silu"},
      {with(kQwen4, R"("ple_layer_ids":[1])", R"("ple_layer_ids":[2])"), {}, {},
       "MODEL_RED qwen4_exp: ple layer 2 is not a linear-attention layer of 2"},
      {with(kQwen4, R"("ple_layer_ids":[1])", R"("ple_layer_ids":[0])"), {}, {},
       "MODEL_RED qwen4_exp: ple layer 0 is not a linear-attention layer of 2"},
      {with(kQwen4, R"("partial_rotary_factor":0.25)", R"("partial_rotary_factor":2.0)"), {}, {},
       "MODEL_RED qwen4_exp: partial_rotary_factor 2 of head_dim 16 gives 32 rotary dims"},
      {with(kQwen4, R"("hc_lowrank":4)", R"("hc_lowrank":0)"), {}, {},
       "MODEL_RED qwen4_exp: hyper_spec: 2 streams, lowrank 0"},
      {with(kQwen4, R"("linear_num_value_heads":4)", R"("linear_num_value_heads":3)"), {}, {},
       "MODEL_RED qwen4_exp: delta_spec: 3 v heads over 2 k heads"},
      {with(kQwen4, R"("eos_token_id":[7,3])", R"("eos_token_id":[])"), {}, {}, "MODEL_RED qwen4_exp: no eos_token_id"},
      {with(kQwen4, R"("split_ngram_parts":4)", R"("split_ngram_parts":7)"), {}, {},
       "MODEL_RED qwen4_exp: ngram_shard_layout: 60 padded rows do not split into 7 shards"},
      {with(kQwen4, R"("heads_per_ngram":2)", R"("heads_per_ngram":3)"), {}, {},
       "MODEL_RED qwen4_exp: ngram_spec: dim 64 is not divisible by 6 heads"},
      {with(kQwen4, R"("indexer_compress_ratio":4)", R"("indexer_compress_ratio":4096)"), {}, {},
       "MODEL_RED qwen4_exp: indexer_budget 2050 / compress ratio 4096"},
      {shared_all, {}, {}, "MODEL_RED gemma4: num_kv_shared_layers 6 leaves no layer that owns K / V of 6"},
      {with(kGemma4Moe, R"("enable_moe_block":true)", R"("enable_moe_block":true,"hidden_size_per_layer_input":4)"),
       {}, {}, "MODEL_RED gemma4: a MoE block WITH per-layer embeddings or shared KV is not a Gemma-4 this row knows"},
      {with(kGemma4, R"(["sliding_attention","full_attention",)", R"(["linear_attention","full_attention",)"), {}, {},
       "MODEL_RED layer 0: layer type Some(\"linear_attention\") not built"},
      {with(kGemma4, R"("vocab_size_per_layer_input":1000)", R"("vocab_size_per_layer_input":999)"), {}, {},
       "MODEL_RED gemma4: vocab_size_per_layer_input 999 is not vocab_size: the per-layer table is read by token id"},
      {R"({"model_type":"gemma4"})", {}, {}, "MODEL_RED gemma4: hidden_activation not gelu_pytorch_tanh"},
      {kEmbGemma, {}, {}, "MODEL_RED embedding_gemma2: an embedder needs its 1_Pooling/config.json"},
      {with(kMistral4, R"("n_group":1)", R"("n_group":8)"), {}, {},
       "MODEL_RED mistral4: group-limited routing (n_group / topk_group != 1) not built"},
      {with(kMistral4, R"(,"mscale":1.0,"mscale_all_dim":1.0)", ""), {}, {},
       "MODEL_RED mistral4: YaRN attention_factor " + json::plain_decimal_text(attention_factor) + " != 1 not built"},
      {with(kMistral4, R"("qk_rope_head_dim":8)", R"("qk_rope_head_dim":7)"), {}, {},
       "MODEL_RED mistral4: mla_spec: rope dims 7 (even, > 0)"},
      {with(kMistral4, R"("q_lora_rank":32)", R"("q_lora_rank":0)"), {}, {},
       "MODEL_RED mistral4: mla_spec: heads 4 q_lora Some(0) kv_lora 16 nope 16 v 16"},
      {R"({"model_type":"mistral3"})", {}, {}, "MODEL_RED mistral3: text model_type Some(\"mistral3\") is not mistral4"},
      {kimi_bare, {}, {}, "MODEL_RED kimi_k3: text model_type Some(\"kimi_k3\") is not kimi_linear"},
      {with(kKimiK3, R"("topk_method":"noaux_tc",)", ""), {}, {}, "MODEL_RED kimi_linear: topk_method None not noaux_tc"},
      {with(kKimiK3, R"("kda_layers":[1,2,4])", R"("kda_layers":[1,2.5,4])"), {}, {},
       "MODEL_RED kimi_linear: kda_layers holds Some(2.5), not a 1-based layer"},
      {with(kKimiK3, R"("kda_layers":[1,2,4])", R"("kda_layers":[1,"x",4])"), {}, {},
       "MODEL_RED kimi_linear: kda_layers holds None, not a 1-based layer"},
      {with(kKimiK3, R"("kda_layers":[1,2,4])", R"("kda_layers":[1,2,5])"), {}, {},
       "MODEL_RED kimi_linear: kda_layers names layer 5 of 4 (1-based)"},
      {with(kKimiK3, R"("full_attn_layers":[3])", R"("full_attn_layers":[3,2])"), {}, {},
       "MODEL_RED kimi_linear: layer 2 (1-based) is listed twice"},
      {with(kKimiK3, R"("full_attn_layers":[3])", R"("full_attn_layers":[])"), {}, {},
       "MODEL_RED kimi_linear: layer 3 (1-based) is in neither kda_layers nor full_attn_layers"},
      {with(kKimiK3, R"("attn_res_block_size":2)", R"("attn_res_block_size":0)"), {}, {},
       "MODEL_RED kimi_linear: attn_res_block_size 0"},
      {with(kKimiK3, R"("first_k_dense_replace":1)", R"("first_k_dense_replace":5)"), {}, {},
       "MODEL_RED kimi_linear: first_k_dense_replace 5 > 4 layers"},
      // Sizes that multiply past 64 bits are refused, never sized.
      {with(kQwen3, R"("vocab_size":1000)", R"("vocab_size":1e30)"), {}, {},
       "MODEL_RED config.json: sizes past 64 bits (2 layers, hidden 64, vocab 18446744073709551615)"},
      {with(kQwen3, R"("num_hidden_layers":2)", R"("num_hidden_layers":1e30)"), {}, {},
       "MODEL_RED config.json: sizes past 64 bits (18446744073709551615 layers, hidden 64)"},
      {with(kMistral4, R"("num_attention_heads":4)", R"("num_attention_heads":1e18)"), {}, {},
       "MODEL_RED config.json: sizes past 64 bits (3 layers, hidden 64)"},
      {with(kGemma4, R"("num_attention_heads":4)", R"("num_attention_heads":1e18)"), {}, {},
       "MODEL_RED config.json: sizes past 64 bits (6 layers, hidden 64, vocab 1000)"},
  };
  for (const Faulty& c : cases) {
    const std::string got = refusal(c.config, c.pooling, c.korvel);
    if (c.refusal.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.refusal)) << got;
    } else {
      EXPECT_EQ(got, c.refusal) << c.config;
    }
  }
}

// ---------------------------------------------------------------------------
// Getters and record checks

TEST(FwdSpec, GetterSemantics) {
  json::Fallible<json::JsonValue> v = json::json_parse(R"({"neg":-1,"frac":2.9,"huge":1e30,"nul":null,"dup":1,"dup":2,"t":true,
    "s":"x","nan_like":-0.5})");
  ASSERT_TRUE(v.ok());
  const json::JsonValue& o = v.value();
  struct Row {
    const char* key;
    std::optional<uint64_t> count;
  };
  const std::vector<Row> rows = {{"neg", 0},  {"frac", 2}, {"huge", UINT64_MAX}, {"dup", 1},
                                 {"nan_like", 0}, {"nul", {}}, {"missing", {}},   {"s", {}}};
  for (const Row& r : rows) {
    json::Fallible<uint64_t> c = spec::json_count(o, r.key);
    if (r.count) {
      ASSERT_TRUE(c.ok()) << r.key;
      EXPECT_EQ(c.value(), *r.count) << r.key;
    } else {
      ASSERT_FALSE(c.ok()) << r.key;
      EXPECT_EQ(c.error(), std::string("MODEL_RED config.json: ") + r.key + " missing or not a number");
    }
  }
  EXPECT_EQ(spec::json_number(o, "frac").value(), 2.9);
  EXPECT_FALSE(spec::json_number(o, "nul").ok());
  EXPECT_TRUE(spec::json_bool(o, "t"));
  EXPECT_FALSE(spec::json_bool(o, "s"));
  EXPECT_FALSE(spec::json_bool(json::json_null(), "t"));
  EXPECT_EQ(spec::count_of(std::nan("")), 0u);
}

TEST(FwdSpec, RecordChecksInOrder) {
  spec::MlaSpec m;
  m.heads = 4, m.kv_lora = 16, m.nope = 16, m.v = 16, m.rope_dims = 63, m.q_lora = 0;
  EXPECT_EQ(spec::mla_spec_check(m).error(), "mla_spec: heads 4 q_lora Some(0) kv_lora 16 nope 16 v 16");
  m.q_lora.reset();
  EXPECT_EQ(spec::mla_spec_check(m).error(), "mla_spec: rope dims 63 (even, > 0)");
  m.rope_dims = 8;
  m.freq_factors = std::vector<float>(3, 1.0f);
  EXPECT_EQ(spec::mla_spec_check(m).error(), "mla_spec: 3 freq factors for 4 rotary pairs");
  m.freq_factors->push_back(1.0f);
  EXPECT_TRUE(spec::mla_spec_check(m).ok());

  spec::DeltaSpec d;
  d.k_heads = 8, d.v_heads = 12;
  EXPECT_EQ(spec::delta_spec_check(d).error(), "delta_spec: 12 v heads over 8 k heads");
  d.k_heads = 16, d.v_heads = 32;
  EXPECT_EQ(spec::delta_spec_check(d).error(), "delta_spec: head dims k 0 v 0");
  d.k_head_dim = d.v_head_dim = 8, d.conv_kernel = 1;
  EXPECT_EQ(spec::delta_spec_check(d).error(), "delta_spec: conv kernel 1 < 2");
  d.conv_kernel = 4;
  EXPECT_EQ(spec::delta_spec_check(d).error(), "delta_spec: KDA with 16 k heads != 32 v heads");
  d.gate_kind = 2;
  EXPECT_EQ(spec::delta_spec_check(d).value(), 2u);

  spec::NgramPleSpec n;
  n.ngram = 3, n.heads_per = 4, n.conv_k = 4, n.shards = 1, n.streams = 1, n.hidden = 8, n.base = 2, n.dim = 1001;
  EXPECT_EQ(spec::ngram_spec_check(n).error(),
            "ngram_spec: ngram 3 heads_per 4 conv_k 4 shards 1 streams 1 hidden 8 base 2");
  n.base = 10;
  EXPECT_EQ(spec::ngram_spec_check(n).error(), "ngram_spec: dim 1001 is not divisible by 8 heads");
  n.dim = 1024;
  EXPECT_EQ(spec::ngram_spec_check(n).value(), 128u);

  EXPECT_EQ(spec::hyper_spec_check(spec::HyperSpec{0, 3, 0}).error(), "hyper_spec: 0 streams, lowrank 3");

  spec::NgramPleSpec l;
  l.divisible_by = 64, l.shards = 4;
  EXPECT_EQ(spec::ngram_shard_rows(1000, l).value(), 256u);
  l.shards = 3;
  EXPECT_EQ(spec::ngram_shard_rows(1000, l).error(), "ngram_shard_layout: 1024 padded rows do not split into 3 shards");
  l.divisible_by = 0, l.shards = 8;
  EXPECT_EQ(spec::ngram_shard_rows(1000, l).value(), 125u);
}

// ---------------------------------------------------------------------------
// Tensor names

using Need = std::pair<std::string, std::string>;  // name, rows as text

std::string rows_text(const spec::TensorRows& r) {
  if (std::holds_alternative<spec::WholeRows>(r)) return "nil";
  if (std::holds_alternative<spec::CallIds>(r)) return "call_ids";
  std::string s;
  for (uint32_t id : std::get<std::vector<uint32_t>>(r)) s += (s.empty() ? "" : ",") + std::to_string(id);
  return "[" + s + "]";
}

std::vector<Need> names(const spec::FwdSpec& s, spec::FwdStage stage, uint64_t r = 0, uint64_t n = 1) {
  std::vector<Need> out;
  for (const spec::TensorNeed& t : spec::model_tensor_names(s, stage, r, n)) out.emplace_back(t.name, rows_text(t.rows));
  return out;
}

spec::FwdStage layer(uint64_t l) { return spec::FwdStage{spec::FwdStage::Kind::Layer, l, {}}; }
const spec::FwdStage kBegin{spec::FwdStage::Kind::Begin, 0, {}};
const spec::FwdStage kFinish{spec::FwdStage::Kind::Finish, 0, {}};

TEST(FwdNames, BeginAndFinishOfQwen3) {
  const spec::FwdSpec s = read_ok(kQwen3);
  EXPECT_EQ(names(s, kBegin), (std::vector<Need>{{"model.embed_tokens.weight", "call_ids"}}));
  const spec::FwdStage ids{spec::FwdStage::Kind::BeginIds, 0, {5, 3, 5}};
  EXPECT_EQ(names(s, ids), (std::vector<Need>{{"model.embed_tokens.weight", "[3,5]"}}));
  EXPECT_TRUE(names(s, ids, 1, 2).empty());
  EXPECT_EQ(names(s, kFinish, 0, 2), (std::vector<Need>{{"model.norm.weight", "nil"}}));
  EXPECT_EQ(names(s, kFinish, 1, 2), (std::vector<Need>{{"model.norm.weight", "nil"}, {"lm_head.weight", "nil"}}));
}

TEST(FwdNames, Qwen3LayerWholeAndCut) {
  const std::string S = "model.layers.1.";
  const spec::FwdSpec s = read_ok(kQwen3);
  const std::vector<Need> whole = {
      {S + "input_layernorm.weight", "nil"},          {S + "self_attn.q_proj.weight", "nil"},
      {S + "self_attn.k_proj.weight", "nil"},         {S + "self_attn.v_proj.weight", "nil"},
      {S + "self_attn.o_proj.weight", "nil"},         {S + "self_attn.q_norm.weight", "nil"},
      {S + "self_attn.k_norm.weight", "nil"},         {S + "post_attention_layernorm.weight", "nil"},
      {S + "mlp.gate_proj.weight", "nil"},            {S + "mlp.up_proj.weight", "nil"},
      {S + "mlp.down_proj.weight", "nil"}};
  EXPECT_EQ(names(s, layer(1)), whole);
  EXPECT_EQ(names(s, layer(1), 1, 2), whole);  // not cut: every rank reads the whole tensors

  const spec::FwdSpec cut = read_ok(kQwen3, std::nullopt, R"({"tp_cut":true})");
  // Rank 1 of 2 owns KV head 1 and query heads 2 and 3; the one 128-row
  // group of the MLP falls to the last rank.
  EXPECT_EQ(names(cut, layer(1), 1, 2),
            (std::vector<Need>{{S + "input_layernorm.weight", "nil"},
                               {S + "self_attn.q_proj.weight#g0002", "nil"},
                               {S + "self_attn.q_proj.weight#g0003", "nil"},
                               {S + "self_attn.k_proj.weight#g0001", "nil"},
                               {S + "self_attn.v_proj.weight#g0001", "nil"},
                               {S + "self_attn.o_proj.weight#g0002", "nil"},
                               {S + "self_attn.o_proj.weight#g0003", "nil"},
                               {S + "self_attn.q_norm.weight", "nil"},
                               {S + "self_attn.k_norm.weight", "nil"},
                               {S + "post_attention_layernorm.weight", "nil"},
                               {S + "mlp.gate_proj.weight#g0000", "nil"},
                               {S + "mlp.up_proj.weight#g0000", "nil"},
                               {S + "mlp.down_proj.weight#g0000", "nil"}}));
  // Rank 0 of 4 owns no KV head: its attention names all go.
  EXPECT_EQ(names(cut, layer(1), 0, 4), (std::vector<Need>{{S + "input_layernorm.weight", "nil"},
                                                           {S + "post_attention_layernorm.weight", "nil"}}));
  // The vocabulary of 1000 makes 8 groups of 128.
  EXPECT_EQ(names(cut, kFinish, 1, 4), (std::vector<Need>{{"model.norm.weight", "nil"},
                                                          {"lm_head.weight#g0002", "nil"},
                                                          {"lm_head.weight#g0003", "nil"}}));
  const spec::FwdStage ids{spec::FwdStage::Kind::FinishIds, 0, {999, 0, 256}};
  EXPECT_EQ(names(cut, ids, 3, 4), (std::vector<Need>{{"model.norm.weight", "nil"}, {"lm_head.weight", "[999]"}}));
  EXPECT_EQ(spec::tp_owner(1000, true, 1, 3, std::vector<uint32_t>{640, 5, 5, 300}), std::vector<uint32_t>{300});
  EXPECT_EQ(spec::tp_owner(1000, true, 2, 3, std::vector<uint32_t>{640, 5, 5, 300}), std::vector<uint32_t>{640});
}

TEST(FwdNames, Gemma4MoeAndSharedKvLayers) {
  const spec::FwdSpec moe = read_ok(kGemma4Moe);
  const std::string S = "model.language_model.layers.0.";
  const std::vector<Need> got = names(moe, layer(0));
  ASSERT_GE(got.size(), 11u);
  const std::vector<std::string> first11 = {
      "router.proj.weight", "router.scale", "router.per_expert_scale", "pre_feedforward_layernorm.weight",
      "post_feedforward_layernorm_1.weight", "pre_feedforward_layernorm_2.weight",
      "post_feedforward_layernorm_2.weight", "post_feedforward_layernorm.weight", "mlp.gate_proj.weight",
      "mlp.up_proj.weight", "mlp.down_proj.weight"};
  for (size_t i = 0; i < first11.size(); ++i) EXPECT_EQ(got[i].first, S + first11[i]) << i;
  EXPECT_EQ(spec::moe_layer_tensors(std::get<spec::MoeSpec>(moe.layers[0].mlp).names, std::get<spec::MoeSpec>(moe.layers[0].mlp)).size(),
            11u);

  const spec::FwdSpec s = read_ok(kGemma4);
  const std::string S4 = "model.language_model.layers.4.";
  std::vector<std::string> l4;
  for (const Need& n : names(s, layer(4))) l4.push_back(n.first);
  const std::vector<std::string> expect = {
      S4 + "input_layernorm.weight", S4 + "self_attn.q_proj.weight", S4 + "self_attn.o_proj.weight",
      S4 + "self_attn.q_norm.weight", S4 + "post_attention_layernorm.weight",
      S4 + "pre_feedforward_layernorm.weight", S4 + "post_feedforward_layernorm.weight",
      S4 + "mlp.gate_proj.weight", S4 + "mlp.up_proj.weight", S4 + "mlp.down_proj.weight",
      S4 + "per_layer_input_gate.weight", S4 + "per_layer_projection.weight", S4 + "post_per_layer_input_norm.weight",
      S4 + "layer_scalar"};
  EXPECT_EQ(l4, expect);
  // The per-layer table follows the embedding's rows.
  EXPECT_EQ(names(s, kBegin),
            (std::vector<Need>{{"model.language_model.embed_tokens.weight", "call_ids"},
                               {"model.language_model.per_layer_model_projection.weight", "nil"},
                               {"model.language_model.per_layer_projection_norm.weight", "nil"},
                               {"model.language_model.embed_tokens_per_layer.weight", "call_ids"}}));
  EXPECT_EQ(names(s, spec::FwdStage{spec::FwdStage::Kind::BeginIds, 0, {1}}, 1, 2).size(), 2u);
}

TEST(FwdNames, Qwen4HyperAndNgramLayer) {
  const spec::FwdSpec s = read_ok(kQwen4);
  const std::string S = "model.language_model.layers.0.";
  std::vector<std::string> got;
  for (const Need& n : names(s, layer(0))) got.push_back(n.first);
  auto has = [&](const std::string& n) { return std::find(got.begin(), got.end(), n) != got.end(); };
  EXPECT_EQ(got.front(), S + "mlp.gate.weight");
  EXPECT_TRUE(has(S + "mlp.shared_expert_gate.weight"));
  EXPECT_TRUE(has(S + "linear_attn.in_proj_qkv.weight"));
  EXPECT_TRUE(has(S + "attn_hyper_connection.block_inject_weight.weight"));
  EXPECT_TRUE(has(S + "ple.conv1d.weight"));
  EXPECT_TRUE(has(S + "ple.ple_embedding.ngram_heads_vocab_sizes"));
  EXPECT_FALSE(has(S + "input_layernorm.weight"));
  EXPECT_EQ(names(s, kFinish, 0, 1),
            (std::vector<Need>{{"model.language_model.hyper_connection_mixer.hc_norm.weight", "nil"},
                               {"model.language_model.hyper_connection_mixer.input_mix_weight_down.weight", "nil"},
                               {"model.language_model.hyper_connection_mixer.input_mix_weight_up.weight", "nil"},
                               {"lm_head.weight", "nil"}}));
}

TEST(FwdNames, KimiCutLayerOnTwoRanks) {
  const spec::FwdSpec s = read_ok(kKimiK3, std::nullopt, R"({"tp_cut":true})");
  const std::string S = "language_model.model.layers.1.";
  const std::string M = S + "block_sparse_moe.";
  const std::vector<Need> r1 = names(s, layer(1), 1, 2);
  const std::vector<Need> head = {{M + "gate.weight#g0000", "nil"},
                                  {M + "gate.e_score_correction_bias", "nil"},
                                  {M + "routed_expert_norm.weight", "nil"},
                                  {M + "routed_expert_down_proj.weight#g0000", "nil"},
                                  {M + "routed_expert_up_proj.weight#g0000", "nil"},
                                  {M + "shared_experts.gate_proj.weight#g0000", "nil"},
                                  {M + "shared_experts.up_proj.weight#g0000", "nil"},
                                  {M + "shared_experts.down_proj.weight#g0000", "nil"},
                                  {S + "self_attn.q_proj.weight#g0002", "nil"},
                                  {S + "self_attn.q_proj.weight#g0003", "nil"}};
  ASSERT_GE(r1.size(), head.size());
  EXPECT_EQ(std::vector<Need>(r1.begin(), r1.begin() + head.size()), head);
  // Rank 0 owns no group of the 8-expert router but its own two delta heads.
  const std::vector<Need> r0 = names(s, layer(1), 0, 2);
  EXPECT_EQ(r0[0].first, M + "gate.e_score_correction_bias");
  EXPECT_NE(std::find(r0.begin(), r0.end(), Need{S + "self_attn.f_a_proj.weight", "nil"}), r0.end());
  EXPECT_NE(std::find(r0.begin(), r0.end(), Need{S + "self_attn.A_log", "nil"}), r0.end());
  EXPECT_NE(std::find(r0.begin(), r0.end(), Need{S + "self_attn.dt_bias#g0001", "nil"}), r0.end());
  // A latent layer with no heads on the rank keeps only its shared latent inputs.
  const std::vector<Need> mla0 = names(s, layer(2), 0, 8);
  std::vector<std::string> attn;
  for (const Need& n : mla0) {
    if (n.first.find("self_attn.") != std::string::npos) attn.push_back(n.first);
  }
  EXPECT_EQ(attn, (std::vector<std::string>{"language_model.model.layers.2.self_attn.kv_a_proj_with_mqa.weight",
                                            "language_model.model.layers.2.self_attn.kv_a_layernorm.weight"}));
}

TEST(FwdNames, RouterListedGivesEveryRankAllGroups) {
  const std::string many = with(kMistral4, R"("n_routed_experts":8)", R"("n_routed_experts":300)");
  spec::FwdSpec s = read_ok(many, std::nullopt, R"({"tp_cut":true})");
  EXPECT_EQ(names(s, layer(1), 0, 3)[0].first, "model.layers.1.mlp.gate.weight#g0000");
  EXPECT_EQ(names(s, layer(1), 1, 3)[0].first, "model.layers.1.mlp.gate.weight#g0001");
  spec::spec_name_index(s.layers, std::vector<std::string>{"model.layers.1.mlp.gate.weight"});
  const std::vector<Need> r1 = names(s, layer(1), 1, 3);
  EXPECT_EQ(r1[0].first, "model.layers.1.mlp.gate.weight#g0000");
  EXPECT_EQ(r1[2].first, "model.layers.1.mlp.gate.weight#g0002");
}

TEST(FwdNames, CountsAgreeWithTheLists) {
  struct Case {
    std::string config, korvel;
    uint64_t ranks;
  };
  const std::vector<Case> cases = {{kQwen3, "{}", 1},       {kQwen3, R"({"tp_cut":true})", 4},
                                   {kGemma4, "{}", 2},      {kGemma4Moe, "{}", 1},
                                   {kMistral4, "{}", 1},    {kMistral4, R"({"expert_groups":4})", 2},
                                   {kKimiK3, "{}", 1},      {kKimiK3, R"({"tp_cut":true})", 2},
                                   {kQwen4, "{}", 1}};
  for (const Case& c : cases) {
    const spec::FwdSpec s = read_ok(c.config, std::nullopt, c.korvel);
    for (uint64_t r = 0; r < c.ranks; ++r) {
      uint64_t listed = names(s, kBegin, r, c.ranks).size() + names(s, kFinish, r, c.ranks).size();
      uint64_t experts = 0;
      for (uint64_t l = 0; l < s.layers.size(); ++l) {
        listed += names(s, layer(l), r, c.ranks).size();
        if (const auto* m = std::get_if<spec::MoeSpec>(&s.layers[l].mlp)) {
          const spec::ExpertLayout& e = m->names.experts;
          const uint64_t per = e.kind == spec::ExpertLayout::Kind::Split || e.kind == spec::ExpertLayout::Kind::SplitRows ? 3 : 2;
          uint64_t owned = m->experts;
          if (e.row_cut()) {
            owned = (e.groups * (r + 1) / c.ranks - e.groups * r / c.ranks) * m->experts;
          } else if (s.tp_cut) {
            owned = m->experts * (r + 1) / c.ranks - m->experts * r / c.ranks;
          }
          experts += owned * per * 2;
        }
      }
      EXPECT_EQ(spec::model_name_count(s, r, c.ranks), listed + experts) << c.config.substr(0, 30) << " rank " << r;
    }
  }
  // 8 fused experts on one rank add 8 x 2 x 2 per MoE layer (two of them).
  const spec::FwdSpec m = read_ok(kMistral4);
  uint64_t listed = names(m, kBegin).size() + names(m, kFinish).size();
  for (uint64_t l = 0; l < 3; ++l) listed += names(m, layer(l)).size();
  EXPECT_EQ(spec::model_name_count(m, 0, 1), listed + 64);
}

// ---------------------------------------------------------------------------
// Sizes

TEST(FwdBytes, Figures) {
  // qwen3: two attention layers and no n-gram layer keep no per-text state.
  const std::optional<spec::FwdBytes> q = spec::fwd_bytes_of(read_ok(kQwen3));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->per_text, 0u);
  const uint64_t A = 2 * (2 * 2 * 16), S = 64, X = 5 * 64 + 2 * (4 * 16) + 2 * (2 * 16) + 3 * 128;
  EXPECT_EQ(q->per_token, 4 * (A + S + X));

  // kimi: three KDA layers of 4 heads of 16 with a 4-tap convolution.
  const std::optional<spec::FwdBytes> k = spec::fwd_bytes_of(read_ok(kKimiK3));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->per_text, 4u * 3 * ((4 - 1) * (64 + 2 * 64) + 64 * 16));

  // gemma4: the shared layers keep no cache of their own.
  const spec::FwdSpec g = read_ok(kGemma4);
  const std::optional<spec::FwdBytes> gb = spec::fwd_bytes_of(g);
  ASSERT_TRUE(gb);
  uint64_t x = 0;
  for (size_t l = 0; l < g.layers.size(); ++l) x = std::max(x, *spec::state_bytes_of(64, g, 64, l));
  const uint64_t ga = 2 * (2 * 2 * 16) + 2 * (2 * 1 * 32);  // layers 0..3 own K/V
  EXPECT_EQ(gb->per_token, 4 * (ga + 64 + 8 * 6 + x));
}

}  // namespace
}  // namespace moe_compute

namespace moe_compute {
namespace {

// Every number of every family config replaced in turn by an extreme value:
// the reader builds or refuses, and a built spec answers every query within
// 64 bits on one and on three ranks, cut or not.
TEST(FwdSpecMutations, ExtremeValuesNeverMisSize) {
  const std::vector<std::string> values = {"0", "-1", "2.9", "1e30", "1e19", "null", "\"x\""};
  const std::vector<std::string> bases = {kQwen3, kQwen4, kGemma4, kGemma4Moe, kEmbGemma, kMistral4, kKimiK3};
  size_t built = 0, refused = 0;
  for (const std::string& base : bases) {
    for (size_t at = base.find(':'); at != std::string::npos; at = base.find(':', at + 1)) {
      size_t end = at + 1;
      while (end < base.size() && (std::isdigit(static_cast<unsigned char>(base[end])) || base[end] == '.' ||
                                   base[end] == '-' || base[end] == 'e')) {
        ++end;
      }
      if (end == at + 1) continue;
      for (const std::string& v : values) {
        const std::string config = base.substr(0, at + 1) + v + base.substr(end);
        for (const char* korvel : {"{}", R"({"tp_cut":true})"}) {
          SCOPED_TRACE(config);
          json::Fallible<spec::FwdSpec> s = spec::model_spec_read(config, R"({"pooling_mode":"mean"})", std::nullopt, korvel);
          if (!s.ok()) {
            EXPECT_TRUE(s.error().starts_with("MODEL_RED ")) << s.error();
            ++refused;
            continue;
          }
          ++built;
          const spec::FwdSpec& spec = s.value();
          ASSERT_TRUE(spec::fwd_bytes_of(spec)) << config;
          for (uint64_t n : {1u, 3u}) {
            for (uint64_t r = 0; r < n; ++r) {
              (void)spec::model_tensor_names(spec, kBegin, r, n);
              (void)spec::model_tensor_names(spec, kFinish, r, n);
              (void)spec::model_tensor_names(spec, spec::FwdStage{spec::FwdStage::Kind::FinishIds, 0, {0, 999}}, r, n);
              for (uint64_t l = 0; l < spec.layers.size(); ++l) (void)spec::model_tensor_names(spec, layer(l), r, n);
              (void)spec::model_name_count(spec, r, n);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(built, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace moe_compute
