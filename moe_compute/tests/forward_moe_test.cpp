// The MoE half of a forward session on one rank: a qwen3 model whose second
// layer is a MoE (softmax router, top-2 with renormalisation and a route
// scale, fused experts, a plain shared expert) against a double reference;
// the run loop's stop for experts it does not hold, the experts step in both
// forms bit for bit, and router_top_k's edge cases as one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "moe_compute/src/forward/begin.hpp"
#include "moe_compute/src/forward/finish.hpp"
#include "moe_compute/src/forward/mixer.hpp"
#include "moe_compute/src/forward/mlp_half.hpp"
#include "moe_compute/src/forward/moe.hpp"
#include "moe_compute/src/forward/session.hpp"
#include "moe_compute/src/spec/fwd_names.hpp"
#include "moe_compute/tests/forward_model_fixture.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
namespace fw = moe_compute::forward;
using fwd_test::Model;
using fwd_test::Tensor;
using fwd_test::Vec;

namespace {

// The sizes repeat the numbers in moe_spec's JSON, so change both together. kHeads * kHd must stay
// 32 = kH, since the heads are slices of one row. kI is the width of layer 0's plain MLP, kC that
// of one routed expert and kS that of the shared expert.
constexpr uint64_t kH = 32, kHeads = 4, kKv = 2, kHd = 8, kI = 48, kVocab = 64, kE = 4, kC = 16, kS = 24;

// The function static keeps one fan of width 4 alive for the whole test binary, so the reference
// handed to install never dangles between tests.
moe_compute_test::ThreadFan& fan4() {
  static moe_compute_test::ThreadFan f(4);
  mc::kernels::fan::install(f);
  return f;
}

// Reads a plain two-layer config, then swaps only layer 1's MLP for a hand-built MoE; layer 0
// stays a gated MLP, so one session crosses both kinds. The embeddings are tied, which is why
// moe_model adds no lm_head and the reference ends on the embedding table.
std::shared_ptr<const mc::spec::FwdSpec> moe_spec() {
  auto s = mc::spec::model_spec_read(R"({"model_type":"qwen3","hidden_act":"silu","hidden_size":32,"num_hidden_layers":2,
   "num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,"rms_norm_eps":1e-6,"rope_theta":10000,
   "intermediate_size":48,"vocab_size":64,"tie_word_embeddings":true})",
                               std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(s.ok());
  mc::spec::FwdSpec spec = std::move(s.value());
  mc::spec::MoeSpec m;
  m.hidden = kH;
  m.experts = kE;
  m.top_k = 2;
  m.expert_intermediate = kC;
  m.act = mc::spec::ActSettings{1, 0, 0};
  // With renormalize set, the two route weights sum to 1.5 after scaling, not to 1; moe_reference
  // repeats this by hand.
  m.route_scale = 1.5f;
  m.renormalize = true;
  m.router_raw_input = true;
  m.shared = mc::spec::kSharedPlain;
  m.shared_intermediate = kS;
  m.gating = mc::spec::Gating::Softmax;
  // The names made here must match the ones moe_model adds under "model.layers.1.mlp.", or the
  // step would look for tensors the readers do not hold.
  m.names = mc::spec::mistral_moe_names("model.layers.1.", true);
  spec.layers[1].mlp = m;
  return std::make_shared<const mc::spec::FwdSpec>(std::move(spec));
}

Model moe_model(uint64_t seed) {
  Model m(seed);
  m.add("model.embed_tokens.weight", kVocab, kH, 1.0);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    fwd_test::add_qk_norm_attention(m, p, kH, kHeads, kKv, kHd);
  }
  m.add("model.layers.0.mlp.gate_proj.weight", kI, kH, 0.3);
  m.add("model.layers.0.mlp.up_proj.weight", kI, kH, 0.3);
  m.add("model.layers.0.mlp.down_proj.weight", kH, kI, 0.3);
  const std::string p = "model.layers.1.mlp.";
  // One row per expert, so the product with a hidden row gives the kE = 4 router scores.
  m.add(p + "gate.weight", kE, kH, 0.8);
  for (uint64_t e = 0; e < kE; ++e) {
    // A fused tensor of 2 * 16 rows: rows 0 to 15 are the gate half and rows 16 to 31 the up half,
    // the split the reference uses.
    m.add(mc::kernels::expert_name(p + "experts.gate_up_proj", e), 2 * kC, kH, 0.3);
    m.add(mc::kernels::expert_name(p + "experts.down_proj", e), kH, kC, 0.3);
  }
  m.add(p + "shared_experts.gate_proj.weight", kS, kH, 0.3);
  m.add(p + "shared_experts.up_proj.weight", kS, kH, 0.3);
  m.add(p + "shared_experts.down_proj.weight", kH, kS, 0.3);
  m.add("model.norm.weight", 1, kH, 0.2, 1.0);
  return m;
}

