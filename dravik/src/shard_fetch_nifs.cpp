// The by-id read NIFs of a shard: one container, a batch of containers in
// one binary, and the warm reads of a list of ids.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "dravik/src/atoms.hpp"
#include "dravik/src/live_shard.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/words.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/read/fetch_door.hpp"
#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/read/fetch_one.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace dravik {
namespace {

namespace store = orvane_engine::store;
using nif::Res;

nif::Term error_pair(nif::Env env, nif::Raw reason) {
  return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kError], reason);
}

// The 64-byte container, nil for an id the shard never held (or no longer
// holds in any form), {error, deleted}, or {error, could_not_read} for an
// id the shard holds whose page could not be read.
nif::Term shard_fetch(nif::Env env, LiveShard s, uint64_t id) {
  const orvane_engine::read::FetchOneAnswer a = orvane_engine::read::fetch_one(s.engine(), id);
  switch (a.outcome) {
    case orvane_engine::read::FetchOneAnswer::kFound:
      return nif::binary_from_bytes(env, nif::Bytes(a.container.data(), a.container.size()));
    case orvane_engine::read::FetchOneAnswer::kDeleted:
      return error_pair(env, atoms::fetch[atoms::kFetchDeleted]);
    case orvane_engine::read::FetchOneAnswer::kCouldNotRead:
      return error_pair(env, atoms::fetch_unreadable[0]);
    default:
      return nif::builtin_atoms[nif::kNil];
  }
}

// n x 64 bytes in request order; an id the shard cannot serve leaves its 64
// bytes zero. {error, <<"shard_fetch_batch: ...">>} when an id could not be
// read.
nif::Term shard_fetch_batch(nif::Env env, LiveShard s, nif::Bytes id_bytes) {
  const std::vector<uint64_t> ids = nif::u64s_from_binary(id_bytes);
  nif::Binary out = nif::Binary::alloc(ids.size() * orvane_engine::kContainerBytes);
  if (out.size() != 0) std::memset(out.data(), 0, out.size());
  store::ShardEngine* engines[] = {&s.engine()};
  const uint32_t routes[] = {0};
  const orvane_engine::read::FetchRouting routing{engines, 1, routes};
  auto done = orvane_engine::read::fetch_batch(routing, ids, out.data(), out.size(), std::nullopt, false);
  if (!done.ok()) return error_pair(env, nif::binary_from_text(env, "shard_fetch_batch: " + done.error().text()));
  return out.into_term(env);
}

using WarmAnswer = std::tuple<uint64_t, uint64_t, uint64_t>;

nif::Result<WarmAnswer> shard_read_warm_ids(Res<ShardRes> s, nif::Bytes id_bytes) {
  store::ShardEngine& engine = s->box.get();
  const std::vector<uint64_t> ids = nif::u64s_from_binary(id_bytes);
  if (ids.empty()) return WarmAnswer{0, 0, 0};
  engine.access_log.note(ids);
  store::LiveIndex& live = engine.store->live;
  if (live.image_backed.load(std::memory_order_acquire)) {
    // Ids served by the image have no log offset to read warm: each is
    // resolved on its own, and the low byte of its stored id is folded.
    const store::ResolveContext ctx = store::engine_resolve_context(engine);
    uint64_t checksum = 0, found = 0;
    for (const uint64_t id : ids) {
      if (const auto c = store::resolve_ids_for_read(ctx, id)) {
        ++found;
        checksum = std::rotl(checksum ^ uint64_t{(*c)[8]}, 1);
      }
    }
    return WarmAnswer{checksum, found, found};
  }
  std::vector<uint64_t> offsets(ids.size(), 0);
  orvane_engine::read::resolve_ids_to_offsets(engine, ids, offsets);
  live.dead_plane().mask_batch(ids, offsets);
  auto read = orvane_engine::read::read_warm_ids(engine, engine.warm.get(), offsets);
  if (!read.ok()) return nif::error(read.error().text());
  return WarmAnswer{read.value().checksum, read.value().served, read.value().warm_hits};
}

}  // namespace

KORVEL_NIF(shard_fetch, nif::kDirtyIo);
KORVEL_NIF(shard_fetch_batch, nif::kDirtyIo);
KORVEL_NIF(shard_read_warm_ids, nif::kDirtyIo);

}  // namespace dravik
