/*
 * Sizes, checks and merges the parts that ranks swap when a step stops at an exchange, then
 * restarts the step with the merged result. tp_exchange_step drives the loop: it gets each rank's
 * float count from pending_exchange_parts, passes this rank's part to the window and gives the
 * returned parts to fwd_resume_step, whose answer may be another exchange. The shared state is
 * s.pending, which must be set before a size is asked and which a resume clears once its checks
 * pass. Head and Embed parts are picked apart by token owner, while layer outputs without a route
 * are summed element by element.
 */
#include "moe_compute/src/forward/exchange.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "moe_compute/src/forward/begin.hpp"
#include "moe_compute/src/forward/mlp_half.hpp"
#include "moe_compute/src/forward/moe.hpp"
#include "moe_compute/src/forward/row_jobs.hpp"
#include "moe_compute/src/spec/fwd_names.hpp"

namespace moe_compute::forward {

namespace {

// A cut store splits the vocabulary into groups of 128 rows, the last of which may be short: 300
// rows give (300 + 127) / 128 = 3 groups. An uncut table counts as one group, so block_range
// serves both cases.
uint64_t vocab_groups(const spec::FwdSpec& spec) { return spec.tp_cut ? (spec.vocab + 127) / 128 : 1; }

// The rank that owns token `id`'s embedding and head rows: its 128-row
// group's owner on a cut store, rank 0 otherwise.
uint64_t token_owner(const spec::FwdSpec& spec, uint32_t id, uint64_t n) {
  if (!spec.tp_cut) return 0;
  const uint64_t G = vocab_groups(spec), g = id / 128;
  if (g >= G || n == 0) base::panic("tp_owner: a group past n, or a zero width");
  // Tries block_range rank by rank instead of inverting it, so the owner found here agrees with
  // the slices that head_slice takes from the same function. In a vocabulary of 300, id 299 looks
  // for the rank whose range holds group 299 / 128 = 2.
  for (uint64_t r = 0; r < n; ++r) {
    const auto [g0, g1] = block_range(G, r, n);
    if (g >= g0 && g < g1) return r;
  }
  base::panic("tp_owner: a group past n, or a zero width");
}

// The vocabulary rows [first, end) rank u's head holds for a sample pick.
std::pair<uint64_t, uint64_t> head_slice(const spec::FwdSpec& spec, uint64_t u, uint64_t n) {
  const auto [g0, g1] = block_range(vocab_groups(spec), u, n);
  // A rank without a group gets an empty slice, which exchange_part_floats turns into zero floats
  // owed; head_merge then skips its empty part.
  if (g1 <= g0) return {0, 0};
  if (!spec.tp_cut) return {0, spec.vocab};
  // The end is clamped because the last group may be short: with a vocabulary of 300, group 2
  // alone gives [256, 300) and not [256, 384).
  return {g0 * 128, std::min<uint64_t>(spec.vocab, g1 * 128)};
}

// While an Embed exchange is pending the step's rows do not exist yet, so they are counted by its
// token ids; embed_gather later makes one row per id.
uint64_t step_rows(const SessionState& s) {
  if (s.pending && s.pending->kind == ExchangeKind::Embed) return s.pending->ids.size();
  return s.stream_rows.size();
}

base::Result<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  // Dividing first detects a product that would wrap without computing it. A zero a cannot
  // overflow and must not become the divisor.
  if (a != 0 && b > UINT64_MAX / a) return base::error("fwd_exchange: a part size past 2^64 floats");
  return a * b;
}

// The head's merge of every rank's part (checked before the pending
// exchange is taken, so a bad part leaves it pending).
base::Result<HeadAnswer> head_merge(const SessionState& s, const PendingExchange& p, const Parts& parts) {
  const spec::FwdSpec& spec = *s.spec;
  const uint64_t T = s.text_rows.size(), n = s.size;
  HeadAnswer out;
  out.sample = p.sample;
  if (p.sample) {
    // A sample part holds two floats per text, the rank's best logit and then its token id, as
    // finish_pick packs them. Text 3 is at indexes 6 and 7.
    for (uint64_t t = 0; t < T; ++t) {
      float best = -INFINITY;
      uint32_t best_id = UINT32_MAX;
      for (uint64_t r = 0; r < n; ++r) {
        if (parts[r].empty()) continue;
        const float v = parts[r][2 * t];
        uint32_t id;
        // The slot carries the id's bit pattern, not its numeric value, so it is copied back as
        // bits.
        std::memcpy(&id, &parts[r][2 * t + 1], 4);
        const auto [lo, hi] = head_slice(spec, r, n);
        // Every comparison with NaN is false, so without this check a NaN would win or lose by
        // rank order alone.
        if (std::isnan(v)) {
          return base::error("fwd_exchange: Head: rank " + n2s(r) + "'s sample value for text " + n2s(t) + " is NaN");
        }
        if (id < lo || id >= hi) {
          return base::error("fwd_exchange: Head: rank " + n2s(r) + "'s sample id " + n2s(id) +
                             " is outside its vocabulary slice [" + n2s(lo) + ", " + n2s(hi) + ")");
        }
        // The first candidate is taken whatever its value, so a text whose logits are all minus
        // infinity still gets an id. After that the strict comparison leaves a tie with the lower
        // rank.
        if (best_id == UINT32_MAX || v > best) {
          best = v;
          best_id = id;
        }
      }
      if (best_id == UINT32_MAX) base::panic("head merge: no rank holds a vocabulary row");
      out.ids.push_back(best_id);
    }
    return out;
  }
  // Rebuilds the id list each rank used for its columns in finish_compute. Both sides must get the
  // same list from tp_owner, and the binary search below needs it in ascending order.
  std::vector<std::vector<uint32_t>> owned(n);
  for (uint64_t r = 0; r < n; ++r) owned[r] = spec::tp_owner(spec.vocab, spec.tp_cut, r, n, p.ids);
  out.ids = p.ids;
  for (uint64_t t = 0; t < T; ++t) {
    kernels::Row row;
    row.reserve(p.ids.size());
    for (uint32_t id : p.ids) {
      const uint64_t o = token_owner(spec, id, n);
      const auto& O = owned[o];
      auto it = std::lower_bound(O.begin(), O.end(), id);
      if (it == O.end() || *it != id) base::panic("head merge: an id absent from its owner's list");
      // An owner's part holds one row per text and one column per owned id: with the list {4, 9},
      // id 9 of text 2 is at 2 * 2 + 1 = 5. Walking p.ids restores the asked order, repeats
      // included.
      row.push_back(parts[o].at(t * O.size() + static_cast<uint64_t>(it - O.begin())));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// The rows of an Embed exchange: each token's row from its owner's part,
// each part read front to back.
Rows embed_gather(const SessionState& s, const PendingExchange& p, const Parts& parts) {
  const uint64_t H = s.spec->hidden;
  // One read cursor per rank, moved on by H for each row taken. If rank 0 owns id 5 and rank 1
  // owns id 200, the ids 5, 200, 5 read part 0 at 0, part 1 at 0, then part 0 at H. Owners must
  // therefore send their rows in step order.
  std::vector<uint64_t> at(parts.size(), 0);
  Rows rows;
  rows.reserve(p.ids.size());
  for (uint32_t id : p.ids) {
    const uint64_t o = token_owner(*s.spec, id, s.size);
    const auto& part = parts.at(o);
    if (at[o] + H > part.size()) base::panic("embed gather: a part shorter than its rows");
    rows.emplace_back(part.begin() + static_cast<std::ptrdiff_t>(at[o]),
                      part.begin() + static_cast<std::ptrdiff_t>(at[o] + H));
    at[o] += H;
  }
  return rows;
}

}  // namespace

TpWindowOps no_window_ops() {
  TpWindowOps ops;
  ops.ranks = [] { return uint64_t{1}; };
  ops.exchange = [](ExchangeKind k, uint64_t layer, std::span<const float>,
                    const std::vector<uint64_t>&) -> base::Result<Parts> {
    return base::error("fwd_run_tp: the " + exchange_kind_text(k, layer) +
                       " exchange with no TP window (a session of one rank never exchanges)");
  };
  return ops;
}

base::Result<uint64_t> exchange_part_floats(const SessionState& s, uint64_t u) {
  if (!s.pending) base::panic("exchange_part_floats: nothing is pending");
  const PendingExchange& p = *s.pending;
  const spec::FwdSpec& spec = *s.spec;
  const uint64_t H = spec.hidden, n = s.size, R = step_rows(s);
  switch (p.kind) {
    case ExchangeKind::Embed: {
      // One row per step row whose token u owns: a repeated token is sent
      // (and read) once per row.
      uint64_t rows = 0;
      for (uint32_t id : p.ids) rows += token_owner(spec, id, n) == u ? 1 : 0;
      return checked_mul(rows, H);
    }
    case ExchangeKind::Head: {
      const uint64_t T = s.text_rows.size();
      if (p.sample) {
        const auto [lo, hi] = head_slice(spec, u, n);
        return hi > lo ? 2 * T : 0;
      }
      // Counts the same owned list that head_merge indexes, once per text, so a part of this size
      // covers each of its lookups.
      return checked_mul(spec::tp_owner(spec.vocab, spec.tp_cut, u, n, p.ids).size(), T);
    }
    default:
      break;
  }
  const spec::LayerSpec& ls = spec.layers.at(p.layer);
  if (p.route) {
    const spec::MoeSpec* moe = std::get_if<spec::MoeSpec>(&ls.mlp);
    if (!moe) return base::error("fwd_exchange: layer " + n2s(p.layer) + " is not a MoE layer");
    const uint64_t MR = p.route->x.size();
    switch (p.kind) {
      case ExchangeKind::Mlp: {
        // K doubles the row width for a layer with a dense part and no latent. The part also
        // carries one float beyond its rows: 3 rows with H = 4 and K = 2 owe 3 * 8 + 1 = 25.
        const uint64_t K = (moe->latent == spec::kNoLatent && moe->dense) ? 2 : 1;
        auto f = checked_mul(MR, H * K);
        if (!f.ok()) return f;
        return f.value() + 1;
      }
      case ExchangeKind::Latent:
        return checked_mul(MR, moe->latent != spec::kNoLatent ? moe->latent_dim : H);
      case ExchangeKind::Route: {
        const auto [v, w] = route_part_widths(*moe, u, n);
        return checked_mul(MR, v + w);
      }
      default:
        return base::error("fwd_invalid: " + exchange_kind_text(p.kind, p.layer) + " is not a MoE exchange");
    }
  }
  auto owned = layer_part_owned(spec, p.layer, p.kind, u, n);
  if (!owned.ok()) return base::error(owned.take_error());
  // A rank with any share owes full-width rows, since these parts are added together and not
  // joined side by side; a rank with none owes nothing.
  return owned.value() ? checked_mul(R, H) : uint64_t{0};
}

base::Result<bool> layer_part_owned(const spec::FwdSpec& spec, uint64_t layer, ExchangeKind kind, uint64_t u, uint64_t n) {
  const spec::LayerSpec& ls = spec.layers.at(layer);
  if (kind == ExchangeKind::Attn) {
    if (std::holds_alternative<spec::AttentionSpec>(ls.mixer)) {
      const spec::TpCut c = spec::tp_tensor_rows(spec, layer, "self_attn.o_proj.weight", u, n);
      if (c.axis == 2) return base::error("fwd_exchange: layer " + n2s(layer) + " has no attention o_proj");
      return c.end > c.first;
    }
    // A mixer that is not AttentionSpec or DeltaSpec must be MlaSpec here, as std::get throws on
    // any other alternative. These two kinds decide ownership by head count, not by the rows of an
    // output tensor.
    const uint64_t heads = std::holds_alternative<spec::DeltaSpec>(ls.mixer) ? std::get<spec::DeltaSpec>(ls.mixer).v_heads
                                                                       : std::get<spec::MlaSpec>(ls.mixer).heads;
    const auto [h0, h1] = block_range(heads, u, n);
    return h1 > h0;
  }
  if (kind == ExchangeKind::Mlp) {
    const spec::TpCut c = spec::tp_tensor_rows(spec, layer, "mlp.down_proj.weight", u, n);
    if (c.axis == 2) return base::error("fwd_exchange: layer " + n2s(layer) + " has no dense down_proj");
    return c.end > c.first;
  }
  return base::error("fwd_invalid: " + exchange_kind_text(kind, layer) + " is not a MoE exchange");
}

base::Result<std::vector<uint64_t>> pending_exchange_parts(const SessionState& s) {
  if (!s.pending) return base::error("fwd_order: no exchange is pending");
  std::vector<uint64_t> out;
  out.reserve(s.size);
  for (uint64_t u = 0; u < s.size; ++u) {
    auto f = exchange_part_floats(s, u);
    if (!f.ok()) return base::error(f.take_error());
    out.push_back(f.value());
  }
  return out;
}

Rows parts_sum_rows(const Parts& parts, uint64_t width) {
  if (width == 0) base::panic("parts_sum_rows: chunk size zero");
  Rows rows;
  bool first = true;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (first) {
      // The first non-empty part is copied in as the starting sum, its last row short if the
      // length is not a multiple of width. Later parts are added onto it, so with width 3 element
      // 4 lands in row 1, column 1.
      for (uint64_t at = 0; at < part.size(); at += width) {
        rows.emplace_back(part.begin() + static_cast<std::ptrdiff_t>(at),
                          part.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(part.size(), at + width)));
      }
      first = false;
      continue;
    }
    for (uint64_t i = 0; i < part.size(); ++i) {
      const uint64_t r = i / width, c = i % width;
      if (r >= rows.size() || c >= rows[r].size()) break;
      rows[r][c] += part[i];
    }
  }
  if (first) base::panic("some rank owns a group of every cut tensor");
  return rows;
}

base::Result<StepAnswer> fwd_resume_step(kernels::fan::Fan& fan, SessionState& s, ExchangeKind kind, uint64_t layer,
                                         Parts parts, const kernels::WeightReader& reader) {
  // Must come before the pending exchange is taken out, because step_rows reads the row count of
  // an Embed step from it.
  kernels::fan::WideHintScope hint(step_rows(s) > decode_rows() ? 1 : 0);
  if (s.poisoned) return base::error(std::string(kPoisonedText));
  const std::string asked = exchange_kind_text(kind, layer);
  if (!s.pending) return base::error("fwd_order: resume(" + asked + ") with no exchange pending");
  const PendingExchange& pe = *s.pending;
  if (pe.kind != kind || (kind_has_layer(kind) && pe.layer != layer)) {
    return base::error("fwd_order: resume(" + asked + ") while " + pending_text(pe) + " is pending");
  }
  if (parts.size() != s.size) {
    return base::error("fwd_exchange: " + asked + ": " + n2s(parts.size()) + " parts for " + n2s(s.size) + " ranks");
  }
  // All sizes are checked before any merge, since head_merge and embed_gather index the parts by
  // the layout these counts imply.
  for (uint64_t r = 0; r < s.size; ++r) {
    auto owed = exchange_part_floats(s, r);
    if (!owed.ok()) return base::error(owed.take_error());
    if (parts[r].size() != owed.value()) {
      return base::error("fwd_exchange: " + asked + ": rank " + n2s(r) + "'s part holds " + n2s(parts[r].size()) +
                         " floats, it owes " + n2s(owed.value()));
    }
  }
  // The head is merged while the exchange is still pending, so a NaN or a stray id is refused
  // without losing the step, and the caller can resume again with good parts.
  std::optional<HeadAnswer> head;
  if (kind == ExchangeKind::Head) {
    auto h = head_merge(s, pe, parts);
    if (!h.ok()) return base::error(h.take_error());
    head = std::move(h).value();
  }
  // From here on the exchange is gone and pe must not be used, as it refers into s.pending.
  // Clearing it first lets the continuation leave a new exchange pending.
  PendingExchange p = std::move(*s.pending);
  s.pending.reset();
  auto run = [&]() -> base::Result<StepAnswer> {
    const uint64_t H = s.spec->hidden;
    if (head) {
      // The answer waits in the state until finish_pick is asked the same pick again and hands it
      // out.
      s.head_answer = std::move(*head);
      return StepAnswer::done();
    }
    if (p.kind == ExchangeKind::Embed) {
      Rows rows = embed_gather(s, p, parts);
      auto st = embed_rows_finish(fan, s, p.texts, std::move(rows), reader);
      if (!st.ok()) return base::error(st.error());
      return StepAnswer::done();
    }
    if (p.route) {
      // Holds the spec for as long as moe points into it, whatever the continuation does to the
      // state.
      std::shared_ptr<const spec::FwdSpec> hold = s.spec;
      const spec::MoeSpec* moe = std::get_if<spec::MoeSpec>(&hold->layers.at(p.layer).mlp);
      if (!moe) return base::error("fwd_order: layer " + n2s(p.layer) + " is not a MoE layer");
      const MoeArgs args = moe_args(s, *moe, p.layer, reader, fan.width(kernels::fan::wide_hint()));
      auto routed = moe_exchange_resume(fan, args, *moe, std::move(*p.route), p.kind, p.layer, parts);
      if (!routed.ok()) return base::error(routed.take_error());
      return moe_outcome_step(fan, s, p.layer, std::move(p.h), std::move(routed).value(), reader);
    }
    Rows summed = parts_sum_rows(parts, H);
    if (p.kind == ExchangeKind::Attn) return layer_mlp_step(fan, s, p.layer, std::move(summed), reader);
    return dense_mlp_finish(fan, s, p.layer, std::move(p.h), summed, reader);
  };
  auto a = run();
  // A failure in the continuation comes after the exchange was consumed, so the step cannot be
  // retried and later resumes are refused.
  if (!a.ok()) s.poisoned = true;
  return a;
}

base::Result<StepAnswer> tp_exchange_step(kernels::fan::Fan& fan, SessionState& s, StepAnswer answer,
                                          const kernels::WeightReader& reader, const TpWindowOps& ops) {
  while (answer.tag == StepAnswer::Tag::Exchange) {
    const uint64_t w = ops.ranks();
    // The width is checked on each round, because the part sizes are worked out for s.size ranks
    // and would not fit a window of another width.
    if (w != s.size) {
      return base::error("fwd_run_tp: the " + exchange_kind_text(answer.kind, answer.layer) + " exchange of rank " +
                         n2s(s.rank) + " of " + n2s(s.size) + " through a window of " + n2s(w) + " ranks");
    }
    const uint64_t t0 = now_ns();
    auto lens = pending_exchange_parts(s);
    if (!lens.ok()) return base::error(lens.take_error());
    auto parts = ops.exchange(answer.kind, answer.layer, answer.part, lens.value());
    // A failed window returns before the resume, so the exchange stays pending and the session is
    // not poisoned.
    if (!parts.ok()) return base::error(parts.take_error());
    const uint64_t t1 = now_ns();
    timing_add(s.stage_times, "tp: window", t1 > t0 ? t1 - t0 : 0);
    timing_add(s.stage_times, "tp: windows (count)", 1);
    auto next = fwd_resume_step(fan, s, answer.kind, answer.layer, std::move(parts).value(), reader);
    if (!next.ok()) return next;
    answer = std::move(next).value();
  }
  return answer;
}

}  // namespace moe_compute::forward
