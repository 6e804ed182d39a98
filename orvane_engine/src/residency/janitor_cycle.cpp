/*
 * Runs a shard's upkeep steps one after another and tells the janitor whether to go on. The first
 * five steps give the cycle no answer that it uses; the relocation step alone decides the result,
 * through the failure count kept in JanitorRun between cycles. The arith refresh and the
 * relocation check first whether they are due, so many cycles may pass through them without work.
 */
#include "orvane_engine/src/residency/janitor_cycle.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "orvane_engine/src/residency/edge_backfill.hpp"
#include "orvane_engine/src/residency/janitor_relocation.hpp"
#include "orvane_engine/src/residency/legacy_rebuild.hpp"
#include "orvane_engine/src/residency/plane_merge.hpp"
#include "orvane_engine/src/column/answers/column_census.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/image_adopt.hpp"
#include "orvane_engine/src/lifecycle/janitor.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::residency {

namespace {

constexpr uint32_t kGiveUpAfter = 4;  // more failed steps in a row than this end the janitor

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void arith_refresh_step(store::ShardEngine& engine) {
  store::ShardStore& store = *engine.store;
  const RefreshDue due =
      arith_refresh_due(engine.durable_end.load(std::memory_order_acquire), store.image_end.load(std::memory_order_acquire),
                        store.image.arith_active.load(std::memory_order_acquire) != 0);
  if (due == RefreshDue::kNone) return;
  store::ImageAdoptEnv env = store::engine_adopt_env(engine);
  try {
    // An urgent refresh asks to wait and a normal one does not; neither forces.
    store::refresh_arith_image(env, /*wait=*/due == RefreshDue::kUrgent, /*force=*/false);
  } catch (const std::exception&) {
    // The refresh's answer is not looked at; a later cycle tries again.
  }
}

// The relocation step when enough access records wait and the step interval
// has passed; false when this failure makes the janitor give up.
bool relocation_step(store::ShardEngine& engine, const lifecycle::JanitorPacing& pacing, lifecycle::JanitorRun& run) {
  // Too few records or too short an interval is not a failure: the janitor goes on and the error
  // count stays as it was.
  if (engine.access_log.pending() < pacing.access_backlog) return true;
  const uint64_t now = steady_ns();
  if (now - run.last_step_ns < pacing.step_interval_ms * 1'000'000) return true;
  // Counts attempts, so failed steps are included.
  engine.janitor_steps.fetch_add(1, std::memory_order_relaxed);
  // The preset error survives if janitor_step throws, which makes an exception count as a failed
  // step.
  base::Result<JanitorStepOutcome> step = base::error("relocation step panicked");
  try {
    step = janitor_step(engine, pacing.drain_cap);
  } catch (const std::exception&) {
  }
  if (step.ok()) {
    // Taken after the step, so the interval runs from the end of the last successful one.
    run.last_step_ns = steady_ns();
    run.step_errors = 0;
    return true;
  }
  // A failure leaves last_step_ns alone, so the next cycle may retry without a new interval. Four
  // failures in a row still return true; the fifth makes the count 5 and returns false.
  return ++run.step_errors <= kGiveUpAfter;
}

}  // namespace

RefreshDue arith_refresh_due(uint64_t durable_end, uint64_t image_watermark, bool arith_active) {
  if (!arith_active) return RefreshDue::kNone;
  // The two positions are loaded separately and the image may be ahead. The minimum then gives a
  // lag of 0 where a plain subtraction would wrap: 100 - min(100, 160) = 0.
  const std::optional<bool> wait = store::refresh_trigger(durable_end - std::min(durable_end, image_watermark));
  if (!wait) return RefreshDue::kNone;
  return *wait ? RefreshDue::kUrgent : RefreshDue::kNormal;
}

bool janitor_cycle_steps(store::ShardEngine& engine, const lifecycle::JanitorPacing& pacing, lifecycle::JanitorRun& run) {
  // Without a store there is nothing to maintain, yet the janitor keeps running.
  if (!engine.store) return true;
  column::janitor_census_step(engine);
  (void)legacy_rebuild_step(engine);
  arith_refresh_step(engine);
  plane_merge_gate_step(engine);
  edge_backfill_step(engine);
  return relocation_step(engine, pacing, run);
}

void install_janitor_work() noexcept {
  lifecycle::install_janitor_cycle(&janitor_cycle_steps);
  store::install_plane_janitor_entry(&plane_janitor_entry);
}

}  // namespace orvane_engine::residency
