// MoE and linear-attention families across tensor-parallel ranks: a kimi
// model (KDA and latent-attention layers, a dense first layer, routed
// experts on the latent path with a plain shared expert) and a gemma4 MoE
// model (routed experts beside the dense branch) stored cut, run on several
// ranks through an in-memory window and by the host route (every exchange
// resumed with all ranks' parts), against one rank over the whole weights. Some ranks own no KV head, no MLP block, no vocabulary group;
// every part a rank sends holds the length the others expect of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "moe_compute/src/forward/begin.hpp"
#include "moe_compute/src/forward/finish.hpp"
#include "moe_compute/src/forward/session.hpp"
#include "moe_compute/src/spec/fwd_spec.hpp"
#include "moe_compute/tests/forward_model_fixture.hpp"
#include "moe_compute/tests/forward_tp_fixture.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
namespace fw = moe_compute::forward;
using fwd_test::CutRule;
using fwd_test::ends_with;
using fwd_test::Model;

using moe_compute_test::installed_fan;

namespace {

std::shared_ptr<const mc::spec::FwdSpec> spec_of(const char* config, bool cut) {
  auto s = mc::spec::model_spec_read(config, std::nullopt, std::nullopt,
                               cut ? std::optional<std::string_view>(R"({"tp_cut":true})") : std::nullopt);
  if (!s.ok()) ADD_FAILURE() << s.error();
  return std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
}

struct Reader {
  std::vector<mc::kernels::GridView> views;
  std::unique_ptr<mc::kernels::GridCells> cells;
  explicit Reader(const Model& m) {
    auto c = mc::kernels::grid_views_check(m.views());
    EXPECT_TRUE(c.ok()) << c.error();
    views = std::move(c.value());
    cells = std::make_unique<mc::kernels::GridCells>(views);
  }
};

std::vector<float> one_rank_logits(std::shared_ptr<const mc::spec::FwdSpec> spec,
                                   const std::vector<std::vector<uint32_t>>& texts, const mc::kernels::WeightReader& reader,
                                   const std::vector<uint32_t>& ids) {
  auto b = fw::session_begin(installed_fan(), spec, texts, reader, 0, 1);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error());
  if (!b.ok()) return {};
  auto loop = fw::fwd_run_stage_loop(installed_fan(), b.value().state, 0, reader);
  EXPECT_TRUE(loop.ok() && loop.value().all_done) << (loop.ok() ? "stopped" : loop.error());
  fw::Pick p;
  p.kind = fw::Pick::Kind::Logits;
  p.ids = ids;
  auto f = fw::finish_pick(installed_fan(), b.value().state, reader, p);
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error());
  return f.ok() ? f.value().floats : std::vector<float>{};
}

std::vector<uint32_t> iota_ids(uint32_t n) {
  std::vector<uint32_t> ids(n);
  for (uint32_t i = 0; i < n; ++i) ids[i] = i;
  return ids;
}

// Logits near, and the greedy token of each text the same where the gap allows.
void expect_same_answer(const std::vector<float>& got, const std::vector<float>& want, uint64_t vocab, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << i;
  for (size_t t = 0; t * vocab < want.size(); ++t) {
    std::vector<float> w(want.begin() + t * vocab, want.begin() + (t + 1) * vocab);
    std::vector<float> g(got.begin() + t * vocab, got.begin() + (t + 1) * vocab);
    std::vector<float> sorted = w;
    std::sort(sorted.rbegin(), sorted.rend());
    if (sorted[0] - sorted[1] > 4 * tol * (1 + std::fabs(sorted[0]))) {
      EXPECT_EQ(std::max_element(g.begin(), g.end()) - g.begin(), std::max_element(w.begin(), w.end()) - w.begin())
          << "text " << t;
    }
  }
}

// ---- kimi ------------------------------------------------------------------

const char* kKimiTp = R"({"model_type":"kimi_linear","hidden_act":"situ","moe_router_activation_func":"sigmoid",
 "topk_method":"noaux_tc","num_expert_group":1,"topk_group":1,"moe_layer_freq":1,"mla_use_nope":true,
 "hidden_size":128,"num_hidden_layers":3,"rms_norm_eps":1e-6,"linear_attn_config":{"kda_layers":[1,3],
 "full_attn_layers":[2],"num_heads":4,"head_dim":16,"short_conv_kernel_size":4},"qk_nope_head_dim":16,
 "qk_rope_head_dim":8,"v_head_dim":16,"num_attention_heads":4,"kv_lora_rank":16,"activation_situ_beta":1.0,
 "activation_situ_linear_beta":2.0,"moe_intermediate_size":8,"num_shared_experts":1,"num_experts":128,
 "num_experts_per_token":2,"routed_scaling_factor":2.5,"first_k_dense_replace":1,"intermediate_size":256,
 "attn_res_block_size":2,"routed_expert_hidden_size":128,"latent_moe_use_norm":true,"vocab_size":256})";

