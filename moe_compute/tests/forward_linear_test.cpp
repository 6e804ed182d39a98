// The linear-attention families through the forward session on one rank: a
// kimi_linear model (a KDA layer, a latent-attention layer, sigmoid-bias
// routed experts with the situ activation, attention residuals over blocks)
// and a qwen4_exp model (gated delta rule, output-gated attention, MoE with a
// gated shared expert, hyper-connections, the n-gram layer). Each is held to
// a double-precision reference of its whole forward written here, to prefill
// equal to token-by-token continuations bit for bit, and to the Fan width
// changing no bit.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "moe_compute/tests/need_list_host.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
namespace fw = moe_compute::forward;
using fwd_test::Model;

namespace {

// The layer lists count from 1: layer 1 is the KDA layer and layer 2 the latent-attention one,
// which the weights below build as l == 0 and l == 1. A block of 2 layers means that layer 0 alone
// starts a block here. The sizes are repeated as constants in kimi_model and kimi_reference, so a
// change here has to be made there too.
const char* kKimi = R"({"model_type":"kimi_linear","hidden_act":"situ","moe_router_activation_func":"sigmoid",
 "topk_method":"noaux_tc","num_expert_group":1,"topk_group":1,"moe_layer_freq":1,"mla_use_nope":true,
 "hidden_size":64,"num_hidden_layers":2,"rms_norm_eps":1e-6,"linear_attn_config":{"kda_layers":[1],
 "full_attn_layers":[2],"num_heads":4,"head_dim":16,"short_conv_kernel_size":4},"qk_nope_head_dim":16,
 "qk_rope_head_dim":8,"v_head_dim":16,"num_attention_heads":4,"kv_lora_rank":16,"activation_situ_beta":1.0,
 "activation_situ_linear_beta":2.0,"moe_intermediate_size":32,"num_shared_experts":0,"num_experts":8,
 "num_experts_per_token":2,"routed_scaling_factor":2.5,"first_k_dense_replace":0,"attn_res_block_size":2,
 "vocab_size":64})";

// Builds every weight the two layers read, from the seed alone, so the tests that pass 29 all run
// the same model. The reference looks tensors up by these same names.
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
    // One bias per expert. The reference adds it to the score that picks experts but leaves it out
    // of the weight an expert's output gets.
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
      // The three depthwise kernels are each stored as one row of 4 * 16 * 4 = 256 floats, with
      // the 4 taps of a channel side by side: channel c owns floats 4c to 4c + 3.
      for (const char* n : {"q_conv1d.weight", "k_conv1d.weight", "v_conv1d.weight"}) m.add(a + n, 1, Hd * D * K, 0.5);
      // The decay has one bias for each of the 64 channels but a single log rate per head, so the
      // channels of a head decay at different speeds under a shared factor.
      m.add(a + "dt_bias", 1, Hd * D, 0.5);
      m.add(a + "A_log", 1, Hd, 0.3);
      m.add(a + "o_norm.weight", 1, D, 0.2, 1.0);
      m.add(a + "o_proj.weight", H, Hd * D, 0.3);
    } else {
      // Each of the 4 heads takes 24 query floats, 16 matched against the latent and 8 against the
      // separate key part. The next weight yields 16 latent floats and those 8 key floats, shared
      // by all heads.
      m.add(a + "q_proj.weight", 4 * 24, H, 0.3);
      m.add(a + "kv_a_proj_with_mqa.weight", 16 + 8, H, 0.3);
      m.add(a + "kv_a_layernorm.weight", 1, 16, 0.2, 1.0);
      // Each head owns 16 rows of this 64 x 16 weight. They are applied to the head's query, which
      // moves the query into latent space instead of expanding a key for every position.
      m.add(a + "kv_b_proj.k_t", 4 * 16, 16, 0.3);
      m.add(a + "kv_b_proj.v", 4 * 16, 16, 0.3);
      m.add(a + "o_proj.weight", H, 4 * 16, 0.3);
    }
  }
  return m;
}

// Runs the session to its logits; 64 is the vocab size of both models.
std::vector<float> pass(mc::kernels::fan::Fan& fan, fw::SessionState& s, const mc::kernels::GridCells& reader) {
  return fwd_test::logits_pass(fan, s, reader, 64);
}

}  // namespace

