/*
 * Runs one token through the model on the CPU: token_begin loads the scaled embedding row into the
 * WcStage, each layer then goes through layer_pre and layer_post, and finish turns the last
 * residual into a token number. Between the two layer halves, moe_partials computes one row per
 * routed expert, which layer_post weighs and adds. The stage carries the residual, the key/value
 * caches and the hand-over of the staged layer, so the calls must keep this order. Weights come
 * through a GemmaView, which points at a CellReader that must outlive it. Input that can be
 * refused comes back as an error, while broken internal agreements panic.
 */
#include "moe_compute/src/gemma/gemma_steps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/src/panic.hpp"
#include "base/src/utf8.hpp"
#include "moe_compute/src/kernels/kernel_util.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/gemv.hpp"
#include "moe_compute/src/gemma/gemma_timing.hpp"
#include "moe_compute/src/kernels/rope.hpp"

namespace moe_compute::gemma {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }

uint64_t fan_width() { return kernels::fan::installed().width(kernels::fan::wide_hint()); }

// The bands a large product of `rows` output rows is cut into at `width`:
// four to eight a unit of width, so that a claimer held up (descheduled, or
// late to the batch) holds back one small band while the others take over
// the bands it has not reached, and, where one of those counts gives it,
// bands of whole groups of eight rows, which the vector form runs without a
// row-at-a-time tail. Which rows a band holds never changes their bits.
uint64_t product_bands(uint64_t width, uint64_t rows) {
  // Small products keep one band per unit of width. A width of zero must also leave here, since
  // the loop would otherwise start at b = 0 and divide by it.
  if (width <= 1 || width > rows / 32) return width;
  // The test takes the rounded-up band size. With width 12 and 2816 rows, b = 48 gives 59 rows, 49
  // gives 58 and 50 gives 57; 51 gives 56, a multiple of eight, so 51 is returned.
  for (uint64_t b = 4 * width; b <= 8 * width; ++b) {
    if ((rows / b + (rows % b != 0)) % 8 == 0) return b;
  }
  return 4 * width;
}

// Stage timing of one step: reads the clock only when timing is on.
struct StageTimer {
  bool on = timing_on();
  uint64_t t0 = on ? stage_clock() : 0;
  uint64_t now() const { return on ? stage_clock() : 0; }
};

// Resolves a layer's weight by table name and multiplies it with x, giving `rows` values. The
// reader's and kernel's errors pass through without a prefix. It hands over g.width as it is,
// without product_bands, unlike the head and the expert products.
base::Result<std::vector<float>> project(const GemmaView& g, uint64_t layer, std::string_view table, uint64_t rows,
                                         std::span<const float> x) {
  auto ref = g.reader->matrix(layer_name(layer, table));
  if (!ref.ok()) return base::error(ref.take_error());
  auto view = g.reader->view_of(ref.value());
  if (!view.ok()) return base::error(view.take_error());
  return kernels::gemma_dispatch(g.kind, view.value(), rows, x.size(), x, g.width);
}

// The tanh form of GELU on x, multiplied by the matching up value. At x = 0 the result is 0, for
// large positive x it nears x * up, and for large negative x it nears 0. Regrouping the
// multiplications can change the last bits of the result.
float gelu_gate(float x, float up) {
  const float t = std::tanh(((x * 0.044715f) * x * x + x) * 0.7978846f);
  return ((t + 1.0f) * (x * 0.5f)) * up;
}

// The short-vector refusal of a layer's small weight.
std::string short_text(uint64_t layer, std::string_view table, uint64_t have, uint64_t need) {
  return "L" + n2s(layer) + " smallw: " + layer_name(layer, table) + " holds " + n2s(have) + " values, needs " +
         n2s(need);
}

