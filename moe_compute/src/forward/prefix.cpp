/*
 * Freezes one text's layer caches into a snapshot and installs such a snapshot in a text that has
 * fed nothing. The snapshot joins, layer by layer, the base a text already continues from with the
 * rows it has appended since, and records rank, size and cache geometry. The install compares
 * those records with the target session before it writes to it. To continue from prefixes,
 * session_from_prefixes makes the empty state first, then each text takes one install. Bases are
 * shared by pointer, so several texts can read the same frozen rows.
 */
#include "moe_compute/src/forward/prefix.hpp"

#include "moe_compute/src/forward/row_jobs.hpp"

namespace moe_compute::forward {

namespace {

// PrefixEntry has no field for this state, so both the snapshot and the install refuse such a
// model.
constexpr const char* kNgramPrefix =
    "fwd_component_not_built: a prefix of the n-gram layer's state (hashed ids + the conv ring)";

// The geometry a layer's cache has under this spec.
std::pair<uint64_t, uint64_t> layer_geometry(const spec::FwdSpec& spec, uint64_t l, const SessionState& s, uint64_t text) {
  const spec::LayerSpec& ls = spec.layers.at(l);
  if (const auto* a = std::get_if<spec::AttentionSpec>(&ls.mixer)) return {a->kv_heads, a->head_dim};
  if (const auto* m = std::get_if<spec::MlaSpec>(&ls.mixer)) return {m->kv_lora, m->rope_dims};
  // A Delta layer is measured from the text's live buffers, not from the spec. Other tags, or a
  // text past the list, report (0, 0).
  const LayerState& st = s.layer_states.at(l);
  if (st.tag == LayerTag::Delta && text < st.delta.size()) {
    return {st.delta[text].conv.size(), st.delta[text].state.size()};
  }
  return {0, 0};
}

// Joins frozen and appended rows into a new base, keys and values apart. With 10 frozen positions
// of 64 values and 3 appended ones, k holds 640 + 192 = 832 floats. The result is non-null even
// when everything is empty, and prefix_install relies on that when it dereferences an Mla entry's
// base.
std::shared_ptr<const KvBase> merged(const std::shared_ptr<const KvBase>& base, std::span<const float> pre_k,
                                     std::span<const float> pre_v, const std::vector<float>& k,
                                     const std::vector<float>& v) {
  // Nothing of its own since it continued: the same base serves.
  if (base && k.empty() && v.empty()) return base;
  auto b = std::make_shared<KvBase>();
  b->k.reserve(pre_k.size() + k.size());
  b->k.insert(b->k.end(), pre_k.begin(), pre_k.end());
  b->k.insert(b->k.end(), k.begin(), k.end());
  b->v.reserve(pre_v.size() + v.size());
  b->v.insert(b->v.end(), pre_v.begin(), pre_v.end());
  b->v.insert(b->v.end(), v.begin(), v.end());
  return b;
}

}  // namespace

base::Result<std::shared_ptr<const Prefix>> session_snapshot(const SessionState& s, uint64_t text) {
  if (auto st = prefix_order_check(s); !st.ok()) return base::error(st.error());
  const spec::FwdSpec& spec = *s.spec;
  if (spec.ngram_ple) return base::error(kNgramPrefix);
  if (text >= s.fed.size()) {
    return base::error("fwd_invalid: text " + n2s(text) + " of a session of " + n2s(s.fed.size()));
  }
  // The install copies the position into fed, where 0 means unused, so a snapshot at position 0
  // could not mark its text as taken.
  if (s.fed[text] == 0) return base::error("fwd_invalid: text " + n2s(text) + " has fed no token: nothing to snapshot");
  auto p = std::make_shared<Prefix>();
  p->position = s.fed[text];
  p->rank = s.rank;
  p->size = s.size;
  for (uint64_t l = 0; l < s.layer_states.size(); ++l) {
    const LayerState& ls = s.layer_states[l];
    PrefixEntry e;
    e.tag = ls.tag;
    std::tie(e.width_a, e.width_b) = layer_geometry(spec, l, s, text);
    switch (ls.tag) {
      case LayerTag::None:
        break;
      case LayerTag::Kv: {
        const KvText& c = ls.kv.at(text);
        const std::span<const float> bk = c.base ? std::span<const float>(c.base->k) : std::span<const float>();
        const std::span<const float> bv = c.base ? std::span<const float>(c.base->v) : std::span<const float>();
        e.base = merged(c.base, bk, bv, c.k, c.v);
        break;
      }
      case LayerTag::Mla: {
        const kernels::LatentCache& c = ls.mla.at(text);
        // mla_base can be shorter than mla, since prefix_install grows it on demand. An index past
        // its end means the text has no base yet.
        const std::shared_ptr<const KvBase> own = text < ls.mla_base.size() ? ls.mla_base[text] : nullptr;
        e.base = merged(own, c.pre_latent, c.pre_kpe, c.latent, c.kpe);
        break;
      }
      case LayerTag::Delta:
        e.delta = ls.delta.at(text);
        break;
    }
    p->entries.push_back(std::move(e));
  }
  return std::shared_ptr<const Prefix>(std::move(p));
}

base::Result<SessionState> session_from_prefixes(std::shared_ptr<const spec::FwdSpec> spec, uint64_t count, uint64_t rank,
                                                 uint64_t size) {
  if (auto st = tp_spec_check(*spec, rank, size); !st.ok()) return base::error(st.error());
  if (count == 0) return base::error("fwd_invalid: a session of 0 texts");
  for (const spec::LayerSpec& ls : spec->layers) {
    const auto* a = std::get_if<spec::AttentionSpec>(&ls.mixer);
    if (a && !a->causal) return base::error("fwd_invalid: a bidirectional model has no state to continue from a prefix");
  }
  // Read before the call because spec is moved into it: the order in which arguments are evaluated
  // is not fixed.
  const uint64_t L = spec->layers.size();
  return state_init(std::move(spec), count, L, rank, size);
}

// Every refusal comes before the first write, so an error leaves the caches and the fed count as
// they were.
base::Status prefix_install(SessionState& s, uint64_t text, const Prefix& prefix) {
  if (auto st = prefix_order_check(s); !st.ok()) return st;
  const spec::FwdSpec& spec = *s.spec;
  if (spec.ngram_ple) return base::error(kNgramPrefix);
  if (text >= s.fed.size()) {
    return base::error("fwd_invalid: text " + n2s(text) + " of a session of " + n2s(s.fed.size()));
  }
  if (s.fed[text] != 0) {
    return base::error("fwd_invalid: text " + n2s(text) + " has already fed " + n2s(s.fed[text]) +
                       " tokens: a prefix goes into a text that has fed nothing");
  }
  // The loops below index the session's layers by the prefix's, so the counts must agree first.
  if (prefix.entries.size() != s.layer_states.size()) {
    return base::error("fwd_invalid: a prefix of " + n2s(prefix.entries.size()) + " layers into a model of " +
                       n2s(s.layer_states.size()));
  }
  for (uint64_t l = 0; l < prefix.entries.size(); ++l) {
    if (prefix.entries[l].tag != s.layer_states[l].tag) {
      return base::error("fwd_invalid: layer " + n2s(l) +
                         ": the prefix holds another kind of mixer state than this model's");
    }
  }
  // A cache cut on another rank count, or of another geometry, would be
  // read as misframed rows: refused before anything is installed.
  for (uint64_t l = 0; l < prefix.entries.size(); ++l) {
    const PrefixEntry& e = prefix.entries[l];
    // A layer without state holds nothing cut by rank, so it puts no condition on rank or size.
    if (e.tag == LayerTag::None) continue;
    if (prefix.rank != s.rank || prefix.size != s.size) {
      return base::error("fwd_invalid: layer " + n2s(l) + ": the prefix was cut on rank " + n2s(prefix.rank) + " of " +
                         n2s(prefix.size) + ", this session is rank " + n2s(s.rank) + " of " + n2s(s.size));
    }
    const auto [a, b] = layer_geometry(spec, l, s, text);
    if (a != e.width_a || b != e.width_b) {
      return base::error("fwd_invalid: layer " + n2s(l) + ": the prefix's cache geometry (" + n2s(e.width_a) + ", " +
                         n2s(e.width_b) + ") is not this model's (" + n2s(a) + ", " + n2s(b) + ")");
    }
  }
  for (uint64_t l = 0; l < prefix.entries.size(); ++l) {
    const PrefixEntry& e = prefix.entries[l];
    LayerState& ls = s.layer_states[l];
    switch (e.tag) {
      case LayerTag::None:
        break;
      case LayerTag::Kv:
        ls.kv.at(text) = KvText{{}, {}, e.base};
        break;
      case LayerTag::Mla:
        if (ls.mla_base.size() < ls.mla.size()) ls.mla_base.resize(ls.mla.size());
        ls.mla_base.at(text) = e.base;
        // The cache only views the base's vectors. The pointer stored in mla_base is what keeps
        // them alive.
        ls.mla.at(text) = kernels::LatentCache{std::span<const float>(e.base->k), std::span<const float>(e.base->v), {}, {}};
        break;
      case LayerTag::Delta:
        ls.delta.at(text) = e.delta;
        break;
    }
  }
  // From here the text counts as fed, so a second install into it is refused.
  s.fed[text] = prefix.position;
  return base::ok_status();
}

}  // namespace moe_compute::forward
