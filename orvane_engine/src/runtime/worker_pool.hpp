// The process's one worker pool.
//
// The pool is started on first need and runs for the life of the process: one
// detached "vuzariv-pool" thread per engine CPU, pinned in the order of
// engine_cpu_list. The first P workers sit on the first thread of each engine
// core (primaries); the rest run SCHED_IDLE on sibling hyperthreads and only
// take work while no primary waits. A caller hands run_scoped a batch of
// tasks and blocks until every one has run, so tasks may borrow the caller's
// data. A run from a pool worker runs inline, so runs nest without deadlock.
//
// Workers that join a batch claim its tasks one by one without a lock, so
// the tasks spread over whoever is free; the caller runs the last task
// itself (unless it sits on a service CPU and the batch fits the primaries)
// and, off a service CPU, then claims with the workers before it waits for
// the rest.
//
// A task that throws never kills its worker: the failure text goes to
// standard error, the other tasks still run, and after the whole batch the
// caller fails with TaskPanicked.
//
// Thread-safety: any number of threads may call run_scoped at once; their
// batches share one FIFO queue. Values of a started pool are read without
// locks.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "orvane_engine/src/runtime/core_pin.hpp"
#include "orvane_engine/src/runtime/worker_queue.hpp"

namespace orvane_engine::runtime {

// The caller's failure after a batch in which some task threw.
class TaskPanicked : public std::runtime_error {
 public:
  TaskPanicked();
};
inline constexpr const char* kTaskPanickedText =
    "worker_pool::run_scoped: a pool task panicked; its output chunk is UNWRITTEN so the result is INVALID "
    "(NOT silently zeroed) - see the task panic above";

// ---- The process pool ---------------------------------------------------------------

// Runs every task exactly once and returns when all have finished; a batch of
// one, or a call from a pool worker, runs inline in list order. Throws
// TaskPanicked after the batch when a task threw on the pool. The process pool
// must be started (worker_pool_start).
void run_scoped(Tasks tasks);

// The front most engine callers use. Fewer than two tasks, or a pool worker:
// run_scoped. Otherwise inline in list order when (mode == 1 and hint < 2) or
// (mode != 1 and another run is in flight); else on the pool.
void run_scoped_or_inline(Tasks tasks, uint64_t mode, uint64_t hint);

// Starts the process pool once; panics with "spawn vuzariv-pool worker: ..."
// when a worker cannot be spawned (and every later start fails the same way).
void worker_pool_start();
// The same, answering the refusal.
const runtime::Checked<bool>& worker_pool_start_checked();

// Releases a batch that will not be run.
void task_batch_drop(Tasks tasks) noexcept;

// Whether the calling thread is a worker of a pool.
bool on_pool_worker() noexcept;

// inline_runs, pooled_runs, in_flight, in_flight_peak, pooled_tasks of the
// process pool: the pool_extra counter section; zeros before the pool starts.
std::array<uint64_t, 5> pool_extra_values();

// ---- Pools beside the process pool --------------------------------------------------

// Starts a thread; 0 or the error number. The thread runs `body(arg)`.
using SpawnFn = int (*)(void* (*body)(void*), void* arg);
// pthread_create with default attributes, then pthread_detach.
int spawn_detached(void* (*body)(void*), void* arg);

struct PoolConfig {
  uint64_t workers = 1;                // W
  uint64_t primary_width = 1;          // P = max(1, min(W, this))
  std::vector<uint64_t> cpus;          // worker i pins to cpus[i] when i is below the length
  std::vector<uint64_t> service;       // ascending: a caller on one of these keeps no task of a batch that fits P
  SpawnFn spawn = spawn_detached;
};

class WorkerPool;

// A started pool. The process pool is one; tests start their own. Workers run
// forever, so a pool is never destroyed.
class PoolHandle {
 public:
  // Spawns the workers; the refusal "spawn vuzariv-pool worker: ..." when one
  // cannot be spawned.
  static runtime::Checked<PoolHandle> start(PoolConfig config);

  void run_scoped(Tasks tasks) const;
  // Runs fn(ctx, i) for every i below n as run_scoped runs n tasks (the
  // caller's own is index n - 1), without boxing them.
  void run_indexed(void* ctx, uint64_t n, void (*fn)(void* ctx, uint64_t index)) const;
  void run_scoped_or_inline(Tasks tasks, uint64_t mode, uint64_t hint) const;
  std::array<uint64_t, 5> extra_values() const;
  uint64_t workers() const;
  uint64_t primaries() const;
  // Primary workers waiting for work now.
  uint64_t sleeping_primaries() const;
  // Leaves the queue lock as a thread that failed while holding it would,
  // and wakes every worker: what the workers do then is for tests to see.
  void poison_queue_lock() const;

 private:
  explicit PoolHandle(WorkerPool* p) : pool_(p) {}
  WorkerPool* pool_ = nullptr;
};

// The process pool, started on first use, or the refusal that keeps it from
// starting (built once).
const runtime::Checked<PoolHandle>& process_pool_checked();

}  // namespace orvane_engine::runtime
