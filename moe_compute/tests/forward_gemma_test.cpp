// A tiny gemma4 model through the forward session on one rank: sliding and
// full attention layers, K/V shared by the last two layers, a proportional
// rope with K = V on the full layers, sandwich norms, per-layer embeddings,
// the layer scalar and the soft-capped tied head, against a double
// reference of the same formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "moe_compute/src/forward/begin.hpp"
#include "moe_compute/src/forward/finish.hpp"
#include "moe_compute/src/forward/session.hpp"
#include "moe_compute/tests/forward_model_fixture.hpp"
#include "moe_compute/tests/need_list_host.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
namespace fw = moe_compute::forward;
using fwd_test::Model;
using fwd_test::Tensor;
using fwd_test::Vec;

namespace {

// These sizes repeat the numbers in the JSON configs below and must change together with them.
// With 4 heads, a sliding layer has 4 * 8 = 32 query values per token and a full layer 4 * 16 =
// 64.
constexpr uint64_t kH = 32, kL = 4, kHeads = 4, kKv = 2, kHd = 8, kGhd = 16, kGkv = 1, kI = 48, kVocab = 64, kM = 4,
                   kWindow = 2;
const std::string P = "model.language_model.";

// The window of 2 is shorter than the test's texts, so the sliding layers really drop old
// positions. Of the 4 layers the last 2 are shared, which leaves layers 0 and 1 as the owners of
// the K/V caches.
const char* kGemma4 = R"({"model_type":"gemma4","text_config":{"hidden_activation":"gelu_pytorch_tanh",
 "hidden_size":32,"num_hidden_layers":4,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,
 "global_head_dim":16,"num_global_key_value_heads":1,"rms_norm_eps":1e-6,"sliding_window":2,"vocab_size":64,
 "intermediate_size":48,"hidden_size_per_layer_input":4,"vocab_size_per_layer_input":64,"num_kv_shared_layers":2,
 "attention_k_eq_v":true,"final_logit_softcapping":30.0,
 "layer_types":["sliding_attention","full_attention","sliding_attention","full_attention"],
 "rope_parameters":{"sliding_attention":{"rope_theta":10000},
   "full_attention":{"rope_theta":1000000,"rope_type":"proportional","partial_rotary_factor":0.5}}}})";

// Must follow the order of layer_types in the configs, where the odd layers are the full ones.
bool full(uint64_t l) { return l % 2 == 1; }
bool shared(uint64_t l) { return l >= 2; }

Model gemma_model(uint64_t seed) {
  Model m(seed);
  m.add(P + "embed_tokens.weight", kVocab, kH, 0.3);
  // One row per token, holding a block of kM values for each layer: layer 2 reads columns 8 to 11.
  m.add(P + "embed_tokens_per_layer.weight", kVocab, kL * kM, 0.5);
  m.add(P + "per_layer_model_projection.weight", kL * kM, kH, 0.3);
  m.add(P + "per_layer_projection_norm.weight", 1, kM, 0.2, 1.0);
  m.add(P + "norm.weight", 1, kH, 0.2, 1.0);
  for (uint64_t l = 0; l < kL; ++l) {
    const std::string p = P + "layers." + std::to_string(l) + ".";
    // The K projection has 16 rows on both kinds of layer, 2 * 8 when sliding and 1 * 16 when
    // full, but these rows are split into heads differently.
    const uint64_t hd = full(l) ? kGhd : kHd, kv = full(l) ? kGkv : kKv;
    m.add(p + "input_layernorm.weight", 1, kH, 0.2, 1.0);
    m.add(p + "self_attn.q_proj.weight", kHeads * hd, kH, 0.3);
    // Shared layers read the cache of an earlier layer, so they get queries and an output
    // projection but no K/V weights of their own.
    if (!shared(l)) {
      m.add(p + "self_attn.k_proj.weight", kv * hd, kH, 0.3);
      // With K = V a full layer takes its values from the K projection, so it has no v_proj.
      if (!full(l)) m.add(p + "self_attn.v_proj.weight", kv * hd, kH, 0.3);
      m.add(p + "self_attn.k_norm.weight", 1, hd, 0.2, 1.0);
    }
    m.add(p + "self_attn.q_norm.weight", 1, hd, 0.2, 1.0);
    m.add(p + "self_attn.o_proj.weight", kH, kHeads * hd, 0.3);
    m.add(p + "post_attention_layernorm.weight", 1, kH, 0.2, 1.0);
    m.add(p + "pre_feedforward_layernorm.weight", 1, kH, 0.2, 1.0);
    m.add(p + "post_feedforward_layernorm.weight", 1, kH, 0.2, 1.0);
    m.add(p + "mlp.gate_proj.weight", kI, kH, 0.3);
    m.add(p + "mlp.up_proj.weight", kI, kH, 0.3);
    m.add(p + "mlp.down_proj.weight", kH, kI, 0.3);
    m.add(p + "layer_scalar", 1, 1, 0.2, 0.8);
    m.add(p + "per_layer_input_gate.weight", kM, kH, 0.3);
    m.add(p + "per_layer_projection.weight", kH, kM, 0.3);
    m.add(p + "post_per_layer_input_norm.weight", 1, kH, 0.2, 1.0);
  }
  return m;
}