constexpr uint64_t kKH = 128, kKVocab = 256;

Model kimi_tp_model(uint64_t seed) {
  constexpr uint64_t H = kKH, Hd = 4, D = 16, K = 4, E = 128, C = 8, Lat = 128;
  Model m(seed);
  m.add("model.embed_tokens.weight", kKVocab, H, 1.0);
  m.add("model.norm.weight", 1, H, 0.2, 1.0);
  m.add("model.output_attn_res_norm.weight", 1, H, 0.2, 1.0);
  m.add("model.output_attn_res_proj.weight", 1, H, 0.3);
  m.add("lm_head.weight", kKVocab, H, 0.3);
  for (int l = 0; l < 3; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    for (const char* n : {"input_layernorm.weight", "post_attention_layernorm.weight", "self_attention_res_norm.weight",
                          "mlp_res_norm.weight"}) {
      m.add(p + n, 1, H, 0.2, 1.0);
    }
    m.add(p + "self_attention_res_proj.weight", 1, H, 0.3);
    m.add(p + "mlp_res_proj.weight", 1, H, 0.3);
    if (l == 0) {
      m.add(p + "mlp.gate_proj.weight", 256, H, 0.2);
      m.add(p + "mlp.up_proj.weight", 256, H, 0.2);
      m.add(p + "mlp.down_proj.weight", H, 256, 0.2);
    } else {
      const std::string e = p + "block_sparse_moe.";
      m.add(e + "gate.weight", E, H, 0.5);
      m.add(e + "gate.e_score_correction_bias", 1, E, 0.1);
      for (uint64_t x = 0; x < E; ++x) {
        const std::string b = e + "experts." + std::to_string(x) + ".";
        m.add(b + "w1", C, Lat, 0.3);
        m.add(b + "w3", C, Lat, 0.3);
        m.add(b + "w2", Lat, C, 0.3);
      }
      m.add(e + "routed_expert_down_proj.weight", Lat, H, 0.2);
      m.add(e + "routed_expert_norm.weight", 1, Lat, 0.2, 1.0);
      m.add(e + "routed_expert_up_proj.weight", H, Lat, 0.2);
      m.add(e + "shared_experts.gate_proj.weight", C, H, 0.3);
      m.add(e + "shared_experts.up_proj.weight", C, H, 0.3);
      m.add(e + "shared_experts.down_proj.weight", H, C, 0.3);
    }
    const std::string a = p + "self_attn.";
    if (l != 1) {
      for (const char* n : {"q_proj.weight", "k_proj.weight", "v_proj.weight"}) m.add(a + n, Hd * D, H, 0.2);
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
      m.add(a + "q_proj.weight", Hd * 24, H, 0.2);
      m.add(a + "kv_a_proj_with_mqa.weight", 16 + 8, H, 0.2);
      m.add(a + "kv_a_layernorm.weight", 1, 16, 0.2, 1.0);
      m.add(a + "kv_b_proj.k_t", Hd * 16, 16, 0.3);
      m.add(a + "kv_b_proj.v", Hd * 16, 16, 0.3);
      m.add(a + "o_proj.weight", H, Hd * 16, 0.3);
    }
  }
  return m;
}

CutRule kimi_rule(const std::string& n) {
  using K = CutRule::Kind;
  const bool mla = n.find("layers.1.self_attn.") != std::string::npos;
  if (ends_with(n, "self_attn.q_proj.weight")) return {K::Rows, mla ? 24u : 16u};
  for (const char* t : {"self_attn.k_proj.weight", "self_attn.v_proj.weight", "self_attn.f_b_proj.weight",
                        "self_attn.g_b_proj.weight", "kv_b_proj.k_t", "kv_b_proj.v"}) {
    if (ends_with(n, t)) return {K::Rows, 16};
  }
  if (ends_with(n, "self_attn.b_proj.weight")) return {K::Rows, 1};
  if (ends_with(n, "conv1d.weight")) return {K::Flat, 64};
  if (ends_with(n, "self_attn.dt_bias")) return {K::Flat, 16};
  if (ends_with(n, "self_attn.o_proj.weight")) return {K::Cols, 16};
  for (const char* t : {"lm_head.weight", "mlp.gate_proj.weight", "mlp.up_proj.weight", "block_sparse_moe.gate.weight",
                        "routed_expert_down_proj.weight", "routed_expert_up_proj.weight",
                        "shared_experts.gate_proj.weight", "shared_experts.up_proj.weight"}) {
    if (ends_with(n, t)) return {K::Rows, 128};
  }
  if (ends_with(n, "mlp.down_proj.weight") || ends_with(n, "shared_experts.down_proj.weight")) return {K::Cols, 128};
  return {};
}

}  // namespace

