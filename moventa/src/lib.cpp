// NIF entries of moventa (Elixir.Models.Native): the frame (the resource types
// opened at load, nif_alive/0), the installs of the engine's pool and grid
// lend entry points and of its link table (with the link self-test), and the
// hf_bpe_ tokenizer family. The entries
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
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/tokenizer/hf_bpe.hpp"
#include "moe_compute/src/json/json.hpp"
#include "moe_compute/src/kernels/lend.hpp"
#include "moe_compute/src/tokenizer/tiktoken_vocab.hpp"
#include "moe_compute/src/tokenizer/tokenizer_json.hpp"
#include "moventa/src/dirty_when_long.hpp"
#include "moventa/src/entry_check.hpp"
#include "moventa/src/resources.hpp"
#include "moventa/src/tp_c.hpp"
#include "nif_bind/nif_bind.hpp"

namespace moventa {

// Both resource types are declared here, although the sessions are created and used by the entries
// in gemma_nif.cpp.
KORVEL_RESOURCE(TokRes, "moventa::TokRes");
KORVEL_RESOURCE(WcSessionRes, "moventa::WcSessionRes");

namespace {

namespace mc = moe_compute;
using nif::Bytes;
using nif::Env;
using nif::Res;

using Armed = std::tuple<Res<TokRes>, uint64_t>;

// A view, not a copy: it is valid only as long as the bytes behind it. It does not check them, so
// both callers run not_utf8 first.
std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The refusal of a text that is not UTF-8, or none.
std::optional<nif::Error> not_utf8(Bytes b) {
  std::optional<base::Utf8Fault> f = base::utf8_check(b);
  if (!f) return std::nullopt;
  return nif::error("hf_bpe: the text is not UTF-8 (" + base::utf8_fault_text(*f) + ")");
}

// Common end of the two arm entries: a build error becomes the entry's error, and a built
// tokenizer moves into a resource, paired with the byte count the builder reported.
nif::Result<Armed> wrap(mc::json::Fallible<mc::tokenizer::BuiltTokenizer> built) {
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

// The cast checks nothing. Callers first refuse a zero address and one that entry_address_refusal
// objects to.
template <class Fn>
Fn as_entry(uint64_t addr) {
  return reinterpret_cast<Fn>(static_cast<uintptr_t>(addr));
}

// Jobs that ran, jobs asked for, whether this library started a pool of its
// own (never: there is one pool, the engine's).
using PoolSelfTest = std::tuple<uint64_t, uint64_t, bool>;

nif::Result<PoolSelfTest> install_engine_pool(uint64_t run, uint64_t query, uint64_t abi) {
  // The version is tested before the addresses, since under another one the two entries could have
  // other signatures and must not be called.
  if (abi != 1) return nif::error(abi_refusal("engine_pool", abi, 1));
  if (run == 0 || query == 0) return nif::error("engine_pool: a null entry point");
  // Both are called below: only the entries the engine library publishes.
  if (auto r = entry_address_refusal("engine_pool", "run", run, "pool_entry/0", PublishedEntry::kPoolRun)) {
    return nif::error(*r);
  }
  if (auto r = entry_address_refusal("engine_pool", "query", query, "pool_entry/0", PublishedEntry::kPoolQuery)) {
    return nif::error(*r);
  }
  // The pair is stored before the fan is installed and before the self-test reads it back.
  mc::kernels::engine_pool_set(mc::kernels::EnginePool{as_entry<mc::kernels::EnginePoolRun>(run), as_entry<mc::kernels::EnginePoolQuery>(query)});
  mc::kernels::install_engine_pool_fan();

  // The self-test runs on the first pair ever stored, whatever this call passed.
  const mc::kernels::EnginePool pool = mc::kernels::engine_pool();
  // At least one job runs, even if the pool answers 0: an answer of 8 gives 8 jobs, an answer of 0
  // gives 1.
  const uint64_t n = std::max<uint64_t>(pool.query(0), 1);
  std::atomic<uint64_t> ran{0};
  std::vector<mc::kernels::fan::Job> jobs;
  jobs.reserve(n);
  // The jobs hold a reference to a counter on this stack frame, so run must not return before the
  // last of them is done. Relaxed order is enough for the adds, as they only count.
  for (uint64_t i = 0; i < n; ++i) jobs.emplace_back([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
  mc::kernels::EnginePoolFan::instance().run(std::move(jobs));
  const uint64_t counted = ran.load();
  if (counted != n) {
    return nif::error("engine_pool: the self-test ran " + std::to_string(counted) + " of " + std::to_string(n) +
                      " jobs; this NIF's own pool started: false");
  }
  // A mismatch has already returned an error, so both counts are n here.
  return PoolSelfTest{n, n, false};
}

// Unlike the pool install, this one calls neither entry. It stores the pair and answers with the
// bool that grid_lend_set gives.
nif::Result<bool> install_grid_lend(uint64_t lend, uint64_t release, uint64_t abi) {
  // This version number is separate from that of the pool: 3 here, 1 there.
  if (abi != 3) return nif::error(abi_refusal("grid_lend", abi, 3));
  if (lend == 0 || release == 0) return nif::error("grid_lend: a null entry point");
  if (auto r = entry_address_refusal("grid_lend", "lend", lend, "grid_lend_entry/0", PublishedEntry::kGridLend)) {
    return nif::error(*r);
  }
  if (auto r =
          entry_address_refusal("grid_lend", "release", release, "grid_lend_entry/0", PublishedEntry::kGridRelease)) {
    return nif::error(*r);
  }
  return mc::kernels::grid_lend_set(mc::kernels::GridLendEntry{as_entry<mc::kernels::GridLendFn>(lend), as_entry<mc::kernels::GridReleaseFn>(release)});
}

// ---- Tokenizers -----------------------------------------------------------------

nif::Result<Armed> hf_bpe_arm(Bytes json) {
  // Both arm entries do this before they build, so it does not matter which of them is called
  // first.
  mc::kernels::install_engine_pool_fan();
  return wrap(mc::tokenizer::tokenizer_from_json(json));
}

nif::Result<Armed> hf_bpe_arm_tiktoken(Bytes vocabulary, std::vector<std::tuple<std::string, uint32_t>> specials,
                                       std::string split) {
  mc::kernels::install_engine_pool_fan();
  // An unknown split name is an error and does not fall back to a default, since another split
  // would cut the same text into other tokens.
  if (split != "kimi") {
    return nif::error("hf_bpe: tiktoken split " + mc::json::quoted_text(split) + " is not one this build knows (kimi)");
  }
  std::vector<mc::tokenizer::TiktokenSpecial> list;
  list.reserve(specials.size());
  // The names can be moved out because the list was decoded for this call alone. The order of the
  // specials is kept.
  for (auto& [name, id] : specials) list.push_back(mc::tokenizer::TiktokenSpecial{std::move(name), id});
  return wrap(mc::tokenizer::tiktoken_read(vocabulary, list));
}

// Text that is not UTF-8 is refused here, not repaired. The repair exists only in the other
// direction, in hf_bpe_decode.
nif::Result<std::vector<uint32_t>> hf_bpe_encode(Res<TokRes> tok, Bytes text, bool with_template) {
  if (auto refusal = not_utf8(text)) return *refusal;
  return mc::tokenizer::bpe_encode(*tok->tokenizer, as_text(text), with_template);
}

// Answers a binary of raw bytes and not text, because one token may hold only part of a character:
// the three bytes E2 82 AC of the euro sign can be split over two tokens.
nif::Term hf_bpe_piece(Env env, Res<TokRes> tok, uint32_t id) {
  std::string bytes;
  mc::tokenizer::bpe_piece_bytes(*tok->tokenizer, id, bytes);
  auto bin = nif::Binary::try_alloc(bytes.size());
  // The return type has no room for an error, so a failed allocation is raised as a panic.
  if (!bin) nif::panic("hf_bpe_piece: alloc");
  if (!bytes.empty()) std::memcpy(bin->data(), bytes.data(), bytes.size());
  return bin->into_term(env);
}

std::string hf_bpe_decode(Res<TokRes> tok, std::vector<uint32_t> ids) {
  std::string bytes;
  // The pieces are gathered in one buffer, which relies on bpe_piece_bytes appending to it. Only
  // the whole is turned into UTF-8: with E2 82 in one token and AC in the next, a conversion per
  // token would replace both halves instead of giving the euro sign.
  for (uint32_t id : ids) mc::tokenizer::bpe_piece_bytes(*tok->tokenizer, id, bytes);
  return mc::tokenizer::utf8_lossy(bytes);
}

// Three outcomes: an error for a piece that is not UTF-8, the id, or an empty optional when the
// lookup gives none.
nif::Result<std::optional<uint32_t>> hf_bpe_id_of_body(Res<TokRes> tok, Bytes piece) {
  if (auto refusal = not_utf8(piece)) return *refusal;
  return mc::tokenizer::token_id_of(*tok->tokenizer, as_text(piece));
}

// The check and the lookup are linear in the piece: a long one is looked up
// on a dirty scheduler.
nif::Continuation hf_bpe_id_of(Env env, nif::Term tok, nif::Term piece) {
  // The choice rests on the size of the piece in bytes. Both terms go on undecoded, and the 2 has
  // to match the number of terms and the parameters of hf_bpe_id_of_body.
  return on_the_spot_or_dirty<&hf_bpe_id_of_body, 2>(env, "hf_bpe_id_of",
                                                     binary_longer_than(env.raw, piece, kOnTheSpotBytes),
                                                     {tok.raw, piece.raw});
}

// ---- The link table -------------------------------------------------------------

nif::AtomGroup<1> link_atoms{{"allreduce"}};

nif::Result<uint32_t> install_tp_entry(uint64_t table, uint32_t abi) { return tp_c::install_tp_entry(table, abi); }

// Builds {error, {rank, kind, message}}. The rank is nil when the error names none, so rank 0
// remains a real rank.
nif::Term selftest_error(Env env, const tp_c::TpCallError& e) {
  const nif::Raw rank = e.rank ? nif::encode(env, uint64_t{*e.rank}) : nif::builtin_atoms[nif::kNil].raw;
  const nif::Raw reason =
      enif_make_tuple3(env.raw, rank, nif::binary_from_text(env, e.kind), nif::binary_from_text(env, e.message));
  return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kError], reason);
}

// For arguments turned down before the link table is called: the kind is refused and the rank is
// nil.
nif::Term selftest_refused(Env env, std::string message) {
  return selftest_error(env, tp_c::TpCallError{"refused", std::nullopt, std::move(message)});
}

nif::Term ok_term(Env env, nif::Raw value) { return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kOk], value); }

// Drives one exchange or one window call of the link table directly.
nif::Term tp_window_selftest(Env env, nif::Term, uint64_t window, nif::Atom mode, Bytes header, Bytes payload,
                             uint64_t sum_count, uint64_t trailer_count, std::vector<uint32_t> expected,
                             uint64_t own_rank, uint32_t deadline) {
  if (header.size() != base::tp_abi::kHeaderBytes) return selftest_refused(env, "refused: the frame header is 32 bytes");
  if (mode.term == link_atoms[0].raw) {
    if (payload.size() % 4 != 0) {
      return selftest_refused(env, "refused: the f32 data is a whole number of 4-byte values");
    }
    const uint64_t words = payload.size() / 4;
    uint64_t n_sum, data_len;
    std::vector<float> data;
    if (words > 0) {
      // Tested before the subtraction below, which would otherwise wrap around to a huge count.
      if (trailer_count > words) return selftest_refused(env, "refused: the trailer is longer than the data");
      data.resize(words);
      std::memcpy(data.data(), payload.data(), payload.size());
      // With data, sum_count is not used: the last trailer_count values are the trailer and the
      // rest is summed. 10 values with a trailer of 2 give n_sum 8.
      n_sum = words - trailer_count;
      data_len = words;
    } else {
      const uint64_t answer = sum_count + trailer_count;  // modulo 2^64
      // From 2^62 values on, the size in bytes at 4 B each would no longer fit in 64 bits.
      if (answer >= (uint64_t{1} << 62)) nif::panic("tp_window_selftest: an answer of 2^62 values or more");
      // Catches a sum that wrapped, as it is then smaller than either addend: 2^64 - 1 plus a
      // trailer of 2 gives 1, and 2 is greater than 1.
      if (trailer_count > answer) return selftest_refused(env, "refused: the trailer is longer than the answer");
      n_sum = sum_count;
      // Without a payload the call gets a null pointer and length 0, while n_sum and trailer_count
      // still state how long the answer has to be.
      data_len = 0;
    }
    auto got = tp_c::window_call(window, header, data.empty() ? nullptr : data.data(), data_len, n_sum,
                                 trailer_count, deadline);
    if (!got.ok()) return selftest_error(env, got.error());
    // The answer has to hold the summed values and the trailer, 8 + 2 = 10 in the example above.
    // Any other length is raised as a panic and not returned as a result.
    if (got.value().size() != n_sum + trailer_count) nif::panic("tp_window_selftest: a short answer");
    auto bin = nif::Binary::try_alloc(got.value().size() * 4);
    if (!bin) return selftest_error(env, tp_c::TpCallError{"sys", std::nullopt, "sys: allocate the sum"});
    if (!got.value().empty()) std::memcpy(bin->data(), got.value().data(), got.value().size() * 4);
    return ok_term(env, bin->into_term(env));
  }
  // The lengths arrive as 32-bit numbers and are widened to the 64-bit ones that exchange_call
  // takes.
  std::vector<uint64_t> lens(expected.begin(), expected.end());
  auto got = tp_c::exchange_call(window, own_rank, deadline, header, payload, lens);
  if (!got.ok()) return selftest_error(env, got.error());
  std::vector<nif::Raw> parts;
  for (const std::optional<std::vector<uint8_t>>& part : got.value()) {
    // An absent part keeps its place in the list as nil, so the parts after it do not shift. A
    // part that is present but empty becomes a binary of zero bytes.
    if (!part) {
      parts.push_back(nif::builtin_atoms[nif::kNil]);
      continue;
    }
    auto bin = nif::Binary::try_alloc(part->size());
    if (!bin) nif::panic("allocate a part");
    if (!part->empty()) std::memcpy(bin->data(), part->data(), part->size());
    parts.push_back(bin->into_term(env));
  }
  return ok_term(env, enif_make_list_from_array(env.raw, parts.data(), static_cast<unsigned>(parts.size())));
}

}  // namespace

// Dirty, because the self-test waits for a round of jobs on the engine's pool.
KORVEL_NIF(install_engine_pool, nif::kDirtyCpu);
KORVEL_NIF(install_grid_lend, nif::kNormal);
KORVEL_NIF(nif_alive, nif::kNormal);
KORVEL_NIF(hf_bpe_arm, nif::kDirtyCpu);
KORVEL_NIF(hf_bpe_arm_tiktoken, nif::kDirtyCpu);
KORVEL_NIF(hf_bpe_encode, nif::kDirtyCpu);
KORVEL_NIF(hf_bpe_piece, nif::kNormal);
KORVEL_NIF(hf_bpe_decode, nif::kDirtyCpu);
KORVEL_NIF(hf_bpe_id_of, nif::kNormal);
KORVEL_NIF(install_tp_entry, nif::kNormal);
// Dirty I/O and not CPU, since the time goes into waiting for the link, under the deadline passed
// in.
KORVEL_NIF(tp_window_selftest, nif::kDirtyIo);

}  // namespace moventa

// The name has to be that of the Elixir module that loads the library, or the VM refuses to load
// it.
KORVEL_NIF_INIT("Elixir.Models.Native", nullptr)
