// NIF entries of moventa (Elixir.Models.Native): the frame (the resource types
// opened at load, nif_alive/0) and the hf_bpe_ tokenizer family. The entries
// decode their terms, call one body of moe_compute and encode its answer; a
// panic in a body raises nif_panicked and leaves the library usable.
//
// A tokenizer is never changed after it is built, so every entry reads a
// TokRes without a lock.
#include <memory>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/utf8.hpp"
#include "moe_compute/src/fan.hpp"
#include "moe_compute/src/hf_bpe.hpp"
#include "moe_compute/src/json.hpp"
#include "moe_compute/src/tiktoken_vocab.hpp"
#include "moe_compute/src/tokenizer_json.hpp"
#include "moventa/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"

namespace moventa {

KORVEL_RESOURCE(TokRes, "moventa::TokRes");
KORVEL_RESOURCE(WcSessionRes, "moventa::WcSessionRes");

namespace {

namespace mc = moe_compute;
using nif::Bytes;
using nif::Env;
using nif::Res;

using Armed = std::tuple<Res<TokRes>, uint64_t>;

std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The refusal of a text that is not UTF-8, or none.
std::optional<nif::Error> not_utf8(Bytes b) {
  std::optional<base::Utf8Fault> f = base::utf8_check(b);
  if (!f) return std::nullopt;
  return nif::error("hf_bpe: the text is not UTF-8 (" + base::utf8_fault_text(*f) + ")");
}

nif::Result<Armed> wrap(mc::Fallible<mc::BuiltTokenizer> built) {
  if (!built.ok()) return nif::error(built.take_error());
  const uint64_t bytes = built.value().bytes;
  return Armed{nif::make_resource<TokRes>(std::move(built.value().tokenizer)), bytes};
}

bool nif_alive() { return true; }

nif::Result<Armed> hf_bpe_arm(Bytes json) {
  mc::install_engine_pool_fan();
  return wrap(mc::tokenizer_from_json(json));
}

nif::Result<Armed> hf_bpe_arm_tiktoken(Bytes vocabulary, std::vector<std::tuple<std::string, uint32_t>> specials,
                                       std::string split) {
  mc::install_engine_pool_fan();
  if (split != "kimi") {
    return nif::error("hf_bpe: tiktoken split " + mc::quoted_text(split) + " is not one this build knows (kimi)");
  }
  std::vector<mc::TiktokenSpecial> list;
  list.reserve(specials.size());
  for (auto& [name, id] : specials) list.push_back(mc::TiktokenSpecial{std::move(name), id});
  return wrap(mc::tiktoken_read(vocabulary, list));
}

nif::Result<std::vector<uint32_t>> hf_bpe_encode(Res<TokRes> tok, Bytes text, bool with_template) {
  if (auto refusal = not_utf8(text)) return *refusal;
  return mc::bpe_encode(*tok->tokenizer, as_text(text), with_template);
}

nif::Term hf_bpe_piece(Env env, Res<TokRes> tok, uint32_t id) {
  std::string bytes;
  mc::bpe_piece_bytes(*tok->tokenizer, id, bytes);
  auto bin = nif::Binary::try_alloc(bytes.size());
  if (!bin) nif::panic("hf_bpe_piece: alloc");
  if (!bytes.empty()) std::memcpy(bin->data(), bytes.data(), bytes.size());
  return bin->into_term(env);
}

std::string hf_bpe_decode(Res<TokRes> tok, std::vector<uint32_t> ids) {
  std::string bytes;
  for (uint32_t id : ids) mc::bpe_piece_bytes(*tok->tokenizer, id, bytes);
  return mc::utf8_lossy(bytes);
}

nif::Result<std::optional<uint32_t>> hf_bpe_id_of(Res<TokRes> tok, Bytes piece) {
  if (auto refusal = not_utf8(piece)) return *refusal;
  return mc::token_id_of(*tok->tokenizer, as_text(piece));
}

}  // namespace

KORVEL_NIF(nif_alive, nif::kNormal);
KORVEL_NIF(hf_bpe_arm, nif::kDirtyCpu);
KORVEL_NIF(hf_bpe_arm_tiktoken, nif::kDirtyCpu);
KORVEL_NIF(hf_bpe_encode, nif::kDirtyCpu);
KORVEL_NIF(hf_bpe_piece, nif::kNormal);
KORVEL_NIF(hf_bpe_decode, nif::kDirtyCpu);
KORVEL_NIF(hf_bpe_id_of, nif::kNormal);

}  // namespace moventa

KORVEL_NIF_INIT("Elixir.Models.Native", nullptr)
