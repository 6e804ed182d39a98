#include "orvane_engine/src/lifecycle/close.hpp"

#include <utility>

#include "orvane_engine/src/motor/belt_motor.hpp"
#include "orvane_engine/src/upkeep/runway.hpp"
#include "orvane_engine/src/lifecycle/janitor.hpp"
#include "orvane_engine/src/read/fetch_arms.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/lifecycle/log_lock.hpp"
#include "orvane_engine/src/store/engine_services.hpp"

namespace orvane_engine::lifecycle {

namespace {

// Both sides use sequentially consistent operations on `closed` and
// `active_appenders`: either the append sees the close, or the close sees
// the append.
void wait_appenders_drained(store::ShardEngine& engine) {
  for (uint64_t n = engine.active_appenders.load(); n != 0; n = engine.active_appenders.load()) {
    engine.active_appenders.wait(n);
  }
}

// False while a writer given up on may still write zeros.
bool stop_runway(store::ShardEngine& engine) {
  if (std::shared_ptr<store::LogRunway> runway = engine.runway.get()) return upkeep::runway_stop_wait(*runway);
  return true;
}

}  // namespace

io::IoResult<CloseOutcome> shard_close_body(store::ShardEngine& engine) {
  if (engine.closed.exchange(true)) return CloseOutcome::kClosedBefore;
  store::janitor_stop(engine);
  // A refresh or catch-up handed off finishes before the log is given up;
  // the refresh the open handed over is run here if the refresher had not
  // begun it (the image then covers what the open replayed, as it would
  // have had the open refreshed it itself).
  engine.image_refresher.stop();
  engine.live_applier.stop();
  store::run_owed_open_refresh(engine);
  // An append that reserved its extent before the close may still be
  // copying into it; giving the lock up under it would let a new writer
  // append into the same extent.
  wait_appenders_drained(engine);
  const bool runway_gone = stop_runway(engine);
  if (auto r = write::shard_flush_body(engine); !r.ok()) return r.error();
  write::write_ring_release_idle(engine);
  // A stuck runway writer keeps the lock through its duplicate of the log
  // descriptor until its zero write returns: another writer appending now
  // would have its bytes zeroed.
  if (!runway_gone) return CloseOutcome::kClosedNow;
  if (auto r = log_write_unlock(engine.log_fd); !r.ok()) return r.error();
  return CloseOutcome::kClosedNow;
}

void engine_stop_threads(store::ShardEngine& engine) {
  read::fetch_arms_stop(engine);
  store::janitor_stop(engine);
  engine.image_refresher.stop();
  engine.live_applier.stop();
  stop_runway(engine);
  (void)shard_close_body(engine);
}

void shard_engine_drop(std::unique_ptr<store::ShardEngine> engine) {
  if (!engine) return;
  engine_stop_threads(*engine);
  // The motors drop what this log still has queued, and stop when no open
  // shard is left to read ahead for.
  motor::belt_motors_release_file(engine->belt_file_key);
  // The record's destructor closes the log (releasing the lock of an engine
  // whose close failed) and then releases the members.
  engine.reset();
}

}  // namespace orvane_engine::lifecycle
