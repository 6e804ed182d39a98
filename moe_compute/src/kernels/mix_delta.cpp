/*
 * Runs a recurrent attention layer over the rows of a call: delta_mixer projects the rows, filters
 * each channel along time, sweeps a per-head state matrix and projects the result back to the
 * hidden width. The work is split twice, first into one delta_conv_run item per span and channel,
 * then into one delta_rule_run item per span and head, and the second set reads what the first
 * wrote. Both kinds of item change the caller's DeltaState in place, on slices that do not overlap
 * within a state. Positions move on once both dispatches are over. Scalar and AVX2 sweeps follow
 * the same order of operations so that they agree bit for bit.
 */
#include "moe_compute/src/kernels/mix_delta.hpp"

#include <immintrin.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/gemm_tile.hpp"
#include "moe_compute/src/kernels/kernel_util.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::kernels {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }

std::string f2s(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Panics because the band items return void and have no error result to carry the message.
[[noreturn]] void bounds(const std::string& what) { base::panic("delta: " + what); }

// Sum of the f32 squares, accumulated in double in index order, as f32.
float sum_squares(const float* x, uint64_t n) {
  double s = 0.0;
  // The square is rounded to f32 before it widens; squaring in double would give other bits.
  for (uint64_t i = 0; i < n; ++i) s += static_cast<double>(x[i] * x[i]);
  return static_cast<float>(s);
}

// Mode 0 uses the norm but not less than eps; the other modes add eps under the root. For (3, 4)
// in mode 0 with a tiny eps, the sum is 25, d is 5 and the result is about (0.6, 0.8). A zero
// vector in mode 0 is divided by eps and stays zero.
void l2_normalise(float* x, uint64_t n, uint32_t mode, float eps) {
  const float ss = sum_squares(x, n);
  float d = 0.0f;
  if (mode == 0) {
    const float root = std::sqrt(ss);
    // std::max would return a NaN first argument unchanged, so NaN is tested for and replaced by
    // eps.
    d = std::isnan(root) ? eps : std::max(root, eps);
  } else {
    d = std::sqrt(ss + eps);
  }
  // Multiplying by the rounded reciprocal can differ in the last bit from dividing each element,
  // so keep this form.
  const float inv = 1.0f / d;
  for (uint64_t i = 0; i < n; ++i) x[i] = x[i] * inv;
}

// ---- The two state sweeps, lanes over value channels j ---------------------

// S[i][j] *= g[i]; kv[j] = fma chain over i of k[i] * S[i][j].
void decay_and_read_scalar(float* S, const float* g, const float* k, float* kv, uint64_t kd, uint64_t vd) {
  for (uint64_t j = 0; j < vd; ++j) kv[j] = 0.0f;
  // Rows are the outer loop for sequential memory access, yet each kv[j] still sums over i
  // upwards, which is the order the vector sweep keeps.
  for (uint64_t i = 0; i < kd; ++i) {
    float* row = S + i * vd;
    for (uint64_t j = 0; j < vd; ++j) {
      row[j] = row[j] * g[i];
      kv[j] = fmaf_exact(k[i], row[j], kv[j]);
    }
  }
}

// S[i][j] = fma(k[i], u[j], S[i][j]); out[j] = fma(q[i], S[i][j], out[j]).
void update_and_write_scalar(float* S, const float* k, const float* u, const float* q, float* out, uint64_t kd,
                             uint64_t vd) {
  for (uint64_t i = 0; i < kd; ++i) {
    float* row = S + i * vd;
    for (uint64_t j = 0; j < vd; ++j) {
      row[j] = fmaf_exact(k[i], u[j], row[j]);
      out[j] = fmaf_exact(q[i], row[j], out[j]);
    }
  }
}

// Needs a CPU with AVX2 and FMA, which delta_rule_run asks about before calling. It takes eight
// columns at a time down the key rows. With vd = 20 the lanes cover columns 0 to 7 and 8 to 15,
// and the scalar tail does 16 to 19.
__attribute__((target("avx2,fma"))) void decay_and_read_vec(float* S, const float* g, const float* k, float* kv,
                                                            uint64_t kd, uint64_t vd) {
  uint64_t j0 = 0;
  for (; j0 + 8 <= vd; j0 += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (uint64_t i = 0; i < kd; ++i) {
      float* p = S + i * vd + j0;
      const __m256 s = _mm256_mul_ps(_mm256_loadu_ps(p), _mm256_set1_ps(g[i]));
      // The decayed value is both stored and read in this pass, so kv reflects the state after the
      // decay.
      _mm256_storeu_ps(p, s);
      acc = _mm256_fmadd_ps(_mm256_set1_ps(k[i]), s, acc);
    }
    _mm256_storeu_ps(kv + j0, acc);
  }
  // The tail uses the same multiply and fused add per column, so a column's bits do not depend on
  // whether it fell in a lane.
  for (uint64_t j = j0; j < vd; ++j) {
    float acc = 0.0f;
    for (uint64_t i = 0; i < kd; ++i) {
      float& s = S[i * vd + j];
      s = s * g[i];
      acc = fmaf_exact(k[i], s, acc);
    }
    kv[j] = acc;
  }
}

__attribute__((target("avx2,fma"))) void update_and_write_vec(float* S, const float* k, const float* u,
                                                              const float* q, float* out, uint64_t kd, uint64_t vd) {
  uint64_t j0 = 0;
  for (; j0 + 8 <= vd; j0 += 8) {
    const __m256 uj = _mm256_loadu_ps(u + j0);
    // Starts from what out already holds, unlike the read sweep, which starts from zero.
    __m256 o = _mm256_loadu_ps(out + j0);
    for (uint64_t i = 0; i < kd; ++i) {
      float* p = S + i * vd + j0;
      // The state is updated before q reads it, so the output of a row includes that row's own
      // contribution.
      const __m256 s = _mm256_fmadd_ps(_mm256_set1_ps(k[i]), uj, _mm256_loadu_ps(p));
      _mm256_storeu_ps(p, s);
      o = _mm256_fmadd_ps(_mm256_set1_ps(q[i]), s, o);
    }
    _mm256_storeu_ps(out + j0, o);
  }
  for (uint64_t j = j0; j < vd; ++j) {
    float o = out[j];
    for (uint64_t i = 0; i < kd; ++i) {
      float& s = S[i * vd + j];
      s = fmaf_exact(k[i], u[j], s);
      o = fmaf_exact(q[i], s, o);
    }
    out[j] = o;
  }
}

// The input of channel c at call row r of the conv source.
float conv_source(const DeltaInputs& in, uint64_t r, uint64_t c) {
  // Channels run q, then k, then v. With k_total = 64, channel 70 is column 6 of k and channel 130
  // is column 2 of v. A fused source has them in that order within one row.
  if (in.fused) return (*in.fused)[r][c];
  if (c < in.k_total) return (*in.q)[r][c];
  if (c < 2 * in.k_total) return (*in.k)[r][c - in.k_total];
  return (*in.v)[r][c - 2 * in.k_total];
}

// Checks up front the rows and the column one conv item will touch, because conv_source indexes
// without bounds checks. The channel is mapped to its list and column the same way as there, so
// the two must change together.
void conv_rows_check(const DeltaInputs& in, uint64_t first, uint64_t rows, uint64_t c) {
  const uint64_t end = add_checked(first, rows, "delta_conv_run");
  const fan::F32Rows* src = in.fused;
  uint64_t col = c;
  if (!src) {
    if (!in.q || !in.k || !in.v) bounds("a split conv source without its three row lists");
    src = c < in.k_total ? in.q : c < 2 * in.k_total ? in.k : in.v;
    col = c < in.k_total ? c : c < 2 * in.k_total ? c - in.k_total : c - 2 * in.k_total;
  }
  if (end > src->size()) bounds("conv rows [" + n2s(first) + ", " + n2s(end) + ") of " + n2s(src->size()));
  for (uint64_t r = first; r < end; ++r) {
    if ((*src)[r].size() <= col) bounds("a conv source row of " + n2s((*src)[r].size()) + " for channel " + n2s(c));
  }
}

}  // namespace

