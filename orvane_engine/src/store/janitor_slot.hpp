// The engine's janitor slot, its stop and state, and what the running
// janitor thread marks itself with. The lifecycle room spawns the janitor
// and runs its loop (lifecycle/janitor.hpp); the engine record holds the
// slot and stops what runs in it however the engine ends; the steps the
// janitor runs (relocation, image builds) poll the stop of the thread they
// run on.
//
// Thread-safety: the stop, the signal and the state may run on any threads
// in any order; the slot's mutex is held only to put a janitor in or take it
// out, never while one is waited for. The marks are the running thread's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane_engine::store {

struct ShardEngine;

// Shared by the janitor thread and the slot that holds it.
struct JanitorRecord {
  std::atomic<bool> stop{false};      // set by the stopper
  std::atomic<uint8_t> build_stop{0}; // set with `stop`: the image builds poll this word
  std::atomic<bool> finished{false};  // set by the loop as it ends
};

// The engine's janitor slot: empty, or the running janitor's record and
// thread.
struct JanitorSlot {
  std::mutex mu;
  std::shared_ptr<JanitorRecord> record;
  std::thread thread;
};

// The thread's janitor values for its whole life, cleared as it ends.
struct JanitorThreadScope {
  explicit JanitorThreadScope(const JanitorRecord& r);
  ~JanitorThreadScope();
  const uint8_t context;
  JanitorThreadScope(const JanitorThreadScope&) = delete;
  JanitorThreadScope& operator=(const JanitorThreadScope&) = delete;
};

// The stop flag of the janitor running on this thread, nullptr on any other
// thread: the relocation step's pacing and the image builds poll it.
const std::atomic<bool>* janitor_stop_slot() noexcept;
// The same stop as the word the image builds poll; nullptr off a janitor.
const std::atomic<uint8_t>* janitor_build_stop_slot() noexcept;

// Takes the janitor out of the slot, sets its stop flag and joins it. After
// `escalate_after` without an end it writes the ESCALATED line once and
// keeps waiting.
void janitor_stop(ShardEngine& engine, std::chrono::nanoseconds escalate_after = std::chrono::seconds(5));

// Sets the stop flag of the janitor in the slot, if any, without waiting:
// the early signal of a dropped engine.
void janitor_signal_stop(ShardEngine& engine);

struct JanitorState {
  bool running = false;  // the slot holds a janitor that has not finished
  bool paused = false;
};
JanitorState janitor_state(ShardEngine& engine);

// Whether a janitor thread is attached to the engine: its slot is filled and
// its thread has not ended (one that gave up is not attached).
bool janitor_attached(ShardEngine& engine);

// Stops whose janitor took `escalate_after` or longer, process-wide.
uint64_t janitor_escalations();

}  // namespace orvane_engine::store
