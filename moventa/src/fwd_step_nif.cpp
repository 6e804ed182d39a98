// NIF entries of the forward session: fwd_session/3 makes one, the step
// entries (fwd_begin/3, fwd_continue/3, fwd_layer/3, fwd_experts/3,
// fwd_finish/3, fwd_run/5) decode their terms and run one session step,
// fwd_close/1 closes it and fwd_timing/1 reports its stage times.
//
// The entries only decode and encode: every check of order and every step
// runs in moe_compute/src/forward under the session's locks. No refusal is
// raised while a lock is held (a refusal leaving a lock by an exception would
// mark it as a panic would).
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "moe_compute/src/forward/session.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/grid.hpp"
#include "moventa/src/dirty_when_long.hpp"
#include "moventa/src/fwd_atoms.hpp"
#include "moventa/src/resources.hpp"
#include "moventa/src/tp_c.hpp"
#include "nif_bind/nif_bind.hpp"
#include "nif_bind/term_text.hpp"

namespace moventa::fwd_nif {

// The GridTerm list of a step: every 7-tuple's shape checked, its bin and
// elem kept for the step's own refusals. Names and binaries are borrowed
// for the call.
struct GridTerms {
  // Each term views bytes of the caller's binaries and, for its elem, a string in `atoms`, so the
  // two members must live and move together.
  std::vector<moe_compute::kernels::GridTermIn> terms;
  // A deque keeps its elements in place when it grows at the end. In a vector, growth would move
  // short strings, whose characters sit inside the string object, and leave earlier form_atom
  // views dangling.
  std::deque<std::string> atoms;  // the elem atoms' texts, which the terms view
};

// The pick of a finish, undecoded.
struct PickTerm {
  // Kept raw so that any term decodes; pick_decode reads it later and turns a bad one into a
  // refusal that prints the term.
  nif::Raw term = 0;
};

// An exchange kind of fwd_resume/4, undecoded (its refusal prints it).
struct KindTerm {
  nif::Raw term = 0;
};

struct PartBins {
  std::vector<nif::Bytes> bins;
};

struct LendItems {
  std::vector<moe_compute::forward::LendItem> items;
};

}  // namespace moventa::fwd_nif

template <>
struct nif::Decoder<moventa::fwd_nif::GridTerms> {
  static bool decode(ErlNifEnv* env, Raw list, moventa::fwd_nif::GridTerms& out) {
    if (!enif_is_list(env, list)) return false;
    unsigned length = 0;
    if (enif_get_list_length(env, list, &length)) out.terms.reserve(length);
    // Every term of a step most often names the same elem atom: its text is
    // read once and shared (an atom is one word, equal words the same atom).
    Raw last_atom = 0;
    Raw head, tail = list;
    while (enif_get_list_cell(env, tail, &head, &tail)) {
      int arity = 0;
      const Raw* e = nullptr;
      // The tuple is {name, bin, rows, row_bytes, stride, ids, elem}. A wrong arity, a name that
      // is not UTF-8 or a count that is not an unsigned 64-bit integer fails the whole argument; a
      // bad bin or elem does not.
      if (!enif_get_tuple(env, head, &arity, &e) || arity != 7) return false;
      moe_compute::kernels::GridTermIn t;
      nif::Bytes name;
      if (!Decoder<nif::Bytes>::decode(env, e[0], name) || base::utf8_check(name)) return false;
      t.name = std::string_view(reinterpret_cast<const char*>(name.data()), name.size());
      ErlNifUInt64 rows = 0, row_bytes = 0, stride = 0;
      if (!enif_get_uint64(env, e[2], &rows) || !enif_get_uint64(env, e[3], &row_bytes) ||
          !enif_get_uint64(env, e[4], &stride)) {
        return false;
      }
      t.rows = rows;
      t.row_bytes = row_bytes;
      t.stride = stride;
      if (e[5] != builtin_atoms[kNil]) {
        nif::Bytes ids;
        if (!Decoder<nif::Bytes>::decode(env, e[5], ids)) return false;
        t.ids = ids;
      }
      nif::Bytes bin;
      // One binary goes to `bin`, a list of binaries to `run_bins` in order, and anything else
      // sets bin_is_other. An atom in this place therefore still decodes, and is left to
      // grid_term_decode in views_of.
      if (Decoder<nif::Bytes>::decode(env, e[1], bin)) {
        t.bin = bin;
      } else if (enif_is_list(env, e[1])) {
        Raw rh, rt = e[1];
        while (enif_get_list_cell(env, rt, &rh, &rt)) {
          nif::Bytes run;
          if (!Decoder<nif::Bytes>::decode(env, rh, run)) {
            // The first element that is no binary ends the walk. The runs read so far stay in
            // run_bins, so a reader has to look at bin_is_other before them.
            t.bin_is_other = true;
            break;
          }
          t.run_bins.push_back(run);
        }
        // After an early break `rt` may still hold cells, so the tail is tested only when the walk
        // ran to its end.
        if (!t.bin_is_other && !enif_is_empty_list(env, rt)) panic("list iterator found improper list");
      } else {
        t.bin_is_other = true;
      }
      unsigned len = 0;
      // `last_atom` changes only where a text is pushed, so the last string is the text of that
      // atom. For the elems f32, f32, bf16, f32 three strings are stored: the second f32 shares
      // the first one's, the last is read again.
      if (last_atom != 0 && e[6] == last_atom) {
        t.form_atom = std::string_view(out.atoms.back());
      } else if (enif_is_atom(env, e[6]) && enif_get_atom_length(env, e[6], &len, ERL_NIF_LATIN1)) {
        // enif_get_atom also writes a terminating zero, hence the extra byte, which the resize
        // then cuts off.
        std::string a(len + 1, '\0');
        enif_get_atom(env, e[6], a.data(), len + 1, ERL_NIF_LATIN1);
        a.resize(len);
        out.atoms.push_back(std::move(a));
        t.form_atom = std::string_view(out.atoms.back());
        last_atom = e[6];
      }
      out.terms.push_back(std::move(t));
    }
    if (!enif_is_empty_list(env, tail)) panic("list iterator found improper list");
    return true;
  }
};

