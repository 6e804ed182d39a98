#include "base/src/os_error.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/src/futex.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/memory.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"

namespace orvane_engine::runtime {

using base::FutexMutex;
using base::Held;
using base::WakeWord;
using runtime::Checked;

TaskPanicked::TaskPanicked() : std::runtime_error(kTaskPanickedText) {}

namespace {

thread_local bool t_pool_worker = false;

// How long a thread that is about to sleep polls first. A fork-join run of
// trivial tasks finishes in a few microseconds, far less than a futex sleep
// and wake across cores costs (tens of microseconds on a virtual machine whose
// idle CPUs halt), so a primary worker that just ran out of work, and a caller
// waiting for its batch, poll this long before they sleep. Short enough that
// an idle pool sleeps and burns no CPU.
constexpr std::chrono::microseconds kWorkerSpin{50};
// A caller polls longer: it has nothing else to run, and a batch held up by
// a descheduled worker ends a few hundred microseconds late more often than
// a whole tick late.
constexpr std::chrono::microseconds kCallerSpin{500};
// How long after the last batch came a primary worker goes on polling. A
// decode step hands the pool a hundred batches or more a token, a few tens
// of microseconds of the caller's own work apart (a norm, the sampling of
// the logits); a worker that slept in each of those gaps would pay a sleep
// and a wake per batch, and come late to each. While batches come closer
// than this the primaries poll through the gaps; a pool left alone this
// long sleeps. Past kWorkerSpin such a poll yields its CPU every few
// microseconds to whatever else is runnable there: a poll that did not
// would hold the CPU against every thread woken on it (the VM's schedulers
// carrying the host's next step, a rank's link thread woken by its peer's
// part) until the kernel's slice ran out, about a millisecond, at each of
// the hundred gaps of a token.
constexpr std::chrono::microseconds kBatchLinger{1000};

// A worker cannot report to anyone: it ends the process, loudly, rather than
// leave the callers of queued batches waiting for it.
[[noreturn]] void worker_fails(const char* why) {
  std::fprintf(stderr, "worker_pool: a vuzariv-pool worker cannot go on: %s; aborting\n", why);
  std::abort();
}
constexpr const char* kPoisonedText = "the task queue lock is poisoned";

void raise_max(std::atomic<uint64_t>& peak, uint64_t v) {
  uint64_t cur = peak.load(std::memory_order_relaxed);
  while (v > cur && !peak.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void run_inline(Tasks& tasks) {
  for (Task& t : tasks) {
    t();
    t = Task();
  }
}

// Counts one run in in_flight (and its peak) while it lives.
class InFlight {
 public:
  InFlight(std::atomic<uint64_t>& in_flight, std::atomic<uint64_t>& peak) : n_(in_flight) {
    raise_max(peak, n_.fetch_add(1, std::memory_order_acq_rel) + 1);
  }
  ~InFlight() { n_.fetch_sub(1, std::memory_order_acq_rel); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<uint64_t>& n_;
};

// The callers running on one CPU, on a line of its own, and the first
// worker pinned there (none: UINT64_MAX).
struct alignas(64) CpuCallers {
  std::atomic<uint32_t> n{0};
  uint64_t worker = UINT64_MAX;
};

}  // namespace

// ---- The pool ---------------------------------------------------------------------

class WorkerPool {
 public:
  explicit WorkerPool(PoolConfig c)
      : workers(std::max<uint64_t>(1, c.workers)),
        primary_count(std::max<uint64_t>(1, std::min(workers, c.primary_width))),
        primary_width(c.primary_width),
        cpus(std::move(c.cpus)),
        service(std::move(c.service)),
        spares(workers),
        guards(new Guard[workers]),
        cpu_slots(cpus.empty() ? 0 : *std::max_element(cpus.begin(), cpus.end()) + 1),
        callers_on(new CpuCallers[cpu_slots]) {
    for (uint64_t i = std::min<uint64_t>(workers, cpus.size()); i-- > 0;) callers_on[cpus[i]].worker = i;
  }

  const uint64_t workers;
  const uint64_t primary_count;
  const uint64_t primary_width;
  const std::vector<uint64_t> cpus;
  const std::vector<uint64_t> service;

  // Each on a line of its own, as they are written by different threads at
  // different times: the lock word (which waiters poll, so the holder's
  // writes to the queue must not share its line), the queue, the count of
  // waiting primaries, the run counters callers bump, each tier's sleep
  // word and the offers.
  alignas(64) FutexMutex lock;
  alignas(64) BatchQueue queue;  // guarded by lock, but for its lock-free parts
  // Primaries waiting for work, polling or asleep.
  alignas(64) std::atomic<uint64_t> sleeping_primaries{0};
  alignas(64) std::atomic<uint64_t> in_flight{0};
  std::atomic<uint64_t> in_flight_peak{0};
  std::atomic<uint64_t> inline_runs{0};
  std::atomic<uint64_t> pooled_runs{0};
  std::atomic<uint64_t> pooled_tasks{0};
  WakeWord primary_word;
  // Queued tasks that no polling primary has come to the lock for yet. A
  // polling primary released by a bump of primary_word while no batch is
  // offered comes to the lock only with one of these, so that a few queued
  // tasks bring a few pollers to the lock rather than all of them. Raised
  // with each queued batch, cleared when a worker finds nothing open. A
  // worker that comes back from a batch, or from a sleep, needs none: it was
  // not among the pollers a bump releases.
  alignas(64) std::atomic<int64_t> offered{0};
  // When the latest batch was queued (steady clock, nanoseconds), read by
  // primaries whose poll ran out, so that they poll on while batches follow
  // each other closely.
  alignas(64) std::atomic<int64_t> last_batch_ns{0};
  WakeWord idle_word;
  BatchSpares spares;
  const std::unique_ptr<Guard[]> guards;  // one per worker
  // Per engine CPU (indexed by CPU id), the callers running on it now. In
  // its first kWorkerSpin a polling worker yields its CPU only to a caller
  // there: the next batch most often comes within that poll, and a worker
  // that yielded to anything else would be away when it came.
  const uint64_t cpu_slots;
  const std::unique_ptr<CpuCallers[]> callers_on;

  void worker_main(uint64_t index) noexcept;
  void run_scoped(Tasks tasks);
  void run_scoped_or_inline(Tasks tasks, uint64_t mode, uint64_t hint);
  void run_indexed(void* ctx, uint64_t n, TaskBatch::IndexFn fn);
  void poison_queue_lock();

 private:
  bool claim_offer();
  void place_worker(uint64_t index);
  // Claims and runs tasks of `j` until none is left, then counts them
  // finished and drops the reference.
  void work_through(Joined j);
  // Claims and runs tasks of `b` from the range of claim slot `slot` on
  // until none is left, counting them finished.
  void claim_and_run(TaskBatch& b, uint64_t slot);
  // Holding lock: joins worker `index` to the oldest batch with a task
  // left, or none. `chain` tells whether an idle worker should be woken to
  // help.
  Joined join_open(uint64_t index, bool& chain);
  // Holding lock on entry; answers a joined batch with lock released.
  Joined next_batch_primary(uint64_t index, Held& held);
  Joined next_batch_idle(uint64_t index, Held& held);
  // For a primary back from a batch, not holding lock: a batch joined (lock
  // not held), or none holding lock.
  Joined resume_primary(uint64_t index, Held& held);
  // For a primary counted in sleeping_primaries, not holding lock, that
  // read `seen` from primary_word. Answers an offered batch it joined (lock
  // not held, no longer counted), or none holding lock, no longer counted,
  // to look at the queue.
  Joined await_work(uint64_t index, uint32_t seen, Held& held);
  // Polls primary_word for a move from `seen`: kWorkerSpin, and on while a
  // batch came less than kBatchLinger ago. True when it moved.
  bool poll_for_batch(uint64_t index, uint32_t seen) const;
  // Joins the offered batch for primary `index` counted as waiting, which
  // stops being counted when it joined.
  Joined join_offered_waiting(uint64_t index);
  // Whether a caller runs on the CPU worker `index` is pinned to (always,
  // when it is not pinned: it may share a CPU with anything).
  bool caller_beside(uint64_t index) const;
  // Counts the calling thread on its CPU while it lives.
  class CallerHere;
  // Returns once no worker's guard names `b` (withdrawn).
  void wait_unguarded(const TaskBatch& b) const;
  bool on_service_cpu(int cpu) const;
  // The worker pinned to `cpu`, or `workers` when none is.
  uint64_t mate_on(int cpu) const;
  bool caller_keeps_one(uint64_t n, int cpu) const;
  static void check_width(uint64_t queued);
  // Queues and offers `batch` (made, not yet published), wakes workers, runs
  // the caller's task and returns when all have run; throws TaskPanicked
  // when one threw.
  void run_batch(TaskBatch* batch, Task& kept, bool help);
  // From the moment the batch is queued until its last task finished no
  // failure may unwind (tasks use the caller's data): nothing here throws
  // or allocates. True when a task of the batch threw.
  bool finish_run(TaskBatch& b, Task& kept, uint64_t sleeping, bool help) noexcept;
};

bool WorkerPool::claim_offer() {
  int64_t o = offered.load(std::memory_order_relaxed);
  while (o > 0) {
    if (offered.compare_exchange_weak(o, o - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void WorkerPool::place_worker(uint64_t index) {
  if (index >= cpus.size()) {
    runtime::count_pin_failure();
    return;
  }
  if (!runtime::pin_thread_to(runtime::host_pin_sys(), cpus[index])) return;
  if (index >= primary_width) {
    sched_param idle{};
    idle.sched_priority = 0;
    (void)sched_setscheduler(0, SCHED_IDLE, &idle);
  }
  runtime::join_data_scan();
}

void WorkerPool::worker_main(uint64_t index) noexcept {
  pthread_setname_np(pthread_self(), "vuzariv-pool");
  place_worker(index);
  t_pool_worker = true;
  const bool primary = index < primary_count;

  Held held(lock);
  Joined j;  // lock not held while set
  for (;;) {
    if (!j) j = primary ? next_batch_primary(index, held) : next_batch_idle(index, held);
    work_through(j);
    j = Joined{};
    if (primary) {
      j = resume_primary(index, held);
    } else {
      held.retake();
    }
  }
}

void WorkerPool::claim_and_run(TaskBatch& b, uint64_t slot) {
  ClaimCursor cursor = b.cursor(slot);
  for (uint64_t i = b.claim_home(cursor);;) {
    bool failed = false;
    uint64_t ran = 0;
    for (; i < b.count; i = b.claim_home(cursor)) {
      failed |= b.run_task(i);
      ++ran;
    }
    if (failed) b.panicked.store(true, std::memory_order_release);
    // Counted before the walk over the other ranges, which takes a line of
    // every other claimer: the caller waits for the count, not for the
    // walk, and a walk that starts after the last task finished ends at
    // once.
    if (b.finished(ran)) {
      queue.close(b);
      b.tell_finished();
      return;
    }
    // Straight on to the other ranges: a claimer that waited here for the
    // others to finish theirs would leave its CPU idle while a range whose
    // claimer was descheduled, or came late, still held tasks.
    i = queue.steal(b, cursor);
    if (i >= b.count) return;
  }
}

void WorkerPool::work_through(Joined j) {
  guards[j.worker].working.store(j.batch, std::memory_order_relaxed);
  claim_and_run(*j.batch, j.batch->worker_slot(j.worker));
  guards[j.worker].working.store(nullptr, std::memory_order_relaxed);
  TaskBatch& b = *j.batch;
  if (j.guard != nullptr) {
    j.guard->store(nullptr, std::memory_order_release);
  } else {
    b.release();
  }
}

Joined WorkerPool::join_open(uint64_t index, bool& chain) {
  TaskBatch* b = queue.first_open();
  if (b == nullptr) {
    offered.store(0, std::memory_order_relaxed);  // nothing left to come for
    return {};
  }
  b->retain();
  // Tasks may be left for others and no primary waits: the next idle
  // worker comes too (a chain of wakes rather than one broadcast).
  chain = workers > primary_count && sleeping_primaries.load(std::memory_order_relaxed) == 0 &&
          b->open();
  return {b, index};
}

Joined WorkerPool::next_batch_primary(uint64_t index, Held& held) {
  for (;;) {
    if (lock.poisoned()) worker_fails(kPoisonedText);
    bool chain = false;
    if (const Joined j = join_open(index, chain)) {
      held.release();
      if (chain) idle_word.bump_and_wake(1);
      return j;
    }
    sleeping_primaries.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t seen = primary_word.read();
    held.release();
    if (const Joined j = await_work(index, seen, held)) return j;
  }
}

Joined WorkerPool::next_batch_idle(uint64_t index, Held& held) {
  // Idle workers sit on sibling hyperthreads: they sleep at once rather
  // than poll and slow the primary sharing their core.
  for (;;) {
    if (lock.poisoned()) worker_fails(kPoisonedText);
    // Read before the look at the waiting primaries: the last of them to
    // leave the count bumps the word after it left, so a look that still
    // counted it ends in a wait that returns at once.
    const uint32_t seen = idle_word.read();
    if (sleeping_primaries.load(std::memory_order_seq_cst) == 0) {
      bool chain = false;
      if (const Joined j = join_open(index, chain)) {
        held.release();
        if (chain) idle_word.bump_and_wake(1);
        return j;
      }
    }
    held.release();
    idle_word.wait(seen, std::chrono::nanoseconds::zero());
    held.retake();
  }
}

Joined WorkerPool::join_offered_waiting(uint64_t index) {
  const Joined j = queue.join_offered(guards[index].batch, index);
  if (j) {
    // The idle workers the caller woke went back to sleep if they looked
    // while a primary was still counted as waiting; joining here, off the
    // lock, starts no chain of wakes, so the last primary to leave the
    // count brings the first idle worker (which brings the next) while the
    // batch has tasks left for them.
    const uint64_t before = sleeping_primaries.fetch_sub(1, std::memory_order_seq_cst);
    if (before == 1 && workers > primary_count && j.batch->open()) idle_word.bump_and_wake(1);
  }
  return j;
}

bool WorkerPool::caller_beside(uint64_t index) const {
  if (index >= cpus.size()) return true;
  return callers_on[cpus[index]].n.load(std::memory_order_relaxed) != 0;
}

class WorkerPool::CallerHere {
 public:
  CallerHere(const WorkerPool& pool, int cpu)
      : slot_(cpu >= 0 && static_cast<uint64_t>(cpu) < pool.cpu_slots ? &pool.callers_on[cpu].n : nullptr) {
    if (slot_ != nullptr) slot_->fetch_add(1, std::memory_order_relaxed);
  }
  ~CallerHere() {
    if (slot_ != nullptr) slot_->fetch_sub(1, std::memory_order_relaxed);
  }
  CallerHere(const CallerHere&) = delete;
  CallerHere& operator=(const CallerHere&) = delete;

 private:
  std::atomic<uint32_t>* slot_;
};

void WorkerPool::wait_unguarded(const TaskBatch& b) const {
  for (uint64_t i = 0; i < workers; ++i) {
    // A worker that joined clears its guard right after its last claim.
    base::spin_until([&] { return guards[i].batch.load(std::memory_order_seq_cst) != &b; },
                     std::chrono::hours(24));
  }
}

Joined WorkerPool::resume_primary(uint64_t index, Held& held) {
  // Most often the next batch is offered, or nothing is queued: join it, or
  // wait for it, without coming to the lock, where every worker of the batch
  // just run would queue up behind the others (and behind the next caller).
  // The count goes up before the offer and the open count are read, and a
  // caller queues and offers before it reads the waiting count (all
  // sequentially consistent): either this worker sees the new batch, or the
  // caller counts it and bumps primary_word after this worker read it.
  sleeping_primaries.fetch_add(1, std::memory_order_seq_cst);
  const uint32_t seen = primary_word.read();
  if (const Joined j = join_offered_waiting(index)) return j;
  if (queue.open_count() == 0) return await_work(index, seen, held);
  held.retake();
  sleeping_primaries.fetch_sub(1, std::memory_order_relaxed);
  return {};
}

bool WorkerPool::poll_for_batch(uint64_t index, uint32_t seen) const {
  const auto moved = [&] { return primary_word.word.load(std::memory_order_acquire) != seen; };
  const auto yield_now = [&] { return caller_beside(index); };
  if (base::spin_until(moved, kWorkerSpin, yield_now)) return true;
  // Poll on through the gap while the latest batch is recent: the next one
  // most likely comes before a sleep and its wake would be over.
  for (;;) {
    const int64_t since = steady_ns() - last_batch_ns.load(std::memory_order_relaxed);
    if (since >= std::chrono::nanoseconds(kBatchLinger).count()) return false;
    const auto left = std::chrono::nanoseconds(kBatchLinger) - std::chrono::nanoseconds(since);
    if (base::spin_until(moved, left, [] { return true; })) {
      return true;
    }
  }
}

Joined WorkerPool::await_work(uint64_t index, uint32_t seen, Held& held) {
  for (;;) {
    const bool moved = poll_for_batch(index, seen);
    if (moved) {
      // A bump releases every polling primary at once: they join the offered
      // batch; with none offered only those that claim one of the queued
      // tasks come to the lock, the others go on waiting.
      if (const Joined j = join_offered_waiting(index)) return j;
      if (!claim_offer()) {
        seen = primary_word.read();
        continue;
      }
    }
    held.retake();
    sleeping_primaries.fetch_sub(1, std::memory_order_relaxed);
    if (moved || queue.first_open() != nullptr || lock.poisoned()) return {};
    // Nothing came for a while: sleep until a caller bumps the word. Still
    // counted as waiting, so the next caller wakes this worker.
    sleeping_primaries.fetch_add(1, std::memory_order_relaxed);
    const uint32_t now = primary_word.read();
    held.release();
    guards[index].asleep.store(true, std::memory_order_seq_cst);
    primary_word.wait(now, std::chrono::nanoseconds::zero());
    guards[index].asleep.store(false, std::memory_order_relaxed);
    held.retake();
    sleeping_primaries.fetch_sub(1, std::memory_order_relaxed);
    return {};
  }
}

uint64_t WorkerPool::mate_on(int cpu) const {
  if (cpu < 0 || static_cast<uint64_t>(cpu) >= cpu_slots) return workers;
  return std::min(callers_on[cpu].worker, workers);
}

bool WorkerPool::on_service_cpu(int cpu) const {
  return cpu >= 0 && std::binary_search(service.begin(), service.end(), static_cast<uint64_t>(cpu));
}

void WorkerPool::run_scoped(Tasks tasks) {
  const uint64_t n = tasks.size();
  if (n == 0) return;
  if (n == 1 || t_pool_worker) {
    run_inline(tasks);
    return;
  }
  // Counted down on the failing path too: a run that failed is no longer in
  // flight, and a count left standing would send every later mode-0 run inline.
  const InFlight counted(in_flight, in_flight_peak);
  const int cpu = sched_getcpu();
  const CallerHere here(*this, cpu);
  Task kept;
  if (caller_keeps_one(n, cpu)) {
    kept = std::move(tasks.back());
    tasks.pop_back();
  }
  check_width(tasks.size());
  TaskBatch* batch = spares.take();
  batch->prepare(&tasks, nullptr, nullptr, tasks.size(), mate_on(cpu));
  run_batch(batch, kept, !on_service_cpu(cpu));
}

void WorkerPool::run_indexed(void* ctx, uint64_t n, TaskBatch::IndexFn fn) {
  if (n == 0) return;
  if (n == 1 || t_pool_worker) {
    for (uint64_t i = 0; i < n; ++i) fn(ctx, i);
    return;
  }
  const InFlight counted(in_flight, in_flight_peak);
  const int cpu = sched_getcpu();
  const CallerHere here(*this, cpu);
  Task kept;
  const uint64_t q = caller_keeps_one(n, cpu) ? n - 1 : n;
  if (q < n) kept = Task([ctx, fn, q] { fn(ctx, q); });
  check_width(q);
  TaskBatch* batch = spares.take();
  batch->prepare(nullptr, fn, ctx, q, mate_on(cpu));
  run_batch(batch, kept, !on_service_cpu(cpu));
}

bool WorkerPool::caller_keeps_one(uint64_t n, int cpu) const {
  // The caller runs the last task itself, unless it sits on a service CPU,
  // whose time belongs to the VM, and the batch fits the primaries. Off a
  // service CPU it then claims with the workers.
  return !on_service_cpu(cpu) || n > primary_count;
}

void WorkerPool::check_width(uint64_t queued) {
  if (queued > UINT32_MAX) runtime::panic("worker_pool::run_scoped: more than 4294967295 tasks in one batch");
}

void WorkerPool::run_batch(TaskBatch* batch, Task& kept, bool help) {
  // Made before anything is published: a failure up to here unwinds before
  // any task has run.
  const uint64_t q = batch->count;
  uint64_t sleeping = 0;
  {
    Held held(lock);
    if (lock.poisoned()) {
      held.release();
      batch->release();
      runtime::panic("worker_pool: the task queue lock is poisoned");
    }
    // With nothing older open, the batch is also offered, so that polling
    // primaries, and those on their way back from a batch, join it without
    // the lock.
    const bool older = queue.first_open() != nullptr;
    queue.push(batch);
    if (!older) (void)queue.offer(batch);
    offered.fetch_add(static_cast<int64_t>(q), std::memory_order_relaxed);
    last_batch_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(batch->started.time_since_epoch()).count(),
                        std::memory_order_relaxed);
    sleeping = sleeping_primaries.load(std::memory_order_seq_cst);
  }
  if (finish_run(*batch, kept, sleeping, help)) throw TaskPanicked();
}

bool WorkerPool::finish_run(TaskBatch& b, Task& kept, uint64_t sleeping, bool help) noexcept {
  // One bump releases every polling primary; one wake call reaches those
  // asleep (none when all poll).
  const uint64_t queued = b.count;
  const uint64_t p = primary_count;
  if (const uint64_t w = std::min(queued, sleeping); w > 0) {
    // The worker on the caller's CPU cannot run beside the caller: when it
    // is the one asleep and the caller claims, waking it would only take
    // the CPU from the caller (the caller runs what it would have).
    const uint32_t parked = primary_word.bump();
    const bool mate_alone = help && parked == 1 && b.mate < workers &&
                            guards[b.mate].asleep.load(std::memory_order_seq_cst);
    if (parked != 0 && !mate_alone) primary_word.wake(4 * w > p ? INT_MAX : static_cast<int>(w));
  }
  if (queued > sleeping && workers > p) {
    const uint64_t v = queued - sleeping;
    idle_word.bump_and_wake(4 * v > workers - p ? INT_MAX : static_cast<int>(v));
  }

  if (kept && run_caught(kept)) b.panicked.store(true, std::memory_order_release);
  // Rather than wait idle, the caller claims with the workers, from the
  // range cut for it: the one the worker sharing its CPU would have had.
  if (help) claim_and_run(b, b.caller_slot());
  // The caller polls without giving up its CPU, unless the worker that
  // shares it works in this batch: a polling worker there would only take
  // the CPU for its own poll.
  const auto mate_works_here = [this, &b] {
    return b.mate >= workers || guards[b.mate].working.load(std::memory_order_relaxed) == &b ||
           guards[b.mate].batch.load(std::memory_order_relaxed) == &b;
  };
  if (!base::spin_until([&b] { return b.remaining.load(std::memory_order_acquire) == 0; }, kCallerSpin,
                        mate_works_here)) {
    b.wait_finished();
  }
  queue.withdraw(b);
  wait_unguarded(b);
  {
    // Claimed out but still linked: workers skip it, and it leaves with its
    // caller's reference.
    Held held(lock);
    queue.remove(&b);
  }
  const bool panicked = b.panicked.load(std::memory_order_acquire);
  b.release();
  return panicked;
}

void WorkerPool::run_scoped_or_inline(Tasks tasks, uint64_t mode, uint64_t hint) {
  const uint64_t n = tasks.size();
  if (n < 2 || t_pool_worker) {
    run_scoped(std::move(tasks));
    return;
  }
  const bool go_inline =
      mode == 1 ? hint < 2 : in_flight.load(std::memory_order_acquire) != 0;
  if (go_inline) {
    inline_runs.fetch_add(1, std::memory_order_relaxed);
    const InFlight counted(in_flight, in_flight_peak);
    run_inline(tasks);
    return;
  }
  pooled_runs.fetch_add(1, std::memory_order_relaxed);
  pooled_tasks.fetch_add(n, std::memory_order_relaxed);
  run_scoped(std::move(tasks));
}

void WorkerPool::poison_queue_lock() {
  lock.poison();
  primary_word.bump_and_wake(INT_MAX);
  idle_word.bump_and_wake(INT_MAX);
}

namespace {

struct WorkerStart {
  WorkerPool* pool;
  uint64_t index;
};

void* worker_entry(void* arg) {
  const WorkerStart start = *static_cast<WorkerStart*>(arg);
  delete static_cast<WorkerStart*>(arg);
  start.pool->worker_main(start.index);
  return nullptr;
}

}  // namespace

int spawn_detached(void* (*body)(void*), void* arg) {
  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, body, arg);
  if (rc != 0) return rc;
  pthread_detach(thread);
  return 0;
}

Checked<PoolHandle> PoolHandle::start(PoolConfig config) {
  const SpawnFn spawn = config.spawn != nullptr ? config.spawn : spawn_detached;
  // Never freed: workers run for the life of the process and hold it.
  auto* pool = new WorkerPool(std::move(config));
  for (uint64_t i = 0; i < pool->workers; ++i) {
    auto* start = new WorkerStart{pool, i};
    if (const int rc = spawn(worker_entry, start); rc != 0) {
      delete start;
      if (i == 0) delete pool;  // workers already spawned keep theirs
      return Checked<PoolHandle>::refused("spawn vuzariv-pool worker: " + base::os_error_text(rc));
    }
  }
  return Checked<PoolHandle>::ok(PoolHandle(pool));
}

void PoolHandle::run_scoped(Tasks tasks) const { pool_->run_scoped(std::move(tasks)); }
void PoolHandle::run_indexed(void* ctx, uint64_t n, void (*fn)(void* ctx, uint64_t index)) const {
  pool_->run_indexed(ctx, n, fn);
}
void PoolHandle::run_scoped_or_inline(Tasks tasks, uint64_t mode, uint64_t hint) const {
  pool_->run_scoped_or_inline(std::move(tasks), mode, hint);
}
uint64_t PoolHandle::workers() const { return pool_->workers; }
uint64_t PoolHandle::primaries() const { return pool_->primary_count; }
uint64_t PoolHandle::sleeping_primaries() const { return pool_->sleeping_primaries.load(std::memory_order_relaxed); }
void PoolHandle::poison_queue_lock() const { pool_->poison_queue_lock(); }
std::array<uint64_t, 5> PoolHandle::extra_values() const {
  return {pool_->inline_runs.load(), pool_->pooled_runs.load(), pool_->in_flight.load(), pool_->in_flight_peak.load(),
          pool_->pooled_tasks.load()};
}

// ---- The process pool ---------------------------------------------------------------------

namespace {

// The process pool once started; read by the counter report, which must not
// start it.
std::atomic<const PoolHandle*> g_started{nullptr};

const PoolHandle& process_pool() {
  const auto& p = process_pool_checked();
  if (!p.is_ok()) runtime::panic(p.refusal());
  return p.value();
}

}  // namespace

const Checked<PoolHandle>& process_pool_checked() {
  static const Checked<PoolHandle> cell = []() -> Checked<PoolHandle> {
    const auto& size = pool_size_checked();
    if (!size.is_ok()) return Checked<PoolHandle>::refused(size.refusal());
    PoolConfig c;
    c.workers = std::max<uint64_t>(1, size.value().width);
    c.primary_width = primary_width();
    c.cpus = runtime::engine_cpu_list();
    c.service = runtime::cpu_partition().service;
    return PoolHandle::start(std::move(c));
  }();
  static const bool published = [] {
    if (!cell.is_ok()) return false;
    g_started.store(&cell.value(), std::memory_order_release);
    return true;
  }();
  (void)published;
  return cell;
}

const Checked<bool>& worker_pool_start_checked() {
  static const Checked<bool> cell = []() -> Checked<bool> {
    const auto& p = process_pool_checked();
    if (!p.is_ok()) return Checked<bool>::refused(p.refusal());
    return Checked<bool>::ok(true);
  }();
  return cell;
}

void worker_pool_start() {
  const auto& c = worker_pool_start_checked();
  if (!c.is_ok()) runtime::panic(c.refusal());
}

void run_scoped(Tasks tasks) {
  if (tasks.size() < 2 || t_pool_worker) {
    run_inline(tasks);
    return;
  }
  process_pool().run_scoped(std::move(tasks));
}

void run_scoped_or_inline(Tasks tasks, uint64_t mode, uint64_t hint) {
  if (tasks.size() < 2 || t_pool_worker) {
    run_inline(tasks);
    return;
  }
  process_pool().run_scoped_or_inline(std::move(tasks), mode, hint);
}

void task_batch_drop(Tasks tasks) noexcept { tasks.clear(); }

bool on_pool_worker() noexcept { return t_pool_worker; }

std::array<uint64_t, 5> pool_extra_values() {
  // Zeros until a first run started the pool; reading never starts it.
  const PoolHandle* p = g_started.load(std::memory_order_acquire);
  if (p == nullptr) return {0, 0, 0, 0, 0};
  return p->extra_values();
}

}  // namespace orvane_engine::runtime
