/*
 * Turns the last hidden rows of a session into what the caller picked: logits of given ids, the
 * best id per text, or pooled embeddings. finish_pick is the entry and checks the order of calls
 * before finish_compute runs the head on this rank's share of the vocabulary; finish_pooled makes
 * its own check. With several ranks a logits or sample pick takes two calls: the first leaves a
 * Head exchange in s.pending and answers with this rank's part, and after the resume has stored
 * s.head_answer, the same pick collects it.
 */
#include "moe_compute/src/forward/finish.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "moe_compute/src/forward/hyper.hpp"
#include "moe_compute/src/forward/row_jobs.hpp"
#include "moe_compute/src/kernels/attn_prep.hpp"
#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/gemm.hpp"
#include "moe_compute/src/kernels/norms.hpp"
#include "moe_compute/src/spec/fwd_names.hpp"

namespace moe_compute::forward {

namespace {

std::string dims_allowed_text(const spec::DimsAllowed& d) {
  if (d.range) return "Range(" + n2s(d.lo) + ", " + n2s(d.hi) + ")";
  std::string s = "List([";
  for (size_t i = 0; i < d.list.size(); ++i) s += (i ? ", " : "") + n2s(d.list[i]);
  return s + "])";
}

bool dims_allowed(const spec::DimsAllowed& d, uint64_t v) {
  // Both ends of a range are allowed, so Range(32, 1024) accepts 32 and 1024 themselves.
  if (d.range) return v >= d.lo && v <= d.hi;
  return std::find(d.list.begin(), d.list.end(), v) != d.list.end();
}

// The head's input rows: one per answered text, from its last row.
base::Result<Rows> head_inputs(kernels::fan::Fan& fan, const SessionState& s, const kernels::WeightReader& reader) {
  const spec::FwdSpec& spec = *s.spec;
  const uint64_t H = spec.hidden;
  Rows last;
  // Text ranges are half open, so a text's last row is end - 1; a text with rows 4 to 7 is stored
  // as (4, 8) and answers from row 7. Each text needs at least one row.
  for (const auto& [first, end] : s.text_rows) last.push_back(at_row(s.stream_rows, end - 1, "finish"));
  // The hyper path returns its blocks directly and needs no norm.weight, which is why that tensor
  // is read only after this branch.
  if (spec.hyper) {
    auto r = hyper_read(fan, *spec.hyper, H, spec.prefix + "hyper_connection_mixer.", false, last, reader);
    if (!r.ok()) return base::error(r.take_error());
    return std::move(r.value().blocks);
  }
  auto w = kernels::small_tensor_f32(reader, spec.prefix + "norm.weight", H);
  if (!w.ok()) return base::error(w.take_error());
  if (spec.attn_res_block) {
    auto nw = kernels::small_tensor_f32(reader, spec.prefix + "output_attn_res_norm.weight", H);
    if (!nw.ok()) return base::error(nw.take_error());
    auto pw = kernels::small_tensor_f32(reader, spec.prefix + "output_attn_res_proj.weight", H);
    if (!pw.ok()) return base::error(pw.take_error());
    Rows out;
    for (size_t i = 0; i < s.text_rows.size(); ++i) {
      const uint64_t r = s.text_rows[i].second - 1;
      // The last row is combined with the same row of block_history before the final norm is
      // applied, so both must be indexed by the same step row.
      kernels::Row x = kernels::norm_project_rows(spec.final_norm, last[i], at_row(s.block_history, r, "finish"), nw.value(), pw.value());
      out.push_back(kernels::rms_norm_row(spec.final_norm, x, w.value()));
    }
    return out;
  }
  return rows_once(fan, last.size(), H, [&](uint64_t i) { return kernels::rms_norm_row(spec.final_norm, last[i], w.value()); });
}

}  // namespace

// Returns the best value and its id for each row, where base is the id of column 0. With base 256,
// the row {1, 3, 3} gives (3, 257), as the strict comparison keeps the first of equal values. An
// empty row still yields an entry, (0, base), which callers must not take for a real pick.
base::Result<std::vector<std::pair<float, uint32_t>>> argmax_rows(const Rows& rows, uint64_t base) {
  std::vector<std::pair<float, uint32_t>> out;
  for (const auto& row : rows) {
    size_t best = 0;
    for (size_t i = 0; i < row.size(); ++i) {
      if (std::isnan(row[i])) return base::error("fwd_numeric: logit " + n2s(base + i) + " is NaN");
      if (row[i] > row[best]) best = i;
    }
    out.emplace_back(row.empty() ? 0.0f : row[best], static_cast<uint32_t>(base + best));
  }
  return out;
}

// Computes this rank's logits, one row per text: for the listed ids when ids is given, or for its
// whole vocabulary slice when it is null. It does not check the call order itself, so finish_pick
// does that first.
base::Result<HeadRows> finish_compute(kernels::fan::Fan& fan, SessionState& s, const kernels::WeightReader& reader,
                                      const std::vector<uint32_t>* ids) {
  const spec::FwdSpec& spec = *s.spec;
  const auto* head = std::get_if<spec::LogitsHead>(&spec.head);
  if (!head) return base::error("fwd_invalid: a logits pick on a model with a pooled head");
  const uint64_t t0 = now_ns();
  const uint64_t H = spec.hidden, parts = fan.width(kernels::fan::wide_hint());
  std::string name;
  if (head->tied) {
    name = spec.prefix + "embed_tokens.weight";
  } else if (spec.head_name) {
    name = *spec.head_name;
  } else {
    return base::error("MODEL_RED an untied logits head with no head name");
  }
  auto in = head_inputs(fan, s, reader);
  if (!in.ok()) return base::error(in.take_error());
  HeadRows out;
  if (ids) {
    if (ids->empty()) return base::error("fwd_invalid: logits_of no ids");
    // All asked ids are checked, not only the owned ones, so a bad id is refused on whichever rank
    // sees the list.
    for (uint32_t id : *ids) {
      if (id >= spec.vocab) return base::error("fwd_invalid: id " + n2s(id) + " >= vocab " + n2s(spec.vocab));
    }
    // The columns of the result follow this list and not the caller's; finish_pick or head_merge
    // puts them back in the asked order.
    out.ids = spec::tp_owner(spec.vocab, spec.tp_cut, s.rank, s.size, *ids);
    // Each kept id's row is read by its id, so a head named with only the
    // asked rows (a row subset) serves as well as the whole table.
    auto buf = std::make_shared<std::vector<uint8_t>>();
    buf->reserve(out.ids.size() * 2 * H);
    for (uint32_t id : out.ids) {
      // A head row takes 2 bytes per weight, so with H = 4 the row of id 3 is the 8 bytes from
      // offset 24.
      auto row = reader.slice(name, uint64_t{id} * 2 * H, 2 * H);
      if (!row.ok()) return base::error(row.take_error());
      buf->insert(buf->end(), row.value().begin(), row.value().end());
    }
    stage_bytes_add(s.stage_bytes, "head", out.ids.size() * 2 * H);
    if (!out.ids.empty()) {
      // The span points into the vector, so buf must be complete by now; growing it later could
      // move the bytes.
      kernels::GemmOperand op(kernels::FlatOperand{std::span<const uint8_t>(*buf), buf});
      auto g = kernels::grid_gemm(fan, op, out.ids.size(), H, act_rows(in.value()), parts);
      if (!g.ok()) return base::error(name + ": " + g.take_error());
      out.rows = std::move(g).value();
    } else {
      // A rank that owns none of the ids still answers one row per text, each empty, which
      // flattens to the empty part the exchange expects from it.
      out.rows.assign(in.value().size(), kernels::Row{});
    }
  } else {
    const uint64_t G = spec.tp_cut ? (spec.vocab + 127) / 128 : 1;
    const auto [g0, g1] = block_range(G, s.rank, s.size);
    std::vector<kernels::WholeEntry> entries;
    uint64_t rows = 0;
    const kernels::ActRows a = act_rows(in.value());
    for (uint64_t g = g0; g < g1; ++g) {
      if (spec.tp_cut) {
        // The last group may be short: with a vocabulary of 300, group 2 has min(300, 384) - 256 =
        // 44 rows.
        const uint64_t n = std::min<uint64_t>(spec.vocab, g * 128 + 128) - g * 128;
        entries.push_back({kernels::group_name(name, g), a, n, H});
        rows += n;
      } else {
        entries.push_back({name, a, spec.vocab, H});
        rows += spec.vocab;
      }
    }
    auto outs = kernels::gemm_many_views(fan, reader, entries, parts);
    if (!outs.ok()) return base::error(outs.take_error());
    // Group outputs are appended in entry order, so column c of a row is the logit of id g0 * 128
    // + c on a cut store. finish_pick relies on this when it passes the base to argmax_rows. A
    // rank without groups keeps empty rows.
    out.rows.assign(a.size(), kernels::Row{});
    for (const auto& part : outs.value()) {
      for (size_t r = 0; r < out.rows.size() && r < part.size(); ++r) {
        out.rows[r].insert(out.rows[r].end(), part[r].begin(), part[r].end());
      }
    }
    stage_bytes_add(s.stage_bytes, "head", rows * 2 * H);
  }
  // Squeezes each logit into the range -c to c: with c = 30, a logit of 30 becomes 30 * tanh(1),
  // about 22.8. It is done before any exchange because head_merge takes the parts as final logits.
  if (head->softcap) {
    const float c = *head->softcap;
    for (auto& row : out.rows) {
      for (float& x : row) x = c * std::tanh(x / c);
    }
  }
  timing_add(s.stage_times, "finish (norm + head + pool)", now_ns() - t0);
  return out;
}

base::Result<std::vector<float>> finish_pooled(kernels::fan::Fan& fan, SessionState& s, const kernels::WeightReader& reader,
                                               uint64_t dims) {
  kernels::fan::WideHintScope hint(s.stream_rows.size() > decode_rows() ? 1 : 0);
  std::shared_ptr<const spec::FwdSpec> hold = s.spec;
  const spec::FwdSpec& spec = *hold;
  if (auto st = finish_order_check(s); !st.ok()) return base::error(st.error());
  const spec::PoolingSpec* pooling = nullptr;
  const spec::DimsAllowed* allowed = nullptr;
  uint64_t W = spec.hidden;
  bool projected = false;
  if (const auto* p = std::get_if<spec::PooledHead>(&spec.head)) {
    pooling = &p->pooling;
    allowed = &p->allowed;
  } else if (const auto* q = std::get_if<spec::PooledProjectedHead>(&spec.head)) {
    pooling = &q->pooling;
    allowed = &q->allowed;
    W = q->width;
    projected = true;
  } else {
    return base::error("fwd_invalid: {:embed, dims} on a model without a pooling config (MODEL_RED no pooling config)");
  }
  if (!pooling->include_prompt) return base::error("fwd_component_not_built: a pooling that excludes the prompt");
  // The second test is needed even for an allowed size, since the copy and the mean below read
  // dims values from vectors of width W.
  if (!dims_allowed(*allowed, dims) || dims > W) {
    return base::error("fwd_invalid: dims " + n2s(dims) + " not allowed (" + dims_allowed_text(*allowed) + ")");
  }
  const uint64_t t0 = now_ns();
  const uint64_t H = spec.hidden, parts = fan.width(kernels::fan::wide_hint());
  auto w = kernels::small_tensor_f32(reader, spec.prefix + "norm.weight", H);
  if (!w.ok()) return base::error(w.take_error());
  // Every row is normed, not just the last ones, because mean pooling reads all rows of a text.
  Rows normed = kernels::fan::band_map<kernels::Row>(fan, s.stream_rows.size(),
                                   [&](uint64_t r) { return kernels::rms_norm_row(spec.final_norm, s.stream_rows[r], w.value()); });
  if (projected) {
    auto p = kernels::tensor_gemm(fan, reader, spec.prefix + "embedding_projection.weight", W, H, act_rows(normed), parts);
    if (!p.ok()) return base::error(p.take_error());
    normed = std::move(p).value();
  }
  std::vector<float> out;
  for (const auto& [start, end] : s.text_rows) {
    std::vector<float> v(dims, 0.0f);
    if (pooling->last_token) {
      const kernels::Row& row = at_row(normed, end - 1, "pool");
      if (row.size() < dims) base::panic("pool: a row shorter than the dims");
      std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(dims), v.begin());
    } else {
      // The mean is summed in double to limit rounding over long texts, then divided by the row
      // count end - start. Only its first dims values are kept.
      std::vector<double> sum(W, 0.0);
      for (uint64_t r = start; r < end; ++r) {
        const kernels::Row& row = at_row(normed, r, "pool");
        const size_t n = std::min<uint64_t>(row.size(), W);
        for (size_t i = 0; i < n; ++i) sum[i] += row[i];
      }
      for (uint64_t i = 0; i < dims; ++i) v[i] = static_cast<float>(sum[i] / static_cast<double>(end - start));
    }
    // Scaling comes after the cut to dims, so the shortened vector is the one with unit length:
    // {3, 4} has norm 5 and becomes {0.6, 0.8}.
    if (pooling->normalize) {
      double n2 = 0.0;
      for (float x : v) n2 += static_cast<double>(x) * x;
      const double n = std::sqrt(n2);
      // A norm of 2^-150 or less rounds to zero as a float, so dividing by it would give
      // infinities or NaN. Such a vector, an all-zero one included, is left as it is.
      if (n > std::ldexp(1.0, -150)) {
        for (float& x : v) x = x / static_cast<float>(n);
      }
    }
    out.insert(out.end(), v.begin(), v.end());
  }
  timing_add(s.stage_times, "finish (norm + head + pool)", now_ns() - t0);
  return out;
}

