// A synthetic Gemma of the full geometry over one CellBuilder: the large
// matrices, the experts and the embedding are pooled cells (a few MiB of
// real bytes behind gigabytes of logical weights), the small weights real
// f32 and bf16 cells of their own. The reads of each step hold exactly the
// items that step needs. Beside it, a double-precision reference of every
// step that reads its weights from the builder's own layout.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "moe_compute/src/gemma/gemma_geometry.hpp"
#include "moe_compute/tests/gemma_cell_builder.hpp"

namespace gemma_test {

namespace gg = moe_compute::gemma;

// 262144 / 64 = 4096 groups, numbered from 1000000 so that they stay clear of the experts, whose
// last number is 4436.
inline constexpr uint64_t kGroupFirst = 1000000, kGroupRows = 64, kGroups = gg::kVocab / kGroupRows;

struct SyntheticGemma {
  CellBuilder b;
  // Real small weights by item, as the reference reads them.
  std::map<uint64_t, std::vector<float>> small;

  // Fewer layers make a smaller model for tests that stop early; the output norm and the embedding
  // groups are built in any case. One generator serves all the small weights in turn, so adding or
  // moving a draw changes the values of those after it.
  SyntheticGemma(uint64_t pool_lines, uint64_t seed, uint64_t layers = gg::kLayers) : b(pool_lines, seed, 0.05f) {
    std::mt19937_64 rng(seed * 31 + 7);
    std::uniform_real_distribution<float> u(-1, 1);
    // The optional is dereferenced unchecked, so ask just for names the layer has; attn_v of a
    // full-attention layer is not one of them.
    auto item = [](uint64_t l, std::string_view t) { return *gg::item_of_name(gg::layer_name(l, t)); };
    // Draws values within base ± spread and stores the same vector in the map and in the builder,
    // so that reference and engine start from equal weights.
    auto f32 = [&](uint64_t it, uint64_t n, float base, float spread) {
      std::vector<float> v(n);
      for (float& x : v) x = base + spread * u(rng);
      small[it] = v;
      b.add_object(it, {f32_sub(v)});
    };
    uint64_t shift = 0;
    // The shift moves on with each matrix, so that matrices of the same size do not all get the
    // same shift.
    auto pooled = [&](uint64_t it, uint64_t rows, uint64_t cols) {
      b.add_pooled(it, {pooled_sub(rows, cols)}, shift);
      shift += 97;
    };
    for (uint64_t l = 0; l < layers; ++l) {
      const auto s = gg::layer_shape(l);
      for (auto t : {"attn_norm.weight", "post_attention_norm.weight", "ffn_norm.weight", "post_ffw_norm.weight",
                     "post_ffw_norm_1.weight", "pre_ffw_norm_2.weight", "post_ffw_norm_2.weight"}) {
        f32(item(l, t), gg::kHid, 1.0f, 0.2f);
      }
      f32(item(l, "attn_q_norm.weight"), s.hd, 1.0f, 0.2f);
      f32(item(l, "attn_k_norm.weight"), s.hd, 1.0f, 0.2f);
      f32(item(l, "ffn_gate_inp.scale"), gg::kHid, 40.0f, 10.0f);
      f32(item(l, "ffn_down_exps.scale"), gg::kExperts, 1.0f, 0.5f);
      f32(item(l, "layer_output_scale.weight"), 1, 0.8f, 0.1f);
      // The router as bf16 (read widened), with a wide spread of logits.
      std::vector<float> router(gg::kExperts * gg::kHid);
      // Rounded through bf16 before it is stored. The map then holds exactly what the cell can
      // hold, and no rounding difference enters the comparison.
      for (float& x : router) x = bf16_value(bf16_of(u(rng)));
      small[item(l, "ffn_gate_inp.weight")] = router;
      b.add_object(item(l, "ffn_gate_inp.weight"), {bf16_sub(gg::kExperts, gg::kHid, router)});
      pooled(item(l, "attn_q.weight"), gg::kQHeads * s.hd, gg::kHid);
      pooled(item(l, "attn_k.weight"), s.kv * s.hd, gg::kHid);
      // A full-attention layer has no such matrix; its values are made from the key projection
      // instead.
      if (!gg::full_attention(l)) pooled(item(l, "attn_v.weight"), s.kv * s.hd, gg::kHid);
      pooled(item(l, "attn_output.weight"), gg::kHid, gg::kQHeads * s.hd);
      pooled(item(l, "ffn_gate.weight"), gg::kFfn, gg::kHid);
      pooled(item(l, "ffn_up.weight"), gg::kFfn, gg::kHid);
      pooled(item(l, "ffn_down.weight"), gg::kHid, gg::kFfn);
      for (uint64_t e = 0; e < gg::kExperts; ++e) {
        // Sub 0 holds the gate rows followed by the up rows, sub 1 the down matrix. ref_expert
        // relies on this order.
        b.add_pooled(gg::expert_item(l, e),
                     {pooled_sub(gg::kExpertGateUp, gg::kHid), pooled_sub(gg::kHid, gg::kExpertHalf)}, shift);
        shift += 89;
      }
    }
    f32(gg::kOutputNormItem, gg::kHid, 1.0f, 0.2f);
    for (uint64_t g = 0; g < kGroups; ++g) b.add_pooled(kGroupFirst + g, {pooled_sub(kGroupRows, gg::kHid)}, 3 * g);
  }