// Rope over a head of `span` values whose first `rotated / 2` pairs turn
// with the frequencies of the whole span (the others stay).
void rope_part(double* h, uint64_t span, uint64_t rotated, uint64_t pos, double theta) {
  // Value i pairs with value i + half, not with its neighbour. For a span of 16 with 8 rotated,
  // pairs (0, 8) to (3, 11) turn, while 4 to 7 and 12 to 15 keep their values.
  const uint64_t half = span / 2;
  for (uint64_t i = 0; i < rotated / 2; ++i) {
    // The exponent divides by the span, not by the rotated part: pair 1 of a 16-value head turns
    // by pos * theta^(-1/8), where dividing by 8 would give theta^(-1/4).
    const double a = static_cast<double>(pos) * std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(span));
    // Both old values are read first, because each of the two results needs both of them.
    const double x0 = h[i], x1 = h[i + half];
    h[i] = std::cos(a) * x0 - std::sin(a) * x1;
    h[i + half] = std::cos(a) * x1 + std::sin(a) * x0;
  }
}

// Takes the first vector by value and uses it as the accumulator, so the caller's copy is
// unchanged. The second must be at least as long.
Vec add(Vec a, const Vec& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return a;
}

// One Gemma attention at position pos, projected out: queries of layer l over
// the K/V cache of layer owner (a layer sharing another's cache writes none).
Vec gemma_attend(const Model& m, const std::string& p, uint64_t l, uint64_t owner, const Vec& xn, size_t pos,
                 std::vector<std::vector<Vec>>& K, std::vector<std::vector<Vec>>& V) {
  // Positions must arrive in order from 0, and the owner layer must have run at this position
  // before a layer that shares its cache: the scores below read K[owner][pos].
  const double eps = 1e-6;
  const uint64_t hd = full(l) ? kGhd : kHd, kv = full(l) ? kGkv : kKv;
  const double theta = full(l) ? 1e6 : 1e4;
  // On a full layer half of the 16-value head turns, the partial_rotary_factor of 0.5; on a
  // sliding layer all 8 values do.
  const uint64_t rotated = full(l) ? 8 : hd;
  Vec q = fwd_test::matvec(m[p + "self_attn.q_proj.weight"], xn);
  for (uint64_t h = 0; h < kHeads; ++h) {
    Vec hv(q.begin() + h * hd, q.begin() + (h + 1) * hd);
    // The norm works on one head at a time, with the same hd weights for each head, and comes
    // before the rotation.
    hv = fwd_test::rms(hv, &m[p + "self_attn.q_norm.weight"], eps);
    rope_part(hv.data(), hd, rotated, pos, theta);
    std::copy(hv.begin(), hv.end(), q.begin() + h * hd);
  }
  // The cache is filled before the scores are taken, so the current position attends to itself as
  // well.
  if (owner == l) {
    Vec k = fwd_test::matvec(m[p + "self_attn.k_proj.weight"], xn);
    // On a full layer the values copy the raw projection. The copy has to be taken here, before k
    // is normalised and rotated in place, because the values are never rotated and get a different
    // norm.
    Vec v = full(l) ? k : fwd_test::matvec(m[p + "self_attn.v_proj.weight"], xn);
    for (uint64_t g = 0; g < kv; ++g) {
      Vec kh(k.begin() + g * hd, k.begin() + (g + 1) * hd);
      kh = fwd_test::rms(kh, &m[p + "self_attn.k_norm.weight"], eps);
      rope_part(kh.data(), hd, rotated, pos, theta);
      std::copy(kh.begin(), kh.end(), k.begin() + g * hd);
      Vec vh(v.begin() + g * hd, v.begin() + (g + 1) * hd);
      // The null weight asks for the RMS norm without a learned scale; the values have no norm
      // tensor in the model.
      vh = fwd_test::rms(vh, nullptr, eps);
      std::copy(vh.begin(), vh.end(), v.begin() + g * hd);
    }
    // One entry is appended per position, which is what makes the index s in the sums below a text
    // position.
    K[l].push_back(k);
    V[l].push_back(v);
  }
  // First visible position. At pos 3 with a window of 2 it is 3 + 1 - 2 = 2, so positions 2 and 3
  // are seen. The comparison keeps the unsigned subtraction from wrapping at position 0.
  const size_t lo = full(l) ? 0 : (pos + 1 >= kWindow ? pos + 1 - kWindow : 0);
  Vec att(kHeads * hd, 0.0);
  for (uint64_t h = 0; h < kHeads; ++h) {
    // Maps a query head to its K/V group. With 2 groups, heads 0 and 1 use group 0 and heads 2 and
    // 3 use group 1; with a single group all four heads use it.
    const uint64_t g = h / (kHeads / kv);
    std::vector<double> sc;
    for (size_t s = lo; s <= pos; ++s) {
      double d = 0;
      // The dot product is used as it is, without the usual division by the square root of the
      // head size. Q and K have both been through a norm already.
      for (uint64_t i = 0; i < hd; ++i) d += q[h * hd + i] * K[owner][s][g * hd + i];
      sc.push_back(d);
    }
    // Subtracting the largest score makes the largest exponent 0, so exp cannot overflow and z is
    // at least 1.
    const double mx = *std::max_element(sc.begin(), sc.end());
    double z = 0;
    // Replaces each score by its exponential while adding up the sum. Since sc begins at lo and
    // not at position 0, the next loop reads it at s - lo.
    for (double& s : sc) z += (s = std::exp(s - mx));
    for (size_t s = lo; s <= pos; ++s)
      for (uint64_t i = 0; i < hd; ++i) att[h * hd + i] += sc[s - lo] / z * V[owner][s][g * hd + i];
  }
  return fwd_test::matvec(m[p + "self_attn.o_proj.weight"], att);
}

