/*
 * Turns a model's configuration texts into one checked FwdSpec and works out how much memory a
 * session built from it needs. model_spec_read parses the texts, lets the family reader chosen by
 * model_type build the spec, applies the korvel_model.json settings on top, and refuses the result
 * if its sizes pass 64 bits. The getters and record checks here are plain functions that hold no
 * state and report failure through json::Fallible or json::Status. Size arithmetic runs through
 * Sum, whose overflow flag survives later operations, so a long formula needs just one test at its
 * end.
 */
#include "moe_compute/src/spec/fwd_spec.hpp"

#include <cmath>
#include <unordered_set>

#include "moe_compute/src/spec/readers/readers.hpp"

namespace moe_compute::spec {

using std::to_string;

// ---------------------------------------------------------------------------
// Expert layouts

ExpertLayout ExpertLayout::fused(std::string gate_up, std::string down) {
  // Leaves groups at 1 and base empty; expert_groups_apply later switches the kind to FusedRows
  // and keeps both names.
  ExpertLayout e;
  e.kind = Kind::Fused;
  e.gate_up = std::move(gate_up);
  e.down = std::move(down);
  return e;
}

ExpertLayout ExpertLayout::split(std::string base) {
  ExpertLayout e;
  e.kind = Kind::Split;
  e.base = std::move(base);
  return e;
}

// The text is part of the refusal in expert_groups_apply, so changing its form changes an error
// message.
std::string expert_layout_debug(const ExpertLayout& e) {
  switch (e.kind) {
    case ExpertLayout::Kind::Fused:
      return "Fused { gate_up: " + json::quoted_text(e.gate_up) + ", down: " + json::quoted_text(e.down) + " }";
    case ExpertLayout::Kind::Split:
      return "Split { base: " + json::quoted_text(e.base) + " }";
    case ExpertLayout::Kind::SplitRows:
      return "SplitRows { base: " + json::quoted_text(e.base) + ", groups: " + to_string(e.groups) + " }";
    case ExpertLayout::Kind::FusedRows:
      return "FusedRows { gate_up: " + json::quoted_text(e.gate_up) + ", down: " + json::quoted_text(e.down) +
             ", groups: " + to_string(e.groups) + " }";
  }
  // Reached only if kind holds a value outside the enumeration. The switch has no default, so a
  // compiler can warn when a new kind is added without a case.
  return {};
}

// ---------------------------------------------------------------------------
// Getters

uint64_t count_of(double x) {
  // Written as a negated comparison because NaN fails every ordered comparison. Both range tests
  // must come before the cast, since converting an out-of-range double to an integer is undefined
  // behaviour.
  if (!(x > 0)) return 0;  // NaN and negatives
  // The literal is 2^64, which a double holds exactly; UINT64_MAX has no exact double and would
  // round up to this same value.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

// A missing member and a false one give the same answer. A caller that needs the difference has to
// look at the member itself, as pooling_read does for include_prompt.
bool json_bool(const json::JsonValue& v, std::string_view key) { return json::json_get(v, key).is_true(); }

namespace {
// The text names config.json whichever tree was searched, so json_count and json_number suit
// members of that file.
json::Err missing_number(std::string_view key) {
  return json::err("MODEL_RED config.json: " + std::string(key) + " missing or not a number");
}
}  // namespace

// Refuses only a member that is not a number. Fractions and negatives pass through count_of, so
// 2.7 reads as 2 and -5 as 0; a caller for which zero is invalid must test for it, as the record
// checks below do.
json::Fallible<uint64_t> json_count(const json::JsonValue& v, std::string_view key) {
  const json::JsonValue& m = json::json_get(v, key);
  if (!m.is(json::JsonKind::Num)) return missing_number(key);
  return count_of(m.num);
}

json::Fallible<double> json_number(const json::JsonValue& v, std::string_view key) {
  const json::JsonValue& m = json::json_get(v, key);
  if (!m.is(json::JsonKind::Num)) return missing_number(key);
  return m.num;
}

// The default replaces a member that is missing or of another type, not a number that is out of
// range: -1 still gives 0 rather than dflt.
uint64_t json_count_or(const json::JsonValue& v, std::string_view key, uint64_t dflt) {
  const json::JsonValue& m = json::json_get(v, key);
  return m.is(json::JsonKind::Num) ? count_of(m.num) : dflt;
}

std::optional<uint64_t> json_count_opt(const json::JsonValue& v, std::string_view key) {
  const json::JsonValue& m = json::json_get(v, key);
  if (!m.is(json::JsonKind::Num)) return std::nullopt;
  return count_of(m.num);
}

std::optional<double> json_number_opt(const json::JsonValue& v, std::string_view key) {
  const json::JsonValue& m = json::json_get(v, key);
  if (!m.is(json::JsonKind::Num)) return std::nullopt;
  return m.num;
}

std::string optional_text_debug(const json::JsonValue& v) {
  return v.is(json::JsonKind::Str) ? "Some(" + json::quoted_text(v.str) + ")" : "None";
}

std::string optional_number_debug(const json::JsonValue& v) {
  return v.is(json::JsonKind::Num) ? "Some(" + json::float_text(v.num) + ")" : "None";
}

// A prefix that is set wins even when it is empty; dflt is used only for nullopt.
std::string prefix_or(const std::optional<std::string>& tensor_prefix, std::string_view dflt) {
  return tensor_prefix ? *tensor_prefix : std::string(dflt);
}

// ---------------------------------------------------------------------------
// Record checks

json::Status hyper_spec_check(const HyperSpec& h) {
  if (h.streams == 0 || h.lowrank == 0) {
    return json::err("hyper_spec: " + to_string(h.streams) + " streams, lowrank " + to_string(h.lowrank));
  }
  return json::ok_status();
}

// A q_lora of nullopt is accepted and means there is no such rank; one that is present must not be
// zero. The checks run in order, so the later ones can rely on rope_dims being even and nonzero.
json::Status mla_spec_check(const MlaSpec& m) {
  if (m.heads == 0 || m.kv_lora == 0 || m.nope == 0 || m.v == 0 || (m.q_lora && *m.q_lora == 0)) {
    const std::string q = m.q_lora ? "Some(" + to_string(*m.q_lora) + ")" : "None";
    return json::err("mla_spec: heads " + to_string(m.heads) + " q_lora " + q + " kv_lora " + to_string(m.kv_lora) +
               " nope " + to_string(m.nope) + " v " + to_string(m.v));
  }
  if (m.rope_dims == 0 || m.rope_dims % 2 != 0) {
    return json::err("mla_spec: rope dims " + to_string(m.rope_dims) + " (even, > 0)");
  }
  // Two rotary dimensions share one factor: rope_dims 64 needs exactly 32 entries.
  if (m.freq_factors && m.freq_factors->size() != m.rope_dims / 2) {
    return json::err("mla_spec: " + to_string(m.freq_factors->size()) + " freq factors for " + to_string(m.rope_dims / 2) +
               " rotary pairs");
  }
  return json::ok_status();
}

// On success the value is the number of v heads per k head, for example 16 v heads over 4 k heads
// gives 4. Only gate_kind 2 may have a ratio other than 1.
json::Fallible<uint64_t> delta_spec_check(const DeltaSpec& d) {
  // The zero tests come first because the modulo would otherwise divide by zero.
  if (d.k_heads == 0 || d.v_heads == 0 || d.v_heads % d.k_heads != 0) {
    return json::err("delta_spec: " + to_string(d.v_heads) + " v heads over " + to_string(d.k_heads) + " k heads");
  }
  if (d.k_head_dim == 0 || d.v_head_dim == 0) {
    return json::err("delta_spec: head dims k " + to_string(d.k_head_dim) + " v " + to_string(d.v_head_dim));
  }
  if (d.conv_kernel < 2) return json::err("delta_spec: conv kernel " + to_string(d.conv_kernel) + " < 2");
  if (d.k_heads != d.v_heads && d.gate_kind != 2) {
    return json::err("delta_spec: KDA with " + to_string(d.k_heads) + " k heads != " + to_string(d.v_heads) + " v heads");
  }
  return d.v_heads / d.k_heads;
}

// On success the value is the width of one hash head. With dim 256, ngram 3 and heads_per 4 there
// are (3 - 1) * 4 = 8 heads of width 32.
json::Fallible<uint64_t> ngram_spec_check(const NgramPleSpec& n) {
  // ngram of at least 2 and a nonzero heads_per also keep the head count below from being zero,
  // which the modulo depends on.
  if (n.ngram < 2 || n.heads_per == 0 || n.conv_k == 0 || n.shards == 0 || n.streams == 0 || n.hidden == 0 ||
      n.base <= 2) {
    return json::err("ngram_spec: ngram " + to_string(n.ngram) + " heads_per " + to_string(n.heads_per) + " conv_k " +
               to_string(n.conv_k) + " shards " + to_string(n.shards) + " streams " + to_string(n.streams) +
               " hidden " + to_string(n.hidden) + " base " + to_string(n.base));
  }
  uint64_t h = 0;
  // The overflow test must stay on the left: when the product wraps, the modulo by a meaningless h
  // is skipped.
  if (__builtin_mul_overflow(n.heads_per, n.ngram - 1, &h) || n.dim % h != 0) {
    // A head count past 64 bits divides no width either; it shows saturated.
    if (h == 0 || __builtin_mul_overflow(n.heads_per, n.ngram - 1, &h)) h = UINT64_MAX;
    return json::err("ngram_spec: dim " + to_string(n.dim) + " is not divisible by " + to_string(h) + " heads");
  }
  return n.dim / h;
}

namespace {
// Trial division by odd numbers. The bound is d <= c / d rather than d * d <= c, because the
// square could wrap for c near 2^64.
bool is_prime(uint64_t c) {
  if (c < 2) return false;
  if (c == 2) return true;
  if (c % 2 == 0) return false;
  for (uint64_t d = 3; d <= c / d; d += 2) {
    if (c % d == 0) return false;
  }
  return true;
}
}  // namespace

// Adds up one block of consecutive primes, chosen by stream_index. With base 10, ngram 3 and
// heads_per 2 there are 4 tables: stream 0 takes 11 + 13 + 17 + 19 = 60 rows, and stream 1 skips
// those four and takes 23 + 29 + 31 + 37 = 120.
uint64_t ngram_table_rows(const NgramPleSpec& n) {
  // Table i takes the prime at position a*tables + i among the primes >= base.
  const uint64_t tables = (n.ngram - 1) * n.heads_per;
  const uint64_t skip = n.stream_index * tables;
  uint64_t c = n.base, total = 0;
  for (uint64_t found = 0; found < skip + tables; ++c) {
    // The primes run out below 2^64: the total saturates (callers refuse
    // such a table before they search).
    if (c == UINT64_MAX) return UINT64_MAX;
    if (!is_prime(c)) continue;
    // Skipped primes are counted but not added, so only the tables of this stream can saturate the
    // total.
    if (found >= skip && __builtin_add_overflow(total, c, &total)) return UINT64_MAX;
    ++found;
  }
  return total;
}

// Rounds rows up to a multiple of divisible_by, where 0 means no padding, and then splits them
// evenly. 60 rows with divisible_by 8 become 64, and 4 shards hold 16 each; 5 shards are refused
// because 64 does not divide by 5.
json::Fallible<uint64_t> ngram_shard_rows(uint64_t rows, const NgramPleSpec& n) {
  const uint64_t m = n.divisible_by == 0 ? 1 : n.divisible_by;
  const uint64_t padded = (rows + m - 1) / m * m;
  if (padded % n.shards != 0) {
    return json::err("ngram_shard_layout: " + to_string(padded) + " padded rows do not split into " + to_string(n.shards) +
               " shards");
  }
  return padded / n.shards;
}

// ---------------------------------------------------------------------------
// Sizes, in f32 values, each product checked against 64 bits.

namespace {

// An unsigned count with a sticky overflow flag. Once over is set, v means nothing, so read it
// only after testing over or through fit. The implicit constructor lets plain integers join a
// formula, but a product of two plain uint64_t values is computed before any Sum sees it and goes
// unchecked; start each product with a Sum.
struct Sum {
  uint64_t v = 0;
  bool over = false;
  Sum() = default;
  Sum(uint64_t x) : v(x) {}  // NOLINT: implicit by design
  static Sum bad() {
    Sum s;
    s.over = true;
    return s;
  }
};

Sum operator+(Sum a, Sum b) {
  Sum r;
  r.over = a.over || b.over || __builtin_add_overflow(a.v, b.v, &r.v);
  return r;
}
Sum operator*(Sum a, Sum b) {
  Sum r;
  r.over = a.over || b.over || __builtin_mul_overflow(a.v, b.v, &r.v);
  return r;
}
// Going below zero also sets over, so a count of 0 minus 1 is reported as not fitting instead of
// becoming a huge number.
Sum operator-(Sum a, uint64_t b) {
  Sum r;
  r.over = a.over || __builtin_sub_overflow(a.v, b, &r.v);
  return r;
}

std::optional<uint64_t> fit(Sum s) { return s.over ? std::nullopt : std::optional<uint64_t>(s.v); }

// 5H + 2q + 2k + e of one layer (the model terms apart).
Sum layer_floats(uint64_t H, const LayerSpec& l) {
  Sum q, k;
  // The final else takes the remaining alternative with std::get, which throws if a new mixer type
  // is added to the variant without a branch here. layer_weights and fwd_bytes_of have the same
  // shape and need the same change.
  if (const auto* a = std::get_if<AttentionSpec>(&l.mixer)) {
    q = Sum(a->heads) * a->head_dim * (a->output_gate ? 2 : 1);
    k = Sum(a->kv_heads) * a->head_dim;
  } else if (const auto* d = std::get_if<DeltaSpec>(&l.mixer)) {
    k = Sum(d->v_heads) * d->v_head_dim;
    q = Sum(2) * (Sum(d->v_heads) + Sum(d->k_heads) * d->k_head_dim + k);
  } else {
    const auto& m = std::get<MlaSpec>(l.mixer);
    q = Sum(m.q_lora.value_or(0)) + Sum(m.heads) * (Sum(m.kv_lora) + m.nope + m.rope_dims);
    k = Sum(m.heads) * (Sum(m.kv_lora) + m.v);
  }
  Sum e;
  if (const auto* d = std::get_if<DenseMlp>(&l.mlp)) {
    e = Sum(3) * d->intermediate;
  } else {
    const auto& m = std::get<MoeSpec>(l.mlp);
    const bool latent = m.latent != kNoLatent;
    // With a latent projection the experts' input is latent_dim wide instead of the hidden width.
    const uint64_t h = latent ? m.latent_dim : m.hidden;
    Sum s;
    if (m.shared != kSharedNone) {
      s = Sum(H) + Sum(3) * m.shared_intermediate;
      if (m.dense) s = s + Sum(H) + Sum(3) * *m.dense;
    }
    const Sum lat = latent ? Sum(3) * m.latent_dim : Sum(0);
    // The expert term grows with top_k, while the score term covers all experts. Intermediate
    // 1024, hidden 512, top_k 2 and 8 experts, with no shared expert or latent, give (3072 + 512)
    // * 2 + 8 = 7176.
    e = (Sum(3) * m.expert_intermediate + h) * m.top_k + m.experts + s + lat;
  }
  return Sum(5) * H + Sum(2) * q + Sum(2) * k + e;
}

// The weight values of one layer's matrices, each rows x hidden: every
// tensor whose rows the name lists cut into groups is among them.
Sum layer_weights(uint64_t H, const LayerSpec& l) {
  Sum rows;
  if (const auto* a = std::get_if<AttentionSpec>(&l.mixer)) {
    rows = Sum(a->heads) * a->head_dim * 4 + Sum(a->kv_heads) * a->head_dim * 2;
  } else if (const auto* d = std::get_if<DeltaSpec>(&l.mixer)) {
    rows = Sum(d->v_heads) * d->v_head_dim * 4 + Sum(d->k_heads) * d->k_head_dim * 2;
  } else {
    const auto& m = std::get<MlaSpec>(l.mixer);
    rows = Sum(m.q_lora.value_or(0)) + Sum(m.heads) * (Sum(m.nope) + m.rope_dims + m.v + m.kv_lora) * 2 + m.kv_lora;
  }
  if (const auto* d = std::get_if<DenseMlp>(&l.mlp)) {
    rows = rows + Sum(3) * d->intermediate;
  } else {
    const auto& m = std::get<MoeSpec>(l.mlp);
    rows = rows + Sum(m.experts) * (Sum(3) * m.expert_intermediate + 1) + Sum(3) * m.dense.value_or(0) +
           Sum(3) * m.shared_intermediate + Sum(2) * m.latent_dim;
  }
  return rows * H;
}

// Scratch needed once per row whichever layer runs, which is why callers add it to a layer's
// figure. W is the row width with streams included, and the caller must already have checked it
// for overflow.
Sum model_floats(const FwdSpec& spec, uint64_t W) {
  Sum t;
  if (spec.ple) t = t + Sum(3) * spec.ple->dim;
  if (spec.hyper) t = t + Sum(4) * W;
  if (spec.ngram_ple) t = t + Sum(6) * spec.ngram_ple->streams * spec.ngram_ple->hidden + spec.ngram_ple->dim;
  return t;
}

Sum row_width(const FwdSpec& spec) { return spec.hyper ? Sum(spec.hidden) * spec.hyper->streams : Sum(spec.hidden); }

}  // namespace

// The result is a count of f32 values; fwd_bytes_of is where the factor 4 turns such counts into
// bytes. W has to match row_width for the same spec, and layers.at throws std::out_of_range for a
// layer index past the end.
std::optional<uint64_t> state_bytes_of(uint64_t hidden, const FwdSpec& spec, uint64_t W, size_t layer) {
  return fit(layer_floats(hidden, spec.layers.at(layer)) + model_floats(spec, W));
}

// D and G are costs per text, whatever its length; A, M, R, S, P and X are costs per token. D, A
// and M add up over the layers, while X keeps only the largest layer's scratch.
std::optional<FwdBytes> fwd_bytes_of(const FwdSpec& spec) {
  const uint64_t H = spec.hidden;
  const uint64_t L = spec.layers.size();
  const Sum W = row_width(spec);
  if (W.over) return std::nullopt;
  const Sum model = model_floats(spec, W.v);
  Sum D, A, M, X;
  for (const LayerSpec& l : spec.layers) {
    if (const auto* d = std::get_if<DeltaSpec>(&l.mixer)) {
      const Sum hv = Sum(d->v_heads) * d->v_head_dim;
      // The first term holds conv_kernel - 1 earlier steps, the second a matrix state for each v
      // head. With 4 k and 4 v heads of width 8 and kernel 4: 3 * (32 + 64) + 32 * 8 = 544 values.
      D = D + (Sum(d->conv_kernel) - 1) * (hv + Sum(2) * d->k_heads * d->k_head_dim) + hv * d->k_head_dim;
    } else if (const auto* a = std::get_if<AttentionSpec>(&l.mixer)) {
      // Only a causal layer with its own keys and values adds to the per-token cache; a layer with
      // kv_source set adds nothing.
      if (a->causal && !a->kv_source) A = A + Sum(2) * a->kv_heads * a->head_dim;
    } else {
      const auto& m = std::get<MlaSpec>(l.mixer);
      M = M + Sum(m.kv_lora) + m.rope_dims;
    }
    const Sum x = layer_floats(H, l) + model;
    // Must come before the comparison, because v is meaningless after an overflow and could lose
    // to a smaller layer. D, A and M need no such test, as their flags last until fit.
    if (x.over) return std::nullopt;
    if (x.v > X.v) X = x;
  }
  Sum G;
  if (spec.ngram_ple) {
    const NgramPleSpec& n = *spec.ngram_ple;
    // Equals ngram convolution histories plus ngram - 1 further values: ngram 3, one stream of
    // hidden 8 and conv_k 4 give 3 * (24 + 1) - 1 = 74.
    G = Sum(n.ngram) * (Sum(n.streams) * n.hidden * (Sum(n.conv_k) - 1) + 1) - 1;
  }
  Sum R;
  if (spec.attn_res_block && *spec.attn_res_block != 0) {
    // The layer count divided by the block size, rounded up, plus two rows. Ten layers in blocks
    // of 4 give 3 + 2 = 5 rows of H values. The zero test above guards both divisions.
    R = (Sum(L / *spec.attn_res_block + (L % *spec.attn_res_block != 0)) + 2) * H;
  }
  const Sum S = spec.hyper ? Sum(spec.hyper->streams) * H : Sum(H);
  const Sum P = spec.ple ? Sum(spec.ple->dim) * L : Sum(0);
  const auto per_text = fit(Sum(4) * (D + G));
  const auto per_token = fit(Sum(4) * (A + M + R + S + P + X));
  if (!per_text || !per_token) return std::nullopt;
  return FwdBytes{*per_text, *per_token};
}

namespace {

// Whether every size a session derives from the spec fits 64 bits: the
// sizing figures, the embedding and head table (vocab x hidden), and the
// working floats and weights of all layers together.
bool spec_sizes_fit(const FwdSpec& spec) {
  if (!fwd_bytes_of(spec)) return false;
  // This total is in bytes and covers all layers, so it can pass 64 bits even when the per-token
  // figures, which use just the largest layer, fit.
  Sum all = Sum(4) * spec.vocab * spec.hidden;
  for (const LayerSpec& l : spec.layers) {
    all = all + Sum(4) * layer_floats(spec.hidden, l) + Sum(4) * layer_weights(spec.hidden, l);
  }
  return !all.over;
}

}  // namespace

// Makes the same kind of test for a model whose layers are all alike, from one layer and a count,
// so no layer list has to exist yet. The refusal leaves out vocab, although the table of vocab x
// hidden is part of the sum.
json::Status uniform_layers_fit(const LayerSpec& layer, uint64_t layers, uint64_t hidden, uint64_t vocab) {
  const Sum all = Sum(4) * layers * (layer_floats(hidden, layer) + layer_weights(hidden, layer)) +
                  Sum(4) * vocab * hidden;
  if (all.over) return sizes_refusal(layers, hidden, std::nullopt);
  return json::ok_status();
}

json::Err sizes_refusal(uint64_t layers, uint64_t hidden, std::optional<uint64_t> vocab) {
  return json::err("MODEL_RED config.json: sizes past 64 bits (" + to_string(layers) + " layers, hidden " +
             to_string(hidden) + (vocab ? ", vocab " + to_string(*vocab) : std::string()) + ")");
}

// ---------------------------------------------------------------------------
// The reader

namespace {

// A value tree costs tens of bytes per byte of text; the configuration texts
// of every model family read here are a few KiB, so a longer text is refused
// before its tree is built.
constexpr size_t kConfigTextBytes = size_t{4} << 20;

// Puts the source name into both refusals, so a parse error says which text it came from. A text
// of exactly the limit is still accepted.
json::Fallible<json::JsonValue> parse_as(std::string_view text, const char* source) {
  if (text.size() > kConfigTextBytes) {
    return json::err(std::string("MODEL_RED ") + source + ": " + std::to_string(text.size()) + " B, over the " +
               std::to_string(kConfigTextBytes) + " B a model configuration text may hold");
  }
  json::Fallible<json::JsonValue> v = json::json_parse(text);
  if (!v.ok()) return json::err(std::string("MODEL_RED ") + source + ": " + v.error());
  return v;
}

json::Fallible<PoolingSpec> pooling_read(std::string_view text, std::optional<std::string_view> modules) {
  json::Fallible<json::JsonValue> parsed = parse_as(text, "1_Pooling/config.json");
  if (!parsed.ok()) return json::err(parsed.take_error());
  const json::JsonValue& root = parsed.value();
  PoolingSpec p;
  const json::JsonValue& mode = json::json_get(root, "pooling_mode");
  // A textual pooling_mode decides alone, and an unknown one is refused without trying the flags.
  // The older flags count only when it is not a string, and last-token wins if both are set.
  if (mode.is(json::JsonKind::Str)) {
    if (mode.str == "mean") {
      p.last_token = false;
    } else if (mode.str == "lasttoken") {
      p.last_token = true;
    } else {
      return json::err("MODEL_RED pooling mode " + mode.str + " not built");
    }
  } else if (json_bool(root, "pooling_mode_lasttoken")) {
    p.last_token = true;
  } else if (json_bool(root, "pooling_mode_mean_tokens")) {
    p.last_token = false;
  } else {
    return json::err("MODEL_RED 1_Pooling/config.json: no pooling mode");
  }
  const json::JsonValue& inc = json::json_get(root, "include_prompt");
  p.include_prompt = inc.is(json::JsonKind::Bool) ? inc.flag : true;
  // A plain substring search; the modules text is not parsed. Without that text the pooled vector
  // is not marked for normalising.
  p.normalize = modules && modules->find("Normalize") != std::string_view::npos;
  return p;
}

}  // namespace

json::Fallible<FwdSpec> model_spec_read(std::string_view config, std::optional<std::string_view> pooling_text,
                                  std::optional<std::string_view> modules, std::optional<std::string_view> korvel) {
  json::Fallible<json::JsonValue> parsed = parse_as(config, "config.json");
  if (!parsed.ok()) return json::err(parsed.take_error());
  // root and the values taken from it are references into parsed, which must stay alive and
  // unmoved until the family reader returns.
  const json::JsonValue& root = parsed.value();
  const json::JsonValue& mt = json::json_get(root, "model_type");
  if (!mt.is(json::JsonKind::Str)) return json::err("MODEL_RED config.json: no model_type");
  const std::string model_type = mt.str;

  std::optional<PoolingSpec> pooling;
  // A pooling text is checked for every model type, so a bad one refuses the model even if its
  // family reader is not given the pooling.
  if (pooling_text) {
    json::Fallible<PoolingSpec> p = pooling_read(*pooling_text, modules);
    if (!p.ok()) return json::err(p.take_error());
    pooling = p.value();
  }

  // The korvel text is used in two steps. Its tensor_prefix is needed before the family reader
  // runs, while tp_cut and expert_groups change the finished spec, so the tree is kept until then.
  std::optional<json::JsonValue> korvel_root;
  std::optional<std::string> prefix;
  if (korvel) {
    json::Fallible<json::JsonValue> k = parse_as(*korvel, "korvel_model.json");
    if (!k.ok()) return json::err(k.take_error());
    korvel_root = std::move(k.value());
    const json::JsonValue& tp = json::json_get(*korvel_root, "tensor_prefix");
    if (tp.is(json::JsonKind::Str)) {
      // The prefix is joined directly to what follows it, as in the "{}layers.{}." pattern, so a
      // missing dot would run two name parts together.
      if (!tp.str.empty() && tp.str.back() != '.') {
        return json::err("MODEL_RED korvel_model.json: tensor_prefix " + json::quoted_text(tp.str) +
                   " is neither empty nor ends with '.'");
      }
      prefix = tp.str;
    } else if (!tp.is(json::JsonKind::Null)) {
      return json::err("MODEL_RED korvel_model.json: tensor_prefix is not a string");
    }
  }

  // A placeholder error: each branch below either replaces it or returns. A new family needs its
  // own branch here.
  json::Fallible<FwdSpec> read = json::err("");
  if (model_type == "qwen3") {
    read = qwen3_read(root, pooling, prefix);
  } else if (model_type == "qwen4_exp") {
    read = qwen4_exp_read(root, prefix);
  } else if (model_type == "gemma4") {
    read = gemma4_read(root, prefix);
  } else if (model_type == "embedding_gemma2") {
    read = embedding_gemma2_read(root, pooling, prefix);
  } else if (model_type == "mistral3" || model_type == "mistral4") {
    read = mistral_read(root, prefix);
  } else if (model_type == "kimi_linear" || model_type == "kimi_k3") {
    read = kimi_read(root, prefix);
  } else {
    return json::err("MODEL_RED unsupported_model_type " + model_type);
  }
  if (!read.ok()) return json::err(read.take_error());
  FwdSpec spec = std::move(read.value());

  if (korvel_root) {
    const json::JsonValue& cut = json::json_get(*korvel_root, "tp_cut");
    spec.tp_cut = cut.is(json::JsonKind::Bool) && cut.flag;
    const json::JsonValue& groups = json::json_get(*korvel_root, "expert_groups");
    if (groups.is(json::JsonKind::Num)) {
      const double x = groups.num;
      // The negated form also refuses NaN. 2.5 and 4097 are refused, 1 and 4096 pass, and the
      // range makes the cast below exact.
      if (!(x >= 1 && x <= 4096 && x == std::trunc(x))) {
        return json::err("MODEL_RED korvel_model.json: expert_groups " + json::plain_decimal_text(x) +
                   " is not a whole number of groups in 1..4096");
      }
      const uint64_t g = static_cast<uint64_t>(x);
      // One group means no cut, so it is skipped. That lets expert_groups 1 pass on a model
      // without MoE layers, which expert_groups_apply would refuse.
      if (g >= 2) {
        json::Status s = expert_groups_apply(spec.layers, g);
        if (!s.ok()) return json::err(s.take_error());
      }
    }
  }

  // Runs last, on the finished spec, so fwd_bytes_of returns a value for any spec handed out from
  // here.
  if (!spec_sizes_fit(spec)) return sizes_refusal(spec.layers.size(), spec.hidden, spec.vocab);
  return spec;
}

void spec_name_index(std::vector<LayerSpec>& layers, std::span<const std::string> names) {
  // An empty name list leaves the existing router_listed flags as they are rather than clearing
  // them.
  if (names.empty() || layers.empty()) return;
  // The set holds views into names and copies no text, so it must not outlive this call.
  const std::unordered_set<std::string_view> set(names.begin(), names.end());
  for (LayerSpec& l : layers) {
    if (auto* m = std::get_if<MoeSpec>(&l.mlp)) m->router_listed = set.contains(m->names.router);
  }
}

// Edits the layers in place and stops at the first that is already row-cut, by which time earlier
// layers may have been changed. After a refusal the caller must discard the layers, as
// model_spec_read does with its whole spec. A second call on the same layers is refused for the
// same reason.
json::Status expert_groups_apply(std::vector<LayerSpec>& layers, uint64_t g) {
  bool any = false;
  for (size_t i = 0; i < layers.size(); ++i) {
    auto* m = std::get_if<MoeSpec>(&layers[i].mlp);
    if (m == nullptr) continue;
    any = true;
    ExpertLayout& e = m->names.experts;
    if (e.row_cut()) {
      return json::err("MODEL_RED korvel_model.json: expert_groups " + to_string(g) + " on layer " + to_string(i) +
                 ", whose experts are " + expert_layout_debug(e) + " (they are already row-cut)");
    }
    // Only Fused and Split get this far, because row_cut() has turned away the other two kinds.
    // The tensor names stay as they were; Split with g = 4 becomes SplitRows with groups 4.
    e.kind = e.kind == ExpertLayout::Kind::Fused ? ExpertLayout::Kind::FusedRows : ExpertLayout::Kind::SplitRows;
    e.groups = g;
  }
  if (!any) return json::err("MODEL_RED korvel_model.json: expert_groups " + to_string(g) + " on a model with no MoE layer");
  return json::ok_status();
}

}  // namespace moe_compute::spec
