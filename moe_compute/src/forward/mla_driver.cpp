/*
 * Runs latent attention for one layer over this rank's heads, keeping nothing between calls except
 * the per-text caches in the session. The geometry checks come first, then the input rows are
 * projected and split into per-row preps, and each text's cached position count is matched against
 * the call's spans. Only then do the new latents and rope keys enter the caches, so the attention
 * reads caches that already hold this call's rows. An error before the append leaves the caches as
 * they were; one after it returns with them already grown.
 */
#include "moe_compute/src/forward/mla_driver.hpp"

#include "moe_compute/src/forward/row_jobs.hpp"
#include "moe_compute/src/kernels/attention.hpp"
#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/mix_mla.hpp"
#include "moe_compute/src/spec/fwd_names.hpp"

namespace moe_compute::forward {

// A successful call returns one hidden-wide row per input row, or no rows when this rank has no
// heads. The appended cache entries remain in the session either way.
base::Result<Rows> mla_mixer(kernels::fan::Fan& fan, SessionState& s, uint64_t layer, const spec::MlaSpec& m, const Rows& x,
                             const kernels::WeightReader& reader) {
  const spec::FwdSpec& spec = *s.spec;
  LayerState& ls = s.layer_states.at(layer);
  if (ls.tag != LayerTag::Mla) return base::error("fwd_state: layer " + n2s(layer) + " holds no MLA cache");
  if (auto st = spec::mla_spec_check(m); !st.ok()) return base::error(st.error());
  // Plain variables, not a structured binding: the lambdas below capture them.
  const std::pair<uint64_t, uint64_t> head_range = block_range(m.heads, s.rank, s.size);
  const uint64_t h0 = head_range.first, h1 = head_range.second;
  // h0 == h1 passes: a rank may own no heads and still has to run the shared part below.
  if (h1 > m.heads || h0 > h1) {
    return base::error("mla_heads: heads [" + n2s(h0) + ", " + n2s(h1) + ") of " + n2s(m.heads));
  }
  // An uncut store gives per_head no group to select, so its requests would have the wrong row
  // count unless this rank covers all the heads.
  if (!spec.tp_cut && (h0 != 0 || h1 != m.heads)) {
    return base::error("mla_heads: heads [" + n2s(h0) + ", " + n2s(h1) + ") of " + n2s(m.heads) +
                       " over an uncut store (only a cut store is shared across ranks)");
  }
  const uint64_t H = spec.hidden, R = x.size(), parts = fan.width(kernels::fan::wide_hint());
  const uint64_t heads = h1 - h0, G = m.nope + m.rope_dims;
  const std::string pre = spec::layer_stem(spec.prefix, layer) + "self_attn.";
  for (const kernels::LatentCache& c : ls.mla) {
    const uint64_t lat = c.pre_latent.size() + c.latent.size(), kpe = c.pre_kpe.size() + c.kpe.size();
    // A zero width is legal only with zero stored floats, and both halves must describe the same
    // number of positions. With kv_lora 512 and rope_dims 64, 5120 latent floats and 640 key
    // floats both mean 10 positions; 5120 and 704 would be refused.
    if ((m.kv_lora == 0 ? lat != 0 : lat % m.kv_lora != 0) || (m.rope_dims == 0 ? kpe != 0 : kpe % m.rope_dims != 0) ||
        (m.kv_lora != 0 && m.rope_dims != 0 && lat / m.kv_lora != kpe / m.rope_dims)) {
      return base::error("mla_state: a cache of another geometry");
    }
  }
  uint64_t t = now_ns();
  const kernels::ActRows in = act_rows(x);
  kernels::MlaSettings st;
  st.heads = heads;
  st.nope = m.nope;
  st.rope = m.rope_dims;
  st.kv_lora = m.kv_lora;
  st.v = m.v;
  st.q_head = G;
  st.rope_on = m.rope_on;
  st.rope_interleave = m.rope_interleave;
  st.theta = m.theta;
  st.factors = m.freq_factors;
  if (m.llama4_scaling) {
    st.pos_scaling = true;
    st.beta = m.llama4_scaling->beta;
    st.span = static_cast<float>(m.llama4_scaling->window);
  }
  st.scale = m.softmax_scale;
  st.kv_norm = spec::NormSettings{0, m.eps, 0.0f};
  auto kvw = kernels::small_tensor_f32(reader, pre + "kv_a_layernorm.weight", m.kv_lora);
  if (!kvw.ok()) return base::error(kvw.take_error());
  st.kv_norm_w = std::move(kvw).value();
  // Over a cut store the per-head tensors are stored one group per head
  // (the output projection one group of input columns per head); the
  // latent and the query's low-rank half are whole on every rank, so even
  // a rank without heads keeps its latent cache in step with the others.
  const bool cut = spec.tp_cut;
  // Asks for `unit` output rows per owned head. With 4 owned heads and a unit of 192 the request
  // is 768 rows, and over a cut store the group part picks heads h0 to h1 out of m.heads.
  auto per_head = [&](const std::string& name, const kernels::ActRows& rows, uint64_t unit, uint64_t k) {
    return kernels::MatrixRequest{name, rows, heads * unit, k,
                         cut ? std::optional<kernels::GroupPart>(kernels::GroupPart{unit, m.heads, h0, h1, 1}) : std::nullopt};
  };
  // The push order matters because outputs are taken by index: joint latent first, query second,
  // gate third. The gate is requested only when there are heads, and then a query request always
  // precedes it, so index 2 holds in both query forms.
  std::vector<kernels::MatrixRequest> req;
  req.push_back({pre + "kv_a_proj_with_mqa.weight", in, m.kv_lora + m.rope_dims, H, std::nullopt});
  if (m.q_lora) {
    req.push_back({pre + "q_a_proj.weight", in, *m.q_lora, H, std::nullopt});
  } else if (heads > 0) {
    req.push_back(per_head(pre + "q_proj.weight", in, G, H));
  }
  if (m.output_gate && heads > 0) req.push_back(per_head(pre + "g_proj.weight", in, m.v, H));
  auto outs = kernels::gemm_mats(fan, cut, reader, req, parts);
  if (!outs.ok()) return base::error(outs.take_error());
  if (outs.value().size() < req.size()) base::panic("gemm_mats answers one output per matrix: kv_a");
  Rows kv_a = std::move(outs.value()[0]);
  // Without heads and without a low-rank query only one product was requested. R empty rows stand
  // in, so the prep step still gets one query row per input row.
  Rows q = req.size() > 1 ? std::move(outs.value()[1]) : Rows(R);
  Rows gate;
  if (m.output_gate && heads > 0) gate = std::move(outs.value()[2]);
  if (m.q_lora) {
    auto qw = kernels::small_tensor_f32(reader, pre + "q_a_layernorm.weight", *m.q_lora);
    if (!qw.ok()) return base::error(qw.take_error());
    Rows qn = kernels::mla_norm_rows(fan, spec::NormSettings{0, m.eps, 0.0f}, qw.value(), q);
    if (heads > 0) {
      auto qb = kernels::gemm_mats(fan, cut, reader, {per_head(pre + "q_b_proj.weight", act_rows(qn), G, *m.q_lora)}, parts);
      if (!qb.ok()) return base::error(qb.take_error());
      if (qb.value().empty()) base::panic("gemm_mats: q_b");
      q = std::move(qb.value()[0]);
    } else {
      q = Rows(R);
    }
  }
  std::vector<kernels::MlaRowPrep> preps = kernels::mla_row_prep_rows(fan, st, q, kv_a, s.row_pos);
  timing_add(s.stage_times, "mla: proj", now_ns() - t);
  stage_bytes_add(s.stage_bytes, "mla: weights", (m.kv_lora + m.rope_dims + heads * G) * H * 2);
  t = now_ns();
  const std::vector<kernels::CallSpan> spans = step_spans(s);
  std::vector<int64_t> positions;
  for (const kernels::LatentCache& c : ls.mla) {
    positions.push_back(m.kv_lora == 0 ? 0 : static_cast<int64_t>((c.pre_latent.size() + c.latent.size()) / m.kv_lora));
  }
  if (auto cs = kernels::call_spans_check(positions, spans, R); !cs.ok()) return base::error(cs.take_error());
  for (const kernels::CallSpan& sp : spans) {
    // A span must start exactly where its text's cache ends: a cache holding 10 positions accepts
    // only a call that starts at 10. Otherwise the append would store rows under the wrong
    // positions.
    const uint64_t held = static_cast<uint64_t>(positions.at(sp.text));
    if (held != sp.pos) {
      return base::error("fwd_state: text " + n2s(sp.text) + "'s cache holds " + n2s(held) +
                         " positions, the call starts at " + n2s(sp.pos));
    }
  }
  // Projects the nope part of each owned head's query to kv_lora width, so it can be scored
  // against the cached latents without storing keys per head.
  auto lq = kernels::mla_head_gemms(fan, reader, h0, cut, pre + "kv_b_proj.k_t", m.kv_lora, m.nope,
                           kernels::mla_head_slices(preps, 0, heads, m.nope), heads);
  if (!lq.ok()) return base::error(lq.take_error());
  timing_add(s.stage_times, "mla: absorb", now_ns() - t);
  t = now_ns();
  // Rows are appended in ascending order, each to its own text's cache, after the last step that
  // can fail ahead of the attention. Only latent and kpe grow; the pre_ parts count towards the
  // length but are not written here.
  for (const kernels::CallSpan& sp : spans) {
    kernels::LatentCache& c = ls.mla.at(sp.text);
    for (uint64_t r = sp.first; r < sp.end; ++r) {
      c.latent.insert(c.latent.end(), preps[r].latent.begin(), preps[r].latent.end());
      c.kpe.insert(c.kpe.end(), preps[r].k_pe.begin(), preps[r].k_pe.end());
    }
  }
  // This return comes after the append so that a rank without heads still advances its caches. The
  // result has zero rows, not R empty ones, so a caller cannot index it by input row.
  if (heads == 0) {
    timing_add(s.stage_times, "mla: attention", now_ns() - t);
    return Rows{};
  }
  kernels::MlaAttnInputs ai;
  ai.s = &st;
  ai.spans = spans;
  // Cache pointers are pushed in span order, so caches[i] belongs to spans[i]. They point into
  // ls.mla, which must not be resized until the attention has run.
  for (const kernels::CallSpan& sp : spans) ai.caches.push_back(&ls.mla.at(sp.text));
  ai.latent_q = &lq.value();
  ai.preps = &preps;
  std::vector<kernels::MlaItem> items = kernels::mla_attention_items(fan, ai);
  timing_add(s.stage_times, "mla: attention", now_ns() - t);
  t = now_ns();
  // The attention result is still kv_lora wide per head; this product expands it to m.v.
  auto vo = kernels::mla_head_gemms(fan, reader, h0, cut, pre + "kv_b_proj.v", m.v, m.kv_lora,
                           kernels::mla_out_slices(items, spans, R, heads, m.kv_lora), heads);
  if (!vo.ok()) return base::error(vo.take_error());
  // Joins the heads of each row in ascending order, the order in which the output projection's
  // input columns are grouped. With m.v of 128, owned head 2 fills values 256 to 383.
  Rows att(R);
  for (uint64_t r = 0; r < R; ++r) {
    att[r].reserve(heads * m.v);
    for (uint64_t h = 0; h < heads; ++h) {
      const auto& row = vo.value().at(h).at(r);
      att[r].insert(att[r].end(), row.begin(), row.end());
    }
  }
  if (m.output_gate) kernels::attn_gate_apply(fan, att, gate, H);
  // Over a cut store the groups are the owned heads, so the output rows hold only those heads'
  // contribution to the projection's sum. An uncut store is one group spanning all heads * m.v
  // columns.
  const kernels::GroupDesc od = cut ? kernels::GroupDesc{m.v, 0, h0, h1} : kernels::GroupDesc{heads * m.v, 1, 0, 1};
  auto o = kernels::gemm_group_sum(fan, cut, reader, pre + "o_proj.weight", od, H, act_rows(att), parts);
  if (!o.ok()) return base::error(o.take_error());
  timing_add(s.stage_times, "mla: v + o", now_ns() - t);
  return std::move(o).value();
}

}  // namespace moe_compute::forward