// Runs the same five tokens as one prefill at several fan widths, then again token by token, and
// asks for equal floats throughout. Comparing without a tolerance means that a change in the order
// of a floating-point sum between the two paths can fail this test.
TEST(ForwardLinear, KimiRunsEndToEndAndPrefillEqualsDecode) {
  auto s = mc::spec::model_spec_read(kKimi, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  auto spec = std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
  const Model m = kimi_model(29);
  auto checked = mc::kernels::grid_views_check(m.views());
  ASSERT_TRUE(checked.ok()) << checked.error();
  mc::kernels::GridCells reader(checked.value());
  const std::vector<uint32_t> text = {5, 17, 40, 2, 33};
  std::vector<float> prefill;
  for (uint64_t w : moe_compute_test::test_widths()) {
    moe_compute_test::ThreadFan fan(w);
    mc::kernels::fan::install(fan);
    auto b = fw::session_begin(fan, spec, {text}, reader, 0, 1);
    ASSERT_TRUE(b.ok()) << b.error();
    const auto got = pass(fan, b.value().state, reader);
    ASSERT_EQ(got.size(), 64u);
    for (float v : got) ASSERT_TRUE(std::isfinite(v));
    // The first width sets the baseline. The size check above ensures it holds 64 floats from then
    // on, so later widths are compared with it and don't replace it.
    if (prefill.empty()) prefill = got;
    EXPECT_EQ(got, prefill) << "width " << w;
  }
  static moe_compute_test::ThreadFan fan(3);
  auto d = fw::session_begin(fan, spec, {{text[0]}}, reader, 0, 1);
  ASSERT_TRUE(d.ok()) << d.error();
  std::vector<float> last = pass(fan, d.value().state, reader);
  // Each continuation hands over one token and is run to its logits before the next is given. Only
  // the logits after the fifth token are kept, since the prefill also returns a single row of 64,
  // for its last position.
  for (size_t i = 1; i < text.size(); ++i) {
    auto c = fw::session_continue(fan, d.value().state, {{text[i]}}, 1, reader);
    ASSERT_TRUE(c.ok()) << c.error();
    last = pass(fan, d.value().state, reader);
  }
  EXPECT_EQ(last, prefill);
}

namespace {

// ---- Double-precision reference of the two linear families -------------------
// Written from the formulas, over the whole text at once (the causal conv from a
// zero ring, the recurrences from zero states, attention over every earlier
// position), so it shares no code path with the session's step-by-step caches.

using fwd_test::Tensor;
using fwd_test::Vec;

double sigm(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// Above 20 the true value exceeds x by about 2e-9, which is far under the test tolerance, and
// returning x keeps exp from overflowing for large inputs.
double softplus(double x) { return x > 20 ? x : std::log1p(std::exp(x)); }

Vec add(const Vec& a, const Vec& b) {
  Vec y(a.size());
  for (size_t i = 0; i < a.size(); ++i) y[i] = a[i] + b[i];
  return y;
}

double dot(const Vec& a, const Vec& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Depth attention: the row and the rows saved at earlier block starts, each
// scored by its norm against a query, mixed by the softmax of the scores.
Vec depth_mix(const Vec& c, const std::vector<Vec>& earlier, const Tensor& wn, const Tensor& q, double eps) {
  // The current row goes in last, after the saved ones. The norm is used for scoring alone: the
  // sum below mixes the rows as they are, not their normed copies. With no earlier rows the single
  // weight is 1 and the row comes back unchanged.
  std::vector<Vec> cand = earlier;
  cand.push_back(c);
  std::vector<double> sc;
  for (const Vec& x : cand) sc.push_back(dot(fwd_test::rms(x, &wn, eps), q.v));
  const double mx = *std::max_element(sc.begin(), sc.end());
  double z = 0;
  // Each score is replaced by its unnormalised weight while z adds them up. Subtracting the
  // maximum first keeps the largest exponent at 0, so exp can't overflow. Scores 2 and 1 become 1
  // and 0.368, z is 1.368, and the weights are 0.731 and 0.269.
  for (double& s : sc) z += (s = std::exp(s - mx));
  Vec out(c.size(), 0.0);
  for (size_t i = 0; i < cand.size(); ++i)
    for (size_t j = 0; j < c.size(); ++j) out[j] += cand[i][j] * sc[i] / z;
  return out;
}

// Rows [first, first + n) of a tensor times x.
Vec matvec_rows(const Tensor& w, uint64_t first, uint64_t n, const Vec& x) {
  // Lets a head apply its own block of rows from a weight stacked over heads, for example rows 32
  // to 47 for head 2 with 16 rows per head.
  Vec y(n, 0.0);
  for (uint64_t r = 0; r < n; ++r)
    for (uint64_t c = 0; c < w.cols; ++c) y[r] += w.at(first + r, c) * x[c];
  return y;
}

// The ids run from the highest selection score down, and weights[j] belongs to ids[j]. The gap
// keeps its large default when no expert is dropped, so such a row can't lower the smallest
// margin.
struct Routed {
  std::vector<uint64_t> ids;
  std::vector<double> weights;
  double gap = 1e9;  // the selection margin between the last kept and the first dropped expert
};

// Top-k of selection scores, stable for ties.
Routed top_k(const std::vector<double>& sel, const std::vector<double>& weight, uint64_t k) {
  // Ranking uses sel while the returned weights come from the second list, because the two
  // families rank by one number and weigh by another. Scores 0.4, 0.9, 0.4 with k = 2 give the
  // order 1, 0, 2, so ids 1 and 0 are kept and the gap is 0.
  std::vector<uint64_t> order(sel.size());
  for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return sel[a] > sel[b]; });
  Routed r;
  for (uint64_t i = 0; i < k && i < order.size(); ++i) {
    r.ids.push_back(order[i]);
    r.weights.push_back(weight[order[i]]);
  }
  // Reads the last kept score, so k has to be at least 1.
  if (k < order.size()) r.gap = sel[order[k - 1]] - sel[order[k]];
  return r;
}

// The smallest routing margin any row of the reference met; a flip of a
// selection under the f32 arithmetic would be a legitimate disagreement.
double g_route_gap = 1e9;

// A gated unit with both sides bounded by tanh: the up side stays within up_limit, and the gate
// side is sigmoid times a tanh bounded by gate_limit. With limits 1 and 2, g = 1 and u = 2 give 2
// * tanh(1) * 0.731 * tanh(1), about 0.848. Both limits are divisors and must not be zero.
double situ(double g, double u, double gate_limit, double up_limit) {
  return up_limit * std::tanh(u / up_limit) * sigm(g) * gate_limit * std::tanh(g / gate_limit);
}

// Carries one row per position through both layers and returns the logits of the last position. In
// each layer the mixer runs over all positions before the MLP half updates any row, because a
// later position reads the mixer inputs of earlier ones. The text must not be empty, and its ids
// must be under 64.
std::vector<double> kimi_reference(const Model& m, const std::vector<uint32_t>& text) {
  constexpr uint64_t H = 64, Hd = 4, D = 16, K = 4, E = 8, C = 32;
  constexpr double eps = 1e-6;
  const uint64_t T = text.size();
  std::vector<Vec> rows(T);
  std::vector<std::vector<Vec>> hist(T);
  const Tensor& emb = m["model.embed_tokens.weight"];
  for (uint64_t t = 0; t < T; ++t) rows[t].assign(emb.v.begin() + text[t] * H, emb.v.begin() + (text[t] + 1) * H);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    const bool block_start = l % 2 == 0;
    std::vector<Vec> xin(T);
    for (uint64_t t = 0; t < T; ++t) {
      // Layer 0 finds no saved rows and uses the embedding as it is. Its row is saved only after
      // this mix; saving it earlier would make it a candidate twice, once as history and once as
      // the current row.
      const Vec mixed = hist[t].empty() ? rows[t]
                                        : depth_mix(rows[t], hist[t], m[p + "self_attention_res_norm.weight"],
                                                    m[p + "self_attention_res_proj.weight"], eps);
      if (block_start) hist[t].push_back(rows[t]);
      xin[t] = fwd_test::rms(mixed, &m[p + "input_layernorm.weight"], eps);
    }
    const std::string a = p + "self_attn.";
    std::vector<Vec> mix(T);
    if (l == 0) {
      // KDA: projections, the causal conv with SiLU, the per-channel gated delta rule, the gated norm.
      std::vector<Vec> src(T), fb(T), z(T), b(T);
      // The q, k and v projections are joined into one 192-channel row, so a single conv loop
      // below serves all three. The f and g projections are low-rank: 64 floats go down to 16 and
      // back up to 64.
      for (uint64_t t = 0; t < T; ++t) {
        src[t] = fwd_test::matvec(m[a + "q_proj.weight"], xin[t]);
        for (const char* n : {"k_proj.weight", "v_proj.weight"}) {
          const Vec y = fwd_test::matvec(m[a + n], xin[t]);
          src[t].insert(src[t].end(), y.begin(), y.end());
        }
        b[t] = fwd_test::matvec(m[a + "b_proj.weight"], xin[t]);
        fb[t] = fwd_test::matvec(m[a + "f_b_proj.weight"], fwd_test::matvec(m[a + "f_a_proj.weight"], xin[t]));
        z[t] = fwd_test::matvec(m[a + "g_b_proj.weight"], fwd_test::matvec(m[a + "g_a_proj.weight"], xin[t]));
      }
      const char* convs[3] = {"q_conv1d.weight", "k_conv1d.weight", "v_conv1d.weight"};
      std::vector<Vec> cv(T, Vec(3 * Hd * D));
      // c / 64 picks the kernel and c % 64 the channel inside it. Channel 70 is channel 6 of the k
      // kernel, with its taps at floats 24 to 27.
      for (uint64_t c = 0; c < 3 * Hd * D; ++c) {
        const Tensor& w = m[a + convs[c / (Hd * D)]];
        for (uint64_t t = 0; t < T; ++t) {
          double acc = 0;
          for (uint64_t i = 0; i < K; ++i) {
            // The last tap falls on the current token and the first on the one three back. At t =
            // 1 taps 0 and 1 land on -2 and -1 and are skipped, which equals a zero history, while
            // taps 2 and 3 read tokens 0 and 1. The sum is signed so that positions before the
            // text come out negative.
            const int64_t s = static_cast<int64_t>(t + i) - static_cast<int64_t>(K - 1);
            if (s >= 0) acc += src[s][c] * w.v[(c % (Hd * D)) * K + i];
          }
          cv[t][c] = acc * sigm(acc);
        }
      }
      std::vector<Vec> heads(T, Vec(Hd * D));
      for (uint64_t h = 0; h < Hd; ++h) {
        // Each head has its own 16 x 16 state, keys down and values across, which starts at zero
        // and is carried from token to token. The positions therefore have to be walked in order
        // inside the head loop.
        std::vector<double> S(D * D, 0.0);
        const double A = std::exp(m[a + "A_log"].v[h]);
        for (uint64_t t = 0; t < T; ++t) {
          // In the joined row q starts at 0, k at 64 and v at 128, and each head takes 16 floats
          // from each part.
          Vec q(cv[t].begin() + h * D, cv[t].begin() + (h + 1) * D);
          Vec k(cv[t].begin() + Hd * D + h * D, cv[t].begin() + Hd * D + (h + 1) * D);
          Vec v(cv[t].begin() + 2 * Hd * D + h * D, cv[t].begin() + 2 * Hd * D + (h + 1) * D);
          for (Vec* x : {&q, &k}) {
            // The small constant sits under the root, so an all-zero vector is divided by 0.001
            // and not by zero. The query is then also divided by sqrt(16) = 4; the key is not.
            const double n = std::sqrt(dot(*x, *x) + 1e-6);
            for (double& e : *x) e /= n;
          }
          for (double& e : q) e /= std::sqrt(double(D));
          const double beta = sigm(b[t][h]);
          for (uint64_t i = 0; i < D; ++i) {
            // One decay factor per key channel, applied to a whole row of the state. Softplus and
            // exp(A_log) are both positive, so the exponent is negative and the factor shrinks the
            // state. It acts before this token is recalled or written.
            const double g = std::exp(-softplus(fb[t][h * D + i] + m[a + "dt_bias"].v[h * D + i]) * A);
            for (uint64_t j = 0; j < D; ++j) S[i * D + j] *= g;
          }
          Vec o(D, 0.0);
          // First the state recalls what it holds under this key, then the difference from the new
          // value, scaled by beta, is written under the key. With a zero state, a unit key and
          // beta = 1, recalling the key gives exactly v. The query reads after the write, so a
          // token sees its own value. The columns don't depend on each other, so handling them one
          // by one equals the whole-matrix update.
          for (uint64_t j = 0; j < D; ++j) {
            double kv = 0;
            for (uint64_t i = 0; i < D; ++i) kv += k[i] * S[i * D + j];
            const double u = (v[j] - kv) * beta;
            for (uint64_t i = 0; i < D; ++i) S[i * D + j] += k[i] * u;
            for (uint64_t i = 0; i < D; ++i) o[j] += q[i] * S[i * D + j];
          }
          // The head's output is brought to unit RMS, then scaled by o_norm and the sigmoid gate.
          // The 16 norm weights are shared by all heads.
          const double rs = 1.0 / std::sqrt(dot(o, o) / D + eps);
          for (uint64_t j = 0; j < D; ++j)
            heads[t][h * D + j] = sigm(z[t][h * D + j]) * o[j] * rs * m[a + "o_norm.weight"].v[j];
        }
      }
      for (uint64_t t = 0; t < T; ++t) mix[t] = fwd_test::matvec(m[a + "o_proj.weight"], heads[t]);
    } else {
      // Latent attention without rope: absorbed queries over normed latents.
      constexpr uint64_t nope = 16, rope = 8, G = nope + rope, L = 16, Vd = 16;
      // The scale covers the full 24-float query, since both partial dot products are added before
      // it is applied.
      const double scale = 1.0 / std::sqrt(double(G));
      std::vector<Vec> q(T), lat(T), kpe(T);
      for (uint64_t t = 0; t < T; ++t) {
        q[t] = fwd_test::matvec(m[a + "q_proj.weight"], xin[t]);
        const Vec kva = fwd_test::matvec(m[a + "kv_a_proj_with_mqa.weight"], xin[t]);
        // Only the 16 latent floats are normed; the 8 key floats after them are used as projected.
        lat[t] = fwd_test::rms(Vec(kva.begin(), kva.begin() + L), &m[a + "kv_a_layernorm.weight"], eps);
        kpe[t].assign(kva.begin() + L, kva.end());
      }
      for (uint64_t t = 0; t < T; ++t) {
        Vec cat;
        for (uint64_t h = 0; h < Hd; ++h) {
          const Vec qn(q[t].begin() + h * G, q[t].begin() + h * G + nope);
          const Vec qp(q[t].begin() + h * G + nope, q[t].begin() + (h + 1) * G);
          // Projecting the query once gives the same dot product with a latent as expanding that
          // latent to a key first, so keys are never built here. The value side does likewise:
          // latents are averaged by attention weight and the average is projected once, which is
          // equal because the projection is linear.
          const Vec ql = matvec_rows(m[a + "kv_b_proj.k_t"], h * L, L, qn);
          std::vector<double> sc;
          // Scores run up to d = t only, so a token attends to itself and earlier ones. The
          // position enters no term, as this layer has no rotation.
          for (uint64_t d = 0; d <= t; ++d) sc.push_back((dot(ql, lat[d]) + dot(qp, kpe[d])) * scale);
          const double mx = *std::max_element(sc.begin(), sc.end());
          double zs = 0;
          for (double& s : sc) zs += (s = std::exp(s - mx));
          Vec ol(L, 0.0);
          for (uint64_t d = 0; d <= t; ++d)
            for (uint64_t i = 0; i < L; ++i) ol[i] += sc[d] / zs * lat[d][i];
          const Vec vh = matvec_rows(m[a + "kv_b_proj.v"], h * Vd, Vd, ol);
          cat.insert(cat.end(), vh.begin(), vh.end());
        }
        mix[t] = fwd_test::matvec(m[a + "o_proj.weight"], cat);
      }
    }
    // The MLP half: residual (replaced at a block start), depth attention, norm, routed experts.
    const std::string e = p + "block_sparse_moe.";
    for (uint64_t t = 0; t < T; ++t) {
      // At a block start the old row isn't added, because it was just saved in hist and the depth
      // mix below can bring it back from there. Adding it here as well would count it twice. Layer
      // 1 uses the plain residual sum.
      const Vec h = block_start ? mix[t] : add(rows[t], mix[t]);
      const Vec x0 = depth_mix(h, hist[t], m[p + "mlp_res_norm.weight"], m[p + "mlp_res_proj.weight"], eps);
      const Vec X = fwd_test::rms(x0, &m[p + "post_attention_layernorm.weight"], eps);
      const Vec s = fwd_test::matvec(m[e + "gate.weight"], X);
      std::vector<double> sel(E), w(E);
      for (uint64_t i = 0; i < E; ++i) {
        // The unbiased sigmoid is the weight and the biased one the ranking score. An expert at
        // 0.50 with bias 0.1 outranks one at 0.55 with bias 0, yet its output is still weighted by
        // 0.50.
        w[i] = sigm(s[i]);
        sel[i] = w[i] + m[e + "gate.e_score_correction_bias"].v[i];
      }
      const Routed r = top_k(sel, w, 2);
      g_route_gap = std::min(g_route_gap, r.gap);
      Vec o(H, 0.0);
      for (size_t j = 0; j < r.ids.size(); ++j) {
        const std::string x = e + "experts." + std::to_string(r.ids[j]) + ".";
        // w1 makes the gate side and w3 the up side, each 32 wide, and w2 brings their product
        // back to 64. The limits 1.0 and 2.0 are the two activation values in the config text.
        const Vec g = fwd_test::matvec(m[x + "w1"], X), u = fwd_test::matvec(m[x + "w3"], X);
        Vec act(C);
        for (uint64_t i = 0; i < C; ++i) act[i] = situ(g[i], u[i], 1.0, 2.0);
        const Vec d = fwd_test::matvec(m[x + "w2"], act);
        // The two weights are not rescaled to sum to 1; each is multiplied by the routed scaling
        // factor 2.5.
        for (uint64_t i = 0; i < H; ++i) o[i] += 2.5 * r.weights[j] * d[i];
      }
      // The experts' output is added to h, the row before the depth mix, and not to the mixed row
      // that was normed as their input.
      rows[t] = add(h, o);
    }
  }
  // The output has its own depth mix, over the last position's row and the rows saved for it,
  // before the final norm and the head.
  const Vec x = depth_mix(rows[T - 1], hist[T - 1], m["model.output_attn_res_norm.weight"],
                          m["model.output_attn_res_proj.weight"], eps);
  return fwd_test::matvec(m["lm_head.weight"], fwd_test::rms(x, &m["model.norm.weight"], eps));
}

// Logits within a relative tolerance of the reference, and the greedy token
// equal where the reference's top-2 gap is wider than it.
void expect_logits_near(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  // A fatal check, since the loops below index got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  // The allowed difference is tol near zero and grows with the value: at tol = 2e-3 a logit of 3
  // may differ by 0.008.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << i;
  std::vector<size_t> order(want.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return want[a] > want[b]; });
  // Two logits may each drift towards the other, so the gap has to exceed twice the tolerance
  // before the top token must agree. With a best logit of 3 and tol = 2e-3 that is a gap above
  // 0.016; closer calls are left to the check on values.
  if (want[order[0]] - want[order[1]] > 2 * tol * (1.0 + std::fabs(want[order[0]]))) {
    EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(), static_cast<long>(order[0]));
  }
}

}  // namespace