  std::vector<uint64_t> layer_read(uint64_t l) const { return gg::layer_items(l); }
  std::vector<uint64_t> expert_read(uint64_t l, const std::vector<uint64_t>& experts) const {
    std::vector<uint64_t> v;
    for (uint64_t e : experts) v.push_back(gg::expert_item(l, e));
    // Routed experts come in order of their logits, so their items are sorted here.
    std::sort(v.begin(), v.end());
    return v;
  }
  // The token's row group, and the first group, which gives the row length.
  std::vector<uint64_t> embed_read(uint64_t token) const {
    // A token below 64 is in the first group itself, which is then listed once and not twice.
    if (token < kGroupRows) return {kGroupFirst};
    return {kGroupFirst, kGroupFirst + token / kGroupRows};
  }
  std::vector<uint64_t> head_read() const {
    std::vector<uint64_t> v = {gg::kOutputNormItem};
    for (uint64_t g = 0; g < kGroups; ++g) v.push_back(kGroupFirst + g);
    return v;
  }

  // Knows the small weights alone; the name of a pooled matrix makes at() throw.
  const std::vector<float>& sw(uint64_t l, std::string_view t) const {
    return small.at(*gg::item_of_name(gg::layer_name(l, t)));
  }
  std::vector<float> row(uint64_t it, uint64_t sub, uint64_t r, uint64_t n) const { return b.bf16_row(it, sub, r, n); }
  // Token 4242 is in group 4242 / 64 = 66, at row 4242 - 66 * 64 = 18.
  std::vector<float> embed_row(uint64_t t) const {
    return row(kGroupFirst + t / kGroupRows, 0, t % kGroupRows, gg::kHid);
  }
};

// ---- the double reference ------------------------------------------------------

using Vec = std::vector<double>;

// Divides x by its root mean square, then multiplies by w where one is given; a null w means no
// weight. For {3, 4} the mean square is 12.5, the root about 3.54 and the result about {0.85,
// 1.13}. The 1e-6 keeps an all-zero x from dividing by zero.
inline Vec rms(const Vec& x, const std::vector<float>* w) {
  double s = 0;
  for (double v : x) s += v * v;
  const double r = 1.0 / std::sqrt(s / static_cast<double>(x.size()) + 1e-6);
  Vec out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * r * (w ? (*w)[i] : 1.0);
  return out;
}

// f(r) for every r below n, on a few plain threads (the reference only).
template <class F>
void parallel_rows(uint64_t n, const F& f) {
  // hardware_concurrency may answer 0 when the count is unknown, hence the lower bound of 1.
  const uint64_t t = std::min<uint64_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
  std::vector<std::thread> threads;
  for (uint64_t i = 0; i < t; ++i) {
    // Thread i takes rows i, i + t, i + 2t and so on. It copies i, which the loop goes on
    // changing, and refers to the rest. Since f runs on several threads at once, it must write to
    // nothing but its own row's result.
    threads.emplace_back([&, i] {
      for (uint64_t r = i; r < n; r += t) f(r);
    });
  }
  // The threads refer to locals of this call, so they have to end before it returns.
  for (auto& th : threads) th.join();
}

// The length of x stands for the column count, so it must match the matrix. Weights are decoded a
// row at a time, so no whole matrix is held as floats.
inline Vec matvec(const SyntheticGemma& m, uint64_t item, uint64_t sub, uint64_t rows, const Vec& x) {
  Vec out(rows);
  parallel_rows(rows, [&](uint64_t r) {
    const auto w = m.row(item, sub, r, x.size());
    double acc = 0;
    for (size_t c = 0; c < x.size(); ++c) acc += static_cast<double>(w[c]) * x[c];
    out[r] = acc;
  });
  return out;
}

// The tanh form of GELU, not the exact one with the error function; the two differ by more than
// double rounding.
inline double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978846 * (x + 0.044715 * x * x * x))); }