// A session over the text's first three tokens, then one token at a time:
// every step's logits against the reference over the text so far.
void expect_steps_match(const char* config, const Model& m, const std::vector<uint32_t>& text,
                        const std::function<Vec(const std::vector<uint32_t>&)>& reference) {
  // Static storage keeps the fan alive after this function returns and lets the tests that call it
  // share one, so nothing that install() may retain is left dangling.
  static moe_compute_test::ThreadFan fan(3);
  mc::kernels::fan::install(fan);
  auto s = mc::spec::model_spec_read(config, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  auto spec = std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
  // The views are checked once here, and the reader over the checked result serves the begin,
  // continue, stage and finish calls below.
  auto checked = mc::kernels::grid_views_check(m.views());
  ASSERT_TRUE(checked.ok()) << checked.error();
  mc::kernels::GridCells reader(checked.value());
  fw::Pick pick;
  pick.kind = fw::Pick::Kind::Logits;
  // Asks for every id in ascending order, so position i of the answer is the logit of token i and
  // can be compared with the reference directly.
  for (uint32_t i = 0; i < kVocab; ++i) pick.ids.push_back(i);
  // The text needs at least three tokens, because the first three are fed together as one prompt.
  auto b = fw::session_begin(fan, spec, {{text[0], text[1], text[2]}}, reader, 0, 1);
  ASSERT_TRUE(b.ok()) << b.error();
  fw::SessionState& st = b.value().state;
  // Step 0 checks the prompt and each later step feeds one more token. A text of 5 gives steps 0,
  // 1 and 2; step 1 feeds text[3] and compares over 4 tokens.
  for (size_t step = 0; step + 3 <= text.size(); ++step) {
    if (step > 0) {
      auto c = fw::session_continue(fan, st, {{text[2 + step]}}, 1, reader);
      ASSERT_TRUE(c.ok()) << c.error();
    }
    // The layers must have run to the end before a pick is taken, since the logits come from the
    // last layer's rows.
    auto loop = fw::fwd_run_stage_loop(fan, st, 0, reader);
    ASSERT_TRUE(loop.ok()) << loop.error();
    ASSERT_TRUE(loop.value().all_done);
    auto f = fw::finish_pick(fan, st, reader, pick);
    ASSERT_TRUE(f.ok()) << f.error();
    const std::vector<float>& got = f.value().floats;
    ASSERT_EQ(got.size(), kVocab);
    // The reference starts again from empty caches and walks the whole prefix. A match therefore
    // also shows that the session's kept K/V state equals a fresh pass over the same tokens.
    const Vec want = reference(std::vector<uint32_t>(text.begin(), text.begin() + 3 + step));
    for (uint64_t i = 0; i < kVocab; ++i) {
      // The tolerance is absolute near zero and relative for large logits: 0.003 when the
      // reference is 0, 0.033 when it is 10.
      EXPECT_NEAR(got[i], want[i], 3e-3 * (1 + std::fabs(want[i]))) << "step " << step << " id " << i;
    }
  }
}

// Walks the text one position at a time through all the layers, so causality follows from the
// caches holding only what has been seen. x is overwritten at each position, and the logits are
// those of the last token.
Vec gemma_reference(const Model& m, const std::vector<uint32_t>& text) {
  const double eps = 1e-6, es = std::sqrt(static_cast<double>(kH));
  std::vector<std::vector<Vec>> K(kL), V(kL);
  Vec x;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const uint32_t t = text[pos];
    const Tensor& emb = m[P + "embed_tokens.weight"];
    // Row t of the embedding, scaled afterwards by the square root of the hidden size.
    x.assign(emb.v.begin() + t * kH, emb.v.begin() + (t + 1) * kH);
    for (double& v : x) v *= es;
    // Per-layer inputs.
    const Vec proj = fwd_test::matvec(m[P + "per_layer_model_projection.weight"], x);
    const Tensor& pe = m[P + "embed_tokens_per_layer.weight"];
    std::vector<Vec> ple(kL);
    for (uint64_t l = 0; l < kL; ++l) {
      Vec q(proj.begin() + l * kM, proj.begin() + (l + 1) * kM);
      // The projection was taken from the scaled embedding. It is linear, so dividing by the same
      // factor gives the projection of the unscaled row.
      for (double& v : q) v /= es;
      const Vec n = fwd_test::rms(q, &m[P + "per_layer_projection_norm.weight"], eps);
      ple[l].resize(kM);
      for (uint64_t j = 0; j < kM; ++j) {
        // Adds the normalised projection to the token's own table entry, which is scaled by
        // sqrt(4) = 2, then multiplies the sum by sqrt(0.5). For layer 2 and j = 1 the table
        // column is 2 * 4 + 1 = 9.
        ple[l][j] = (n[j] + pe.at(t, l * kM + j) * std::sqrt(static_cast<double>(kM))) * std::sqrt(0.5);
      }
    }
    for (uint64_t l = 0; l < kL; ++l) {
      const std::string p = P + "layers." + std::to_string(l) + ".";
      // Layer 2 reads the cache of layer 0 and layer 3 that of layer 1. Both pairs are of the same
      // attention kind, so head size and group count agree, and the owner has already stored this
      // position.
      const uint64_t owner = shared(l) ? l - 2 : l;
      const Vec xn = fwd_test::rms(x, &m[p + "input_layernorm.weight"], eps);
      const Vec o = gemma_attend(m, p, l, owner, xn, pos, K, V);
      // The post-attention norm applies to the branch output before the residual is added, not to
      // the sum.
      Vec h = add(x, fwd_test::rms(o, &m[p + "post_attention_layernorm.weight"], eps));
      const Vec X = fwd_test::rms(h, &m[p + "pre_feedforward_layernorm.weight"], eps);
      const Vec a = fwd_test::matvec(m[p + "mlp.gate_proj.weight"], X), b = fwd_test::matvec(m[p + "mlp.up_proj.weight"], X);
      Vec gu(kI);
      // The GELU acts on the gate projection only; the up projection is multiplied in unchanged.
      for (uint64_t i = 0; i < kI; ++i) gu[i] = fwd_test::gelu_tanh(a[i]) * b[i];
      h = add(h, fwd_test::rms(fwd_test::matvec(m[p + "mlp.down_proj.weight"], gu), &m[p + "post_feedforward_layernorm.weight"], eps));
      // The gate reads the row after the feed-forward residual, while ple was fixed from the
      // token's embedding before the first layer.
      const Vec G = fwd_test::matvec(m[p + "per_layer_input_gate.weight"], h);
      Vec g(kM);
      for (uint64_t i = 0; i < kM; ++i) g[i] = fwd_test::gelu_tanh(G[i]) * ple[l][i];
      const Vec Q = fwd_test::rms(fwd_test::matvec(m[p + "per_layer_projection.weight"], g),
                                  &m[p + "post_per_layer_input_norm.weight"], eps);
      // The scalar multiplies the whole row, residual included, so it also scales what earlier
      // layers contributed.
      const double sc = m[p + "layer_scalar"].v[0];
      for (uint64_t i = 0; i < kH; ++i) x[i] = (h[i] + Q[i]) * sc;
    }
  }
  // The head is tied: the embedding matrix, one row per token, serves as the output projection.
  Vec logits = fwd_test::matvec(m[P + "embed_tokens.weight"], fwd_test::rms(x, &m[P + "norm.weight"], eps));
  // The soft cap keeps logits between -30 and 30 without changing their order: small values pass
  // almost unchanged, while 30 becomes about 22.9.
  for (double& v : logits) v = 30.0 * std::tanh(v / 30.0);
  return logits;
}

}  // namespace

