// NIF entries of the forward family of moventa that need only a model spec:
// fwd_spec/5 builds one, fwd_names/2,3, fwd_name_count/3 and fwd_bytes/1 read
// it. The three forward resource types are registered here, under the fwd_nif
// path. A FwdSpec is immutable, so the readers take no lock.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "moe_compute/src/spec/fwd_names.hpp"
#include "moe_compute/src/spec/fwd_spec.hpp"
#include "moventa/src/dirty_when_long.hpp"
#include "moventa/src/fwd_atoms.hpp"
#include "moventa/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "nif_bind/term_text.hpp"

namespace moventa::fwd_nif {

// A binary or the atom nil: an optional configuration text.
struct BytesOrNil {
  // Empty when the term was nil; a zero-length binary still counts as a given text.
  std::optional<nif::Bytes> bytes;
  std::optional<std::string_view> text() const {
    if (!bytes) return std::nullopt;
    // The view copies nothing, so it may be used only while the call's terms live.
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
};

}  // namespace moventa::fwd_nif

template <>
struct nif::Decoder<moventa::fwd_nif::BytesOrNil> {
  static bool decode(ErlNifEnv* env, Raw t, moventa::fwd_nif::BytesOrNil& out) {
    if (t == builtin_atoms[kNil]) {
      out.bytes.reset();
      return true;
    }
    // Anything that is neither nil nor a binary fails the decode and leaves `out` as it was.
    nif::Bytes b;
    if (!Decoder<nif::Bytes>::decode(env, t, b)) return false;
    out.bytes = b;
    return true;
  }
};

namespace moventa::fwd_nif {

KORVEL_RESOURCE(FwdSpecRes, "moventa::fwd_nif::FwdSpecRes");
KORVEL_RESOURCE(FwdSessRes, "moventa::fwd_nif::FwdSessRes");
KORVEL_RESOURCE(FwdPrefixRes, "moventa::fwd_nif::FwdPrefixRes");

namespace {

namespace mc = moe_compute;
using nif::Env;
using nif::Raw;
using nif::Res;
using nif::Term;

// {error, <<Text>>}, answered at once.
[[noreturn]] void refuse(Env env, const std::string& text) {
  throw nif::Failure::error_term(nif::binary_from_text(env, text));
}

// Valid ranks run from 0 to size - 1: {1, 2} passes, {2, 2} is refused. A size of 0 fails for each
// rank, so it needs no test of its own.
void tp_check(Env env, uint64_t rank, uint64_t size) {
  if (rank >= size) refuse(env, "fwd_invalid: tp {" + std::to_string(rank) + ", " + std::to_string(size) + "}");
}

// Appends the ids to `out` as it walks, so a false answer can leave a partial list behind;
// stage_decode then refuses the stage and drops it with the rest.
bool ids_of(ErlNifEnv* env, Raw list, std::vector<uint32_t>& out) {
  if (!enif_is_list(env, list)) return false;
  Raw head, tail = list;
  while (enif_get_list_cell(env, tail, &head, &tail)) {
    uint32_t id = 0;
    if (!nif::Decoder<uint32_t>::decode(env, head, id)) return false;
    out.push_back(id);
  }
  // The walk stops at the first tail that is not a cell. Only [] there means a proper list, so [1
  // | 2] is turned down.
  return enif_is_empty_list(env, tail);
}

mc::spec::FwdStage stage_decode(Env env, Raw t, uint64_t layers) {
  using K = mc::spec::FwdStage::Kind;
  mc::spec::FwdStage s;
  if (enif_is_atom(env.raw, t)) {
    // A default FwdStage stands for the begin stage, so a change of its default kind would change
    // what this returns.
    if (t == fwd_nif_atoms[kBegin]) return s;
    if (t == fwd_nif_atoms[kFinish]) {
      s.kind = K::Finish;
      return s;
    }
  } else {
    int arity = 0;
    const Raw* e = nullptr;
    if (enif_get_tuple(env.raw, t, &arity, &e) && arity == 2 && enif_is_atom(env.raw, e[0])) {
      ErlNifUInt64 n = 0;
      if (enif_get_uint64(env.raw, e[1], &n)) {
        // The layer must be below the spec's layer count: with 4 layers {layer, 3} passes and
        // {layer, 4} falls through to the refusal at the end.
        if (e[0] == fwd_nif_atoms[kLayer] && n < layers) {
          s.kind = K::Layer;
          s.layer = n;
          return s;
        }
      } else if ((e[0] == fwd_nif_atoms[kBeginIds] || e[0] == fwd_nif_atoms[kFinishIds]) &&
                 ids_of(env.raw, e[1], s.ids)) {
        s.kind = e[0] == fwd_nif_atoms[kBeginIds] ? K::BeginIds : K::FinishIds;
        return s;
      }
    }
  }
  refuse(env, "fwd_invalid: stage " + nif::term_text(env.raw, t));
}

Term rows_term(Env env, const mc::spec::TensorRows& rows) {
  if (std::holds_alternative<mc::spec::WholeRows>(rows)) return nif::builtin_atoms[nif::kNil];
  if (std::holds_alternative<mc::spec::CallIds>(rows)) return fwd_nif_atoms[kCallIds];
  // What remains must be the explicit id list: std::get throws on another alternative, so a new
  // kind of rows needs its own branch above.
  return nif::encode(env, std::get<std::vector<uint32_t>>(rows));
}

Term names_answer(Env env, const FwdSpecRes& res, Term stage, uint64_t rank, uint64_t size) {
  const mc::spec::FwdSpec& spec = *res.spec;
  const mc::spec::FwdStage s = stage_decode(env, stage, spec.layers.size());
  const std::vector<mc::spec::TensorNeed> needs = mc::spec::model_tensor_names(spec, s, rank, size);
  Raw list = enif_make_list(env.raw, 0);
  // Cells are prepended, so walking the needs from last to first gives a list in the order
  // model_tensor_names gave. With no needs the loop ends at once and the answer is [].
  for (size_t i = needs.size(); i-- > 0;) {
    Raw pair = enif_make_tuple2(env.raw, nif::binary_from_text(env, needs[i].name), rows_term(env, needs[i].rows));
    list = enif_make_list_cell(env.raw, pair, list);
  }
  return list;
}

nif::Result<Res<FwdSpecRes>> fwd_spec(nif::Bytes config, BytesOrNil pooling, BytesOrNil modules, BytesOrNil korvel,
                                      std::vector<std::string> tensor_names) {
  const std::string_view text(reinterpret_cast<const char*>(config.data()), config.size());
  nif::Result<mc::spec::FwdSpec> built = mc::spec::model_spec_read(text, pooling.text(), modules.text(), korvel.text());
  if (!built.ok()) return nif::error(built.take_error());
  // The index is written into the layers while the spec is still mutable; the next line moves it
  // behind a pointer to const, after which nothing may change it.
  mc::spec::spec_name_index(built.value().layers, tensor_names);
  auto spec = std::make_shared<const mc::spec::FwdSpec>(std::move(built.value()));
  return nif::make_resource<FwdSpecRes>(std::move(spec));
}

// Without a tp pair the names are those of rank 0 of 1.
Term fwd_names_2_body(Env env, Res<FwdSpecRes> res, Term stage) { return names_answer(env, *res, stage, 0, 1); }

Term fwd_names_3_body(Env env, Res<FwdSpecRes> res, Term stage, std::tuple<uint64_t, uint64_t> tp) {
  const auto [rank, size] = tp;
  tp_check(env, rank, size);
  return names_answer(env, *res, stage, rank, size);
}

// A stage that lists ids costs work linear in them (decoded, sorted, owned):
// a long list is answered on a dirty scheduler.
bool long_stage(Env env, Term stage) {
  int arity = 0;
  const Raw* e = nullptr;
  // Looks only at the shape, not at the tag or the ids: stage_decode checks those once the body
  // runs, on whichever scheduler was picked.
  return enif_get_tuple(env.raw, stage, &arity, &e) && arity == 2 && list_longer_than(env.raw, e[1], kOnTheSpotCells);
}

nif::Continuation fwd_names_2(Env env, Term res, Term stage) {
  return on_the_spot_or_dirty<&fwd_names_2_body, 2>(env, "fwd_names", long_stage(env, stage), {res.raw, stage.raw});
}

nif::Continuation fwd_names_3(Env env, Term res, Term stage, Term tp) {
  return on_the_spot_or_dirty<&fwd_names_3_body, 3>(env, "fwd_names", long_stage(env, stage),
                                                    {res.raw, stage.raw, tp.raw});
}

uint64_t fwd_name_count(Env env, Res<FwdSpecRes> res, uint64_t rank, uint64_t size) {
  tp_check(env, rank, size);
  return mc::spec::model_name_count(*res->spec, rank, size);
}

std::tuple<uint64_t, uint64_t> fwd_bytes(Res<FwdSpecRes> res) {
  const std::optional<mc::spec::FwdBytes> b = mc::spec::fwd_bytes_of(*res->spec);
  // The spec reader refuses a model whose figures pass 64 bits.
  if (!b) nif::panic("fwd_bytes: a built spec whose sizes pass 64 bits");
  return {b->per_text, b->per_token};
}

}  // namespace

KORVEL_NIF(fwd_spec, nif::kDirtyCpu);
// Two C++ functions share one Erlang name and differ by arity. They start on a normal scheduler
// and move a long stage to a dirty one themselves.
KORVEL_NIF_AS("fwd_names", fwd_names_2, nif::kNormal);
KORVEL_NIF_AS("fwd_names", fwd_names_3, nif::kNormal);
KORVEL_NIF(fwd_name_count, nif::kNormal);
KORVEL_NIF(fwd_bytes, nif::kNormal);

}  // namespace moventa::fwd_nif
