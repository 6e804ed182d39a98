/*
 * Records ids in a ring that readers fill without a lock and a drain empties in stamp order.
 * Single notes gather in a per-thread block and reach the ring when it fills, while bulk notes
 * empty that block first and then write straight to the ring. The shared state is the pair of
 * counters write_ and read_, the words with their stamps, and the held blocks. switch_on has to
 * run before notes count for anything, since each noting path returns early while on() is false.
 */
#include "orvane_engine/src/store/access_log.hpp"

#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <string>

#include "base/src/futex.hpp"
#include "base/src/os_error.hpp"
#include "base/src/panic.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::store {

// The blocks exist from construction (64 of 128 bytes, 8 KiB), so written() can walk them before
// switch_on has run.
AccessLog::AccessLog() : held_(std::make_unique<Held[]>(kHeldBlocks)) {}

AccessLog::~AccessLog() {
  if (words_ != nullptr) ::munmap(static_cast<void*>(words_), bytes_);
}

// A 1 GiB budget gives 1,048,576 words; 100 MiB gives 102,400, floored to 65,536; 64 GiB would
// give 2^26 and is cut to 2^24.
uint64_t AccessLog::capacity_for_budget(uint64_t belt_budget) {
  const uint64_t want = std::max<uint64_t>(belt_budget / 1024, 65'536);
  return std::min<uint64_t>(std::bit_floor(want), uint64_t{1} << 24);
}

void AccessLog::switch_on(uint64_t capacity) {
  if (words_ != nullptr) ::munmap(static_cast<void*>(words_), bytes_);
  // Cleared before the new mapping is tried, so a throw below leaves the destructor nothing to
  // unmap and logging off.
  words_ = nullptr;
  stamps_ = nullptr;
  on_.store(false, std::memory_order_release);
  write_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  for (size_t b = 0; b < kHeldBlocks; ++b) held_[b].count.store(0, std::memory_order_relaxed);
  const uint64_t n = std::bit_ceil(std::max<uint64_t>(capacity, 1));
  // One mapping holds n words and then n stamps, 16 bytes per entry: 65,536 entries take 1 MiB.
  bytes_ = static_cast<size_t>(n) * 2 * sizeof(uint64_t);
  void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    bytes_ = 0;
    const std::string what = "access log: a ring of " + std::to_string(n) + " words: " + base::os_error_text(err);
    // The kernel refusing the address space is a refused allocation, answered
    // as one; anything else is a broken invariant.
    if (err == ENOMEM) throw base::OutOfMemory(what);
    base::panic(what);
  }
  static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) && std::atomic<uint64_t>::is_always_lock_free);
  words_ = static_cast<std::atomic<uint64_t>*>(p);
  stamps_ = words_ + n;
  mask_ = n - 1;
  // Stored last with release: a reader whose on() sees true also sees words_, stamps_ and mask_
  // set.
  on_.store(true, std::memory_order_release);
}

namespace {

// Orders `ids` by `stamps`, equal stamps in the order given. Almost all of
// a drained span is in order already: the entries that break the running
// order (ids a block held) are taken out, ordered, and merged back.
void order_by_stamps(std::vector<uint64_t>& ids, const std::vector<uint64_t>& stamps) {
  std::vector<uint32_t> kept, moved;
  kept.reserve(ids.size());
  uint64_t high = 0;
  for (uint32_t i = 0; i < ids.size(); ++i) {
    // Equal stamps stay in the running order. Stamps 5, 9, 7, 10 keep indices 0, 1, 3 and move
    // index 2; the merge then gives 0, 2, 1, 3.
    if (stamps[i] >= high) {
      high = stamps[i];
      kept.push_back(i);
    } else {
      moved.push_back(i);
    }
  }
  // The index breaks ties, which makes the order total, so neither the sort nor the merge can swap
  // entries of equal stamp.
  const auto earlier = [&](uint32_t a, uint32_t b) { return stamps[a] < stamps[b] || (stamps[a] == stamps[b] && a < b); };
  std::sort(moved.begin(), moved.end(), earlier);
  std::vector<uint32_t> order(ids.size());
  std::merge(kept.begin(), kept.end(), moved.begin(), moved.end(), order.begin(), earlier);
  std::vector<uint64_t> sorted(ids.size());
  for (size_t k = 0; k < order.size(); ++k) sorted[k] = ids[order[k]];
  ids.swap(sorted);
}

}  // namespace

// The number is fixed on a thread's first call and is the same in every log; the 65th thread wraps
// round to block 0 and shares it.
size_t AccessLog::own_block() {
  static std::atomic<size_t> next{0};
  thread_local const size_t block = next.fetch_add(1, std::memory_order_relaxed) % kHeldBlocks;
  return block;
}