TEST(ForwardLinear, KimiMatchesTheDoubleReference) {
  auto s = mc::spec::model_spec_read(kKimi, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  auto spec = std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
  const Model m = kimi_model(29);
  auto checked = mc::kernels::grid_views_check(m.views());
  ASSERT_TRUE(checked.ok()) << checked.error();
  mc::kernels::GridCells reader(checked.value());
  static moe_compute_test::ThreadFan fan(3);
  mc::kernels::fan::install(fan);
  const std::vector<uint32_t> text = {5, 17, 40, 2, 33, 61, 9};
  // Every prefix of the text: the prefill's last row against the reference.
  for (size_t n = 1; n <= text.size(); ++n) {
    // The session returns logits for the last position alone, so running each prefix from 1 to 7
    // tokens is what compares every position with the reference.
    const std::vector<uint32_t> head(text.begin(), text.begin() + n);
    g_route_gap = 1e9;
    const auto want = kimi_reference(m, head);
    auto b = fw::session_begin(fan, spec, {head}, reader, 0, 1);
    ASSERT_TRUE(b.ok()) << b.error();
    const auto got = pass(fan, b.value().state, reader);
    // Checked before the logits, so a near tie in routing is reported as such and not as a large
    // numeric error. A change of seed, text or weights can trip it without any change in the
    // forward code.
    ASSERT_GT(g_route_gap, 1e-3) << "a routing too close to call at " << n << " tokens";
    expect_logits_near(got, want, 2e-3);
  }
}

namespace {

// Layer 0 is the linear one and also carries the n-gram weights, as ple_layer_ids counts from 1.
// Token 7 ends a text, which is why the texts below contain it. A quarter of each 16-wide head is
// rotated, giving the 4 dims that the reference uses.
const char* kQwen4 = R"({"model_type":"qwen4_exp","text_config":{"model_type":"qwen4_exp_text","hidden_act":"silu",
 "output_gate_type":"sigmoid","hidden_size":64,"num_hidden_layers":2,"rms_norm_eps":1e-6,"num_attention_heads":4,
 "num_key_value_heads":2,"head_dim":16,"rope_parameters":{"rope_theta":10000,"partial_rotary_factor":0.25},
 "hc_count":2,"hc_lowrank":4,"indexer_budget":2048,"indexer_compress_ratio":4,
 "layer_types":["linear_attention","full_attention"],"linear_num_key_heads":2,"linear_num_value_heads":4,
 "linear_key_head_dim":8,"linear_value_head_dim":8,"linear_conv_kernel_dim":4,"num_experts":8,
 "num_experts_per_tok":2,"moe_intermediate_size":32,"shared_expert_intermediate_size":64,"ple_layer_ids":[1],
 "eos_token_id":7,"ngram_size":3,"heads_per_ngram":2,"ngram_vocab_size_base":10,"vocab_size":64,
 "make_ngram_vocab_size_divisible_by":4,"split_ngram_parts":4}})";