// Computes down * (silu(gate * x) * (up * x)) with an elementwise product in the middle. Layer 0's
// MLP and the shared expert both go through it; routed experts do not, because their gate and up
// halves share one tensor.
Vec gated_mlp(const Tensor& g, const Tensor& u, const Tensor& d, const Vec& x) {
  const Vec a = fwd_test::matvec(g, x), b = fwd_test::matvec(u, x);
  Vec h(a.size());
  for (size_t i = 0; i < a.size(); ++i) h[i] = fwd_test::silu(a[i]) * b[i];
  return fwd_test::matvec(d, h);
}

// The model in doubles: the logits of the last token of one text.
Vec moe_reference(const Model& m, const std::vector<uint32_t>& text) {
  const double eps = 1e-6;
  // The keys and values are kept per layer and outside the position loop, so a later token attends
  // to the earlier ones. Made inside the loop they would reduce every token to a text of length
  // one.
  std::vector<std::vector<Vec>> K(2), V(2);
  Vec x;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const Tensor& emb = m["model.embed_tokens.weight"];
    // Row text[pos] of the embedding table: token 9 takes the elements from 288 up to 320.
    x.assign(emb.v.begin() + text[pos] * kH, emb.v.begin() + (text[pos] + 1) * kH);
    for (int l = 0; l < 2; ++l) {
      const std::string p = "model.layers." + std::to_string(l) + ".";
      const Vec xn = fwd_test::rms(x, &m[p + "input_layernorm.weight"], eps);
      const Vec o = fwd_test::qk_norm_attention(m, p, xn, pos, kHeads, kKv, kHd, K[l], V[l]);
      for (uint64_t i = 0; i < kH; ++i) x[i] += o[i];
      const Vec X = fwd_test::rms(x, &m[p + "post_attention_layernorm.weight"], eps);
      Vec out;
      if (l == 0) {
        out = gated_mlp(m[p + "mlp.gate_proj.weight"], m[p + "mlp.up_proj.weight"], m[p + "mlp.down_proj.weight"], X);
      } else {
        const std::string e = p + "mlp.";
        const Vec s = fwd_test::matvec(m[e + "gate.weight"], X);
        std::vector<size_t> order(kE);
        std::iota(order.begin(), order.end(), 0);
        // The stable sort keeps the lower expert first on equal scores, the same tie rule
        // RouterTopKCases checks on router_top_k.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s[a] > s[b]; });
        // Taking the maximum off makes the largest exponent 0, so exp cannot overflow; the common
        // factor cancels in the division by z.
        const double mx = *std::max_element(s.begin(), s.end());
        double z = 0;
        // The softmax runs over all four experts, not only the two chosen, and the renormalisation
        // comes after it.
        for (double v2 : s) z += std::exp(v2 - mx);
        double w0 = std::exp(s[order[0]] - mx) / z, w1 = std::exp(s[order[1]] - mx) / z;
        // For example, weights 0.5 and 0.3 sum to 0.8 and become 0.9375 and 0.5625, which add up
        // to the route scale 1.5.
        const double sum = w0 + w1;
        w0 = w0 / sum * 1.5;
        w1 = w1 / sum * 1.5;
        // The shared expert is the starting value of out and carries neither a route weight nor
        // the 1.5 scale; the routed experts are added on top.
        out = gated_mlp(m[e + "shared_experts.gate_proj.weight"], m[e + "shared_experts.up_proj.weight"],
                        m[e + "shared_experts.down_proj.weight"], X);
        for (int j = 0; j < 2; ++j) {
          const Tensor& gu = m[mc::kernels::expert_name(e + "experts.gate_up_proj", order[j])];
          const Vec a = fwd_test::matvec(gu, X);
          Vec hh(kC);
          for (uint64_t i = 0; i < kC; ++i) hh[i] = fwd_test::silu(a[i]) * a[kC + i];
          const Vec d = fwd_test::matvec(m[mc::kernels::expert_name(e + "experts.down_proj", order[j])], hh);
          for (uint64_t i = 0; i < kH; ++i) out[i] += (j == 0 ? w0 : w1) * d[i];
        }
      }
      for (uint64_t i = 0; i < kH; ++i) x[i] += out[i];
    }
  }
  // x now holds the last token's row, as each position overwrote it, so the norm and the tied head
  // run once.
  return fwd_test::matvec(m["model.embed_tokens.weight"], fwd_test::rms(x, &m["model.norm.weight"], eps));
}

