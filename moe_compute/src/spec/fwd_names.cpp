/*
 * Works out which tensors rank r of n reads at each stage of a forward pass, as names paired with
 * the rows needed. model_tensor_names picks the stage and gathers names from the tables and
 * builders above it into a Lister. When the spec is cut across ranks, rank_share turns a unit
 * count (row groups, heads or experts) into this rank's half-open range, and the tensor is then
 * listed as one name per unit in that range. When it is not cut, plain names are listed. Nothing
 * here keeps state between calls, so the answer follows from the arguments alone; n must be
 * nonzero and r below n.
 */
#include "moe_compute/src/spec/fwd_names.hpp"

#include <algorithm>
#include <cstdio>

namespace moe_compute::spec {

namespace {
// Rows in one group of a cut tensor. Group names and token ownership both divide by it, so tensors
// stored in groups must be cut at the same size.
constexpr uint64_t kGroupRows = 128;

// Rounds up, so 300 rows make 2 + 1 = 3 groups and 0 rows make none. Adding the remainder test
// instead of 127 to the count avoids overflow near the top of the range.
uint64_t groups_of(uint64_t count) { return count / kGroupRows + (count % kGroupRows != 0); }

// The size test must come first: without it the subtraction would wrap for a short s and substr
// would throw.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
// substr clamps to the length of s, so a string shorter than head simply compares unequal.
bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }
}  // namespace

// The prefix is taken as it stands and must bring its own trailing dot: "m." and layer 3 give
// "m.layers.3.". The result ends in a dot too, so callers can append a tail directly, and
// list_layer can strip the stem by its length.
std::string layer_stem(std::string_view prefix, uint64_t layer) {
  return std::string(prefix) + "layers." + std::to_string(layer) + ".";
}

std::string layer_tensor_name(std::string_view prefix, uint64_t layer, std::string_view suffix) {
  return layer_stem(prefix, layer) + std::string(suffix);
}

// Group 7 of "w" becomes "w#g0007". The zero padding makes the order of names match the order of
// groups up to 9999; a fifth digit breaks that, as "#g10000" sorts before "#g1001".
std::string row_group_name(std::string_view name, uint64_t group) {
  char num[32];
  std::snprintf(num, sizeof num, "%04llu", static_cast<unsigned long long>(group));
  return std::string(name) + "#g" + num;
}

// ---------------------------------------------------------------------------
// Tables

MoeNames gemma4_moe_names(const std::string& s) {
  // Here s is used directly as the stem, with no component added, so it must already end in a dot.
  // The feed-forward norms belong to this table because list_layer adds its own sandwich norms
  // only for a dense MLP.
  MoeNames n;
  n.router = s + "router.proj.weight";
  n.router_scale = s + "router.scale";
  n.per_expert_scale = s + "router.per_expert_scale";
  n.dense_gate = s + "mlp.gate_proj.weight";
  n.dense_up = s + "mlp.up_proj.weight";
  n.dense_down = s + "mlp.down_proj.weight";
  n.pre_ff_norm = s + "pre_feedforward_layernorm.weight";
  n.post_ff_norm_1 = s + "post_feedforward_layernorm_1.weight";
  n.pre_ff_norm_2 = s + "pre_feedforward_layernorm_2.weight";
  n.post_ff_norm_2 = s + "post_feedforward_layernorm_2.weight";
  n.post_ff_norm = s + "post_feedforward_layernorm.weight";
  n.experts = ExpertLayout::fused(s + "experts.gate_up_proj", s + "experts.down_proj");
  return n;
}

namespace {
// m ends in a dot and group does not. The scalar gate starts out absent; a layout that has one
// sets it afterwards.
SharedExpertNames shared_names(const std::string& m, std::string_view group) {
  const std::string g(group);
  return SharedExpertNames{m + g + ".gate_proj.weight", m + g + ".up_proj.weight", m + g + ".down_proj.weight",
                           std::nullopt};
}
}  // namespace