// Checks lengths once, when the view is built, because later code indexes these vectors without a
// check of its own: layer_pre walks gate_inp as 128 rows of 2816 values, 360448 in all. Longer
// vectors are accepted. The query and key norms need only one head width, 256 in sliding layers
// and 512 in full-attention ones.
base::Status small_weights_check(uint64_t layer, const LayerSmallWeights& s) {
  const uint64_t hd = layer_shape(layer).hd;
  struct Need {
    std::string_view table;
    const std::vector<float>* v;
    uint64_t n;
  };
  const Need needs[] = {
      {"attn_norm.weight", &s.attn_norm, kHid},
      {"post_attention_norm.weight", &s.post_attention_norm, kHid},
      {"ffn_norm.weight", &s.ffn_norm, kHid},
      {"post_ffw_norm.weight", &s.post_ffw_norm, kHid},
      {"post_ffw_norm_1.weight", &s.post_ffw_norm_1, kHid},
      {"pre_ffw_norm_2.weight", &s.pre_ffw_norm_2, kHid},
      {"post_ffw_norm_2.weight", &s.post_ffw_norm_2, kHid},
      {"attn_q_norm.weight", &s.attn_q_norm, hd},
      {"attn_k_norm.weight", &s.attn_k_norm, hd},
      {"ffn_gate_inp.weight", &s.gate_inp, kExperts * kHid},
      {"ffn_gate_inp.scale", &s.gate_inp_scale, kHid},
      {"ffn_down_exps.scale", &s.down_exps_scale, kExperts},
  };
  for (const Need& n : needs) {
    if (n.v->size() < n.n) return base::error(short_text(layer, n.table, n.v->size(), n.n));
  }
  return base::ok_status();
}

}  // namespace

// Reads a whole weight as floats. Bf16 values are widened one by one; any other type, and a weight
// without a shape, is taken as raw 32-bit floats. Trailing bytes that do not fill a value are
// dropped, so callers check the length they need.
base::Result<std::vector<float>> small_vector(const CellReader& reader, std::string_view name) {
  auto bytes = reader.view(name);
  if (!bytes.ok()) return base::error("read " + std::string(name) + ": " + bytes.error());
  const std::vector<uint8_t>& b = bytes.value();
  const auto shape = reader.shape(name);
  std::vector<float> out;
  if (shape && shape->type == static_cast<uint32_t>(kernels::Elem::Bf16)) {
    out.resize(b.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = kernels::bf16_to_f32(b.data() + 2 * i);
    }
  } else {
    out.resize(b.size() / 4);
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * 4);
  }
  return out;
}

// Loads every small weight of one layer up front, so that layer_pre and layer_post read only the
// large matrices, or nothing, from the cells. The first failure ends the load and no partly filled
// view is returned. The kind is not set here and keeps its default until the caller assigns it.
base::Result<GemmaView> layer_view(const CellReader& reader, uint64_t layer) {
  GemmaView g;
  g.reader = &reader;
  g.has_layer = true;
  g.layer = layer;
  LayerSmallWeights& s = g.small;
  std::vector<float> output_scale;
  struct Slot {
    std::string_view table;
    std::vector<float>* v;
  };
  const Slot slots[] = {
      {"attn_norm.weight", &s.attn_norm},         {"post_attention_norm.weight", &s.post_attention_norm},
      {"ffn_norm.weight", &s.ffn_norm},           {"post_ffw_norm.weight", &s.post_ffw_norm},
      {"post_ffw_norm_1.weight", &s.post_ffw_norm_1}, {"pre_ffw_norm_2.weight", &s.pre_ffw_norm_2},
      {"post_ffw_norm_2.weight", &s.post_ffw_norm_2}, {"attn_q_norm.weight", &s.attn_q_norm},
      {"attn_k_norm.weight", &s.attn_k_norm},     {"ffn_gate_inp.weight", &s.gate_inp},
      {"ffn_gate_inp.scale", &s.gate_inp_scale},  {"ffn_down_exps.scale", &s.down_exps_scale},
      {"layer_output_scale.weight", &output_scale},
  };
  for (const Slot& sl : slots) {
    auto v = small_vector(reader, layer_name(layer, sl.table));
    if (!v.ok()) return base::error("L" + n2s(layer) + " smallw: " + v.error());
    *sl.v = std::move(v).value();
  }
  // Only the first value is used, so this length is tested here and not in small_weights_check.
  if (output_scale.empty()) {
    return base::error("L" + n2s(layer) + " smallw: " + layer_name(layer, "layer_output_scale.weight") +
                       " holds no value");
  }
  s.output_scale = output_scale[0];
  if (auto c = small_weights_check(layer, s); !c.ok()) return base::error(c.error());
  // The fan width is read once and stays fixed for the life of the view.
  g.width = fan_width();
  return g;
}

