// NIF entries of moventa (Elixir.Models.Native): the frame (the resource types
// opened at load, nif_alive/0), the installs of the engine's pool and grid
// lend entry points, and the hf_bpe_ tokenizer family. The entries
// decode their terms, call one body of moe_compute and encode its answer; a
// panic in a body raises nif_panicked and leaves the library usable.
//
// A tokenizer is never changed after it is built, so every entry reads a
// TokRes without a lock.
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/utf8.hpp"
#include "moe_compute/src/fan.hpp"
#include "moe_compute/src/hf_bpe.hpp"
#include "moe_compute/src/json.hpp"
#include "moe_compute/src/lend.hpp"
#include "moe_compute/src/tiktoken_vocab.hpp"
#include "moe_compute/src/tokenizer_json.hpp"
#include "moventa/src/entry_check.hpp"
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

// ---- Engine entry points ------------------------------------------------------

std::string abi_refusal(std::string_view kind, uint64_t abi, uint64_t expected) {
  return std::string(kind) + ": abi " + std::to_string(abi) + " is not " + std::to_string(expected) +
         " (dravik and moventa from different builds)";
}

template <class Fn>
Fn as_entry(uint64_t addr) {
  return reinterpret_cast<Fn>(static_cast<uintptr_t>(addr));
}

// Jobs that ran, jobs asked for, whether this library started a pool of its
// own (never: there is one pool, the engine's).
using PoolSelfTest = std::tuple<uint64_t, uint64_t, bool>;

nif::Result<PoolSelfTest> install_engine_pool(uint64_t run, uint64_t query, uint64_t abi) {
  if (abi != 1) return nif::error(abi_refusal("engine_pool", abi, 1));
  if (run == 0 || query == 0) return nif::error("engine_pool: a null entry point");
  // Both are called below: only code of the engine library is taken.
  if (auto r = entry_address_refusal("engine_pool", "run", run, "pool_entry/0")) return nif::error(*r);
  if (auto r = entry_address_refusal("engine_pool", "query", query, "pool_entry/0")) return nif::error(*r);
  mc::engine_pool_set(mc::EnginePool{as_entry<mc::EnginePoolRun>(run), as_entry<mc::EnginePoolQuery>(query)});
  mc::install_engine_pool_fan();

  // The self-test runs on the first pair ever stored, whatever this call passed.
  const mc::EnginePool pool = mc::engine_pool();
  const uint64_t n = std::max<uint64_t>(pool.query(0), 1);
  std::atomic<uint64_t> ran{0};
  std::vector<mc::fan::Job> jobs;
  jobs.reserve(n);
  for (uint64_t i = 0; i < n; ++i) jobs.emplace_back([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
  mc::EnginePoolFan::instance().run(std::move(jobs));
  const uint64_t counted = ran.load();
  if (counted != n) {
    return nif::error("engine_pool: the self-test ran " + std::to_string(counted) + " of " + std::to_string(n) +
                      " jobs; this NIF's own pool started: false");
  }
  return PoolSelfTest{n, n, false};
}

nif::Result<bool> install_grid_lend(uint64_t lend, uint64_t release, uint64_t abi) {
  if (abi != 3) return nif::error(abi_refusal("grid_lend", abi, 3));
  if (lend == 0 || release == 0) return nif::error("grid_lend: a null entry point");
  if (auto r = entry_address_refusal("grid_lend", "lend", lend, "grid_lend_entry/0")) return nif::error(*r);
  if (auto r = entry_address_refusal("grid_lend", "release", release, "grid_lend_entry/0")) return nif::error(*r);
  return mc::grid_lend_set(mc::GridLendEntry{as_entry<mc::GridLendFn>(lend), as_entry<mc::GridReleaseFn>(release)});
}

// ---- Tokenizers -----------------------------------------------------------------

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

KORVEL_NIF(install_engine_pool, nif::kDirtyCpu);
KORVEL_NIF(install_grid_lend, nif::kNormal);
KORVEL_NIF(nif_alive, nif::kNormal);
KORVEL_NIF(hf_bpe_arm, nif::kDirtyCpu);
KORVEL_NIF(hf_bpe_arm_tiktoken, nif::kDirtyCpu);
KORVEL_NIF(hf_bpe_encode, nif::kDirtyCpu);
KORVEL_NIF(hf_bpe_piece, nif::kNormal);
KORVEL_NIF(hf_bpe_decode, nif::kDirtyCpu);
KORVEL_NIF(hf_bpe_id_of, nif::kNormal);

}  // namespace moventa

KORVEL_NIF_INIT("Elixir.Models.Native", nullptr)
