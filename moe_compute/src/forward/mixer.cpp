/*
 * Runs the mixer half of one layer: it forms the input rows, applies the layer's attention, delta
 * or MLA mixer, and passes the output on. layer_mixer_step checks the call order and poisons the
 * session on failure, while layer_mixer does the work. With one rank the output goes straight into
 * the MLP half; with several, the call stops at a pending exchange and returns this rank's part.
 * Caches, block history, stream rows and injections live in the session and are changed along the
 * way, so layers have to run in order.
 */
#include "moe_compute/src/forward/exchange.hpp"
#include "moe_compute/src/forward/mixer.hpp"

#include <cmath>

#include "moe_compute/src/forward/hyper.hpp"
#include "moe_compute/src/forward/mla_driver.hpp"
#include "moe_compute/src/forward/mlp_half.hpp"
#include "moe_compute/src/forward/row_jobs.hpp"
#include "moe_compute/src/kernels/attention.hpp"
#include "moe_compute/src/kernels/attn_prep.hpp"
#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/mix_delta.hpp"
#include "moe_compute/src/kernels/ngram_ple.hpp"
#include "moe_compute/src/spec/fwd_names.hpp"

namespace moe_compute::forward {

namespace {

// An absent setting gives a default HeadNorm. Otherwise the kind records whether a learned weight
// goes with the norm, which decides below if a weight tensor has to be read.
kernels::HeadNorm head_norm_of(const std::optional<spec::NormSettings>& n) {
  if (!n) return {};
  return {static_cast<uint8_t>(n->no_weight ? kernels::kHeadNormNoWeight : kernels::kHeadNormWeighted), n->eps, n->offset};
}

// Without rope only the kind is set and the other fields keep their defaults. Rope kind 1 selects
// the proportional form, and any other value the plain one.
kernels::RopeSettings rope_of(const spec::AttentionSpec& a) {
  kernels::RopeSettings r;
  if (!a.rope) {
    r.kind = kernels::kRopeNone;
    return r;
  }
  r.kind = a.rope->kind == 1 ? kernels::kRopeProportional : kernels::kRopePlain;
  r.rotated = a.rope->rotary_dims;
  r.factors_name = a.rope->freq_factors;
  r.dims = a.rope_span;
  r.theta = a.rope->theta;
  return r;
}

// The attention output rows of this rank (heads x head_dim each).
base::Result<Rows> attention_rows(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const spec::AttentionSpec& a,
                                  const Rows& x, const kernels::WeightReader& reader, uint64_t& proj_ns, uint64_t& attn_ns) {
  uint64_t t = now_ns();
  const spec::FwdSpec& spec = *s.spec;
  const uint64_t H = spec.hidden, R = x.size(), parts = fan.width(kernels::fan::wide_hint());
  const std::string stem = spec::layer_stem(spec.prefix, layer);
  const bool shared = a.kv_source.has_value();
  // A sharing layer projects queries only and reads keys and values from the owner's cache. The
  // owner must be an earlier layer because it appends this call's rows to that cache during its
  // own mixer step.
  const uint64_t owner = shared ? *a.kv_source : layer;
  if (shared) {
    if (owner >= layer) {
      return base::error("fwd_invalid: layer " + n2s(layer) + " shares the KV of layer " + n2s(owner) +
                         ", which is not before it");
    }
    if (s.size > 1 || spec.tp_cut) return base::error("fwd_component_not_built: KV-shared attention across ranks");
    if (!a.causal) return base::error("fwd_component_not_built: KV-shared bidirectional attention");
  }
  // The K cut is taken from the owner, so that kvh, and with it the cache row width, matches what
  // the owner stored. For a layer that does not share, the owner is the layer itself.
  const spec::TpCut kc = spec::tp_tensor_rows(spec, owner, "self_attn.k_proj.weight", s.rank, s.size);
  if (kc.axis == 2) {
    return base::error(shared ? "fwd_invalid: layer " + n2s(owner) + ": self_attn.k_proj.weight has no cut"
                              : "fwd_invalid: layer " + n2s(layer) + ": self_attn.k_proj.weight has no cut");
  }
  const spec::TpCut qc = spec::tp_tensor_rows(spec, layer, "self_attn.q_proj.weight", s.rank, s.size);
  const spec::TpCut oc = spec::tp_tensor_rows(spec, layer, "self_attn.o_proj.weight", s.rank, s.size);
  if (qc.axis == 2) return base::error("fwd_invalid: layer " + n2s(layer) + ": self_attn.q_proj.weight has no cut");
  if (oc.axis == 2) return base::error("fwd_invalid: layer " + n2s(layer) + ": self_attn.o_proj.weight has no cut");
  // With an output gate, q_proj yields two values per head dimension, query and gate. For a
  // head_dim of 64, wq is 128, so a cut covering 1024 output rows gives 8 heads, not 16.
  const uint64_t hd = a.head_dim, wq = a.output_gate ? 2 * hd : hd;
  if (hd == 0) return base::error("fwd_invalid: layer " + n2s(layer) + ": a head dimension of 0");
  const uint64_t qh = (qc.end - qc.first) * qc.unit / wq;
  const uint64_t kvh = (kc.end - kc.first) * kc.unit / hd;
  // A rank whose share holds no head returns empty rows as a success, before any projection is run
  // or cache touched.
  if (kvh == 0 || qh == 0) return Rows{};
  const kernels::ActRows in = act_rows(x);
  std::vector<kernels::MatrixRequest> req;
  // The order of requests fixes the order of outputs: Q at 0, K at 1, and V at 2 when it has its
  // own tensor. V uses the K cut.
  req.push_back({stem + "self_attn.q_proj.weight", in, qh * wq, H, kernels::GroupPart{qc.unit, qc.total, qc.first, qc.end, 0}});
  const uint64_t m = shared ? 0 : (a.k_eq_v ? 1 : 2);
  if (!shared) {
    const kernels::GroupPart kg{kc.unit, kc.total, kc.first, kc.end, 0};
    req.push_back({stem + "self_attn.k_proj.weight", in, kvh * hd, H, kg});
    if (!a.k_eq_v) req.push_back({stem + "self_attn.v_proj.weight", in, kvh * hd, H, kg});
  }
  auto outs = kernels::gemm_mats(fan, spec.tp_cut, reader, req, parts);
  if (!outs.ok()) return base::error(outs.take_error());
  if (outs.value().size() < req.size()) base::panic("one output per tensor");
  stage_bytes_add(s.stage_bytes, "attn: projections", (qh * wq + qh * hd + m * kvh * hd) * H * 2);
  Rows q = std::move(outs.value()[0]);
  Rows k, v;
  if (!shared) {
    k = std::move(outs.value()[1]);
    // V gets its own copy of K's rows, because the two are handed on below as separate rows of
    // each triple.
    v = a.k_eq_v ? k : std::move(outs.value()[2]);
  }
  kernels::QkPrep prep;
  prep.heads = qh;
  prep.kv_heads = kvh;
  prep.head_dim = hd;
  prep.rope = rope_of(a);
  if (a.rope) {
    // The factors are fetched before the rows are prepared, so a failed check ends the step before
    // the caches are extended.
    auto f = kernels::rope_proportional_check(reader, prep.rope);
    if (!f.ok()) return base::error(f.take_error());
    prep.factors = std::move(f).value();
  }
  Rows gate;
  if (a.output_gate) {
    // From here on q holds qh * hd values per row, the same as without a gate; the gate half waits
    // until attention is done.
    auto split = kernels::q_gate_split_job(fan, q, qh, hd);
    q = std::move(split.first);
    gate = std::move(split.second);
  }
  prep.qk_norm = head_norm_of(a.qk_norm);
  if (a.qk_norm && !a.qk_norm->no_weight) {
    auto qw = kernels::small_tensor_f32(reader, stem + "self_attn.q_norm.weight", hd);
    if (!qw.ok()) return base::error(qw.take_error());
    prep.q_weight = std::move(qw).value();
    // A sharing layer has no K rows of its own to normalise, so only the query weight is read.
    if (!shared) {
      auto kw = kernels::small_tensor_f32(reader, stem + "self_attn.k_norm.weight", hd);
      if (!kw.ok()) return base::error(kw.take_error());
      prep.k_weight = std::move(kw).value();
    }
  }
  prep.v_norm = head_norm_of(a.v_norm);
  // Any value norm is run in its weightless form, whatever the spec says, so no V weight is read.
  if (prep.v_norm.kind != kernels::kHeadNormAbsent) prep.v_norm.kind = kernels::kHeadNormNoWeight;
  prep.positions = s.row_pos;
  // The triples point into q, k and v, which must not be resized until the job below returns. With
  // a shared cache only q is set.
  std::vector<kernels::RowTriple> triples(R);
  for (uint64_t r = 0; r < R; ++r) {
    triples[r].q = &q[r];
    if (!shared) {
      triples[r].k = &k[r];
      triples[r].v = &v[r];
    }
  }
  kernels::qk_norm_rope_rows(fan, prep, triples);
  proj_ns += now_ns() - t;
  t = now_ns();

  const uint64_t width = kvh * hd;
  Rows out(R, std::vector<float>(qh * hd, 0.0f));
  std::vector<kernels::AttnText> texts;
  kernels::AttnMask mask;
  mask.causal = a.causal;
  if (a.causal) {
    LayerState& ls = s.layer_states.at(owner);
    if (ls.tag != LayerTag::Kv) {
      return base::error(shared ? "fwd_state: layer " + n2s(owner) + " holds no KV cache (read by layer " +
                                      n2s(layer) + ")"
                                : "fwd_state: layer " + n2s(layer) + " holds no KV cache");
    }
    mask.window = a.window;
    if (!shared) {
      // All texts are checked before any cache grows, so a mismatch leaves every cache of this
      // layer as it was. A cache holding 10 positions accepts only a call whose first row for that
      // text is at position 10.
      for (const auto& [first, end] : s.text_rows) {
        const uint32_t text = at_row(s.row_text, first, "attention");
        KvText& c = ls.kv.at(text);
        const uint64_t held = c.positions(width), pos = at_row(s.row_pos, first, "attention");
        if (held != pos) {
          return base::error("fwd_state: text " + n2s(text) + "'s cache holds " + n2s(held) +
                             " positions, the call starts at " + n2s(pos));
        }
      }
      // This call's K and V are appended before attention runs, so that a query can also see its
      // own position and the earlier ones of the same call.
      for (const auto& [first, end] : s.text_rows) {
        KvText& c = ls.kv.at(s.row_text[first]);
        for (uint64_t r = first; r < end; ++r) {
          if (k[r].size() != width || v[r].size() != width) base::panic("attention: a K/V row of another width");
          c.k.insert(c.k.end(), k[r].begin(), k[r].end());
          c.v.insert(c.v.end(), v[r].begin(), v[r].end());
        }
      }
    }
    // The spans taken here point into the cache vectors. They are built after the appends, because
    // an insert may reallocate a vector and leave older spans dangling.
    for (const auto& [first, end] : s.text_rows) {
      const KvText& c = ls.kv.at(s.row_text[first]);
      kernels::AttnText at;
      at.queries = std::span<const std::vector<float>>(q.data() + first, end - first);
      // A cache may sit on a base that holds its first positions. Split is the number of positions
      // in the base: 1024 floats at a width of 256 give 4, and without a base it is 0.
      const uint64_t split = c.base ? c.base->k.size() / width : 0;
      std::span<const float> bk, bv;
      if (c.base) {
        bk = c.base->k;
        bv = c.base->v;
      }
      at.k_cache = {bk, c.k, width, split};
      at.v_cache = {bv, c.v, width, split};
      at.lo = 0;
      at.hi = c.positions(width);
      at.p0 = s.row_pos[first];
      // For a sharing layer this is the check that the owner has already stored this call's rows.
      // A text starting at position 10 with 3 rows needs 13 cached positions.
      if (at.p0 + (end - first) > at.hi) {
        return base::error("fwd_state: text " + n2s(s.row_text[first]) + "'s cache holds " + n2s(at.hi) +
                           " positions, the call reaches " + n2s(at.p0 + (end - first)));
      }
      texts.push_back(at);
    }
  } else {
    // Bidirectional attention keeps no cache. Keys and values are the rows of this call, and lo,
    // hi and p0 are row indexes within it, not text positions, so each text is limited to its own
    // rows.
    for (const auto& [first, end] : s.text_rows) {
      kernels::AttnText at;
      at.queries = std::span<const std::vector<float>>(q.data() + first, end - first);
      at.k_rows = &k;
      at.v_rows = &v;
      at.lo = first;
      at.hi = end;
      at.p0 = first;
      texts.push_back(at);
    }
  }
  kernels::attention_batched(fan, texts, R, out, qh, hd, a.attn_scale, kvh, mask);
  attn_ns += now_ns() - t;
  t = now_ns();
  // The gate acts on the head outputs, so it has to come before o_proj mixes the heads into rows
  // of the hidden width.
  if (a.output_gate) kernels::attn_gate_apply(fan, out, gate, H);
  auto o = kernels::gemm_group_sum(fan, spec.tp_cut, reader, stem + "self_attn.o_proj.weight",
                          kernels::GroupDesc{oc.unit, oc.total, oc.first, oc.end}, H, act_rows(out), parts);
  if (!o.ok()) return base::error(o.take_error());
  stage_bytes_add(s.stage_bytes, "attn: o_proj", qh * hd * H * 2);
  proj_ns += now_ns() - t;
  return std::move(o).value();
}

// The mixer's input rows without hyper-connections.
base::Result<Rows> plain_input(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const spec::LayerSpec& ls,
                               const kernels::WeightReader& reader) {
  const spec::FwdSpec& spec = *s.spec;
  const uint64_t H = spec.hidden;
  const std::string stem = spec::layer_stem(spec.prefix, layer);
  auto w = kernels::small_tensor_f32(reader, stem + "input_layernorm.weight", H);
  if (!w.ok()) return base::error(w.take_error());
  const Rows* src = &s.stream_rows;
  Rows mixed;
  // With attention residuals the norm's input is not the current stream row but a mix of it with
  // the row's block history, computed into a separate buffer so that the stream rows stay
  // unchanged.
  if (spec.attn_res_block) {
    const uint64_t B = *spec.attn_res_block;
    if (B == 0) base::panic("attention residuals: a block size of 0");
    auto nw = kernels::small_tensor_f32(reader, stem + "self_attention_res_norm.weight", H);
    if (!nw.ok()) return base::error(nw.take_error());
    auto pw = kernels::small_tensor_f32(reader, stem + "self_attention_res_proj.weight", H);
    if (!pw.ok()) return base::error(pw.take_error());
    if (s.block_history.size() != s.stream_rows.size()) base::panic("attention residuals: a row without a history");
    mixed = kernels::depth_attention_job(fan, ls.norm, s.stream_rows, s.block_history, nw.value(), pw.value(), H);
    // The current row joins the history after the mix, so it is not counted twice in this layer.
    // With B = 4, layers 0, 4 and 8 add an entry.
    if (layer % B == 0) {
      for (size_t r = 0; r < s.stream_rows.size(); ++r) s.block_history[r].push_back(s.stream_rows[r]);
    }
    src = &mixed;
  }
  return kernels::input_norm_job(fan, ls.norm, *src, w.value(), H);
}

// The mixer's input rows of a hyper-connected model.
base::Result<Rows> hyper_input(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const spec::LayerSpec& ls,
                               const kernels::WeightReader& reader) {
  const spec::FwdSpec& spec = *s.spec;
  if (spec.attn_res_block) return base::error("fwd_invalid: a hyper residual with attn_res");
  if (spec.indexer && std::holds_alternative<spec::AttentionSpec>(ls.mixer)) {
    // Only attention mixers are limited. With a limit of 2048, position 2047 still passes and
    // position 2048 is refused, before the streams are changed.
    for (uint32_t p : s.row_pos) {
      if (p >= *spec.indexer) {
        return base::error("fwd_component_not_built: the QSA indexer: position " + n2s(p) + " sees more than " +
                           n2s(*spec.indexer) + " tokens (dense attention is exact only up to " + n2s(*spec.indexer) +
                           ")");
      }
    }
  }
  // The n-gram addition goes into the stream rows in place and before hyper_read, so the block
  // input and the injection weights both see it, and the change stays in the residual streams.
  if (spec.ngram_ple && spec.ngram_ple->layer == layer) {
    if (!s.ngram_hash) return base::error("fwd_state: the n-gram layer has no hash parameters");
    const std::vector<kernels::CallSpan> spans = step_spans(s);
    auto add = kernels::ngram_ple_block(fan, *spec.ngram_ple, *s.ngram_hash, spec::layer_tensor_name(spec.prefix, layer, "ple."),
                               s.ngram_texts, spans, s.step_ids, s.stream_rows, reader);
    if (!add.ok()) return base::error(add.take_error());
    const Rows& a = add.value();
    for (size_t r = 0; r < s.stream_rows.size() && r < a.size(); ++r) {
      auto& row = s.stream_rows[r];
      for (size_t i = 0; i < row.size() && i < a[r].size(); ++i) row[i] += a[r][i];
    }
  }
  auto read = hyper_read(fan, *spec.hyper, spec.hidden, spec::layer_tensor_name(spec.prefix, layer, "attn_hyper_connection."),
                         true, s.stream_rows, reader);
  if (!read.ok()) return base::error(read.take_error());
  // The weights are kept in the session because the block's output, which they scale, does not
  // exist yet.
  s.injections = std::move(read.value().injections);
  return std::move(read.value().blocks);
}

}  // namespace

base::Result<StepAnswer> layer_mixer_step(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const kernels::WeightReader& reader) {
  // A call with more rows than decode_rows() sets the wide hint to 1, which fan.width(wide_hint())
  // picks up in the work below.
  kernels::fan::WideHintScope hint(s.stream_rows.size() > decode_rows() ? 1 : 0);
  if (s.poisoned) return base::error(std::string(kPoisonedText));
  if (s.pending) {
    return base::error("fwd_order: layer " + n2s(layer) + " while the exchange " + pending_text(*s.pending) +
                       " is pending");
  }
  // These refusals come before any state is touched and do not poison the session, so a call out
  // of order can be followed by the right one.
  if (layer != s.next_layer || layer >= s.spec->layers.size() || s.awaiting_experts) {
    return base::error("fwd_order: layer " + n2s(layer) + ", expected " + n2s(s.next_layer));
  }
  auto a = layer_mixer(fan, s, layer, reader);
  // A failure inside the layer may come after caches, history or streams have changed, so the
  // session cannot be resumed and later calls are refused by the check above.
  if (!a.ok()) s.poisoned = true;
  return a;
}

base::Result<StepAnswer> layer_mixer(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const kernels::WeightReader& reader) {
  const uint64_t t0 = now_ns();
  // Holds a reference of its own, so that spec and ls stay valid to the end of the call even if
  // the session's pointer changes.
  std::shared_ptr<const spec::FwdSpec> hold = s.spec;
  const spec::FwdSpec& spec = *hold;
  const spec::LayerSpec& ls = spec.layers.at(layer);
  auto x_or = spec.hyper ? hyper_input(fan, s, layer, ls, reader) : plain_input(fan, s, layer, ls, reader);
  if (!x_or.ok()) return base::error(x_or.take_error());
  const Rows x = std::move(x_or).value();
  uint64_t proj_ns = now_ns() - t0, attn_ns = 0;
  Rows out;
  // The spec's variant picks the mixer. Each branch leaves this rank's output rows in out and
  // returns early on error, which the calling step turns into poisoning.
  if (const auto* a = std::get_if<spec::AttentionSpec>(&ls.mixer)) {
    auto o = attention_rows(fan, s, layer, *a, x, reader, proj_ns, attn_ns);
    if (!o.ok()) return base::error(o.take_error());
    out = std::move(o).value();
    timing_add(s.stage_times, "mixer: norm + projections + norms + rope", proj_ns);
    timing_add(s.stage_times, "mixer: attention", attn_ns);
  } else if (const auto* d = std::get_if<spec::DeltaSpec>(&ls.mixer)) {
    timing_add(s.stage_times, "mixer: norm + projections + norms + rope", proj_ns);
    LayerState& st = s.layer_states.at(layer);
    if (st.tag != LayerTag::Delta) return base::error("fwd_state: layer " + n2s(layer) + " holds no DeltaNet state");
    // Each rank runs a block of the value heads, and the same range goes to the mixer as its head
    // share.
    const auto [first, end] = block_range(d->v_heads, s.rank, s.size);
    kernels::DeltaTimings tm;
    const std::vector<kernels::CallSpan> spans = step_spans(s);
    auto o = kernels::delta_mixer(fan, *d, spec::layer_stem(spec.prefix, layer), st.delta, spans, x, reader, tm,
                         kernels::HeadShare{first, end, d->v_heads, spec.tp_cut});
    if (!o.ok()) return base::error(o.take_error());
    out = std::move(o).value();
    timing_add(s.stage_times, "delta: proj", tm.proj_ns);
    timing_add(s.stage_times, "delta: conv", tm.conv_ns);
    timing_add(s.stage_times, "delta: rule", tm.rule_ns);
    timing_add(s.stage_times, "delta: out", tm.out_ns);
    stage_bytes_add(s.stage_bytes, "delta: weights", tm.weight_bytes);
  } else {
    timing_add(s.stage_times, "mixer: norm + projections + norms + rope", proj_ns);
    // The remaining variant must be MlaSpec; std::get throws if another alternative is ever added
    // without a branch of its own.
    auto o = mla_mixer(fan, s, layer, std::get<spec::MlaSpec>(ls.mixer), x, reader);
    if (!o.ok()) return base::error(o.take_error());
    out = std::move(o).value();
  }
  // With several ranks the rows are only this rank's part, so the MLP half cannot start yet. The
  // pending record makes layer_mixer_step refuse further layers until the exchange is settled.
  if (s.size > 1) {
    PendingExchange p;
    p.kind = ExchangeKind::Attn;
    p.layer = layer;
    s.pending = std::move(p);
    auto owned = layer_part_owned(spec, layer, ExchangeKind::Attn, s.rank, s.size);
    if (!owned.ok()) return base::error(owned.take_error());
    std::vector<float> part;
    // Rows are joined end to end, so 3 rows of 8 floats become 24. A rank that does not own a part
    // still answers with the exchange, but with an empty one.
    if (owned.value()) {
      for (const auto& r : out) part.insert(part.end(), r.begin(), r.end());
    }
    return StepAnswer::exchange(ExchangeKind::Attn, layer, std::move(part));
  }
  // A single rank already has the full sum, so it continues into the MLP half within the same call
  // and returns that half's answer.
  return layer_mlp_step(fan, s, layer, std::move(out), reader);
}

}  // namespace moe_compute::forward
