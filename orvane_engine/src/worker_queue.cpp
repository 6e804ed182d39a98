/*
 * Shares out the indices of a task batch among several threads and lets the caller wait until they
 * have all finished. A batch is prepared into ranges, claimers take one index at a time, and the
 * finished indices are counted off until none remain. Threads find a batch through a linked list
 * or through one atomic offer word. References keep the batch alive until its last holder releases
 * it; then it goes to the spares for reuse, or is deleted if it has none.
 */
#include "orvane_engine/src/worker_queue.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

namespace orvane_engine::worker_pool {

namespace {

void report_task_failure(const char* what) {
  std::fprintf(stderr, "worker_pool: a pool task panicked: %s\n", what);
}

// Answers true when the call threw, after reporting it, so no exception unwinds into the thread
// running the task.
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
  if (indexed == nullptr) return run_caught((*tasks)[i]);
  return call_caught([this, i] { indexed(ctx, i); });
}

namespace {

// A range is one word, next index above and end below, so a single compare-exchange can claim an
// index. Both must fit in 32 bits.
constexpr uint64_t span_of(uint64_t next, uint64_t end) { return next << 32 | end; }
constexpr uint64_t next_of(uint64_t span) { return span >> 32; }
constexpr uint64_t end_of(uint64_t span) { return span & 0xffffffffu; }

}  // namespace

TaskBatch::TaskBatch(uint64_t claimers, BatchSpares* s)
    : range_capacity(std::max<uint64_t>(1, claimers)), ranges(new TaskRange[range_capacity]), spares(s) {}

void TaskBatch::prepare(Tasks* boxed, IndexFn fn, void* c, uint64_t n) {
  tasks = boxed;
  indexed = fn;
  ctx = c;
  count = fn != nullptr ? n : boxed->size();
  range_count = std::max<uint64_t>(1, std::min(count, range_capacity));
  prev = next = nullptr;
  next_home = 0;
  exhausted.store(false, std::memory_order_relaxed);
  remaining.store(count, std::memory_order_relaxed);
  refs.store(1, std::memory_order_relaxed);
  panicked.store(false, std::memory_order_relaxed);
  done = false;
  // As a static schedule would cut it: range r holds [r * n / R, (r + 1) * n / R).
  for (uint64_t r = 0; r < range_count; ++r) {
    // With 10 tasks and 4 ranges the cuts are [0, 2), [2, 5), [5, 7) and [7, 10).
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
  // Allocated with the lock already released; the new batch joins the spares when its last
  // reference goes.
  return new TaskBatch(claimers_, this);
}

void BatchSpares::put(TaskBatch* b) noexcept {
  // Whatever the batch pointed at is the finished run's: forget it.
  b->tasks = nullptr;
  b->ctx = nullptr;
  base::Held held(lock_);
  b->next = kept_;
  kept_ = b;
}

// Answers an index, or count once every range is dry. The cursor wraps round: with 4 ranges, one
// starting at 2 tries 2, 3, 0, 1.
uint64_t TaskBatch::claim(ClaimCursor& c, bool& last) {
  last = false;
  while (c.passed < range_count) {
    std::atomic<uint64_t>& span = ranges[c.at].span;
    uint64_t s = span.load(std::memory_order_relaxed);
    while (next_of(s) < end_of(s)) {
      // A failed exchange reloads s, so the loop tests the range afresh.
      if (span.compare_exchange_weak(s, s + span_of(1, 0), std::memory_order_relaxed)) return next_of(s);
    }
    // Dry, and it stays dry: move on to the next range.
    c.at = c.at + 1 == range_count ? 0 : c.at + 1;
    ++c.passed;
  }
  // Most claimers see the flag set and leave it alone.
  last = !exhausted.load(std::memory_order_relaxed) && !exhausted.exchange(true, std::memory_order_relaxed);
  return count;
}

// Only the call that brings remaining to zero wakes the waiter. Tasks must have run before they
// are counted here, since a waiter that reads zero relies on their writes.
void TaskBatch::finished(uint64_t n) {
  if (n == 0 || remaining.fetch_sub(n, std::memory_order_acq_rel) != n) return;
  mutex.lock();
  done = true;
  wake_word.bump_and_wake(1);
  mutex.unlock();
}

void TaskBatch::wait_finished(std::chrono::nanoseconds spin) {
  const auto finished = [this] { return remaining.load(std::memory_order_acquire) == 0; };
  // The caller can return here while the finisher is still about to take the mutex, so the
  // finisher needs its own reference.
  if (base::spin_until(finished, spin)) return;
  mutex.lock();
  while (!done) {
    // Read under the mutex, so a bump after the unlock makes the word differ from seen and the
    // wake is not lost.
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

// Leaves open_ alone: claim lowers it when the batch runs dry. Like push, this takes no lock, so
// callers must serialise list changes.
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

namespace {

// The offer word: the batch's address in the high 48 bits (user addresses
// fit in 47), then how many workers may join, then how many have.
constexpr uint64_t kJoinBits = 8;
constexpr uint64_t kJoinMask = (uint64_t{1} << kJoinBits) - 1;
// A limit of 6 with 2 joined gives the low 16 bits 0x0602. The cap of 255 keeps joins from
// carrying into the limit.
constexpr uint64_t offer_word(TaskBatch* b, uint64_t limit) {
  return reinterpret_cast<uintptr_t>(b) << 16 | std::min(limit, kJoinMask) << kJoinBits;
}
TaskBatch* offered_batch(uint64_t w) { return reinterpret_cast<TaskBatch*>(w >> 16); }
constexpr uint64_t joins_of(uint64_t w) { return w & kJoinMask; }
constexpr uint64_t limit_of(uint64_t w) { return w >> kJoinBits & kJoinMask; }
// References an offer holds while it stands: more than can ever join.
constexpr uint64_t kOfferRefs = uint64_t{1} << 32;

}  // namespace

// The check and the store are separate steps, so offers must not run concurrently. References are
// added first because a worker may join as soon as the word appears.
bool BatchQueue::offer(TaskBatch* b) {
  if (offer_.load(std::memory_order_relaxed) != 0) return false;
  b->refs.fetch_add(kOfferRefs, std::memory_order_relaxed);
  offer_.store(offer_word(b, b->range_count), std::memory_order_seq_cst);
  return true;
}

// Sets full only when an offer stands with no place left; otherwise an empty answer means no
// offer.
Joined BatchQueue::join_offered(bool& full) {
  full = false;
  uint64_t w = offer_.load(std::memory_order_acquire);
  while (w != 0) {
    if (joins_of(w) >= limit_of(w)) {
      full = true;
      return {};
    }
    if (offer_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return {offered_batch(w), joins_of(w)};
    }
  }
  return {};
}

// With 3 joined, 2^32 - 3 references go back and 3 stay, one per worker. A join slipping in fails
// the exchange and is counted on the next turn.
void BatchQueue::withdraw(TaskBatch& b) {
  uint64_t w = offer_.load(std::memory_order_acquire);
  while (offered_batch(w) == &b) {
    if (offer_.compare_exchange_weak(w, 0, std::memory_order_acq_rel, std::memory_order_acquire)) {
      // One reference for each worker that joined; the caller's keeps the
      // batch alive through this.
      b.refs.fetch_sub(kOfferRefs - joins_of(w), std::memory_order_acq_rel);
      return;
    }
  }
}

// One claimer per run sees last, so open_ drops once for each push.
uint64_t BatchQueue::claim(TaskBatch& b, ClaimCursor& c) {
  bool last = false;
  const uint64_t i = b.claim(c, last);
  if (last) {
    open_.fetch_sub(1, std::memory_order_seq_cst);
    withdraw(b);
  }
  return i;
}

}  // namespace orvane_engine::worker_pool
