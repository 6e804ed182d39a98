#include "base/src/os_error.hpp"
#include "orvane_engine/src/worker_pool.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "orvane_engine/src/conv_counters.hpp"
#include "orvane_engine/src/fifo/memory.hpp"


namespace orvane_engine::worker_pool {

using core_pin::Checked;

TaskPanicked::TaskPanicked() : std::runtime_error(kTaskPanickedText) {}

namespace {

thread_local bool t_pool_worker = false;

// ---- Futex words -------------------------------------------------------------------

uint32_t* futex_addr(std::atomic<uint32_t>& w) { return reinterpret_cast<uint32_t*>(&w); }
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while the word still holds `seen`; returns on a wake, a change or a
// signal (callers re-check their condition).
void futex_wait(std::atomic<uint32_t>& w, uint32_t seen) {
  ::syscall(SYS_futex, futex_addr(w), FUTEX_WAIT_BITSET_PRIVATE, seen, nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake(std::atomic<uint32_t>& w, int count) {
  ::syscall(SYS_futex, futex_addr(w), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// How long a thread that is about to sleep polls first. A fork-join run of
// trivial tasks finishes in a few microseconds, far less than a futex sleep
// and wake across cores costs (tens of microseconds on a virtual machine whose
// idle CPUs halt), so a primary worker that just ran out of work, and a caller
// waiting for its batch, poll this long before they sleep. Short enough that
// an idle pool sleeps and burns no CPU.
constexpr std::chrono::microseconds kWorkerSpin{50};
constexpr std::chrono::microseconds kCallerSpin{50};
// How long a thread polls a held queue lock before it sleeps on it.
constexpr std::chrono::microseconds kLockSpin{20};
// Polls between yields of the CPU (a few microseconds): a poller must not
// starve a thread that shares its CPU (an unpinned caller beside a worker, a
// worker holding a task of the batch its caller waits for).
constexpr uint32_t kPollsPerYield = 256;

// Polls until done() or the budget runs out; true when done() held.
template <class Done>
bool spin_until(Done done, std::chrono::nanoseconds budget) {
  if (done()) return true;
  if (budget.count() <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + budget;
  for (uint32_t i = 1;; ++i) {
    cpu_relax();
    if (done()) return true;
    if (i % kPollsPerYield == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      sched_yield();
      if (done()) return true;
    }
  }
}

// A futex sequence word whose sleepers are counted, so that a wake with
// nobody asleep costs no system call. The sleeper counts itself before its
// futex wait and the waker bumps the word before it reads the count (both
// sequentially consistent): either the waker sees the sleeper and wakes it,
// or the sleeper's wait sees the bumped word and returns at once.
struct alignas(64) WakeWord {
  std::atomic<uint32_t> word{0};
  std::atomic<uint32_t> parked{0};

  uint32_t read() const { return word.load(std::memory_order_acquire); }

  // Returns once the word has moved from `seen` (or on a spurious wake or a
  // signal: callers re-check their condition), polling for `spin` first;
  // true when the move was seen while polling, false after a sleep.
  bool wait(uint32_t seen, std::chrono::nanoseconds spin) {
    if (spin_until([&] { return word.load(std::memory_order_acquire) != seen; }, spin)) return true;
    parked.fetch_add(1, std::memory_order_seq_cst);
    futex_wait(word, seen);
    parked.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  // Bumps the word, so that pollers and sleepers that read the old value
  // return, and wakes up to `count` sleepers.
  void bump_and_wake(int count) {
    word.fetch_add(1, std::memory_order_seq_cst);
    if (parked.load(std::memory_order_seq_cst) != 0) futex_wake(word, count);
  }
};

void raise_max(std::atomic<uint64_t>& peak, uint64_t v) {
  uint64_t cur = peak.load(std::memory_order_relaxed);
  while (v > cur && !peak.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// A futex mutex (0 free, 1 held, 2 held with waiters) that is poisoned when a
// thread unwinds while holding it.
class FutexMutex {
 public:
  void lock() {
    uint32_t c = 0;
    if (word_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    // Held only for a few instructions: poll before sleeping, also while
    // others sleep on it (taking a free word as 1 is sound then, since a
    // woken sleeper marks the word 2 again), so that a burst of workers
    // taking tasks at once does not turn into a queue of futex sleeps.
    {
      // Backing off between looks keeps a burst of contenders from all
      // retrying the same line at each release.
      const auto until = std::chrono::steady_clock::now() + kLockSpin;
      uint32_t backoff = 1;
      for (uint32_t i = 1;; ++i) {
        for (uint32_t k = 0; k < backoff; ++k) cpu_relax();
        c = word_.load(std::memory_order_relaxed);
        if (c == 0) {
          if (word_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
          if (backoff < kLockBackoffMax) backoff *= 2;
        }
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
    }
    if (c != 2) c = word_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      futex_wait(word_, 2);
      c = word_.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (word_.exchange(0, std::memory_order_release) == 2) futex_wake(word_, 1);
  }
  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void poison() { poisoned_.store(true, std::memory_order_relaxed); }

 private:
  static constexpr uint32_t kLockBackoffMax = 8;
  std::atomic<uint32_t> word_{0};
  std::atomic<bool> poisoned_{false};
};

class Held {
 public:
  explicit Held(FutexMutex& m) : m_(m), unwinding_(std::uncaught_exceptions()) { m_.lock(); }
  ~Held() {
    if (held_) release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void release() {
    if (std::uncaught_exceptions() > unwinding_) m_.poison();
    held_ = false;
    m_.unlock();
  }
  void retake() {
    m_.lock();
    held_ = true;
  }

 private:
  FutexMutex& m_;
  int unwinding_;
  bool held_ = true;
};

// ---- Batches and the queue ------------------------------------------------------------

struct TaskBatch {
  // References: the caller's, and the one its queued tasks share, which the
  // task that finishes last drops after it has told the caller (the others
  // never touch the batch after counting themselves done).
  explicit TaskBatch(uint64_t queued) : remaining(queued) {}
  alignas(64) std::atomic<uint64_t> remaining;
  std::atomic<uint64_t> refs{2};
  std::atomic<bool> panicked{false};
  FutexMutex mutex;
  bool done = false;  // guarded by mutex
  WakeWord wake_word;

  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

struct PoolTask {
  TaskBatch* batch = nullptr;
  Task task;
};

// A polling primary's hand-off slot. A caller that finds the queue empty
// gives a polling primary its task here, which the primary sees on a line of
// its own, rather than through the queue, which every worker would come to
// in turn. Opened by its primary (with or without lock), filled by a caller
// holding lock, emptied by its primary, closed by its primary holding lock.
struct alignas(64) Mailbox {
  enum : uint32_t { kIdle = 0, kPolling = 1, kGiven = 2 };
  std::atomic<uint32_t> state{kIdle};
  PoolTask task;
};

// FIFO ring buffer that doubles when full.
class TaskQueue {
 public:
  bool empty() const { return len_ == 0; }
  size_t size() const { return len_; }
  void push(PoolTask t) {
    if (len_ == buf_.size()) grow();
    buf_[(head_ + len_) % buf_.size()] = std::move(t);
    ++len_;
    seen_len_.store(len_, std::memory_order_seq_cst);
  }
  // Whether the queue is empty, read without the lock (sequentially
  // consistent with the length stores of push and pop).
  bool looks_empty() const { return seen_len_.load(std::memory_order_seq_cst) == 0; }
  PoolTask pop() {
    PoolTask t = std::move(buf_[head_]);
    head_ = (head_ + 1) % buf_.size();
    --len_;
    seen_len_.store(len_, std::memory_order_seq_cst);
    return t;
  }

 private:
  void grow() {
    std::vector<PoolTask> next(std::max<size_t>(64, buf_.size() * 2));
    for (size_t i = 0; i < len_; ++i) next[i] = std::move(buf_[(head_ + i) % buf_.size()]);
    buf_ = std::move(next);
    head_ = 0;
  }
  std::vector<PoolTask> buf_;
  size_t head_ = 0;
  size_t len_ = 0;
  alignas(64) std::atomic<size_t> seen_len_{0};  // len_, for readers without the lock
};

void report_task_failure(const char* what) {
  std::fprintf(stderr, "worker_pool: a pool task panicked: %s\n", what);
}

// Runs a task, catching its failure; true when it threw.
bool run_caught(Task& t) {
  bool failed = false;
  try {
    t();
  } catch (const std::exception& e) {
    report_task_failure(e.what());
    failed = true;
  } catch (...) {
    report_task_failure("a non-standard exception");
    failed = true;
  }
  t = Task();  // drop the captures while the caller still waits
  return failed;
}

void batch_done(TaskBatch* b) {
  if (b->remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  b->mutex.lock();
  b->done = true;
  b->wake_word.bump_and_wake(1);
  b->mutex.unlock();
  b->release();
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
        mail(new Mailbox[primary_count]) {}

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
  alignas(64) TaskQueue queue;  // guarded by lock
  // Primaries waiting for work, polling or asleep.
  alignas(64) std::atomic<uint64_t> sleeping_primaries{0};
  alignas(64) std::atomic<uint64_t> in_flight{0};
  std::atomic<uint64_t> in_flight_peak{0};
  std::atomic<uint64_t> inline_runs{0};
  std::atomic<uint64_t> pooled_runs{0};
  std::atomic<uint64_t> pooled_tasks{0};
  WakeWord primary_word;
  // Queued tasks no worker has claimed yet. A waiting primary comes to the
  // lock only with a claim, so that a few queued tasks bring a few workers
  // to the lock rather than all of them. Raised with each push; a worker
  // that pops without a claim takes one if any is left, and the count is
  // cleared when the queue runs empty. Offers plus claims on their way to
  // the lock are never fewer than the queued tasks, so no task waits for a
  // worker that is not coming.
  alignas(64) std::atomic<int64_t> offered{0};
  WakeWord idle_word;
  const std::unique_ptr<Mailbox[]> mail;  // one per primary

  bool claim_offer() {
    int64_t o = offered.load(std::memory_order_relaxed);
    while (o > 0) {
      if (offered.compare_exchange_weak(o, o - 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  void worker_main(uint64_t index);
  void run_scoped(Tasks tasks);
  void run_scoped_or_inline(Tasks tasks, uint64_t mode, uint64_t hint);

 private:
  void place_worker(uint64_t index);
  // For a primary counted in sleeping_primaries, its mailbox open, not
  // holding lock, that read `seen` from primary_word. Answers true with a
  // task a caller handed over (lock not held), or false holding lock, no
  // longer counted and the mailbox closed, to look at the queue.
  // `claimed` tells whether it came to the lock with a claim.
  bool await_work(Mailbox& box, uint32_t seen, Held& held, PoolTask& out, bool& claimed);
  // Holding lock: closes the mailbox; true with the task handed over
  // meanwhile, else the primary is taken off the count.
  bool close_mailbox(Mailbox& box, PoolTask& out);
  bool caller_keeps_a_task(uint64_t n, int cpu) const;
};

void WorkerPool::place_worker(uint64_t index) {
  if (index >= cpus.size()) {
    core_pin::count_pin_failure();
    return;
  }
  if (!core_pin::pin_thread_to(core_pin::host_pin_sys(), cpus[index])) return;
  if (index >= primary_width) {
    sched_param idle{};
    idle.sched_priority = 0;
    (void)sched_setscheduler(0, SCHED_IDLE, &idle);
  }
  core_pin::join_data_scan();
}

void WorkerPool::worker_main(uint64_t index) {
  pthread_setname_np(pthread_self(), "vuzariv-pool");
  place_worker(index);
  t_pool_worker = true;
  const bool primary = index < primary_count;
  Mailbox* box = primary ? &mail[index] : nullptr;

  Held held(lock);
  PoolTask t;
  bool handed = false;   // t was handed over by a caller; lock not held
  bool claimed = false;  // this worker came to the lock with a claim
  for (;;) {
    if (!handed) {
      if (lock.poisoned()) return;  // a thread failed holding the queue: this worker stops
      if (primary) {
        while (queue.empty()) {
          sleeping_primaries.fetch_add(1, std::memory_order_seq_cst);
          box->state.store(Mailbox::kPolling, std::memory_order_seq_cst);
          const uint32_t seen = primary_word.read();
          held.release();
          if (await_work(*box, seen, held, t, claimed)) {
            handed = true;
            break;
          }
          if (lock.poisoned()) return;
        }
      } else {
        // Idle workers sit on sibling hyperthreads: they sleep at once rather
        // than poll and slow the primary sharing their core.
        while (sleeping_primaries.load(std::memory_order_relaxed) != 0 || queue.empty()) {
          const uint32_t seen = idle_word.read();
          held.release();
          idle_word.wait(seen, std::chrono::nanoseconds::zero());
          held.retake();
          if (lock.poisoned()) return;
        }
      }
      if (!handed) {
        t = queue.pop();
        if (!claimed) (void)claim_offer();
        if (queue.empty()) offered.store(0, std::memory_order_relaxed);  // nothing left to claim
        const bool chain = !queue.empty() && sleeping_primaries.load(std::memory_order_relaxed) == 0;
        held.release();
        if (chain) idle_word.bump_and_wake(1);
      }
    }
    handed = false;
    claimed = false;

    if (run_caught(t.task)) t.batch->panicked.store(true, std::memory_order_release);
    batch_done(t.batch);
    t.batch = nullptr;

    if (!primary) {
      held.retake();
      continue;
    }
    // Most often the queue is empty now: wait for the next batch without first
    // coming to the lock, where every worker of the batch just run would queue
    // up behind the others (and behind the next caller). The count goes up and
    // the mailbox opens before the length is read, and a caller stores the
    // length before it reads the count (all sequentially consistent): either
    // this worker sees the new tasks, or the caller counts it and bumps
    // primary_word after this worker read it.
    sleeping_primaries.fetch_add(1, std::memory_order_seq_cst);
    box->state.store(Mailbox::kPolling, std::memory_order_seq_cst);
    const uint32_t seen = primary_word.read();
    if (!queue.looks_empty() && claim_offer()) {
      claimed = true;
      held.retake();
      handed = close_mailbox(*box, t);
      if (handed) held.release();
    } else {
      // Nothing queued, or all of it claimed by workers on their way.
      handed = await_work(*box, seen, held, t, claimed);
    }
  }
}

bool WorkerPool::close_mailbox(Mailbox& box, PoolTask& out) {
  if (box.state.load(std::memory_order_acquire) == Mailbox::kGiven) {
    out = std::move(box.task);
    box.state.store(Mailbox::kIdle, std::memory_order_relaxed);
    return true;  // the caller that handed it took this worker off the count
  }
  box.state.store(Mailbox::kIdle, std::memory_order_relaxed);
  sleeping_primaries.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

bool WorkerPool::await_work(Mailbox& box, uint32_t seen, Held& held, PoolTask& out, bool& claimed) {
  claimed = false;
  for (;;) {
    const bool moved = spin_until(
        [&] {
          return box.state.load(std::memory_order_acquire) == Mailbox::kGiven ||
                 primary_word.word.load(std::memory_order_acquire) != seen;
        },
        kWorkerSpin);
    if (box.state.load(std::memory_order_acquire) == Mailbox::kGiven) {
      out = std::move(box.task);
      box.state.store(Mailbox::kIdle, std::memory_order_relaxed);
      return true;
    }
    // A bump releases every polling primary at once; only those that claim
    // one of the offered tasks come to the queue, the others go on waiting.
    if (moved) {
      if (!claim_offer()) {
        seen = primary_word.read();
        continue;
      }
      claimed = true;
    }
    held.retake();
    if (close_mailbox(box, out)) {
      held.release();
      return true;
    }
    if (moved || !queue.empty() || lock.poisoned()) return false;
    // Nothing came for a while: sleep until a caller bumps the word. Still
    // counted as waiting, so the next caller wakes this worker.
    sleeping_primaries.fetch_add(1, std::memory_order_relaxed);
    const uint32_t now = primary_word.read();
    held.release();
    primary_word.wait(now, std::chrono::nanoseconds::zero());
    held.retake();
    sleeping_primaries.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
}

bool WorkerPool::caller_keeps_a_task(uint64_t n, int cpu) const {
  if (cpu < 0 || n > primary_count) return true;
  return !std::binary_search(service.begin(), service.end(), static_cast<uint64_t>(cpu));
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

  Task kept;
  const int cpu = sched_getcpu();
  if (caller_keeps_a_task(n, cpu)) {
    kept = std::move(tasks.back());
    tasks.pop_back();
  }
  const uint64_t q = tasks.size();
  auto* batch = new TaskBatch(q);

  uint64_t sleeping = 0;
  uint64_t handed = 0;
  {
    Held held(lock);
    if (lock.poisoned()) {
      held.release();
      delete batch;
      core_pin::panic("worker_pool: the task queue lock is poisoned");
    }
    // With nothing older queued, the first tasks go straight to polling
    // primaries, except the one pinned to the caller's own CPU, which would
    // have to wait for the caller to leave it; the rest are queued.
    if (queue.empty()) {
      for (uint64_t i = 0; i < primary_count && handed < q; ++i) {
        if (cpu >= 0 && i < cpus.size() && cpus[i] == static_cast<uint64_t>(cpu)) continue;
        Mailbox& box = mail[i];
        if (box.state.load(std::memory_order_seq_cst) != Mailbox::kPolling) continue;
        box.task = PoolTask{batch, std::move(tasks[handed])};
        box.state.store(Mailbox::kGiven, std::memory_order_release);
        ++handed;
      }
      if (handed > 0) sleeping_primaries.fetch_sub(handed, std::memory_order_seq_cst);
    }
    for (uint64_t i = handed; i < q; ++i) queue.push(PoolTask{batch, std::move(tasks[i])});
    sleeping = sleeping_primaries.load(std::memory_order_seq_cst);
    offered.fetch_add(static_cast<int64_t>(q - handed), std::memory_order_relaxed);
  }
  tasks.clear();
  const uint64_t queued = q - handed;

  // One bump releases every polling primary; one wake call reaches those
  // asleep (none when all poll).
  const uint64_t p = primary_count;
  if (const uint64_t w = std::min(queued, sleeping); w > 0) {
    primary_word.bump_and_wake(4 * w > p ? INT_MAX : static_cast<int>(w));
  }
  if (queued > sleeping && workers > p) {
    const uint64_t v = queued - sleeping;
    idle_word.bump_and_wake(4 * v > workers - p ? INT_MAX : static_cast<int>(v));
  }

  if (kept && run_caught(kept)) batch->panicked.store(true, std::memory_order_release);

  const auto finished = [batch] { return batch->remaining.load(std::memory_order_acquire) == 0; };
  if (!spin_until(finished, kCallerSpin)) {
    batch->mutex.lock();
    while (!batch->done) {
      const uint32_t seen = batch->wake_word.read();
      batch->mutex.unlock();
      batch->wake_word.wait(seen, std::chrono::nanoseconds::zero());
      batch->mutex.lock();
    }
    batch->mutex.unlock();
  }
  const bool panicked = batch->panicked.load(std::memory_order_acquire);
  batch->release();
  if (panicked) throw TaskPanicked();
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
void PoolHandle::run_scoped_or_inline(Tasks tasks, uint64_t mode, uint64_t hint) const {
  pool_->run_scoped_or_inline(std::move(tasks), mode, hint);
}
uint64_t PoolHandle::workers() const { return pool_->workers; }
uint64_t PoolHandle::primaries() const { return pool_->primary_count; }
uint64_t PoolHandle::sleeping_primaries() const { return pool_->sleeping_primaries.load(std::memory_order_relaxed); }
std::array<uint64_t, 5> PoolHandle::extra_values() const {
  return {pool_->inline_runs.load(), pool_->pooled_runs.load(), pool_->in_flight.load(), pool_->in_flight_peak.load(),
          pool_->pooled_tasks.load()};
}

// ---- Sizing and the process pool ---------------------------------------------------------

PoolSize pool_size_of(const core_pin::MachineInfo& m, uint64_t engine_cpu_count, uint64_t vm_cpus) {
  PoolSize s;
  s.quota_limited = m.quota ? 1 : 0;
  s.quota = m.quota.value_or(0);
  s.online = m.online;
  s.engine_cpus = std::max<uint64_t>(1, engine_cpu_count);
  s.vm_cpus = std::max<uint64_t>(1, vm_cpus);
  s.width = m.quota ? std::max<uint64_t>(1, std::min(*m.quota, s.engine_cpus)) : s.engine_cpus;
  s.cgroup_version = m.cgroup_version;
  return s;
}

namespace {
uint64_t vm_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(getpid(), sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint64_t>(n);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint64_t>(online) : 1;
}
}  // namespace

const Checked<PoolSize>& pool_size_checked() {
  static const Checked<PoolSize> cell = []() -> Checked<PoolSize> {
    const auto& m = core_pin::machine_info_checked();
    if (!m.is_ok()) return Checked<PoolSize>::refused(m.refusal());
    const auto& cpus = core_pin::engine_cpu_list_checked();
    if (!cpus.is_ok()) return Checked<PoolSize>::refused(cpus.refusal());
    return Checked<PoolSize>::ok(pool_size_of(m.value(), cpus.value().size(), vm_cpu_count()));
  }();
  return cell;
}

const PoolSize& pool_size_once() {
  const auto& c = pool_size_checked();
  if (!c.is_ok()) core_pin::panic(c.refusal());
  return c.value();
}

const Checked<uint64_t>& primary_width_checked() {
  static const Checked<uint64_t> cell = []() -> Checked<uint64_t> {
    const auto& p = core_pin::cpu_partition_checked();
    if (!p.is_ok()) return Checked<uint64_t>::refused(p.refusal());
    return Checked<uint64_t>::ok(std::max<uint64_t>(1, p.value().primaries.size()));
  }();
  return cell;
}

uint64_t primary_width() {
  const auto& c = primary_width_checked();
  if (!c.is_ok()) core_pin::panic(c.refusal());
  return c.value();
}

namespace {

// The process pool once started; read by the counter report, which must not
// start it.
std::atomic<const PoolHandle*> g_started{nullptr};

const Checked<PoolHandle>& process_pool_checked() {
  static const Checked<PoolHandle> cell = []() -> Checked<PoolHandle> {
    const auto& size = pool_size_checked();
    if (!size.is_ok()) return Checked<PoolHandle>::refused(size.refusal());
    PoolConfig c;
    c.workers = std::max<uint64_t>(1, size.value().width);
    c.primary_width = primary_width();
    c.cpus = core_pin::engine_cpu_list();
    c.service = core_pin::cpu_partition().service;
    return PoolHandle::start(std::move(c));
  }();
  static const bool published = [] {
    if (!cell.is_ok()) return false;
    g_started.store(&cell.value(), std::memory_order_release);
    static const PoolCounterSource source{pool_extra_values};
    set_pool_counter_source(&source);
    return true;
  }();
  (void)published;
  return cell;
}

// The process pool, or nullptr when it cannot start; the refusal goes to
// standard error once.
const PoolHandle* process_pool_for_c() {
  const auto& p = process_pool_checked();
  if (p.is_ok()) return &p.value();
  static std::once_flag told;
  std::call_once(told, [&p] { std::fprintf(stderr, "engine_pool_run_c: %s\n", p.refusal().c_str()); });
  return nullptr;
}

const PoolHandle& process_pool() {
  const auto& p = process_pool_checked();
  if (!p.is_ok()) core_pin::panic(p.refusal());
  return p.value();
}

}  // namespace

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
  if (!c.is_ok()) core_pin::panic(c.refusal());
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

}  // namespace orvane_engine::worker_pool

// ---- The C entry ---------------------------------------------------------------------------

using orvane_engine::worker_pool::Task;
using orvane_engine::worker_pool::Tasks;

extern "C" void engine_pool_run_c(void* ctx, uint64_t n, void (*trampoline)(void* ctx, uint64_t index)) {
  if (n == 0) return;
  try {
    const auto* pool = orvane_engine::worker_pool::process_pool_for_c();
    if (pool == nullptr) {
      // The pool cannot start (its refusal went to standard error): every
      // index still runs once, on the caller.
      for (uint64_t i = 0; i < n; ++i) trampoline(ctx, i);
      return;
    }
    if (n == 1 || orvane_engine::worker_pool::on_pool_worker()) {
      // What run_scoped would do with the boxed tasks, without boxing them.
      for (uint64_t i = 0; i < n; ++i) trampoline(ctx, i);
      return;
    }
    Tasks tasks;
    tasks.reserve(n);
    for (uint64_t i = 0; i < n; ++i) tasks.emplace_back([ctx, trampoline, i] { trampoline(ctx, i); });
    pool->run_scoped(std::move(tasks));
  } catch (const std::exception& e) {
    // Nothing can cross back into C: the caller would take unwritten output
    // for a finished run.
    std::fprintf(stderr, "engine_pool_run_c: %s; aborting, a failure cannot cross the C entry\n", e.what());
    std::abort();
  }
}

extern "C" uint64_t engine_pool_query_c(uint32_t kind) {
  const auto& size = orvane_engine::worker_pool::pool_size_checked();
  const auto& primaries = orvane_engine::worker_pool::primary_width_checked();
  // A refused size leaves one worker's width: the run entry then runs on the caller.
  if (!size.is_ok() || !primaries.is_ok()) return 1;
  const uint64_t width = std::max<uint64_t>(1, size.value().width);
  if (kind == 1) return std::max<uint64_t>(1, std::min(primaries.value(), width));
  return width;
}
