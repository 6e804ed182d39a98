// The engine reaper: one process-wide thread, "engine-reaper", that tears
// dropped shard engines down away from the VM's scheduler threads.
//
// A dropped engine is handed over with reaper_send, which signals its
// background threads to stop, queues it and returns at once; the reaper then
// runs shard_engine_drop on the engines one after another, in the order they
// were sent. When the thread cannot be started (tried once per process), or
// is gone, the engine is torn down on the sending thread instead.
//
// engines_sent and engines_reaped let a shard open tell whether a dropped
// engine of this process may still hold a log's write lock.
//
// Thread-safety: any thread may send at any time; the counters are atomics
// read without a lock, so their difference is approximate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::lifecycle {

// Consumes `engine`: queued for the reaper, or torn down before the call
// returns. An empty pointer is nothing.
void reaper_send(std::unique_ptr<store::ShardEngine> engine) noexcept;

uint64_t engines_sent();
uint64_t engines_reaped();
// Reaps that took 5 s or more.
uint64_t slow_reaps();
// engines_sent − engines_reaped, 0 when negative.
uint64_t reaper_in_flight();

// What the reaper uses of the system, replaceable by tests: the thread
// start (answers false when no thread could be started; read once, at the
// first send) and the teardown of one engine (read at every teardown).
using ReaperTeardown = void (*)(std::unique_ptr<store::ShardEngine> engine);
struct ReaperHooks {
  std::function<bool(std::function<void()> body)> spawn;  // empty: a detached std::thread
  std::atomic<ReaperTeardown> teardown{nullptr};          // null: shard_engine_drop
};
// The hooks in use; a test replaces them before the first send (spawn) or
// at any time (teardown, which must then be safe to swap under a running
// reaper: it is read once per engine).
ReaperHooks& reaper_hooks();

}  // namespace orvane_engine::lifecycle
