/*
 * Runs the janitor thread of a shard from its start through its tick loop to its exit. The spawn
 * puts a shared record and the thread into the engine's slot; the loop sleeps in short slices,
 * tries to release an idle write ring and calls the cycle through an atomic function pointer. The
 * record's stop flag ends the loop from outside, a false cycle result from inside. Both exits pass
 * through the slot mutex and set the finished flag last, which lets a later spawn join the old
 * thread while it holds that mutex.
 */
#include "orvane_engine/src/lifecycle/janitor.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/runtime/duration_text.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/monotonic_sleep.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/column/answers/column_census.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/durable.hpp"
#include "orvane_engine/src/store/write_ring.hpp"

namespace orvane_engine::lifecycle {

namespace {

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// An overflowing product becomes the largest uint64_t, so a huge threshold stays huge instead of
// wrapping to a small one that would release the ring early.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? ~uint64_t{0} : r;
}

void sleep_ms(uint64_t ms) { runtime::sleep_monotonic(std::chrono::milliseconds(ms)); }

// Sleeps the tick in slices of at most 50 ms; false when the stop came.
bool sleep_tick(const store::JanitorRecord& record, uint64_t tick_ms) {
  // A 120 ms tick sleeps 50, 50 and 20 ms and reads the stop flag before each slice. A zero tick
  // skips the loop and leaves just the final check.
  for (uint64_t slept = 0; slept < tick_ms;) {
    if (record.stop.load(std::memory_order_acquire)) return false;
    const uint64_t slice = std::min<uint64_t>(tick_ms - slept, 50);
    sleep_ms(slice);
    slept += slice;
  }
  return !record.stop.load(std::memory_order_acquire);
}

}  // namespace

void janitor_release_idle_ring(store::ShardEngine& engine, const JanitorPacing& pacing) {
  if (!engine.store || !engine.store->write) return;
  const store::LogWriteState& st = *engine.store->write;
  const uint64_t floor_ns = sat_mul(sat_mul(pacing.tick_ms, 5), 1'000'000);
  // With a 200 ms tick the floor is 200 x 5 x 1,000,000 ns = 1 s. A ring built in 10 ms gives 640
  // ms and so gets the floor; one built in 20 ms gets 1.28 s.
  const uint64_t threshold = std::max(sat_mul(st.last_ring_build_ns.load(std::memory_order_relaxed), 64), floor_ns);
  runtime::counter_set(runtime::wring_idle_extra.slot_at(1), threshold);
  runtime::counter_bump(runtime::wring_idle_extra.slot_at(2), 1);
  if (engine.active_appenders.load(std::memory_order_acquire) != 0) return;
  const uint64_t last = st.last_activity_ns.load(std::memory_order_relaxed);
  // UINT64_MAX is a marker and not a time; the ring is kept while it stands.
  if (last == UINT64_MAX) return;
  const uint64_t now = store::process_clock_ns();
  // A stamp later than now counts as no idle time; a plain subtraction would wrap and look like a
  // very long idle.
  if ((now > last ? now - last : 0) < threshold) return;
  write::write_ring_release_idle(engine);
}

void janitor_main(std::shared_ptr<store::JanitorRecord> record, store::ShardEngine& engine, JanitorPacing pacing) {
  const store::JanitorThreadScope scope(*record);
  JanitorRun run;
  run.stop = &record->stop;
  const uint64_t now = steady_ns();
  // Backdated by 5 s, the default step interval, so that the interval already counts as elapsed in
  // the first cycle. It is held at 0 when the steady clock itself reads less than 5 s.
  run.last_step_ns = now > 5'000'000'000ull ? now - 5'000'000'000ull : 0;
  while (sleep_tick(*record, pacing.tick_ms)) {
    janitor_release_idle_ring(engine, pacing);
    if (engine.janitor_paused.load(std::memory_order_acquire)) continue;
    if (!janitor_cycle(engine, pacing, run)) {
      engine.janitor_gave_up.store(true, std::memory_order_release);
      break;
    }
  }
  {
    // A janitor spawned after this one was taken out of the slot is alive.
    std::lock_guard<std::mutex> lock(engine.janitor_slot.mu);
    // An empty slot or this very record means there is no successor. Any other record belongs to a
    // newer janitor, whose alive flag must stay set.
    if (!engine.janitor_slot.record || engine.janitor_slot.record == record) {
      engine.janitor_alive.store(false, std::memory_order_release);
    }
  }
  // The last touch of the engine: the joiner may free it from here on.
  record->finished.store(true, std::memory_order_release);
}

void spawn_core_janitor(store::ShardEngine& engine) {
  if (engine.holds_grid_runs) return;
  // Held across the thread start too: a new janitor that ends at once blocks on this mutex until
  // its record is in the slot.
  std::lock_guard<std::mutex> lock(engine.janitor_slot.mu);
  if (engine.janitor_slot.record) {
    if (!engine.janitor_slot.record->finished.load(std::memory_order_acquire)) return;
    // A janitor that ended on its own (it gave up) is replaced; it has
    // left the slot's mutex before it marked itself finished.
    if (engine.janitor_slot.thread.joinable()) engine.janitor_slot.thread.join();
    engine.janitor_slot.record.reset();
  }
  auto record = std::make_shared<store::JanitorRecord>();
  engine.janitor_alive.store(true, std::memory_order_release);
  // Cleared before the thread starts, since the loop sets it without the mutex; clearing it later
  // could erase the new janitor's own report.
  engine.janitor_gave_up.store(false, std::memory_order_release);
  try {
    // The lambda has its own reference to the record, so the move into the slot below does not
    // affect it. The engine is captured by plain reference and must outlive the thread.
    std::thread t([record, &engine] {
      (void)::pthread_setname_np(::pthread_self(), "core-janitor");
      janitor_main(record, engine, JanitorPacing{});
    });
    engine.janitor_slot.record = std::move(record);
    engine.janitor_slot.thread = std::move(t);
  } catch (const std::system_error&) {
    engine.janitor_alive.store(false, std::memory_order_release);
  }
}

namespace {

std::atomic<JanitorCycle> g_janitor_cycle{nullptr};

}  // namespace

void install_janitor_cycle(JanitorCycle cycle) noexcept { g_janitor_cycle.store(cycle, std::memory_order_release); }

bool janitor_cycle(store::ShardEngine& engine, const JanitorPacing& pacing, JanitorRun& run) {
  if (JanitorCycle cycle = g_janitor_cycle.load(std::memory_order_acquire)) return cycle(engine, pacing, run);
  column::janitor_census_step(engine);
  return true;
}

}  // namespace orvane_engine::lifecycle
