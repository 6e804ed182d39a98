// A tiny mistral4 model through the forward session on one rank: latent
// attention on every layer, a dense first layer and a MoE after it whose
// experts arrive as MXFP4 pairs, against a double reference of the same
// formulas; prefill against token-by-token continuations bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "moe_compute/src/forward/begin.hpp"
#include "moe_compute/src/forward/finish.hpp"
#include "moe_compute/src/forward/session.hpp"
#include "moe_compute/src/kernels/grid.hpp"
#include "moe_compute/tests/forward_model_fixture.hpp"
#include "moe_compute/tests/need_list_host.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
namespace fw = moe_compute::forward;
using fwd_test::Model;
using fwd_test::Tensor;
using fwd_test::Vec;

namespace {

// These sizes restate the numbers in the JSON below, and the tensors and the reference are built
// from them, so the two must change together. kH and kC also have to be multiples of 32, because
// add_mx writes one scale byte per 32 columns.
constexpr uint64_t kH = 64, kHeads = 2, kNope = 16, kRope = 8, kV = 16, kKl = 32, kE = 4, kC = 64, kI = 64,
                   kVocab = 64;
// Query width of one head: 16 unrotated values followed by 8 rotated ones, 24 in all, so q_proj
// has 2 x 24 = 48 rows.
constexpr uint64_t kG = kNope + kRope;

// The reference has no shared expert term and no extra output factor, which holds only while
// n_shared_experts is 0 and routed_scaling_factor is 1.0.
const char* kMistral4 = R"({"model_type":"mistral4","hidden_act":"silu","n_group":1,"topk_group":1,
 "routed_scaling_factor":1.0,"hidden_size":64,"num_hidden_layers":2,"rms_norm_eps":1e-6,"qk_nope_head_dim":16,
 "qk_rope_head_dim":8,"v_head_dim":16,"rope_parameters":{"rope_theta":10000},"num_attention_heads":2,
 "kv_lora_rank":32,"n_shared_experts":0,"n_routed_experts":4,"num_experts_per_tok":2,"moe_intermediate_size":64,
 "first_k_dense_replace":1,"intermediate_size":64,"vocab_size":64,"norm_topk_prob":true})";

// All weights come from one generator in call order, so adding, removing or moving a draw changes
// every tensor after it for the same seed.
Model mistral_model(uint64_t seed) {
  Model m(seed);
  m.add("model.embed_tokens.weight", kVocab, kH, 1.0);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    // Norm weights fall around 1, between 0.8 and 1.2, so no channel is zeroed or flipped in sign.
    m.add(p + "input_layernorm.weight", 1, kH, 0.2, 1.0);
    m.add(p + "self_attn.q_proj.weight", kHeads * kG, kH, 0.3);
    // 32 + 8 = 40 rows: the first 32 outputs are the latent, the last 8 a rotary key that both
    // heads share.
    m.add(p + "self_attn.kv_a_proj_with_mqa.weight", kKl + kRope, kH, 0.3);
    m.add(p + "self_attn.kv_a_layernorm.weight", 1, kKl, 0.2, 1.0);
    // Stored transposed, one row per head and latent index (64 x 16), so a row dotted with a
    // head's query gives one latent coordinate.
    m.add(p + "self_attn.kv_b_proj.k_t", kHeads * kKl, kNope, 0.3);
    m.add(p + "self_attn.kv_b_proj.v", kHeads * kV, kKl, 0.3);
    m.add(p + "self_attn.o_proj.weight", kH, kHeads * kV, 0.3);
    m.add(p + "post_attention_layernorm.weight", 1, kH, 0.2, 1.0);
  }
  m.add("model.layers.0.mlp.gate_proj.weight", kI, kH, 0.3);
  m.add("model.layers.0.mlp.up_proj.weight", kI, kH, 0.3);
  m.add("model.layers.0.mlp.down_proj.weight", kH, kI, 0.3);
  m.add("model.layers.1.mlp.gate.weight", kE, kH, 0.8);
  for (uint64_t e = 0; e < kE; ++e) {
    // Gate and up are fused into 128 rows, gate in the first 64 and up in the rest.
    m.add_mx(mc::kernels::expert_name("model.layers.1.mlp.experts.gate_up_proj", e), 2 * kC, kH);
    m.add_mx(mc::kernels::expert_name("model.layers.1.mlp.experts.down_proj", e), kH, kC);
  }
  m.add("model.norm.weight", 1, kH, 0.2, 1.0);
  m.add("lm_head.weight", kVocab, kH, 0.3);
  return m;
}

