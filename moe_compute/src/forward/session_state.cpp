/*
 * Builds the step state of a session, decides whether a model can be split over the requested
 * ranks, and refuses a finish or prefix operation until the layers have run. block_range gives the
 * share of heads that sizes the delta caches in state_init, so a rank's state covers only its own
 * heads. tp_spec_check calls expert_cut_check for the MoE layers and passes on the first refusal,
 * with the layer added. Unsuitable models and steps out of order come back as a Status; a zero
 * width or rank count panics.
 */
#include "moe_compute/src/forward/session_state.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/src/panic.hpp"

namespace moe_compute::forward {

namespace {
std::string n2s(uint64_t v) { return std::to_string(v); }

// Null when the layer's mixer is of another kind, so callers pick their branch by testing the
// pointer.
template <class T>
const T* mixer_of(const spec::LayerSpec& l) {
  return std::get_if<T>(&l.mixer);
}
}  // namespace

// Base and own values are divided separately, and a partial position at the end of either is
// dropped. With a width of 4, a base of 8 values and 10 own values count as 2 + 2 = 4 positions.
// Only k is measured.
uint64_t KvText::positions(uint64_t width) const {
  if (width == 0) base::panic("kv cache: a zero width");
  uint64_t n = k.size() / width;
  if (base) n += base->k.size() / width;
  return n;
}

const char* moe_wait_name(MoeWait w) {
  switch (w) {
    case MoeWait::AwaitRoute: return "AwaitRoute";
    case MoeWait::AwaitExperts: return "AwaitExperts";
    case MoeWait::AwaitLatent: return "AwaitLatent";
    case MoeWait::AwaitMlp: return "AwaitMlp";
  }
  return "AwaitRoute";
}

// Each end is computed as the next rank's start, so the shares leave no gap and no overlap, even
// when the division is uneven. 10 units among 4 ranks give [0, 2), [2, 5), [5, 7) and [7, 10). The
// product is taken in 128 bits because units * rank may not fit in 64.
std::pair<uint64_t, uint64_t> block_range(uint64_t units, uint64_t rank, uint64_t ranks) {
  if (ranks == 0) base::panic("block range: zero ranks");
  using u128 = unsigned __int128;
  return {static_cast<uint64_t>(static_cast<u128>(units) * rank / ranks),
          static_cast<uint64_t>(static_cast<u128>(units) * (rank + 1) / ranks)};
}

SessionState state_init(std::shared_ptr<const spec::FwdSpec> spec, uint64_t texts, uint64_t next_layer, uint64_t rank,
                        uint64_t size) {
  SessionState s;
  const spec::FwdSpec& sp = *spec;
  s.layer_states.reserve(sp.layers.size());
  for (const spec::LayerSpec& l : sp.layers) {
    LayerState ls;
    if (const auto* a = mixer_of<spec::AttentionSpec>(l)) {
      // A layer that is not causal, or that names a kv_source, keeps the tag None and gets no
      // cache. Its entry is still pushed below, so layer_states stays indexed by layer number.
      if (a->causal && !a->kv_source) {
        ls.tag = LayerTag::Kv;
        ls.kv.resize(texts);
      }
    } else if (const auto* d = mixer_of<spec::DeltaSpec>(l)) {
      ls.tag = LayerTag::Delta;
      const auto [first, end] = block_range(d->v_heads, rank, size);
      const uint64_t vh = end - first;
      // A rank with all the value heads uses the spec's own k_heads; a partial share takes one key
      // head per value head. For 32 value heads over 2 ranks and head sizes of 64, vh = kh = 16
      // and channels = 1024 + 2048 = 3072.
      const uint64_t kh = vh == d->v_heads ? d->k_heads : vh;
      const uint64_t channels = vh * d->v_head_dim + 2 * kh * d->k_head_dim;
      kernels::DeltaState zero;
      // Room for conv_kernel - 1 earlier positions: a kernel of 4 with 3072 channels takes 9216
      // zeros. The test keeps a zero kernel from wrapping to a huge size.
      zero.conv.assign(channels * (d->conv_kernel > 0 ? d->conv_kernel - 1 : 0), 0.0f);
      zero.state.assign(vh * d->v_head_dim * d->k_head_dim, 0.0f);
      ls.delta.assign(texts, zero);
    } else {
      // Whatever is neither attention nor delta lands here, so a new mixer kind would get an Mla
      // cache unless it has a branch above.
      ls.tag = LayerTag::Mla;
      ls.mla.resize(texts);
    }
    s.layer_states.push_back(std::move(ls));
  }
  if (sp.ngram_ple) {
    kernels::NgramState t;
    // A text starts as if ngram - 1 eos tokens came before it, so its first token already has a
    // full window.
    t.tokens.assign(sp.ngram_ple->ngram > 0 ? sp.ngram_ple->ngram - 1 : 0, sp.ngram_ple->eos_id);
    s.ngram_texts.assign(texts, t);
    s.ngram_hash = kernels::ngram_hash_params(*sp.ngram_ple);
  }
  s.fed.assign(texts, 0);
  // Moved only now, because sp refers to the object this pointer keeps alive.
  s.spec = std::move(spec);
  s.next_layer = next_layer;
  s.rank = rank;
  s.size = size;
  return s;
}

base::Status expert_cut_check(uint64_t ranks, const spec::MoeSpec& moe, const spec::MoeNames& names) {
  const spec::ExpertLayout& e = names.experts;
  const uint64_t g = e.row_cut() ? e.groups : 1;
  if (!e.row_cut() || g == 1) return base::ok_status();
  if (g == 0 || ranks == 0) base::panic("expert_cut_check: a zero group or rank count");
  if (moe.expert_intermediate % g != 0) {
    return base::error("fwd_invalid: the experts are cut into " + n2s(g) +
                       " row groups, which do not divide the expert intermediate " + n2s(moe.expert_intermediate));
  }
  // Uneven shares are accepted once there are at least 8 groups per rank. 32 groups over 3 ranks
  // pass (32 >= 24), while 12 groups over 8 ranks are refused (12 < 64, remainder 4).
  if (g < 8 * ranks && g % ranks != 0) {
    return base::error("fwd_invalid: the experts are cut into " + n2s(g) + " row groups, which " + n2s(ranks) +
                       " ranks do not divide (expert_groups must be a multiple of the ranks)");
  }
  return base::ok_status();
}

base::Status tp_spec_check(const spec::FwdSpec& spec, uint64_t rank, uint64_t size) {
  // This also refuses a size of zero, so the expert check below never sees zero ranks.
  if (rank >= size) return base::error("fwd_invalid: tp rank " + n2s(rank) + " of size " + n2s(size));
  if (size >= 2 && (spec.hyper || spec.ngram_ple)) {
    return base::error(
        "fwd_component_not_built: the hyper residual / the n-gram layer across ranks (one rank first)");
  }
  if (spec.tp_cut) {
    for (size_t l = 0; l < spec.layers.size(); ++l) {
      const auto* d = mixer_of<spec::DeltaSpec>(spec.layers[l]);
      if (d && d->gate_kind == 2) {
        return base::error("fwd_component_not_built: layer " + n2s(l) +
                           ": the Qwen DeltaNet heads across ranks (its fused in_proj_qkv has no head-group layout; "
                           "KDA is built)");
      }
    }
  }
  // Runs for a single rank too: the groups must still divide the expert intermediate, though the
  // rank remainder is then zero.
  for (size_t l = 0; l < spec.layers.size(); ++l) {
    const auto* m = std::get_if<spec::MoeSpec>(&spec.layers[l].mlp);
    if (!m) continue;
    auto st = expert_cut_check(size, *m, m->names);
    if (!st.ok()) return base::error(st.error() + " (layer " + n2s(l) + ")");
  }
  if (size == 1) return base::ok_status();
  if (!spec.tp_cut) {
    return base::error("fwd_invalid: a session of " + n2s(size) +
                       " ranks over a model the ingest did not cut (no korvel_tp_cut: its tensors are not stored as "
                       "groups)");
  }
  if (spec.ple) return base::error("fwd_component_not_built: the PLE block across ranks");
  for (size_t l = 0; l < spec.layers.size(); ++l) {
    const auto* m = std::get_if<spec::MoeSpec>(&spec.layers[l].mlp);
    if (!m) continue;
    const bool latent = m->latent != spec::kNoLatent;
    // Two MoE forms can be split: without a latent path there may be no shared expert at all,
    // while with one a shared expert is accepted unless it is gated.
    const bool a = !latent && m->shared == spec::kSharedNone;
    const bool b = latent && m->router_raw_input && !m->latent_tp_barred && !m->dense && m->shared != spec::kSharedGated;
    if (!a && !b) {
      return base::error(
          "fwd_component_not_built: the MoE TP slices of a MoE without a latent routed path (Kimi K3 first) are "
          "built for the latent path and for a latent-less MoE with no shared expert (Gemma-4) (layer " +
          n2s(l) + ")");
    }
  }
  return base::ok_status();
}

// Trims ASCII whitespace and one leading plus, then takes decimal digits only. " +12 " gives 12
// and "0" gives 0, while "-1", "1 2" and a value past 64 bits give 8.
uint64_t decode_rows_parse(std::string_view t) {
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!t.empty() && space(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && space(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 8;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 8;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) return 8;
  }
  return v;
}

uint64_t decode_rows() {
  static const uint64_t value = [] {
    const char* e = std::getenv("KORVEL_DECODE_ROWS");
    return e == nullptr ? uint64_t{8} : decode_rows_parse(e);
  }();
  return value;
}

// Names stay unique and in the order of their first use.
void timing_add(StageList& list, std::string_view name, uint64_t amount) {
  for (auto& [n, v] : list) {
    if (n == name) {
      v += amount;
      return;
    }
  }
  list.emplace_back(std::string(name), amount);
}

std::string pending_text(const PendingExchange& p) { return exchange_kind_text(p.kind, p.layer); }

namespace {
// The poisoned test comes first: a failed step may also leave layers undone, and the caller then
// needs to hear that the session is finished, not that the order was wrong.
base::Status pass_done_check(const SessionState& s, const char* what) {
  if (s.poisoned) return base::error(std::string(kPoisonedText));
  const uint64_t L = s.spec->layers.size();
  if (s.pending) return base::error(std::string("fwd_order: ") + what + " while the exchange " + pending_text(*s.pending) + " is pending");
  if (s.next_layer != L || s.awaiting_experts) {
    return base::error(std::string("fwd_order: ") + what + " after " + n2s(s.next_layer) + " of " + n2s(L) + " layers");
  }
  return base::ok_status();
}
}  // namespace

base::Status finish_order_check(const SessionState& s) { return pass_done_check(s, "finish"); }
base::Status prefix_order_check(const SessionState& s) { return pass_done_check(s, "a prefix operation"); }

}  // namespace moe_compute::forward