base::Result<GemmaView> head_view(const CellReader& reader) {
  GemmaView g;
  g.reader = &reader;
  auto v = small_vector(reader, "output_norm.weight");
  if (!v.ok()) return base::error(v.take_error());
  // The length must match exactly here, whereas a layer's norms may be longer than needed.
  if (v.value().size() != kHid) return base::error("output_norm len " + n2s(v.value().size()));
  g.output_norm = std::move(v).value();
  g.width = fan_width();
  return g;
}

GemmaView reader_view(const CellReader& reader) {
  GemmaView g;
  g.reader = &reader;
  g.width = fan_width();
  return g;
}

// Divides x by its root mean square and, when w is given, scales each value by its weight. For {3,
// 4} the mean square is 12.5, so r is about 0.283 and the unweighted result about {0.849, 1.131}.
// The result is as long as the shorter of x and w. An empty x gives an empty result, which finish
// relies on.
std::vector<float> rms_norm(std::span<const float> x, const std::vector<float>* w) {
  const uint64_t n = x.size();
  float s = 0.0f;
  for (float v : x) s = s + v * v;
  // The epsilon keeps an all-zero input finite: r becomes about 1000 and the output stays zero
  // instead of turning into NaN.
  const float r = 1.0f / std::sqrt(s / static_cast<float>(n) + kNormEps);
  const uint64_t m = w ? std::min<uint64_t>(n, w->size()) : n;
  std::vector<float> out(m);
  for (uint64_t i = 0; i < m; ++i) out[i] = w ? (x[i] * r) * (*w)[i] : x[i] * r;
  return out;
}


base::Status token_begin(const CellReader& reader, WcStage& st, uint64_t token, uint64_t position) {
  const StageTimer t;
  // The bound also keeps the byte offset below from wrapping: a 32-bit token times 5632 bytes a
  // row fits easily in 64 bits. Token 3, for example, starts at byte 16896.
  if (token > std::numeric_limits<uint32_t>::max()) {
    return base::error("embed " + n2s(token) + ": a token number past 32 bits");
  }
  constexpr uint64_t kRowBytes = kHid * 2;
  auto bytes = reader.slice("token_embd.weight", token * kRowBytes, kRowBytes);
  if (!bytes.ok()) return base::error("embed " + n2s(token) + ": " + bytes.error());
  std::vector<float> row(kHid);
  const uint8_t* b = bytes.value().data();
  for (uint64_t i = 0; i < kHid; ++i) {
    row[i] = kernels::bf16_to_f32(b + 2 * i) * kEmbedScale;
  }
  // The stage is touched only after the read succeeded, so a refused token leaves the previous
  // residual and position in place.
  st.residual = std::move(row);
  st.position = position;
  if (t.on) stage_add(kGlueNs, elapsed_since(t.t0));
  return base::ok_status();
}

// Ranks experts by falling logit. NaN is refused first because it breaks the ordering that the
// sort requires. The sort is stable, so equal logits keep the lower expert first: {1, 3, 3} gives
// {1, 2, 0}. That makes the choice of experts repeatable.
base::Result<std::vector<uint64_t>> router_order(std::span<const float> logits) {
  for (uint64_t e = 0; e < logits.size(); ++e) {
    if (std::isnan(logits[e])) return base::error("wc_layer_pre: router logit of expert " + n2s(e) + " is NaN");
  }
  std::vector<uint64_t> order(logits.size());
  for (uint64_t e = 0; e < order.size(); ++e) order[e] = e;
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return logits[a] > logits[b]; });
  return order;
}

