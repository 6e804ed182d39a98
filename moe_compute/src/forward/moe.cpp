/*
 * Runs one mixture-of-experts layer as a chain of resumable steps. moe_route_step scores rows and
 * passes them to moe_route, which picks experts and answers with the tensors they need. The caller
 * then runs moe_experts, which weights the expert outputs and leads into moe_experts_run for the
 * shared and dense branches. With several ranks a step may stop early with an Exchange answer
 * holding this rank's partial, and moe_exchange_resume continues once every rank's partial is in.
 * MoeLayerState travels through all of this, and its wait field fixes which step may come next.
 */
#include "moe_compute/src/forward/moe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "moe_compute/src/forward/row_jobs.hpp"
#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/norms.hpp"
#include "moe_compute/src/kernels/tensor_view.hpp"
#include "moe_compute/src/spec/fwd_names.hpp"

namespace moe_compute::forward {

namespace {

// Width of the blocks in which a cut model is shared between ranks. The expert count, latent width
// and hidden width must be whole multiples of it on the cut paths; the intermediate width in
// mlp_rows_run may leave a shorter last block.
constexpr uint64_t kBlock = 128;

float sigmoid(float v) { return 1.0f / (1.0f + expf(-v)); }

// Orders higher scores first. NaN compares false with everything, which would break the strict
// weak ordering std::stable_sort depends on, so it stops here instead of yielding an arbitrary
// order.
bool score_before(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) base::panic("router score is NaN: a violated invariant");
  return a > b;
}

// A layout that is not cut by rows counts as a single group, so callers can loop over groups
// without a special case.
uint64_t groups_of(const spec::ExpertLayout& e) { return e.row_cut() ? e.groups : 1; }

// Row r of every row list as one product input.
kernels::ActRows gather(const Rows& rows, const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  // Row p of the result is the row named by pairs[p]. moe_experts relies on this position later to
  // hand output row p back to the same row and slot.
  kernels::ActRows a;
  a.reserve(pairs.size());
  for (const auto& [row, slot] : pairs) a.emplace_back(at_row(rows, row, "experts"));
  return a;
}

}  // namespace

// Picks the k best experts for one row and gives their mixing weights, both in falling score
// order. The sort is stable, so equal scores keep the lower expert id first and ranks with equal
// scores agree on the order. A k above the number of scores is clipped, and an empty score row
// gives an empty result.
base::Result<TopK> router_top_k(std::span<const float> s, uint64_t k, spec::Gating gating, bool renormalize,
                                float route_scale, const std::optional<std::vector<float>>& bias) {
  const uint64_t n = s.size();
  std::vector<float> sel(s.begin(), s.end()), u;
  // Here the bias steers the choice but not the weight. With scores 0 and 1 and biases 0.5 and 0,
  // the sigmoids are 0.5 and 0.731 and the selection scores 1.0 and 0.731, so k = 1 picks expert 0
  // with weight 0.5, the unbiased sigmoid.
  if (gating == spec::Gating::SigmoidBias) {
    u.resize(n);
    for (uint64_t i = 0; i < n; ++i) u[i] = 1.0f / (1.0f + expf(-s[i]));
    if (!bias) return base::error("route: SigmoidBias gating without a router score bias");
    if (bias->size() != n) {
      return base::error("route: the score bias holds " + n2s(bias->size()) + " values for " + n2s(n) + " experts");
    }
    for (uint64_t i = 0; i < n; ++i) sel[i] = u[i] + (*bias)[i];
  }
  std::vector<uint64_t> order(n);
  for (uint64_t i = 0; i < n; ++i) order[i] = i;
  // A lone expert needs no sort, and so its score does not pass through the NaN check of
  // score_before.
  if (n > 1) {
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return score_before(sel[a], sel[b]); });
  }
  const uint64_t K = std::min(n, k);
  TopK t;
  t.ids.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(K));
  t.weights.resize(K);
  if (gating == spec::Gating::Softmax) {
    // Subtracting the largest score keeps the biggest exponential at 1, so expf cannot overflow on
    // large finite scores. The quotient is unchanged because the factor cancels.
    float m = -std::numeric_limits<float>::infinity();
    for (float v : s) {
      if (!std::isnan(v) && v > m) m = v;
    }
    float z = -0.0f;
    // The denominator runs over all experts, not just the chosen ones. Scores 2, 1, 0 with k = 2
    // give z = 1 + 0.368 + 0.135 = 1.503 and weights 0.665 and 0.245; only renormalizing brings
    // them to 0.731 and 0.269, which add up to 1.
    for (float v : s) z = z + expf(v - m);
    for (uint64_t j = 0; j < K; ++j) t.weights[j] = expf(s[t.ids[j]] - m) / z;
  } else if (gating == spec::Gating::Sigmoid) {
    for (uint64_t j = 0; j < K; ++j) t.weights[j] = sigmoid(s[t.ids[j]]);
  } else {
    for (uint64_t j = 0; j < K; ++j) t.weights[j] = u[t.ids[j]];
  }
  if (renormalize && K > 0) {
    // Negative zero is the exact neutral element of float addition: adding -0.0 to it stays -0.0,
    // whereas a start at +0.0 would lose the sign.
    float sum = -0.0f;
    for (float w : t.weights) sum = sum + w;
    // Sigmoids of very negative scores can underflow to zero. The tiny term keeps the divisor
    // above zero, so such weights stay 0 instead of becoming NaN, and it vanishes in rounding for
    // ordinary sums.
    if (gating == spec::Gating::SigmoidBias) sum = sum + 1e-20f;
    for (float& w : t.weights) w = w / sum;
  }
  // Scaling comes after renormalizing, so the renormalized weights add up to about route_scale
  // rather than 1.
  if (!(route_scale == 1.0f) && K > 0) {
    for (float& w : t.weights) w = w * route_scale;
  }
  return t;
}

// FNV-1a over the chosen ids, taking the low four bytes of each id from the lowest up. The order
// of ids within a row matters, so two ranks agree only if they picked the same experts in the same
// slots.
uint32_t route_hash(const std::vector<std::vector<uint64_t>>& ids) {
  uint32_t h = 2166136261u;
  for (const auto& row : ids) {
    for (uint64_t id : row) {
      for (int b = 0; b < 4; ++b) h = (h ^ static_cast<uint32_t>((id >> (8 * b)) & 0xff)) * 16777619u;
    }
    // Closes each row with a marker byte so that row boundaries count: the rows [1], [2] and the
    // single row [1, 2] feed different byte sequences.
    h = (h ^ 0xffu) * 16777619u;
  }
  return h;
}