// Past 20 the exact value exceeds x by about 2e-9, far below f32 spacing there, so x is the
// rounded answer. The shortcut also keeps expf from overflowing for large x.
float delta_softplus(float x) { return x > 20.0f ? x : log1pf(expf(x)); }

// Causal filter of one channel: output t uses the K - 1 inputs before row t and row t itself. The
// ring supplies the inputs that came before this span and is left holding the last K - 1 for the
// next call.
void delta_conv_run(const DeltaInputs& in, DeltaConvItem& it) {
  const uint64_t K = in.conv_k;
  // K < 1 is tested first, so K - 1 cannot wrap and the division by K below cannot be by zero.
  if (K < 1 || it.ring.size() != K - 1 || it.out.size() != it.rows) {
    bounds("a conv item with a ring of " + n2s(it.ring.size()) + " and " + n2s(it.out.size()) + " outputs for conv_k " +
           n2s(K) + " and " + n2s(it.rows) + " rows");
  }
  // Dividing the weight count by K proves that (channel + 1) * K weights exist without a product
  // that could wrap.
  if (it.channel >= in.channels || in.conv_w.size() / K <= it.channel) {
    bounds("conv channel " + n2s(it.channel) + " of " + n2s(in.channels));
  }
  conv_rows_check(in, it.first, it.rows, it.channel);
  const float* w = in.conv_w.data() + it.channel * K;
  // Treats the ring and the span's rows as one sequence. With K = 4, indices 0 to 2 are the ring
  // and index 3 is call row it.first.
  auto x = [&](uint64_t j) { return j < K - 1 ? it.ring[j] : conv_source(in, it.first + j - (K - 1), it.channel); };
  for (uint64_t t = 0; t < it.rows; ++t) {
    float acc = 0.0f;
    // The oldest input meets w[0] and the current row meets w[K - 1].
    for (uint64_t i = 0; i < K; ++i) acc = acc + x(t + i) * w[i];
    // This is acc times its sigmoid. For a large negative acc, expf gives infinity and the
    // quotient goes to -0, not NaN.
    it.out[t] = acc / (expf(-acc) + 1.0f);
  }
  // Ascending order makes the in-place shift work, since each read is at or ahead of the slot
  // written. With K = 4 and 2 rows, ring[0] takes the old ring[2], then the two new rows follow.
  for (uint64_t i = 0; i + 1 < K; ++i) it.ring[i] = x(it.rows + i);
}

