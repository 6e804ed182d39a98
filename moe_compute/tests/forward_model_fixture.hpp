// Tiny models for the forward session tests: weights drawn at random,
// rounded to bf16 and kept both as the bytes the session reads and as the
// doubles the reference computes with; the step's grid views over them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "moe_compute/src/kernels/grid.hpp"

namespace fwd_test {

struct Tensor {
  uint64_t rows = 0, cols = 0;
  std::vector<uint8_t> bytes;  // bf16 LE, row-major
  std::vector<double> v;       // the same values
  moe_compute::kernels::ElemForm form = moe_compute::kernels::ElemForm::Bf16;
  uint64_t row_bytes = 0;      // 0: 2 x cols

  double at(uint64_t r, uint64_t c) const { return v[r * cols + c]; }
};

inline uint16_t bf16_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return static_cast<uint16_t>((u + 0x7FFF + ((u >> 16) & 1)) >> 16);
}

inline double bf16_value(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

class Model {
 public:
  explicit Model(uint64_t seed) : rng_(seed) {}

  // A rows x cols tensor of values around `center` spread by `scale`.
  const Tensor& add(const std::string& name, uint64_t rows, uint64_t cols, double scale, double center = 0.0) {
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    Tensor t;
    t.rows = rows;
    t.cols = cols;
    for (uint64_t i = 0; i < rows * cols; ++i) {
      const uint16_t b = bf16_bits(static_cast<float>(center + scale * d(rng_)));
      t.bytes.push_back(static_cast<uint8_t>(b & 0xff));
      t.bytes.push_back(static_cast<uint8_t>(b >> 8));
      t.v.push_back(bf16_value(b));
    }
    return tensors_[name] = std::move(t);
  }

  // An MXFP4 pair "{}.weight_packed" (E2M1 nibbles, low first) and
  // "{}.weight_scale" (E8M0 bytes, one per 32 values); the values it stands
  // for are kept under `name` for the reference only.
  void add_mx(const std::string& name, uint64_t rows, uint64_t cols) {
    static const double e2m1[8] = {0, 0.5, 1, 1.5, 2, 3, 4, 6};
    std::uniform_int_distribution<int> nib(0, 15), sc(124, 127);
    Tensor packed, scale, ref;
    packed.rows = scale.rows = ref.rows = rows;
    ref.cols = cols;
    packed.form = scale.form = moe_compute::kernels::ElemForm::Bytes;
    packed.row_bytes = cols / 2;
    scale.row_bytes = cols / 32;
    for (uint64_t r = 0; r < rows; ++r) {
      std::vector<int> e(cols / 32);
      for (auto& x : e) {
        x = sc(rng_);
        scale.bytes.push_back(static_cast<uint8_t>(x));
      }
      for (uint64_t c = 0; c < cols; c += 2) {
        const int lo = nib(rng_), hi = nib(rng_);
        packed.bytes.push_back(static_cast<uint8_t>(lo | (hi << 4)));
        for (int n : {lo, hi}) {
          const uint64_t col = ref.v.size() % cols;
          ref.v.push_back((n & 8 ? -1.0 : 1.0) * e2m1[n & 7] * std::ldexp(1.0, e[col / 32] - 127));
        }
      }
    }
    tensors_[name + ".weight_packed"] = std::move(packed);
    tensors_[name + ".weight_scale"] = std::move(scale);
    refs_[name] = std::move(ref);
  }

  // A bf16 tensor of the given bytes.
  void add_bytes(const std::string& name, uint64_t rows, uint64_t cols, std::vector<uint8_t> bytes) {
    Tensor t;
    t.rows = rows;
    t.cols = cols;
    t.bytes = std::move(bytes);
    tensors_[name] = std::move(t);
  }

  // A one-row tensor of raw bytes in the given form (f32 values, int64
  // buffers).
  void add_raw(const std::string& name, std::vector<uint8_t> bytes, moe_compute::kernels::ElemForm form) {
    Tensor t;
    t.rows = 1;
    t.row_bytes = bytes.size();
    t.bytes = std::move(bytes);
    t.form = form;
    tensors_[name] = std::move(t);
  }

  const Tensor& operator[](const std::string& name) const {
    auto it = refs_.find(name);
    return it != refs_.end() ? it->second : tensors_.at(name);
  }
  bool has(const std::string& name) const { return tensors_.count(name) != 0; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, t] : tensors_) out.push_back(name);
    return out;
  }

  // Every tensor as a view (unsorted; the check sorts them).
  std::vector<moe_compute::kernels::GridView> views(const std::vector<std::string>& skip = {}) const {
    std::vector<moe_compute::kernels::GridView> out;
    for (const auto& [name, t] : tensors_) {
      bool skipped = false;
      for (const auto& s : skip) skipped = skipped || name == s;
      if (skipped) continue;
      moe_compute::kernels::GridView v;
      v.name = name;
      v.bytes = t.bytes;
      v.rows = t.rows;
      v.row_bytes = t.row_bytes ? t.row_bytes : 2 * t.cols;
      v.stride = v.row_bytes;
      v.form = t.form;
      out.push_back(std::move(v));
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
  std::map<std::string, Tensor> tensors_;
  std::map<std::string, Tensor> refs_;
};

// The tensors of one attention block with q and k norms under stem `p`
// (input norm, the four projections, the two head norms, the post-attention
// norm), drawn in that order: h the hidden width, heads and kv the head
// counts, hd the head width.
inline void add_qk_norm_attention(Model& m, const std::string& p, uint64_t h, uint64_t heads, uint64_t kv, uint64_t hd) {
  m.add(p + "input_layernorm.weight", 1, h, 0.2, 1.0);
  m.add(p + "self_attn.q_proj.weight", heads * hd, h, 0.3);
  m.add(p + "self_attn.k_proj.weight", kv * hd, h, 0.3);
  m.add(p + "self_attn.v_proj.weight", kv * hd, h, 0.3);
  m.add(p + "self_attn.o_proj.weight", h, heads * hd, 0.3);
  m.add(p + "self_attn.q_norm.weight", 1, hd, 0.2, 1.0);
  m.add(p + "self_attn.k_norm.weight", 1, hd, 0.2, 1.0);
  m.add(p + "post_attention_layernorm.weight", 1, h, 0.2, 1.0);
}

// ---- Double-precision reference pieces ----------------------------------------

using Vec = std::vector<double>;

inline Vec rms(const Vec& x, const Tensor* w, double eps, double offset = 0.0) {
  double s = 0;
  for (double v : x) s += v * v;
  const double r = 1.0 / std::sqrt(eps + s / static_cast<double>(x.size()));
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * (w ? w->v[i] + offset : 1.0);
  return y;
}

// y = W x, W rows x cols.
inline Vec matvec(const Tensor& w, const Vec& x) {
  Vec y(w.rows, 0.0);
  for (uint64_t r = 0; r < w.rows; ++r) {
    double s = 0;
    for (uint64_t c = 0; c < w.cols; ++c) s += w.at(r, c) * x[c];
    y[r] = s;
  }
  return y;
}

inline double silu(double g) { return g / (1.0 + std::exp(-g)); }
inline double gelu_tanh(double g) {
  return 0.5 * g * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (g + 0.044715 * g * g * g)));
}