// The order of the names is a contract: gate_up then down for fused layouts, otherwise w1, w3, w2.
// moe_route indexes them by position, and moe_experts takes the last one as the down matrix. With
// base "b" and expert 3 the separate form gives b.3.w1, b.3.w3, b.3.w2, before a group suffix is
// applied for row-cut layouts.
std::vector<std::string> expert_tensor_names(const spec::ExpertLayout& e, uint64_t x, uint64_t g) {
  std::vector<std::string> names;
  if (e.kind == spec::ExpertLayout::Kind::Fused || e.kind == spec::ExpertLayout::Kind::FusedRows) {
    names = {kernels::expert_name(e.gate_up, x), kernels::expert_name(e.down, x)};
  } else {
    const std::string b = e.base + "." + n2s(x) + ".";
    names = {b + "w1", b + "w3", b + "w2"};
  }
  if (e.row_cut()) {
    for (auto& n : names) n = kernels::group_name(n, g);
  }
  return names;
}

// Whole experts are divided between ranks only when the model is cut and the experts themselves
// are not split into groups. With two or more groups each rank covers all experts and takes a
// share of their groups instead.
std::pair<uint64_t, uint64_t> expert_range(const spec::MoeSpec& moe, bool cut, uint64_t rank, uint64_t ranks) {
  if (cut && groups_of(moe.names.experts) < 2) return block_range(moe.experts, rank, ranks);
  return {0, moe.experts};
}

// Root-mean-square normalization of each row, followed by an element-wise weight; without a tensor
// name the rows come back unchanged. The row [3, 4] has a mean square of 12.5, so its factor is
// about 0.283 and the result is [0.849, 1.131] times the weights.
base::Result<Rows> rows_norm_opt(kernels::fan::Fan& fan, const Rows& rows, const std::optional<std::string>& name,
                                 uint64_t width, const kernels::WeightReader& reader) {
  if (!name) return rows;
  auto w = kernels::small_tensor_f32(reader, *name, width);
  if (!w.ok()) return base::error(w.take_error());
  const std::vector<float>& wv = w.value();
  return kernels::fan::band_map<kernels::Row>(fan, rows.size(), [&](uint64_t r) {
    const auto& x = rows[r];
    float s = -0.0f;
    for (float v : x) s = s + v * v;
    // The small constant inside the root keeps an all-zero row from dividing by zero.
    const float rr = 1.0f / std::sqrt(s / static_cast<float>(x.size()) + 1e-6f);
    // The output takes the shorter of the row and weight lengths, so a short weight tensor
    // shortens the row instead of being read past its end.
    const size_t n = std::min(x.size(), wv.size());
    kernels::Row y(n);
    for (size_t i = 0; i < n; ++i) y[i] = (x[i] * rr) * wv[i];
    return y;
  });
}

namespace {

// The block window of a dimension for this rank.
kernels::GroupPart window_of(bool cut, uint64_t dim, uint64_t rank, uint64_t ranks) {
  // Without a cut the whole dimension is one group, so the same product call serves both cases.
  // With a cut the block count rounds up and the rank takes the blocks block_range gives it, for
  // instance out of 4 blocks when dim is 512.
  if (!cut) return kernels::GroupPart{dim, 1, 0, 1, 1};
  const uint64_t K = (dim + kBlock - 1) / kBlock;
  const auto [u, v] = block_range(K, rank, ranks);
  return kernels::GroupPart{kBlock, K, u, v, 1};
}

base::Result<Rows> tensor_gemm_window(kernels::fan::Fan& fan, bool cut, const kernels::WeightReader& reader, const std::string& name,
                                      const Rows& rows, uint64_t k, kernels::GroupPart window) {
  // A batch of one matrix, so the last result is the only one wanted.
  auto outs = kernels::gemm_mats(fan, cut, reader, {{name, act_rows(rows), 0, k, window}}, fan.width(kernels::fan::wide_hint()));
  if (!outs.ok()) return base::error(outs.take_error());
  if (outs.value().empty()) base::panic("one output per tensor");
  return std::move(outs.value().back());
}

Rows gated(kernels::fan::Fan& fan, const spec::ActSettings& act, const Rows& g, const Rows& u) {
  return kernels::fan::band_map<kernels::Row>(fan, g.size(), [&](uint64_t r) { return kernels::gated_act_rows(act, g[r], at_row(u, r, "act")); });
}

}  // namespace

base::Result<Rows> mlp_rows_run(kernels::fan::Fan& fan, const MoeArgs& a, const spec::ActSettings& act, uint64_t I, uint64_t W,
                                const std::string& gate, const std::string& up, const std::string& down,
                                const Rows& rows) {
  Rows g, u;
  // Empty input takes the other branch even when the model is not cut.
  if (!a.cut && !rows.empty()) {
    auto outs = kernels::gemm_many(fan, a.reader, {{gate, act_rows(rows), I, W, 0, I}, {up, act_rows(rows), I, W, 0, I}}, a.parts);
    if (!outs.ok()) return base::error(outs.take_error());
    if (outs.value().size() < 2) base::panic("gemm_many returns one result per matrix");
    g = std::move(outs.value()[outs.value().size() - 2]);
    u = std::move(outs.value().back());
  } else {
    // Gate and up in one pass over the pool: one batch rather than one
    // product after another on the calling thread.
    auto gu = kernels::gemm_owned_blocks_many(
        fan, a.reader, {kernels::OwnedDesc{gate, a.rank, a.ranks, a.cut}, kernels::OwnedDesc{up, a.rank, a.ranks, a.cut}},
        I, W, act_rows(rows), a.parts);
    if (!gu.ok()) return base::error(gu.take_error());
    if (gu.value().size() < 2) base::panic("gemm_owned_blocks_many returns one result per tensor");
    g = std::move(gu.value()[0]);
    u = std::move(gu.value()[1]);
  }
  Rows h = gated(fan, act, g, u);
  Rows d;
  if (!a.cut) {
    // One group spanning all of I, so this is the plain, complete down product.
    auto o = kernels::gemm_group_sum(fan, false, a.reader, down, kernels::GroupDesc{I, 1, 0, 1}, W, act_rows(h), a.parts);
    if (!o.ok()) return base::error(o.take_error());
    d = std::move(o).value();
  } else {
    const uint64_t K = (I + kBlock - 1) / kBlock;
    const auto [J, Hh] = block_range(K, a.rank, a.ranks);
    if (I % kBlock != 0 && Hh == K && Hh != J) {
      // Width of the full blocks this rank holds before the short one. With K = 3 and J = 1 it is
      // (3 - 1 - 1) * 128 = 128; a rank owning nothing but the short block gets 0.
      const uint64_t M = (K - 1 - J) * kBlock;
      kernels::ActRows head, tail;
      for (const auto& r : h) {
        // Both subspans below need at least M values, and a start past the end of a span is
        // undefined.
        if (r.size() < M) base::panic("mlp_rows_run: an activation row shorter than its blocks");
        head.emplace_back(std::span<const float>(r).subspan(0, M));
        tail.emplace_back(std::span<const float>(r).subspan(M));
      }
      auto p = kernels::gemm_group_sum(fan, true, a.reader, down, kernels::GroupDesc{kBlock, K, J, K - 1}, W, head, a.parts);
      if (!p.ok()) return base::error(p.take_error());
      auto q = kernels::gemm_group_sum(fan, true, a.reader, down, kernels::GroupDesc{I % kBlock, K, K - 1, K}, W, tail, a.parts);
      if (!q.ok()) return base::error(q.take_error());
      d = p.value().empty() ? std::move(q).value() : std::move(p).value();
      if (!p.value().empty() && !q.value().empty()) {
        for (size_t r = 0; r < d.size() && r < q.value().size(); ++r) {
          for (size_t i = 0; i < d[r].size() && i < q.value()[r].size(); ++i) d[r][i] += q.value()[r][i];
        }
      }
    } else {
      auto o = kernels::gemm_group_sum(fan, true, a.reader, down, kernels::GroupDesc{kBlock, K, J, Hh}, W, act_rows(h), a.parts);
      if (!o.ok()) return base::error(o.take_error());
      d = std::move(o).value();
    }
  }
  // When the down product yields no rows, zeros of the expected shape take their place, so the
  // caller can still index by row and the rank adds nothing to the sum over ranks.
  if (d.empty()) d.assign(rows.size(), kernels::Row(W, 0.0f));
  return d;
}

