// The process's one worker pool and the C entry through which moventa runs
// its parallel work on it.
//
// The pool is started on first need and runs for the life of the process: one
// detached "vuzariv-pool" thread per engine CPU, pinned in the order of
// engine_cpu_list. The first P workers sit on the first thread of each engine
// core (primaries); the rest run SCHED_IDLE on sibling hyperthreads and only
// take work while no primary sleeps. A caller hands run_scoped a batch of
// tasks and blocks until every one has run, so tasks may borrow the caller's
// data. A run from a pool worker runs inline, so runs nest without deadlock.
//
// A task that throws never kills its worker: the failure text goes to
// standard error, the other tasks still run, and after the whole batch the
// caller fails with TaskPanicked.
//
// Thread-safety: any number of threads may call run_scoped at once; their
// tasks share one FIFO queue. PoolSize and the primary width are one-time
// values, read without locks once built.
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane_engine/src/core_pin.hpp"

namespace orvane_engine::worker_pool {

// A move-only callable without arguments or result, run once. A small
// callable (a few captured references and indices) lives inside the Task, so
// a batch costs no allocation per task; a larger one is boxed on the heap.
class Task {
 public:
  Task() noexcept = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  Task(F&& f) {  // NOLINT: implicit by design
    using D = std::decay_t<F>;
    if constexpr (kFitsInline<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      ops_ = &kBoxedOps<D>;
    }
  }
  Task(Task&& o) noexcept { take(o); }
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  void operator()() { ops_->call(buf_); }

 private:
  static constexpr size_t kInline = 48;
  struct Ops {
    void (*call)(void* self);
    void (*relocate)(void* to, void* from) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* self) noexcept;
  };
  template <class D>
  static constexpr bool kFitsInline =
      sizeof(D) <= kInline && alignof(D) <= alignof(void*) && std::is_nothrow_move_constructible_v<D>;
  template <class D>
  static D* as(void* p) noexcept {
    return std::launder(reinterpret_cast<D*>(p));
  }
  template <class D>
  static constexpr Ops kInlineOps = {
      [](void* p) { (*as<D>(p))(); },
      [](void* to, void* from) noexcept {
        ::new (to) D(std::move(*as<D>(from)));
        as<D>(from)->~D();
      },
      [](void* p) noexcept { as<D>(p)->~D(); },
  };
  template <class D>
  static constexpr Ops kBoxedOps = {
      [](void* p) { (**as<D*>(p))(); },
      [](void* to, void* from) noexcept { ::new (to) D*(*as<D*>(from)); },
      [](void* p) noexcept { delete *as<D*>(p); },
  };

  void take(Task& o) noexcept {
    if (o.ops_ == nullptr) return;
    o.ops_->relocate(buf_, o.buf_);
    ops_ = o.ops_;
    o.ops_ = nullptr;
  }
  void reset() noexcept {
    if (ops_ == nullptr) return;
    const Ops* ops = ops_;
    ops_ = nullptr;
    ops->destroy(buf_);
  }

  alignas(void*) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};

using Tasks = std::vector<Task>;

// The caller's failure after a batch in which some task threw.
class TaskPanicked : public std::runtime_error {
 public:
  TaskPanicked();
};
inline constexpr const char* kTaskPanickedText =
    "worker_pool::run_scoped: a pool task panicked; its output chunk is UNWRITTEN so the result is INVALID "
    "(NOT silently zeroed) - see the task panic above";

// ---- Sizing ---------------------------------------------------------------------

struct PoolSize {
  uint64_t quota_limited = 0;  // 0 or 1
  uint64_t quota = 0;
  uint64_t online = 0;
  uint64_t engine_cpus = 1;
  uint64_t vm_cpus = 1;
  uint64_t width = 1;
  uint8_t cgroup_version = 0;
};

// The pool size from the machine, the length of the engine CPU list and the
// number of CPUs in the process's affinity mask (0 when unknown).
PoolSize pool_size_of(const core_pin::MachineInfo& m, uint64_t engine_cpu_count, uint64_t vm_cpus);

// The process's pool size, built once. A malformed width override,
// KORVEL_CPU_PARTITION or KORVEL_SERVICE_CPUS is a refusal the caller can
// print and act on (the load callback fails the load with it).
const core_pin::Checked<PoolSize>& pool_size_checked();
// The same, panicking with the refusal.
const PoolSize& pool_size_once();

// max(1, length of the partition's primaries), built once.
const core_pin::Checked<uint64_t>& primary_width_checked();
uint64_t primary_width();

// ---- Running ----------------------------------------------------------------------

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
const core_pin::Checked<bool>& worker_pool_start_checked();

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
  static core_pin::Checked<PoolHandle> start(PoolConfig config);

  void run_scoped(Tasks tasks) const;
  void run_scoped_or_inline(Tasks tasks, uint64_t mode, uint64_t hint) const;
  std::array<uint64_t, 5> extra_values() const;
  uint64_t workers() const;
  uint64_t primaries() const;
  // Primary workers waiting for work now.
  uint64_t sleeping_primaries() const;

 private:
  explicit PoolHandle(WorkerPool* p) : pool_(p) {}
  WorkerPool* pool_ = nullptr;
};

}  // namespace orvane_engine::worker_pool

// The pool C entry, ABI 1. run: every index from 0 to n - 1 is passed to the
// trampoline exactly once, concurrently on the pool, and the call returns when
// all have returned; from a pool worker the indices run inline in order. The
// trampoline must not unwind. query: kind 1 answers the width for decode-sized
// work, every other kind the pool width; never 0.
extern "C" {
void engine_pool_run_c(void* ctx, uint64_t n, void (*trampoline)(void* ctx, uint64_t index));
uint64_t engine_pool_query_c(uint32_t kind);
}