// Rotates the pairs (i, i + hd / 2), not neighbouring values, by pos * theta^(-2i / hd). At
// position 0 every angle is 0 and x stays as it is.
inline void rope(double* x, uint64_t hd, uint64_t pos, double theta) {
  for (uint64_t i = 0; i < hd / 2; ++i) {
    const double angle = std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(hd)) * pos;
    // Both old values are taken first, because each new one needs both.
    const double a = x[i], b = x[i + hd / 2];
    x[i] = std::cos(angle) * a - std::sin(angle) * b;
    x[i + hd / 2] = std::cos(angle) * b + std::sin(angle) * a;
  }
}

struct RefSession {
  Vec residual;
  uint64_t position = 0;
  // Grows with every position and never wraps, so a row is found by its position even where the
  // engine uses a ring.
  std::map<uint64_t, std::vector<Vec>> k, v;  // per layer, one row a position
};

// What the first half of a layer hands to ref_layer_post. weights[i] belongs to experts[i], while
// logits is indexed by expert number.
struct RefPre {
  Vec attn_residual, dense_out, moe_in, logits;
  std::vector<uint64_t> experts;
  Vec weights;
};

// Replaces the residual but keeps the caches, so the tokens of one session follow each other.
inline void ref_begin(const SyntheticGemma& m, RefSession& s, uint64_t token, uint64_t pos) {
  const auto row = m.embed_row(token);
  s.residual.assign(row.begin(), row.end());
  for (double& x : s.residual) x *= static_cast<double>(gg::kEmbedScale);
  s.position = pos;
}