template <>
struct nif::Decoder<moventa::fwd_nif::PickTerm> {
  static bool decode(ErlNifEnv*, Raw t, moventa::fwd_nif::PickTerm& out) {
    out.term = t;
    return true;
  }
};

template <>
struct nif::Decoder<moventa::fwd_nif::KindTerm> {
  static bool decode(ErlNifEnv*, Raw t, moventa::fwd_nif::KindTerm& out) {
    out.term = t;
    return true;
  }
};

// A proper list of binaries, borrowed for the call.
template <>
struct nif::Decoder<moventa::fwd_nif::PartBins> {
  static bool decode(ErlNifEnv* env, Raw list, moventa::fwd_nif::PartBins& out) {
    if (!enif_is_list(env, list)) return false;
    Raw head, tail = list;
    while (enif_get_list_cell(env, tail, &head, &tail)) {
      nif::Bytes b;
      // One element that is not a binary fails the whole argument, where the run list of a grid
      // term only marks its term.
      if (!Decoder<nif::Bytes>::decode(env, head, b)) return false;
      out.bins.push_back(b);
    }
    return enif_is_empty_list(env, tail);
  }
};

// The lend items of fwd_lend/4: every 7-tuple's shape checked; a form or a
// K the lend cannot take becomes the item's refusal.
template <>
struct nif::Decoder<moventa::fwd_nif::LendItems> {
  static bool decode(ErlNifEnv* env, Raw list, moventa::fwd_nif::LendItems& out) {
    if (!enif_is_list(env, list)) return false;
    Raw head, tail = list;
    while (enif_get_list_cell(env, tail, &head, &tail)) {
      int arity = 0;
      const Raw* e = nullptr;
      // Here the tuple is {name, value, K, rows, row_bytes, stride, elem}. The order differs from
      // a grid term's, whose second place holds the bin and sixth the ids.
      if (!enif_get_tuple(env, head, &arity, &e) || arity != 7) return false;
      nif::Bytes name;
      if (!Decoder<nif::Bytes>::decode(env, e[0], name) || base::utf8_check(name)) return false;
      ErlNifUInt64 value = 0, k = 0, rows = 0, row_bytes = 0, stride = 0;
      if (!enif_get_uint64(env, e[1], &value) || !enif_get_uint64(env, e[2], &k) ||
          !enif_get_uint64(env, e[3], &rows) || !enif_get_uint64(env, e[4], &row_bytes) ||
          !enif_get_uint64(env, e[5], &stride) || !enif_is_atom(env, e[6])) {
        return false;
      }
      moe_compute::forward::LendItem it;
      // The name is copied, unlike a grid term's, so the item does not depend on the caller's
      // binary.
      it.name.assign(reinterpret_cast<const char*>(name.data()), name.size());
      it.value = value;
      it.rows = rows;
      it.row_bytes = row_bytes;
      it.stride = stride;
      unsigned len = 0;
      std::string atom;
      if (enif_get_atom_length(env, e[6], &len, ERL_NIF_LATIN1)) {
        atom.assign(len + 1, '\0');
        enif_get_atom(env, e[6], atom.data(), len + 1, ERL_NIF_LATIN1);
        atom.resize(len);
      }
      // An unknown elem is no decode failure: the item stays in the list, with a refusal that
      // names the tensor and the atom, and goes on to step_lend.
      const auto form = moe_compute::kernels::grid_form_code(atom);
      if (!form) {
        it.refusal = "grid: tensor " + it.name + ": elem :" + atom +
                     " is not a grid element (bf16 | f32 | u8 | mxfp4x16 | e8m0x8 | fp8e4m3x8 | bf16e4)";
      } else {
        it.form = *form;
      }
      // K must fit the 32-bit `runs`: 4294967295 is taken, 4294967296 is refused. A refusal set
      // for the elem just above is kept, so an item carries the first fault found.
      if (k >= (uint64_t{1} << 32)) {
        if (it.refusal.empty()) it.refusal = "fwd_invalid: " + it.name + " K " + std::to_string(k);
      } else {
        it.runs = static_cast<uint32_t>(k);
      }
      out.items.push_back(std::move(it));
    }
    return enif_is_empty_list(env, tail);
  }
};

