/*
 * Stops and reports on the janitor held in an engine's slot, and lets code running on the janitor
 * thread find its own stop words without being handed the record. A scope object points
 * thread-local variables at the record's two stop words; a stopper sets those words through the
 * slot, and the running work reads them through the getters. The wait for the thread's end comes
 * after the slot is emptied and its mutex released.
 */
#include "orvane_engine/src/store/janitor_slot.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/runtime/duration_text.hpp"
#include "orvane_engine/src/runtime/monotonic_sleep.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::store {

namespace {

std::atomic<uint64_t> g_escalations{0};
thread_local const std::atomic<bool>* t_stop_slot = nullptr;
thread_local const std::atomic<uint8_t>* t_build_stop_slot = nullptr;

}  // namespace

// The context is saved in the initializer, before the body overwrites it, so the destructor can
// put it back. The thread keeps bare pointers into the record, which must therefore outlive this
// scope. Scopes do not nest: ending one clears the pointers.
JanitorThreadScope::JanitorThreadScope(const JanitorRecord& r) : context(io::thread_work_context) {
  t_stop_slot = &r.stop;
  t_build_stop_slot = &r.build_stop;
  io::thread_work_context = io::kWorkContextJanitor;
}

JanitorThreadScope::~JanitorThreadScope() {
  t_stop_slot = nullptr;
  t_build_stop_slot = nullptr;
  io::thread_work_context = context;
}

const std::atomic<bool>* janitor_stop_slot() noexcept { return t_stop_slot; }
const std::atomic<uint8_t>* janitor_build_stop_slot() noexcept { return t_build_stop_slot; }

void janitor_signal_stop(ShardEngine& engine) {
  std::lock_guard<std::mutex> lock(engine.janitor_slot.mu);
  if (engine.janitor_slot.record) {
    // Set before stop, so whoever reads stop as true with acquire also reads build_stop as 1.
    engine.janitor_slot.record->build_stop.store(1, std::memory_order_release);
    engine.janitor_slot.record->stop.store(true, std::memory_order_release);
  }
}

void janitor_stop(ShardEngine& engine, std::chrono::nanoseconds escalate_after) {
  std::shared_ptr<JanitorRecord> record;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(engine.janitor_slot.mu);
    record = std::move(engine.janitor_slot.record);
    thread = std::move(engine.janitor_slot.thread);
    engine.janitor_slot.record.reset();
  }
  if (!record) return;
  record->build_stop.store(1, std::memory_order_release);
  record->stop.store(true, std::memory_order_release);
  if (!thread.joinable()) return;
  const auto start = std::chrono::steady_clock::now();
  bool escalated = false;
  while (!record->finished.load(std::memory_order_acquire)) {
    runtime::sleep_monotonic(std::chrono::milliseconds(5));
    const auto waited = std::chrono::steady_clock::now() - start;
    // With escalate_after at 5 s, the first poll at or past 5 s counts and writes the line; later
    // polls only wait.
    if (!escalated && waited >= escalate_after) {
      escalated = true;
      g_escalations.fetch_add(1, std::memory_order_relaxed);
      const std::string line = "\n[janitor] " + engine.path + ": the core janitor has not stopped " +
                               runtime::duration_text(waited) +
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
    s.running = engine.janitor_slot.record && engine.janitor_slot.thread.joinable() &&
                !engine.janitor_slot.record->finished.load(std::memory_order_acquire);
  }
  s.paused = engine.janitor_paused.load(std::memory_order_acquire);
  return s;
}

bool janitor_attached(ShardEngine& engine) {
  std::lock_guard<std::mutex> lock(engine.janitor_slot.mu);
  // A janitor that janitor_stop has taken out no longer counts as attached, even while that call
  // still waits for it.
  return engine.janitor_slot.record && !engine.janitor_slot.record->finished.load(std::memory_order_acquire);
}

uint64_t janitor_escalations() { return g_escalations.load(std::memory_order_relaxed); }

}  // namespace orvane_engine::store
