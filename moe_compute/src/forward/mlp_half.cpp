/*
 * Adds the mixer's rows to the stream, runs the layer's dense MLP or MoE on the result, and closes
 * the layer in layer_tail. The work can stop midway: residual rows are parked in s.pending for an
 * exchange between ranks, or in s.awaiting_experts until fwd_experts_step takes them back. They
 * have to travel with the parked state because s.stream_rows keeps the layer's input until the
 * tail replaces it. moe_outcome_step is the common junction, entered after routing and again after
 * the experts, and it decides whether to park or to finish.
 */
#include "moe_compute/src/forward/exchange.hpp"
#include "moe_compute/src/forward/mlp_half.hpp"

#include <algorithm>
#include <cmath>

#include "moe_compute/src/forward/hyper.hpp"
#include "moe_compute/src/forward/row_jobs.hpp"
#include "moe_compute/src/kernels/attn_prep.hpp"
#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/norms.hpp"
#include "moe_compute/src/spec/fwd_names.hpp"

namespace moe_compute::forward {

namespace {

// The sum is as long as the shorter row, so an empty operand gives an empty row, not a copy of the
// other one.
kernels::Row add_short(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  kernels::Row o(n);
  for (size_t i = 0; i < n; ++i) o[i] = b[i] + a[i];
  return o;
}

// The tanh approximation of GELU, g/2 * (1 + tanh(sqrt(2/pi) * (g + 0.044715 g^3))); an input of 1
// gives about 0.841. Regrouping the float operations can change the last bits of the result.
float gelu_tanh(float g) {
  return (g * 0.5f) * (std::tanh((((g * 0.044715f) * g) * g + g) * 0.7978846f) + 1.0f);
}

}  // namespace

// The route step and the experts step both build their arguments here, so they agree on this
// rank's expert range [e0, e1).
MoeArgs moe_args(const SessionState& s, const spec::MoeSpec& moe, uint64_t layer, const kernels::WeightReader& reader, uint64_t parts) {
  const auto [e0, e1] = expert_range(moe, s.spec->tp_cut, s.rank, s.size);
  return MoeArgs{reader, e0, e1, s.rank, s.size, layer, parts, s.spec->tp_cut};
}

// Ends in one of three answers: done, a need list, or an exchange. Outside the hyper path the
// mixer may bring fewer rows than the stream, but never more.
base::Result<StepAnswer> layer_mlp_step(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, Rows mixer,
                                        const kernels::WeightReader& reader) {
  // The extra shared pointer keeps the spec alive for the whole step, since the references below
  // point into it.
  std::shared_ptr<const spec::FwdSpec> hold = s.spec;
  const spec::FwdSpec& spec = *hold;
  const spec::LayerSpec& ls = spec.layers.at(layer);
  const uint64_t H = spec.hidden, parts = fan.width(kernels::fan::wide_hint());
  bool block_start = false;
  if (spec.attn_res_block) {
    if (*spec.attn_res_block == 0) base::panic("attention residuals: a block size of 0");
    // With a block size of 4, layers 0, 4 and 8 start a block.
    block_start = layer % *spec.attn_res_block == 0;
  }
  const uint64_t t0 = now_ns();
  const std::string stem = spec::layer_stem(spec.prefix, layer);
  const uint64_t R = s.stream_rows.size();
  if (spec.hyper) {
    const auto* moe = std::get_if<spec::MoeSpec>(&ls.mlp);
    if (!moe) return base::error("fwd_component_not_built: a hyper residual over a dense MLP");
    // The injections left by the previous read belong to this write and are used once. The
    // explicit clear is there because a moved-from vector has no guaranteed content.
    Rows inj = std::move(s.injections);
    s.injections.clear();
    auto streams = hyper_write(fan, spec.hyper->streams, H, s.stream_rows, mixer, inj);
    if (!streams.ok()) return base::error(streams.take_error());
    auto read = hyper_read(fan, *spec.hyper, H, spec::layer_tensor_name(spec.prefix, layer, "mlp_hyper_connection."), true,
                           streams.value(), reader);
    if (!read.ok()) return base::error(read.take_error());
    auto routed = moe_route_step(fan, moe_args(s, *moe, layer, reader, parts), *moe, read.value().blocks);
    if (!routed.ok()) return base::error(routed.take_error());
    // Saved for the write of the MoE output in moe_outcome_step, which may happen in a later call
    // if the layer parks first.
    s.injections = std::move(read.value().injections);
    timing_add(s.stage_times, "moe: route", now_ns() - t0);
    return moe_outcome_step(fan, s, layer, std::move(streams).value(), std::move(routed).value(), reader);
  }
  auto pw = kernels::small_tensor_f32(reader, stem + "post_attention_layernorm.weight", H);
  if (!pw.ok()) return base::error(pw.take_error());
  if (mixer.size() > R) base::panic("mlp half: more mixer rows than stream rows");
  Rows h;
  if (ls.sandwich) {
    // In the sandwich layout the post-attention norm applies to the mixer's output before the
    // residual is added. In the other layout the same weight normalises the feed-forward input
    // instead.
    h = rows_once(fan, R, H, [&](uint64_t r) {
      const kernels::Row n = r < mixer.size() ? kernels::rms_norm_row(ls.norm, mixer[r], pw.value()) : kernels::Row{};
      return add_short(n, s.stream_rows[r]);
    });
  } else {
    // The first layer of a block drops the stream row and starts from the mixer's row alone.
    // Elsewhere a row the mixer did not supply passes the stream row through unchanged.
    h = rows_once(fan, R, H, [&](uint64_t r) {
      if (r >= mixer.size()) return block_start ? kernels::Row{} : s.stream_rows[r];
      return block_start ? mixer[r] : add_short(mixer[r], s.stream_rows[r]);
    });
  }
  Rows x0;
  if (spec.attn_res_block) {
    auto nw = kernels::small_tensor_f32(reader, stem + "mlp_res_norm.weight", H);
    if (!nw.ok()) return base::error(nw.take_error());
    auto qw = kernels::small_tensor_f32(reader, stem + "mlp_res_proj.weight", H);
    if (!qw.ok()) return base::error(qw.take_error());
    // Depth attention changes only what feeds the MLP. The residual carried to the end of the
    // layer is still h.
    x0 = rows_once(fan, R, H, [&](uint64_t r) {
      return kernels::norm_project_rows(ls.norm, h[r], at_row(s.block_history, r, "depth attention"), nw.value(), qw.value());
    });
  }
  const Rows& x0r = spec.attn_res_block ? x0 : h;
  if (const auto* moe = std::get_if<spec::MoeSpec>(&ls.mlp)) {
    Rows X;
    // The rows are normalised here only if all three conditions hold; in every other case the
    // route step receives h without a norm from this function.
    if (!ls.sandwich && moe->router_raw_input && !moe->names.pre_ff_norm_2) {
      X = rows_once(fan, R, H, [&](uint64_t r) { return kernels::rms_norm_row(ls.norm, x0r[r], pw.value()); });
    } else {
      X = h;
    }
    auto routed = moe_route_step(fan, moe_args(s, *moe, layer, reader, parts), *moe, X);
    if (!routed.ok()) return base::error(routed.take_error());
    timing_add(s.stage_times, "moe: route", now_ns() - t0);
    return moe_outcome_step(fan, s, layer, std::move(h), std::move(routed).value(), reader);
  }
  const spec::DenseMlp& dm = std::get<spec::DenseMlp>(ls.mlp);
  Rows X;
  if (ls.sandwich) {
    auto fw = kernels::small_tensor_f32(reader, stem + "pre_feedforward_layernorm.weight", H);
    if (!fw.ok()) return base::error(fw.take_error());
    X = rows_once(fan, R, H, [&](uint64_t r) { return kernels::rms_norm_row(ls.norm, h[r], fw.value()); });
  } else {
    X = rows_once(fan, R, H, [&](uint64_t r) { return kernels::rms_norm_row(ls.norm, x0r[r], pw.value()); });
  }
  const spec::TpCut gc = spec::tp_tensor_rows(spec, layer, "mlp.gate_proj.weight", s.rank, s.size);
  const spec::TpCut uc = spec::tp_tensor_rows(spec, layer, "mlp.up_proj.weight", s.rank, s.size);
  const spec::TpCut dc = spec::tp_tensor_rows(spec, layer, "mlp.down_proj.weight", s.rank, s.size);
  // All three tensors are checked before any product runs, so the group parts built from these
  // cuts are usable below.
  for (const auto& [c, tail] : {std::pair{gc, "mlp.gate_proj.weight"}, std::pair{uc, "mlp.up_proj.weight"},
                                std::pair{dc, "mlp.down_proj.weight"}}) {
    if (c.axis == 2) return base::error("fwd_invalid: layer " + n2s(layer) + ": " + tail + " has no cut");
  }
  const uint64_t I = dm.intermediate;
  Rows d;
  if (spec.tp_cut) {
    // Cut into 128-row blocks, the last one partial when I is not a multiple
    // of 128: the blocks run as owned-block products.
    auto o = mlp_rows_run(fan, MoeArgs{reader, 0, 0, s.rank, s.size, layer, parts, true}, dm.act, I, H,
                          stem + "mlp.gate_proj.weight", stem + "mlp.up_proj.weight", stem + "mlp.down_proj.weight", X);
    if (!o.ok()) return base::error(o.take_error());
    d = std::move(o).value();
  } else {
    auto gu = kernels::gemm_rows_multi(fan, false, reader,
                              {{stem + "mlp.gate_proj.weight", kernels::GroupPart{gc.unit, gc.total, gc.first, gc.end, 0}},
                               {stem + "mlp.up_proj.weight", kernels::GroupPart{uc.unit, uc.total, uc.first, uc.end, 0}}},
                              H, act_rows(X), parts);
    if (!gu.ok()) return base::error(gu.take_error());
    // The gate and up outputs are the last two, in request order. This check also keeps the
    // unsigned size() - 2 from wrapping around.
    if (gu.value().size() < 2) base::panic("one output per tensor");
    const Rows& g = gu.value()[gu.value().size() - 2];
    const Rows& u = gu.value().back();
    Rows a = rows_once(fan, R, I, [&](uint64_t r) { return kernels::gated_act_rows(dm.act, at_row(g, r, "gate"), at_row(u, r, "up")); });
    auto o = kernels::gemm_group_sum(fan, false, reader, stem + "mlp.down_proj.weight",
                            kernels::GroupDesc{dc.unit, dc.total, dc.first, dc.end}, H, act_rows(a), parts);
    if (!o.ok()) return base::error(o.take_error());
    d = std::move(o).value();
  }
  // The last group may be partial, hence the cap at I. With I = 1000, a unit of 128 and all 8
  // groups, 1024 is cut to 1000; a rank with groups 0 to 4 counts 512.
  stage_bytes_add(s.stage_bytes, "mlp: dense", 6 * H * std::min(I, (gc.end - gc.first) * gc.unit));
  timing_add(s.stage_times, "mlp (+ post norms)", now_ns() - t0);
  // With several ranks the layer cannot finish here, because d is only this rank's part. The
  // residual waits in s.pending while the part goes out.
  if (s.size > 1) {
    PendingExchange p;
    p.kind = ExchangeKind::Mlp;
    p.layer = layer;
    p.h = std::move(h);
    s.pending = std::move(p);
    auto owned = layer_part_owned(spec, layer, ExchangeKind::Mlp, s.rank, s.size);
    if (!owned.ok()) return base::error(owned.take_error());
    // Rows are laid end to end, so with full rows row r starts at r * H. A rank that does not own
    // a part sends an empty one.
    std::vector<float> part;
    if (owned.value()) {
      for (const auto& r : d) part.insert(part.end(), r.begin(), r.end());
    }
    return StepAnswer::exchange(ExchangeKind::Mlp, layer, std::move(part));
  }
  return dense_mlp_finish(fan, s, layer, std::move(h), d, reader);
}

// Adds the MLP output to the residual row by row and runs the tail. layer_mlp_step calls it
// directly on a single rank, and d must have at least as many rows as h.
base::Result<StepAnswer> dense_mlp_finish(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, Rows h, const Rows& d,
                                          const kernels::WeightReader& reader) {
  const uint64_t t1 = now_ns();
  const spec::FwdSpec& spec = *s.spec;
  const spec::LayerSpec& ls = spec.layers.at(layer);
  const uint64_t H = spec.hidden;
  if (d.size() < h.size()) base::panic("dense mlp: fewer output rows than residual rows");
  if (ls.sandwich) {
    auto w = kernels::small_tensor_f32(reader, spec::layer_stem(spec.prefix, layer) + "post_feedforward_layernorm.weight", H);
    if (!w.ok()) return base::error(w.take_error());
    h = rows_once(fan, h.size(), H, [&](uint64_t r) {
      kernels::Row n = kernels::rms_norm_row(ls.norm, d[r], w.value());
      kernels::Row o = h[r];
      // Stops at the shorter of the two rows but keeps the width of h, so an empty output row
      // leaves the residual unchanged, unlike add_short.
      for (size_t j = 0; j < o.size() && j < n.size(); ++j) o[j] += n[j];
      return o;
    });
  } else {
    h = rows_once(fan, h.size(), H, [&](uint64_t r) {
      kernels::Row o = h[r];
      for (size_t j = 0; j < o.size() && j < d[r].size(); ++j) o[j] += d[r][j];
      return o;
    });
  }
  timing_add(s.stage_times, "mlp (+ post norms)", now_ns() - t1);
  auto st = layer_tail(fan, s, layer, std::move(h), reader);
  if (!st.ok()) return base::error(st.error());
  return StepAnswer::done();
}

// The conditions here mirror what the experts step reads, so a new read there needs an entry here.
// A layer without a MoE gives an empty list.
std::vector<NeedEntry> experts_step_layer_needs(const spec::FwdSpec& spec, uint64_t layer, uint64_t r, uint64_t n) {
  std::vector<NeedEntry> out;
  const spec::LayerSpec& ls = spec.layers.at(layer);
  const auto* moe = std::get_if<spec::MoeSpec>(&ls.mlp);
  if (!moe) return out;
  const spec::MoeNames& names = moe->names;
  const bool latent = moe->latent != spec::kNoLatent;
  // What the experts step goes on to read: the combine's scale, then, unless
  // a latent exchange across ranks comes first, the rest of the MoE (and on
  // one rank the output norms and the layer tail).
  std::vector<std::string> read;
  // An optional tensor the model does not name is left out of the list.
  auto take = [&](const std::optional<std::string>& name) {
    if (name) read.push_back(*name);
  };
  take(names.per_expert_scale);
  const bool runs_moe = !latent || n == 1;
  if (runs_moe) {
    if (latent) {
      if (moe->latent & 1) take(names.latent_norm);
      take(names.latent_up);
    }
    if (moe->shared != spec::kSharedNone && names.shared) {
      read.push_back(names.shared->gate);
      read.push_back(names.shared->up);
      read.push_back(names.shared->down);
      if (moe->shared == spec::kSharedGated && n < 2) take(names.shared->gate_scalar);
    }
    if (!latent && moe->dense) {
      take(names.pre_ff_norm);
      take(names.dense_gate);
      take(names.dense_up);
      take(names.dense_down);
    }
    if (!latent && n == 1) {
      take(names.post_ff_norm_2);
      if (moe->dense) take(names.post_ff_norm_1);
      take(names.post_ff_norm);
    }
  }
  constexpr uint64_t kRows = 128;
  // The collected names act only as a filter: entries come out in the order of moe_layer_tensors,
  // and a name which that list lacks is not emitted.
  for (const spec::MoeTensor& t : spec::moe_layer_tensors(names, *moe)) {
    if (std::find(read.begin(), read.end(), t.name) == read.end()) continue;
    if (t.extent == spec::MoeTensor::Extent::Whole) {
      out.push_back({t.name, {{0, 1}}});
      continue;
    }
    const bool by_rows = t.extent == spec::MoeTensor::Extent::Rows;
    if (!spec.tp_cut) {
      out.push_back({t.name, {{0, by_rows ? t.count : moe->hidden}}});
      continue;
    }
    // The group count rounds up. A tensor of 300 rows has 3 groups of 128, 128 and 300 - 256 = 44
    // rows, and the rank lists only its share. A tensor not cut by rows lists moe->hidden rows for
    // every group.
    const spec::Share g = spec::rank_share((t.count + kRows - 1) / kRows, r, n);
    for (uint64_t i = g.first; i < g.end; ++i) {
      out.push_back({spec::row_group_name(t.name, i), {{0, by_rows ? std::min(kRows, t.count - i * kRows) : moe->hidden}}});
    }
  }
  // These are the tensors layer_tail reads, needed in the same step only when the MoE runs through
  // to its end on one rank.
  if (runs_moe && n == 1) {
    const std::string stem = spec::layer_stem(spec.prefix, layer);
    if (spec.ple) {
      out.push_back({stem + spec.ple->names.input_gate, {{0, spec.ple->dim}}});
      out.push_back({stem + spec.ple->names.projection, {{0, spec.hidden}}});
      out.push_back({stem + spec.ple->names.post_norm, {{0, 1}}});
    }
    if (ls.layer_scalar) out.push_back({stem + "layer_scalar", {{0, 1}}});
  }
  return out;
}

// A need or an exchange returns before the tail, so the stream rows and next_layer stay as they
// were while the layer is parked. Only finished rows go on to the residual.
base::Result<StepAnswer> moe_outcome_step(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, Rows h, Routed routed,
                                          const kernels::WeightReader& reader) {
  const spec::FwdSpec& spec = *s.spec;
  switch (routed.outcome.kind) {
    case MoeOutcome::Kind::Need: {
      std::vector<NeedEntry> need = std::move(routed.outcome.need);
      for (NeedEntry& e : experts_step_layer_needs(spec, layer, s.rank, s.size)) need.push_back(std::move(e));
      // Keeps the residual and the route together under their layer number; fwd_experts_step
      // checks that number before taking them.
      s.awaiting_experts = AwaitingExperts{std::move(h), std::move(routed.state), layer};
      return StepAnswer::needs(std::move(need));
    }
    case MoeOutcome::Kind::Exchange: {
      PendingExchange p;
      // Kind and layer are copied before the exchange is moved into the answer at the end of this
      // case.
      p.kind = routed.outcome.exchange.kind;
      p.layer = routed.outcome.exchange.layer;
      p.h = std::move(h);
      p.route = std::move(routed.state);
      s.pending = std::move(p);
      return std::move(routed.outcome.exchange);
    }
    case MoeOutcome::Kind::Rows:
      break;
  }
  const Rows& o = routed.outcome.rows;
  if (spec.hyper) {
    // Uses up the injections that the MLP's hyper read stored in the session; h holds the written
    // streams here, not a plain residual.
    Rows inj = std::move(s.injections);
    s.injections.clear();
    auto w = hyper_write(fan, spec.hyper->streams, spec.hidden, h, o, inj);
    if (!w.ok()) return base::error(w.take_error());
    h = std::move(w).value();
  } else {
    for (size_t r = 0; r < h.size(); ++r) kernels::row_residual_add(o, r, h[r]);
  }
  auto st = layer_tail(fan, s, layer, std::move(h), reader);
  if (!st.ok()) return base::error(st.error());
  return StepAnswer::done();
}

// Every error return comes before the stream rows are assigned, so a failed tail leaves both them
// and next_layer unchanged.
base::Status layer_tail(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, Rows h, const kernels::WeightReader& reader) {
  const uint64_t t2 = now_ns();
  std::shared_ptr<const spec::FwdSpec> hold = s.spec;
  const spec::FwdSpec& spec = *hold;
  const spec::LayerSpec& ls = spec.layers.at(layer);
  const uint64_t H = spec.hidden, parts = fan.width(kernels::fan::wide_hint());
  const std::string stem = spec::layer_stem(spec.prefix, layer);
  // The default of 1 lets the per-layer-input branch multiply without asking whether the layer has
  // a scalar.
  float scalar = 1.0f;
  if (ls.layer_scalar) {
    auto v = kernels::small_tensor_f32(reader, stem + "layer_scalar", 1);
    if (!v.ok()) return base::error(v.take_error());
    scalar = at_row(v.value(), 0, "layer_scalar");
  }
  if (spec.ple) {
    const spec::PleSpec& ple = *spec.ple;
    const uint64_t m = ple.dim;
    // A per-layer input row must reach this layer's slice: a shorter one
    // (inconsistent with the spec) is refused before any index.
    for (const auto& p : s.ple_rows) {
      // Layer L uses values L * m up to (L + 1) * m. With m = 256, layer 2 reads 512 to 767, so
      // the row needs at least 768 values.
      if (p.size() < (layer + 1) * m) {
        return base::error("fwd_invalid: a per-layer input row of " + n2s(p.size()) + " values for layer " +
                           n2s(layer) + " of width " + n2s(m));
      }
    }
    if (s.ple_rows.size() < h.size()) base::panic("ple: fewer per-layer input rows than step rows");
    auto G = kernels::tensor_gemm(fan, reader, stem + ple.names.input_gate, m, H, act_rows(h), parts);
    if (!G.ok()) return base::error(G.take_error());
    // Each row is projected down to m values, passed through the GELU and multiplied element by
    // element with this layer's slice of the per-layer input.
    Rows g = rows_once(fan, h.size(), m, [&](uint64_t r) {
      const kernels::Row& Gr = G.value().at(r);
      const size_t n = std::min<uint64_t>(m, Gr.size());
      kernels::Row o(n);
      for (size_t i = 0; i < n; ++i) o[i] = gelu_tanh(Gr[i]) * s.ple_rows[r][layer * m + i];
      return o;
    });
    auto Q = kernels::tensor_gemm(fan, reader, stem + ple.names.projection, H, m, act_rows(g), parts);
    if (!Q.ok()) return base::error(Q.take_error());
    auto w = kernels::small_tensor_f32(reader, stem + ple.names.post_norm, H);
    if (!w.ok()) return base::error(w.take_error());
    h = rows_once(fan, h.size(), H, [&](uint64_t r) {
      kernels::Row n = kernels::rms_norm_row(ple.norm, Q.value().at(r), w.value());
      if (h[r].size() < H || n.size() < H) base::panic("ple tail: a row shorter than the hidden width");
      kernels::Row y(H);
      // The scalar covers the residual as well as the added term: 2.0 and 1.0 with a scalar of 0.5
      // give 1.5.
      for (uint64_t i = 0; i < H; ++i) y[i] = (h[r][i] + n[i]) * scalar;
      return y;
    });
  } else if (ls.layer_scalar) {
    for (auto& row : h) {
      for (float& v : row) v = v * scalar;
    }
  }
  // The layer is complete only from here on; next_layer moves in the same call so that it matches
  // the new stream rows.
  s.stream_rows = std::move(h);
  timing_add(s.stage_times, "ple block + scalar", now_ns() - t2);
  s.next_layer += 1;
  return base::ok_status();
}

base::Result<StepAnswer> fwd_experts_step(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const kernels::WeightReader& reader) {
  return fwd_experts_step(fan, s, layer, reader, fan.width(kernels::fan::wide_hint()) >= 2);
}

base::Result<StepAnswer> fwd_experts_step(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const kernels::WeightReader& reader,
                                          bool batched) {
  kernels::fan::WideHintScope hint(s.stream_rows.size() > decode_rows() ? 1 : 0);
  // The refusals up to the taking of the waiting state change nothing. If layer 3 is waiting, a
  // call for layer 4 gets an error and layer 3 can still run afterwards.
  if (s.poisoned) return base::error(std::string(kPoisonedText));
  if (s.pending) {
    return base::error("fwd_order: experts for layer " + n2s(layer) + " while the exchange " + pending_text(*s.pending) +
                       " is pending");
  }
  if (!s.awaiting_experts) return base::error("fwd_order: experts for layer " + n2s(layer) + " with nothing pending");
  if (s.awaiting_experts->layer != layer) {
    return base::error("fwd_order: experts for layer " + n2s(layer) + ", layer " + n2s(s.awaiting_experts->layer) +
                       " is pending");
  }
  // The reset is needed because a moved-from optional still counts as holding a value. It also
  // leaves the slot free in case moe_outcome_step has to park the layer again.
  AwaitingExperts w = std::move(*s.awaiting_experts);
  s.awaiting_experts.reset();
  // The lambda gathers all the returns below, so a single check after it can set the poisoned
  // mark. By then the waiting state is gone from the session and the step could not be repeated.
  auto run = [&]() -> base::Result<StepAnswer> {
    std::shared_ptr<const spec::FwdSpec> hold = s.spec;
    const spec::LayerSpec& ls = hold->layers.at(layer);
    const auto* moe = std::get_if<spec::MoeSpec>(&ls.mlp);
    if (!moe) return base::error("fwd_order: layer " + n2s(layer) + " is not a MoE layer");
    if (w.route.wait != MoeWait::AwaitExperts) {
      return base::error("fwd_order: the experts of layer " + n2s(layer) + " while the layer waits in " +
                         moe_wait_name(w.route.wait));
    }
    // ids and weights are parallel, so their lengths must agree before the route is handed to the
    // experts.
    if (w.route.ids.size() != w.route.weights.size()) base::panic("a layer waiting for its experts holds its route");
    const uint64_t t0 = now_ns();
    const uint64_t parts = fan.width(kernels::fan::wide_hint());
    // Filled in by moe_experts and read afterwards for the byte count, which uses the latent width
    // when the experts work on latent rows.
    uint64_t pairs = 0;
    auto r = moe_experts(fan, moe_args(s, *moe, layer, reader, parts), *moe, std::move(w.route), batched && parts >= 2,
                         pairs);
    if (!r.ok()) return base::error(r.take_error());
    const uint64_t Wd = moe->latent != spec::kNoLatent ? moe->latent_dim : moe->hidden;
    stage_bytes_add(s.stage_bytes, "moe: experts (routed rows)", 6 * pairs * Wd * moe->expert_intermediate);
    timing_add(s.stage_times, "moe: experts + combine", now_ns() - t0);
    return moe_outcome_step(fan, s, layer, std::move(w.h), std::move(r).value(), reader);
  };
  auto a = run();
  if (!a.ok()) s.poisoned = true;
  return a;
}

}  // namespace moe_compute::forward
