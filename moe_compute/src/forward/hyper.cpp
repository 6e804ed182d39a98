/*
 * Converts between the flat row of S residual streams and the single H-wide row a block works on.
 * On the way in, each stream is normalised, a narrow down and up projection of the normalised row
 * gives a sigmoid gate per element, and the gated streams are averaged; a separate projection of
 * the same normalised row gives the injection weights. On the way out, the block's row is added to
 * the streams under those weights. Element k of stream s sits at s * H + k throughout.
 */
#include "moe_compute/src/forward/hyper.hpp"

#include <cmath>

#include "moe_compute/src/forward/row_jobs.hpp"
#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/norms.hpp"

namespace moe_compute::forward {

namespace {
// Stays finite at both ends: for v = -100 expf overflows to infinity and the result is 0.
float sigmoid(float v) { return 1.0f / (expf(-v) + 1.0f); }
}  // namespace

base::Result<HyperRead> hyper_read(kernels::fan::Fan& fan, const spec::HyperSpec& hs, uint64_t H, const std::string& prefix,
                                   bool inject, const Rows& streams, const kernels::WeightReader& reader) {
  const uint64_t S = hs.streams, Rk = hs.lowrank;
  if (S == 0 || Rk == 0) return base::error("hyper_spec: " + n2s(S) + " streams, lowrank " + n2s(Rk));
  const uint64_t W = S * H;
  for (const auto& row : streams) {
    if (row.size() != W) {
      return base::error("hyper_shape: a row holds " + n2s(row.size()) + " floats, " + n2s(S) + " streams x " +
                         n2s(H) + " = " + n2s(W) + " expected");
    }
  }
  HyperRead out;
  // No rows means no weight is read and both results stay empty; a hidden width of 0 is therefore
  // tolerated here but not below.
  if (streams.empty()) return out;
  if (H == 0) base::panic("chunk size must be non-zero");
  auto nw = kernels::small_tensor_f32(reader, prefix + "hc_norm.weight", W);
  if (!nw.ok()) return base::error(nw.take_error());
  const std::vector<float>& w = nw.value();
  const spec::NormSettings ns{0, hs.eps, 1.0f};
  const uint64_t R = streams.size(), parts = fan.width(kernels::fan::wide_hint());
  const float Sf = static_cast<float>(S);
  // Each stream is normalised over its own H values with its own H weights: with H = 4, stream 1
  // uses elements 4 to 7 of both the row and the weight.
  Rows xn = kernels::fan::band_map<kernels::Row>(fan, R, [&](uint64_t r) {
    const auto& x = streams[r];
    kernels::Row y;
    y.reserve(x.size());
    for (uint64_t k = 0; k * H < x.size(); ++k) {
      const uint64_t n = std::min<uint64_t>(H, x.size() - k * H);
      if ((k + 1) * H > w.size()) base::panic("hc_stream_norm: a norm weight shorter than the streams");
      kernels::Row c = kernels::rms_norm_row(ns, std::span<const float>(x).subspan(k * H, n), std::span<const float>(w).subspan(k * H, H));
      y.insert(y.end(), c.begin(), c.end());
    }
    return y;
  });
  auto d = kernels::tensor_gemm(fan, reader, prefix + "input_mix_weight_down.weight", Rk, W, act_rows(xn), parts);
  if (!d.ok()) return base::error(d.take_error());
  Rows u = kernels::fan::band_map<kernels::Row>(fan, R, [&](uint64_t r) {
    kernels::Row o(d.value()[r].size());
    for (size_t i = 0; i < o.size(); ++i) {
      // The projection is divided by the stream count before the activation y * sigmoid(y), which
      // maps 0 to 0.
      const float y = d.value()[r][i] / Sf;
      o[i] = y / (1.0f + expf(-y));
    }
    return o;
  });
  auto g = kernels::tensor_gemm(fan, reader, prefix + "input_mix_weight_up.weight", W, Rk, act_rows(u), parts);
  if (!g.ok()) return base::error(g.take_error());
  out.blocks = kernels::fan::band_map<kernels::Row>(fan, R, [&](uint64_t r) {
    const auto& gr = g.value()[r];
    const auto& xr = xn[r];
    if (gr.size() < W || xr.size() < W) base::panic("hc_block_input: rows shorter than the streams");
    kernels::Row o(H, 0.0f);
    for (uint64_t s = 0; s < S; ++s) {
      // A gate input of 0 halves its element. With S = 2, H = 1, gate inputs 0 and normalised
      // values 2 and 4, the sum is 1 + 2 and the block input is 1.5.
      for (uint64_t k = 0; k < H; ++k) o[k] = sigmoid(gr[s * H + k]) * xr[s * H + k] + o[k];
    }
    for (uint64_t k = 0; k < H; ++k) o[k] = o[k] / Sf;
    return o;
  });
  if (inject) {
    auto e = kernels::tensor_gemm(fan, reader, prefix + "block_inject_weight.weight", S, W, act_rows(xn), parts);
    if (!e.ok()) return base::error(e.take_error());
    out.injections = kernels::fan::band_map<kernels::Row>(fan, R, [&](uint64_t r) {
      kernels::Row o(e.value()[r].size());
      // Twice a sigmoid, so a weight lies between 0 and 2, and a projection of 0 gives 1, which
      // adds the block output unscaled.
      for (size_t i = 0; i < o.size(); ++i) o[i] = (1.0f / (expf(-e.value()[r][i] / Sf) + 1.0f)) * 2.0f;
      return o;
    });
  }
  return out;
}

base::Result<Rows> hyper_write(kernels::fan::Fan& fan, uint64_t S, uint64_t H, const Rows& stream_rows, const Rows& blocks,
                               const Rows& injections) {
  if (stream_rows.size() != blocks.size() || stream_rows.size() != injections.size()) {
    return base::error("hyper_shape: " + n2s(stream_rows.size()) + " stream rows, " + n2s(blocks.size()) +
                       " block rows, " + n2s(injections.size()) + " injections");
  }
  // All rows are checked before the bands start, since the job below indexes them without bounds
  // checks.
  for (size_t i = 0; i < stream_rows.size(); ++i) {
    if (stream_rows[i].size() != S * H || blocks[i].size() != H || injections[i].size() != S) {
      return base::error("hyper_shape: row " + n2s(i) + ": " + n2s(stream_rows[i].size()) + " / " +
                         n2s(blocks[i].size()) + " / " + n2s(injections[i].size()) + " floats, " + n2s(S * H) + " / " +
                         n2s(H) + " / " + n2s(S) + " expected");
    }
  }
  return kernels::fan::band_map<kernels::Row>(fan, stream_rows.size(), [&](uint64_t r) {
    // Works on a copy, so the caller's rows stay unchanged. With S = 2, H = 1, streams [1, 2],
    // block [10] and weights [0.5, 1], the result is [6, 12].
    kernels::Row o = stream_rows[r];
    for (uint64_t s = 0; s < S; ++s) {
      const float w = injections[r][s];
      for (uint64_t k = 0; k < H; ++k) o[s * H + k] = blocks[r][k] * w + o[s * H + k];
    }
    return o;
  });
}

}  // namespace moe_compute::forward