// Attention of one position over the cached ones, with rotated queries in q. Position pos must
// already be in both caches, because it attends to itself as well. Returns the heads' outputs side
// by side, not yet projected. The scores are plain dot products with no further scaling.
std::vector<float> attend(const std::vector<float>& q, const std::vector<float>& kc, const std::vector<float>& vc,
                          uint64_t layer, uint64_t pos) {
  const LayerShape shape = layer_shape(layer);
  const bool full = full_attention(layer);
  const uint64_t hd = shape.hd, row = shape.kv * hd;
  // A sliding layer sees at most 1024 positions, its own included. At pos 1500 the first is 477;
  // the newest entry then sits in ring slot 476 and the oldest in slot 477, so no slot is read
  // twice.
  const uint64_t first = full ? 0 : (pos >= kWindow - 1 ? pos - (kWindow - 1) : 0);
  // A shift that maps 16 query heads onto the key/value heads: eight share one in a full-attention
  // layer, two in a sliding one. Query head 9 uses key/value head 1 or 4 respectively.
  const uint64_t group = full ? 3 : 1;
  auto entry = [&](uint64_t p) { return full ? p : p % kWindow; };
  // Never read outside the caches, whatever the caller left in them.
  if (q.size() < kQHeads * hd || kc.size() < (entry(full ? pos : first) + 1) * row || kc.size() != vc.size() ||
      (!full && kc.size() != kWindow * row)) {
    base::panic("attend: caches of " + n2s(kc.size()) + " and " + n2s(vc.size()) + " values at position " + n2s(pos));
  }
  std::vector<float> attn_in(kQHeads * hd, 0.0f);
  std::vector<float> scores(pos - first + 1);
  for (uint64_t h = 0; h < kQHeads; ++h) {
    const uint64_t gh = h >> group;
    const float* qh = q.data() + h * hd;
    float m = -INFINITY;
    for (uint64_t p = first; p <= pos; ++p) {
      const float* kr = kc.data() + entry(p) * row + gh * hd;
      float s = 0.0f;
      for (uint64_t j = 0; j < hd; ++j) s = std::fma(qh[j], kr[j], s);
      scores[p - first] = s;
      if (s > m) m = s;
    }
    float sum = 0.0f;
    for (float& s : scores) {
      // Subtracting the largest score makes the biggest exponential 1, so large scores cannot
      // overflow and the sum cannot fall to zero. The weights are the same as without the shift,
      // up to rounding.
      s = std::exp(s - m);
      sum = sum + s;
    }
    const float inv = 1.0f / sum;
    float* out = attn_in.data() + h * hd;
    for (uint64_t p = first; p <= pos; ++p) {
      const float w = scores[p - first] * inv;
      const float* vr = vc.data() + entry(p) * row + gh * hd;
      for (uint64_t j = 0; j < hd; ++j) out[j] = std::fma(w, vr[j], out[j]);
    }
  }
  return attn_in;
}