// Owns the checked views next to the cells built over them. The views go into the member first and
// the cells are made from that member, not from the constructor's argument, which is gone on
// return. The check uses EXPECT because gtest's fatal assertions cannot be used in a constructor.
struct Reader {
  std::vector<mc::kernels::GridView> views;
  std::unique_ptr<mc::kernels::GridCells> cells;
  explicit Reader(std::vector<mc::kernels::GridView> v) {
    auto c = mc::kernels::grid_views_check(std::move(v));
    EXPECT_TRUE(c.ok()) << c.error();
    views = std::move(c.value());
    cells = std::make_unique<mc::kernels::GridCells>(views);
  }
};

// The names to leave out of a reader: both tensors of each routed expert. The router and the
// shared expert are not listed, so they stay available.
std::vector<std::string> expert_names() {
  std::vector<std::string> out;
  for (uint64_t e = 0; e < kE; ++e) {
    out.push_back(mc::kernels::expert_name("model.layers.1.mlp.experts.gate_up_proj", e));
    out.push_back(mc::kernels::expert_name("model.layers.1.mlp.experts.down_proj", e));
  }
  return out;
}

// The ids ascend from 0, so floats[i] of the answer is the logit of token i and can be compared
// with the reference by index.
fw::Pick all_logits() {
  fw::Pick p;
  p.kind = fw::Pick::Kind::Logits;
  for (uint32_t i = 0; i < kVocab; ++i) p.ids.push_back(i);
  return p;
}

}  // namespace

TEST(ForwardMoe, TheRunLoopAsksForExpertsAndTheExpertsStepMatchesTheReference) {
  auto& fan = fan4();
  const auto spec = moe_spec();
  const Model m = moe_model(5);
  const std::vector<uint32_t> text = {9, 33, 2, 61};
  // Two readers over the same weights: one lacks the routed experts and forces the stop, the other
  // can serve any step.
  Reader without(m.views(expert_names()));
  Reader all(m.views());

  auto b = fw::session_begin(fan, spec, {text}, *without.cells, 0, 1);
  ASSERT_TRUE(b.ok()) << b.error();
  fw::SessionState& s = b.value().state;
  auto loop = fw::fwd_run_stage_loop(fan, s, 0, *without.cells);
  ASSERT_TRUE(loop.ok()) << loop.error();
  ASSERT_FALSE(loop.value().all_done);
  EXPECT_EQ(loop.value().layer, 1u);
  // Every routed expert's two tensors, the whole of each, then the shared
  // expert the experts step also reads.
  std::vector<std::string> others;
  for (const fw::NeedEntry& e : loop.value().entries) {
    ASSERT_EQ(e.runs.size(), 1u);
    EXPECT_EQ(e.runs[0].first, 0u);
    // The leading dot matters: "shared_experts." has an underscore before "experts", so shared
    // tensors fail this search and land in others.
    if (e.name.find(".experts.") == std::string::npos) {
      others.push_back(e.name);
      continue;
    }
    // The range has to span the full row count. With these sizes both come to 32: 2 * 16 for the
    // fused tensor and kH for the down projection.
    EXPECT_EQ(e.runs[0].second, e.name.find("gate_up") != std::string::npos ? 2 * kC : kH);
  }
  EXPECT_EQ(others.size(), 3u);
  // The layer waits for its experts: a restart there is refused, a run from
  // the layer after it is too, and no poisoning follows either.
  auto again = fw::fwd_run_stage_loop(fan, s, 1, *all.cells);
  // The full reader was passed, so the refusal comes from the pending layer and not from absent
  // weights.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "fwd_order: layer 1, expected 1");
  EXPECT_FALSE(s.poisoned);
  auto wrong = fw::fwd_experts_step(fan, s, 0, *all.cells);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "fwd_order: experts for layer 0, layer 1 is pending");

  // The copy has to be taken while layer 1 is still pending; after the next step there would be no
  // experts left to run on it.
  fw::SessionState copy_state = s;  // the per-unit form runs on the copy
  auto e = fw::fwd_experts_step(fan, s, 1, *all.cells, true);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_TRUE(e.value().is_done());
  auto e2 = fw::fwd_experts_step(fan, copy_state, 1, *all.cells, false);
  ASSERT_TRUE(e2.ok()) << e2.error();
  // Exact equality, with no tolerance: both forms must produce the same float bits.
  EXPECT_EQ(s.stream_rows, copy_state.stream_rows);
  auto twice = fw::fwd_experts_step(fan, s, 1, *all.cells);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "fwd_order: experts for layer 1 with nothing pending");

  auto f = fw::finish_pick(fan, s, *all.cells, all_logits());
  ASSERT_TRUE(f.ok()) << f.error();
  const Vec want = moe_reference(m, text);
  // The allowance grows with the value: a logit of 3 may be off by 2e-3 * 4 = 0.008, one near 0 by
  // 0.002.
  for (uint64_t i = 0; i < kVocab; ++i) EXPECT_NEAR(f.value().floats[i], want[i], 2e-3 * (1 + std::fabs(want[i]))) << i;

  // With every expert in the call, the loop runs the experts step itself.
  auto b2 = fw::session_begin(fan, spec, {text}, *all.cells, 0, 1);
  ASSERT_TRUE(b2.ok());
  auto loop2 = fw::fwd_run_stage_loop(fan, b2.value().state, 0, *all.cells);
  ASSERT_TRUE(loop2.ok()) << loop2.error();
  EXPECT_TRUE(loop2.value().all_done);
  auto f2 = fw::finish_pick(fan, b2.value().state, *all.cells, all_logits());
  ASSERT_TRUE(f2.ok());
  // Stopping for the experts and resuming must not change a bit against the run that never
  // stopped.
  EXPECT_EQ(f2.value().floats, f.value().floats);
}

