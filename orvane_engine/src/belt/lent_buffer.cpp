/*
 * Lends page-aligned buffers and keeps returned ones for reuse within limits set by a budget
 * callback. Requests below the arena size are cut from an arena the calling thread holds; larger
 * ones, and cuts refused by the arena limit, take a whole power-of-two buffer from a slot or the
 * heap. A LentBuffer carries its owner and the function that gives it back: whole buffers go
 * straight to park_or_free, while an arena goes there once its last reference is dropped. Slots
 * and counters are atomics shared by all threads without a lock, so the order of the counter
 * updates matters.
 */
#include "orvane_engine/src/belt/lent_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <string>

#include "base/src/panic.hpp"
#include "orvane_engine/src/belt/belt.hpp"

namespace orvane_engine::belt {

namespace {

constexpr uint64_t kMiBytes = uint64_t{1} << 20;
constexpr uint64_t kGiBytes = uint64_t{1} << 30;
constexpr unsigned kArenaClass = 9;  // 4096 << 9 = 2 MiB

// `size` must be a power of two of at least 4096: 4096 gives 0 and 2 MiB gives 21 - 12 = 9.
// Anything smaller would wrap.
unsigned class_of(uint64_t size) { return static_cast<unsigned>(std::countr_zero(size)) - 12; }
uint64_t slots_of(unsigned c) { return c == kArenaClass ? 512 : 8; }

// The bytes the pool may keep parked under a budget of B.
uint64_t parked_cap(uint64_t budget) { return std::min(std::max(budget / 4, 64 * kMiBytes), 4 * kGiBytes); }

void fault_in(uint8_t* base, uint64_t size) {
  // Faults the pages in now rather than at first use. The fallback overwrites a byte in each page,
  // so this is only for buffers that hold no data yet; volatile keeps those writes from being
  // optimised away.
  if (::madvise(base, size, MADV_POPULATE_WRITE) == 0) return;
  // Kernels before 5.14 know no populate advice: one write a page.
  for (uint64_t at = 0; at < size; at += kPageBytes) static_cast<volatile uint8_t*>(base)[at] = 0;
}

}  // namespace

// refs starts at 1 for the thread that cuts from the arena, and each cut adds one. The block
// therefore outlives the thread's interest in it, and the last drop may come from any thread.
struct LentPool::Arena {
  std::atomic<uint64_t> refs{1};
  uint8_t* base = nullptr;
  LentPool* pool = nullptr;
};

namespace {

// The calling thread's current arena and the bytes already cut from it.
struct ThreadArena {
  LentPool* pool = nullptr;
  void* arena = nullptr;
  uint64_t cut = 0;
  void (*drop)(void* arena) = nullptr;
  // Gives up only the thread's own reference; buffers already cut stay valid through theirs.
  void clear() {
    if (arena != nullptr && drop != nullptr) drop(arena);
    pool = nullptr;
    arena = nullptr;
    cut = 0;
  }
  // Without this a thread that ends would hold its arena's reference forever.
  ~ThreadArena() { clear(); }
};
thread_local ThreadArena t_arena;

}  // namespace

struct ArenaAccess {
  static void drop(void* a) {
    auto* arena = static_cast<LentPool::Arena*>(a);
    // The acquire-release order makes the other threads' writes to their cuts happen before the
    // block is parked or freed.
    if (arena->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) arena->pool->arena_gone(arena);
  }
};

LentPool::LentPool(std::function<uint64_t()> budget) : budget_(std::move(budget)) {
  for (unsigned c = 0; c < kClasses; ++c) {
    slots_[c] = std::make_unique<std::atomic<uint8_t*>[]>(slots_of(c));
    for (uint64_t i = 0; i < slots_of(c); ++i) slots_[c][i].store(nullptr, std::memory_order_relaxed);
  }
}

// Buffers still lent and other threads' current arenas point back at the pool, so they must be
// gone by now. The caller's arena is dropped first because that may park its block in a slot,
// which the loop then frees.
LentPool::~LentPool() {
  if (t_arena.pool == this) t_arena.clear();
  for (unsigned c = 0; c < kClasses; ++c) {
    for (uint64_t i = 0; i < slots_of(c); ++i) std::free(slots_[c][i].exchange(nullptr));
  }
}

LentPool::Figures LentPool::figures() const {
  Figures f;
  f.in_use = in_use_.load();
  f.arena_bytes = arena_bytes_.load();
  f.pooled = pooled_.load();
  f.arena_cuts = arena_cuts_.load();
  f.pool_hits = pool_hits_.load();
  f.fresh = fresh_.load();
  f.huge = huge_.load();
  f.stocked = stocked_.load();
  return f;
}

LentBuffer LentPool::alloc(uint64_t n) {
  if (n == 0) return {};
  // Checked before rounding, so neither the page round-up nor bit_ceil can overflow.
  if (n > (uint64_t{1} << 47)) base::panic("lent buffer: " + std::to_string(n) + " B is past the pool's largest class");
  const uint64_t m = (n + kPageBytes - 1) / kPageBytes * kPageBytes;
  if (m < kArenaBytes) return cut(m);
  return whole(m);
}

LentBuffer LentPool::cut(uint64_t m) {
  ThreadArena& t = t_arena;
  // A thread holds one arena at a time, so using another pool gives up the previous one.
  if (t.pool != this) t.clear();
  if (t.arena == nullptr || t.cut + m > kArenaBytes) {
    const uint64_t budget = budget_();
    const uint64_t cap = std::max<uint64_t>(64 * kMiBytes, budget + budget / 8);
    // Adding before comparing stops two racing threads from both passing under the limit. The one
    // that goes over takes its bytes back and gets a whole buffer, and its old arena stays current
    // for smaller cuts.
    if (arena_bytes_.fetch_add(kArenaBytes, std::memory_order_acq_rel) + kArenaBytes > cap) {
      arena_bytes_.fetch_sub(kArenaBytes, std::memory_order_acq_rel);
      return whole(m);
    }
    LentBuffer block = whole(kArenaBytes);
    auto* a = new Arena();
    // whole() has already counted the full arena in in_use_, so the cuts do not add to it.
    a->base = block.base;
    a->pool = this;
    // The old arena is dropped only once the new one exists, so a failed allocation leaves the
    // thread's arena as it was.
    t.clear();
    t.pool = this;
    t.arena = a;
    t.drop = &ArenaAccess::drop;
  }
  auto* a = static_cast<Arena*>(t.arena);
  // Relaxed is enough: the thread's own reference keeps the count above zero.
  a->refs.fetch_add(1, std::memory_order_relaxed);
  arena_cuts_.fetch_add(1, std::memory_order_relaxed);
  uint8_t* at = a->base + t.cut;
  t.cut += m;
  return LentBuffer{at, m, a, &give_cut};
}

LentBuffer LentPool::whole(uint64_t n) {
  // 3 MiB becomes 4 MiB. The buffer reports this size, not `n`, because park_or_free needs the
  // exact class size back.
  const uint64_t size = std::max<uint64_t>(kPageBytes, std::bit_ceil(n));
  const unsigned c = class_of(size);
  if (c >= kClasses) base::panic("lent buffer: " + std::to_string(n) + " B is past the pool's largest class");
  for (uint64_t i = 0; i < slots_of(c); ++i) {
    // The exchange hands a pointer to exactly one thread and leaves an empty slot empty. A reused
    // buffer still holds its former bytes.
    if (uint8_t* p = slots_[c][i].exchange(nullptr, std::memory_order_acq_rel)) {
      pooled_.fetch_sub(size, std::memory_order_acq_rel);
      in_use_.fetch_add(size, std::memory_order_acq_rel);
      pool_hits_.fetch_add(1, std::memory_order_relaxed);
      return LentBuffer{p, size, this, &give_whole};
    }
  }
  uint8_t* p = fresh(size);
  if (p == nullptr) throw std::bad_alloc();
  return LentBuffer{p, size, this, &give_whole};
}

// A new buffer of a class size, counted in use; null when the heap has none.
uint8_t* LentPool::fresh(uint64_t size) {
  // Arena alignment lets huge pages back the larger buffers. aligned_alloc wants a size that is a
  // multiple of the alignment, which powers of two satisfy here.
  const uint64_t align = size < kArenaBytes ? kPageBytes : kArenaBytes;
  void* p = std::aligned_alloc(align, size);
  if (p == nullptr) return nullptr;
  if (size >= kArenaBytes && ::madvise(p, size, MADV_HUGEPAGE) == 0) {
    huge_.fetch_add(1, std::memory_order_relaxed);
  } else {
    fresh_.fetch_add(1, std::memory_order_relaxed);
  }
  in_use_.fetch_add(size, std::memory_order_acq_rel);
  return static_cast<uint8_t*>(p);
}

runtime::Tasks LentPool::stock_arenas(uint64_t bytes, size_t tasks) {
  runtime::Tasks out;
  const std::atomic<uint8_t*>* slots = slots_[kArenaClass].get();
  uint64_t parked = 0;
  // A snapshot other threads may outdate; park_or_free checks the limits again when a task parks
  // its arena.
  for (uint64_t i = 0; i < slots_of(kArenaClass); ++i) parked += slots[i].load(std::memory_order_relaxed) != nullptr;
  const uint64_t want = (bytes + kArenaBytes - 1) / kArenaBytes;
  if (want <= parked || tasks == 0) return out;
  // What park_or_free would still take: a stocked arena it frees again was
  // faulted in for nothing.
  const uint64_t budget = budget_();
  const uint64_t pooled = pooled_.load(std::memory_order_acquire);
  const uint64_t in_use = in_use_.load(std::memory_order_acquire);
  const uint64_t cap = parked_cap(budget);
  // With a 1 GiB budget, 200 MiB pooled and 700 MiB in use, the cap leaves 56 MiB and the budget
  // 124 MiB, so 28 arenas of 2 MiB fit. The comparisons keep the unsigned subtractions from
  // wrapping.
  const uint64_t room = std::min(cap > pooled ? cap - pooled : 0,
                                 budget > pooled + in_use ? budget - pooled - in_use : 0) / kArenaBytes;
  const uint64_t n = std::min({want - parked, room, slots_of(kArenaClass) - parked});
  if (n == 0) return out;
  const uint64_t parts = std::min<uint64_t>(tasks, n);
  for (uint64_t t = 0; t < parts; ++t) {
    // The first n % parts tasks take one more: 10 arenas in 4 parts make 3, 3, 2, 2.
    const uint64_t share = n / parts + (t < n % parts ? 1 : 0);
    // Nothing is allocated until the task runs, and the pool must still exist then.
    out.emplace_back([this, share] {
      for (uint64_t k = 0; k < share; ++k) {
        uint8_t* p = fresh(kArenaBytes);
        if (p == nullptr) return;
        fault_in(p, kArenaBytes);
        stocked_.fetch_add(1, std::memory_order_relaxed);
        park_or_free(p, kArenaBytes);
      }
    });
  }
  return out;
}

void LentPool::park_or_free(uint8_t* base, uint64_t size) {
  const uint64_t in_use = in_use_.fetch_sub(size, std::memory_order_acq_rel);
  // Counted before the buffer appears in a slot, so a thread that takes it at once subtracts bytes
  // already added.
  const uint64_t pooled = pooled_.fetch_add(size, std::memory_order_acq_rel);
  const uint64_t budget = budget_();
  const uint64_t cap = parked_cap(budget);
  // Both values are from before the update: in_use still includes this buffer and pooled does not,
  // so their sum is the total after the move.
  if (pooled + size <= cap && pooled + in_use <= budget) {
    const unsigned c = class_of(size);
    for (uint64_t i = 0; i < slots_of(c); ++i) {
      // Reset for each slot, because a failed exchange writes the pointer it found into `empty`.
      uint8_t* empty = nullptr;
      if (slots_[c][i].compare_exchange_strong(empty, base, std::memory_order_acq_rel)) return;
    }
  }
  // Reached when a limit is exceeded or every slot of the class is taken.
  pooled_.fetch_sub(size, std::memory_order_acq_rel);
  std::free(base);
}

void LentPool::arena_gone(Arena* a) {
  arena_bytes_.fetch_sub(kArenaBytes, std::memory_order_acq_rel);
  park_or_free(a->base, kArenaBytes);
  delete a;
}

void LentPool::give_whole(void* owner, uint8_t* base, uint64_t bytes) {
  static_cast<LentPool*>(owner)->park_or_free(base, bytes);
}

// Base and size do not matter for a cut; only the arena's count changes.
void LentPool::give_cut(void* owner, uint8_t*, uint64_t) { ArenaAccess::drop(owner); }

LentPool& lent_pool() {
  // Never deleted, so threads that end late in shutdown can still return their arenas. Until the
  // belt is built the budget is 0, and park_or_free then frees what comes back instead of parking
  // it.
  static LentPool* pool = new LentPool([] {
    const Belt* b = belt_if_built();
    return b == nullptr ? uint64_t{0} : b->stripe_budget() * kBeltStripeCount;
  });
  return *pool;
}

LentBuffer lent_buffer_alloc(uint64_t n) { return lent_pool().alloc(n); }

}  // namespace orvane_engine::belt