base::Result<FinishAnswer> finish_pick(kernels::fan::Fan& fan, SessionState& s, const kernels::WeightReader& reader, const Pick& pick) {
  FinishAnswer a;
  switch (pick.kind) {
    case Pick::Kind::Invalid:
      return base::error(pick.refusal);
    case Pick::Kind::Embed: {
      auto v = finish_pooled(fan, s, reader, pick.dims);
      if (!v.ok()) return base::error(v.take_error());
      a.floats = std::move(v).value();
      return a;
    }
    case Pick::Kind::Logits: {
      kernels::fan::WideHintScope hint(s.stream_rows.size() > decode_rows() ? 1 : 0);
      if (auto st = finish_order_check(s); !st.ok()) return base::error(st.error());
      // The stored answer is taken out before it is compared, so a mismatched pick loses it too.
      // The reset is needed because a moved-from optional still counts as holding a value.
      std::optional<HeadAnswer> taken = std::move(s.head_answer);
      s.head_answer.reset();
      if (taken) {
        // The ids must match in order and repeats as well, since the stored rows are laid out in
        // the order of the first call.
        if (taken->sample || taken->ids != pick.ids) {
          return base::error("fwd_order: finish_logits asks another pick than the one its head exchange answered");
        }
        for (const auto& r : taken->rows) a.floats.insert(a.floats.end(), r.begin(), r.end());
        return a;
      }
      auto h = finish_compute(fan, s, reader, &pick.ids);
      if (!h.ok()) return base::error(h.take_error());
      if (s.size > 1) {
        PendingExchange p;
        p.kind = ExchangeKind::Head;
        // Keeps the full asked list, not just this rank's ids, because head_merge needs it to find
        // each owner and rebuild the order.
        p.ids = pick.ids;
        s.pending = std::move(p);
        std::vector<float> part;
        for (const auto& r : h.value().rows) part.insert(part.end(), r.begin(), r.end());
        a.kind = FinishAnswer::Kind::Exchange;
        a.exchange = StepAnswer::exchange(ExchangeKind::Head, 0, std::move(part));
        return a;
      }
      const auto& kept = h.value().ids;
      for (const auto& row : h.value().rows) {
        for (uint32_t id : pick.ids) {
          // Maps the asked order onto the sorted columns: for ids {9, 4, 9} and kept ids starting
          // {4, 9}, the columns read are 1, 0, 1.
          auto it = std::lower_bound(kept.begin(), kept.end(), id);
          if (it == kept.end() || *it != id) base::panic("one rank owns every id");
          a.floats.push_back(at_row(row, static_cast<uint64_t>(it - kept.begin()), "logits"));
        }
      }
      return a;
    }
    case Pick::Kind::Sample: {
      kernels::fan::WideHintScope hint(s.stream_rows.size() > decode_rows() ? 1 : 0);
      if (auto st = finish_order_check(s); !st.ok()) return base::error(st.error());
      std::optional<HeadAnswer> taken = std::move(s.head_answer);
      s.head_answer.reset();
      a.kind = FinishAnswer::Kind::Ids;
      if (taken) {
        if (!taken->sample) return base::error("fwd_order: finish_sample after a head exchange that answered logits");
        a.ids = taken->ids;
        return a;
      }
      auto h = finish_compute(fan, s, reader, nullptr);
      if (!h.ok()) return base::error(h.take_error());
      const spec::FwdSpec& spec = *s.spec;
      uint64_t base = 0;
      if (spec.tp_cut) {
        const auto [g0, g1] = block_range((spec.vocab + 127) / 128, s.rank, s.size);
        // Column 0 of this rank's logits is the first id of its first group, so a rank starting at
        // group 2 has base 256. Without it the argmax would give ids local to the rank.
        if (g1 > g0) base = g0 * 128;
      }
      auto am = argmax_rows(h.value().rows, base);
      if (!am.ok()) return base::error(am.take_error());
      if (s.size > 1) {
        PendingExchange p;
        p.kind = ExchangeKind::Head;
        p.sample = true;
        s.pending = std::move(p);
        // A rank that holds no vocabulary rows sends nothing.
        const auto [h0, h1] = block_range(spec.tp_cut ? (spec.vocab + 127) / 128 : 1, s.rank, s.size);
        std::vector<float> part;
        for (const auto& [v, id] : am.value()) {
          // argmax_rows gives an entry even for an empty row, so the loop must stop here or the
          // part would hold 2 floats per text where zero are owed.
          if (h1 <= h0) break;
          float f;
          // The id travels as raw bits in a float slot, since a numeric conversion would round ids
          // above 2^24. head_merge copies the bits back.
          std::memcpy(&f, &id, 4);
          part.push_back(v);
          part.push_back(f);
        }
        a.kind = FinishAnswer::Kind::Exchange;
        a.exchange = StepAnswer::exchange(ExchangeKind::Head, 0, std::move(part));
        return a;
      }
      for (const auto& [v, id] : am.value()) a.ids.push_back(id);
      return a;
    }
  }
  return base::error(pick.refusal);
}

}  // namespace moe_compute::forward