// One rank over the cut store (every head, block and group through its group
// tensors) answers the whole weights' logits; 2 and 3 ranks through a window
// answer them too, every rank the same bits. On 3 ranks rank 0 owns no
// vocabulary group and no shared-expert block, on 5 rank 0 holds no head of
// any layer either; the route and latent exchanges carry the latent path.
TEST(ForwardTpFamilies, KimiLatentPathAcrossRanksEqualsOneRank) {
  const Model m = kimi_tp_model(41);
  Model cut = fwd_test::cut_model(m, kimi_rule);
  // The logits of named ids read the head's rows by id (a row subset of the
  // whole table), the other picks its vocabulary groups.
  cut.add_bytes("lm_head.weight", kKVocab, kKH, m["lm_head.weight"].bytes);
  Reader whole(m), groups(cut);
  const std::vector<std::vector<uint32_t>> texts = {{5, 200, 5, 77, 130}, {9}};
  const auto ids = iota_ids(kKVocab);
  const std::vector<float> want = one_rank_logits(spec_of(kKimiTp, false), texts, *whole.cells, ids);
  ASSERT_EQ(want.size(), 2 * kKVocab);
  const std::vector<float> cut_one = one_rank_logits(spec_of(kKimiTp, true), texts, *groups.cells, ids);
  expect_same_answer(cut_one, want, kKVocab, 1e-4);
  for (uint64_t n : {2u, 3u, 5u}) {
    uint64_t windows = 0;
    const auto got = fwd_test::window_logits(installed_fan(), spec_of(kKimiTp, true), texts, *groups.cells, n, ids, &windows);
    // Embed; Attn + Mlp for the dense layer; Attn, Route, Latent, Mlp for each MoE layer; Head.
    EXPECT_EQ(windows, 1 + 2 + 2 * 4 + 1) << n;
    for (uint64_t r = 0; r < n; ++r) {
      ASSERT_EQ(got[r], got[0]) << "rank " << r << " of " << n;
    }
    expect_same_answer(got[0], want, kKVocab, 1e-4);
    // The host route sums in the same rank order: the same bits.
    const auto host = fwd_test::host_logits(installed_fan(), spec_of(kKimiTp, true), texts, *groups.cells, n, ids);
    ASSERT_EQ(host.size(), n);
    for (uint64_t r = 0; r < n; ++r) EXPECT_EQ(host[r], got[0]) << "host route, rank " << r << " of " << n;
    // Each rank's experts step on exactly what its own need list names.
    const auto listed = fwd_test::host_logits(installed_fan(), spec_of(kKimiTp, true), texts, *groups.cells, n, ids, &cut);
    ASSERT_EQ(listed.size(), n);
    for (uint64_t r = 0; r < n; ++r) EXPECT_EQ(listed[r], got[0]) << "need lists, rank " << r << " of " << n;
  }
}

namespace {

// ---- gemma4 MoE --------------------------------------------------------------

// The expert intermediate C is the test's: row groups must divide it.
std::string gemma_tp_config(uint64_t C) {
  return R"({"model_type":"gemma4","text_config":{"hidden_activation":"gelu_pytorch_tanh",
 "hidden_size":32,"num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,
 "global_head_dim":16,"num_global_key_value_heads":1,"rms_norm_eps":1e-6,"sliding_window":2,"vocab_size":64,
 "enable_moe_block":true,"num_experts":128,"top_k_experts":2,"moe_intermediate_size":)" +
         std::to_string(C) + R"(,"intermediate_size":48,
 "attention_k_eq_v":true,"final_logit_softcapping":30.0,"layer_types":["sliding_attention","full_attention"],
 "rope_parameters":{"sliding_attention":{"rope_theta":10000},
   "full_attention":{"rope_theta":1000000,"rope_type":"proportional","partial_rotary_factor":0.5}}}})";
}
const std::string GP = "model.language_model.";
constexpr uint64_t kGH = 32, kGVocab = 64, kGE = 128;

bool gfull(uint64_t l) { return l == 1; }

