// The residency, access and statistics NIFs of a shard: the inert pins, the
// drops of resident pages, the drains of the access log, and the reports of
// what a shard holds and where its reads were served from.
//
// None checks for a closed engine: they answer on a shard that
// shard_close/1 closed (an emptied box panics, as everywhere).
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/residency/access_drain.hpp"
#include "orvane_engine/src/residency/janitor_cycle.hpp"
#include "orvane_engine/src/residency/resident_purge.hpp"
#include "orvane_engine/src/residency/shard_statistics.hpp"

namespace dravik {
namespace {

namespace residency = orvane_engine::residency;
using nif::Res;
using Pair = std::tuple<uint64_t, uint64_t>;
using Five = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t>;

// Spreads the array into a tuple in index order, so callers see the positions that the tier
// functions chose.
Five five(const std::array<uint64_t, 5>& a) { return {a[0], a[1], a[2], a[3], a[4]}; }

// Residency pins hold nothing: the arguments are checked, zeros answered.
nif::Result<Pair> inert_pin(const Res<ShardRes>& s) {
  (void)s->box.get();
  // The box was reached before this line although nothing is read from it: an emptied box
  // therefore panics here as it does in the other NIFs, and is not answered with zeros.
  return Pair{0, 0};
}
// The unnamed numbers are still decoded, so the NIF keeps its arity and its type checks, but they
// have no effect on the answer.
nif::Result<Pair> shard_residency_pin(Res<ShardRes> s, uint64_t, uint64_t) { return inert_pin(s); }
nif::Result<Pair> shard_residency_repin_band(Res<ShardRes> s, uint64_t, uint64_t) { return inert_pin(s); }
nif::Result<Pair> shard_residency_arm_bands(Res<ShardRes> s, uint64_t, uint64_t) { return inert_pin(s); }
nif::Result<Pair> shard_residency_repin_tip(Res<ShardRes> s, uint64_t) { return inert_pin(s); }
// Cannot go through inert_pin, because it answers one bare number and not a pair. It touches the
// box for the same reason.
uint64_t shard_residency_unpin(Res<ShardRes> s) {
  (void)s->box.get();
  return 0;
}
std::tuple<uint64_t, uint64_t, uint64_t> shard_residency_stats(Res<ShardRes> s) {
  (void)s->box.get();
  // Since no pin ever takes hold, the three figures are constant and not read from the engine.
  return {0, 0, 0};
}

uint64_t shard_purge_resident(Res<ShardRes> s) { return residency::purge_resident(s->box.get()); }
uint64_t shard_fifo_clear(Res<ShardRes> s) { return residency::shard_fifo_clear_body(s->box.get()); }
// Takes no shard, unlike shard_fifo_clear, so it is not limited to an engine that the caller
// holds.
uint64_t fifo_clear_all() { return residency::fifo_clear_all(); }

// Uses the capped drain with a cap of 0. A caller who passes 0 to shard_drain_access_capped
// therefore gets the same behaviour as from this NIF.
std::vector<uint64_t> shard_drain_access(Res<ShardRes> s) { return residency::drain_access_capped(s->box.get(), 0); }
uint64_t shard_access_pending(Res<ShardRes> s) { return residency::access_pending(s->box.get()); }
std::vector<uint64_t> shard_drain_access_capped(Res<ShardRes> s, uint64_t cap) {
  return residency::drain_access_capped(s->box.get(), cap);
}

std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, bool> shard_stats(Res<ShardRes> s) {
  const residency::ShardStatsFigures f = residency::shard_stats_figures(s->box.get());
  // The answer is positional, and six of the seven entries share one type. Swapping two of them
  // would still compile and would silently change what callers read.
  return {f.claimed_tail, f.appended_bytes, f.dense_high_id, f.zero, f.sparse_count, f.max_live_id, f.built_by_open};
}
// The tier stats and the tier snapshot come from separate residency functions but share the
// five-number shape, so only the NIF's name tells a caller which one it holds.
Five shard_tier_stats(Res<ShardRes> s) { return five(residency::tier_stats(s->box.get())); }
Five shard_tier_snapshot(Res<ShardRes> s) { return five(residency::tier_snapshot(s->box.get())); }
nif::Unit shard_reset_stats(Res<ShardRes> s) {
  residency::tier_reset(s->box.get());
  return {};
}
// Another name for shard_reset_stats: both call tier_reset. The handle is moved along because this
// function has no further use for it.
nif::Unit shard_tier_reset(Res<ShardRes> s) { return shard_reset_stats(std::move(s)); }

Pair shard_mem_stats(Res<ShardRes> s) {
  const residency::MemFigures f = residency::mem_figures(s->box.get());
  // The second number is the claimed tail, which shard_stats also reports, in its first place.
  return {f.warm_bytes, f.claimed_tail};
}
Pair shard_footprint(Res<ShardRes> s) {
  const residency::Footprint f = residency::log_footprint(s->box.get());
  // Allocated comes before durable. Both are plain numbers, so the order is all that tells them
  // apart.
  return {f.allocated, f.durable};
}
// Asks by path and not by handle, so it can be called without an open shard, for instance before
// one is opened.
Pair shard_free_bytes(std::string path) {
  const residency::FreeBytes f = residency::free_bytes_at(path);
  return {f.available, f.total};
}

// Every shard's janitor runs the residency room's cycle from the load on.
[[maybe_unused]] const bool g_janitor_work_installed = (residency::install_janitor_work(), true);

}  // namespace

// The pins do almost no work, yet they are registered as dirty I/O like the purge and the drains.
KORVEL_NIF(shard_residency_pin, nif::kDirtyIo);
KORVEL_NIF(shard_residency_repin_band, nif::kDirtyIo);
KORVEL_NIF(shard_residency_arm_bands, nif::kDirtyIo);
KORVEL_NIF(shard_residency_repin_tip, nif::kDirtyIo);
KORVEL_NIF(shard_residency_unpin, nif::kDirtyIo);
KORVEL_NIF(shard_residency_stats, nif::kNormal);
KORVEL_NIF(shard_purge_resident, nif::kDirtyIo);
// The two clears are registered as CPU work, while the purge above them is registered as I/O.
KORVEL_NIF(shard_fifo_clear, nif::kDirtyCpu);
KORVEL_NIF(fifo_clear_all, nif::kDirtyCpu);
KORVEL_NIF(shard_drain_access, nif::kDirtyIo);
KORVEL_NIF(shard_access_pending, nif::kDirtyIo);
KORVEL_NIF(shard_drain_access_capped, nif::kDirtyIo);
// The reports from here on run on the normal schedulers, which a NIF must give back quickly. Slow
// work added to one of them calls for a dirty flag as well.
KORVEL_NIF(shard_stats, nif::kNormal);
KORVEL_NIF(shard_tier_stats, nif::kNormal);
KORVEL_NIF(shard_tier_snapshot, nif::kNormal);
KORVEL_NIF(shard_reset_stats, nif::kNormal);
KORVEL_NIF(shard_tier_reset, nif::kNormal);
KORVEL_NIF(shard_mem_stats, nif::kNormal);
KORVEL_NIF(shard_footprint, nif::kNormal);
KORVEL_NIF(shard_free_bytes, nif::kNormal);

}  // namespace dravik
