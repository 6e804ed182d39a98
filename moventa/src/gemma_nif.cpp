// NIF entries of the Gemma cell path (the gemma_ family of
// Elixir.Models.Native): three catalogue entries that name the cell items a
// step needs, the window session, the five steps over one CELL read each,
// and the takes of the stage timing and the co-access records. The entries
// decode, check the argument shapes, take the session's locks and call one
// step of moe_compute::gemma.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/gemma/gemma_cells.hpp"
#include "moe_compute/src/gemma/gemma_geometry.hpp"
#include "moe_compute/src/gemma/gemma_steps.hpp"
#include "moe_compute/src/gemma/gemma_timing.hpp"
#include "moventa/src/dirty_when_long.hpp"
#include "moventa/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"

namespace moventa::gemma_nif {

// An unsigned 64-bit integer or the atom nil.
struct U64OrNil {
  // Empty stands for nil, so an absent value stays distinct from the number 0.
  std::optional<uint64_t> value;
};

}  // namespace moventa::gemma_nif

template <>
struct nif::Decoder<moventa::gemma_nif::U64OrNil> {
  // Nil is compared as a term before the integer decoder sees it. A term that is neither nil nor a
  // 64-bit unsigned integer makes the decode fail and leaves out as it was.
  static bool decode(ErlNifEnv* env, Raw t, moventa::gemma_nif::U64OrNil& out) {
    if (t == builtin_atoms[kNil]) {
      out.value.reset();
      return true;
    }
    uint64_t v = 0;
    if (!Decoder<uint64_t>::decode(env, t, v)) return false;
    out.value = v;
    return true;
  }
};