MoeNames kimi_moe_names(const std::string& stem) {
  const std::string m = stem + "block_sparse_moe.";
  MoeNames n;
  n.router = m + "gate.weight";
  n.score_bias = m + "gate.e_score_correction_bias";
  n.latent_down = m + "routed_expert_down_proj.weight";
  n.latent_norm = m + "routed_expert_norm.weight";
  n.latent_up = m + "routed_expert_up_proj.weight";
  n.shared = shared_names(m, "shared_experts");
  // Split experts have three tensors each where fused ones have two, which model_name_count relies
  // on.
  n.experts = ExpertLayout::split(m + "experts");
  return n;
}

MoeNames mistral_moe_names(const std::string& stem, bool shared) {
  const std::string m = stem + "mlp.";
  MoeNames n;
  n.router = m + "gate.weight";
  // Left unset, the shared names make moe_layer_tensors skip the shared expert whatever the spec
  // says.
  if (shared) n.shared = shared_names(m, "shared_experts");
  n.experts = ExpertLayout::fused(m + "experts.gate_up_proj", m + "experts.down_proj");
  return n;
}

MoeNames qwen4_exp_moe_names(const std::string& stem) {
  const std::string m = stem + "mlp.";
  MoeNames n;
  n.router = m + "gate.weight";
  n.shared = shared_names(m, "shared_expert");
  // The dereference is valid only because the line before has just filled n.shared.
  n.shared->gate_scalar = m + "shared_expert_gate.weight";
  n.experts = ExpertLayout::fused(m + "experts.gate_up_proj", m + "experts.down_proj");
  return n;
}

PleNames gemma_ple_names() {
  // The order is positional. The first three names are read in the begin stage under the model
  // prefix, the last three in each layer under the layer stem.
  return PleNames{"per_layer_model_projection.weight", "per_layer_projection_norm.weight",
                  "embed_tokens_per_layer.weight",     "per_layer_input_gate.weight",
                  "per_layer_projection.weight",       "post_per_layer_input_norm.weight"};
}

PleNames embedding_gemma_ple_names() {
  // The empty third entry means that the begin stage lists no per-layer embedding table.
  return PleNames{"ple.per_layer_model_projection.weight", "ple.per_layer_projection_norm.weight",
                  std::nullopt,
                  "ple_block.per_layer_input_gate.weight",
                  "ple_block.per_layer_projection.weight",
                  "ple_block.post_per_layer_input_norm.weight"};
}

