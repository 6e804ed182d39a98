/*
 * Runs a background thread that repeats a maintenance cycle on one engine until told to stop, and
 * starts, signals, joins and reports on that thread. A shared record carries the stop request in
 * and the finished mark out, while the engine's slot, guarded by its mutex, holds the record and
 * the thread handle. Stopping empties the slot first and waits with the mutex free, because the
 * ending loop takes that mutex itself.
 */
#include "orvane_engine/src/store/janitor.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "orvane_engine/src/runtime/duration_text.hpp"
#include "orvane_engine/src/runtime/monotonic_sleep.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/lifecycle_seams.hpp"

namespace orvane_engine::shard {

namespace {

std::atomic<uint64_t> g_escalations{0};

void sleep_ms(uint64_t ms) { sleep_monotonic(std::chrono::milliseconds(ms)); }

// Sleeps the tick in slices of at most 50 ms; false when the stop came.
bool sleep_tick(const JanitorRecord& record, uint64_t tick_ms) {
  // With a tick of 120 ms the slices are 50, 50 and 20, so a sleeping janitor notices a stop after
  // about one slice at most. A tick of 0 does not sleep and only checks the flag.
  for (uint64_t slept = 0; slept < tick_ms;) {
    if (record.stop.load(std::memory_order_acquire)) return false;
    const uint64_t slice = std::min<uint64_t>(tick_ms - slept, 50);
    sleep_ms(slice);
    slept += slice;
  }
  return !record.stop.load(std::memory_order_acquire);
}

}  // namespace

void janitor_main(std::shared_ptr<JanitorRecord> record, ShardEngine& engine, JanitorPacing pacing) {
  while (sleep_tick(*record, pacing.tick_ms)) {
    // A pause skips the cycle but keeps the loop ticking, so a stop still ends it.
    if (engine.janitor_paused.load(std::memory_order_acquire)) continue;
    janitor_cycle(engine, pacing);
  }
  {
    // A janitor spawned after this one was taken out of the slot is alive.
    std::lock_guard<std::mutex> lock(engine.janitor_slot.mu);
    if (!engine.janitor_slot.record || engine.janitor_slot.record == record) {
      engine.janitor_alive.store(false, std::memory_order_release);
    }
  }
  // The last touch of the engine: the joiner may free it from here on.
  record->finished.store(true, std::memory_order_release);
}

void spawn_core_janitor(ShardEngine& engine) {
  if (engine.holds_grid_runs) return;
  std::lock_guard<std::mutex> lock(engine.janitor_slot.mu);
  if (engine.janitor_slot.record) {
    if (!engine.janitor_slot.record->finished.load(std::memory_order_acquire)) return;
    // A janitor that ended on its own (it gave up) is replaced; it has
    // left the slot's mutex before it marked itself finished.
    if (engine.janitor_slot.thread.joinable()) engine.janitor_slot.thread.join();
    engine.janitor_slot.record.reset();
  }
  auto record = std::make_shared<JanitorRecord>();
  engine.janitor_alive.store(true, std::memory_order_release);
  try {
    // The thread gets its own copy of the record, so the move below does not take it away. Should
    // the loop end at once, it waits for the mutex held here and then finds its record in the
    // slot.
    std::thread t([record, &engine] {
      (void)::pthread_setname_np(::pthread_self(), "core-janitor");
      janitor_main(record, engine, JanitorPacing{});
    });
    engine.janitor_slot.record = std::move(record);
    engine.janitor_slot.thread = std::move(t);
  } catch (const std::system_error&) {
    // No thread started and the slot is still empty, so a later call can try again.
    engine.janitor_alive.store(false, std::memory_order_release);
  }
}

void janitor_signal_stop(ShardEngine& engine) {
  std::lock_guard<std::mutex> lock(engine.janitor_slot.mu);
  if (engine.janitor_slot.record) engine.janitor_slot.record->stop.store(true, std::memory_order_release);
}

void janitor_stop(ShardEngine& engine, std::chrono::nanoseconds escalate_after) {
  std::shared_ptr<JanitorRecord> record;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(engine.janitor_slot.mu);
    // Taking both out under the mutex leaves the join to one caller; another finds no record and
    // returns at once, even while the first still waits.
    record = std::move(engine.janitor_slot.record);
    thread = std::move(engine.janitor_slot.thread);
    engine.janitor_slot.record.reset();
  }
  if (!record) return;
  record->stop.store(true, std::memory_order_release);
  if (!thread.joinable()) return;
  const auto start = std::chrono::steady_clock::now();
  bool escalated = false;
  // Polls the mark because std::thread's join has no timeout, which the overdue line needs.
  while (!record->finished.load(std::memory_order_acquire)) {
    sleep_ms(5);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!escalated && waited >= escalate_after) {
      escalated = true;
      g_escalations.fetch_add(1, std::memory_order_relaxed);
      const std::string line = "\n[janitor] " + engine.path + ": the core janitor has not stopped " +
                               duration_text(waited) +
                               " after its stop (ESCALATED: still joining; the engine cannot be freed under it)\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  thread.join();
}

JanitorState janitor_state(ShardEngine& engine) {
  JanitorState s;
  {
    std::lock_guard<std::mutex> lock(engine.janitor_slot.mu);
    // Turns false once janitor_stop has emptied the slot, although the thread may still be
    // finishing a cycle.
    s.running = engine.janitor_slot.record && engine.janitor_slot.thread.joinable() &&
                !engine.janitor_slot.record->finished.load(std::memory_order_acquire);
  }
  s.paused = engine.janitor_paused.load(std::memory_order_acquire);
  return s;
}

uint64_t janitor_escalations() { return g_escalations.load(std::memory_order_relaxed); }

}  // namespace orvane_engine::shard