// Steps one head through the rows of a span in time order. Each row decays the state, reads it
// with the key, writes the corrected value back and reads it with the query. Every row depends on
// the state its predecessor left, so the rows cannot be split across jobs.
void delta_rule_run(const DeltaInputs& in, DeltaRuleItem& it) {
  const uint64_t kd = in.k_dim, vd = in.v_dim, rows = it.rows, h = it.head;
  if (in.ratio == 0 || h >= in.heads) bounds("head " + n2s(h) + " of " + n2s(in.heads));
  // Consecutive value heads share a key head: with a ratio of 2, value heads 4 and 5 both use key
  // head 2.
  const uint64_t kh = h / in.ratio;
  const uint64_t v_total = mul_checked(in.heads, vd, "delta_rule_run");
  if (add_checked(mul_checked(2, in.k_total, "delta_rule_run"), v_total, "delta_rule_run") > in.channels ||
      mul_checked(kh + 1, kd, "delta_rule_run") > in.k_total) {
    bounds("channels " + n2s(in.channels) + " for key head " + n2s(kh) + " and value head " + n2s(h));
  }
  if (it.conv_out.size() != mul_checked(in.channels, rows, "delta_rule_run") ||
      it.state.size() != mul_checked(kd, vd, "delta_rule_run") || it.out.size() != mul_checked(rows, vd, "delta_rule_run")) {
    bounds("a rule item of " + n2s(it.conv_out.size()) + " conv, " + n2s(it.state.size()) + " state and " +
           n2s(it.out.size()) + " output floats");
  }
  // Gate kind 2 has one gate value per head; the others have one per key dimension.
  const uint64_t gw = in.gate_kind == 2 ? 1 : kd;
  const uint64_t gneed = mul_checked(h + 1, gw, "delta_rule_run");
  const uint64_t end = add_checked(it.first, rows, "delta_rule_run");
  if (!in.gate || !in.beta || !in.z || end > in.gate->size() || end > in.beta->size() || end > in.z->size()) {
    bounds("gate, beta or output-gate rows short of row " + n2s(end));
  }
  if (in.dt_bias.size() < gneed || in.a.size() <= h || in.norm_w.size() < vd) bounds("dt_bias, A or norm weight too short");
  // The row checks finish before the first write to the state, so a short row panics with the
  // state untouched. (h + 1) * vd cannot wrap, being at most the v_total checked above.
  for (uint64_t r = it.first; r < end; ++r) {
    if ((*in.gate)[r].size() < gneed || (*in.beta)[r].size() <= h || (*in.z)[r].size() < (h + 1) * vd) {
      bounds("a gate, beta or output-gate row too short at call row " + n2s(r));
    }
  }
  std::vector<float> q(kd), k(kd), g(kd), v(vd), kv(vd);
  const bool vec = gemm_tile::vector_fma();
  const float* o = it.conv_out.data();
  float* S = it.state.data();
  const float A = in.a[h];
  for (uint64_t t = 0; t < rows; ++t) {
    const uint64_t r = it.first + t;
    for (uint64_t i = 0; i < kd; ++i) {
      // conv_out is laid out by channel, then row. With kd = 32, 10 rows, kh = 1, i = 2 and t = 3,
      // the query value is at 34 * 10 + 3 = 343. Keys start k_total channels later and values 2 *
      // k_total later.
      q[i] = o[(kh * kd + i) * rows + t];
      k[i] = o[(in.k_total + kh * kd + i) * rows + t];
    }
    for (uint64_t j = 0; j < vd; ++j) v[j] = o[(2 * in.k_total + h * vd + j) * rows + t];
    l2_normalise(q.data(), kd, in.l2_mode, in.l2_eps);
    l2_normalise(k.data(), kd, in.l2_mode, in.l2_eps);
    // Scaled after normalising, otherwise the normalisation would cancel the factor. The key stays
    // unscaled.
    for (uint64_t i = 0; i < kd; ++i) q[i] = q[i] * in.scale;
    const std::vector<float>& G = (*in.gate)[r];
    if (in.gate_kind == 2) {
      const float x = G[h] + in.dt_bias[h];
      // The decay falls as x grows. With A = 1 and x = 0, softplus is about 0.693 and the gate is
      // 0.5, so half the state survives the row.
      const float gv = expf(delta_softplus(x) * (-A));
      for (uint64_t i = 0; i < kd; ++i) g[i] = gv;
    } else {
      for (uint64_t i = 0; i < kd; ++i) {
        const float x = G[h * kd + i] + in.dt_bias[h * kd + i];
        // Kind 0 uses the softplus decay per key dimension. The remaining kind puts a sigmoid of x
        // * A, between 0 and 1, times the bound in the exponent: a bound of -5 at x = 0 gives
        // exp(-2.5), about 0.08, and the gate cannot fall below exp(-5).
        g[i] = in.gate_kind == 0 ? expf(delta_softplus(x) * (-A))
                                 : expf((1.0f / (expf((-x) * A) + 1.0f)) * in.gate_lower_bound);
      }
    }
    const float eb = expf(-(*in.beta)[r][h]);
    if (vec) {
      decay_and_read_vec(S, g.data(), k.data(), kv.data(), kd, vd);
    } else {
      decay_and_read_scalar(S, g.data(), k.data(), kv.data(), kd, vd);
    }
    const float beta = 1.0f / (eb + 1.0f);
    // v now holds the correction: the gap between the wanted value and what the decayed state
    // returns for this key, scaled by a sigmoid. Reading kv before the decay would measure the gap
    // against the wrong state.
    for (uint64_t j = 0; j < vd; ++j) v[j] = (v[j] - kv[j]) * beta;  // u
    // The write sweep adds into this row, so it.out has to arrive zeroed, as delta_mixer builds
    // it.
    float* out = it.out.data() + t * vd;
    if (vec) {
      update_and_write_vec(S, k.data(), v.data(), q.data(), out, kd, vd);
    } else {
      update_and_write_scalar(S, k.data(), v.data(), q.data(), out, kd, vd);
    }
    // Divides the output by its root mean square. Squares round to f32 and the sum runs in double.
    // For (3, 4) the mean is 12.5 and the factor about 0.283; out_eps goes under the root.
    double ss = 0.0;
    for (uint64_t j = 0; j < vd; ++j) ss += static_cast<double>(out[j] * out[j]);
    const float ms = static_cast<float>(ss / static_cast<double>(vd));
    const float rs = 1.0f / std::sqrt(ms + in.out_eps);
    const float* zr = (*in.z)[r].data() + h * vd;
    // Picks the output gate: z times its sigmoid for kind 2 without the sigmoid flag, otherwise
    // the plain sigmoid.
    const bool silu = in.gate_kind == 2 && !in.sigmoid_out_gate;
    for (uint64_t j = 0; j < vd; ++j) {
      const float y = (out[j] * rs) * in.norm_w[j];
      const float z = zr[j];
      out[j] = silu ? (z / (expf(-z) + 1.0f)) * y : (1.0f / (expf(-z) + 1.0f)) * y;
    }
  }
}