// Runs attention, the dense feed-forward branch and the routing of one layer, and returns the
// chosen experts with the normalised vector meant for them. Only the cache is written early,
// because attend needs the current position in it; every later refusal must therefore call
// undo_cache before it returns. All other stage fields change together at the end.
base::Result<LayerPreAnswer> layer_pre(const GemmaView& g, WcStage& st, uint64_t layer) {
  if (!g.has_layer || g.layer != layer) {
    base::panic("Gemma: layer " + n2s(layer) + " is not loaded in this Gemma (layers " + n2s(g.layer) + ".." +
                n2s(g.has_layer ? g.layer + 1 : g.layer) + ")");
  }
  const LayerSmallWeights& sw = g.small;
  const LayerShape shape = layer_shape(layer);
  const uint64_t hd = shape.hd, kv = shape.kv, pos = st.position;
  const bool full = full_attention(layer);
  if (st.residual.size() != kHid) {
    return base::error("wc_layer_pre: the residual holds " + n2s(st.residual.size()) + " values, not " + n2s(kHid) +
                       " (no token begun)");
  }
  // A full-attention cache holds one entry per position; a position that
  // does not continue it is refused before anything is written.
  if (full) {
    const auto it = st.k_cache.find(layer);
    const uint64_t have = it == st.k_cache.end() ? 0 : it->second.size() / (kv * hd);
    if (have != pos) {
      return base::error("wc_layer_pre: layer " + n2s(layer) + " caches " + n2s(have) + " positions; position " +
                         n2s(pos) + " does not continue it");
    }
  }
  StageTimer t;
  const std::vector<float> xn = rms_norm(st.residual, &sw.attn_norm);
  const uint64_t t1 = t.now();

  auto q = project(g, layer, "attn_q.weight", kQHeads * hd, xn);
  if (!q.ok()) return base::error(q.take_error());
  auto k = project(g, layer, "attn_k.weight", kv * hd, xn);
  if (!k.ok()) return base::error(k.take_error());
  std::vector<float> v;
  if (full) {
    // Full-attention layers have no attn_v weight; their values start as a copy of the raw key
    // projection. The copy must be taken before the loop below normalises and rotates the keys in
    // place.
    v = k.value();
  } else {
    auto pv = project(g, layer, "attn_v.weight", kv * hd, xn);
    if (!pv.ok()) return base::error(pv.take_error());
    v = std::move(pv).value();
  }
  std::vector<float>& qv = q.value();
  std::vector<float>& kvv = k.value();
  // One rotation table for every head of this position.
  std::vector<float> table(hd), scratch;
  kernels::rope_table(pos, hd, std::nullopt, table, shape.theta);
  for (uint64_t h = 0; h < kQHeads; ++h) {
    std::vector<float> n = rms_norm(std::span<const float>(qv.data() + h * hd, hd), &sw.attn_q_norm);
    kernels::rope_apply_halves(n, 0, table, false, scratch);
    std::copy(n.begin(), n.end(), qv.begin() + h * hd);
  }
  for (uint64_t h = 0; h < kv; ++h) {
    std::vector<float> n = rms_norm(std::span<const float>(kvv.data() + h * hd, hd), &sw.attn_k_norm);
    kernels::rope_apply_halves(n, 0, table, false, scratch);
    std::copy(n.begin(), n.end(), kvv.begin() + h * hd);
    // Values get a norm without learned weights and, unlike queries and keys, no rotation.
    std::vector<float> vn = rms_norm(std::span<const float>(v.data() + h * hd, hd), nullptr);
    std::copy(vn.begin(), vn.end(), v.begin() + h * hd);
  }

  // Cache write. Sliding layers keep a ring of kWindow slots; the old slot
  // is saved so that a refusal below can put it back.
  const uint64_t row = kv * hd;
  std::vector<float>& kc = st.k_cache[layer];
  std::vector<float>& vc = st.v_cache[layer];
  std::vector<float> saved_k, saved_v;
  const uint64_t slot = pos % kWindow;
  if (full) {
    kc.insert(kc.end(), kvv.begin(), kvv.end());
    vc.insert(vc.end(), v.begin(), v.end());
  } else {
    // The ring is allocated whole on first use because attend insists on exactly 1024 rows in a
    // sliding layer.
    if (kc.empty()) kc.assign(kWindow * row, 0.0f);
    if (vc.empty()) vc.assign(kWindow * row, 0.0f);
    saved_k.assign(kc.begin() + slot * row, kc.begin() + (slot + 1) * row);
    saved_v.assign(vc.begin() + slot * row, vc.begin() + (slot + 1) * row);
    std::copy(kvv.begin(), kvv.end(), kc.begin() + slot * row);
    std::copy(v.begin(), v.end(), vc.begin() + slot * row);
  }
  auto undo_cache = [&] {
    if (full) {
      // The continuity check above proved that the cache held exactly pos rows, so cutting back to
      // pos removes just the row added here.
      kc.resize(pos * row);
      vc.resize(pos * row);
    } else {
      std::copy(saved_k.begin(), saved_k.end(), kc.begin() + slot * row);
      std::copy(saved_v.begin(), saved_v.end(), vc.begin() + slot * row);
    }
  };

  const std::vector<float> attn_in = attend(qv, kc, vc, layer, pos);
  auto attn = project(g, layer, "attn_output.weight", kHid, attn_in);
  if (!attn.ok()) {
    undo_cache();
    return base::error(attn.take_error());
  }
  const uint64_t t2 = t.now();
  const std::vector<float> a = rms_norm(attn.value(), &sw.post_attention_norm);
  // Works on a copy, so a later refusal leaves st.residual as it was.
  std::vector<float> residual = st.residual;
  for (uint64_t i = 0; i < kHid; ++i) residual[i] += a[i];
  const std::vector<float>& attn_residual = residual;

  const std::vector<float> xf = rms_norm(attn_residual, &sw.ffn_norm);
  const uint64_t t3 = t.now();
  auto gate = project(g, layer, "ffn_gate.weight", kFfn, xf);
  if (!gate.ok()) {
    undo_cache();
    return base::error(gate.take_error());
  }
  auto up = project(g, layer, "ffn_up.weight", kFfn, xf);
  if (!up.ok()) {
    undo_cache();
    return base::error(up.take_error());
  }
  std::vector<float> act(kFfn);
  for (uint64_t i = 0; i < kFfn; ++i) act[i] = gelu_gate(gate.value()[i], up.value()[i]);
  auto down = project(g, layer, "ffn_down.weight", kHid, act);
  if (!down.ok()) {
    undo_cache();
    return base::error(down.take_error());
  }
  const uint64_t t4 = t.now();
  std::vector<float> dense_out = rms_norm(down.value(), &sw.post_ffw_norm_1);
  const uint64_t t5 = t.now();

  // The router, the dense branch and the experts all start from the residual after attention, each
  // with its own norm. The dense output is not added before routing; layer_post joins the two
  // branches.
  const std::vector<float> u = rms_norm(attn_residual, nullptr);
  std::vector<float> z(kHid);
  for (uint64_t i = 0; i < kHid; ++i) z[i] = (u[i] * kRouterScale) * sw.gate_inp_scale[i];
  std::vector<float> logits(kExperts);
  for (uint64_t e = 0; e < kExperts; ++e) {
    const float* w = sw.gate_inp.data() + e * kHid;
    float s = 0.0f;
    for (uint64_t i = 0; i < kHid; ++i) {
      const float p = z[i] * w[i];
      s = s + p;
    }
    logits[e] = s;
  }
  auto order = router_order(logits);
  if (!order.ok()) {
    undo_cache();
    return base::error(order.take_error());
  }
  float m = -INFINITY;
  for (float l : logits) {
    if (l > m) m = l;
  }
  float sum = 0.0f;
  for (float l : logits) sum = sum + std::exp(l - m);
  std::vector<uint64_t> experts(order.value().begin(), order.value().begin() + kRouted);
  std::vector<float> weights(kRouted);
  // The softmax divides by the sum over all 128 experts, not over the eight chosen, so these
  // weights usually add up to less than 1. With equal logits each is 1/128 and the eight give
  // 0.0625.
  for (uint64_t i = 0; i < kRouted; ++i) weights[i] = std::exp(logits[experts[i]] - m) / sum;
  const uint64_t t6 = t.now();

  LayerPreAnswer answer{experts, rms_norm(attn_residual, &sw.pre_ffw_norm_2)};
  // Success: the step's writes are committed together.
  st.attn_residual = residual;
  st.residual = std::move(residual);
  st.dense_out = std::move(dense_out);
  st.route_weights = std::move(weights);
  st.route_experts = std::move(experts);
  st.staged_layer = layer;
  if (t.on) {
    const uint64_t whole = elapsed_since(t.t0), parts = (t2 - t1) + (t4 - t3) + (t6 - t5);
    stage_add(kAttnNs, t2 - t1);
    stage_add(kDenseNs, t4 - t3);
    stage_add(kMoeRouterNs, t6 - t5);
    // The times are unsigned, so the comparison keeps a difference below zero from wrapping into a
    // huge number.
    stage_add(kGlueNs, whole > parts ? whole - parts : 0);
  }
  return answer;
}