// Pairs each name with the way it may be cut: Rows or Cols with the length of that axis, or Whole
// with an unused count of 0. Expert tensors are not included; model_name_count adds them
// separately.
std::vector<MoeTensor> moe_layer_tensors(const MoeNames& n, const MoeSpec& s) {
  using E = MoeTensor::Extent;
  std::vector<MoeTensor> out;
  // An absent name is skipped, so one function serves all the name tables.
  auto whole = [&](const std::optional<std::string>& name) {
    if (name) out.push_back(MoeTensor{*name, E::Whole, 0});
  };
  out.push_back(MoeTensor{n.router, E::Rows, s.experts});
  whole(n.router_scale);
  whole(n.score_bias);
  whole(n.per_expert_scale);
  whole(n.pre_ff_norm);
  whole(n.post_ff_norm_1);
  whole(n.pre_ff_norm_2);
  whole(n.post_ff_norm_2);
  whole(n.post_ff_norm);
  whole(n.latent_norm);
  // The block is listed only if the three names and the width are all present, so a partial table
  // yields none of it.
  if (n.dense_gate && n.dense_up && n.dense_down && s.dense) {
    out.push_back(MoeTensor{*n.dense_gate, E::Rows, *s.dense});
    out.push_back(MoeTensor{*n.dense_up, E::Rows, *s.dense});
    // The down projection has the intermediate width as its columns, so it is cut there. Its group
    // g then covers the same intermediate units as group g of the gate and up projections.
    out.push_back(MoeTensor{*n.dense_down, E::Cols, *s.dense});
  }
  // The two projections are cut by their own output rows: the down one has latent_dim of them, the
  // up one hidden.
  if (s.latent != kNoLatent) {
    if (n.latent_down) out.push_back(MoeTensor{*n.latent_down, E::Rows, s.latent_dim});
    if (n.latent_up) out.push_back(MoeTensor{*n.latent_up, E::Rows, s.hidden});
  }
  if (n.shared && s.shared != kSharedNone) {
    out.push_back(MoeTensor{n.shared->gate, E::Rows, s.shared_intermediate});
    out.push_back(MoeTensor{n.shared->up, E::Rows, s.shared_intermediate});
    out.push_back(MoeTensor{n.shared->down, E::Cols, s.shared_intermediate});
    whole(n.shared->gate_scalar);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Ownership

Share rank_share(uint64_t units, uint64_t r, uint64_t n) {
  // units x r can pass 64 bits for a huge unit count; 128-bit products keep
  // the share exact.
  const unsigned __int128 u = units;
  // Each rank's end is the next rank's first, so the shares cover all units without gap or
  // overlap. Ten units on 4 ranks give 0-2, 2-5, 5-7 and 7-10. With fewer units than ranks some
  // shares are empty: one unit on 2 ranks goes to rank 1, and rank 0 gets 0-0.
  return Share{static_cast<uint64_t>(u * r / n), static_cast<uint64_t>(u * (r + 1) / n)};
}

// The ids whose table rows this rank reads, sorted and without duplicates. Uncut, rank 0 takes
// them all. Cut, an id goes with its row group: a vocab of 300 has 3 groups, 2 ranks hold 0-1 and
// 1-3, so id 130 in group 1 belongs to rank 1.
std::vector<uint32_t> tp_owner(uint64_t vocab, bool cut, uint64_t r, uint64_t n, std::span<const uint32_t> ids) {
  std::vector<uint32_t> out;
  if (!cut) {
    if (r == 0) out.assign(ids.begin(), ids.end());
  } else {
    const Share mine = rank_share(groups_of(vocab), r, n);
    for (uint32_t id : ids) {
      const uint64_t g = id / kGroupRows;
      if (g >= mine.first && g < mine.end) out.push_back(id);
    }
  }
  // Sorting must come first because std::unique drops only neighbouring repeats: 5, 2, 5 becomes
  // 2, 5.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Takes the name without its layer stem and returns the unit size, the number of units, this
// rank's range of units and the axis: 1 for the output rows, 0 for the input side. Names it does
// not recognise get a default TpCut. A layer index out of range throws from at().
TpCut tp_tensor_rows(const FwdSpec& spec, size_t layer, std::string_view name, uint64_t r, uint64_t n) {
  const LayerSpec& L = spec.layers.at(layer);
  if (const auto* a = std::get_if<AttentionSpec>(&L.mixer)) {
    const bool q = name == "self_attn.q_proj.weight", k = name == "self_attn.k_proj.weight",
               v = name == "self_attn.v_proj.weight", o = name == "self_attn.o_proj.weight";
    if (q || k || v || o) {
      const uint64_t kv = a->kv_heads, heads = a->heads, w = a->head_dim;
      // With an output gate the query projection yields twice the head width per head; the output
      // projection still takes one width per head.
      const uint64_t wq = a->output_gate ? 2 * w : w;
      if (spec.tp_cut) {
        // A layer without KV heads owns none on any rank.
        const uint64_t g = kv == 0 ? 0 : heads / kv;
        // KV heads are shared out first and query heads follow them, so a query head always sits
        // with the KV head it uses. With 32 heads, 8 KV heads and 4 ranks, g is 4; rank 1 owns KV
        // heads 2-4 and query heads 8-16. The zero test also keeps the division above from
        // failing.
        const Share s = kv == 0 ? Share{} : rank_share(kv, r, n);
        if (q) return TpCut{wq, heads, s.first * g, s.end * g, 1};
        if (o) return TpCut{w, heads, s.first * g, s.end * g, 0};
        return TpCut{w, kv, s.first, s.end, 1};
      }
      // Uncut, the whole tensor counts as a single unit, 0 to 1, on every rank.
      if (q) return TpCut{wq * heads, 1, 0, 1, 1};
      if (o) return TpCut{w * heads, 1, 0, 1, 0};
      return TpCut{w * kv, 1, 0, 1, 1};
    }
  }
  if (const auto* d = std::get_if<DenseMlp>(&L.mlp)) {
    const bool down = name == "mlp.down_proj.weight";
    if (down || name == "mlp.gate_proj.weight" || name == "mlp.up_proj.weight") {
      const uint8_t axis = down ? 0 : 1;
      if (spec.tp_cut) {
        const uint64_t gi = groups_of(d->intermediate);
        const Share s = rank_share(gi, r, n);
        // The unit is a full group even when the last one is short: an intermediate width of 300
        // gives 3 groups, the third holding 44 rows.
        return TpCut{kGroupRows, gi, s.first, s.end, axis};
      }
      return TpCut{d->intermediate, 1, 0, 1, axis};
    }
  }
  return TpCut{};
}

// ---------------------------------------------------------------------------
// Name builders

namespace {
std::vector<std::string> joined(std::string_view head, std::initializer_list<std::string_view> tails) {
  std::vector<std::string> out;
  for (std::string_view t : tails) out.push_back(std::string(head) + std::string(t));
  return out;
}
// Taking the source by value lets its strings be moved out without touching the caller's copy.
void append(std::vector<std::string>& to, std::vector<std::string> from) {
  for (std::string& s : from) to.push_back(std::move(s));
}
}  // namespace

// The low-rank query path replaces the single q_proj with two projections and a norm. The second
// KV projection is named as two tensors, k_t and v, not one.
std::vector<std::string> mla_layer_names(bool q_low_rank, bool output_gate, std::string_view prefix) {
  const std::string a = std::string(prefix) + "self_attn.";
  std::vector<std::string> out = q_low_rank ? joined(a, {"q_a_proj.weight", "q_a_layernorm.weight", "q_b_proj.weight"})
                                            : joined(a, {"q_proj.weight"});
  append(out, joined(a, {"kv_a_proj_with_mqa.weight", "kv_a_layernorm.weight", "kv_b_proj.k_t", "kv_b_proj.v"}));
  if (output_gate) out.push_back(a + "g_proj.weight");
  out.push_back(a + "o_proj.weight");
  return out;
}

std::vector<std::string> delta_layer_names(uint32_t gate_kind, bool full_gate, std::string_view prefix) {
  // This kind lives under a different component with its own set of names, and full_gate has no
  // effect on it.
  if (gate_kind == 2) {
    return joined(std::string(prefix) + "linear_attn.",
                  {"in_proj_qkv.weight", "in_proj_z.weight", "in_proj_a.weight", "in_proj_b.weight", "conv1d.weight",
                   "A_log", "dt_bias", "norm.weight", "out_proj.weight"});
  }
  const std::string a = std::string(prefix) + "self_attn.";
  std::vector<std::string> out =
      joined(a, {"q_proj.weight", "k_proj.weight", "v_proj.weight", "q_conv1d.weight", "k_conv1d.weight",
                 "v_conv1d.weight", "f_a_proj.weight", "f_b_proj.weight", "b_proj.weight"});
  append(out, full_gate ? joined(a, {"g_proj.weight"}) : joined(a, {"g_a_proj.weight", "g_b_proj.weight"}));
  append(out, joined(a, {"A_log", "dt_bias", "o_norm.weight", "o_proj.weight"}));
  return out;
}

// Layers pass inject as true and get four names; the final mixer passes false and gets three.
std::vector<std::string> hyper_layer_names(std::string_view prefix, bool inject) {
  std::vector<std::string> out =
      joined(prefix, {"hc_norm.weight", "input_mix_weight_down.weight", "input_mix_weight_up.weight"});
  if (inject) out.push_back(std::string(prefix) + "block_inject_weight.weight");
  return out;
}

std::vector<std::string> ple_weight_names(std::string_view prefix) {
  return joined(prefix, {"ple_embedding.layer_multipliers", "ple_embedding.ngram_heads_offsets",
                         "ple_embedding.ngram_heads_vocab_sizes"});
}

// ---------------------------------------------------------------------------
// Names per stage

namespace {

// Tells which names of a cut layer are listed whole instead of per head. It compares tails because
// the names already carry their layer stem.
bool mla_stays_whole(std::string_view name) {
  for (std::string_view t : {"self_attn.q_a_proj.weight", "self_attn.q_a_layernorm.weight",
                             "self_attn.kv_a_proj_with_mqa.weight", "self_attn.kv_a_layernorm.weight"}) {
    if (ends_with(name, t)) return true;
  }
  return false;
}

bool delta_stays_whole(std::string_view name) {
  // The leading dot makes the match start at a full name component, so a longer component with the
  // same ending does not match.
  for (std::string_view t : {".f_a_proj.weight", ".g_a_proj.weight", ".A_log", ".o_norm.weight"}) {
    if (ends_with(name, t)) return true;
  }
  return false;
}

// Collects needs in the order they are added. A group is listed as a tensor of its own with all
// its rows, and an empty share adds nothing.
struct Lister {
  std::vector<TensorNeed> out;
  void whole(std::string name) { out.push_back(TensorNeed{std::move(name), WholeRows{}}); }
  void groups(const std::string& name, Share s) {
    for (uint64_t g = s.first; g < s.end; ++g) whole(row_group_name(name, g));
  }
};

void list_moe(Lister& ls, const FwdSpec& spec, const MoeSpec& m, uint64_t r, uint64_t n) {
  for (const MoeTensor& t : moe_layer_tensors(m.names, m)) {
    if (t.extent == MoeTensor::Extent::Whole || !spec.tp_cut) {
      ls.whole(t.name);
      continue;
    }
    const uint64_t g = groups_of(t.count);
    // With router_listed, each rank lists all the router's groups rather than its share, so 256
    // experts put groups 0 and 1 on every rank.
    const bool all = m.router_listed && t.name == m.names.router;
    ls.groups(t.name, all ? Share{0, g} : rank_share(g, r, n));
  }
}

// Handles the two mixers other than plain attention; any other would throw from std::get. Their
// names and head counts differ, but the cutting below is common to both.
void list_mixer_cut(Lister& ls, const FwdSpec& spec, const LayerSpec& l, const std::string& S, uint64_t r,
                    uint64_t n) {
  std::vector<std::string> names;
  uint64_t heads = 0;
  bool (*keep)(std::string_view) = nullptr;
  const bool mla = std::holds_alternative<MlaSpec>(l.mixer);
  if (mla) {
    const auto& m = std::get<MlaSpec>(l.mixer);
    names = mla_layer_names(m.q_lora.has_value(), m.output_gate, S);
    heads = m.heads;
    keep = mla_stays_whole;
  } else {
    const auto& d = std::get<DeltaSpec>(l.mixer);
    names = delta_layer_names(d.gate_kind, d.full_rank_gate, S);
    heads = d.v_heads;
    keep = delta_stays_whole;
  }
  if (!spec.tp_cut) {
    for (std::string& s : names) ls.whole(std::move(s));
    return;
  }
  // The unit here is a head, not 128 rows: the suffix "#g0005" on these tensors means head 5.
  const Share h = rank_share(heads, r, n);
  // With fewer heads than ranks some ranks own none: 2 heads on 4 ranks leave rank 0 with 0-0.
  // Such a rank still lists the first KV projection and its norm for one mixer, and nothing for
  // the other.
  if (h.first >= h.end) {
    if (!mla) return;
    for (std::string& s : names) {
      if (ends_with(s, "self_attn.kv_a_proj_with_mqa.weight") || ends_with(s, "self_attn.kv_a_layernorm.weight")) {
        ls.whole(std::move(s));
      }
    }
    return;
  }
  for (std::string& s : names) {
    if (keep(s)) {
      ls.whole(std::move(s));
    } else {
      ls.groups(s, h);
    }
  }
}

// Mixture-of-experts tensors and the other mixers go straight to the lister, since they cut
// themselves. The remaining names are first gathered in full and cut together at the end, so a new
// tail added here must also be known to tp_tensor_rows if it is to be cut.
void list_layer(Lister& ls, const FwdSpec& spec, uint64_t L, uint64_t r, uint64_t n) {
  const LayerSpec& l = spec.layers[L];
  const std::string S = layer_stem(spec.prefix, L);
  if (const auto* m = std::get_if<MoeSpec>(&l.mlp)) list_moe(ls, spec, *m, r, n);
  if (!std::holds_alternative<AttentionSpec>(l.mixer)) list_mixer_cut(ls, spec, l, S, r, n);

  std::vector<std::string> names;
  auto add = [&](std::string_view tail) { names.push_back(S + std::string(tail)); };
  if (spec.hyper) {
    append(names, hyper_layer_names(S + "attn_hyper_connection.", true));
  } else {
    add("input_layernorm.weight");
  }
  // Only the one layer named by the spec carries these tensors.
  if (spec.ngram_ple && spec.ngram_ple->layer == L) {
    const std::string p = S + "ple.";
    append(names, joined(p, {"conv1d.weight", "key_proj.weight", "value_proj.weight", "norm_conv.weight",
                             "norm_key.weight", "norm_query.weight"}));
    append(names, ple_weight_names(p));
  }
  const auto* a = std::get_if<AttentionSpec>(&l.mixer);
  const std::optional<std::string>* freq = nullptr;
  if (a != nullptr) {
    add("self_attn.q_proj.weight");
    // A layer with a kv_source lists no key or value tensors of its own, and below no key norm
    // either.
    if (!a->kv_source) {
      add("self_attn.k_proj.weight");
      if (!a->k_eq_v) add("self_attn.v_proj.weight");
    }
    add("self_attn.o_proj.weight");
    if (a->rope && a->rope->freq_factors) {
      // This name comes complete from the spec and need not start with the layer stem. The pointer
      // refers to the spec, not to names, so later moves out of the list leave it valid.
      freq = &a->rope->freq_factors;
      names.push_back(**freq);
    }
    if (a->qk_norm) {
      add("self_attn.q_norm.weight");
      if (!a->kv_source) add("self_attn.k_norm.weight");
    }
  }
  if (spec.hyper) {
    append(names, hyper_layer_names(S + "mlp_hyper_connection.", true));
  } else {
    add("post_attention_layernorm.weight");
  }
  if (std::holds_alternative<DenseMlp>(l.mlp)) {
    if (l.sandwich) {
      add("pre_feedforward_layernorm.weight");
      add("post_feedforward_layernorm.weight");
    }
    add("mlp.gate_proj.weight");
    add("mlp.up_proj.weight");
    add("mlp.down_proj.weight");
  }
  if (spec.ple) {
    add(spec.ple->names.input_gate);
    add(spec.ple->names.projection);
    add(spec.ple->names.post_norm);
  }
  if (l.layer_scalar) add("layer_scalar");
  if (spec.attn_res_block) {
    add("self_attention_res_norm.weight");
    add("self_attention_res_proj.weight");
    add("mlp_res_norm.weight");
    add("mlp_res_proj.weight");
  }

  if (!spec.tp_cut) {
    for (std::string& s : names) ls.whole(std::move(s));
    return;
  }
  bool no_kv = false;
  if (a != nullptr) {
    // The key projection serves as a probe for an empty KV share, even in a layer that does not
    // list it. With 2 KV heads on 4 ranks, rank 0 gets 0-0.
    const TpCut k = tp_tensor_rows(spec, L, "self_attn.k_proj.weight", r, n);
    no_kv = k.first >= k.end;
  }
  const std::string attn = S + "self_attn.";
  for (size_t i = 0; i < names.size(); ++i) {
    std::string& s = names[i];
    // A rank without KV heads skips its attention tensors, norms included. The frequency factors
    // need their own test because their name may lie outside the attention stem.
    if (no_kv && (starts_with(s, attn) || (freq != nullptr && s == **freq))) continue;
    // Names outside the stem must be caught before the next step, which strips S.size() characters
    // and would otherwise cut into the wrong text or throw.
    if (!starts_with(s, S)) {
      ls.whole(std::move(s));
      continue;
    }
    const TpCut c = tp_tensor_rows(spec, L, std::string_view(s).substr(S.size()), r, n);
    // Axis 2 marks a tensor that is not cut, such as a norm.
    if (c.axis == 2) {
      ls.whole(std::move(s));
    } else {
      ls.groups(s, Share{c.first, c.end});
    }
  }
}

// The head matrix of a logits head, when it has one.
std::optional<std::string> head_matrix(const FwdSpec& spec) {
  const auto* h = std::get_if<LogitsHead>(&spec.head);
  if (h == nullptr) return std::nullopt;
  // A tied head reads the embedding table again. A separate head name is used as given, without
  // the prefix.
  if (h->tied) return spec.prefix + "embed_tokens.weight";
  return spec.head_name;
}

}  // namespace

// The needs of one stage for one rank. The id stages name the exact rows this rank owns, while
// Begin leaves the rows to the ids of the call and Finish lists the head by groups or whole.
std::vector<TensorNeed> model_tensor_names(const FwdSpec& spec, const FwdStage& stage, uint64_t r, uint64_t n) {
  using K = FwdStage::Kind;
  Lister ls;
  const std::string& P = spec.prefix;
  switch (stage.kind) {
    case K::Begin:
    case K::BeginIds: {
      TensorRows rows = CallIds{};
      bool listed = true;
      if (stage.kind == K::BeginIds) {
        std::vector<uint32_t> mine = tp_owner(spec.vocab, spec.tp_cut, r, n, stage.ids);
        // A rank that owns none of the ids leaves out the embedding tables, but still lists the
        // per-layer projection and norm below.
        listed = !mine.empty();
        rows = std::move(mine);
      }
      // rows is copied here, not moved, because the per-layer embedding may need the same rows.
      if (listed) ls.out.push_back(TensorNeed{P + "embed_tokens.weight", rows});
      if (spec.ple) {
        ls.whole(P + spec.ple->names.model_projection);
        ls.whole(P + spec.ple->names.projection_norm);
        if (spec.ple->names.embed_per_layer && listed) {
          ls.out.push_back(TensorNeed{P + *spec.ple->names.embed_per_layer, rows});
        }
      }
      break;
    }
    case K::Layer:
      list_layer(ls, spec, stage.layer, r, n);
      break;
    case K::Finish:
    case K::FinishIds: {
      if (spec.hyper) {
        for (std::string& s : hyper_layer_names(P + "hyper_connection_mixer.", false)) ls.whole(std::move(s));
      } else {
        ls.whole(P + "norm.weight");
      }
      if (spec.attn_res_block) {
        ls.whole(P + "output_attn_res_norm.weight");
        ls.whole(P + "output_attn_res_proj.weight");
      }
      if (std::holds_alternative<PooledProjectedHead>(spec.head)) ls.whole(P + "embedding_projection.weight");
      const std::optional<std::string> H = head_matrix(spec);
      if (!H) break;
      if (stage.kind == K::Finish) {
        if (spec.tp_cut) {
          ls.groups(*H, rank_share(groups_of(spec.vocab), r, n));
        } else if (r == n - 1) {
          ls.whole(*H);
        }
      } else {
        std::vector<uint32_t> mine = tp_owner(spec.vocab, spec.tp_cut, r, n, stage.ids);
        if (!mine.empty()) ls.out.push_back(TensorNeed{*H, std::move(mine)});
      }
      break;
    }
  }
  // The explicit move is needed because out is a member of a local, which a plain return would
  // copy.
  return std::move(ls.out);
}

// Counts names over a whole pass for one rank. It uses Begin and Finish, not the id stages, so the
// result does not depend on the ids of a call.
uint64_t model_name_count(const FwdSpec& spec, uint64_t r, uint64_t n) {
  uint64_t count = model_tensor_names(spec, FwdStage{FwdStage::Kind::Begin, 0, {}}, r, n).size() +
                   model_tensor_names(spec, FwdStage{FwdStage::Kind::Finish, 0, {}}, r, n).size();
  for (uint64_t L = 0; L < spec.layers.size(); ++L) {
    count += model_tensor_names(spec, FwdStage{FwdStage::Kind::Layer, L, {}}, r, n).size();
    const auto* m = std::get_if<MoeSpec>(&spec.layers[L].mlp);
    if (m == nullptr) continue;
    const ExpertLayout& e = m->names.experts;
    const bool split = e.kind == ExpertLayout::Kind::Split || e.kind == ExpertLayout::Kind::SplitRows;
    const uint64_t t = split ? 3 : 2;
    uint64_t E = 0;
    // When experts are cut by rows, a rank holds its share of groups for every expert: 4 groups,
    // 64 experts and 2 ranks give 2 x 64 = 128. Otherwise a cut spec shares out whole experts, and
    // an uncut one counts them all.
    if (e.row_cut() && e.groups >= 2) {
      const Share s = rank_share(e.groups, r, n);
      E = (s.end - s.first) * m->experts;
    } else if (spec.tp_cut) {
      const Share s = rank_share(m->experts, r, n);
      E = s.end - s.first;
    } else {
      E = m->experts;
    }
    // Each expert unit adds two names per tensor: 16 split experts add 16 x 3 x 2 = 96.
    count += E * t * 2;
  }
  return count;
}

}  // namespace moe_compute::spec