// Five tokens give three comparisons, over 3, 4 and 5 tokens, so the shared caches are used both
// in a prompt and in single-token steps.
TEST(ForwardGemma, Gemma4DenseMatchesTheDoubleReference) {
  const Model m = gemma_model(21);
  expect_steps_match(kGemma4, m, {4, 50, 17, 8, 33},
                     [&](const std::vector<uint32_t>& text) { return gemma_reference(m, text); });
}

namespace {

// Unlike the gemma4 config, this one sets neither a global head size nor a proportional rope. Both
// layers use 8-value heads rotated in full and differ here only in kind and theta.
const char* kEmbGemma = R"({"model_type":"embedding_gemma2","text_config":{"hidden_size":32,"num_hidden_layers":2,
 "num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,"rms_norm_eps":1e-6,"sliding_window":2,
 "intermediate_size":48,"hidden_size_per_layer_input":4,"embedding_dim":16,"vocab_size":64,
 "hidden_activation":"gelu_pytorch_tanh","layer_types":["sliding_attention","full_attention"],
 "rope_parameters":{"sliding_attention":{"rope_theta":10000},"full_attention":{"rope_theta":1000000}}}})";
const std::string E = "language_model.";

Model embedder_model(uint64_t seed) {
  Model m(seed);
  m.add(E + "embed_tokens.weight", kVocab, kH, 0.3);
  // Two layers of kM values make 8 rows. There is no per-layer token table beside it, so the
  // per-layer inputs come from the projection alone.
  m.add(E + "ple.per_layer_model_projection.weight", 2 * kM, kH, 0.3);
  m.add(E + "ple.per_layer_projection_norm.weight", 1, kM, 0.2, 1.0);
  m.add(E + "norm.weight", 1, kH, 0.2, 1.0);
  m.add(E + "embedding_projection.weight", 16, kH, 0.3);
  for (uint64_t l = 0; l < 2; ++l) {
    const std::string p = E + "layers." + std::to_string(l) + ".";
    m.add(p + "input_layernorm.weight", 1, kH, 0.2, 1.0);
    m.add(p + "self_attn.q_proj.weight", kHeads * kHd, kH, 0.3);
    m.add(p + "self_attn.k_proj.weight", kKv * kHd, kH, 0.3);
    m.add(p + "self_attn.v_proj.weight", kKv * kHd, kH, 0.3);
    m.add(p + "self_attn.q_norm.weight", 1, kHd, 0.2, 1.0);
    m.add(p + "self_attn.k_norm.weight", 1, kHd, 0.2, 1.0);
    m.add(p + "self_attn.o_proj.weight", kH, kHeads * kHd, 0.3);
    m.add(p + "post_attention_layernorm.weight", 1, kH, 0.2, 1.0);
    m.add(p + "pre_feedforward_layernorm.weight", 1, kH, 0.2, 1.0);
    m.add(p + "post_feedforward_layernorm.weight", 1, kH, 0.2, 1.0);
    m.add(p + "mlp.gate_proj.weight", kI, kH, 0.3);
    m.add(p + "mlp.up_proj.weight", kI, kH, 0.3);
    m.add(p + "mlp.down_proj.weight", kH, kI, 0.3);
    m.add(p + "layer_scalar", 1, 1, 0.2, 0.8);
    // The per-layer weights sit under a ple_block prefix here, unlike those of the gemma4 model,
    // so the two builders cannot share their names.
    m.add(p + "ple_block.per_layer_input_gate.weight", kM, kH, 0.3);
    m.add(p + "ple_block.per_layer_projection.weight", kH, kM, 0.3);
    m.add(p + "ple_block.post_per_layer_input_norm.weight", 1, kH, 0.2, 1.0);
  }
  return m;
}

