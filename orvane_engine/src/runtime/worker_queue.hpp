// The work of the pool: the task a caller hands over, the batch that holds
// one run's tasks until workers have claimed and run them, and the FIFO of
// batches that still have tasks nobody has claimed.
//
// A batch's tasks are claimed one at a time without any lock: the batch is
// cut into one range per claimer, as a static schedule would cut it (every
// worker but the one on the caller's CPU, and the caller in its place), and
// each claimer moves the claim index of its own range, the same range run
// after run. One whose range is dry counts the tasks it finished and goes
// straight on to take over the back half of a range whose claimer has not
// started it, or has not moved between two looks, putting it in its own
// range where others may take from it again. Tasks left in a range whose
// worker is late, absent or busy in a long task so spread over the free
// claimers (the balance of a dynamic schedule), while short tasks stay with
// the claimer whose cache holds their data and the claims of a wide batch
// stay on lines of their own. A worker takes the queue lock only to join a
// batch it was not offered.
// Neither the queue nor a batch allocates once the batch is made, so nothing
// between queueing a batch and its last task can fail for memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/futex.hpp"

namespace orvane_engine::runtime {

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
    void (*destroy)(void* self) noexcept;  // none when there is nothing to destroy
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
      std::is_trivially_destructible_v<D> ? nullptr : +[](void* p) noexcept { as<D>(p)->~D(); },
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
    // A batch drops many small tasks at once: most capture references and
    // indices only, and cost no call.
    if (ops->destroy != nullptr) ops->destroy(buf_);
  }

  alignas(void*) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};

using Tasks = std::vector<Task>;

// A batch's tasks cut into contiguous ranges, one per thread that may claim
// at once, each on a line of its own: the next task to claim in the high
// half, the range's end in the low half.
struct alignas(64) TaskRange {
  std::atomic<uint64_t> span{0};
};

// Where a claimer takes its next task: its home range (none when the batch
// has fewer ranges than claimers and this one came last), tasks it took
// over but could not put there, and how far its walk over the other ranges
// has come.
struct ClaimCursor {
  uint64_t home = 0;
  bool homed = true;
  uint64_t kept_next = 0;  // [kept_next, kept_end): taken over, not yet run
  uint64_t kept_end = 0;
  // Looks at other ranges so far: the first walk, then into the current
  // later one (counted from one walk on).
  uint64_t walked = 0;
  // Of the first kNoted other ranges (one further on is taken over at first
  // sight), those whose claimer was at work at the last look, and where it
  // stood then.
  static constexpr uint64_t kNoted = 64;
  uint64_t busy = 0;
  uint32_t noted[kNoted];
};

class BatchSpares;

// One run's queued tasks, shared by reference count between the caller and
// the workers that joined it. Batches are kept for the next run when the
// last reference goes (BatchSpares), so that a run allocates nothing once
// the pool has run a few.
//
// Thread-safety: prepare() writes the tasks, the count and the ranges'
// bounds before the batch is queued; they are read-only after, except that
// the thread that claimed task i runs it. The links are guarded by the
// pool's queue lock; the rest are atomics or guarded by `mutex`.
struct TaskBatch {
  using IndexFn = void (*)(void* ctx, uint64_t index);

  // Ranges for `workers` pool workers and a caller claiming at once; goes
  // back to `spares` when the last reference is dropped.
  TaskBatch(uint64_t workers, BatchSpares* spares);
  TaskBatch(const TaskBatch&) = delete;
  TaskBatch& operator=(const TaskBatch&) = delete;

  // Sets the batch up for a run, holding the caller's reference: the
  // caller's boxed tasks (which stay the caller's, and must outlive the
  // run: the caller drops them after the last has finished), or else
  // fn(ctx, i) for i below n. At most 2^32 - 1 tasks. `mate` is the worker
  // pinned to the caller's CPU, or `workers` when none is: the caller
  // claims in its place.
  void prepare(Tasks* boxed, IndexFn fn, void* ctx, uint64_t n, uint64_t mate);

  Tasks* tasks = nullptr;   // the boxed tasks, or none
  IndexFn indexed = nullptr;  // else task i is indexed(ctx, i)
  void* ctx = nullptr;
  uint64_t count = 0;
  uint64_t range_count = 1;
  uint64_t mate = 0;
  std::chrono::steady_clock::time_point started;  // when prepare() ran
  const uint64_t workers;
  const uint64_t range_capacity;  // workers + 1
  const std::unique_ptr<TaskRange[]> ranges;
  BatchSpares* const spares;
  TaskBatch* prev = nullptr;  // queue links (and the spares' list), guarded by their lock
  TaskBatch* next = nullptr;

  // Set by the first claimer that found every range dry.
  alignas(64) std::atomic<bool> exhausted{false};
  // Tasks not yet finished, and the references.
  alignas(64) std::atomic<uint64_t> remaining{0};
  std::atomic<uint64_t> refs{0};
  std::atomic<bool> panicked{false};
  base::FutexMutex mutex;
  bool done = false;  // guarded by mutex
  base::WakeWord wake_word;