// Completes the layer staged by layer_pre. rows[i] must belong to st.route_experts[i], since
// weights and rows are paired by position alone. Errors return before the stage is changed,
// leaving the layer staged for another try.
base::Status layer_post(const GemmaView& g, WcStage& st, uint64_t layer,
                        const std::vector<std::vector<float>>& rows) {
  if (layer != st.staged_layer) {
    return base::error("wc_layer_post: layer " + n2s(layer) + " != staged " + n2s(st.staged_layer));
  }
  if (!g.has_layer || g.layer != layer) {
    base::panic("Gemma: layer " + n2s(layer) + " is not loaded in this Gemma (layers " + n2s(g.layer) + ".." +
                n2s(g.has_layer ? g.layer + 1 : g.layer) + ")");
  }
  const LayerSmallWeights& sw = g.small;
  StageTimer t;
  const uint64_t n = st.route_experts.size();
  if (st.route_weights.size() < n || st.dense_out.size() < kHid || st.attn_residual.size() < kHid) {
    base::panic("wc_layer_post: a staged layer without its hand-over");
  }
  std::vector<float> gains(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t e = st.route_experts[i];
    if (e >= sw.down_exps_scale.size()) {
      return base::error("wc_layer_post: expert " + n2s(e) + " past the " + n2s(sw.down_exps_scale.size()) +
                         " down scales of layer " + n2s(layer));
    }
    // The routing weight and the expert's own down scale fold into one factor: a weight of 0.25
    // and a scale of 2 give a gain of 0.5.
    gains[i] = st.route_weights[i] * sw.down_exps_scale[e];
  }
  for (size_t i = 0; i < std::min<size_t>(n, rows.size()); ++i) {
    if (rows[i].size() < kHid) base::panic("wc_layer_post: a partial row of " + n2s(rows[i].size()) + " values");
  }
  std::vector<float> comb = kernels::weighted_row_sum(rows, std::span<const float>(gains.data(), std::min(n, rows.size())), kHid);
  const uint64_t t1 = t.now();
  const std::vector<float> h2 = rms_norm(comb, &sw.post_ffw_norm_2);
  std::vector<float> sum(kHid);
  for (uint64_t j = 0; j < kHid; ++j) sum[j] = st.dense_out[j] + h2[j];
  const std::vector<float> ffn = rms_norm(sum, &sw.post_ffw_norm);
  std::vector<float> residual(kHid);
  // The output scale applies to the whole sum, the carried residual included, not just to the
  // feed-forward part.
  for (uint64_t j = 0; j < kHid; ++j) residual[j] = (st.attn_residual[j] + ffn[j]) * sw.output_scale;
  st.residual = std::move(residual);
  // Clearing the mark makes a second call for the same layer fail instead of adding its experts
  // twice.
  st.staged_layer = kNothingStaged;
  if (t.on) {
    const uint64_t whole = elapsed_since(t.t0), comb_ns = t1 - t.t0;
    stage_add(kMoeCombineNs, comb_ns);
    stage_add(kGlueNs, whole > comb_ns ? whole - comb_ns : 0);
  }
  return base::ok_status();
}