namespace {

// An empty optional means the layer has no shared expert, which differs from an error. The spec
// and the tensor names must agree on its presence, because the names are dereferenced further
// down.
base::Result<std::optional<Rows>> shared_expert_run(kernels::fan::Fan& fan, const MoeArgs& a, const spec::MoeSpec& moe,
                                                    const Rows& rows) {
  const auto& names = moe.names.shared;
  if (moe.shared == spec::kSharedNone) {
    if (names) return base::error("shared_expert: the spec and the names disagree about a shared expert");
    return std::optional<Rows>{};
  }
  if (!names) return base::error("shared_expert: the spec and the names disagree about a shared expert");
  auto sh = mlp_rows_run(fan, a, moe.act, moe.shared_intermediate, moe.hidden, names->gate, names->up, names->down, rows);
  if (!sh.ok()) return base::error(sh.take_error());
  if (moe.shared == spec::kSharedPlain) return std::optional<Rows>(std::move(sh).value());
  if (a.ranks >= 2) return base::error("fwd_component_not_built: a gated shared expert across ranks");
  if (!names->gate_scalar) return base::error("shared_expert: gated, but the names carry no gate_scalar");
  // The gate is a matrix of one row, so each input row yields a single number. Its sigmoid scales
  // the whole output row of the shared expert.
  auto g = kernels::tensor_gemm(fan, a.reader, *names->gate_scalar, 1, moe.hidden, act_rows(rows), a.parts);
  if (!g.ok()) return base::error(g.take_error());
  Rows out = std::move(sh).value();
  for (size_t r = 0; r < out.size(); ++r) {
    const float f = sigmoid(at_row(at_row(g.value(), r, "shared gate"), 0, "shared gate"));
    for (float& v : out[r]) v = v * f;
  }
  return std::optional<Rows>(std::move(out));
}

// Adds only where both sides have values: surplus rows or elements in add are ignored, and into
// never grows.
void add_rows(Rows& into, const Rows& add) {
  for (size_t r = 0; r < into.size() && r < add.size(); ++r) {
    for (size_t i = 0; i < into[r].size() && i < add[r].size(); ++i) into[r][i] = into[r][i] + add[r][i];
  }
}

// Normalizes the routed and the dense output separately, adds them, then normalizes the sum; norms
// without a name are skipped. Normalizing is not linear, so both inputs must be complete sums over
// all ranks. That is why the multi-rank path reaches this only after the Mlp exchange.
base::Result<Rows> mlp_outputs_combine(kernels::fan::Fan& fan, uint64_t n, const spec::MoeNames& names, const Rows& routed,
                                       const std::optional<Rows>& dense, const kernels::WeightReader& reader) {
  auto X = rows_norm_opt(fan, routed, names.post_ff_norm_2, n, reader);
  if (!X.ok()) return base::error(X.take_error());
  Rows S = std::move(X).value();
  if (dense) {
    auto Y = rows_norm_opt(fan, *dense, names.post_ff_norm_1, n, reader);
    if (!Y.ok()) return base::error(Y.take_error());
    add_rows(S, Y.value());
  }
  return rows_norm_opt(fan, S, names.post_ff_norm, n, reader);
}

std::vector<float> flat(const Rows& rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

}  // namespace

// First step of a layer: prepares two separate inputs from the same rows, one for the experts and
// one for the router, and computes scores. It then either routes directly or stops with a Route
// exchange when the scores or latent rows are only this rank's slices.
base::Result<Routed> moe_route_step(kernels::fan::Fan& fan, const MoeArgs& a, const spec::MoeSpec& moe, const Rows& rows) {
  const spec::MoeNames& names = moe.names;
  const bool latent = moe.latent != spec::kNoLatent;
  if (a.ranks >= 2) {
    if (!a.cut) return base::error("fwd_invalid: a session of several ranks over a model that was not cut into group values");
    // Two shapes can run across ranks: no latent path and no shared expert, or a latent path with
    // raw router input, no dense branch, no gated shared expert and no bar on the latent split.
    // Later steps count on this filter when they lay out their partials.
    const bool ok_a = !latent && moe.shared == spec::kSharedNone;
    const bool ok_b = latent && !moe.dense && moe.shared != spec::kSharedGated && moe.router_raw_input && !moe.latent_tp_barred;
    if (!ok_a && !ok_b) {
      return base::error(
          "fwd_component_not_built: the MoE TP slices of a MoE without a latent routed path (Kimi K3 first) are "
          "built for the latent path and for a latent-less MoE with no shared expert (Gemma-4)");
    }
  }
  if (auto st = expert_cut_check(a.ranks, moe, names); !st.ok()) return base::error(st.error());
  const uint64_t H = moe.hidden, E = moe.experts;
  // Input for the experts. The router does not see it: its own input is built below from the
  // untouched rows.
  auto X = rows_norm_opt(fan, rows, names.pre_ff_norm_2, H, a.reader);
  if (!X.ok()) return base::error(X.take_error());
  std::optional<std::vector<float>> scale;
  if (names.router_scale) {
    auto sc = kernels::small_tensor_f32(a.reader, *names.router_scale, H);
    if (!sc.ok()) return base::error(sc.take_error());
    scale = std::move(sc).value();
  }
  // Fixed shrink factor for the normalized router input; a hidden width of 4096 gives 1/64.
  const float k = 1.0f / std::sqrt(static_cast<float>(H));
  Rows rin;
  if (moe.router_raw_input) {
    rin = rows;
  } else {
    // Normalizes each row to unit root mean square, shrinks it by k and, if a scale tensor exists,
    // multiplies element by element. An empty row returns early, since its mean would divide by
    // zero.
    rin = kernels::fan::band_map<kernels::Row>(fan, rows.size(), [&](uint64_t r) {
      const auto& x = rows[r];
      if (x.empty()) return kernels::Row{};
      float s = -0.0f;
      for (float v : x) s = s + v * v;
      const float c = 1.0f / std::sqrt(s / static_cast<float>(x.size()) + 1e-6f);
      if (!scale) {
        kernels::Row y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] * c) * k;
        return y;
      }
      // Only the scaled form reads exactly H elements from both sides, so lengths are checked
      // here; the form above follows the row's own length.
      if (x.size() < H || scale->size() < H) base::panic("router input: a row or scale shorter than the hidden width");
      kernels::Row y(H);
      for (uint64_t i = 0; i < H; ++i) y[i] = ((x[i] * c) * k) * (*scale)[i];
      return y;
    });
  }
  // The router must have a row per expert: a shorter one would leave
  // experts unscored (the product refuses a shape that is not E x H).
  kernels::GroupPart rw{E, 1, 0, 1, 1};
  if (a.cut) {
    // Ranks exchange scores in whole blocks of 128. A remainder would make the widths from
    // route_part_widths larger than the real score rows.
    if (E % kBlock != 0) {
      return base::error("fwd_invalid: the router: " + n2s(E) + " is not a whole number of 128-row groups");
    }
    const uint64_t g = E / kBlock;
    // A listed router is computed in full on every rank, so its scores need no exchange. Otherwise
    // each rank scores only its own blocks of experts; 384 experts make 3 blocks to share.
    const auto [u, v] = moe.router_listed ? std::pair<uint64_t, uint64_t>{0, g} : block_range(g, a.rank, a.ranks);
    rw = kernels::GroupPart{kBlock, g, u, v, 1};
  }
  auto S = tensor_gemm_window(fan, a.cut, a.reader, names.router, rin, H, rw);
  if (!S.ok()) return base::error(S.take_error());
  // The names of the latent tensors are dereferenced on the strength of the spec alone, so a
  // disagreement has to end here.
  if (latent != names.latent_down.has_value()) return base::error("moe: the spec and the names disagree about a latent path");
  std::optional<Rows> lat;
  if (latent) {
    if (a.cut && moe.latent_dim % kBlock != 0) {
      return base::error("fwd_invalid: the latent width: " + n2s(moe.latent_dim) + " is not a whole number of 128-row groups");
    }
    auto l = tensor_gemm_window(fan, a.cut, a.reader, *names.latent_down, X.value(), H,
                                window_of(a.cut, moe.latent_dim, a.rank, a.ranks));
    if (!l.ok()) return base::error(l.take_error());
    lat = std::move(l).value();
  }
  MoeLayerState st;
  st.rows = rows;
  st.x = std::move(X).value();
  // Nothing is missing in these cases: a single rank has everything, and a listed router without a
  // latent path has full scores on each rank. Routing can go on without an exchange.
  if (a.ranks == 1 || (moe.router_listed && !latent)) {
    return moe_route(fan, a, moe, std::move(st), S.value(), std::move(lat));
  }
  // Layout of the partial: for each row the latent slice, then the score slice, with absent parts
  // left out. moe_exchange_resume takes it apart in this order, so both sides must change
  // together.
  std::vector<float> part;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (lat) part.insert(part.end(), lat->at(r).begin(), lat->at(r).end());
    if (!moe.router_listed) part.insert(part.end(), S.value()[r].begin(), S.value()[r].end());
  }
  // Replicated scores stay out of the partial and wait in the state, where the resume step picks
  // them up.
  if (moe.router_listed) st.scores = std::move(S).value();
  st.latent = std::move(lat);
  st.wait = MoeWait::AwaitRoute;
  Routed out{std::move(st), {}};
  out.outcome.kind = MoeOutcome::Kind::Exchange;
  out.outcome.exchange = StepAnswer::exchange(ExchangeKind::Route, a.layer, std::move(part));
  return out;
}