// The pooled, projected, truncated and normalised embedding of one text.
Vec embedder_reference(const Model& m, const std::vector<uint32_t>& text, uint64_t dims) {
  // Rows attend to later rows as well, so this reference runs layer by layer over the whole text
  // rather than token by token with a growing cache.
  const double eps = 1e-6, es = std::sqrt(static_cast<double>(kH));
  const size_t n = text.size();
  std::vector<Vec> x(n);
  std::vector<std::vector<Vec>> ple(n);
  for (size_t r = 0; r < n; ++r) {
    const Tensor& emb = m[E + "embed_tokens.weight"];
    x[r].assign(emb.v.begin() + text[r] * kH, emb.v.begin() + (text[r] + 1) * kH);
    for (double& v : x[r]) v *= es;
    const Vec proj = fwd_test::matvec(m[E + "ple.per_layer_model_projection.weight"], x[r]);
    for (uint64_t l = 0; l < 2; ++l) {
      Vec q(proj.begin() + l * kM, proj.begin() + (l + 1) * kM);
      for (double& v : q) v /= es;
      // Only the normalised projection is kept: no table entry is added and the sum's sqrt(0.5)
      // factor does not apply.
      ple[r].push_back(fwd_test::rms(q, &m[E + "ple.per_layer_projection_norm.weight"], eps));
    }
  }
  for (uint64_t l = 0; l < 2; ++l) {
    const std::string p = E + "layers." + std::to_string(l) + ".";
    const double theta = l == 1 ? 1e6 : 1e4;
    // Q, K and V of all the rows are computed before any row attends, because row 0 already needs
    // the keys and values of the last row.
    std::vector<Vec> q(n), k(n), v(n);
    for (size_t r = 0; r < n; ++r) {
      const Vec xn = fwd_test::rms(x[r], &m[p + "input_layernorm.weight"], eps);
      q[r] = fwd_test::matvec(m[p + "self_attn.q_proj.weight"], xn);
      k[r] = fwd_test::matvec(m[p + "self_attn.k_proj.weight"], xn);
      v[r] = fwd_test::matvec(m[p + "self_attn.v_proj.weight"], xn);
      for (uint64_t h = 0; h < kHeads; ++h) {
        Vec hv(q[r].begin() + h * kHd, q[r].begin() + (h + 1) * kHd);
        hv = fwd_test::rms(hv, &m[p + "self_attn.q_norm.weight"], eps);
        fwd_test::rope(hv.data(), kHd, r, theta);
        std::copy(hv.begin(), hv.end(), q[r].begin() + h * kHd);
      }
      for (uint64_t g = 0; g < kKv; ++g) {
        Vec kh(k[r].begin() + g * kHd, k[r].begin() + (g + 1) * kHd);
        kh = fwd_test::rms(kh, &m[p + "self_attn.k_norm.weight"], eps);
        fwd_test::rope(kh.data(), kHd, r, theta);
        std::copy(kh.begin(), kh.end(), k[r].begin() + g * kHd);
        Vec vh(v[r].begin() + g * kHd, v[r].begin() + (g + 1) * kHd);
        vh = fwd_test::rms(vh, nullptr, eps);
        std::copy(vh.begin(), vh.end(), v[r].begin() + g * kHd);
      }
    }
    for (size_t r = 0; r < n; ++r) {
      Vec att(kHeads * kHd, 0.0);
      for (uint64_t h = 0; h < kHeads; ++h) {
        const uint64_t g = h / (kHeads / kKv);
        std::vector<double> sc;
        // Starts far below any score this small model can reach, so the first score replaces it.
        double mx = -1e300;
        // The sum runs over the full text, later rows included, instead of stopping at r as a
        // causal model would.
        for (size_t t = 0; t < n; ++t) {
          double d = 0;
          for (uint64_t i = 0; i < kHd; ++i) d += q[r][h * kHd + i] * k[t][g * kHd + i];
          sc.push_back(d);
          mx = std::max(mx, d);
        }
        double z = 0;
        for (double& s : sc) z += (s = std::exp(s - mx));
        for (size_t t = 0; t < n; ++t)
          for (uint64_t i = 0; i < kHd; ++i) att[h * kHd + i] += sc[t] / z * v[t][g * kHd + i];
      }
      const Vec o = fwd_test::matvec(m[p + "self_attn.o_proj.weight"], att);
      Vec h = add(x[r], fwd_test::rms(o, &m[p + "post_attention_layernorm.weight"], eps));
      const Vec X = fwd_test::rms(h, &m[p + "pre_feedforward_layernorm.weight"], eps);
      const Vec a = fwd_test::matvec(m[p + "mlp.gate_proj.weight"], X), b = fwd_test::matvec(m[p + "mlp.up_proj.weight"], X);
      Vec gu(kI);
      for (uint64_t i = 0; i < kI; ++i) gu[i] = fwd_test::gelu_tanh(a[i]) * b[i];
      h = add(h, fwd_test::rms(fwd_test::matvec(m[p + "mlp.down_proj.weight"], gu), &m[p + "post_feedforward_layernorm.weight"], eps));
      const Vec G = fwd_test::matvec(m[p + "ple_block.per_layer_input_gate.weight"], h);
      Vec g(kM);
      for (uint64_t i = 0; i < kM; ++i) g[i] = fwd_test::gelu_tanh(G[i]) * ple[r][l][i];
      const Vec Q = fwd_test::rms(fwd_test::matvec(m[p + "ple_block.per_layer_projection.weight"], g),
                                  &m[p + "ple_block.post_per_layer_input_norm.weight"], eps);
      const double sc = m[p + "layer_scalar"].v[0];
      // Overwriting the row is harmless to the rows still to come: they read the stored q, k and v
      // of this layer, and only their own x.
      x[r].assign(kH, 0.0);
      for (uint64_t i = 0; i < kH; ++i) x[r][i] = (h[i] + Q[i]) * sc;
    }
  }
  // The order is final norm, projection to 16 values, then the mean over the rows; each row is
  // divided by the text's own length as it is added.
  Vec mean(16, 0.0);
  for (size_t r = 0; r < n; ++r) {
    const Vec pr = fwd_test::matvec(m[E + "embedding_projection.weight"], fwd_test::rms(x[r], &m[E + "norm.weight"], eps));
    for (size_t i = 0; i < 16; ++i) mean[i] += pr[i] / static_cast<double>(n);
  }
  // Truncation comes before the normalisation, so the shortened vector itself has length 1.
  // Normalising all 16 values first and then cutting to 12 would in general leave it shorter than
  // 1.
  Vec out(mean.begin(), mean.begin() + static_cast<std::ptrdiff_t>(dims));
  double nn = 0;
  for (double v : out) nn += v * v;
  for (double& v : out) v /= std::sqrt(nn);
  return out;
}

}  // namespace