// ---- The mixer ------------------------------------------------------------------

namespace {

uint64_t now_ns() { return static_cast<uint64_t>(fan::monotonic_ns()); }

// Accepts exactly one value per head in bf16 or f32, or a longer F32 run whose surplus is zero.
// For 32 heads, 64 or 128 bytes take the first path; 256 bytes of F32 are 64 values, of which
// entries 32 to 63 must be zero.
base::Result<std::vector<float>> a_log_read(const WeightReader& reader, const std::string& name, uint64_t total) {
  auto bytes = reader.view(name);
  if (!bytes.ok()) return base::error(bytes.take_error());
  const uint64_t len = bytes.value().size();
  // The limits on total come first so that a wrapped 2 * total or 4 * total cannot match a real
  // length.
  if ((total <= UINT64_MAX / 4 && len == 4 * total) || (total <= UINT64_MAX / 2 && len == 2 * total)) {
    return small_tensor_f32(reader, name, total);
  }
  const auto shape = reader.shape(name);
  if (shape && shape->form == ElemForm::F32 && len % 4 == 0 && len / 4 > total) {
    const uint64_t stored = len / 4;
    std::vector<float> v(stored);
    std::memcpy(v.data(), bytes.value().data(), len);
    for (uint64_t i = total; i < stored; ++i) {
      uint32_t bits = 0;
      std::memcpy(&bits, &v[i], 4);
      // Compares bits, so a -0.0 in the padding is refused as well.
      if (bits != 0) {
        return base::error("delta_a_log: " + name + " stores " + n2s(stored) + " values for " + n2s(total) +
                           " heads and entry " + n2s(i) + " is " + f2s(v[i]) +
                           " (the padding past the heads must be exactly 0.0)");
      }
    }
    v.resize(total);
    return v;
  }
  return base::error("small_shape: " + name + " holds " + n2s(len) + " B: not " + n2s(total) +
                     " bf16 / f32 heads, nor an F32 run padded past " + n2s(total));
}

base::Error share_text(const char* tail, const HeadShare& s) {
  return base::error("delta_heads: heads [" + n2s(s.first) + ", " + n2s(s.end) + ") of " + n2s(s.total) + tail);
}

// A request for rows of heads [first, end) of `name`, `per` rows a head.
MatrixRequest share_request(const std::string& name, const ActRows& rows, uint64_t per, uint64_t hidden,
                            const HeadShare& s, bool whole) {
  // With 32 rows a head, heads [4, 8) of 16 ask for 128 rows and carry the group bounds; the whole
  // form asks for 512 and names no group.
  if (whole) return {name, rows, per * s.total, hidden, std::nullopt};
  return {name, rows, per * (s.end - s.first), hidden, GroupPart{per, s.total, s.first, s.end, 1}};
}

ActRows act_rows(const fan::F32Rows& rows) {
  ActRows out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.emplace_back(r);
  return out;
}

}  // namespace