// Turns complete scores into a plan: experts and weights per row, the rows per expert this rank
// must run, and the list of tensors to have ready before moe_experts.
base::Result<Routed> moe_route(kernels::fan::Fan& fan, const MoeArgs& a, const spec::MoeSpec& moe, MoeLayerState st,
                               const Rows& scores, std::optional<Rows> latent) {
  const spec::MoeNames& names = moe.names;
  const uint64_t E = moe.experts;
  std::optional<std::vector<float>> bias;
  if (names.score_bias) {
    auto b = kernels::small_tensor_f32(a.reader, *names.score_bias, E);
    if (!b.ok()) return base::error(b.take_error());
    bias = std::move(b).value();
  }
  // Checked before routing, because a row of another length would leave experts unscored or yield
  // ids beyond E.
  for (const auto& r : scores) {
    if (r.size() != E) return base::error("route: a score row does not hold the " + n2s(E) + " experts");
  }
  auto routes = kernels::fan::band_map<base::Result<TopK>>(fan, scores.size(), [&](uint64_t r) {
    return router_top_k(scores[r], moe.top_k, moe.gating, moe.renormalize, moe.route_scale, bias);
  });
  st.ids.clear();
  st.weights.clear();
  for (auto& r : routes) {
    if (!r.ok()) return base::error(r.take_error());
    st.ids.push_back(std::move(r.value().ids));
    st.weights.push_back(std::move(r.value().weights));
  }
  // Inverts the selection from experts per row to rows per expert, so that each expert runs once
  // over all its rows. The ids [2, 0] and [2, 1] give expert 2 the pairs (0, 0) and (1, 0), expert
  // 0 the pair (0, 1) and expert 1 the pair (1, 1).
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> per(E);
  for (uint64_t r = 0; r < st.ids.size(); ++r) {
    for (uint64_t j = 0; j < st.ids[r].size(); ++j) {
      const uint64_t e = st.ids[r][j];
      if (e >= E) base::panic("route: an expert past the layer's experts");
      per[e].emplace_back(r, j);
    }
  }
  st.kept.clear();
  // Walking the ids upward keeps the list sorted by expert. Experts that no row chose or that this
  // rank does not own are left out, so their tensors are not requested.
  for (uint64_t e = 0; e < E; ++e) {
    if (!per[e].empty() && a.owns(e)) st.kept.push_back({e, std::move(per[e])});
  }
  const spec::ExpertLayout& layout = names.experts;
  const uint64_t G = groups_of(layout);
  if (G == 0) base::panic("route: zero expert groups");
  // With several groups the rank takes a share of them. With one group it always takes that one,
  // as the split then happens between whole experts through a.owns.
  const auto [c, d] = G != 1 ? block_range(G, a.rank, a.ranks) : std::pair<uint64_t, uint64_t>{0, 1};
  // Intermediate width of one group: 2048 over 8 groups gives 256. moe_experts derives the same
  // value, so the ranges requested here match the products computed there.
  const uint64_t C = moe.expert_intermediate / G;
  const uint64_t X = moe.latent != spec::kNoLatent ? moe.latent_dim : moe.hidden;
  const bool fused = layout.kind == spec::ExpertLayout::Kind::Fused || layout.kind == spec::ExpertLayout::Kind::FusedRows;
  Routed out;
  out.outcome.kind = MoeOutcome::Kind::Need;
  for (const ExpertRows& k : st.kept) {
    for (uint64_t g = c; g < d; ++g) {
      const auto n = expert_tensor_names(layout, k.expert, g);
      if (fused) {
        // A fused tensor holds gate and up together, hence twice the group's width; the down
        // tensor produces the full expert output width X.
        out.outcome.need.push_back({n[0], {{0, 2 * C}}});
        out.outcome.need.push_back({n[1], {{0, X}}});
      } else {
        out.outcome.need.push_back({n[0], {{0, C}}});
        out.outcome.need.push_back({n[1], {{0, C}}});
        out.outcome.need.push_back({n[2], {{0, X}}});
      }
    }
  }
  // Hashes the complete selection, not just the experts kept here. Ranks owning different experts
  // therefore still get equal hashes when they routed alike.
  st.route_hash = route_hash(st.ids);
  st.latent = std::move(latent);
  st.wait = MoeWait::AwaitExperts;
  out.state = std::move(st);
  return out;
}

