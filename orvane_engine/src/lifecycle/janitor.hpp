// The core janitor: one background thread per open shard (grid stores have
// none) that keeps the shard's indexes in shape while it is open.
//
// The thread shares a JanitorRecord with the engine's janitor slot: the stop
// flag the stopper sets and the finished flag the loop sets on its way out.
// The engine itself is never freed under its janitor: every way an engine
// ends (close, drop, the record's own destructor) stops the janitor and
// joins it, however long that takes, and says so on standard error after 5 s.
//
// Thread-safety: spawn_core_janitor, janitor_stop and janitor_state may run
// on any threads in any order; the slot's mutex is held only to put a janitor
// in or take it out, never while one is waited for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "orvane_engine/src/store/janitor_slot.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::lifecycle {

// The pacing the spawn gives its janitor.
struct JanitorPacing {
  uint64_t access_backlog = 131'072;  // relocate only when this many access records wait
  uint64_t drain_cap = 200'000;       // the most access records one relocation step takes
  uint64_t tick_ms = 200;             // the sleep between two cycles, in slices of at most 50 ms
  uint64_t step_interval_ms = 5'000;  // the least time between two relocation steps
};

// What one janitor thread carries from cycle to cycle.
struct JanitorRun {
  const std::atomic<bool>* stop = nullptr;  // the thread's stop flag
  uint64_t last_step_ns = 0;                // steady clock at the end of the last successful relocation step
  uint32_t step_errors = 0;                 // relocation steps failed in a row
};

// The body of the "core-janitor" thread: every tick releases an idle write
// ring, and unless the engine's janitor pause flag is set runs one cycle of
// the janitor's work; it ends when `record.stop` is set, or gives up (the
// engine's janitor_gave_up is set) when the cycle says so. Then it clears
// janitor_alive and marks the record finished.
void janitor_main(std::shared_ptr<store::JanitorRecord> record, store::ShardEngine& engine, JanitorPacing pacing);

// The idle write-ring release of one tick: the ring goes when no append runs
// and the last one ended at least max(64 x the ring's build time, 5 ticks)
// ago.
void janitor_release_idle_ring(store::ShardEngine& engine, const JanitorPacing& pacing);

// Starts the janitor unless the store holds grid runs or one runs already
// (one that ended on its own, having given up, is joined and replaced).
// A thread that cannot be started is dropped silently (janitor_alive is
// cleared again).
void spawn_core_janitor(store::ShardEngine& engine);

// One cycle of the janitor's work while it is not paused; false when the
// janitor must give up. The residency room installs the cycle; until it
// does, the cycle only runs the column sentinel census while one is pending.
using JanitorCycle = bool (*)(store::ShardEngine& engine, const JanitorPacing& pacing, JanitorRun& run);
void install_janitor_cycle(JanitorCycle cycle) noexcept;
bool janitor_cycle(store::ShardEngine& engine, const JanitorPacing& pacing, JanitorRun& run);

}  // namespace orvane_engine::lifecycle
