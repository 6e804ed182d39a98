// The store NIFs of a shard: append and flush, id resolution, the live ids and raw slices of
// the log, the checkpoint and the scan rebuild.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "dravik/src/live_shard.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/opening/log_end_walk.hpp"
#include "orvane_engine/src/store/log_read.hpp"
#include "orvane_engine/src/opening/scan_rebuild.hpp"
#include "orvane_engine/src/opening/checkpoint.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/opening/tail_replay.hpp"

namespace dravik {
namespace {

namespace opening = orvane_engine::opening;
namespace store = orvane_engine::store;
using nif::Res;

// The id's current log offset, or nil when it is absent or deleted.
std::optional<uint64_t> shard_resolve(LiveShard s, uint64_t id) {
  // The lookup goes through a context taken from the engine for this one call, and nothing of it
  // is kept afterwards.
  const store::ResolveContext ctx = store::engine_resolve_context(s.engine());
  const store::Resolved r = store::shard_resolve_ids(ctx, id);
  // Absence is reported apart from the offset, so an id found at offset 0 is not mistaken for a
  // missing one.
  if (!r.found) return std::nullopt;
  return r.offset;
}

// Builds the error tuple by hand for shard_live_ids, which returns a bare term and so cannot hand
// its failures to the binding as a Result.
nif::Term error_term(nif::Env env, const std::string& text) {
  return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kError], nif::binary_from_text(env, text));
}

// The ids as a bare binary, or {error, <<Text>>}.
nif::Term shard_live_ids(nif::Env env, LiveShard s) {
  // Two steps can fail, the walk over the log and the building of the binary, and both leave
  // through error_term. Success carries no ok tag, so a caller tells the cases apart by binary
  // against tuple; a shard without live ids is not an error of its own here.
  auto ids = opening::log_live_ids(store::engine_walk_source(s.engine()));
  if (!ids.ok()) return error_term(env, ids.error().text());
  nif::Result<nif::Term> bin = nif::binary_from_u64s(env, ids.value(), "shard_live_ids");
  if (!bin.ok()) return error_term(env, bin.error());
  return bin.value();
}

// Answers a list of {Offset, Bytes} pairs in the order the log read gives them. One read fills a
// single byte buffer, and each slice is then copied out of it into a binary of its own, so no
// answer term points into the buffer that goes away on return.
nif::Result<nif::Term> shard_read_log_slices(nif::Env env, Res<ShardRes> s, uint64_t offset, uint64_t length) {
  ShardEngine& engine = s->box.get();
  auto read = store::read_log_range(engine.pages(), offset, length);
  if (!read.ok()) return nif::error(read.error().text());
  const store::LogSlices& slices = read.value();
  std::vector<nif::Raw> pairs;
  pairs.reserve(slices.slices.size());
  for (const store::LogSlice& slice : slices.slices) {
    // An allocation failure is answered as an error for the whole call; the pairs built so far are
    // dropped, so the caller does not get a partial list.
    auto bin = nif::Binary::try_alloc(slice.len);
    if (!bin) return nif::error("shard_read_log_slices: cannot allocate the answer");
    // The two positions differ: pos is where the slice lies in the read buffer, offset is the
    // place reported to the caller. A zero length skips the copy because memcpy must not be given
    // a null pointer even for 0 bytes.
    if (slice.len != 0) std::memcpy(bin->data(), slices.bytes.data() + slice.pos, slice.len);
    pairs.push_back(enif_make_tuple2(env.raw, enif_make_uint64(env.raw, slice.offset), bin->into_term(env).raw));
  }
  return nif::Term{enif_make_list_from_array(env.raw, pairs.data(), static_cast<unsigned>(pairs.size()))};
}

nif::Result<std::tuple<>> shard_checkpoint(Res<ShardRes> s) {
  if (auto r = opening::shard_checkpoint_body(s->box.get()); !r.ok()) return nif::error(r.error().text());
  return std::tuple<>{};
}

nif::Result<uint64_t> shard_append(Res<ShardRes> s, nif::Bytes batch) {
  // A steady clock cannot step backwards, so the difference below is not negative and its cast to
  // uint64_t does not wrap.
  const auto t0 = std::chrono::steady_clock::now();
  base::Result<uint64_t> start = orvane_engine::write::shard_append_body(s->box.get(), batch.data(), batch.size());
  // Noted before the result is looked at, so a refused append counts in the write window just like
  // one that landed.
  orvane_engine::runtime::write_window_note_append(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()));
  // This body answers a base::Result, whose error is passed on as it is; the other engine calls in
  // these NIFs carry an error object that is turned into a message with text().
  if (!start.ok()) return nif::error(start.error());
  return start.value();
}

nif::Result<std::tuple<>> shard_flush(Res<ShardRes> s) {
  if (auto r = orvane_engine::write::shard_flush_body(s->box.get()); !r.ok()) return nif::error(r.error().text());
  return std::tuple<>{};
}

using RebuildAnswer = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>;

nif::Result<RebuildAnswer> shard_scan_rebuild(Res<ShardRes> s) {
  auto r = opening::shard_scan_rebuild_body(s->box.get());
  if (!r.ok()) return nif::error(r.error().text());
  const opening::RebuildCounts& c = r.value();
  // The position is the only label the caller gets. All seven fields are uint64_t, so two swapped
  // entries would still compile and would silently change what the caller reads.
  return RebuildAnswer{c.containers, c.node_containers, c.edge_containers, c.tombstones,
                       c.log_end,    c.file_size,       c.edge_endpoint_max};
}

}  // namespace

// Each of these entries may touch the shard's files or wait on its engine, which is why none is
// registered on a normal scheduler.
KORVEL_NIF(shard_resolve, nif::kDirtyIo);
KORVEL_NIF(shard_live_ids, nif::kDirtyIo);
KORVEL_NIF(shard_read_log_slices, nif::kDirtyIo);
KORVEL_NIF(shard_append, nif::kDirtyIo);
KORVEL_NIF(shard_flush, nif::kDirtyIo);
KORVEL_NIF(shard_checkpoint, nif::kDirtyIo);
KORVEL_NIF(shard_scan_rebuild, nif::kDirtyIo);

}  // namespace dravik