// Runs the kept experts over their rows and mixes the results with the route weights. Work is
// split into units of one expert and one group, executed either as large batches or one by one.
// routed_pairs reports how many row and slot pairs this rank handled.
base::Result<Routed> moe_experts(kernels::fan::Fan& fan, const MoeArgs& a, const spec::MoeSpec& moe, MoeLayerState st, bool batched,
                                 uint64_t& routed_pairs) {
  const spec::MoeNames& names = moe.names;
  const spec::ExpertLayout& layout = names.experts;
  const bool latent = moe.latent != spec::kNoLatent;
  const Rows& src = latent ? *st.latent : st.x;
  if (latent && !st.latent) base::panic("experts: a latent layer without its latent rows");
  const uint64_t W = latent ? moe.latent_dim : moe.hidden;
  const uint64_t G = groups_of(layout);
  const auto [c, d] = G != 1 ? block_range(G, a.rank, a.ranks) : std::pair<uint64_t, uint64_t>{0, 1};
  const uint64_t C = moe.expert_intermediate / G;
  const bool fused = layout.kind == spec::ExpertLayout::Kind::Fused || layout.kind == spec::ExpertLayout::Kind::FusedRows;
  routed_pairs = 0;
  for (const ExpertRows& k : st.kept) routed_pairs += k.pairs.size();
  // The expert field is a position in st.kept, not an expert id; the ex lambda below translates it
  // for messages.
  struct Unit {
    size_t expert;
    uint64_t group;
    std::vector<std::string> names;
  };
  std::vector<Unit> units;
  // Units lie expert by expert with their groups in sequence. The summing further down finds them
  // by i * per_expert + g, so this order must stay.
  for (size_t i = 0; i < st.kept.size(); ++i) {
    for (uint64_t g = c; g < d; ++g) units.push_back({i, g, expert_tensor_names(layout, st.kept[i].expert, g)});
  }
  auto ex = [&](const Unit& u) { return n2s(st.kept[u.expert].expert); };
  // Per unit: its activation rows, then its down rows.
  std::vector<Rows> act(units.size()), partial(units.size());
  auto activate = [&](size_t ui, const Rows& gu, const Rows* up) -> base::Status {
    if (fused) {
      for (const auto& p : gu) {
        // Both halves are cut out at C below, so a row under 2 * C values cannot be split into
        // gate and up.
        if (p.size() < 2 * C) {
          return base::error("expert " + ex(units[ui]) + " gate_up: a row of " + n2s(p.size()) + " values for 2 x " +
                             n2s(C));
        }
      }
      act[ui] = kernels::fan::band_map<kernels::Row>(fan, gu.size(), [&](uint64_t r) {
        // The first C values are the gate half, the rest the up half.
        std::span<const float> p(gu[r]);
        return kernels::gated_act_rows(moe.act, p.subspan(0, C), p.subspan(C));
      });
    } else {
      act[ui] = gated(fan, moe.act, gu, *up);
    }
    return base::ok_status();
  };
  if (batched && !units.empty()) {
    // The batched form bands its matrices; a view that does not band, or a
    // first tensor the reader cannot answer, takes the per-unit form.
    auto m = a.reader.matrix(units[0].names[0]);
    if (!m.ok()) {
      batched = false;
    } else {
      auto op = kernels::cell_view_read(m.value());
      // Only the first tensor of the first unit is probed, and its form decides for all units.
      batched = op.ok() && op.value().form != kernels::ViewForm::Cells && op.value().form != kernels::ViewForm::Groups;
    }
  }
  if (batched && !units.empty()) {
    // Fused units add one entry and the others two, so the results sit at ui or at 2 * ui and 2 *
    // ui + 1. Adding an entry here means changing that indexing as well.
    std::vector<kernels::WholeEntry> first;
    for (const Unit& u : units) {
      const kernels::ActRows in = gather(src, st.kept[u.expert].pairs);
      if (fused) {
        first.push_back({u.names[0], in, 2 * C, W});
      } else {
        first.push_back({u.names[0], in, C, W});
        first.push_back({u.names[1], in, C, W});
      }
    }
    auto o = kernels::gemm_many_views(fan, a.reader, first, a.parts);
    if (!o.ok()) return base::error("experts gate/up: " + o.take_error());
    for (size_t ui = 0; ui < units.size(); ++ui) {
      base::Status st2 = fused ? activate(ui, o.value()[ui], nullptr)
                               : activate(ui, o.value()[2 * ui], &o.value()[2 * ui + 1]);
      if (!st2.ok()) return base::error(st2.error());
    }
    // The down products form a second batch, because their inputs are the activations computed
    // from the first one.
    std::vector<kernels::WholeEntry> downs;
    for (size_t ui = 0; ui < units.size(); ++ui) downs.push_back({units[ui].names.back(), act_rows(act[ui]), W, C});
    auto dn = kernels::gemm_many_views(fan, a.reader, downs, a.parts);
    if (!dn.ok()) return base::error("experts down: " + dn.take_error());
    for (size_t ui = 0; ui < units.size(); ++ui) partial[ui] = std::move(dn.value()[ui]);
  } else {
    // The same gate, activation and down sequence, finished for one unit before the next starts.
    // Errors can therefore name the expert and the tensor concerned.
    for (size_t ui = 0; ui < units.size(); ++ui) {
      const Unit& u = units[ui];
      const kernels::ActRows in = gather(src, st.kept[u.expert].pairs);
      if (fused) {
        auto gu = kernels::tensor_gemm(fan, a.reader, u.names[0], 2 * C, W, in, a.parts);
        if (!gu.ok()) return base::error("expert " + ex(u) + " gate_up: " + gu.take_error());
        if (auto s2 = activate(ui, gu.value(), nullptr); !s2.ok()) return base::error(s2.error());
      } else {
        auto g1 = kernels::tensor_gemm(fan, a.reader, u.names[0], C, W, in, a.parts);
        if (!g1.ok()) return base::error("expert " + ex(u) + " w1: " + g1.take_error());
        auto g3 = kernels::tensor_gemm(fan, a.reader, u.names[1], C, W, in, a.parts);
        if (!g3.ok()) return base::error("expert " + ex(u) + " w3: " + g3.take_error());
        if (auto s2 = activate(ui, g1.value(), &g3.value()); !s2.ok()) return base::error(s2.error());
      }
      auto dn = kernels::tensor_gemm(fan, a.reader, u.names.back(), W, C, act_rows(act[ui]), a.parts);
      if (!dn.ok()) return base::error("expert " + ex(u) + " down: " + dn.take_error());
      partial[ui] = std::move(dn).value();
    }
  }
  // Sum each expert's group partials in group order.
  const uint64_t per_expert = d - c;
  std::vector<Rows> expert_out(st.kept.size());
  for (size_t i = 0; i < st.kept.size(); ++i) {
    Rows sum = std::move(partial[i * per_expert]);
    for (uint64_t g = 1; g < per_expert; ++g) add_rows(sum, partial[i * per_expert + g]);
    expert_out[i] = std::move(sum);
  }
  std::optional<std::vector<float>> pscale;
  // One factor per expert, looked up below by expert id rather than by slot.
  if (names.per_expert_scale) {
    auto p = kernels::small_tensor_f32(a.reader, *names.per_expert_scale, moe.experts);
    if (!p.ok()) return base::error(p.take_error());
    pscale = std::move(p).value();
  }
  // Per row and slot: the output row of the slot's expert, when this rank
  // holds it.
  const uint64_t R = st.ids.size();
  // The entries point into expert_out, which must not be resized or moved from until the mixing
  // below is done. A null entry marks a slot whose expert lives on another rank.
  std::vector<std::vector<const kernels::Row*>> slot_rows(R);
  for (uint64_t r = 0; r < R; ++r) slot_rows[r].assign(st.ids[r].size(), nullptr);
  for (size_t i = 0; i < st.kept.size(); ++i) {
    for (size_t p = 0; p < st.kept[i].pairs.size(); ++p) {
      const auto [row, slot] = st.kept[i].pairs[p];
      slot_rows.at(row).at(slot) = &at_row(expert_out[i], p, "experts");
    }
  }
  // Adds up each row in slot order, so the rounding does not depend on the order in which the
  // experts ran. Slots held elsewhere are skipped, which makes the row a partial sum when whole
  // experts are divided between ranks. A row with nothing here stays zero.
  Rows Y = kernels::fan::band_map<kernels::Row>(fan, R, [&](uint64_t r) {
    kernels::Row out(W, 0.0f);
    for (size_t j = 0; j < slot_rows[r].size(); ++j) {
      const kernels::Row* o = slot_rows[r][j];
      if (!o) continue;
      float w = st.weights[r][j];
      if (pscale) w = w * at_row(*pscale, st.ids[r][j], "per-expert scale");
      if (o->size() < W) base::panic("experts: an expert row shorter than its width");
      for (uint64_t k = 0; k < W; ++k) out[k] = out[k] + (*o)[k] * w;
    }
    return out;
  });
  // The latent norm that follows is not linear and needs the full sum of all experts, so the ranks
  // must add their partials first. Without a latent path the partials can wait for the Mlp
  // exchange.
  if (latent && a.ranks > 1) {
    st.wait = MoeWait::AwaitLatent;
    Routed out{std::move(st), {}};
    out.outcome.kind = MoeOutcome::Kind::Exchange;
    out.outcome.exchange = StepAnswer::exchange(ExchangeKind::Latent, a.layer, flat(Y));
    return out;
  }
  return moe_experts_run(fan, a, moe, std::move(st), std::move(Y));
}