uint64_t AccessLog::stamp_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Works as a spin lock on the count's top bit. The acquire pairs with the release store that ends
// each claim, so the ids and stamps of the previous holder are visible. The caller must store a
// count without the bit, or the next claimer spins forever.
uint64_t AccessLog::claim(Held& h) {
  uint64_t n = h.count.load(std::memory_order_relaxed);
  for (;;) {
    if ((n & kHeldBusy) != 0) {
      base::cpu_relax();
      n = h.count.load(std::memory_order_relaxed);
    } else if (h.count.compare_exchange_weak(n, n | kHeldBusy, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
      return n;
    }
  }
}

uint64_t AccessLog::spill(Held& h, uint64_t n) {
  if (n == 0) return 0;
  const uint64_t s = reserve(n);
  // Each id keeps the stamp of its own note, not the time of the spill, which is what lets a drain
  // put it back in place.
  for (uint64_t j = 0; j < n; ++j) put(s + j, h.ids[j], h.stamps[j]);
  return 0;
}

void AccessLog::spill_held(Held& h) {
  // An idle empty block costs one load. A block claimed while empty reads as the busy bit alone,
  // which is not 0, so this waits for the note in progress.
  if (h.count.load(std::memory_order_relaxed) == 0) return;
  const uint64_t n = claim(h);
  h.count.store(spill(h, n), std::memory_order_release);
}

uint64_t AccessLog::written() const {
  uint64_t n = write_.load(std::memory_order_acquire);
  // Masking the busy bit keeps a block that is being changed from adding 2^63 to the sum.
  for (size_t b = 0; b < kHeldBlocks; ++b) n += held_[b].count.load(std::memory_order_acquire) & ~kHeldBusy;
  return n;
}

template <class Id>
void AccessLog::note_all(std::span<const Id> ids) {
  if (ids.empty() || !on()) return;
  spill_held(held_[own_block()]);
  // One stamp covers the whole batch; ties fall back to ring order, so the batch keeps its own
  // order.
  const uint64_t t = stamp_now();
  const uint64_t s = reserve(ids.size());
  for (size_t j = 0; j < ids.size(); ++j) put(s + j, ids[j], t);
}

void AccessLog::note(std::span<const uint64_t> ids) { note_all(ids); }
void AccessLog::note(std::span<const uint32_t> ids) { note_all(ids); }

void AccessLog::note_one(uint64_t id) {
  if (!on()) return;
  Held& h = held_[own_block()];
  const uint64_t t = stamp_now();
  uint64_t n = claim(h);
  // n is at most 6 here, because the note that makes it 7 spills the block before releasing it.
  h.ids[n] = id;
  h.stamps[n++] = t;
  if (n == kHeldIds) n = spill(h, n);
  h.count.store(n, std::memory_order_release);
}

void AccessLog::note_range(uint64_t first, uint64_t n) {
  if (n == 0 || !on()) return;
  spill_held(held_[own_block()]);
  const uint64_t t = stamp_now();
  const uint64_t s = reserve(n);
  // All n positions are reserved, but storing starts at the last ring-full: with 65,536 words and
  // n = 100,000, j starts at 34,464.
  for (uint64_t j = n - std::min(n, mask_ + 1); j < n; ++j) put(s + j, first + j, t);
}

uint64_t AccessLog::pending() const {
  const uint64_t d = drained();
  const uint64_t w = written();
  return w > d ? w - d : 0;
}

std::vector<uint64_t> AccessLog::drain(uint64_t cap) {
  std::vector<uint64_t> out;
  if (!on()) return out;
  // Must come before the write counter is read below, or the held ids would lie outside the
  // claimed span.
  for (size_t b = 0; b < kHeldBlocks; ++b) spill_held(held_[b]);
  uint64_t w = 0;
  uint64_t d = read_.load(std::memory_order_acquire);
  do {
    w = write_.load(std::memory_order_acquire);
    if (d >= w) return out;
  } while (!read_.compare_exchange_weak(d, w, std::memory_order_acq_rel, std::memory_order_acquire));
  uint64_t take = std::min(w - d, mask_ + 1);
  // Ids held when their block went to the ring sit past entries noted after
  // them: a capped drain looks that much further back so that it still
  // hands out the newest by their stamps.
  if (cap != 0) take = std::min(take, cap + kHeldBlocks * kHeldIds);
  std::vector<uint64_t> stamps;
  out.reserve(take);
  stamps.reserve(take);
  bool ordered = true;
  for (uint64_t s = w - take; s < w; ++s) {
    const uint64_t word = words_[s & mask_].load(std::memory_order_relaxed);
    if (word == 0) continue;
    const uint64_t t = stamps_[s & mask_].load(std::memory_order_relaxed);
    ordered = ordered && (stamps.empty() || stamps.back() <= t);
    out.push_back(~word);
    stamps.push_back(t);
  }
  if (!ordered) order_by_stamps(out, stamps);
  // The surplus goes from the front, the oldest end, and only after sorting, so the cut follows
  // stamps rather than ring positions.
  if (cap != 0 && out.size() > cap) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(cap));
  return out;
}

void owned_ids_by_shard(std::span<ShardEngine* const> engines, uint64_t n_shards, std::span<const uint32_t> routes,
                        std::span<const uint64_t> ids) {
  if (n_shards == 0 || engines.empty()) return;
  // Ids are gathered per engine first so that each engine is noted once. With 4 shards and routes
  // {0, 1, 0, 1}, id 6 falls in shard 2 and goes to engine 0.
  std::vector<std::vector<uint64_t>> lists(engines.size());
  for (const uint64_t id : ids) {
    const uint64_t shard = id % n_shards;
    if (shard >= routes.size() || routes[shard] >= engines.size()) continue;
    lists[routes[shard]].push_back(id);
  }
  for (size_t e = 0; e < engines.size(); ++e) {
    if (!lists[e].empty() && engines[e] != nullptr) engines[e]->access_log.note(lists[e]);
  }
}

}  // namespace orvane_engine::store