// Index of the largest value; the first one wins a tie, so {2, 5, 5} gives 1. NaN never compares
// greater and is passed over. Empty input, or input with nothing above minus infinity, gives 0.
uint32_t greedy_pick(std::span<const float> v) {
  float best = -INFINITY;
  uint32_t at = 0;
  for (uint64_t i = 0; i < v.size(); ++i) {
    if (v[i] > best) {
      best = v[i];
      at = static_cast<uint32_t>(i);
    }
  }
  return at;
}

// Normalises the residual, multiplies it with the embedding matrix, which serves as the output
// head too, and picks the best token. The stage is only read.
base::Result<uint32_t> finish(const GemmaView& g, const WcStage& st) {
  StageTimer t;
  const std::vector<float> xn = rms_norm(st.residual, &g.output_norm);
  const uint64_t t1 = t.now();
  auto ref = g.reader->matrix("token_embd.weight");
  if (!ref.ok()) return base::error(ref.take_error());
  const uint64_t view_ns = t.on ? elapsed_since(t1) : 0;
  auto view = g.reader->view_of(ref.value());
  if (!view.ok()) return base::error(view.take_error());
  // This must come before the product, which expects 2816 inputs. The norm above copes with an
  // empty residual, and a failure to find the matrix is reported ahead of this one.
  if (st.residual.size() != kHid) {
    return base::error("wc_finish: the residual holds " + n2s(st.residual.size()) + " values, not " + n2s(kHid) +
                       " (no token begun)");
  }
  auto logits = kernels::gemma_dispatch(g.kind, view.value(), kVocab, kHid, xn, product_bands(g.width, kVocab));
  if (!logits.ok()) return base::error(logits.take_error());
  std::vector<float>& l = logits.value();
  // Squeezes logits smoothly into the range -30 to 30; 60 becomes about 28.9. The order is kept,
  // but very large logits can round to the same value, and greedy_pick then takes the lowest
  // token.
  for (float& x : l) x = std::tanh(x / kSoftCap) * kSoftCap;
  const uint32_t token = greedy_pick(l);
  if (t.on) {
    stage_add(kHeadViewNs, view_ns);
    stage_add(kHeadNs, elapsed_since(t.t0));
  }
  return token;
}

