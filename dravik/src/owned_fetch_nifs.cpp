// The owned fetch and presence NIFs: batched questions about ids over the
// engines of the shards this node owns (which ids are present, their current
// containers, with or without a status per id), and the fetch over shards
// striped by id. The auxiliary list of the two owned fetches is the thread's
// grid engine set for the length of the fetch.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/src/owned_terms.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/grid/fetch_engines.hpp"
#include "orvane_engine/src/read/fetch_door.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine_services.hpp"

namespace dravik {
namespace {

using nif::Bytes;
using nif::Res;

// A route word that names neither a given shard nor "not owned here" would
// index past the engines.
std::optional<std::string> routes_check(std::string_view label, const std::vector<uint32_t>& routes, size_t shards) {
  // An entry passes if it is below the engine count or equals the "not owned" word. With 2 shards
  // given, 0, 1 and 4294967295 pass and 2 is refused. The first bad entry ends the scan, so the
  // message names that one alone.
  for (size_t g = 0; g < routes.size(); ++g) {
    if (routes[g] != orvane_engine::read::kNoRoute && routes[g] >= shards) {
      return std::string(label) + ": route table entry " + std::to_string(routes[g]) + " for global shard " +
             std::to_string(g) + " names no shard of the " + std::to_string(shards) +
             " given (an owned shard's index, or 4294967295 for one this node does not own)";
    }
  }
  return std::nullopt;
}

// The auxiliary engines of a fetch: all of them when every one is open,
// else none.
std::vector<ShardEngine*> aux_engines(const Shards& aux) {
  // Unlike live_engines this raises nothing: one closed handle drops the whole list, including
  // engines already collected, and the fetch goes on without auxiliaries. The pointers are
  // borrowed, so the handle list has to outlive their use.
  std::vector<ShardEngine*> out;
  for (const Res<ShardRes>& s : aux) {
    BoxCheck c = engine_box_check(s->box);
    if (c.live == nullptr) return {};
    out.push_back(c.live);
  }
  return out;
}

std::vector<uint64_t> whole_ids(Bytes b) { return nif::u64s_from_binary(b); }

// Answers a status binary of one byte per id, then the tomb generations and the container codes as
// packed little-endian u32 columns. The three are filled block by block in the order of the ids,
// and an error in one block drops what earlier blocks gave.
nif::Result<std::tuple<nif::Term, nif::Term, nif::Term>> shard_owned_presence(nif::Env env, Shards shards,
                                                                               uint64_t n_shards, Bytes route_table,
                                                                               Bytes id_routes, Bytes ids) {
  // Comes first, so a closed shard raises before the arguments are judged.
  const std::vector<ShardEngine*> engines = live_engines(env, shards);
  if (ids.size() % 8 != 0) {
    return nif::error("shard_owned_presence: ids must be packed u64 little-endian, got " + std::to_string(ids.size()) +
                      " bytes");
  }
  const std::vector<uint64_t> id = whole_ids(ids);
  // Routes per id are optional. When given they need 4 bytes for each id, so 3 ids want exactly 12
  // bytes; an empty binary passes and means no routes were given.
  if (!id_routes.empty() && id_routes.size() != 4 * id.size()) {
    return nif::error("shard_owned_presence: " + std::to_string(id_routes.size()) + " bytes of shard routes for " +
                      std::to_string(id.size()) + " ids (want 4 per id, or none)");
  }
  const std::vector<uint32_t> routes = u32s_from_binary(route_table), per_id = u32s_from_binary(id_routes);
  const orvane_engine::read::FetchRouting routing{engines, n_shards, routes};
  auto status = nif::Binary::try_alloc(id.size());
  if (!status) return nif::error("shard_owned_presence: binary alloc");
  std::vector<uint32_t> tombs, codes;
  // The last block may be short: ids for two and a half blocks run the loop three times, the last
  // on half a block.
  for (size_t b = 0; b < id.size(); b += orvane_engine::read::kDoorBlock) {
    const size_t len = std::min<size_t>(orvane_engine::read::kDoorBlock, id.size() - b);
    // Stays nullopt when no routes per id came, which is distinct from a present span. When set,
    // it is cut at the same offset and length as the ids, so each route stays beside its id.
    std::optional<std::span<const uint32_t>> slice;
    if (!per_id.empty()) slice = std::span<const uint32_t>(per_id).subspan(b, len);
    // The status bytes go straight into their place in the answer binary, so only the two u32
    // columns need appending afterwards.
    auto got = orvane_engine::read::owned_presence(routing, slice, std::span(id).subspan(b, len), status->span().subspan(b, len));
    if (!got.ok()) return nif::error(got.error().text());
    tombs.insert(tombs.end(), got.value().tomb_gens.begin(), got.value().tomb_gens.end());
    // The cast keeps the bit pattern of a signed code: -1 travels as 4294967295, and a reader has
    // to take the word as signed to get it back.
    for (int32_t c : got.value().cnr_codes) codes.push_back(static_cast<uint32_t>(c));
  }
  auto t = binary_from_u32s(env, tombs, "shard_owned_presence");
  auto c = binary_from_u32s(env, codes, "shard_owned_presence");
  if (!t.ok() || !c.ok()) return nif::error("shard_owned_presence: binary alloc");
  return std::tuple{status->into_term(env), t.value(), c.value()};
}

// Builds {error, Text} by hand for the two fetches that return a plain term. Their success is the
// bare binary, so they cannot use nif::Result as the other NIFs here do.
nif::Term error_term(nif::Env env, std::string_view text) {
  return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kError], nif::binary_from_text(env, text));
}