// First half of a layer: attention, the dense feed-forward and the routing. It adds the attention
// output to the session's residual and writes the caches; the experts and the final residual are
// left to ref_layer_post, which must follow with this answer.
inline RefPre ref_layer_pre(const SyntheticGemma& m, RefSession& s, uint64_t l) {
  auto item = [&](std::string_view t) { return *gg::item_of_name(gg::layer_name(l, t)); };
  const auto sh = gg::layer_shape(l);
  const uint64_t hd = sh.hd, kv = sh.kv, pos = s.position;
  const Vec xn = rms(s.residual, &m.sw(l, "attn_norm.weight"));
  Vec q = matvec(m, item("attn_q.weight"), 0, gg::kQHeads * hd, xn);
  Vec k = matvec(m, item("attn_k.weight"), 0, kv * hd, xn);
  // Copied before the loops below normalise and rotate k, so the values start from the raw
  // projection.
  Vec v = gg::full_attention(l) ? k : matvec(m, item("attn_v.weight"), 0, kv * hd, xn);
  // Normalises one head's hd values on their own, then rotates them if asked. Queries and keys get
  // a weight and the rotation, values get neither.
  auto head_norm = [&](Vec& x, uint64_t h, const std::vector<float>* w, bool roped) {
    Vec part(x.begin() + h * hd, x.begin() + (h + 1) * hd);
    part = rms(part, w);
    if (roped) rope(part.data(), hd, pos, sh.theta);
    std::copy(part.begin(), part.end(), x.begin() + h * hd);
  };
  for (uint64_t h = 0; h < gg::kQHeads; ++h) head_norm(q, h, &m.sw(l, "attn_q_norm.weight"), true);
  for (uint64_t h = 0; h < kv; ++h) {
    head_norm(k, h, &m.sw(l, "attn_k_norm.weight"), true);
    head_norm(v, h, nullptr, false);
  }
  auto& kc = s.k[l];
  auto& vc = s.v[l];
  // Positions have to come in order from 0: a skipped one would leave an empty row that the score
  // loop then indexes.
  if (kc.size() <= pos) {
    kc.resize(pos + 1);
    vc.resize(pos + 1);
  }
  kc[pos] = k;
  vc[pos] = v;
  // A sliding layer sees 1024 positions, the current one included: at position 1500 it starts at
  // 477.
  const uint64_t first = gg::full_attention(l) ? 0 : (pos >= 1023 ? pos - 1023 : 0);
  Vec attn(gg::kQHeads * hd, 0.0);
  for (uint64_t h = 0; h < gg::kQHeads; ++h) {
    // Several query heads share a key/value head: query head 9 uses head 1 in a full-attention
    // layer and head 4 in a sliding one.
    const uint64_t g = gg::full_attention(l) ? h / 8 : h / 2;
    Vec sc;
    double mx = -INFINITY;
    for (uint64_t p = first; p <= pos; ++p) {
      double d = 0;
      for (uint64_t j = 0; j < hd; ++j) d += q[h * hd + j] * kc[p][g * hd + j];
      sc.push_back(d);
      mx = std::max(mx, d);
    }
    double sum = 0;
    // Subtracting the largest score leaves the ratios unchanged and keeps exp from overflowing.
    // That score becomes 1, so the sum is never 0.
    for (double& d : sc) sum += (d = std::exp(d - mx));
    for (uint64_t p = first; p <= pos; ++p) {
      for (uint64_t j = 0; j < hd; ++j) attn[h * hd + j] += sc[p - first] / sum * vc[p][g * hd + j];
    }
  }
  const Vec o = rms(matvec(m, item("attn_output.weight"), 0, gg::kHid, attn), &m.sw(l, "post_attention_norm.weight"));
  for (uint64_t i = 0; i < gg::kHid; ++i) s.residual[i] += o[i];
  RefPre r;
  r.attn_residual = s.residual;
  const Vec xf = rms(r.attn_residual, &m.sw(l, "ffn_norm.weight"));
  const Vec gate = matvec(m, item("ffn_gate.weight"), 0, gg::kFfn, xf);
  const Vec up = matvec(m, item("ffn_up.weight"), 0, gg::kFfn, xf);
  Vec act(gg::kFfn);
  for (uint64_t i = 0; i < gg::kFfn; ++i) act[i] = gelu(gate[i]) * up[i];
  r.dense_out = rms(matvec(m, item("ffn_down.weight"), 0, gg::kHid, act), &m.sw(l, "post_ffw_norm_1.weight"));
  // The router gets its own unweighted normalisation of the residual after attention. The dense
  // branch and the experts start from that same residual, not from each other's output.
  const Vec u = rms(r.attn_residual, nullptr);
  const auto& scale = m.sw(l, "ffn_gate_inp.scale");
  const auto& router = m.sw(l, "ffn_gate_inp.weight");
  r.logits.assign(gg::kExperts, 0.0);
  for (uint64_t e = 0; e < gg::kExperts; ++e) {
    for (uint64_t i = 0; i < gg::kHid; ++i) {
      r.logits[e] += u[i] / std::sqrt(2816.0) * scale[i] * router[e * gg::kHid + i];
    }
  }
  std::vector<uint64_t> order(gg::kExperts);
  for (uint64_t e = 0; e < order.size(); ++e) order[e] = e;
  // The sort must be stable: equal logits then keep the lower expert number first, as the engine's
  // router_order does.
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return r.logits[a] > r.logits[b]; });
  r.experts.assign(order.begin(), order.begin() + gg::kRouted);
  const double mx = *std::max_element(r.logits.begin(), r.logits.end());
  double sum = 0;
  // The softmax runs over all the experts, not just the routed ones, so the weights kept below add
  // up to less than 1.
  for (double x : r.logits) sum += std::exp(x - mx);
  for (uint64_t e : r.experts) r.weights.push_back(std::exp(r.logits[e] - mx) / sum);
  r.moe_in = rms(r.attn_residual, &m.sw(l, "pre_ffw_norm_2.weight"));
  return r;
}