namespace moventa::fwd_nif {

namespace {

namespace mc = moe_compute;
namespace fw = moe_compute::forward;
using nif::Env;
using nif::Raw;
using nif::Res;
using nif::Term;

// The step's views, or the first term's refusal.
nif::Result<std::vector<mc::kernels::GridView>> views_of(const GridTerms& g) {
  // One view for each term, in the same order. The first term that fails ends the loop and the
  // views made so far are dropped, so a step gets all of its grids or none.
  std::vector<mc::kernels::GridView> views;
  views.reserve(g.terms.size());
  for (const mc::kernels::GridTermIn& t : g.terms) {
    auto v = mc::kernels::grid_term_decode(t);
    if (!v.ok()) return nif::error(v.take_error());
    views.push_back(std::move(v).value());
  }
  return views;
}

// The Fan over the engine pool, or the refusal of a call made before the
// host installed the pool.
nif::Result<mc::kernels::fan::Fan*> fan_of() {
  // The pool must be present before the fan is installed over it: a null `run` is answered as a
  // refusal and the install is not reached.
  if (mc::kernels::engine_pool().run == nullptr) return nif::error(mc::kernels::kEnginePoolNotInstalledText);
  mc::kernels::install_engine_pool_fan();
  return &mc::kernels::fan::installed();
}

Term f32_binary(Env env, const std::vector<float>& v) {
  const size_t n = v.size() * sizeof(float);
  auto b = nif::Binary::try_alloc(n);
  if (!b) throw nif::Failure::error_term(nif::binary_from_text(env, "fwd: alloc " + std::to_string(n) + " B"));
  // Three floats make 12 bytes, copied in the host's byte order. With no floats the copy is
  // skipped, since data() of an empty vector may be null.
  if (n) std::memcpy(b->data(), v.data(), n);
  return std::move(*b).into_term(env);
}

// Both loops run backwards because list cells are prepended, so names and runs come out in the
// order the step gave. Each entry is {Name, Runs}, each run a pair of integers passed on as
// stored.
Raw need_list(Env env, const std::vector<fw::NeedEntry>& need) {
  Raw list = enif_make_list(env.raw, 0);
  for (size_t i = need.size(); i-- > 0;) {
    Raw runs = enif_make_list(env.raw, 0);
    for (size_t j = need[i].runs.size(); j-- > 0;) {
      Raw run = enif_make_tuple2(env.raw, enif_make_uint64(env.raw, need[i].runs[j].first),
                                 enif_make_uint64(env.raw, need[i].runs[j].second));
      runs = enif_make_list_cell(env.raw, run, runs);
    }
    list = enif_make_list_cell(env.raw, enif_make_tuple2(env.raw, nif::binary_from_text(env, need[i].name), runs), list);
  }
  return list;
}

Raw kind_term(Env env, fw::ExchangeKind k, uint64_t layer) {
  // Indexed by the numeric value of ExchangeKind, so the order here must follow that enum; an
  // added or moved kind needs its atom at the same place. The mask keeps the index inside the
  // eight entries.
  static constexpr FwdAtom atoms[] = {kEmbed, kAttn, kRoute, kLatent, kMlp, kMlaQ, kMlaO, kHead};
  const Raw a = fwd_nif_atoms[atoms[static_cast<uint8_t>(k) & 7]];
  // A kind without a layer is the bare atom, the others are {Kind, Layer}: the forms kind_decode
  // reads back when the exchange is resumed.
  if (!fw::kind_has_layer(k)) return a;
  return enif_make_tuple2(env.raw, a, enif_make_uint64(env.raw, layer));
}

// done, {need, List} or {exchange, Kind, Part}; `rows` answers a begin's
// Done as {ok, Rows}.
Term answer_term(Env env, const fw::StepAnswer& a, std::optional<uint64_t> rows) {
  switch (a.tag) {
    case fw::StepAnswer::Tag::Done:
      // Only begin and continue pass `rows`; a Done elsewhere is the plain atom done.
      if (rows) return enif_make_tuple2(env.raw, fwd_nif_atoms[kOk], enif_make_uint64(env.raw, *rows));
      return fwd_nif_atoms[kDone];
    case fw::StepAnswer::Tag::Need:
      return enif_make_tuple2(env.raw, fwd_nif_atoms[kNeed], need_list(env, a.need));
    case fw::StepAnswer::Tag::Exchange:
      break;
  }
  return enif_make_tuple3(env.raw, fwd_nif_atoms[kExchange], kind_term(env, a.kind, a.layer), f32_binary(env, a.part));
}

Term finish_term(Env env, const fw::FinishAnswer& f) {
  switch (f.kind) {
    case fw::FinishAnswer::Kind::Floats:
      return enif_make_tuple2(env.raw, fwd_nif_atoms[kOk], f32_binary(env, f.floats));
    case fw::FinishAnswer::Kind::Ids:
      return enif_make_tuple2(env.raw, fwd_nif_atoms[kOk], nif::encode(env, f.ids));
    case fw::FinishAnswer::Kind::Exchange:
      break;
  }
  // A finish can itself stop for an exchange between ranks; it then answers in the same form as
  // the other steps.
  return answer_term(env, f.exchange, std::nullopt);
}

bool u32_list(ErlNifEnv* env, Raw list, std::vector<uint32_t>& out) {
  if (!enif_is_list(env, list)) return false;
  Raw head, tail = list;
  while (enif_get_list_cell(env, tail, &head, &tail)) {
    unsigned v = 0;
    if (!enif_get_uint(env, head, &v)) return false;
    out.push_back(v);
  }
  return enif_is_empty_list(env, tail);
}

// Does not throw: a bad pick comes back with `refusal` set and is handed to step_finish or
// step_run like a good one, so the session step sees it and answers for it.
fw::Pick pick_decode(Env env, Raw t) {
  fw::Pick p;
  int arity = 0;
  const Raw* e = nullptr;
  if (!enif_get_tuple(env.raw, t, &arity, &e) || arity != 2 || !enif_is_atom(env.raw, e[0])) {
    p.refusal = "fwd_invalid: pick " + nif::term_text(env.raw, t);
    return p;
  }
  if (e[0] == fwd_nif_atoms[kEmbed]) {
    ErlNifUInt64 d = 0;
    if (!enif_get_uint64(env.raw, e[1], &d)) {
      p.refusal = "fwd_invalid: {:embed, dims} with dims " + nif::term_text(env.raw, e[1]);
      return p;
    }
    p.kind = fw::Pick::Kind::Embed;
    p.dims = d;
    return p;
  }
  if (e[0] == fwd_nif_atoms[kSample]) {
    // Only {sample, nil} is taken; any other second element is refused as constrained sampling.
    if (e[1] != nif::builtin_atoms[nif::kNil]) {
      p.refusal = "fwd_component_not_built: grammar-constrained sampling";
      return p;
    }
    p.kind = fw::Pick::Kind::Sample;
    return p;
  }
  if (e[0] == fwd_nif_atoms[kLogitsOf]) {
    if (!u32_list(env.raw, e[1], p.ids)) {
      // u32_list fills the ids while it walks, so those read before the bad element are dropped
      // here.
      p.ids.clear();
      p.refusal = "fwd_invalid: {:logits_of, ids} with ids " + nif::term_text(env.raw, e[1]);
      return p;
    }
    p.kind = fw::Pick::Kind::Logits;
    return p;
  }
  p.refusal = "fwd_invalid: pick " + nif::term_text(env.raw, t);
  return p;
}

// The session's {rank, size} from an options list.
nif::Result<std::pair<uint64_t, uint64_t>> tp_term_decode(Env env, Raw opts) {
  std::pair<uint64_t, uint64_t> none{0, 1};
  if (!enif_is_list(env.raw, opts)) return none;
  std::optional<Raw> tp;
  Raw head, tail = opts;
  bool well_formed = true;
  while (enif_get_list_cell(env.raw, tail, &head, &tail)) {
    int arity = 0;
    const Raw* e = nullptr;
    if (!enif_get_tuple(env.raw, head, &arity, &e) || arity != 2 || !enif_is_atom(env.raw, e[0])) {
      // One entry that is not a two-tuple led by an atom makes the whole list count for nothing:
      // [{tp, {1, 2}}, foo] gives {0, 1}. The walk still goes on, because the tail test below
      // needs the list's end.
      well_formed = false;
      continue;
    }
    // The first tp wins; later ones are skipped, as in a property list lookup.
    if (!tp && e[0] == fwd_nif_atoms[kTp]) tp = e[1];
  }
  if (!enif_is_empty_list(env.raw, tail)) nif::panic("list iterator found improper list");
  if (!well_formed || !tp) return none;
  int arity = 0;
  const Raw* e = nullptr;
  ErlNifUInt64 rank = 0, size = 0;
  if (!enif_get_tuple(env.raw, *tp, &arity, &e) || arity != 2 || !enif_get_uint64(env.raw, e[0], &rank) ||
      !enif_get_uint64(env.raw, e[1], &size)) {
    return nif::error("fwd_invalid: tp " + nif::term_text(env.raw, *tp) + " (expected {rank, size})");
  }
  // This also catches size 0, so a session has at least one rank and its own rank is below its
  // size.
  if (rank >= size) {
    return nif::error("fwd_invalid: tp {" + std::to_string(rank) + ", " + std::to_string(size) + "}");
  }
  return std::pair<uint64_t, uint64_t>{rank, size};
}

// Adds up the lengths of the texts: lengths 3 and 5 give the 8 that begin and continue answer as
// rows.
uint64_t rows_of(const fw::Texts& texts) {
  uint64_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

// {ok, Sess, Layers}
Term fwd_session_body(Env env, Res<FwdSpecRes> spec, uint64_t texts, Term opts) {
  if (texts == 0) throw nif::Failure::error_term(nif::binary_from_text(env, "fwd_invalid: a session of 0 texts"));
  auto tp = tp_term_decode(env, opts);
  if (!tp.ok()) throw nif::Failure::error_term(nif::binary_from_text(env, tp.error()));
  const auto [rank, size] = tp.value();
  Res<FwdSessRes> s = nif::make_resource<FwdSessRes>(spec->spec, texts, rank, size);
  return enif_make_tuple3(env.raw, fwd_nif_atoms[kOk], s.term(env), enif_make_uint64(env.raw, spec->spec->layers.size()));
}

// The options list is walked to its end: a long one is read on a dirty
// scheduler.
nif::Continuation fwd_session(Env env, Term spec, Term texts, Term opts) {
  return on_the_spot_or_dirty<&fwd_session_body, 3>(env, "fwd_session",
                                                    list_longer_than(env.raw, opts, kOnTheSpotCells),
                                                    {spec.raw, texts.raw, opts.raw});
}

// The common front of the step entries: the pool is checked first, then all grids are decoded, and
// only then does `run` reach the session. A refusal from either leaves the session untouched. The
// grids must stay alive until `run` returns, as the views may refer to what they hold.
template <class F>
Term step(Env env, const GridTerms& grids, F&& run) {
  auto fan = fan_of();
  if (!fan.ok()) throw nif::Failure::error_term(nif::binary_from_text(env, fan.error()));
  auto views = views_of(grids);
  if (!views.ok()) throw nif::Failure::error_term(nif::binary_from_text(env, views.error()));
  return run(*fan.value(), std::move(views).value());
}

[[noreturn]] void refuse(Env env, const std::string& text) {
  throw nif::Failure::error_term(nif::binary_from_text(env, text));
}

Term fwd_begin(Env env, Res<FwdSessRes> s, fw::Texts texts, GridTerms grids) {
  return step(env, grids, [&](mc::kernels::fan::Fan& fan, std::vector<mc::kernels::GridView> views) {
    auto a = fw::step_begin(fan, s->session, texts, std::move(views));
    if (!a.ok()) refuse(env, a.error());
    return answer_term(env, a.value(), rows_of(texts));
  });
}

Term fwd_continue(Env env, Res<FwdSessRes> s, fw::Texts texts, GridTerms grids) {
  return step(env, grids, [&](mc::kernels::fan::Fan& fan, std::vector<mc::kernels::GridView> views) {
    auto a = fw::step_continue(fan, s->session, texts, std::move(views));
    if (!a.ok()) refuse(env, a.error());
    return answer_term(env, a.value(), rows_of(texts));
  });
}

// The layer number is passed on as given: whether this layer may run now is for the session step
// to decide.
Term fwd_layer(Env env, Res<FwdSessRes> s, uint64_t layer, GridTerms grids) {
  return step(env, grids, [&](mc::kernels::fan::Fan& fan, std::vector<mc::kernels::GridView> views) {
    auto a = fw::step_layer(fan, s->session, layer, std::move(views));
    if (!a.ok()) refuse(env, a.error());
    return answer_term(env, a.value(), std::nullopt);
  });
}

Term fwd_experts(Env env, Res<FwdSessRes> s, uint64_t layer, GridTerms grids) {
  return step(env, grids, [&](mc::kernels::fan::Fan& fan, std::vector<mc::kernels::GridView> views) {
    auto a = fw::step_experts(fan, s->session, layer, std::move(views));
    if (!a.ok()) refuse(env, a.error());
    return answer_term(env, a.value(), std::nullopt);
  });
}

Term fwd_finish(Env env, Res<FwdSessRes> s, GridTerms grids, PickTerm pick) {
  return step(env, grids, [&](mc::kernels::fan::Fan& fan, std::vector<mc::kernels::GridView> views) {
    // The pick is decoded after the pool and the grids have passed, so a grid's refusal comes
    // before one for the pick.
    auto f = fw::step_finish(fan, s->session, std::move(views), pick_decode(env, pick.term));
    if (!f.ok()) refuse(env, f.error());
    return finish_term(env, f.value());
  });
}

Term fwd_run(Env env, Res<FwdSessRes> s, fw::Texts texts, uint64_t from, GridTerms grids, PickTerm pick) {
  return step(env, grids, [&](mc::kernels::fan::Fan& fan, std::vector<mc::kernels::GridView> views) {
    auto r = fw::step_run(fan, s->session, texts, from, std::move(views), pick_decode(env, pick.term));
    if (!r.ok()) refuse(env, r.error());
    if (r.value().need) {
      // Here need carries a layer, {need, Layer, List}, because one run covers many stages; the
      // single steps answer {need, List}.
      return Term(enif_make_tuple3(env.raw, fwd_nif_atoms[kNeed], enif_make_uint64(env.raw, r.value().layer),
                                   need_list(env, r.value().entries)));
    }
    return finish_term(env, r.value().finish);
  });
}

// Embed, Head or a layer kind with its layer; nullopt for any other term.
std::optional<std::pair<fw::ExchangeKind, uint64_t>> kind_decode(Env env, Raw t) {
  // The two kinds without a layer are bare atoms and carry layer 0 as a filler.
  if (t == fwd_nif_atoms[kEmbed]) return std::pair{fw::ExchangeKind::Embed, uint64_t{0}};
  if (t == fwd_nif_atoms[kHead]) return std::pair{fw::ExchangeKind::Head, uint64_t{0}};
  int arity = 0;
  const Raw* e = nullptr;
  ErlNifUInt64 layer = 0;
  if (!enif_get_tuple(env.raw, t, &arity, &e) || arity != 2 || !enif_get_uint64(env.raw, e[1], &layer)) {
    return std::nullopt;
  }
  static constexpr std::pair<FwdAtom, fw::ExchangeKind> kLayerKinds[] = {
      {kAttn, fw::ExchangeKind::Attn},     {kRoute, fw::ExchangeKind::Route}, {kLatent, fw::ExchangeKind::Latent},
      {kMlp, fw::ExchangeKind::Mlp},       {kMlaQ, fw::ExchangeKind::MlaQ},   {kMlaO, fw::ExchangeKind::MlaO}};
  // The atoms are compared as words. Embed and head are not in the table, so {embed, 3} is no
  // kind; a bare attn is none either, having failed the tuple test above.
  for (const auto& [atom, kind] : kLayerKinds) {
    if (e[0] == fwd_nif_atoms[atom]) return std::pair{kind, uint64_t{layer}};
  }
  return std::nullopt;
}

Term fwd_resume(Env env, Res<FwdSessRes> s, KindTerm kind_term_in, PartBins bins, GridTerms grids) {
  // Does by hand what `step` does, with the tag and the partials checked between the pool and the
  // grids. With several faults at once, the tag is refused first, then a partial, then a grid.
  auto fan = fan_of();
  if (!fan.ok()) refuse(env, fan.error());
  const auto kind = kind_decode(env, kind_term_in.term);
  if (!kind) refuse(env, "fwd_invalid: exchange tag " + nif::term_text(env.raw, kind_term_in.term));
  fw::Parts parts;
  parts.reserve(bins.bins.size());
  for (const nif::Bytes& b : bins.bins) {
    // Four bytes make one float: 12 B give 3, while 10 B leave 2 over and are refused.
    if (b.size() % 4 != 0) refuse(env, "fwd_invalid: a partial of " + std::to_string(b.size()) + " B is not f32 LE");
    std::vector<float> v(b.size() / 4);
    // Copied byte by byte because a binary's data need not be aligned for float; the vectors are
    // then moved into step_resume.
    if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
    parts.push_back(std::move(v));
  }
  auto views = views_of(grids);
  if (!views.ok()) refuse(env, views.error());
  auto a = fw::step_resume(*fan.value(), s->session, kind->first, kind->second, std::move(parts),
                           std::move(views).value());
  if (!a.ok()) refuse(env, a.error());
  return answer_term(env, a.value(), std::nullopt);
}

// {ok, [Bytes per rank]}
Term fwd_part_lens(Env env, Res<FwdSessRes> s) {
  auto lens = fw::step_part_lens(s->session);
  if (!lens.ok()) refuse(env, lens.error());
  return enif_make_tuple2(env.raw, fwd_nif_atoms[kOk], nif::encode(env, lens.value()));
}

// The exchange of an attached window through the link's TP entry. The
// handle goes only to the entry, which checks it against its own windows.
fw::TpWindowOps window_ops(const fw::SessionWindow& w, fw::FwdSession& fs) {
  fw::TpWindowOps ops;
  // The size is captured by value, but the exchange below holds the session by reference: the ops
  // must not outlive the session they were made for.
  ops.ranks = [n = fs.size] { return n; };
  ops.exchange = [w, &fs](fw::ExchangeKind k, uint64_t layer, std::span<const float> own,
                          const std::vector<uint64_t>& lens) -> base::Result<fw::Parts> {
    // The link numbers its window kinds from 1.
    const tp_c::ExchangeKind kind{static_cast<tp_c::ExchangeKind::Tag>(static_cast<uint32_t>(k) + 1), layer};
    // A transport is built for each exchange and draws the next number from the session's counter,
    // so concurrent calls cannot draw the same one. Relaxed order is enough, since only the count
    // itself must be atomic and no other data is published through it.
    tp_c::WindowTransport t(w.handle, fs.rank, fs.size, w.deadline_ms, w.frame_session,
                            fs.exchange_seq.fetch_add(1, std::memory_order_relaxed));
    return t.exchange_job(kind, own, lens);
  };
  return ops;
}

Term fwd_window(Env env, Res<FwdSessRes> s, uint64_t window, uint64_t frame_session, uint32_t deadline_ms) {
  // The ops are installed before the window is set, so a session does not get a window from here
  // while the means to use it are still absent.
  fw::window_ops_install(&window_ops);
  auto st = fw::session_window_set(s->session, window, frame_session, deadline_ms);
  if (!st.ok()) refuse(env, st.error());
  return fwd_nif_atoms[kOk];
}

// {ok, Prefix}
Term fwd_snapshot(Env env, Res<FwdSessRes> s, uint64_t text) {
  auto p = fw::step_snapshot(s->session, text);
  if (!p.ok()) refuse(env, p.error());
  Res<FwdPrefixRes> r = nif::make_resource<FwdPrefixRes>(std::move(p).value());
  return enif_make_tuple2(env.raw, fwd_nif_atoms[kOk], r.term(env));
}

// {ok, Sess, Layers}
Term fwd_session_from_prefixes(Env env, Res<FwdSpecRes> spec, std::vector<Res<FwdPrefixRes>> prefixes, Term opts) {
  auto tp = tp_term_decode(env, opts);
  if (!tp.ok()) refuse(env, tp.error());
  std::vector<std::shared_ptr<const fw::Prefix>> held;
  held.reserve(prefixes.size());
  for (const auto& p : prefixes) held.push_back(p->prefix);
  // The state is built before the session resource, so a refusal leaves no half-made session. The
  // session then gets the same spec, rank and size the state was built for, and one text for each
  // prefix.
  auto st = fw::prefix_session_state(spec->spec, held, tp.value().first, tp.value().second);
  if (!st.ok()) refuse(env, st.error());
  Res<FwdSessRes> s = nif::make_resource<FwdSessRes>(spec->spec, held.size(), tp.value().first, tp.value().second);
  // Adopted before the term is returned, so no process can use the session without its state.
  fw::session_state_adopt(s->session, std::move(st).value());
  return enif_make_tuple3(env.raw, fwd_nif_atoms[kOk], s.term(env), enif_make_uint64(env.raw, spec->spec->layers.size()));
}

// {ok, Tensors, Bytes}, {refused, Text} or {error, Text}
Term fwd_lend(Env env, Res<FwdSessRes> s, uint64_t set, LendItems items, uint64_t budget) {
  auto a = fw::step_lend(s->session, set, items.items, budget);
  if (!a.ok()) refuse(env, a.error());
  // A failed call is {error, Text}, while a lend that was turned down is an ordinary answer,
  // {refused, Text}, so the caller can tell the two apart by the tag.
  if (a.value().refused) {
    return enif_make_tuple2(env.raw, fwd_nif_atoms[kRefused], nif::binary_from_text(env, a.value().text));
  }
  return enif_make_tuple3(env.raw, fwd_nif_atoms[kOk], enif_make_uint64(env.raw, a.value().grids),
                          enif_make_uint64(env.raw, a.value().bytes));
}

// {ok, Leases}
Term fwd_unlend(Env env, Res<FwdSessRes> s) {
  auto n = fw::step_unlend(s->session);
  if (!n.ok()) refuse(env, n.error());
  return enif_make_tuple2(env.raw, fwd_nif_atoms[kOk], enif_make_uint64(env.raw, n.value()));
}

Term fwd_close(Env env, Res<FwdSessRes> s) {
  // Finding the session closed is no error: the answer is {ok, closed} when this call closed it
  // and {ok, already_closed} otherwise.
  const bool closed = fw::session_close(s->session);
  return enif_make_tuple2(env.raw, fwd_nif_atoms[kOk], fwd_nif_atoms[closed ? kClosed : kAlreadyClosed]);
}

Term fwd_timing(Env env, Res<FwdSessRes> s) {
  const auto entries = fw::session_timing(s->session);
  Raw list = enif_make_list(env.raw, 0);
  // Walked from the end, as in need_list, so the list keeps the order of session_timing.
  for (size_t i = entries.size(); i-- > 0;) {
    Raw e = enif_make_tuple2(env.raw, nif::binary_from_text(env, entries[i].first),
                             enif_make_uint64(env.raw, entries[i].second));
    list = enif_make_list_cell(env.raw, e, list);
  }
  return list;
}

}  // namespace

// Registered as normal because the entry itself moves to a dirty scheduler when the options list
// is long.
KORVEL_NIF(fwd_session, nif::kNormal);
// A step can compute for longer than a normal scheduler may be held, so the step entries run on
// dirty CPU schedulers from the start.
KORVEL_NIF(fwd_begin, nif::kDirtyCpu);
KORVEL_NIF(fwd_continue, nif::kDirtyCpu);
KORVEL_NIF(fwd_layer, nif::kDirtyCpu);
KORVEL_NIF(fwd_experts, nif::kDirtyCpu);
KORVEL_NIF(fwd_finish, nif::kDirtyCpu);
KORVEL_NIF(fwd_run, nif::kDirtyCpu);
KORVEL_NIF(fwd_resume, nif::kDirtyCpu);
KORVEL_NIF(fwd_part_lens, nif::kNormal);
KORVEL_NIF(fwd_window, nif::kNormal);
KORVEL_NIF(fwd_snapshot, nif::kDirtyCpu);
KORVEL_NIF(fwd_session_from_prefixes, nif::kDirtyCpu);
KORVEL_NIF(fwd_lend, nif::kDirtyCpu);
KORVEL_NIF(fwd_unlend, nif::kNormal);
KORVEL_NIF(fwd_close, nif::kDirtyCpu);
KORVEL_NIF(fwd_timing, nif::kNormal);

}  // namespace moventa::fwd_nif