TEST(ForwardGemma, EmbeddingGemma2PoolsTheReferenceEmbedding) {
  static moe_compute_test::ThreadFan fan(3);
  mc::kernels::fan::install(fan);
  auto s = mc::spec::model_spec_read(kEmbGemma, std::string_view(R"({"pooling_mode":"mean"})"), std::string_view("Normalize"),
                               std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  auto spec = std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
  const Model m = embedder_model(8);
  auto checked = mc::kernels::grid_views_check(m.views());
  ASSERT_TRUE(checked.ok()) << checked.error();
  mc::kernels::GridCells reader(checked.value());
  // Two texts of different length go in one batch, so rows mixed between texts or a mean over the
  // wrong count would show in the comparison.
  const std::vector<std::vector<uint32_t>> texts = {{3, 9, 27, 20}, {11, 5}};
  auto b = fw::session_begin(fan, spec, texts, reader, 0, 1);
  ASSERT_TRUE(b.ok()) << b.error();
  auto loop = fw::fwd_run_stage_loop(fan, b.value().state, 0, reader);
  ASSERT_TRUE(loop.ok()) << loop.error();
  fw::Pick pick;
  pick.kind = fw::Pick::Kind::Embed;
  // Fewer than the 16 values the projection gives, so the truncation is exercised too.
  pick.dims = 12;
  auto f = fw::finish_pick(fan, b.value().state, reader, pick);
  ASSERT_TRUE(f.ok()) << f.error();
  ASSERT_EQ(f.value().floats.size(), 24u);
  for (size_t t = 0; t < 2; ++t) {
    // The floats lie text after text, 12 each: value 3 of the second text is at 1 * 12 + 3 = 15.
    const Vec want = embedder_reference(m, texts[t], 12);
    for (size_t i = 0; i < 12; ++i) EXPECT_NEAR(f.value().floats[t * 12 + i], want[i], 2e-3) << t << " " << i;
  }
  // One more than the embedding has. This and the next two calls reuse the finished state and must
  // be refused with exactly these messages.
  pick.dims = 17;
  EXPECT_EQ(fw::finish_pick(fan, b.value().state, reader, pick).error(), "fwd_invalid: dims 17 not allowed (Range(1, 16))");
  fw::Pick logits;
  logits.kind = fw::Pick::Kind::Logits;
  logits.ids = {1};
  EXPECT_EQ(fw::finish_pick(fan, b.value().state, reader, logits).error(),
            "fwd_invalid: a logits pick on a model with a pooled head");
  // Appending tokens would change rows that have already been computed, since earlier rows attend
  // to later ones.
  EXPECT_EQ(fw::session_continue(fan, b.value().state, {{1}, {2}}, 2, reader).error(),
            "fwd_invalid: a bidirectional model takes each text in ONE call (no continuation)");
}

namespace {

// gemma4 with its MoE block: every layer runs softmax-routed experts (router
// input scaled to unit RMS, per-expert output scales) beside a dense MLP, the
// five feed-forward norms around the two branches.
const char* kGemma4Moe = R"({"model_type":"gemma4","text_config":{"hidden_activation":"gelu_pytorch_tanh",
 "hidden_size":32,"num_hidden_layers":2,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,
 "global_head_dim":16,"num_global_key_value_heads":1,"rms_norm_eps":1e-6,"sliding_window":2,"vocab_size":64,
 "enable_moe_block":true,"num_experts":8,"top_k_experts":2,"moe_intermediate_size":16,"intermediate_size":48,
 "attention_k_eq_v":true,"final_logit_softcapping":30.0,"layer_types":["sliding_attention","full_attention"],
 "rope_parameters":{"sliding_attention":{"rope_theta":10000},
   "full_attention":{"rope_theta":1000000,"rope_type":"proportional","partial_rotary_factor":0.5}}}})";