Model gemma_tp_model(uint64_t seed, uint64_t C) {
  Model m(seed);
  m.add(GP + "embed_tokens.weight", kGVocab, kGH, 0.3);
  m.add(GP + "norm.weight", 1, kGH, 0.2, 1.0);
  for (uint64_t l = 0; l < 2; ++l) {
    const std::string p = GP + "layers." + std::to_string(l) + ".";
    const uint64_t hd = gfull(l) ? 16 : 8, kv = gfull(l) ? 1 : 2;
    m.add(p + "input_layernorm.weight", 1, kGH, 0.2, 1.0);
    m.add(p + "self_attn.q_proj.weight", 4 * hd, kGH, 0.3);
    m.add(p + "self_attn.k_proj.weight", kv * hd, kGH, 0.3);
    if (!gfull(l)) m.add(p + "self_attn.v_proj.weight", kv * hd, kGH, 0.3);
    m.add(p + "self_attn.k_norm.weight", 1, hd, 0.2, 1.0);
    m.add(p + "self_attn.q_norm.weight", 1, hd, 0.2, 1.0);
    m.add(p + "self_attn.o_proj.weight", kGH, 4 * hd, 0.3);
    for (const char* n : {"post_attention_layernorm.weight", "pre_feedforward_layernorm.weight",
                          "post_feedforward_layernorm.weight", "pre_feedforward_layernorm_2.weight",
                          "post_feedforward_layernorm_1.weight", "post_feedforward_layernorm_2.weight"}) {
      m.add(p + n, 1, kGH, 0.2, 1.0);
    }
    m.add(p + "mlp.gate_proj.weight", 48, kGH, 0.3);
    m.add(p + "mlp.up_proj.weight", 48, kGH, 0.3);
    m.add(p + "mlp.down_proj.weight", kGH, 48, 0.3);
    m.add(p + "router.proj.weight", kGE, kGH, 0.8);
    m.add(p + "router.scale", 1, kGH, 0.3, 1.0);
    m.add(p + "router.per_expert_scale", 1, kGE, 0.3, 1.0);
    for (uint64_t e = 0; e < kGE; ++e) {
      m.add(mc::kernels::expert_name(p + "experts.gate_up_proj", e), 2 * C, kGH, 0.3);
      m.add(mc::kernels::expert_name(p + "experts.down_proj", e), kGH, C, 0.3);
    }
    m.add(p + "layer_scalar", 1, 1, 0.2, 0.8);
  }
  return m;
}

// Attention in head groups, the dense branch and the router in 128-row
// blocks; experts whole, or in `groups` row groups (a fused group holds its
// gate rows then its up rows; a down group its columns).
Model gemma_cut(const Model& m, uint64_t groups, uint64_t C) {
  Model c = fwd_test::cut_model(m, [&](const std::string& n) -> CutRule {
    using K = CutRule::Kind;
    const uint64_t hd = n.find("layers.1.") != std::string::npos ? 16 : 8;
    if (ends_with(n, "q_proj.weight") || ends_with(n, "k_proj.weight") || ends_with(n, "v_proj.weight")) {
      return {K::Rows, hd};
    }
    if (ends_with(n, "o_proj.weight")) return {K::Cols, hd};
    if (ends_with(n, "mlp.gate_proj.weight") || ends_with(n, "mlp.up_proj.weight") ||
        ends_with(n, "router.proj.weight")) {
      return {K::Rows, 128};
    }
    if (ends_with(n, "mlp.down_proj.weight")) return {K::Cols, 128};
    if (groups > 1 && n.find("experts.") != std::string::npos) return {K::Skip, 0};  // written below
    return {};
  });
  // The tied head: vocabulary groups beside the whole table the embedding reads.
  fwd_test::cut_rows(m[GP + "embed_tokens.weight"], GP + "embed_tokens.weight", 128, c);
  if (groups > 1) {
    const uint64_t cg = C / groups;
    for (uint64_t l = 0; l < 2; ++l) {
      const std::string p = GP + "layers." + std::to_string(l) + ".";
      for (uint64_t e = 0; e < kGE; ++e) {
        const std::string gu = mc::kernels::expert_name(p + "experts.gate_up_proj", e);
        const std::string dn = mc::kernels::expert_name(p + "experts.down_proj", e);
        for (uint64_t g = 0; g < groups; ++g) {
          std::vector<uint8_t> b = fwd_test::bf16_block(m[gu], g * cg, (g + 1) * cg, 0, kGH);
          const auto up = fwd_test::bf16_block(m[gu], C + g * cg, C + (g + 1) * cg, 0, kGH);
          b.insert(b.end(), up.begin(), up.end());
          c.add_bytes(mc::kernels::group_name(gu, g), 2 * cg, kGH, std::move(b));
          c.add_bytes(mc::kernels::group_name(dn, g), kGH, cg, fwd_test::bf16_block(m[dn], 0, kGH, g * cg, (g + 1) * cg));
        }
      }
    }
  }
  return c;
}