namespace moventa::gemma_nif {

namespace {

namespace g = moe_compute::gemma;
using nif::Bytes;
using nif::Env;
using nif::Res;
using nif::Term;
using RowGroupsArg = std::tuple<uint64_t, uint64_t, uint64_t>;

std::string n2s(uint64_t v) { return std::to_string(v); }

// The map binary as aligned u64 words.
base::Result<std::vector<uint64_t>> map_words(Bytes map) {
  // The words are copied because a binary's bytes need not lie on an 8-byte boundary. The copy
  // keeps the byte order, so it reads little-endian words on a little-endian host. A map of 24 B
  // gives three words, one of 20 B is refused, and an empty one gives an empty vector.
  if (map.size() % 8 != 0) return base::error("map: " + n2s(map.size()) + " B is not a whole number of u64-LE words");
  std::vector<uint64_t> w(map.size() / 8);
  if (!w.empty()) std::memcpy(w.data(), map.data(), map.size());
  return w;
}

// Shared start of the five steps. The row groups come only with the token begin and the finish;
// the three layer steps pass none, and the reader is then opened with an empty optional.
base::Result<g::CellReader> open_read(Bytes data, Bytes map, Bytes items, std::optional<RowGroupsArg> groups) {
  auto words = map_words(map);
  if (!words.ok()) return base::error(words.take_error());
  std::optional<g::RowGroups> rg;
  if (groups) rg = g::RowGroups{std::get<0>(*groups), std::get<1>(*groups), std::get<2>(*groups)};
  return g::CellReader::open(data, words.value(), items, rg);
}

// Copies the floats in host byte order into a new binary, 4 B each, so 3 floats make 12 B. A
// failed allocation comes back as an error that carries the label, which tells the caller which
// step's answer did not fit.
base::Result<Term> f32_binary(Env env, const std::vector<float>& v, const char* label) {
  const size_t bytes = v.size() * 4;
  auto bin = nif::Binary::try_alloc(bytes);
  if (!bin) return base::error(std::string(label) + ": alloc " + n2s(bytes) + " B");
  if (bytes) std::memcpy(bin->data(), v.data(), bytes);
  return bin->into_term(env);
}

std::vector<uint64_t> gemma_cells_layer_items(uint64_t layer) { return g::layer_items(layer); }

// The expert numbers are overwritten in place by their item numbers and then sorted. The answer
// therefore follows ascending item order and not the order of the argument, and a repeated expert
// stays repeated.
std::vector<uint64_t> gemma_cells_expert_items_body(uint64_t layer, std::vector<uint64_t> experts) {
  for (uint64_t& e : experts) e = g::expert_item(layer, e);
  std::sort(experts.begin(), experts.end());
  return experts;
}

// Neither the layer nor the expert list is bounded: a long list is numbered
// and sorted on a dirty scheduler.
nif::Continuation gemma_cells_expert_items(nif::Env env, nif::Term layer, nif::Term experts) {
  // The terms are handed on undecoded, so a long list costs this scheduler only the length test.
  // The 2 is the number of terms in the array and has to match the body's parameters, in the same
  // order.
  return on_the_spot_or_dirty<&gemma_cells_expert_items_body, 2>(
      env, "gemma_cells_expert_items", list_longer_than(env.raw, experts, kOnTheSpotCells), {layer.raw, experts.raw});
}

std::tuple<uint64_t, uint64_t> gemma_cells_head_items() { return {g::kOutputNormItem, g::kEmbedItem}; }

// The first anchor goes to anchor7 and the second to anchor6. Both have the same type, so a swap
// would compile unnoticed. The item base is the count of named items, and a nil anchor leaves its
// field empty.
Res<WcSessionRes> gemma_cells_session_new(U64OrNil anchor_a, U64OrNil anchor_b, uint64_t base, bool enabled) {
  moe_compute::kernels::CoaccessFold f;
  f.anchor7 = anchor_a.value;
  f.anchor6 = anchor_b.value;
  f.base = base;
  f.item_base = g::named_items().size();
  f.per_layer = g::kExperts;
  f.on = enabled;
  return nif::make_resource<WcSessionRes>(std::move(f));
}

nif::Result<nif::Unit> gemma_wc_token_begin_cells(Res<WcSessionRes> s, uint64_t token, uint64_t pos, Bytes data,
                                                  Bytes map, Bytes items, RowGroupsArg groups) {
  // The reader is opened before the lock is taken, so a malformed map is refused without waiting
  // for another step and without touching the session.
  auto reader = open_read(data, map, items, groups);
  if (!reader.ok()) return base::error(reader.take_error());
  moe_compute::kernels::fan::installed();
  // Held until the step returns, because the step works on the stage in place. Two calls on one
  // session run one after the other, but the lock does not put them in the right order: that is up
  // to the caller.
  std::lock_guard<std::mutex> lock(s->stage_mu);
  auto r = g::token_begin(reader.value(), s->stage, token, pos);
  if (!r.ok()) return base::error(r.take_error());
  return nif::Unit{};
}

using PreAnswer = std::tuple<std::vector<uint64_t>, Term>;

// Answers the experts of the layer and its moe_in vector as an f32 binary, labelled nm like the
// input that gemma_moe_partials_cells takes.
nif::Result<PreAnswer> gemma_wc_layer_pre_cells(Env env, Res<WcSessionRes> s, uint64_t layer, Bytes data, Bytes map,
                                                Bytes items) {
  auto reader = open_read(data, map, items, std::nullopt);
  if (!reader.ok()) return base::error(reader.take_error());
  auto view = g::layer_view(reader.value(), layer);
  if (!view.ok()) return base::error(view.take_error());
  std::lock_guard<std::mutex> lock(s->stage_mu);
  auto r = g::layer_pre(view.value(), s->stage, layer);
  if (!r.ok()) return base::error(r.take_error());
  {
    // Lock order is stage_mu, then fold_mu. Code that needs both must keep it, or two calls can
    // block each other for good. The co-access take locks fold_mu alone, so it waits for a fold at
    // most and not for a whole layer step.
    std::lock_guard<std::mutex> fold_lock(s->fold_mu);
    if (s->fold) s->fold->fold(layer, r.value().experts);
  }
  auto nm = f32_binary(env, r.value().moe_in, "layer_pre nm");
  if (!nm.ok()) return base::error(nm.take_error());
  // The experts are moved out only here, after the fold has read them.
  return PreAnswer{std::move(r.value().experts), nm.value()};
}

// Takes no session and no lock: the answer depends on the arguments alone, so several calls can
// run at the same time, also for the same layer.
nif::Result<Term> gemma_moe_partials_cells(Env env, uint64_t layer, Bytes nm, std::vector<uint64_t> experts,
                                           Bytes data, Bytes map, Bytes items) {
  constexpr uint64_t kRowBytes = g::kHid * 4;
  // The copy below reads exactly this many bytes, so the size has to be settled first.
  if (nm.size() != kRowBytes) {
    return base::error("moe_partials nm: " + n2s(nm.size()) + " B, expected " + n2s(kRowBytes) + " (" + n2s(g::kHid) +
                       " f32 LE)");
  }
  std::vector<float> x(g::kHid);
  std::memcpy(x.data(), nm.data(), kRowBytes);
  auto reader = open_read(data, map, items, std::nullopt);
  if (!reader.ok()) return base::error(reader.take_error());
  const g::GemmaView view = g::reader_view(reader.value());
  auto rows = g::moe_partials(view, layer, x, experts);
  if (!rows.ok()) return base::error(rows.take_error());
  // The rows are laid end to end without a header: row i starts at byte i * kHid * 4.
  // gemma_wc_layer_post_cells cuts its des by the same row size.
  std::vector<float> joined;
  joined.reserve(rows.value().size() * g::kHid);
  for (const auto& r : rows.value()) joined.insert(joined.end(), r.begin(), r.end());
  return f32_binary(env, joined, "moe_partials des");
}

nif::Result<nif::Unit> gemma_wc_layer_post_cells(Res<WcSessionRes> s, uint64_t layer, Bytes des, Bytes data,
                                                 Bytes map, Bytes items) {
  constexpr uint64_t kRowBytes = g::kHid * 4;
  // An empty des is refused by its own test, since 0 is a multiple of every row size and would
  // pass the remainder test.
  if (des.empty() || des.size() % kRowBytes != 0) {
    return base::error("layer_post: des is " + n2s(des.size()) + " B, not a whole number of HID f32 vectors");
  }
  // The row count follows from the size alone: a des of 3 * kRowBytes gives three vectors of kHid
  // floats, in the order of the bytes.
  std::vector<std::vector<float>> rows(des.size() / kRowBytes, std::vector<float>(g::kHid));
  for (size_t i = 0; i < rows.size(); ++i) std::memcpy(rows[i].data(), des.data() + i * kRowBytes, kRowBytes);
  auto reader = open_read(data, map, items, std::nullopt);
  if (!reader.ok()) return base::error(reader.take_error());
  auto view = g::layer_view(reader.value(), layer);
  if (!view.ok()) return base::error(view.take_error());
  std::lock_guard<std::mutex> lock(s->stage_mu);
  auto r = g::layer_post(view.value(), s->stage, layer, rows);
  if (!r.ok()) return base::error(r.take_error());
  return nif::Unit{};
}

nif::Result<uint32_t> gemma_wc_finish_cells(Res<WcSessionRes> s, Bytes data, Bytes map, Bytes items,
                                            RowGroupsArg groups) {
  auto reader = open_read(data, map, items, groups);
  if (!reader.ok()) return base::error(reader.take_error());
  auto view = g::head_view(reader.value());
  if (!view.ok()) return base::error(view.take_error());
  std::lock_guard<std::mutex> lock(s->stage_mu);
  // The result is passed on as it is, value or error. It is computed before the lock is released.
  return g::finish(view.value(), s->stage);
}

// Takes no session, so the timings are those of the library as a whole. Name and value are paired
// by index, so both arrays have to keep the same stage order.
std::tuple<bool, std::vector<std::tuple<std::string, uint64_t>>> gemma_cells_timing_take() {
  const auto values = g::stages_take();
  std::vector<std::tuple<std::string, uint64_t>> list;
  for (size_t i = 0; i < g::kStages; ++i) list.emplace_back(std::string(g::kStageNames[i]), values[i]);
  return {g::timing_on(), std::move(list)};
}

nif::Result<std::tuple<Term, uint64_t>> gemma_cells_coaccess_take(Env env, Res<WcSessionRes> s) {
  std::lock_guard<std::mutex> lock(s->fold_mu);
  // Declared outside the callback, because the binary has to outlive the call that fills it and
  // then become the answer's term.
  std::optional<nif::Binary> bin;
  auto dropped = moe_compute::kernels::coaccess_take(s->fold, [&](uint64_t bytes) -> uint8_t* {
    // On a failed allocation bin stays empty and the callback answers null, which is how the
    // failure reaches coaccess_take.
    if (auto b = nif::Binary::try_alloc(bytes)) bin.emplace(std::move(*b));
    // A zero-byte binary may have no address; any non-null pointer will do.
    static uint8_t none;
    return bin ? (bytes ? bin->data() : &none) : nullptr;
  });
  if (!dropped.ok()) return base::error(dropped.take_error());
  // Reads bin without a test, so an ok answer must mean that the callback ran and got its binary.
  return std::tuple<Term, uint64_t>{bin->into_term(env), dropped.value()};
}

}  // namespace

KORVEL_NIF(gemma_cells_layer_items, nif::kNormal);
KORVEL_NIF(gemma_cells_expert_items, nif::kNormal);
KORVEL_NIF(gemma_cells_head_items, nif::kNormal);
KORVEL_NIF(gemma_cells_session_new, nif::kNormal);
// The five steps over cells run on dirty schedulers, since a normal one must not be held for long.
// gemma_cells_expert_items can stay normal because it moves a long list to a dirty scheduler
// itself.
KORVEL_NIF(gemma_wc_token_begin_cells, nif::kDirtyCpu);
KORVEL_NIF(gemma_wc_layer_pre_cells, nif::kDirtyCpu);
KORVEL_NIF(gemma_moe_partials_cells, nif::kDirtyCpu);
KORVEL_NIF(gemma_wc_layer_post_cells, nif::kDirtyCpu);
KORVEL_NIF(gemma_wc_finish_cells, nif::kDirtyCpu);
KORVEL_NIF(gemma_cells_timing_take, nif::kNormal);
KORVEL_NIF(gemma_cells_coaccess_take, nif::kNormal);

}  // namespace moventa::gemma_nif