// These repeat num_experts and moe_intermediate_size of the config above.
constexpr uint64_t kE = 8, kC = 16;

Model gemma_moe_model(uint64_t seed) {
  Model m(seed);
  m.add(P + "embed_tokens.weight", kVocab, kH, 0.3);
  m.add(P + "norm.weight", 1, kH, 0.2, 1.0);
  for (uint64_t l = 0; l < 2; ++l) {
    const std::string p = P + "layers." + std::to_string(l) + ".";
    const uint64_t hd = full(l) ? kGhd : kHd, kv = full(l) ? kGkv : kKv;
    m.add(p + "input_layernorm.weight", 1, kH, 0.2, 1.0);
    m.add(p + "self_attn.q_proj.weight", kHeads * hd, kH, 0.3);
    m.add(p + "self_attn.k_proj.weight", kv * hd, kH, 0.3);
    if (!full(l)) m.add(p + "self_attn.v_proj.weight", kv * hd, kH, 0.3);
    m.add(p + "self_attn.k_norm.weight", 1, hd, 0.2, 1.0);
    m.add(p + "self_attn.q_norm.weight", 1, hd, 0.2, 1.0);
    m.add(p + "self_attn.o_proj.weight", kH, kHeads * hd, 0.3);
    for (const char* n : {"post_attention_layernorm.weight", "pre_feedforward_layernorm.weight",
                          "post_feedforward_layernorm.weight", "pre_feedforward_layernorm_2.weight",
                          "post_feedforward_layernorm_1.weight", "post_feedforward_layernorm_2.weight"}) {
      m.add(p + n, 1, kH, 0.2, 1.0);
    }
    m.add(p + "mlp.gate_proj.weight", kI, kH, 0.3);
    m.add(p + "mlp.up_proj.weight", kI, kH, 0.3);
    m.add(p + "mlp.down_proj.weight", kH, kI, 0.3);
    m.add(p + "router.proj.weight", kE, kH, 0.8);
    m.add(p + "router.scale", 1, kH, 0.3, 1.0);
    // Holds one factor per expert and is indexed by expert number, not by its rank in the routing.
    m.add(p + "router.per_expert_scale", 1, kE, 0.3, 1.0);
    for (uint64_t e = 0; e < kE; ++e) {
      // Gate and up projection are stacked in one tensor: rows 0 to 15 are the gate, rows 16 to 31
      // the up part.
      m.add(mc::kernels::expert_name(p + "experts.gate_up_proj", e), 2 * kC, kH, 0.3);
      m.add(mc::kernels::expert_name(p + "experts.down_proj", e), kH, kC, 0.3);
    }
    m.add(p + "layer_scalar", 1, 1, 0.2, 0.8);
  }
  return m;
}

// Computes down(gelu(gate x) * up x). Gate and up must have the same number of rows, which is the
// number of columns of down.
Vec gated_gelu(const Tensor& gate, const Tensor& up, const Tensor& down, const Vec& x) {
  const Vec a = fwd_test::matvec(gate, x), b = fwd_test::matvec(up, x);
  Vec g(a.size());
  for (size_t i = 0; i < a.size(); ++i) g[i] = fwd_test::gelu_tanh(a[i]) * b[i];
  return fwd_test::matvec(down, g);
}

// The smallest distance seen between the last chosen and the first rejected router score, over all
// layers and positions. It only ever shrinks, so a caller must set it back to a large value before
// each reference run.
double g_gemma_route_gap = 1e9;

