/*
 * Turns the tokens of one step into the rows that the layers start from. session_begin makes a new
 * state and session_continue checks an existing one; both then go through begin_rows, which checks
 * the ids and fetches the embedding rows. On one rank begin_rows calls embed_rows_finish at once,
 * which fills the session's per-step fields and sets next_layer to 0. On several ranks it stops
 * earlier: it leaves a pending Embed exchange in the session and answers with this rank's rows.
 * Where the n-gram tables are in use, the single-rank answer also names the table rows the step
 * needs.
 */
#include "moe_compute/src/forward/begin.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/norms.hpp"
#include "moe_compute/src/spec/fwd_names.hpp"

namespace moe_compute::forward {

namespace {

std::string n2s(uint64_t v) { return std::to_string(v); }

// Monotonic, so the differences taken from it as unsigned numbers cannot wrap when the wall clock
// is set back.
uint64_t now_ns() { return static_cast<uint64_t>(kernels::fan::monotonic_ns()); }

kernels::ActRows act_rows(const Rows& rows) {
  kernels::ActRows a;
  a.reserve(rows.size());
  for (const auto& r : rows) a.emplace_back(r);
  return a;
}

// Layers whose mixer is not an AttentionSpec do not count against the answer, so a spec with no
// attention layer at all is causal here.
bool all_causal(const spec::FwdSpec& spec) {
  for (const spec::LayerSpec& l : spec.layers) {
    const auto* a = std::get_if<spec::AttentionSpec>(&l.mixer);
    if (a && !a->causal) return false;
  }
  return true;
}

}  // namespace

// An empty list, or one of empty texts only, counts as 0 without an error; refusing that is left
// to the callers. Exactly 2^40 tokens still pass.
base::Result<uint64_t> token_count(const Texts& texts) {
  uint64_t n = 0;
  for (const auto& t : texts) {
    if (__builtin_add_overflow(n, t.size(), &n)) return base::error("fwd_invalid: a step of more tokens than 64 bits count");
  }
  // Every row carries at least its text, position and id words: a count that
  // could never be held is refused before anything is sized by it.
  if (n > (uint64_t{1} << 40)) return base::error("fwd_invalid: a step of " + n2s(n) + " tokens");
  return n;
}

base::Result<Begun> session_begin(kernels::fan::Fan& fan, std::shared_ptr<const spec::FwdSpec> spec, const Texts& texts,
                                  const kernels::WeightReader& reader, uint64_t rank, uint64_t size) {
  if (auto st = tp_spec_check(*spec, rank, size); !st.ok()) return base::error(st.error());
  if (texts.empty()) return base::error("fwd_invalid: an empty text");
  for (const auto& t : texts) {
    if (t.empty()) return base::error("fwd_invalid: an empty text");
  }
  auto total = token_count(texts);
  if (!total.ok()) return base::error(total.take_error());
  Begun b{state_init(spec, texts.size(), 0, rank, size), {}};
  // The hint has to stay in scope across begin_rows, because embed_rows_finish reads it again to
  // choose how many parts to split its work into.
  kernels::fan::WideHintScope hint(total.value() > decode_rows() ? 1 : 0);
  auto answer = begin_rows(fan, b.state, texts, reader);
  if (!answer.ok()) return base::error(answer.take_error());
  b.answer = std::move(answer).value();
  return b;
}

base::Result<StepAnswer> session_continue(kernels::fan::Fan& fan, SessionState& s, const Texts& texts, uint64_t count,
                                          const kernels::WeightReader& reader) {
  const uint64_t L = s.spec->layers.size();
  if (s.poisoned) return base::error(std::string(kPoisonedText));
  if (s.pending) {
    return base::error("fwd_order: a continuation while the exchange " + pending_text(*s.pending) + " is pending");
  }
  // next_layer equals L only once the last step has run through every layer. A new step replaces
  // stream_rows and the other per-step fields, so starting one midway would discard rows still
  // being computed.
  if (s.next_layer != L || s.awaiting_experts) {
    return base::error("fwd_order: a continuation after " + n2s(s.next_layer) + " of " + n2s(L) + " layers");
  }
  if (texts.size() != count) {
    return base::error("fwd_invalid: " + n2s(texts.size()) + " texts for a session of " + n2s(count));
  }
  auto total = token_count(texts);
  if (!total.ok()) return base::error(total.take_error());
  // Only the total must be above zero: a continuation may leave single texts empty, while
  // session_begin refuses any empty text.
  if (total.value() == 0) return base::error("fwd_invalid: a continuation with no tokens");
  if (!all_causal(*s.spec)) {
    return base::error("fwd_invalid: a bidirectional model takes each text in ONE call (no continuation)");
  }
  // Reset only after the checks above, so a call they refuse leaves the earlier head answer in
  // place.
  s.head_answer.reset();
  kernels::fan::WideHintScope hint(total.value() > decode_rows() ? 1 : 0);
  return begin_rows(fan, s, texts, reader);
}

base::Result<StepAnswer> begin_rows(kernels::fan::Fan& fan, SessionState& s, const Texts& texts, const kernels::WeightReader& reader) {
  const uint64_t t0 = now_ns();
  const spec::FwdSpec& spec = *s.spec;
  // Runs before any fetch, and the owner computation below relies on it: with id < vocab, id / 128
  // is always below the rounded-up group count.
  for (const auto& t : texts) {
    for (uint32_t id : t) {
      if (id >= spec.vocab) return base::error("fwd_invalid: token " + n2s(id) + " >= vocab " + n2s(spec.vocab));
    }
  }
  const std::string table = spec.prefix + "embed_tokens.weight";
  std::vector<uint32_t> ids;
  for (const auto& t : texts) ids.insert(ids.end(), t.begin(), t.end());
  // The owned rows: every row on one rank; on several, the rows of the
  // tokens whose 128-row vocabulary group this rank owns.
  std::vector<uint32_t> owned_ids;
  if (s.size == 1) {
    owned_ids = ids;
  } else if (!spec.tp_cut) {
    // Whole tables on several ranks: rank 0 sends every row, as the gather
    // of the resume reads them.
    if (s.rank == 0) owned_ids = ids;
  } else {
    // Rounded up so that a short last group counts too: a vocab of 1000 gives 1127 / 128 = 8
    // groups, and token 300 falls in group 2. This rank keeps the ids whose group lies in the
    // half-open range g0 to g1, in step order and with repeats.
    const uint64_t groups = (spec.vocab + 127) / 128;
    const auto [g0, g1] = block_range(groups, s.rank, s.size);
    for (uint32_t id : ids) {
      const uint64_t g = id / 128;
      if (g >= groups) base::panic("tp_owner: a group past n, or a zero width");
      if (g >= g0 && g < g1) owned_ids.push_back(id);
    }
  }
  const uint64_t H = spec.hidden;
  auto fetched = kernels::fan::band_map<base::Result<kernels::Row>>(fan, owned_ids.size(), [&](uint64_t i) {
    return kernels::embed_row_fetch(reader, table, owned_ids, H, 1, spec.embed_scale, i);
  });
  Rows rows;
  rows.reserve(fetched.size());
  for (auto& r : fetched) {
    if (!r.ok()) return base::error(r.take_error());
    rows.push_back(std::move(r).value());
  }
  timing_add(s.stage_times, "begin (embed rows + PLE)", now_ns() - t0);
  // Nothing has been fed yet at this point: the pending record copies the ids and texts because
  // the rows can be finished only after the exchange. The part is this rank's rows laid end to
  // end, and is empty when the rank owns none of the tokens.
  if (s.size > 1) {
    PendingExchange p;
    p.kind = ExchangeKind::Embed;
    p.ids = ids;
    p.texts = texts;
    s.pending = std::move(p);
    std::vector<float> part;
    for (const auto& r : rows) part.insert(part.end(), r.begin(), r.end());
    return StepAnswer::exchange(ExchangeKind::Embed, 0, std::move(part));
  }
  // The n-gram needs read the texts' histories as they were before this
  // step, so they are named before the rows are fed.
  std::vector<NeedEntry> needs;
  if (spec.ngram_ple && s.ngram_hash) {
    auto n = ngram_needs(s, texts);
    if (!n.ok()) return base::error(n.take_error());
    needs = std::move(n).value();
  }
  if (auto st = embed_rows_finish(fan, s, texts, std::move(rows), reader); !st.ok()) return base::error(st.error());
  if (needs.empty()) return StepAnswer::done();
  return StepAnswer::needs(std::move(needs));
}

// Everything that can return an error comes before the first write to the session, so a failed
// call leaves the fed counts and the previous rows as they were. The timer starts afresh here and
// begin_rows stops its own before the call, so no time is counted twice under the shared label.
base::Status embed_rows_finish(kernels::fan::Fan& fan, SessionState& s, const Texts& texts, Rows rows,
                               const kernels::WeightReader& reader) {
  const uint64_t t0 = now_ns();
  // Keeps the spec alive for the whole call through a reference of its own.
  std::shared_ptr<const spec::FwdSpec> hold = s.spec;
  const spec::FwdSpec& spec = *hold;
  const uint64_t parts = fan.width(kernels::fan::wide_hint());
  const uint64_t R = rows.size();
  std::vector<uint32_t> row_text, row_pos;
  std::vector<std::pair<uint64_t, uint64_t>> text_rows;
  row_text.reserve(R);
  row_pos.reserve(R);
  // Texts of 2, 0 and 3 tokens with fed counts 5, 0 and 7 give row_text 0,0,2,2,2, row_pos
  // 5,6,7,8,9 and text_rows (0,2),(2,5). An empty text gets no range, so an index into text_rows
  // is not a text number.
  for (size_t i = 0; i < texts.size(); ++i) {
    const uint64_t n = texts[i].size();
    if (n == 0) continue;
    const uint64_t first = row_text.size();
    for (uint64_t j = 0; j < n; ++j) {
      row_text.push_back(static_cast<uint32_t>(i));
      row_pos.push_back(static_cast<uint32_t>(s.fed[i] + j));
    }
    text_rows.emplace_back(first, first + n);
  }
  if (row_text.size() != R) base::panic("embed_rows_finish: " + n2s(R) + " rows for " + n2s(row_text.size()) + " tokens");
  std::vector<uint32_t> ids;
  for (const auto& t : texts) ids.insert(ids.end(), t.begin(), t.end());
  Rows ple_rows;
  if (spec.ple) {
    const spec::PleSpec& ple = *spec.ple;
    const uint64_t L = spec.layers.size(), m = ple.dim;
    // Reads the embedding rows, so it must come before they are moved into the stream below.
    auto proj = kernels::tensor_gemm(fan, reader, spec.prefix + ple.names.model_projection, L * m, spec.hidden, act_rows(rows),
                            parts);
    if (!proj.ok()) return base::error(proj.take_error());
    auto norm_w = kernels::small_tensor_f32(reader, spec.prefix + ple.names.projection_norm, m);
    if (!norm_w.ok()) return base::error(norm_w.take_error());
    Rows tokens;
    // Without a per-layer embedding table, tokens stays empty and each combine below gets only its
    // projection row.
    if (ple.names.embed_per_layer) {
      if (ids.size() != R) {
        return base::error("fwd_invalid: " + n2s(ids.size()) + " tokens for " + n2s(R) + " PLE rows");
      }
      const std::string name = spec.prefix + *ple.names.embed_per_layer;
      const float scale = std::sqrt(static_cast<float>(m));
      auto got = kernels::fan::band_map<base::Result<kernels::Row>>(fan, R, [&](uint64_t i) { return kernels::embed_row_fetch(reader, name, ids, L, m, scale, i); });
      for (auto& r : got) {
        if (!r.ok()) return base::error(r.take_error());
        tokens.push_back(std::move(r).value());
      }
    }
    const float s1 = 1.0f / spec.embed_scale;
    const Rows& p = proj.value();
    // Checked here for all rows, before the combine jobs treat each one as L * m values.
    for (const auto& row : p) {
      if (row.size() < L * m) base::panic("ple_input_combine: a projection row of " + n2s(row.size()));
    }
    ple_rows = kernels::fan::band_map<kernels::Row>(fan, R, [&](uint64_t r) {
      std::optional<std::span<const float>> e;
      if (!tokens.empty()) e = std::span<const float>(tokens.at(r));
      return kernels::ple_input_combine(p.at(r), s1, L, m, ple.norm, norm_w.value(), e, 0.70710677f);
    });
  }
  // Must follow the loop that fills row_pos: positions start at the old fed count, and advancing
  // it first would shift each by its text's length.
  for (size_t i = 0; i < texts.size(); ++i) s.fed[i] += static_cast<uint32_t>(texts[i].size());
  Rows stream;
  // With several streams, each row becomes S copies of itself laid end to end: 4 streams of 1000
  // values make a row of 4000.
  if (spec.hyper) {
    const uint64_t S = spec.hyper->streams;
    stream.reserve(R);
    for (const auto& r : rows) {
      std::vector<float> w;
      w.reserve(S * r.size());
      for (uint64_t k = 0; k < S; ++k) w.insert(w.end(), r.begin(), r.end());
      stream.push_back(std::move(w));
    }
  } else {
    stream = std::move(rows);
  }
  s.stream_rows = std::move(stream);
  s.ple_rows = std::move(ple_rows);
  s.row_text = std::move(row_text);
  s.row_pos = std::move(row_pos);
  s.text_rows = std::move(text_rows);
  // One empty history per row when the spec uses residual blocks, otherwise none; either way the
  // previous step's history is dropped.
  s.block_history.assign(spec.attn_res_block ? R : 0, Rows{});
  s.step_ids = std::move(ids);
  s.next_layer = 0;
  timing_add(s.stage_times, "begin (embed rows + PLE)", now_ns() - t0);
  return base::ok_status();
}

// Names the table rows this step looks up, grouped by shard tensor, without changing the session.
// Each text's stored tokens are joined with its new ones in a copy, so the ids are computed with
// the earlier context present.
base::Result<std::vector<NeedEntry>> ngram_needs(const SessionState& s, const Texts& texts) {
  const spec::FwdSpec& spec = *s.spec;
  const spec::NgramPleSpec& ng = *spec.ngram_ple;
  const kernels::NgramTables& tables = *s.ngram_hash;
  std::vector<uint32_t> all;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) continue;
    if (i >= s.ngram_texts.size()) base::panic("ngram needs: text " + n2s(i) + " past the session's texts");
    std::vector<uint32_t> list = s.ngram_texts[i].tokens;
    list.insert(list.end(), texts[i].begin(), texts[i].end());
    for (int32_t id : kernels::ngram_ids(ng, tables, list)) all.push_back(static_cast<uint32_t>(id));
  }
  auto rps_or = spec::ngram_shard_rows(tables.total_rows, ng);
  if (!rps_or.ok()) return base::error(rps_or.take_error());
  const uint64_t rps = rps_or.value();
  if (rps > UINT32_MAX) return base::error("ngram_shard_layout: " + n2s(rps) + " rows per shard");
  if (ng.shards == 0 || rps == 0) base::panic("ngram needs: zero shards");
  // The loop below opens a new entry whenever the shard changes, so the ids must be sorted for
  // each shard to appear once. With 100 rows per shard, ids 205, 3, 204, 3 become 3, 204, 205:
  // shard 0 with row 3, then shard 2 with rows 4 and 5.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  const std::string stem = spec::layer_tensor_name(spec.prefix, ng.layer, "ple.");
  std::vector<NeedEntry> out;
  // No 32-bit id can give this shard number, so the first id always opens an entry and out.back()
  // is valid.
  uint64_t shard_of_last = UINT64_MAX;
  for (uint32_t id : all) {
    const uint64_t shard = id / rps;
    if (shard >= ng.shards) {
      return base::error("ngram_row_range: row " + n2s(id) + " is past the " + n2s(ng.shards) + " shards of " +
                         n2s(rps) + " rows");
    }
    if (shard != shard_of_last) {
      out.push_back({stem + "ple_embedding.ngram_embedding.shard_" + n2s(shard) + ".weight", {}});
      shard_of_last = shard;
    }
    runs_push(out.back().runs, id % rps);
  }
  return out;
}

// Asks only whether the reader can give each named matrix, and does not look at the runs. An empty
// list counts as held.
bool need_held(const kernels::WeightReader& reader, const std::vector<NeedEntry>& entries) {
  for (const NeedEntry& e : entries) {
    if (!reader.matrix(e.name).ok()) return false;
  }
  return true;
}

}  // namespace moe_compute::forward