// Finishes the layer from the mixed expert rows. On the latent path these rows must already be
// summed over ranks; on the other path they may still be partial. A single rank gets the final
// rows back, several ranks get an Mlp exchange.
base::Result<Routed> moe_experts_run(kernels::fan::Fan& fan, const MoeArgs& a, const spec::MoeSpec& moe, MoeLayerState st,
                                     Rows routed) {
  const spec::MoeNames& names = moe.names;
  const bool latent = moe.latent != spec::kNoLatent;
  if (latent != names.latent_up.has_value()) return base::error("moe: the spec and the names disagree about a latent path");
  Routed out;
  out.outcome.kind = MoeOutcome::Kind::Rows;
  if (latent) {
    // The latent value is a set of flags once it differs from kNoLatent, and its lowest bit asks
    // for the norm.
    if (moe.latent & 1) {
      if (!names.latent_norm) return base::error("moe: latent_moe_use_norm, but the names carry no routed_expert_norm");
      auto w = kernels::small_tensor_f32(a.reader, *names.latent_norm, moe.latent_dim);
      if (!w.ok()) return base::error(w.take_error());
      const spec::NormSettings ns{0, moe.latent_eps, 0.0f};
      routed = kernels::fan::band_map<kernels::Row>(fan, routed.size(), [&](uint64_t r) { return kernels::rms_norm_row(ns, routed[r], w.value()); });
    }
    // The window offset below counts in whole blocks of 128, so the hidden width must divide
    // evenly.
    if (a.cut && moe.hidden % kBlock != 0) {
      return base::error("fwd_invalid: the block width: " + n2s(moe.hidden) + " is not a whole number of 128-row groups");
    }
    const kernels::GroupPart win = window_of(a.cut, moe.hidden, a.rank, a.ranks);
    auto up = tensor_gemm_window(fan, a.cut, a.reader, *names.latent_up, routed, moe.latent_dim, win);
    if (!up.ok()) return base::error(up.take_error());
    // The shared expert reads the normalized hidden rows in st.x, not the latent ones.
    auto sh = shared_expert_run(fan, a, moe, st.x);
    if (!sh.ok()) return base::error(sh.take_error());
    if (a.ranks == 1) {
      Rows o = std::move(up).value();
      if (sh.value()) add_rows(o, *sh.value());
      out.outcome.rows = std::move(o);
      out.state = std::move(st);
      return out;
    }
    std::vector<float> part;
    for (size_t r = 0; r < up.value().size(); ++r) {
      // Starts from a full-width row: this rank's partial of the shared expert, or zeros. The up
      // projection covers only the rank's own window, so it is added at that offset; a window
      // starting at block 2 begins at position 256. Summed over ranks, the windows fill the whole
      // row.
      kernels::Row base = sh.value() ? sh.value()->at(r) : kernels::Row(moe.hidden, 0.0f);
      const uint64_t off = win.g0 * kBlock;
      for (size_t j = 0; j < up.value()[r].size(); ++j) {
        if (off + j >= base.size()) base::panic("mlp_part_collect: a position past the row");
        base[off + j] += up.value()[r][j];
      }
      part.insert(part.end(), base.begin(), base.end());
    }
    // Carries the hash as raw bits inside the float payload. A numeric conversion would round most
    // values above 2^24, and the comparison in moe_exchange_resume would fail without cause.
    float hw;
    const uint32_t h = st.route_hash;
    std::memcpy(&hw, &h, 4);
    part.push_back(hw);
    st.wait = MoeWait::AwaitMlp;
    out.outcome.kind = MoeOutcome::Kind::Exchange;
    out.outcome.exchange = StepAnswer::exchange(ExchangeKind::Mlp, a.layer, std::move(part));
    out.state = std::move(st);
    return out;
  }
  auto sh = shared_expert_run(fan, a, moe, st.x);
  if (!sh.ok()) return base::error(sh.take_error());
  if (sh.value()) add_rows(routed, *sh.value());
  std::optional<Rows> dense;
  if (moe.dense) {
    // The dense branch starts from the layer's original rows with a norm of its own, not from the
    // rows the experts saw.
    auto x = rows_norm_opt(fan, st.rows, names.pre_ff_norm, moe.hidden, a.reader);
    if (!x.ok()) return base::error(x.take_error());
    if (!names.dense_gate || !names.dense_up || !names.dense_down) {
      return base::error("dense_branch: the layer names carry no dense gate / up / down");
    }
    auto dn = mlp_rows_run(fan, a, moe.act, *moe.dense, moe.hidden, *names.dense_gate, *names.dense_up,
                           *names.dense_down, x.value());
    if (!dn.ok()) return base::error(dn.take_error());
    dense = std::move(dn).value();
  }
  if (a.ranks == 1) {
    auto o = mlp_outputs_combine(fan, moe.hidden, names, routed, dense, a.reader);
    if (!o.ok()) return base::error(o.take_error());
    out.outcome.rows = std::move(o).value();
    out.state = std::move(st);
    return out;
  }
  // Per row the dense values come first, then the routed ones, with the hash as the last float.
  // The post norms are left until the ranks' partials have been summed.
  std::vector<float> part;
  for (size_t r = 0; r < routed.size(); ++r) {
    if (dense) part.insert(part.end(), dense->at(r).begin(), dense->at(r).end());
    part.insert(part.end(), routed[r].begin(), routed[r].end());
  }
  float hw;
  const uint32_t h = st.route_hash;
  std::memcpy(&hw, &h, 4);
  part.push_back(hw);
  st.wait = MoeWait::AwaitMlp;
  out.outcome.kind = MoeOutcome::Kind::Exchange;
  out.outcome.exchange = StepAnswer::exchange(ExchangeKind::Mlp, a.layer, std::move(part));
  out.state = std::move(st);
  return out;
}

}  // namespace moe_compute::forward