Vec gemma_moe_reference(const Model& m, const std::vector<uint32_t>& text) {
  const double eps = 1e-6, es = std::sqrt(static_cast<double>(kH));
  // Both layers own their cache here, so gemma_attend is called with the layer as its own owner.
  std::vector<std::vector<Vec>> K(2), V(2);
  Vec x;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const Tensor& emb = m[P + "embed_tokens.weight"];
    x.assign(emb.v.begin() + text[pos] * kH, emb.v.begin() + (text[pos] + 1) * kH);
    for (double& v : x) v *= es;
    for (uint64_t l = 0; l < 2; ++l) {
      const std::string p = P + "layers." + std::to_string(l) + ".";
      const Vec xn = fwd_test::rms(x, &m[p + "input_layernorm.weight"], eps);
      Vec h = add(x, fwd_test::rms(gemma_attend(m, p, l, l, xn, pos, K, V), &m[p + "post_attention_layernorm.weight"], eps));
      // Router: the row at unit RMS over sqrt(H), times the router scale.
      Vec rin = fwd_test::rms(h, &m[p + "router.scale"], 1e-6);
      for (double& e : rin) e /= std::sqrt(static_cast<double>(kH));
      const Vec s = fwd_test::matvec(m[p + "router.proj.weight"], rin);
      std::vector<size_t> order(kE);
      for (size_t i = 0; i < kE; ++i) order[i] = i;
      // A stable sort by falling score leaves the lower expert number first on a tie, which keeps
      // the order repeatable.
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s[a] > s[b]; });
      // Two experts are taken, so order[1] is the last one in and order[2] the first one out.
      // Scores of 5, 3 and 2.9 give a gap of 0.1.
      g_gemma_route_gap = std::min(g_gemma_route_gap, s[order[1]] - s[order[2]]);
      const double mx = *std::max_element(s.begin(), s.end());
      double z = 0;
      // The softmax runs over all 8 experts, not just the chosen two, so the two weights generally
      // sum to less than 1.
      for (double e : s) z += std::exp(e - mx);
      // The experts read the row through their own norm; the router and the dense branch each
      // start from the same h through a different one.
      const Vec X = fwd_test::rms(h, &m[p + "pre_feedforward_layernorm_2.weight"], 1e-6);
      Vec routed(kH, 0.0);
      for (int j = 0; j < 2; ++j) {
        const size_t e = order[j];
        const Tensor& gu = m[mc::kernels::expert_name(p + "experts.gate_up_proj", e)];
        const Vec a = fwd_test::matvec(gu, X);
        Vec act(kC);
        // a holds both stacked halves, so gate value i is paired with up value 16 + i.
        for (uint64_t i = 0; i < kC; ++i) act[i] = fwd_test::gelu_tanh(a[i]) * a[kC + i];
        const Vec d = fwd_test::matvec(m[mc::kernels::expert_name(p + "experts.down_proj", e)], act);
        // The expert's softmax share times its learned scale. The weight applies to the output of
        // down_proj, outside the GELU, so it scales the result linearly.
        const double w = std::exp(s[e] - mx) / z * m[p + "router.per_expert_scale"].v[e];
        for (uint64_t i = 0; i < kH; ++i) routed[i] += w * d[i];
      }
      const Vec dense = gated_gelu(m[p + "mlp.gate_proj.weight"], m[p + "mlp.up_proj.weight"],
                                   m[p + "mlp.down_proj.weight"],
                                   fwd_test::rms(h, &m[p + "pre_feedforward_layernorm.weight"], 1e-6));
      // Each branch passes its own norm before the two are added, and the sum passes a third one
      // before it joins the residual.
      const Vec sum = add(fwd_test::rms(routed, &m[p + "post_feedforward_layernorm_2.weight"], 1e-6),
                          fwd_test::rms(dense, &m[p + "post_feedforward_layernorm_1.weight"], 1e-6));
      h = add(h, fwd_test::rms(sum, &m[p + "post_feedforward_layernorm.weight"], 1e-6));
      const double sc = m[p + "layer_scalar"].v[0];
      for (uint64_t i = 0; i < kH; ++i) x[i] = h[i] * sc;
    }
  }
  Vec logits = fwd_test::matvec(m[P + "embed_tokens.weight"], fwd_test::rms(x, &m[P + "norm.weight"], eps));
  for (double& v : logits) v = 30.0 * std::tanh(v / 30.0);
  return logits;
}

}  // namespace

// Six tokens give four comparisons, over prefixes of 3 to 6 tokens.
TEST(ForwardGemma, Gemma4MoeWithItsDenseBranchMatchesTheDoubleReference) {
  const Model m = gemma_moe_model(23);
  expect_steps_match(kGemma4Moe, m, {4, 50, 17, 8, 33, 50}, [&](const std::vector<uint32_t>& text) {
    // Without this reset the minimum would carry over from a shorter prefix, and the message below
    // could name the wrong length.
    g_gemma_route_gap = 1e9;
    Vec want = gemma_moe_reference(m, text);
    // Near a tie, the session's float scores could select another expert than the double
    // reference, and the logits would differ for no fault of the arithmetic. EXPECT is used
    // because an ASSERT returns void and cannot stand in a lambda that returns a Vec.
    EXPECT_GT(g_gemma_route_gap, 1e-3) << "a routing too close to call at " << text.size() << " tokens";
    return want;
  });
}

// The experts step reads the per-expert scale, the dense branch with its
// norms, the output norms and the layer scalar: a host that hands it exactly
// what its need list names runs the pass to the same rows.
TEST(ForwardGemma, Gemma4MoeExpertsStepRunsOnExactlyItsNeedList) {
  static moe_compute_test::ThreadFan fan(3);
  mc::kernels::fan::install(fan);
  auto s = mc::spec::model_spec_read(kGemma4Moe, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(s.ok()) << s.error();
  auto spec = std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
  // The config, seed and three tokens are those of the first comparison in the test above, whose
  // routing gap is checked there.
  EXPECT_EQ(fwd_test::need_list_host_matches(fan, spec, gemma_moe_model(23), {4, 50, 17}), "");
}