nif::Term shard_owned_fetch_batch(nif::Env env, Shards shards, uint64_t n_shards, Bytes route_table, Bytes ids,
                                  Shards aux) {
  const std::vector<ShardEngine*> engines = live_engines(env, shards);
  // This has to be a named local declared before the fetch: a temporary would end at its own
  // semicolon, and the set would be gone when fetch_batch runs.
  const orvane_engine::grid::FetchGridEngines grid(aux_engines(aux));
  const std::vector<uint64_t> id = whole_ids(ids);
  const std::vector<uint32_t> routes = u32s_from_binary(route_table);
  // Must precede the fetch, since the entries serve as indexes into the engine list.
  if (auto bad = routes_check("shard_owned_fetch_batch", routes, engines.size())) return error_term(env, *bad);
  nif::Binary out = nif::Binary::alloc(id.size() * orvane_engine::kContainerBytes);
  // Any container the fetch leaves unwritten then reaches the caller as zeros, not as leftover
  // memory. The size test keeps memset from being handed an invalid pointer for an empty batch.
  if (out.size() != 0) std::memset(out.data(), 0, out.size());
  const orvane_engine::read::FetchRouting routing{engines, n_shards, routes};
  auto done = orvane_engine::read::fetch_batch(routing, id, out.data(), out.size(), std::nullopt, false);
  if (!done.ok()) return error_term(env, "shard_owned_fetch_batch: " + done.error().text());
  return out.into_term(env);
}

// The same fetch as shard_owned_fetch_batch, but it answers containers, status bytes, tomb
// generations and codes together, and reports failures through nif::Result.
nif::Result<std::tuple<nif::Term, nif::Term, nif::Term, nif::Term>> shard_owned_fetch_batch_status(
    nif::Env env, Shards shards, uint64_t n_shards, Bytes route_table, Bytes ids, Shards aux) {
  const std::vector<ShardEngine*> engines = live_engines(env, shards);
  const orvane_engine::grid::FetchGridEngines grid(aux_engines(aux));
  // A length of 20 bytes would be two ids and 4 stray bytes, so it is refused before anything is
  // allocated for the answer.
  if (ids.size() % 8 != 0) {
    return nif::error("shard_owned_fetch_batch_status: ids must be packed u64 little-endian, got " +
                      std::to_string(ids.size()) + " bytes");
  }
  const std::vector<uint64_t> id = whole_ids(ids);
  const std::vector<uint32_t> routes = u32s_from_binary(route_table);
  if (auto bad = routes_check("shard_owned_fetch_batch_status", routes, engines.size())) return nif::error(*bad);
  auto out = nif::Binary::try_alloc(id.size() * orvane_engine::kContainerBytes);
  auto status = nif::Binary::try_alloc(id.size());
  // Both binaries are secured before the fetch starts, so a refused allocation costs no reading.
  if (!out || !status) return nif::error("shard_owned_fetch_batch_status: binary alloc");
  if (out->size() != 0) std::memset(out->data(), 0, out->size());
  if (status->size() != 0) std::memset(status->data(), 0, status->size());
  const orvane_engine::read::FetchRouting routing{engines, n_shards, routes};
  // The status span makes this call differ from the plain fetch, which passes nullopt there. The
  // whole batch goes in one call, so the columns below need no joining of blocks.
  auto done = orvane_engine::read::fetch_batch(routing, id, out->data(), out->size(), status->span(), false);
  if (!done.ok()) return nif::error("shard_owned_fetch_batch_status: " + done.error().text());
  std::vector<uint32_t> codes;
  for (int32_t c : done.value().cnr_codes) codes.push_back(static_cast<uint32_t>(c));
  auto t = binary_from_u32s(env, done.value().tomb_gens, "shard_owned_fetch_batch_status");
  auto c = binary_from_u32s(env, codes, "shard_owned_fetch_batch_status");
  if (!t.ok() || !c.ok()) return nif::error("shard_owned_fetch_batch_status: binary alloc");
  return std::tuple{out->into_term(env), status->into_term(env), t.value(), c.value()};
}

// Takes no route table: the position of a handle in the list is its global shard number, so the
// caller has to pass every shard, in order.
nif::Term shard_striped_fetch_batch(nif::Env env, Shards shards, Bytes ids) {
  const std::vector<uint64_t> id = whole_ids(ids);
  nif::Binary out = nif::Binary::alloc(id.size() * orvane_engine::kContainerBytes);
  if (out.size() != 0) std::memset(out.data(), 0, out.size());
  // With no shards there is nothing to route to, so the answer is the zeroed binary: 2 ids give
  // two containers of zeros, not an error.
  if (shards.empty()) return out.into_term(env);
  std::vector<ShardEngine*> engines;
  std::vector<uint32_t> routes;
  for (const Res<ShardRes>& s : shards) {
    engines.push_back(&s->box.get());
    // The size is read before the push, so three handles give routes 0, 1, 2. Each entry is below
    // the engine count by construction, which is why routes_check is not called here.
    routes.push_back(static_cast<uint32_t>(routes.size()));
  }
  const orvane_engine::read::FetchRouting routing{engines, engines.size(), routes};
  auto done = orvane_engine::read::fetch_batch(routing, id, out.data(), out.size(), std::nullopt, false);
  if (!done.ok()) return error_term(env, "shard_striped_fetch_batch: " + done.error().text());
  return out.into_term(env);
}

}  // namespace

KORVEL_NIF(shard_owned_presence, nif::kDirtyIo);
KORVEL_NIF(shard_owned_fetch_batch, nif::kDirtyIo);
KORVEL_NIF(shard_owned_fetch_batch_status, nif::kDirtyIo);
KORVEL_NIF(shard_striped_fetch_batch, nif::kDirtyIo);

}  // namespace dravik
