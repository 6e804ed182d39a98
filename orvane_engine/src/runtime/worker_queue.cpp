#include "orvane_engine/src/runtime/worker_queue.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace orvane_engine::runtime {

namespace {

// Boxed tasks ahead of the one running whose memory is fetched meanwhile.
constexpr uint64_t kPrefetchTasks = 4;

void report_task_failure(const char* what) {
  std::fprintf(stderr, "worker_pool: a pool task panicked: %s\n", what);
}

template <class F>
bool call_caught(F&& f) {
  try {
    f();
    return false;
  } catch (const std::exception& e) {
    report_task_failure(e.what());
  } catch (...) {
    report_task_failure("a non-standard exception");
  }
  return true;
}

}  // namespace

bool run_caught(Task& t) {
  const bool failed = call_caught(t);
  t = Task();  // drop the captures while the caller still waits
  return failed;
}

bool TaskBatch::run_task(uint64_t i) {
  if (indexed == nullptr) {
    // The caller has just written the tasks, so each one is a miss here, and
    // running it waits on that miss: ask for the next few while this runs.
    for (uint64_t k = i + 1; k < std::min(count, i + 1 + kPrefetchTasks); ++k) {
      const char* t = reinterpret_cast<const char*>(&(*tasks)[k]);
      __builtin_prefetch(t);
      __builtin_prefetch(t + sizeof(Task) - 1);
    }
    // Only run: the tasks stay the caller's, which drops them (and their
    // captures) before it returns; a write here would pull each task's line
    // over from the caller's cache before the next claim.
    return call_caught((*tasks)[i]);
  }
  return call_caught([this, i] { indexed(ctx, i); });
}

namespace {

constexpr uint64_t span_of(uint64_t next, uint64_t end) { return next << 32 | end; }
constexpr uint64_t next_of(uint64_t span) { return span >> 32; }
constexpr uint64_t end_of(uint64_t span) { return span & 0xffffffffu; }

}  // namespace

TaskBatch::TaskBatch(uint64_t w, BatchSpares* s)
    : workers(std::max<uint64_t>(1, w)), range_capacity(workers + 1), ranges(new TaskRange[range_capacity]), spares(s) {}

void TaskBatch::prepare(Tasks* boxed, IndexFn fn, void* c, uint64_t n, uint64_t m) {
  tasks = boxed;
  indexed = fn;
  ctx = c;
  count = fn != nullptr ? n : boxed->size();
  mate = std::min(m, workers);
  started = std::chrono::steady_clock::now();
  // One range per claimer: every worker but the caller's CPU mate, and the caller.
  range_count = std::max<uint64_t>(1, std::min(count, caller_slot() + 1));
  prev = next = nullptr;
  exhausted.store(false, std::memory_order_relaxed);
  remaining.store(count, std::memory_order_relaxed);
  refs.store(1, std::memory_order_relaxed);
  panicked.store(false, std::memory_order_relaxed);
  done = false;
  // As a static schedule would cut it: range r holds [r * n / R, (r + 1) * n / R).
  for (uint64_t r = 0; r < range_count; ++r) {
    ranges[r].span.store(span_of(r * count / range_count, (r + 1) * count / range_count), std::memory_order_relaxed);
  }
}

void TaskBatch::release() {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (spares != nullptr) {
    spares->put(this);
  } else {
    delete this;
  }
}

BatchSpares::~BatchSpares() {
  while (kept_ != nullptr) delete std::exchange(kept_, kept_->next);
}

TaskBatch* BatchSpares::take() {
  {
    base::Held held(lock_);
    if (kept_ != nullptr) return std::exchange(kept_, kept_->next);
  }
  return new TaskBatch(workers_, this);
}

void BatchSpares::put(TaskBatch* b) noexcept {
  // Whatever the batch pointed at is the finished run's: forget it.
  b->tasks = nullptr;
  b->ctx = nullptr;
  base::Held held(lock_);
  b->next = kept_;
  kept_ = b;
}

uint64_t TaskBatch::claim_home(ClaimCursor& c) {
  if (c.kept_next < c.kept_end) return c.kept_next++;
  if (!c.homed) return count;
  std::atomic<uint64_t>& home = ranges[c.home].span;
  for (uint64_t s = home.load(std::memory_order_relaxed); next_of(s) < end_of(s);) {
    if (home.compare_exchange_weak(s, s + span_of(1, 0), std::memory_order_relaxed)) return next_of(s);
  }
  return count;
}