// Rope over interleaved pairs (2i, 2i + 1).
void rope_il(double* x, uint64_t r, uint64_t pos) {
  // With r = 8 the angles are pos times 1, 0.1, 0.01 and 0.001; position 0 leaves the values
  // unchanged.
  for (uint64_t i = 0; i < r / 2; ++i) {
    const double a = static_cast<double>(pos) * std::pow(10000.0, -2.0 * static_cast<double>(i) / static_cast<double>(r));
    const double x0 = x[2 * i], x1 = x[2 * i + 1];
    x[2 * i] = std::cos(a) * x0 - std::sin(a) * x1;
    x[2 * i + 1] = std::cos(a) * x1 + std::sin(a) * x0;
  }
}

double dot(const double* a, const double* b, uint64_t n) {
  double s = 0;
  for (uint64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Feeds the tokens one at a time through both layers and returns the logits of the last position
// only. The text must hold at least one token, and each id must be below kVocab.
Vec mistral_reference(const Model& m, const std::vector<uint32_t>& text) {
  const double eps = 1e-6, scale = 1.0 / std::sqrt(static_cast<double>(kG));
  // Indexed by layer, then position. Each position is pushed before it is scored, so a token
  // attends to itself and to everything earlier.
  std::vector<std::vector<Vec>> C(2), Kp(2);
  Vec x;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const Tensor& emb = m["model.embed_tokens.weight"];
    x.assign(emb.v.begin() + text[pos] * kH, emb.v.begin() + (text[pos] + 1) * kH);
    for (int l = 0; l < 2; ++l) {
      const std::string p = "model.layers." + std::to_string(l) + ".";
      const Vec xn = fwd_test::rms(x, &m[p + "input_layernorm.weight"], eps);
      const Vec kv = fwd_test::matvec(m[p + "self_attn.kv_a_proj_with_mqa.weight"], xn);
      // Only the latent part is normed; the rotary key after it is used as projected.
      C[l].push_back(fwd_test::rms(Vec(kv.begin(), kv.begin() + kKl), &m[p + "self_attn.kv_a_layernorm.weight"], eps));
      Vec kp(kv.begin() + kKl, kv.end());
      // Rotated once with its own position before it is cached, so later tokens use it as it
      // stands.
      rope_il(kp.data(), kRope, pos);
      Kp[l].push_back(kp);
      Vec q = fwd_test::matvec(m[p + "self_attn.q_proj.weight"], xn);
      const Tensor& kt = m[p + "self_attn.kv_b_proj.k_t"];
      const Tensor& vb = m[p + "self_attn.kv_b_proj.v"];
      Vec cat;
      for (uint64_t h = 0; h < kHeads; ++h) {
        double* qh = q.data() + h * kG;
        // qh points into q, so this turns the last 8 of the head's 24 values in place.
        rope_il(qh + kNope, kRope, pos);
        Vec lq(kKl);
        // Carries the query into latent space instead of expanding a key per cached position: q ·
        // (K c) equals (Kᵀ q) · c. Head 1 starts at row 32.
        for (uint64_t j = 0; j < kKl; ++j) lq[j] = dot(&kt.v[(h * kKl + j) * kNope], qh, kNope);
        std::vector<double> sc;
        double mx = -1e300;
        for (size_t t = 0; t <= pos; ++t) {
          sc.push_back((dot(lq.data(), C[l][t].data(), kKl) + dot(qh + kNope, Kp[l][t].data(), kRope)) * scale);
          mx = std::max(mx, sc.back());
        }
        double z = 0;
        // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and z is
        // at least 1.
        for (double& s : sc) z += (s = std::exp(s - mx));
        // The latents are averaged first and projected to values once per head; the projection is
        // linear, so the result equals averaging projected values.
        Vec ol(kKl, 0.0);
        for (size_t t = 0; t <= pos; ++t)
          for (uint64_t j = 0; j < kKl; ++j) ol[j] += sc[t] / z * C[l][t][j];
        for (uint64_t j = 0; j < kV; ++j) cat.push_back(dot(&vb.v[(h * kV + j) * kKl], ol.data(), kKl));
      }
      const Vec o = fwd_test::matvec(m[p + "self_attn.o_proj.weight"], cat);
      for (uint64_t i = 0; i < kH; ++i) x[i] += o[i];
      const Vec X = fwd_test::rms(x, &m[p + "post_attention_layernorm.weight"], eps);
      Vec out(kH, 0.0);
      // Adds w times one gated feed-forward to out. When fused, gu has 2 x inter rows and up may
      // be null; otherwise up is dereferenced.
      auto expert = [&](const Tensor& gu, const Tensor& dn, uint64_t inter, double w, bool fused, const Tensor* up) {
        const Vec a = fwd_test::matvec(gu, X);
        const Vec b = fused ? Vec{} : fwd_test::matvec(*up, X);
        Vec hh(inter);
        for (uint64_t i = 0; i < inter; ++i) hh[i] = fwd_test::silu(a[i]) * (fused ? a[inter + i] : b[i]);
        const Vec d = fwd_test::matvec(dn, hh);
        for (uint64_t i = 0; i < kH; ++i) out[i] += w * d[i];
      };
      if (l == 0) {
        expert(m[p + "mlp.gate_proj.weight"], m[p + "mlp.down_proj.weight"], kI, 1.0, false, &m[p + "mlp.up_proj.weight"]);
      } else {
        const Vec s = fwd_test::matvec(m[p + "mlp.gate.weight"], X);
        std::vector<size_t> order(kE);
        std::iota(order.begin(), order.end(), 0);
        // The stable sort puts the lower expert index first when scores tie.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s[a] > s[b]; });
        // A softmax over the two chosen scores equals a full softmax renormalized over them, since
        // the shared denominator cancels. Scores 1 and 0 give weights of about 0.731 and 0.269.
        const double w0 = std::exp(s[order[0]]), w1 = std::exp(s[order[1]]);
        for (int j = 0; j < 2; ++j) {
          // The plain expert name resolves to the decoded doubles that add_mx keeps apart from the
          // packed and scale bytes.
          expert(m[mc::kernels::expert_name(p + "mlp.experts.gate_up_proj", order[j])],
                 m[mc::kernels::expert_name(p + "mlp.experts.down_proj", order[j])], kC, (j == 0 ? w0 : w1) / (w0 + w1), true,
                 nullptr);
        }
      }
      for (uint64_t i = 0; i < kH; ++i) x[i] += out[i];
    }
  }
  return fwd_test::matvec(m["lm_head.weight"], fwd_test::rms(x, &m["model.norm.weight"], eps));
}

std::vector<float> run_pass(mc::kernels::fan::Fan& fan, fw::SessionState& s, const mc::kernels::GridCells& reader) {
  return fwd_test::logits_pass(fan, s, reader, kVocab);
}

}  // namespace