std::shared_ptr<const mc::spec::FwdSpec> gemma_spec(bool cut, uint64_t groups, uint64_t C) {
  const std::string k = groups > 1 ? R"({"tp_cut":true,"expert_groups":)" + std::to_string(groups) + "}"
                                   : std::string(R"({"tp_cut":true})");
  auto s = mc::spec::model_spec_read(gemma_tp_config(C), std::nullopt, std::nullopt,
                               cut ? std::optional<std::string_view>(k) : std::nullopt);
  if (!s.ok()) ADD_FAILURE() << s.error();
  return std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
}

}  // namespace

// Route exchanges of the cut router's score groups, Mlp exchanges with the
// dense partial, the routed partial and the route hash: 2, 3 and 5 ranks
// (the full layer's one KV head on one rank only; on 5 ranks three ranks
// hold no attention head) give one rank's logits, every rank the same bits.
// Experts cut into 4 row groups share every expert between 2 ranks; 33
// groups on 4 ranks share it 8 / 8 / 8 / 9.
TEST(ForwardTpFamilies, Gemma4MoeAcrossRanksEqualsOneRank) {
  const std::vector<std::vector<uint32_t>> texts = {{4, 50, 4, 17}, {33, 8}};
  const auto ids = iota_ids(kGVocab);
  struct Case {
    uint64_t ranks, groups, C;
  };
  for (const Case c : {Case{2, 1, 24}, Case{3, 1, 24}, Case{5, 1, 24}, Case{2, 4, 24}, Case{1, 4, 24},
                       Case{4, 33, 66}}) {
    const Model m = gemma_tp_model(43, c.C);
    Reader whole(m);
    const std::vector<float> want = one_rank_logits(gemma_spec(false, 1, c.C), texts, *whole.cells, ids);
    ASSERT_EQ(want.size(), 2 * kGVocab);
    const Model cut = gemma_cut(m, c.groups, c.C);
    Reader groups(cut);
    if (c.ranks == 1) {
      expect_same_answer(one_rank_logits(gemma_spec(true, c.groups, c.C), texts, *groups.cells, ids), want, kGVocab,
                         1e-4);
      continue;
    }
    uint64_t windows = 0;
    const auto got = fwd_test::window_logits(installed_fan(), gemma_spec(true, c.groups, c.C), texts, *groups.cells, c.ranks,
                                             ids, &windows);
    // Embed; Attn, Route, Mlp per layer; Head.
    EXPECT_EQ(windows, 1 + 2 * 3 + 1) << c.ranks << " ranks, " << c.groups << " groups";
    for (uint64_t r = 0; r < c.ranks; ++r) ASSERT_EQ(got[r], got[0]) << "rank " << r << " of " << c.ranks;
    expect_same_answer(got[0], want, kGVocab, 1e-4);
    const auto host =
        fwd_test::host_logits(installed_fan(), gemma_spec(true, c.groups, c.C), texts, *groups.cells, c.ranks, ids);
    ASSERT_EQ(host.size(), c.ranks);
    for (uint64_t r = 0; r < c.ranks; ++r) EXPECT_EQ(host[r], got[0]) << "host route, rank " << r << " of " << c.ranks;
    // A host that hands each rank's experts step exactly what that rank's
    // need list names (its experts, its groups of the dense branch).
    const auto listed =
        fwd_test::host_logits(installed_fan(), gemma_spec(true, c.groups, c.C), texts, *groups.cells, c.ranks, ids, &cut);
    ASSERT_EQ(listed.size(), c.ranks);
    for (uint64_t r = 0; r < c.ranks; ++r) EXPECT_EQ(listed[r], got[0]) << "need lists, rank " << r << " of " << c.ranks;
  }
}

// Expert cuts the ranks cannot share are refused at the begin.
TEST(ForwardTpFamilies, ExpertCutsTheRanksCannotShareAreRefused) {
  const Model m = gemma_tp_model(43, 24);
  const Model cut = gemma_cut(m, 1, 24);
  Reader groups(cut);
  auto b = fw::session_begin(installed_fan(), gemma_spec(true, 6, 24), {{1, 2}}, *groups.cells, 0, 4);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(),
            "fwd_invalid: the experts are cut into 6 row groups, which 4 ranks do not divide (expert_groups must be a "
            "multiple of the ranks) (layer 0)");
  auto d = fw::session_begin(installed_fan(), gemma_spec(true, 8, 24), {{1, 2}}, *groups.cells, 0, 4);
  EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error());
}
