// The lifecycle NIFs of a shard: the plain and the grid open, close, the janitor control and the
// three probes of the write state. Apart from the open, each reaches its
// engine through the box directly, so it also answers on a closed engine.
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "dravik/src/atoms.hpp"
#include "dravik/src/resources.hpp"
#include "nif_bind/nif_bind.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/lifecycle/janitor.hpp"
#include "orvane_engine/src/upkeep/runway_writer.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/opening/partition_open.hpp"

namespace dravik {
namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace upkeep = orvane_engine::upkeep;
namespace store = orvane_engine::store;
using nif::Res;

nif::Result<Res<ShardRes>> shard_open(std::string path) {
  opening::EngineResult opened = opening::shard_open_with_env(path, std::nullopt);
  if (!opened.ok()) return nif::error(opened.error().text());
  Res<ShardRes> res = nif::make_resource<ShardRes>(std::move(opened.value()));
  ShardEngine& engine = res->box.get();
  (void)upkeep::arm_log_runway(engine);
  lifecycle::spawn_core_janitor(engine);
  return res;
}

// One partition of a store split over shards: Count 0 opens shard 0 of 1,
// Index is taken mod Count. The partition step reconciles the image beside
// the log with the partition asked for; a refusal drops the engine (and so
// its lock) before the answer.
nif::Result<Res<ShardRes>> shard_open_partitioned(std::string path, uint64_t count, uint64_t index) {
  const uint64_t n = count == 0 ? 1 : count;
  const uint64_t i = index % n;
  opening::EngineResult opened = opening::shard_open_with_env(path, opening::Partition{n, i});
  if (!opened.ok()) return nif::error(opened.error().text());
  if (auto step = opening::partition_step(*opened.value(), n, i); !step.ok()) {
    lifecycle::shard_engine_drop(std::move(opened.value()));
    return nif::error(step.error().text());
  }
  Res<ShardRes> res = nif::make_resource<ShardRes>(std::move(opened.value()));
  ShardEngine& engine = res->box.get();
  (void)upkeep::arm_log_runway(engine);
  lifecycle::spawn_core_janitor(engine);
  return res;
}

// A grid store: a blank log is stamped with the grid marker, any other log
// must carry it. No colocated image, no runway, no janitor.
nif::Result<Res<ShardRes>> shard_open_grid(std::string path) {
  opening::EngineResult opened = opening::shard_open_body(path, false, std::nullopt, /*grid=*/true);
  if (!opened.ok()) return nif::error(opened.error().text());
  if (!opened.value()->holds_grid_runs) {
    lifecycle::shard_engine_drop(std::move(opened.value()));
    return nif::error("grid_marker_not_derived: " + path + ": the open did not derive holds_grid_runs from page 0");
  }
  Res<ShardRes> res = nif::make_resource<ShardRes>(std::move(opened.value()));
  lifecycle::spawn_core_janitor(res->box.get());
  return res;
}

// ok when this call closed the engine, already_closed when it was closed
// before, or {error, <<Text>>}.
nif::Term shard_close(nif::Env env, Res<ShardRes> s) {
  auto closed = lifecycle::shard_close_body(s->box.get());
  if (!closed.ok()) {
    return enif_make_tuple2(env.raw, nif::builtin_atoms[nif::kError], nif::binary_from_text(env, closed.error().text()));
  }
  if (closed.value() == lifecycle::CloseOutcome::kClosedBefore) return atoms::closed[atoms::kAlreadyClosed];
  return nif::builtin_atoms[nif::kOk];
}

nif::Result<std::tuple<bool, bool>> shard_janitor_control(Res<ShardRes> s, uint32_t op) {
  ShardEngine& engine = s->box.get();
  switch (op) {
    case 0:
      break;
    case 1:
      store::janitor_stop(engine);
      break;
    case 2:
      lifecycle::spawn_core_janitor(engine);
      break;
    case 3:
      engine.janitor_paused.store(true, std::memory_order_release);
      break;
    case 4:
      engine.janitor_paused.store(false, std::memory_order_release);
      break;
    default:
      return nif::error("janitor_control: unknown op " + std::to_string(op) +
                        " (0 state, 1 stop, 2 arm, 3 pause, 4 resume)");
  }
  const store::JanitorState state = store::janitor_state(engine);
  return std::tuple<bool, bool>{state.running, state.paused};
}

uint64_t shard_watermark(Res<ShardRes> s) { return s->box.get().durable_end.load(std::memory_order_acquire); }

uint64_t shard_claimed_tail(Res<ShardRes> s) { return s->box.get().append_cursor.load(std::memory_order_acquire); }

bool shard_lockfree(Res<ShardRes> s) { return s->box.get().lock_free_append; }

}  // namespace

KORVEL_NIF(shard_open, nif::kDirtyIo);
KORVEL_NIF(shard_open_partitioned, nif::kDirtyIo);
KORVEL_NIF(shard_open_grid, nif::kDirtyIo);
KORVEL_NIF(shard_close, nif::kDirtyIo);
KORVEL_NIF(shard_janitor_control, nif::kDirtyIo);
KORVEL_NIF(shard_watermark, nif::kNormal);
KORVEL_NIF(shard_claimed_tail, nif::kNormal);
KORVEL_NIF(shard_lockfree, nif::kNormal);

}  // namespace dravik