TEST(ForwardMistral, LatentAttentionAndMxfp4ExpertsMatchTheDoubleReference) {
  static moe_compute_test::ThreadFan fan(4);
  mc::kernels::fan::install(fan);
  auto s = mc::spec::model_spec_read(kMistral4, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  auto spec = std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
  const Model m = mistral_model(17);
  auto checked = mc::kernels::grid_views_check(m.views());
  ASSERT_TRUE(checked.ok()) << checked.error();
  mc::kernels::GridCells reader(checked.value());
  const std::vector<uint32_t> text = {12, 40, 7, 63};
  auto b = fw::session_begin(fan, spec, {text}, reader, 0, 1);
  ASSERT_TRUE(b.ok()) << b.error();
  const std::vector<float> prefill = run_pass(fan, b.value().state, reader);
  // One row of 64 for a four-token prompt, matching the single last position the reference
  // returns.
  ASSERT_EQ(prefill.size(), kVocab);
  const Vec want = mistral_reference(m, text);
  // The tolerance is absolute near zero and relative for large values: 0.003 at 0, 0.033 at 10.
  for (uint64_t i = 0; i < kVocab; ++i) EXPECT_NEAR(prefill[i], want[i], 3e-3 * (1 + std::fabs(want[i]))) << i;

  // A second session starts from the first token alone, and the loop feeds it the other three one
  // by one.
  auto d = fw::session_begin(fan, spec, {{text[0]}}, reader, 0, 1);
  ASSERT_TRUE(d.ok());
  std::vector<float> last = run_pass(fan, d.value().state, reader);
  for (size_t i = 1; i < text.size(); ++i) {
    ASSERT_TRUE(fw::session_continue(fan, d.value().state, {{text[i]}}, 1, reader).ok());
    last = run_pass(fan, d.value().state, reader);
  }
  // After the final token both sessions stand at the same position, so the floats are compared
  // exactly, with no tolerance; a NaN would fail too, as it never equals itself.
  EXPECT_EQ(last, prefill);
}

// The MXFP4 experts are named as their matrices; a host that hands the
// experts step exactly what its need list names runs the pass to the same
// rows.
TEST(ForwardMistral, ExpertsStepRunsOnExactlyItsNeedList) {
  static moe_compute_test::ThreadFan fan(4);
  mc::kernels::fan::install(fan);
  auto s = mc::spec::model_spec_read(kMistral4, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  // Seed 17 draws the same weights as in the test above, here with the first three tokens of its
  // prompt.
  EXPECT_EQ(fwd_test::need_list_host_matches(fan, std::make_shared<const mc::spec::FwdSpec>(std::move(s.value())),
                                             mistral_model(17), {12, 40, 7}),
            "");
}
