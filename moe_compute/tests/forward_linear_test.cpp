// The linear-attention families through the forward session on one rank: a
// kimi_linear model (a KDA layer, a latent-attention layer, sigmoid-bias
// routed experts with the situ activation, attention residuals over blocks)
// run end to end. The delta rule and latent attention each have their own
// double-precision reference in their kernel tests; here the session's
// plumbing is held to: finite answers, prefill equal to token-by-token
// continuations bit for bit, and the Fan width changing no bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "moe_compute/src/forward/begin.hpp"
#include "moe_compute/src/forward/finish.hpp"
#include "moe_compute/src/forward/session.hpp"
#include "moe_compute/src/kernels/ngram_ple.hpp"
#include "moe_compute/tests/forward_model_fixture.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
namespace fw = moe_compute::forward;
using fwd_test::Model;

namespace {

const char* kKimi = R"({"model_type":"kimi_linear","hidden_act":"situ","moe_router_activation_func":"sigmoid",
 "topk_method":"noaux_tc","num_expert_group":1,"topk_group":1,"moe_layer_freq":1,"mla_use_nope":true,
 "hidden_size":64,"num_hidden_layers":2,"rms_norm_eps":1e-6,"linear_attn_config":{"kda_layers":[1],
 "full_attn_layers":[2],"num_heads":4,"head_dim":16,"short_conv_kernel_size":4},"qk_nope_head_dim":16,
 "qk_rope_head_dim":8,"v_head_dim":16,"num_attention_heads":4,"kv_lora_rank":16,"activation_situ_beta":1.0,
 "activation_situ_linear_beta":2.0,"moe_intermediate_size":32,"num_shared_experts":0,"num_experts":8,
 "num_experts_per_token":2,"routed_scaling_factor":2.5,"first_k_dense_replace":0,"attn_res_block_size":2,
 "vocab_size":64})";

Model kimi_model(uint64_t seed) {
  constexpr uint64_t H = 64, Hd = 4, D = 16, K = 4, E = 8, C = 32;
  Model m(seed);
  m.add("model.embed_tokens.weight", 64, H, 1.0);
  m.add("model.norm.weight", 1, H, 0.2, 1.0);
  m.add("model.output_attn_res_norm.weight", 1, H, 0.2, 1.0);
  m.add("model.output_attn_res_proj.weight", 1, H, 0.3);
  m.add("lm_head.weight", 64, H, 0.3);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    for (const char* n : {"input_layernorm.weight", "post_attention_layernorm.weight", "self_attention_res_norm.weight",
                          "mlp_res_norm.weight"}) {
      m.add(p + n, 1, H, 0.2, 1.0);
    }
    m.add(p + "self_attention_res_proj.weight", 1, H, 0.3);
    m.add(p + "mlp_res_proj.weight", 1, H, 0.3);
    const std::string e = p + "block_sparse_moe.";
    m.add(e + "gate.weight", E, H, 0.5);
    m.add(e + "gate.e_score_correction_bias", 1, E, 0.1);
    for (uint64_t x = 0; x < E; ++x) {
      const std::string b = e + "experts." + std::to_string(x) + ".";
      m.add(b + "w1", C, H, 0.3);
      m.add(b + "w3", C, H, 0.3);
      m.add(b + "w2", H, C, 0.3);
    }
    const std::string a = p + "self_attn.";
    if (l == 0) {
      for (const char* n : {"q_proj.weight", "k_proj.weight", "v_proj.weight"}) m.add(a + n, Hd * D, H, 0.3);
      m.add(a + "b_proj.weight", Hd, H, 0.3);
      m.add(a + "f_a_proj.weight", D, H, 0.3);
      m.add(a + "f_b_proj.weight", Hd * D, D, 0.3);
      m.add(a + "g_a_proj.weight", D, H, 0.3);
      m.add(a + "g_b_proj.weight", Hd * D, D, 0.3);
      for (const char* n : {"q_conv1d.weight", "k_conv1d.weight", "v_conv1d.weight"}) m.add(a + n, 1, Hd * D * K, 0.5);
      m.add(a + "dt_bias", 1, Hd * D, 0.5);
      m.add(a + "A_log", 1, Hd, 0.3);
      m.add(a + "o_norm.weight", 1, D, 0.2, 1.0);
      m.add(a + "o_proj.weight", H, Hd * D, 0.3);
    } else {
      m.add(a + "q_proj.weight", 4 * 24, H, 0.3);
      m.add(a + "kv_a_proj_with_mqa.weight", 16 + 8, H, 0.3);
      m.add(a + "kv_a_layernorm.weight", 1, 16, 0.2, 1.0);
      m.add(a + "kv_b_proj.k_t", 4 * 16, 16, 0.3);
      m.add(a + "kv_b_proj.v", 4 * 16, 16, 0.3);
      m.add(a + "o_proj.weight", H, 4 * 16, 0.3);
    }
  }
  return m;
}