// Copies the values as they lie in memory, for tensors stored as bytes; f32_values and
// buffer_values below undo it. T has to be a type that may be copied bytewise.
template <class T>
std::vector<uint8_t> raw(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Needs the parsed spec and not just a seed, because the name prefix and the n-gram table sizes
// come from it. A test has to pass the same spec to the session, or names and shapes would no
// longer fit.
Model qwen4_model(const mc::spec::FwdSpec& spec, uint64_t seed) {
  constexpr uint64_t H = 64, S = 2, W = S * H, E = 8, C = 32;
  const std::string P = spec.prefix;
  Model m(seed);
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  // Adds raw F32 values within 0.5 of the center. All calls draw from the one generator g, so
  // adding or moving a call changes each tensor drawn after it and with it the routing margins
  // that the reference test checks.
  auto f32 = [&](const std::string& n, uint64_t count, float center) {
    std::vector<float> v(count);
    for (auto& x : v) x = center + d(g);
    m.add_raw(n, raw(v), mc::kernels::ElemForm::F32);
  };
  m.add(P + "embed_tokens.weight", 64, H, 1.0);
  m.add("lm_head.weight", 64, H, 0.3);
  // The mixer after the last layer only reads the streams, so it gets no inject weight; the two
  // connections inside each layer also write back and need one.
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
      // The gate and up halves are stacked in one weight: rows 0 to 31 are the gate side and rows
      // 32 to 63 the up side.
      m.add(mc::kernels::expert_name(p + "mlp.experts.gate_up_proj", e), 2 * C, H, 0.3);
      m.add(mc::kernels::expert_name(p + "mlp.experts.down_proj", e), H, C, 0.3);
    }
    m.add(p + "mlp.shared_expert.gate_proj.weight", 64, H, 0.3);
    m.add(p + "mlp.shared_expert.up_proj.weight", 64, H, 0.3);
    m.add(p + "mlp.shared_expert.down_proj.weight", H, 64, 0.3);
    m.add(p + "mlp.shared_expert_gate.weight", 1, H, 0.3);
    if (l == 0) {
      const std::string a = p + "linear_attn.";
      // The 64 rows are 2 * 8 for queries, 2 * 8 for keys and 4 * 8 for values. The z gate covers
      // the 32 value floats, while a and b give one number per value head.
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
      const mc::spec::NgramPleSpec& ng = *spec.ngram_ple;
      // The hash tables are computed by the kernels' own function and stored as 64-bit integers.
      // The reference reads them back from these tensors, so it checks how they are used and not
      // how they are chosen.
      const mc::kernels::NgramTables t = mc::kernels::ngram_hash_params(ng);
      const std::string q = p + "ple.";
      m.add(q + "key_proj.weight", W, ng.dim, 0.3);
      m.add(q + "value_proj.weight", H, ng.dim, 0.3);
      f32(q + "norm_key.weight", W, 1.0f);
      f32(q + "norm_query.weight", W, 1.0f);
      f32(q + "norm_conv.weight", W, 1.0f);
      f32(q + "conv1d.weight", W * ng.conv_k, 0.0f);
      std::vector<int64_t> mult(t.multipliers.begin(), t.multipliers.end());
      m.add_raw(q + "ple_embedding.layer_multipliers", raw(mult), mc::kernels::ElemForm::Bytes);
      m.add_raw(q + "ple_embedding.ngram_heads_offsets", raw(t.offsets), mc::kernels::ElemForm::Bytes);
      m.add_raw(q + "ple_embedding.ngram_heads_vocab_sizes", raw(t.vocab_sizes), mc::kernels::ElemForm::Bytes);
      // Every n-gram length from 2 to ngram has heads_per heads, here 2 * 2 = 4, and their
      // embeddings are joined to dim floats, so each table row holds a quarter of dim.
      const uint64_t per_head = ng.dim / (ng.heads_per * (ng.ngram - 1));
      auto rps = mc::spec::ngram_shard_rows(t.total_rows, ng);
      // All shards get the same number of rows, which is what lets a row id be split into shard
      // and row by one division.
      for (uint64_t sh = 0; sh < ng.shards; ++sh) {
        m.add(q + "ple_embedding.ngram_embedding.shard_" + std::to_string(sh) + ".weight", rps.value(), per_head, 0.5);
      }
    } else {
      const std::string a = p + "self_attn.";
      // Twice the 64 query floats: each head's 16 query floats are followed by 16 floats for its
      // output gate.
      m.add(a + "q_proj.weight", 4 * 16 * 2, H, 0.3);
      m.add(a + "k_proj.weight", 2 * 16, H, 0.3);
      m.add(a + "v_proj.weight", 2 * 16, H, 0.3);
      m.add(a + "o_proj.weight", H, 4 * 16, 0.3);
      // These norm weights are applied as w + 1, so small values around zero mean a scale close to
      // 1.
      m.add(a + "q_norm.weight", 1, 16, 0.1);
      m.add(a + "k_norm.weight", 1, 16, 0.1);
    }
  }
  return m;
}

}  // namespace