inline Vec ref_expert(const SyntheticGemma& m, uint64_t l, uint64_t e, const Vec& x) {
  const uint64_t it = gg::expert_item(l, e);
  const Vec h = matvec(m, it, 0, gg::kExpertGateUp, x);
  Vec a(gg::kExpertHalf);
  // The first half of the product gates the second half.
  for (uint64_t i = 0; i < gg::kExpertHalf; ++i) a[i] = gelu(h[i]) * h[gg::kExpertHalf + i];
  return matvec(m, it, 1, gg::kHid, a);
}

// Second half of a layer: sums the weighted expert outputs, normalises them, adds the dense output
// and normalises again.
inline void ref_layer_post(const SyntheticGemma& m, RefSession& s, uint64_t l, const RefPre& pre) {
  Vec comb(gg::kHid, 0.0);
  const auto& dscale = m.sw(l, "ffn_down_exps.scale");
  for (size_t i = 0; i < pre.experts.size(); ++i) {
    const Vec p = ref_expert(m, l, pre.experts[i], pre.moe_in);
    // The routing weight goes by rank, the scale by expert number; swapping the two indices would
    // still run but give wrong sums.
    for (uint64_t j = 0; j < gg::kHid; ++j) comb[j] += p[j] * pre.weights[i] * dscale[pre.experts[i]];
  }
  const Vec h2 = rms(comb, &m.sw(l, "post_ffw_norm_2.weight"));
  Vec sum(gg::kHid);
  for (uint64_t j = 0; j < gg::kHid; ++j) sum[j] = pre.dense_out[j] + h2[j];
  const Vec ffn = rms(sum, &m.sw(l, "post_ffw_norm.weight"));
  const double out_scale = m.sw(l, "layer_output_scale.weight")[0];
  // Starts from the residual kept in pre and overwrites the session's. The output scale applies to
  // the whole sum, the incoming residual included.
  for (uint64_t j = 0; j < gg::kHid; ++j) s.residual[j] = (pre.attn_residual[j] + ffn[j]) * out_scale;
}

// The soft-capped logits of the head.
inline Vec ref_logits(const SyntheticGemma& m, const RefSession& s) {
  const Vec xn = rms(s.residual, &m.small.at(gg::kOutputNormItem));
  Vec out(gg::kVocab);
  parallel_rows(gg::kVocab, [&](uint64_t t) {
    // The embedding table serves as the output matrix too: a token's logit is its row times the
    // normalised residual.
    const auto w = m.embed_row(t);
    double acc = 0;
    for (uint64_t c = 0; c < gg::kHid; ++c) acc += static_cast<double>(w[c]) * xn[c];
    // Bounds the logit to ±30 without changing the order, though very large ones can become equal.
    out[t] = std::tanh(acc / 30.0) * 30.0;
  });
  return out;
}

}  // namespace gemma_test