std::vector<float> pass(mc::fan::Fan& fan, fw::SessionState& s, const mc::GridCells& reader) {
  auto loop = fw::fwd_run_stage_loop(fan, s, 0, reader);
  EXPECT_TRUE(loop.ok()) << (loop.ok() ? "" : loop.error());
  if (!loop.ok()) return {};
  EXPECT_TRUE(loop.value().all_done);
  fw::Pick pick;
  pick.kind = fw::Pick::Kind::Logits;
  for (uint32_t i = 0; i < 64; ++i) pick.ids.push_back(i);
  auto f = fw::finish_pick(fan, s, reader, pick);
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error());
  return f.ok() ? f.value().floats : std::vector<float>{};
}

}  // namespace

TEST(ForwardLinear, KimiRunsEndToEndAndPrefillEqualsDecode) {
  auto s = mc::model_spec_read(kKimi, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  auto spec = std::make_shared<const mc::FwdSpec>(std::move(s.value()));
  const Model m = kimi_model(29);
  auto checked = mc::grid_views_check(m.views());
  ASSERT_TRUE(checked.ok()) << checked.error();
  mc::GridCells reader(checked.value());
  const std::vector<uint32_t> text = {5, 17, 40, 2, 33};
  std::vector<float> prefill;
  for (uint64_t w : moe_compute_test::test_widths()) {
    moe_compute_test::ThreadFan fan(w);
    mc::fan::install(fan);
    auto b = fw::session_begin(fan, spec, {text}, reader, 0, 1);
    ASSERT_TRUE(b.ok()) << b.error();
    const auto got = pass(fan, b.value().state, reader);
    ASSERT_EQ(got.size(), 64u);
    for (float v : got) ASSERT_TRUE(std::isfinite(v));
    if (prefill.empty()) prefill = got;
    EXPECT_EQ(got, prefill) << "width " << w;
  }
  static moe_compute_test::ThreadFan fan(3);
  auto d = fw::session_begin(fan, spec, {{text[0]}}, reader, 0, 1);
  ASSERT_TRUE(d.ok()) << d.error();
  std::vector<float> last = pass(fan, d.value().state, reader);
  for (size_t i = 1; i < text.size(); ++i) {
    auto c = fw::session_continue(fan, d.value().state, {{text[i]}}, 1, reader);
    ASSERT_TRUE(c.ok()) << c.error();
    last = pass(fan, d.value().state, reader);
  }
  EXPECT_EQ(last, prefill);
}

namespace {

const char* kQwen4 = R"({"model_type":"qwen4_exp","text_config":{"model_type":"qwen4_exp_text","hidden_act":"silu",
 "output_gate_type":"sigmoid","hidden_size":64,"num_hidden_layers":2,"rms_norm_eps":1e-6,"num_attention_heads":4,
 "num_key_value_heads":2,"head_dim":16,"rope_parameters":{"rope_theta":10000,"partial_rotary_factor":0.25},
 "hc_count":2,"hc_lowrank":4,"indexer_budget":2048,"indexer_compress_ratio":4,
 "layer_types":["linear_attention","full_attention"],"linear_num_key_heads":2,"linear_num_value_heads":4,
 "linear_key_head_dim":8,"linear_value_head_dim":8,"linear_conv_kernel_dim":4,"num_experts":8,
 "num_experts_per_tok":2,"moe_intermediate_size":32,"shared_expert_intermediate_size":64,"ple_layer_ids":[1],
 "eos_token_id":7,"ngram_size":3,"heads_per_ngram":2,"ngram_vocab_size_base":10,"vocab_size":64,
 "make_ngram_vocab_size_divisible_by":4,"split_ngram_parts":4}})";