TEST(ForwardLinear, Qwen4ExpRunsEndToEndThroughTheNgramNeedsAndPrefillEqualsDecode) {
  auto s = mc::spec::model_spec_read(kQwen4, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  auto spec = std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
  const Model m = qwen4_model(*spec, 31);
  auto checked = mc::kernels::grid_views_check(m.views());
  ASSERT_TRUE(checked.ok()) << checked.error();
  mc::kernels::GridCells reader(checked.value());
  const std::vector<uint32_t> text = {5, 7, 40, 2, 33};
  static moe_compute_test::ThreadFan fan(3);
  mc::kernels::fan::install(fan);
  auto b = fw::session_begin(fan, spec, {text}, reader, 0, 1);
  ASSERT_TRUE(b.ok()) << b.error();
  // The begin names the n-gram rows the step's tokens hash to.
  ASSERT_EQ(b.value().answer.tag, fw::StepAnswer::Tag::Need);
  // Everything listed at this point must be a shard of the n-gram table, and the reader must hold
  // it before the pass is run.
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
  // The n-grams and the dilated conv reach back over several tokens, as do the attention and the
  // recurrence. Exact equality with the prefill thus also shows that the state brings all of that
  // history from one call to the next.
  for (size_t i = 1; i < text.size(); ++i) {
    auto c = fw::session_continue(fan, d.value().state, {{text[i]}}, 1, reader);
    ASSERT_TRUE(c.ok()) << c.error();
    last = pass(fan, d.value().state, reader);
  }
  EXPECT_EQ(last, prefill);
}

namespace {

// Widens each stored float to double without loss. The copy through memcpy avoids reading a float
// from a byte buffer that may not be aligned for it.
std::vector<double> f32_values(const Tensor& t) {
  std::vector<double> v(t.bytes.size() / 4);
  for (size_t i = 0; i < v.size(); ++i) {
    float f;
    std::memcpy(&f, t.bytes.data() + 4 * i, 4);
    v[i] = f;
  }
  return v;
}

template <class T>
std::vector<T> buffer_values(const Tensor& t) {
  std::vector<T> v(t.bytes.size() / sizeof(T));
  std::memcpy(v.data(), t.bytes.data(), v.size() * sizeof(T));
  return v;
}

// RMS norm with the weight applied as (w + 1), over a weight of doubles.
Vec rms_plus_one(const Vec& x, const double* w, double eps) {
  // The constant under the root keeps an all-zero input finite. For x = 3, 4 the mean square is
  // 12.5 and r is 0.283, so zero weights give 0.849 and 1.131.
  double s = 0;
  for (double v : x) s += v * v;
  const double r = 1.0 / std::sqrt(eps + s / static_cast<double>(x.size()));
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * (w[i] + 1.0);
  return y;
}

// Each H-wide chunk of a row normed on its own with its weight slice.
Vec chunk_norm(const Vec& x, const std::vector<double>& w, uint64_t H, double eps) {
  // The row length must be a multiple of H, and w must be at least as long as the row. A 128-float
  // row with H = 64 is normed as two streams, each with its own scale, so a loud stream can't
  // shrink the other.
  Vec y;
  for (uint64_t c = 0; c < x.size(); c += H) {
    const Vec n = rms_plus_one(Vec(x.begin() + c, x.begin() + c + H), w.data() + c, eps);
    y.insert(y.end(), n.begin(), n.end());
  }
  return y;
}

// The block is the single H-wide input for the layer's module; inject holds one factor per stream
// for writing the module's output back, and stays empty when it wasn't asked for.
struct HyperRead {
  Vec block, inject;
};

HyperRead hyper_read_ref(const Model& m, const std::string& p, const Vec& streams, uint64_t S, uint64_t H,
                         bool inject, double eps) {
  const Vec xn = chunk_norm(streams, m[p + "hc_norm.weight"].v, H, eps);
  Vec d = fwd_test::matvec(m[p + "input_mix_weight_down.weight"], xn);
  // The down projection sums over all streams, and dividing by S turns that into a mean before the
  // SiLU. The inject values below are divided in the same way before their sigmoid.
  for (double& e : d) e = fwd_test::silu(e / S);
  const Vec g = fwd_test::matvec(m[p + "input_mix_weight_up.weight"], d);
  HyperRead r;
  r.block.assign(H, 0.0);
  for (uint64_t s = 0; s < S; ++s)
    for (uint64_t k = 0; k < H; ++k) r.block[k] += sigm(g[s * H + k]) * xn[s * H + k] / S;
  if (inject) {
    r.inject = fwd_test::matvec(m[p + "block_inject_weight.weight"], xn);
    // Each factor lies between 0 and 2, and a projection of 0 gives exactly 1, which is a plain
    // residual add.
    for (double& e : r.inject) e = 2.0 * sigm(e / S);
  }
  return r;
}

Vec hyper_write_ref(const Vec& streams, const Vec& block, const Vec& inject, uint64_t H) {
  // Adds the same block to every stream, scaled by that stream's factor. The number of streams is
  // taken from inject, so an empty one returns the streams unchanged.
  Vec y = streams;
  for (uint64_t s = 0; s < inject.size(); ++s)
    for (uint64_t k = 0; k < H; ++k) y[s * H + k] += block[k] * inject[s];
  return y;
}

// The hashed n-gram block over the whole text: ids from the kept boundary
// tokens and the text, embeddings, stream gates, the dilated causal conv.
std::vector<Vec> ngram_block_ref(const Model& m, const mc::spec::FwdSpec& spec, const std::string& q,
                                 const std::vector<uint32_t>& text, const std::vector<Vec>& streams) {
  const mc::spec::NgramPleSpec& ng = *spec.ngram_ple;
  const uint64_t N = ng.ngram, K = ng.heads_per, S = ng.streams, D = ng.hidden, C = ng.conv_k, T = text.size();
  const double eps = ng.eps;
  const auto mult = buffer_values<uint64_t>(m[q + "ple_embedding.layer_multipliers"]);
  const auto offs = buffer_values<int64_t>(m[q + "ple_embedding.ngram_heads_offsets"]);
  const auto sizes = buffer_values<int64_t>(m[q + "ple_embedding.ngram_heads_vocab_sizes"]);
  uint64_t total = 0;
  for (int64_t s : sizes) total += static_cast<uint64_t>(s);
  const uint64_t div = ng.divisible_by ? ng.divisible_by : 1;
  // The row total is rounded up to a multiple of div and then split evenly over the shards. With a
  // total of 45, div 4 and 4 shards that is 48 / 4 = 12 rows per shard.
  const uint64_t rps = (total + div - 1) / div * div / ng.shards;
  // N - 1 end-of-text ids go in front, so the first token has a full set of predecessors. Token t
  // of the text therefore sits at index t + N - 1 of toks.
  std::vector<uint32_t> toks(N - 1, ng.eos_id);
  toks.insert(toks.end(), text.begin(), text.end());
  const auto key_w = f32_values(m[q + "norm_key.weight"]), query_w = f32_values(m[q + "norm_query.weight"]),
             conv_n = f32_values(m[q + "norm_conv.weight"]), conv_w = f32_values(m[q + "conv1d.weight"]);
  std::vector<Vec> gated(T), cin(T);
  for (uint64_t t = 0; t < T; ++t) {
    const uint64_t at = t + N - 1;
    // Finds the last end-of-text id strictly before the current token, so such a token doesn't cut
    // its own n-gram. For the text 5, 7, 40 toks is 7, 7, 5, 7, 40: at token 40 the boundary is 3,
    // and both predecessors, 7 and 5, are hashed as 7.
    int64_t boundary = -1;
    for (uint64_t p = 0; p < at; ++p)
      if (toks[p] == ng.eos_id) boundary = static_cast<int64_t>(p);
    Vec emb;
    for (uint64_t j = 2; j <= N; ++j) {
      // The hash is built again for each length: every token is multiplied by the factor for its
      // distance, and the products are joined by xor. The arithmetic must stay unsigned 64-bit,
      // where overflow wraps and is well defined.
      uint64_t h = uint64_t{toks[at]} * mult[0];
      for (uint64_t k = 1; k < j; ++k) {
        const int64_t p = static_cast<int64_t>(at) - static_cast<int64_t>(k);
        const uint64_t c = p > boundary ? toks[p] : ng.eos_id;
        h ^= c * mult[k];
      }
      for (uint64_t d = 0; d < K; ++d) {
        // With two heads per length, 2-grams use slots 0 and 1 and 3-grams slots 2 and 3. The
        // heads of one length share a hash and differ by their table size and offset.
        const uint64_t s = (j - 2) * K + d;
        // The hash is read as a signed number here, and % keeps the sign of its left side, so a
        // negative remainder is moved up by the size. For example -7 % 5 is -2 and becomes 3.
        int64_t r = static_cast<int64_t>(h) % sizes[s];
        if (r < 0) r += std::llabs(sizes[s]);
        // The offset places each head's table in one common row space, which is then cut into
        // shards. With 12 rows per shard, id 29 is row 5 of shard 2.
        const uint32_t id = static_cast<uint32_t>(r) + static_cast<uint32_t>(offs[s]);
        const Tensor& sh = m[q + "ple_embedding.ngram_embedding.shard_" + std::to_string(id / rps) + ".weight"];
        emb.insert(emb.end(), sh.v.begin() + (id % rps) * sh.cols, sh.v.begin() + (id % rps + 1) * sh.cols);
      }
    }
    // The key has one H-wide part per stream and is normed per stream, while the value is one
    // H-wide row that all streams share. Streams differ only in how strongly they let it through.
    const Vec key = chunk_norm(fwd_test::matvec(m[q + "key_proj.weight"], emb), key_w, D, eps);
    const Vec val = fwd_test::matvec(m[q + "value_proj.weight"], emb);
    const Vec qn = chunk_norm(streams[t], query_w, D, eps);
    gated[t].assign(S * D, 0.0);
    for (uint64_t v = 0; v < S; ++v) {
      double w = 0;
      for (uint64_t i = 0; i < D; ++i) w += key[v * D + i] * qn[v * D + i];
      w /= std::sqrt(double(D));
      // The gate is the sigmoid of the signed square root of the match. A match of -4 gives
      // sigmoid(-2) = 0.119; a match of exactly 0 has sign 0 and gives 0.5, whatever the floor
      // under the root.
      const double a = sigm((w > 0 ? 1.0 : w < 0 ? -1.0 : 0.0) * std::sqrt(std::max(std::fabs(w), 1e-6)));
      for (uint64_t i = 0; i < D; ++i) gated[t][v * D + i] = a * val[i];
    }
    // The conv reads the normed copy, while the residual added after it uses the gated rows before
    // the norm.
    cin[t] = chunk_norm(gated[t], conv_n, D, eps);
  }
  std::vector<Vec> out(T, Vec(S * D));
  for (uint64_t t = 0; t < T; ++t)
    for (uint64_t a = 0; a < S * D; ++a) {
      double sum = 0;
      for (uint64_t b = 0; b < C; ++b) {
        // Neighbouring taps are N tokens apart: the last tap reads the current token and the one
        // before it reads t - N. Sources before the text are skipped, which equals starting from
        // zeros.
        const int64_t src = static_cast<int64_t>(t) - static_cast<int64_t>((C - 1 - b) * N);
        if (src >= 0) sum += conv_w[a * C + b] * cin[src][a];
      }
      out[t][a] = fwd_test::silu(sum) + gated[t][a];
    }
  return out;
}

std::vector<double> qwen4_reference(const Model& m, const mc::spec::FwdSpec& spec, const std::vector<uint32_t>& text) {
  constexpr uint64_t H = 64, S = 2, E = 8, C = 32, Heads = 4, Kv = 2, Hd = 16, Rope = 4;
  constexpr double eps = 1e-6;
  const std::string P = spec.prefix;
  const uint64_t T = text.size();
  const Tensor& emb = m[P + "embed_tokens.weight"];
  std::vector<Vec> rows(T);
  // Both streams start as copies of the token's embedding, so a row is 2 * 64 = 128 floats wide.
  for (uint64_t t = 0; t < T; ++t)
    for (uint64_t s = 0; s < S; ++s) rows[t].insert(rows[t].end(), emb.v.begin() + text[t] * H, emb.v.begin() + (text[t] + 1) * H);
  for (int l = 0; l < 2; ++l) {
    const std::string p = P + "layers." + std::to_string(l) + ".";
    if (l == 0) {
      // The n-gram output is computed for all positions before a row changes, and it is added
      // before the layer's first read, so the mixer already sees it.
      const auto add_rows = ngram_block_ref(m, spec, p + "ple.", text, rows);
      for (uint64_t t = 0; t < T; ++t) rows[t] = add(rows[t], add_rows[t]);
    }
    std::vector<HyperRead> in(T);
    // All positions are read before the mixer runs. The block parts feed the mixer; the inject
    // parts are kept until the MLP half writes the mixer's output back.
    for (uint64_t t = 0; t < T; ++t) in[t] = hyper_read_ref(m, p + "attn_hyper_connection.", rows[t], S, H, true, eps);
    std::vector<Vec> mix(T);
    if (l == 0) {
      // The gated delta rule: two key heads under four value heads.
      constexpr uint64_t KH = 2, VH = 4, kd = 8, vd = 8, CK = 4, CH = 2 * KH * kd + VH * vd;
      const std::string a = p + "linear_attn.";
      const auto conv_w = f32_values(m[a + "conv1d.weight"]), dt = f32_values(m[a + "dt_bias"]),
                 alog = f32_values(m[a + "A_log"]), nw = f32_values(m[a + "norm.weight"]);
      std::vector<Vec> qkv(T), z(T), ga(T), gb(T), cv(T, Vec(CH));
      for (uint64_t t = 0; t < T; ++t) {
        qkv[t] = fwd_test::matvec(m[a + "in_proj_qkv.weight"], in[t].block);
        z[t] = fwd_test::matvec(m[a + "in_proj_z.weight"], in[t].block);
        ga[t] = fwd_test::matvec(m[a + "in_proj_a.weight"], in[t].block);
        gb[t] = fwd_test::matvec(m[a + "in_proj_b.weight"], in[t].block);
      }
      for (uint64_t c = 0; c < CH; ++c)
        for (uint64_t t = 0; t < T; ++t) {
          double acc = 0;
          for (uint64_t i = 0; i < CK; ++i) {
            const int64_t s = static_cast<int64_t>(t + i) - static_cast<int64_t>(CK - 1);
            if (s >= 0) acc += qkv[s][c] * conv_w[c * CK + i];
          }
          cv[t][c] = fwd_test::silu(acc);
        }
      std::vector<Vec> heads(T, Vec(VH * vd));
      for (uint64_t h = 0; h < VH; ++h) {
        // Value heads 0 and 1 use key head 0, and heads 2 and 3 use key head 1. The state is still
        // held per value head, since the decay, beta and value differ between heads that share a
        // key.
        const uint64_t kh = h / (VH / KH);
        std::vector<double> St(kd * vd, 0.0);
        for (uint64_t t = 0; t < T; ++t) {
          Vec q(cv[t].begin() + kh * kd, cv[t].begin() + (kh + 1) * kd);
          Vec k(cv[t].begin() + KH * kd + kh * kd, cv[t].begin() + KH * kd + (kh + 1) * kd);
          Vec v(cv[t].begin() + 2 * KH * kd + h * vd, cv[t].begin() + 2 * KH * kd + (h + 1) * vd);
          for (Vec* x : {&q, &k}) {
            const double n = std::sqrt(dot(*x, *x) + 1e-6);
            for (double& e : *x) e /= n;
          }
          for (double& e : q) e /= std::sqrt(double(kd));
          // One factor decays the head's entire state, unlike the KDA layer above, where each key
          // channel has its own. The order after it is the same: recall, write the scaled error,
          // then read with the query.
          const double g = std::exp(-softplus(ga[t][h] + dt[h]) * std::exp(alog[h]));
          const double beta = sigm(gb[t][h]);
          for (double& e : St) e *= g;
          Vec o(vd, 0.0);
          for (uint64_t j = 0; j < vd; ++j) {
            double kv = 0;
            for (uint64_t i = 0; i < kd; ++i) kv += k[i] * St[i * vd + j];
            const double u = (v[j] - kv) * beta;
            for (uint64_t i = 0; i < kd; ++i) St[i * vd + j] += k[i] * u;
            for (uint64_t i = 0; i < kd; ++i) o[j] += q[i] * St[i * vd + j];
          }
          // This norm weight is applied as it is, without the + 1 used by the other norms of this
          // family, which is why the model draws it around 1.
          const double rs = 1.0 / std::sqrt(dot(o, o) / vd + eps);
          for (uint64_t j = 0; j < vd; ++j) heads[t][h * vd + j] = sigm(z[t][h * vd + j]) * o[j] * rs * nw[j];
        }
      }
      for (uint64_t t = 0; t < T; ++t) mix[t] = fwd_test::matvec(m[a + "out_proj.weight"], heads[t]);
    } else {
      // Output-gated attention with q/k norms and rope over the first dims of each head.
      const std::string a = p + "self_attn.";
      const Tensor &qn = m[a + "q_norm.weight"], &kn = m[a + "k_norm.weight"];
      std::vector<Vec> Q(T), G(T), Kc(T), Vc(T);
      for (uint64_t t = 0; t < T; ++t) {
        const Vec qg = fwd_test::matvec(m[a + "q_proj.weight"], in[t].block);
        for (uint64_t h = 0; h < Heads; ++h) {
          // Head h finds its query at float 32h and its gate at 32h + 16, so head 1 has 32 to 47
          // and 48 to 63. The query is normed before the rotation, and only its first 4 floats are
          // rotated by position.
          Vec qh = rms_plus_one(Vec(qg.begin() + 2 * h * Hd, qg.begin() + (2 * h + 1) * Hd), qn.v.data(), eps);
          fwd_test::rope(qh.data(), Rope, t, 10000.0);
          Q[t].insert(Q[t].end(), qh.begin(), qh.end());
          G[t].insert(G[t].end(), qg.begin() + (2 * h + 1) * Hd, qg.begin() + (2 * h + 2) * Hd);
        }
        const Vec k = fwd_test::matvec(m[a + "k_proj.weight"], in[t].block);
        for (uint64_t h = 0; h < Kv; ++h) {
          Vec kh = rms_plus_one(Vec(k.begin() + h * Hd, k.begin() + (h + 1) * Hd), kn.v.data(), eps);
          fwd_test::rope(kh.data(), Rope, t, 10000.0);
          Kc[t].insert(Kc[t].end(), kh.begin(), kh.end());
        }
        Vc[t] = fwd_test::matvec(m[a + "v_proj.weight"], in[t].block);
      }
      for (uint64_t t = 0; t < T; ++t) {
        Vec att(Heads * Hd, 0.0);
        for (uint64_t h = 0; h < Heads; ++h) {
          // Two query heads share one key and value head: heads 0 and 1 read group 0, heads 2 and
          // 3 group 1.
          const uint64_t g = h / (Heads / Kv);
          std::vector<double> sc;
          for (uint64_t d = 0; d <= t; ++d) {
            double s = 0;
            for (uint64_t i = 0; i < Hd; ++i) s += Q[t][h * Hd + i] * Kc[d][g * Hd + i];
            sc.push_back(s / std::sqrt(double(Hd)));
          }
          const double mx = *std::max_element(sc.begin(), sc.end());
          double zs = 0;
          for (double& s : sc) zs += (s = std::exp(s - mx));
          for (uint64_t d = 0; d <= t; ++d)
            for (uint64_t i = 0; i < Hd; ++i) att[h * Hd + i] += sc[d] / zs * Vc[d][g * Hd + i];
        }
        // The gate comes from the attending token's own projection and scales the joined heads
        // before the output projection mixes them.
        for (uint64_t i = 0; i < Heads * Hd; ++i) att[i] *= sigm(G[t][i]);
        mix[t] = fwd_test::matvec(m[a + "o_proj.weight"], att);
      }
    }
    // The MLP half: write the mixer back, read the MoE input, softmax-routed
    // experts plus the sigmoid-gated shared expert, write the MoE back.
    const std::string e = p + "mlp.";
    for (uint64_t t = 0; t < T; ++t) {
      // The MLP half reads streams that already hold the attention output, so this write has to
      // come before the read below.
      const Vec streams = hyper_write_ref(rows[t], mix[t], in[t].inject, H);
      const HyperRead x = hyper_read_ref(m, p + "mlp_hyper_connection.", streams, S, H, true, eps);
      const Vec& X = x.block;
      const Vec s = fwd_test::matvec(m[e + "gate.weight"], X);
      const double mx = *std::max_element(s.begin(), s.end());
      std::vector<double> w(E);
      // Dividing by the full softmax sum is left out, since the two chosen weights are rescaled to
      // sum to 1 below and a common factor cancels. Chosen logits 2 and 1 with a maximum of 2 give
      // 1 and 0.368, then 0.731 and 0.269.
      for (uint64_t i = 0; i < E; ++i) w[i] = std::exp(s[i] - mx);
      // Ranking by the logits picks the same experts as ranking by softmax, because softmax keeps
      // the order. The margin recorded next is therefore measured in logits.
      const Routed r = top_k(std::vector<double>(s.begin(), s.end()), w, 2);
      g_route_gap = std::min(g_route_gap, r.gap);
      const double sum = r.weights[0] + r.weights[1];
      Vec o(H, 0.0);
      for (size_t j = 0; j < r.ids.size(); ++j) {
        const Vec gu = fwd_test::matvec(m[mc::kernels::expert_name(e + "experts.gate_up_proj", r.ids[j])], X);
        Vec act(C);
        for (uint64_t i = 0; i < C; ++i) act[i] = fwd_test::silu(gu[i]) * gu[C + i];
        const Vec d = fwd_test::matvec(m[mc::kernels::expert_name(e + "experts.down_proj", r.ids[j])], act);
        for (uint64_t i = 0; i < H; ++i) o[i] += r.weights[j] / sum * d[i];
      }
      const Vec sg = fwd_test::matvec(m[e + "shared_expert.gate_proj.weight"], X),
                su = fwd_test::matvec(m[e + "shared_expert.up_proj.weight"], X);
      Vec sa(sg.size());
      for (size_t i = 0; i < sa.size(); ++i) sa[i] = fwd_test::silu(sg[i]) * su[i];
      const Vec sd = fwd_test::matvec(m[e + "shared_expert.down_proj.weight"], sa);
      // The gate weight has one row, so the shared expert is scaled by a single number per token.
      // Its output is added on top of the routed sum and takes no part in the rescaling.
      const double gate = sigm(fwd_test::matvec(m[e + "shared_expert_gate.weight"], X)[0]);
      for (uint64_t i = 0; i < H; ++i) o[i] += gate * sd[i];
      // Writes onto the streams that hold the attention output; starting from the old rows[t]
      // would drop that output.
      rows[t] = hyper_write_ref(streams, o, x.inject, H);
    }
  }
  // The last read mixes the streams into one row without inject factors, and its block goes
  // straight to the head with no further norm.
  const HyperRead f = hyper_read_ref(m, P + "hyper_connection_mixer.", rows[T - 1], S, H, false, eps);
  return fwd_test::matvec(m["lm_head.weight"], f.block);
}

}  // namespace

TEST(ForwardLinear, Qwen4ExpMatchesTheDoubleReference) {
  auto s = mc::spec::model_spec_read(kQwen4, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  auto spec = std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
  const Model m = qwen4_model(*spec, 31);
  auto checked = mc::kernels::grid_views_check(m.views());
  ASSERT_TRUE(checked.ok()) << checked.error();
  mc::kernels::GridCells reader(checked.value());
  static moe_compute_test::ThreadFan fan(3);
  mc::kernels::fan::install(fan);
  // The end-of-text id 7 inside the text cuts the n-grams that reach past it.
  const std::vector<uint32_t> text = {5, 7, 40, 2, 33, 40, 2, 11};
  // The prefixes cover the text before, at and after the end-of-text id. The pair 40, 2 occurs
  // twice, with different tokens ahead of it.
  for (size_t n = 1; n <= text.size(); ++n) {
    const std::vector<uint32_t> head(text.begin(), text.begin() + n);
    g_route_gap = 1e9;
    const auto want = qwen4_reference(m, *spec, head);
    auto b = fw::session_begin(fan, spec, {head}, reader, 0, 1);
    ASSERT_TRUE(b.ok()) << b.error();
    const auto got = pass(fan, b.value().state, reader);
    ASSERT_GT(g_route_gap, 1e-3) << "a routing too close to call at " << n << " tokens";
    expect_logits_near(got, want, 2e-3);
  }
}

// The hyper residual and the fused DeltaNet projection have no
// tensor-parallel slices: a session of two ranks over the cut model is
// refused at its begin, and so is the same model without its
// hyper-connections and n-gram layer.
TEST(ForwardLinear, Qwen4ExpOnTwoRanksIsRefusedAtItsBegin) {
  auto s = mc::spec::model_spec_read(kQwen4, std::nullopt, std::nullopt, std::string_view(R"({"tp_cut":true})"));
  ASSERT_TRUE(s.ok()) << s.error();
  // This copy has to be taken before the next line moves the spec out of s.
  mc::spec::FwdSpec plain = s.value();
  auto spec = std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
  // Without these two parts the first refusal no longer applies, so the second session gets as far
  // as the check on the linear layer and is refused by that one.
  plain.hyper.reset();
  plain.ngram_ple.reset();
  auto plain_spec = std::make_shared<const mc::spec::FwdSpec>(std::move(plain));
  const Model m = qwen4_model(*spec, 31);
  auto checked = mc::kernels::grid_views_check(m.views());
  ASSERT_TRUE(checked.ok()) << checked.error();
  mc::kernels::GridCells reader(checked.value());
  static moe_compute_test::ThreadFan fan(3);
  mc::kernels::fan::install(fan);
  auto a = fw::session_begin(fan, spec, {{5, 7}}, reader, 0, 2);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "fwd_component_not_built: the hyper residual / the n-gram layer across ranks (one rank first)");
  auto b = fw::session_begin(fan, plain_spec, {{5, 7}}, reader, 0, 2);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(),
            "fwd_component_not_built: layer 0: the Qwen DeltaNet heads across ranks (its fused in_proj_qkv has no "
            "head-group layout; KDA is built)");
}

// Kimi's experts and qwen4_exp's gated shared expert, per-layer embeddings
// and hyper residual: a host that hands each experts step exactly what its
// need list names runs the pass to the same rows.
TEST(ForwardLinear, ExpertsStepsRunOnExactlyTheirNeedLists) {
  static moe_compute_test::ThreadFan fan(3);
  mc::kernels::fan::install(fan);
  auto k = mc::spec::model_spec_read(kKimi, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(fwd_test::need_list_host_matches(fan, std::make_shared<const mc::spec::FwdSpec>(std::move(k.value())),
                                             kimi_model(29), {5, 17, 40}),
            "");
  auto q = mc::spec::model_spec_read(kQwen4, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(q.ok()) << q.error();
  // The spec is kept in a variable because the model builder reads it too, whereas the Kimi
  // weights depend on the seed alone.
  auto spec = std::make_shared<const mc::spec::FwdSpec>(std::move(q.value()));
  EXPECT_EQ(fwd_test::need_list_host_matches(fan, spec, qwen4_model(*spec, 31), {5, 7, 40, 2}), "");
}