// Projections and small tensors are loaded before the states are touched, so a failed load leaves
// them as they were. The closing output projection runs after the states and positions have
// advanced, so its error does not mean they were left alone.
base::Result<fan::F32Rows> delta_mixer(fan::Fan& fan, const spec::DeltaSpec& spec, const std::string& prefix,
                                       std::vector<DeltaState>& states, std::span<const CallSpan> spans,
                                       const fan::F32Rows& rows, const WeightReader& reader, DeltaTimings& tm,
                                       const HeadShare& share) {
  auto ratio_or = spec::delta_spec_check(spec);
  if (!ratio_or.ok()) return base::error(ratio_or.take_error());
  if (share.end > share.total || share.first > share.end) return share_text("", share);
  if (!share.cut && (share.first != 0 || share.end != share.total)) {
    return share_text(" over an uncut store (only a cut store is shared across ranks)", share);
  }
  if (share.total != spec.v_heads) {
    return base::error("delta_heads: a share of " + n2s(share.total) + " heads for a layer of " + n2s(spec.v_heads));
  }
  const bool qwen = spec.gate_kind == 2;
  if (share.cut && qwen) {
    return base::error(
        "fwd_component_not_built: the Qwen DeltaNet over a cut store (its fused in_proj_qkv has no head-group "
        "layout)");
  }
  std::vector<int64_t> positions;
  positions.reserve(states.size());
  for (const auto& s : states) positions.push_back(s.position);
  if (auto st = call_spans_check(positions, spans, rows.size()); !st.ok()) return base::error(st.take_error());
  // A rank without heads still advances its positions, keeping them in step with the rows
  // consumed, and answers an empty list. This sits after the span check, so the indices have been
  // vetted.
  if (share.first == share.end) {
    for (const CallSpan& s : spans) states[s.text].position += static_cast<uint32_t>(s.rows());
    return fan::F32Rows{};
  }
  // rows[0] is read below to learn the hidden width.
  if (rows.empty()) return fan::F32Rows{};

  // Sizes, each product checked: a geometry past 64 bits is refused before
  // anything is allocated by it.
  const bool whole = share.first == 0 && share.end == share.total;
  const uint64_t H = whole ? spec.v_heads : share.end - share.first;
  // A partial share counts one key head per value head, which makes the ratio 1 for it.
  const uint64_t Hk = whole ? spec.k_heads : H;
  const uint64_t kd = spec.k_head_dim, vd = spec.v_head_dim, K = spec.conv_kernel;
  uint64_t k_total = 0, v_total = 0, C = 0, ring = 0, state = 0, tmp = 0;
  // C counts q, k and v channels. With 4 key and 4 value heads of 32 x 32 and K = 4, k_total and
  // v_total are 128, C is 384, the ring holds 1152 floats and the state 4096.
  if (__builtin_mul_overflow(Hk, kd, &k_total) || __builtin_mul_overflow(H, vd, &v_total) ||
      __builtin_mul_overflow(k_total, 2, &tmp) || __builtin_add_overflow(tmp, v_total, &C) ||
      __builtin_mul_overflow(C, K - 1, &ring) || __builtin_mul_overflow(v_total, kd, &state)) {
    return base::error("delta_spec: a layer of " + n2s(H) + " heads of " + n2s(kd) + " x " + n2s(vd) +
                       " passes 64 bits");
  }
  const uint64_t ratio = H / Hk;
  const uint64_t hidden = rows[0].size();
  for (const auto& r : rows) {
    if (r.size() != hidden) {
      return base::error("delta_rows: a call row of " + n2s(r.size()) + " floats among rows of " + n2s(hidden));
    }
  }
  // Matching sizes here let the dispatches cut ring and state slices by plain offsets later.
  for (const auto& s : states) {
    if (s.conv.size() != ring || s.state.size() != state) return base::error("delta_state: a state of another geometry");
  }

  const uint64_t t_proj = now_ns();
  const uint64_t parts = std::max<uint64_t>(fan.width(fan::wide_hint()), 1);
  const ActRows x = act_rows(rows);
  const std::string mod = prefix + (qwen ? "linear_attn" : "self_attn") + ".";
  DeltaInputs in;
  in.conv_k = K;
  in.k_dim = kd;
  in.v_dim = vd;
  in.k_total = k_total;
  in.ratio = ratio;
  in.channels = C;
  in.heads = H;
  in.l2_mode = spec.l2_eps.form;
  in.l2_eps = spec.l2_eps.eps;
  in.gate_kind = spec.gate_kind;
  in.gate_lower_bound = spec.gate_lower_bound;
  in.out_eps = spec.eps;
  in.sigmoid_out_gate = spec.sigmoid_gate;
  in.scale = 1.0f / std::sqrt(static_cast<float>(kd));
  // DeltaInputs keeps raw pointers to these lists, so they must outlive both dispatches and stay
  // unmodified once pointed at.
  std::vector<fan::F32Rows> proj;
  fan::F32Rows f_b, g_out;
  auto w2 = [](uint64_t a, uint64_t b) { return add_sat(a, b); };
  // Saturates where the sizes above refuse: a byte counter that cannot hold its value should not
  // fail the call.
  auto m2 = [](uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
  };
  if (qwen) {
    // The request order fixes the meaning of proj[0] to proj[3], which is relied on when the
    // inputs are wired up below.
    std::vector<MatrixRequest> req = {{mod + "in_proj_qkv.weight", x, C, hidden, std::nullopt},
                                      {mod + "in_proj_z.weight", x, v_total, hidden, std::nullopt},
                                      {mod + "in_proj_a.weight", x, H, hidden, std::nullopt},
                                      {mod + "in_proj_b.weight", x, H, hidden, std::nullopt}};
    auto out = gemm_mats(fan, false, reader, req, parts);
    if (!out.ok()) return base::error(out.take_error());
    if (out.value().size() != 4) return base::error("gemm_mats: four matrices, four outputs");
    proj = std::move(out).value();
    tm.projections += 4;
    // Counts two bytes a weight over C + H * (vd + 2) rows of hidden width: the fused matrix, the
    // output gate, the decay gate and beta.
    tm.weight_bytes = w2(tm.weight_bytes, m2(m2(w2(m2(w2(vd, 2), H), C), hidden), 2));
  } else {
    // A cut store holds the head groups only, even when one rank takes them all.
    const bool whole_names = whole && !share.cut;
    // Positions matter here too: 0 to 3 are q, k, v and beta, 4 is the first decay-gate factor and
    // 5 the output gate or its first factor. The first factors have no head dimension, so even a
    // partial share asks for them whole.
    std::vector<MatrixRequest> req = {
        share_request(mod + "q_proj.weight", x, kd, hidden, share, whole_names),
        share_request(mod + "k_proj.weight", x, kd, hidden, share, whole_names),
        share_request(mod + "v_proj.weight", x, vd, hidden, share, whole_names),
        share_request(mod + "b_proj.weight", x, 1, hidden, share, whole_names),
        {mod + "f_a_proj.weight", x, kd, hidden, std::nullopt},
        spec.full_rank_gate ? share_request(mod + "g_proj.weight", x, vd, hidden, share, whole_names)
                            : MatrixRequest{mod + "g_a_proj.weight", x, vd, hidden, std::nullopt}};
    auto out = gemm_mats(fan, share.cut, reader, req, parts);
    if (!out.ok()) return base::error(out.take_error());
    if (out.value().size() != 6) return base::error("gemm_mats: six matrices, six outputs");
    proj = std::move(out).value();
    // The second factors multiply outputs of the first pass, so they need a pass of their own.
    std::vector<MatrixRequest> second = {share_request(mod + "f_b_proj.weight", act_rows(proj[4]), kd, kd, share, whole_names)};
    if (!spec.full_rank_gate) second.push_back(share_request(mod + "g_b_proj.weight", act_rows(proj[5]), vd, vd, share, whole_names));
    auto out2 = gemm_mats(fan, share.cut, reader, second, parts);
    if (!out2.ok()) return base::error(out2.take_error());
    if (out2.value().empty()) base::panic("gemm_mats: f_b");
    f_b = std::move(out2.value()[0]);
    if (spec.full_rank_gate) {
      g_out = std::move(proj[5]);
    } else {
      if (out2.value().size() < 2) base::panic("gemm_mats: g_b");
      g_out = std::move(out2.value()[1]);
    }
    tm.projections += second.size() + 6;
    tm.weight_bytes = w2(tm.weight_bytes, spec.full_rank_gate ? m2(m2(v_total, hidden), 2)
                                                              : m2(m2(w2(v_total, hidden), vd), 2));
    // The decay gate's second factor is kd * H by kd; the remaining matrices are hidden wide, with
    // q and k together giving 2 * k_total rows.
    tm.weight_bytes = w2(tm.weight_bytes,
                         m2(w2(m2(m2(kd, H), kd), m2(w2(w2(w2(H, kd), v_total), m2(2, k_total)), hidden)), 2));
  }

  // The small tensors.
  const RowGroupSel sel{share.first, share.end, share.total, share.cut};
  if (qwen) {
    auto cw = small_tensor_f32(reader, mod + "conv1d.weight", m2(K, C));
    if (!cw.ok()) return base::error(cw.take_error());
    in.conv_w = std::move(cw).value();
    auto dt = small_tensor_f32(reader, mod + "dt_bias", H);
    if (!dt.ok()) return base::error(dt.take_error());
    in.dt_bias = std::move(dt).value();
  } else {
    // Appended in q, k, v order so that channel c finds its K weights at c * K, matching
    // conv_source's numbering.
    for (const char* n : {"q_conv1d.weight", "k_conv1d.weight", "v_conv1d.weight"}) {
      const uint64_t per = m2(K, n[0] == 'v' ? vd : kd);
      auto part = tensor_rows_f32(sel, reader, mod + n, per);
      if (!part.ok()) return base::error(part.take_error());
      in.conv_w.insert(in.conv_w.end(), part.value().begin(), part.value().end());
    }
    auto dt = tensor_rows_f32(sel, reader, mod + "dt_bias", kd);
    if (!dt.ok()) return base::error(dt.take_error());
    in.dt_bias = std::move(dt).value();
  }
  auto nw = small_tensor_f32(reader, mod + (qwen ? "norm.weight" : "o_norm.weight"), vd);
  if (!nw.ok()) return base::error(nw.take_error());
  in.norm_w = std::move(nw).value();
  // Read for the layer's full head count even for a partial share, since the length and padding
  // rules apply to the whole tensor; the loop below then keeps this share's heads.
  auto alog = a_log_read(reader, mod + "A_log", share.total);
  if (!alog.ok()) return base::error(alog.take_error());
  // The tensor stores logarithms. Exponentiating here makes A non-negative, which keeps the
  // softplus gates at or below 1.
  for (uint64_t h = share.first; h < share.end; ++h) in.a.push_back(expf(alog.value()[h]));
  if (in.conv_w.size() != m2(K, C)) {
    return base::error("small_shape: the conv weights hold " + n2s(in.conv_w.size()) + " values, not " + n2s(m2(K, C)));
  }
  if (qwen) {
    // A non-null fused list is what steers conv_source and its check away from the three separate
    // lists.
    in.fused = &proj[0];
    in.z = &proj[1];
    in.gate = &proj[2];
    in.beta = &proj[3];
  } else {
    in.q = &proj[0];
    in.k = &proj[1];
    in.v = &proj[2];
    in.beta = &proj[3];
    in.gate = &f_b;
    in.z = &g_out;
  }
  tm.proj_ns += now_ns() - t_proj;

  std::vector<DeltaState*> taken = check_spans(states, spans);

  const uint64_t t_conv = now_ns();
  std::vector<std::vector<float>> conv_out(spans.size());
  std::vector<DeltaConvItem> conv_items;
  for (size_t s = 0; s < spans.size(); ++s) {
    const uint64_t n = spans[s].rows();
    if (n == 0) continue;
    // Sized once before spans into it are taken; resizing it later would leave the items pointing
    // at freed memory.
    conv_out[s].assign(mul_checked(n, C, "delta_mixer"), 0.0f);
    for (uint64_t c = 0; c < C; ++c) {
      // Channel c owns n outputs from c * n and its own K - 1 ring floats, so items of a span can
      // run at the same time.
      conv_items.push_back({std::span<float>(conv_out[s].data() + c * n, n),
                            std::span<float>(taken[s]->conv.data() + c * (K - 1), K - 1), spans[s].first, n, c});
    }
  }
  fan::band_dispatch(fan, conv_items, [&in](uint64_t, DeltaConvItem& it) { delta_conv_run(in, it); });
  tm.conv_ns += now_ns() - t_conv;

  const uint64_t t_rule = now_ns();
  std::vector<DeltaRuleItem> rule_items;
  std::vector<size_t> item_span;
  for (size_t s = 0; s < spans.size(); ++s) {
    const uint64_t n = spans[s].rows();
    if (n == 0) continue;
    for (uint64_t h = 0; h < H; ++h) {
      // Each head gets its own kd * vd block of the state, while conv_out is shared and read. The
      // output starts at zero because the write sweep accumulates into it.
      rule_items.push_back({conv_out[s], std::span<float>(taken[s]->state.data() + h * kd * vd, kd * vd),
                            std::vector<float>(n * vd, 0.0f), spans[s].first, n, h});
      item_span.push_back(s);
    }
  }
  fan::band_dispatch(fan, rule_items, [&in](uint64_t, DeltaRuleItem& it) { delta_rule_run(in, it); });
  tm.rule_ns += now_ns() - t_rule;

  const uint64_t t_out = now_ns();
  fan::F32Rows mixed(rows.size(), fan::F32Row(v_total, 0.0f));
  for (const DeltaRuleItem& it : rule_items) {
    for (uint64_t t = 0; t < it.rows; ++t) {
      // Head 3 with vd = 32 fills columns 96 to 127 of its call row. The head index is local to
      // the share, as is the width of mixed.
      std::copy(it.out.begin() + static_cast<std::ptrdiff_t>(t * vd),
                it.out.begin() + static_cast<std::ptrdiff_t>((t + 1) * vd),
                mixed[it.first + t].begin() + static_cast<std::ptrdiff_t>(it.head * vd));
    }
  }
  for (size_t s = 0; s < spans.size(); ++s) taken[s]->position += static_cast<uint32_t>(spans[s].rows());
  const std::string out_name = mod + (qwen ? "out_proj.weight" : "o_proj.weight");
  base::Result<fan::F32Rows> out = fan::F32Rows{};
  // A cut store is addressed by layer-wide head bounds, although mixed holds this share's columns
  // alone. An uncut store got here with the full head range, so v_total is the matrix's whole
  // input width.
  if (share.cut) {
    out = gemm_group_sum(fan, true, reader, out_name, GroupDesc{vd, 0, share.first, share.end}, hidden,
                         act_rows(mixed), parts);
  } else {
    out = tensor_gemm(fan, reader, out_name, hidden, v_total, act_rows(mixed), parts);
  }
  tm.weight_bytes = w2(tm.weight_bytes, m2(m2(v_total, hidden), 2));
  tm.out_ns += now_ns() - t_out;
  return out;
}

}  // namespace moe_compute::kernels