  // Whether some task may still be unclaimed (a hint: another thread may
  // claim it first, and a batch claimed out counts as open until a claimer
  // has found so).
  bool open() const { return !exhausted.load(std::memory_order_relaxed); }
  // The claim slot of pool worker `w`, and of the caller. Slots are cut as
  // a static schedule would cut its threads, one range each in slot order,
  // so that a worker claims the same tasks run after run (their data stays
  // in its cache) and none is kept for the worker that shares the caller's
  // CPU: the caller claims there, and that worker, if it comes at all,
  // shares the caller's range.
  uint64_t worker_slot(uint64_t w) const {
    if (mate >= workers || w < mate) return w;
    return w == mate ? workers - 1 : w - 1;
  }
  uint64_t caller_slot() const { return mate >= workers ? workers : workers - 1; }
  // A cursor for the claimer in `slot`: the range of that number, or none
  // (a slot past the ranges only takes over the tasks of others).
  ClaimCursor cursor(uint64_t slot) const {
    ClaimCursor c;
    c.home = slot % range_count;
    c.homed = slot < range_count;
    return c;
  }
  // Runs claimed task i, catching its failure (whose text goes to standard
  // error); true when it threw.
  bool run_task(uint64_t i);
  // Claims the next task the cursor holds (taken over earlier, or in its
  // home range): its index, or `count` when it holds none.
  uint64_t claim_home(ClaimCursor& c);
  // Takes over tasks of another range: the index of one to run now (the
  // rest go to the cursor), or `count` when no range held one as this
  // claimer looked (every task is then claimed, or in the range of a
  // claimer that will run it) or the batch was found claimed out. `last`
  // tells whether this claimer was the first to find the batch so.
  uint64_t steal(ClaimCursor& c, bool& last);
  // Counts `n` tasks finished; true for the thread that finished the last,
  // which then marks the batch claimed out and tells the waiting caller
  // (tell_finished).
  bool finished(uint64_t n);
  void tell_finished();
  // For the caller: returns once every task has finished, sleeping until
  // the thread that finished the last tells it.
  void wait_finished();

  void retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  void release();
};

// Batches no run holds, for the next runs.
//
// Thread-safety: any thread may take and put.
class BatchSpares {
 public:
  explicit BatchSpares(uint64_t workers) : workers_(workers) {}
  ~BatchSpares();
  BatchSpares(const BatchSpares&) = delete;
  BatchSpares& operator=(const BatchSpares&) = delete;

  // A kept batch, or a new one (which may fail for memory).
  TaskBatch* take();
  void put(TaskBatch* b) noexcept;

 private:
  base::FutexMutex lock_;
  TaskBatch* kept_ = nullptr;  // guarded by lock_, linked through next
  const uint64_t workers_;
};

// A batch a worker has joined, and which worker it is (so which range it
// claims from first). A batch joined through the queue lock is held by a
// reference; one joined through the offer by the worker's guard slot (see
// BatchQueue).
struct Joined {
  TaskBatch* batch = nullptr;
  uint64_t worker = 0;
  std::atomic<TaskBatch*>* guard = nullptr;
  explicit operator bool() const { return batch != nullptr; }
};

// The FIFO of queued batches, oldest first, and the one batch offered to
// every polling worker at once.
//
// The offer is how a batch reaches the workers without the lock and without
// a write to any shared line: a worker names the offered batch in a guard
// slot of its own, then checks that it is still offered (both sequentially
// consistent). A caller withdraws its batch before it looks at the guard
// slots and waits until none names the batch: either the worker's check saw
// the withdrawal, or the caller sees the guard. A guard set for a batch that
// was since withdrawn and offered again for a new run joins the new run,
// which is sound: it is offered. A worker that was busy when the batch came
// joins it all the same, as long as it is offered.
//
// REQUIRES: the pool's queue lock held, except for open_count(),
// join_offered(), withdraw(), steal() and close().
class BatchQueue {
 public:
  void push(TaskBatch* b);
  void remove(TaskBatch* b);
  // The oldest batch with a task left to claim, or nullptr.
  TaskBatch* first_open() const;
  // Offers a queued batch to every worker; false when another batch is
  // offered now.
  bool offer(TaskBatch* b);
  // Joins the offered batch, naming it in `guard` (empty until then); nothing
  // when no batch is offered.
  Joined join_offered(std::atomic<TaskBatch*>& guard, uint64_t worker);
  // Stops offering `b` (if it is offered).
  void withdraw(TaskBatch& b);
  // Takes over a task of another range of `b` (a joined batch, any lock or
  // none), as TaskBatch::steal; the first claimer to find the batch claimed
  // out closes it.
  uint64_t steal(TaskBatch& b, ClaimCursor& c);
  // Marks `b` claimed out, once: it leaves the count of open batches and its
  // offer is withdrawn.
  void close(TaskBatch& b);
  // Queued batches with unclaimed tasks, read without the lock (sequentially
  // consistent with push and the last claims): 0 may be trusted by a thread
  // that counted itself as waiting first, anything else is a hint.
  uint64_t open_count() const { return open_.load(std::memory_order_seq_cst); }

 private:
  TaskBatch* head_ = nullptr;
  TaskBatch* tail_ = nullptr;
  alignas(64) std::atomic<uint64_t> open_{0};
  alignas(64) std::atomic<TaskBatch*> offer_{nullptr};
};

// A worker's guard slot, on a line of its own, the batch it works in (joined
// either way), and whether it is about to sleep or asleep on the primaries'
// word.
struct alignas(64) Guard {
  std::atomic<TaskBatch*> batch{nullptr};
  std::atomic<TaskBatch*> working{nullptr};
  std::atomic<bool> asleep{false};
};

// Runs a task, catching its failure (whose text goes to standard error);
// true when it threw. The task is emptied either way, so its captures are
// gone before anyone is told it finished.
bool run_caught(Task& t);

}  // namespace orvane_engine::runtime