// Rope in halves order over the first `dims` values of a head.
inline void rope(double* h, uint64_t dims, uint64_t pos, double theta) {
  const uint64_t half = dims / 2;
  for (uint64_t i = 0; i < half; ++i) {
    const double a = static_cast<double>(pos) * std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(dims));
    const double x0 = h[i], x1 = h[i + half];
    h[i] = std::cos(a) * x0 - std::sin(a) * x1;
    h[i + half] = std::cos(a) * x1 + std::sin(a) * x0;
  }
}

// A qwen3-style attention of layer prefix p at position pos: each head of the
// queries and keys RMS-normed and roped, this position's K/V appended to the
// layer's cache, a softmax over every cached position, projected out.
inline Vec qk_norm_attention(const Model& m, const std::string& p, const Vec& xn, uint64_t pos, uint64_t heads,
                             uint64_t kv_heads, uint64_t hd, std::vector<Vec>& K, std::vector<Vec>& V) {
  const double eps = 1e-6, scale = 1.0 / std::sqrt(static_cast<double>(hd));
  Vec q = matvec(m[p + "self_attn.q_proj.weight"], xn), k = matvec(m[p + "self_attn.k_proj.weight"], xn);
  auto head_norm = [&](Vec& row, uint64_t h, const Tensor& w) {
    Vec hv(row.begin() + h * hd, row.begin() + (h + 1) * hd);
    hv = rms(hv, &w, eps);
    rope(hv.data(), hd, pos, 10000.0);
    std::copy(hv.begin(), hv.end(), row.begin() + h * hd);
  };
  for (uint64_t h = 0; h < heads; ++h) head_norm(q, h, m[p + "self_attn.q_norm.weight"]);
  for (uint64_t h = 0; h < kv_heads; ++h) head_norm(k, h, m[p + "self_attn.k_norm.weight"]);
  K.push_back(k);
  V.push_back(matvec(m[p + "self_attn.v_proj.weight"], xn));
  Vec att(heads * hd, 0.0);
  for (uint64_t h = 0; h < heads; ++h) {
    const uint64_t g = h / (heads / kv_heads);
    std::vector<double> sc;
    double mx = -1e300;
    for (size_t t = 0; t <= pos; ++t) {
      double s = 0;
      for (uint64_t i = 0; i < hd; ++i) s += q[h * hd + i] * K[t][g * hd + i];
      sc.push_back(s * scale);
      mx = std::max(mx, sc.back());
    }
    double z = 0;
    for (double& s : sc) z += (s = std::exp(s - mx));
    for (size_t t = 0; t <= pos; ++t) {
      for (uint64_t i = 0; i < hd; ++i) att[h * hd + i] += sc[t] / z * V[t][g * hd + i];
    }
  }
  return matvec(m[p + "self_attn.o_proj.weight"], att);
}

}  // namespace fwd_test