TEST(ForwardMoe, RouterTopKCases) {
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  // One row of the table: the scores, k, the gating and the renormalise flag go in, and ids is the
  // expected choice in order. Weights are checked separately below.
  struct Case {
    std::vector<float> s;
    uint64_t k;
    mc::spec::Gating g;
    bool renorm;
    std::vector<uint64_t> ids;
  };
  const std::vector<Case> cases = {
      {{1, 3, 3, 0}, 2, mc::spec::Gating::Softmax, false, {1, 2}},     // a tie: the lower expert first
      {{0.5f, -1, 2}, 5, mc::spec::Gating::Sigmoid, false, {2, 0, 1}},  // k past the row: all, descending
      {{1, 2}, 0, mc::spec::Gating::Softmax, true, {}},                 // k = 0: no route
      {{nan}, 1, mc::spec::Gating::Softmax, false, {0}},                // one expert is never compared
  };
  for (const Case& c : cases) {
    auto t = fw::router_top_k(c.s, c.k, c.g, c.renorm, 1.0f, std::nullopt);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t.value().ids, c.ids);
  }
  // Experts 2 and 1 are chosen; their shares of about 0.731 and 0.269 double to 1.462 and 0.538.
  auto r = fw::router_top_k(std::vector<float>{1, 2, 3}, 2, mc::spec::Gating::Softmax, true, 2.0f, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_NEAR(r.value().weights[0] + r.value().weights[1], 2.0f, 1e-6);
  // SigmoidBias orders by the biased score and weighs by the plain sigmoid.
  auto b = fw::router_top_k(std::vector<float>{0, 0.5f}, 1, mc::spec::Gating::SigmoidBias, false, 1.0f,
                            std::vector<float>{1, 0});
  ASSERT_TRUE(b.ok());
  // The bias of 1 lifts expert 0 over expert 1, whose plain score is higher. The weight is still
  // sigmoid(0) = 0.5, so the bias decides the choice without leaking into the weight.
  EXPECT_EQ(b.value().ids, std::vector<uint64_t>{0});
  EXPECT_FLOAT_EQ(b.value().weights[0], 0.5f);
  EXPECT_EQ(fw::router_top_k(std::vector<float>{0, 1}, 1, mc::spec::Gating::SigmoidBias, false, 1.0f, std::nullopt).error(),
            "route: SigmoidBias gating without a router score bias");
  // The bias needs one value per expert; a wrong length is an error in the result, unlike the NaN
  // below, which panics.
  EXPECT_EQ(fw::router_top_k(std::vector<float>{0, 1}, 1, mc::spec::Gating::SigmoidBias, false, 1.0f, std::vector<float>{1})
                .error(),
            "route: the score bias holds 1 values for 2 experts");
  // With two scores a comparison must happen and the NaN has no place in the order; the single NaN
  // in the table passes because nothing is compared with it.
  EXPECT_THROW((void)fw::router_top_k(std::vector<float>{1, nan}, 1, mc::spec::Gating::Softmax, false, 1.0f, std::nullopt),
               base::Panic);
  // No rows hash to the FNV basis; an empty route still adds its 0xff.
  EXPECT_EQ(fw::route_hash({}), 2166136261u);
  // One FNV-1a step, xor and then multiply, wrapping at 32 bits. The 0xff ends a row, so one empty
  // row hashes differently from no rows.
  EXPECT_EQ(fw::route_hash({{}}), (2166136261u ^ 0xffu) * 16777619u);
}