namespace moe_compute::forward {

// Gives the latent and score widths that rank u of n contributes per row, so a receiver can split
// another rank's partial. Block borders lie at u * g / n rounded down: 5 blocks over 2 ranks give
// 2 and 3 blocks, or 256 and 384 values. A width is 0 when that part is not exchanged.
std::pair<uint64_t, uint64_t> route_part_widths(const spec::MoeSpec& moe, uint64_t u, uint64_t n) {
  const uint64_t GL = moe.latent != spec::kNoLatent ? (moe.latent_dim + kBlock - 1) / kBlock : 0;
  const uint64_t GE = moe.router_listed ? 0 : (moe.experts + kBlock - 1) / kBlock;
  auto share = [&](uint64_t g) { return ((u + 1) * g / n - u * g / n) * kBlock; };
  return {share(GL), share(GE)};
}

namespace {

std::string hex8(uint32_t v) {
  // Eight digits and the terminating null.
  char b[9];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// The element-wise sum over ranks of values [from, from + count) of each
// row of `width` values, in rank order.
Rows parts_slice_sum(const std::vector<std::vector<float>>& parts, uint64_t rows, uint64_t width, uint64_t from,
                     uint64_t count) {
  Rows out(rows, kernels::Row(count, 0.0f));
  for (uint64_t r = 0; r < rows; ++r) {
    for (size_t u = 0; u < parts.size(); ++u) {
      // Rows lie one after another in a partial. With width 4 and from 2, row 1 starts at position
      // 6.
      const float* src = parts[u].data() + r * width + from;
      // The first rank's value is copied rather than added to the zero fill, which would turn -0.0
      // into +0.0.
      for (uint64_t i = 0; i < count; ++i) out[r][i] = u == 0 ? src[i] : out[r][i] + src[i];
    }
  }
  return out;
}

}  // namespace

// Takes up a layer again after an exchange. The state's wait value selects the step, and the
// answer must match it in kind, layer and number of partials before any of the data is used.
base::Result<Routed> moe_exchange_resume(kernels::fan::Fan& fan, const MoeArgs& a, const spec::MoeSpec& moe, MoeLayerState st,
                                         ExchangeKind kind, uint64_t layer,
                                         const std::vector<std::vector<float>>& parts) {
  const uint64_t n = a.ranks;
  if (parts.size() != n) {
    return base::error("fwd_invalid: " + n2s(parts.size()) + " partials for a session of " + n2s(n) + " ranks");
  }
  const uint64_t R = st.x.size(), H = moe.hidden;
  const bool latent = moe.latent != spec::kNoLatent;
  auto mismatch = [&]() {
    return base::error("fwd_order: the exchange " + exchange_kind_text(kind, layer) + " answered to layer " + n2s(layer) +
                       " waiting in " + moe_wait_name(st.wait));
  };
  if (layer != a.layer) return mismatch();
  switch (st.wait) {
    case MoeWait::AwaitRoute: {
      if (kind != ExchangeKind::Route) return mismatch();
      const bool replicated = moe.router_listed;
      // Scores are stored in the state exactly when the router is listed, so any other combination
      // means the state does not belong to this point of the sequence.
      if (replicated != st.scores.has_value()) {
        return base::error("fwd_order: layer " + n2s(layer) + ": the route resume of a " +
                           (replicated ? "replicated" : "cut") + " router has " +
                           (st.scores ? "its own" : "no") + " scores");
      }
      Rows lat(latent ? R : 0), scores(replicated ? 0 : R);
      for (uint64_t u = 0; u < n; ++u) {
        const auto [v, w] = route_part_widths(moe, u, n);
        // The size is checked before the pointer walk below, which has no bounds of its own.
        if (parts[u].size() != R * (v + w)) {
          return base::error("fwd_invalid: rank " + n2s(u) + "'s route partial holds " + n2s(parts[u].size()) +
                             " floats, expected " + n2s(R) + " rows x (" + n2s(v) + " + " + n2s(w) + ")");
        }
        for (uint64_t r = 0; r < R; ++r) {
          const float* row = parts[u].data() + r * (v + w);
          // Appending the slices in rank order restores the full rows, since higher ranks hold
          // later blocks. Scores thus line up with expert ids again.
          if (latent) lat[r].insert(lat[r].end(), row, row + v);
          if (!replicated) scores[r].insert(scores[r].end(), row + v, row + v + w);
        }
      }
      const Rows own = replicated ? std::move(*st.scores) : Rows{};
      std::optional<Rows> l;
      if (latent) l = std::move(lat);
      // The stored latent slice is dropped because the gathered full rows replace it; the scores
      // were already moved out above.
      st.latent.reset();
      st.scores.reset();
      return moe_route(fan, a, moe, std::move(st), replicated ? own : scores, std::move(l));
    }
    case MoeWait::AwaitLatent: {
      if (kind != ExchangeKind::Latent) return mismatch();
      const uint64_t W = latent ? moe.latent_dim : H;
      for (const auto& p : parts) {
        if (p.size() != R * W) {
          return base::error("fwd_invalid: a latent partial does not hold " + n2s(R) + " rows x " + n2s(W));
        }
      }
      // Each rank ran only part of the experts or groups, so the full latent output is the
      // element-wise sum.
      Rows Y = parts_slice_sum(parts, R, W, 0, W);
      return moe_experts_run(fan, a, moe, std::move(st), std::move(Y));
    }
    case MoeWait::AwaitMlp: {
      if (kind != ExchangeKind::Mlp) return mismatch();
      // Two row sets per partial only for a layer with a dense branch and no latent path, matching
      // what moe_experts_run packed.
      const uint64_t K = (!latent && moe.dense) ? 2 : 1;
      for (uint64_t u = 0; u < n; ++u) {
        if (parts[u].size() != R * H * K + 1) {
          return base::error("fwd_invalid: rank " + n2s(u) + "'s mlp partial holds " + n2s(parts[u].size()) +
                             " floats, expected " + n2s(R) + " rows x " + n2s(H * K) + " + the route hash");
        }
      }
      // All hashes are compared before anything is summed. Partials from ranks that chose
      // different experts would add up without any visible error but give a wrong output.
      for (uint64_t u = 0; u < n; ++u) {
        uint32_t h;
        std::memcpy(&h, &parts[u].back(), 4);
        if (h != st.route_hash) {
          return base::error("fwd_exchange: rank " + n2s(u) + " selected different experts than rank " + n2s(a.rank) +
                             " for layer " + n2s(layer) + " (route hash " + hex8(h) + " vs " + hex8(st.route_hash) +
                             ")");
        }
      }
      Routed out;
      out.outcome.kind = MoeOutcome::Kind::Rows;
      if (K == 2) {
        // Reads each row of 2 * H values in the packed order: dense from position 0, routed from
        // position H.
        const Rows dense = parts_slice_sum(parts, R, 2 * H, 0, H);
        const Rows routed = parts_slice_sum(parts, R, 2 * H, H, H);
        auto o = mlp_outputs_combine(fan, H, moe.names, routed, dense, a.reader);
        if (!o.ok()) return base::error(o.take_error());
        out.outcome.rows = std::move(o).value();
      } else {
        Rows summed = parts_slice_sum(parts, R, H, 0, H);
        // The latent path is complete after the sum and takes no post norms, just as in the
        // single-rank case.
        if (latent) {
          out.outcome.rows = std::move(summed);
        } else {
          auto o = mlp_outputs_combine(fan, H, moe.names, summed, std::nullopt, a.reader);
          if (!o.ok()) return base::error(o.take_error());
          out.outcome.rows = std::move(o).value();
        }
      }
      // Puts the state back to the first wait point once the layer's rows are done.
      st.wait = MoeWait::AwaitRoute;
      out.state = std::move(st);
      return out;
    }
    // This state waits for tensors, not for other ranks. It is continued through moe_experts, so
    // an exchange answer arriving here is out of order.
    case MoeWait::AwaitExperts:
      break;
  }
  return mismatch();
}

}  // namespace moe_compute::forward