template <class T>
std::vector<uint8_t> raw(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

Model qwen4_model(const mc::FwdSpec& spec, uint64_t seed) {
  constexpr uint64_t H = 64, S = 2, W = S * H, E = 8, C = 32;
  const std::string P = spec.prefix;
  Model m(seed);
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  auto f32 = [&](const std::string& n, uint64_t count, float center) {
    std::vector<float> v(count);
    for (auto& x : v) x = center + d(g);
    m.add_raw(n, raw(v), mc::ElemForm::F32);
  };
  m.add(P + "embed_tokens.weight", 64, H, 1.0);
  m.add("lm_head.weight", 64, H, 0.3);
  auto hyper = [&](const std::string& p, bool inject) {
    m.add(p + "hc_norm.weight", 1, W, 0.2, 1.0);
    m.add(p + "input_mix_weight_down.weight", 4, W, 0.3);
    m.add(p + "input_mix_weight_up.weight", W, 4, 0.3);
    if (inject) m.add(p + "block_inject_weight.weight", S, W, 0.3);
  };
  hyper(P + "hyper_connection_mixer.", false);
  for (int l = 0; l < 2; ++l) {
    const std::string p = P + "layers." + std::to_string(l) + ".";
    hyper(p + "attn_hyper_connection.", true);
    hyper(p + "mlp_hyper_connection.", true);
    m.add(p + "mlp.gate.weight", E, H, 0.5);
    for (uint64_t e = 0; e < E; ++e) {
      m.add(mc::expert_name(p + "mlp.experts.gate_up_proj", e), 2 * C, H, 0.3);
      m.add(mc::expert_name(p + "mlp.experts.down_proj", e), H, C, 0.3);
    }
    m.add(p + "mlp.shared_expert.gate_proj.weight", 64, H, 0.3);
    m.add(p + "mlp.shared_expert.up_proj.weight", 64, H, 0.3);
    m.add(p + "mlp.shared_expert.down_proj.weight", H, 64, 0.3);
    m.add(p + "mlp.shared_expert_gate.weight", 1, H, 0.3);
    if (l == 0) {
      const std::string a = p + "linear_attn.";
      m.add(a + "in_proj_qkv.weight", 64, H, 0.3);
      m.add(a + "in_proj_z.weight", 32, H, 0.3);
      m.add(a + "in_proj_a.weight", 4, H, 0.3);
      m.add(a + "in_proj_b.weight", 4, H, 0.3);
      f32(a + "conv1d.weight", 64 * 4, 0.0f);
      f32(a + "dt_bias", 4, 0.0f);
      f32(a + "A_log", 4, 0.0f);
      f32(a + "norm.weight", 8, 1.0f);
      m.add(a + "out_proj.weight", H, 32, 0.3);
      // The n-gram layer after it.
      const mc::NgramPleSpec& ng = *spec.ngram_ple;
      const mc::NgramTables t = mc::ngram_hash_params(ng);
      const std::string q = p + "ple.";
      m.add(q + "key_proj.weight", W, ng.dim, 0.3);
      m.add(q + "value_proj.weight", H, ng.dim, 0.3);
      f32(q + "norm_key.weight", W, 1.0f);
      f32(q + "norm_query.weight", W, 1.0f);
      f32(q + "norm_conv.weight", W, 1.0f);
      f32(q + "conv1d.weight", W * ng.conv_k, 0.0f);
      std::vector<int64_t> mult(t.multipliers.begin(), t.multipliers.end());
      m.add_raw(q + "ple_embedding.layer_multipliers", raw(mult), mc::ElemForm::Bytes);
      m.add_raw(q + "ple_embedding.ngram_heads_offsets", raw(t.offsets), mc::ElemForm::Bytes);
      m.add_raw(q + "ple_embedding.ngram_heads_vocab_sizes", raw(t.vocab_sizes), mc::ElemForm::Bytes);
      const uint64_t per_head = ng.dim / (ng.heads_per * (ng.ngram - 1));
      auto rps = mc::ngram_shard_rows(t.total_rows, ng);
      for (uint64_t sh = 0; sh < ng.shards; ++sh) {
        m.add(q + "ple_embedding.ngram_embedding.shard_" + std::to_string(sh) + ".weight", rps.value(), per_head, 0.5);
      }
    } else {
      const std::string a = p + "self_attn.";
      m.add(a + "q_proj.weight", 4 * 16 * 2, H, 0.3);
      m.add(a + "k_proj.weight", 2 * 16, H, 0.3);
      m.add(a + "v_proj.weight", 2 * 16, H, 0.3);
      m.add(a + "o_proj.weight", H, 4 * 16, 0.3);
      m.add(a + "q_norm.weight", 1, 16, 0.1);
      m.add(a + "k_norm.weight", 1, 16, 0.1);
    }
  }
  return m;
}

}  // namespace

TEST(ForwardLinear, Qwen4ExpRunsEndToEndThroughTheNgramNeedsAndPrefillEqualsDecode) {
  auto s = mc::model_spec_read(kQwen4, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  auto spec = std::make_shared<const mc::FwdSpec>(std::move(s.value()));
  const Model m = qwen4_model(*spec, 31);
  auto checked = mc::grid_views_check(m.views());
  ASSERT_TRUE(checked.ok()) << checked.error();
  mc::GridCells reader(checked.value());
  const std::vector<uint32_t> text = {5, 7, 40, 2, 33};
  static moe_compute_test::ThreadFan fan(3);
  mc::fan::install(fan);
  auto b = fw::session_begin(fan, spec, {text}, reader, 0, 1);
  ASSERT_TRUE(b.ok()) << b.error();
  // The begin names the n-gram rows the step's tokens hash to.
  ASSERT_EQ(b.value().answer.tag, fw::StepAnswer::Tag::Need);
  for (const fw::NeedEntry& e : b.value().answer.need) {
    EXPECT_NE(e.name.find("ple_embedding.ngram_embedding.shard_"), std::string::npos) << e.name;
  }
  EXPECT_TRUE(fw::need_held(reader, b.value().answer.need));
  const std::vector<float> prefill = pass(fan, b.value().state, reader);
  ASSERT_EQ(prefill.size(), 64u);
  for (float v : prefill) ASSERT_TRUE(std::isfinite(v));
  auto d = fw::session_begin(fan, spec, {{text[0]}}, reader, 0, 1);
  ASSERT_TRUE(d.ok());
  std::vector<float> last = pass(fan, d.value().state, reader);
  for (size_t i = 1; i < text.size(); ++i) {
    auto c = fw::session_continue(fan, d.value().state, {{text[i]}}, 1, reader);
    ASSERT_TRUE(c.ok()) << c.error();
    last = pass(fan, d.value().state, reader);
  }
  EXPECT_EQ(last, prefill);
}