namespace {

// Unset means false. The text is not compared with any word, so "0" and "1" give the same answer.
bool up_first() {
  const char* v = std::getenv("KORVEL_GEMMA_EXP_UP_FIRST");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return !base::utf8_check(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

// Runs the experts in two stages, gate/up and then down, and returns one row of 2816 values per
// expert in the order given. An empty list returns at once without asking the reader.
base::Result<std::vector<std::vector<float>>> moe_partials(const GemmaView& g, uint64_t layer,
                                                           std::span<const float> x,
                                                           std::span<const uint64_t> experts) {
  std::vector<std::vector<float>> out;
  if (experts.empty()) return out;
  const bool timing = timing_on();
  const uint64_t t0 = timing ? stage_clock() : 0;
  auto slices = g.reader->group_slices(layer, experts);
  if (!slices.ok()) return base::error(slices.take_error());
  uint64_t t1 = 0;
  if (timing) {
    stage_add(kMoeViewNs, elapsed_since(t0));
    t1 = stage_clock();
  }
  const bool swap = up_first();
  const size_t n = experts.size();
  // Wraps one part of an expert's object as a matrix. A failure here panics, since group_slices
  // has already found the object.
  auto sub_view = [&](const ExpertSlice& s, uint64_t sub) {
    auto c = g.reader->cell(s.object, sub);
    if (!c.ok()) base::panic("ObjRead::sub(" + n2s(sub) + "): " + c.error());
    kernels::MatrixView v;
    v.form = kernels::MatrixView::Form::Cells;
    v.cell = std::move(c).value();
    return v;
  };
  // Both vectors get their full size now because the group items hold pointers to their elements;
  // growing them later would leave those pointers dangling.
  std::vector<kernels::MatrixView> gu(n), dn(n);
  for (size_t i = 0; i < n; ++i) gu[i] = sub_view(slices.value()[i], 0);
  std::vector<std::vector<float>> h;
  // Bf16 experts share one banded product, so eight of them form 11264 output rows that the fan
  // can spread over its whole width. Other kinds run one expert after another, with bands inside
  // each.
  if (g.kind == kernels::Elem::Bf16) {
    std::vector<kernels::GroupItem> items;
    for (size_t i = 0; i < n; ++i) items.push_back({&gu[i], kExpertGateUp, x});
    auto r = kernels::grouped_product(items, kHid, product_bands(g.width, n * kExpertGateUp));
    if (!r.ok()) return base::error(r.take_error());
    h = std::move(r).value();
  } else {
    for (size_t i = 0; i < n; ++i) {
      auto r = kernels::gemma_dispatch(g.kind, gu[i], kExpertGateUp, kHid, x, product_bands(g.width, kExpertGateUp));
      if (!r.ok()) return base::error(r.take_error());
      h.push_back(std::move(r).value());
    }
  }
  std::vector<std::vector<float>> act(n, std::vector<float>(kExpertHalf));
  for (size_t e = 0; e < n; ++e) {
    if (h[e].size() < kExpertGateUp) base::panic("moe_partials: a stage-1 row of " + n2s(h[e].size()) + " values");
    for (uint64_t i = 0; i < kExpertHalf; ++i) {
      // Each stage-one row holds two halves of 704 values. The gate half is normally first; with
      // swap set the up half is. The choice matters because only the gate passes through the GELU.
      const float gv = swap ? h[e][kExpertHalf + i] : h[e][i];
      const float uv = swap ? h[e][i] : h[e][kExpertHalf + i];
      act[e][i] = gelu_gate(gv, uv);
    }
  }
  for (size_t i = 0; i < n; ++i) dn[i] = sub_view(slices.value()[i], 1);
  if (g.kind == kernels::Elem::Bf16) {
    std::vector<kernels::GroupItem> items;
    // Each expert now has its own input, act[i], where stage one gave them all the same x.
    for (size_t i = 0; i < n; ++i) items.push_back({&dn[i], kHid, act[i]});
    auto r = kernels::grouped_product(items, kExpertHalf, product_bands(g.width, n * kHid));
    if (!r.ok()) return base::error(r.take_error());
    out = std::move(r).value();
  } else {
    for (size_t i = 0; i < n; ++i) {
      auto r = kernels::gemma_dispatch(g.kind, dn[i], kHid, kExpertHalf, act[i], product_bands(g.width, kHid));
      if (!r.ok()) return base::error(r.take_error());
      out.push_back(std::move(r).value());
    }
  }
  if (timing) stage_add(kMoeComputeNs, elapsed_since(t1));
  return out;
}

}  // namespace moe_compute::gemma