uint64_t TaskBatch::steal(ClaimCursor& c, bool& last) {
  last = false;
  std::atomic<uint64_t>& home = ranges[c.home].span;
  // Takes over the back half of another range that is not dry (the last
  // task of one whose claimer is about to take it stays): at first sight
  // when its claimer has not claimed from it yet (it is late, absent or
  // busy elsewhere), else only when the claimer has not moved between one
  // walk over the ranges and the next. A claimer that moved is at
  // work and claims its range out itself, so short tasks stay with the
  // claimer whose cache holds their data, while a claimer stuck in a long
  // task shares its range with the free ones. Walks after the first look
  // only at the ranges left to a claimer at work, until every one is dry;
  // a walk resumes after a take-over rather than begin again, and leaves a
  // range only once it is dry or its claimer moved: tasks put back into a
  // range since are its claimer's, which runs them. A batch found claimed out, before or during
  // a walk, stays so: a late claimer leaves at once rather than read every
  // other claimer's line.
  const uint64_t first = c.homed ? 1 : 0;
  const uint64_t others = range_count - first;
  for (;; ++c.walked) {
    if (c.walked == 2 * others) {
      if (c.busy == 0) break;
      c.walked = others;  // once more over the ranges still at work
    }
    if (exhausted.load(std::memory_order_relaxed)) return count;
    const uint64_t k = c.walked % others;
    const bool second = c.walked >= others;
    const bool noted = k < ClaimCursor::kNoted;
    if (c.walked % others == 0) {
      // Ask for every line of the walk at once: they sit in the caches of
      // other claimers, and one miss after another would cost a walk as
      // many misses.
      for (uint64_t j = 0; j < others; ++j) {
        if (!second || (j < ClaimCursor::kNoted && (c.busy >> j & 1) != 0)) {
          __builtin_prefetch(&ranges[(c.home + first + j) % range_count]);
        }
      }
    }
    if (second && noted && (c.busy >> k & 1) == 0) continue;
    const uint64_t r = (c.home + first + k) % range_count;
    std::atomic<uint64_t>& span = ranges[r].span;
    uint64_t s = span.load(std::memory_order_relaxed);
    if (!second && noted && next_of(s) < end_of(s) && next_of(s) != r * count / range_count) {
      // Its claimer is at work: look again on the second walk.
      c.noted[k] = static_cast<uint32_t>(next_of(s));
      c.busy |= uint64_t{1} << k;
      continue;
    }
    while (next_of(s) < end_of(s) && (!second || !noted || next_of(s) == c.noted[k])) {
      const uint64_t left = end_of(s) - next_of(s);
      const uint64_t from = end_of(s) - (left + 1) / 2;
      if (!span.compare_exchange_weak(s, span_of(next_of(s), from), std::memory_order_relaxed)) continue;
      // Run the first now; the rest go home, open to others, unless home was
      // filled meanwhile by a claimer sharing it (or there is none). The
      // walk stays on this range: its front half may have no claimer.
      if (from + 1 < end_of(s)) {
        uint64_t h = c.homed ? home.load(std::memory_order_relaxed) : 0;
        if (!c.homed || next_of(h) < end_of(h) ||
            !home.compare_exchange_strong(h, span_of(from + 1, end_of(s)), std::memory_order_relaxed)) {
          c.kept_next = from + 1;
          c.kept_end = end_of(s);
        }
      }
      return from;
    }
    if (second && noted) {
      // Dry, or its claimer moved: look again on the next walk while it is
      // not dry, so that tasks longer than a walk still spread.
      if (next_of(s) < end_of(s)) {
        c.noted[k] = static_cast<uint32_t>(next_of(s));
      } else {
        c.busy &= ~(uint64_t{1} << k);
      }
    }
  }
  // Most claimers see the flag set and leave it alone.
  last = !exhausted.load(std::memory_order_relaxed) && !exhausted.exchange(true, std::memory_order_relaxed);
  return count;
}

bool TaskBatch::finished(uint64_t n) {
  return n != 0 && remaining.fetch_sub(n, std::memory_order_acq_rel) == n;
}

void TaskBatch::tell_finished() {
  mutex.lock();
  done = true;
  wake_word.bump_and_wake(1);
  mutex.unlock();
}

void TaskBatch::wait_finished() {
  mutex.lock();
  while (!done) {
    const uint32_t seen = wake_word.read();
    mutex.unlock();
    wake_word.wait(seen, std::chrono::nanoseconds::zero());
    mutex.lock();
  }
  mutex.unlock();
}

void BatchQueue::push(TaskBatch* b) {
  b->prev = tail_;
  b->next = nullptr;
  (tail_ != nullptr ? tail_->next : head_) = b;
  tail_ = b;
  open_.fetch_add(1, std::memory_order_seq_cst);
}

void BatchQueue::remove(TaskBatch* b) {
  (b->prev != nullptr ? b->prev->next : head_) = b->next;
  (b->next != nullptr ? b->next->prev : tail_) = b->prev;
  b->prev = b->next = nullptr;
}

TaskBatch* BatchQueue::first_open() const {
  for (TaskBatch* b = head_; b != nullptr; b = b->next) {
    if (b->open()) return b;
  }
  return nullptr;
}

bool BatchQueue::offer(TaskBatch* b) {
  if (offer_.load(std::memory_order_relaxed) != nullptr) return false;
  offer_.store(b, std::memory_order_seq_cst);
  return true;
}

Joined BatchQueue::join_offered(std::atomic<TaskBatch*>& guard, uint64_t worker) {
  TaskBatch* b = offer_.load(std::memory_order_acquire);
  if (b == nullptr) return {};
  guard.store(b, std::memory_order_seq_cst);
  if (offer_.load(std::memory_order_seq_cst) != b) {
    guard.store(nullptr, std::memory_order_release);
    return {};
  }
  return {b, worker, &guard};
}

void BatchQueue::withdraw(TaskBatch& b) {
  TaskBatch* expected = &b;
  offer_.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
}

uint64_t BatchQueue::steal(TaskBatch& b, ClaimCursor& c) {
  bool last = false;
  const uint64_t i = b.steal(c, last);
  if (last) {
    open_.fetch_sub(1, std::memory_order_seq_cst);
    withdraw(b);
  }
  return i;
}

void BatchQueue::close(TaskBatch& b) {
  if (b.exhausted.load(std::memory_order_relaxed) || b.exhausted.exchange(true, std::memory_order_relaxed)) return;
  open_.fetch_sub(1, std::memory_order_seq_cst);
  withdraw(b);
}

}  // namespace orvane_engine::runtime
