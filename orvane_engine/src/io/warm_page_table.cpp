/*
 * Keeps recently read log pages in one flat block of memory and lets threads copy them out without
 * a lock. The budget fixes the slot count once, and a page's offset alone picks its slot, so two
 * pages that share an index displace each other. Install and purge claim a slot through its
 * sequence word and leave it even again; a read takes its copy between two looks at that word and
 * trusts it only if both agree.
 */
#include "orvane_engine/src/io/warm_page_table.hpp"

#include <sys/mman.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "orvane_engine/src/belt/belt.hpp"

namespace orvane_engine::io {

using belt::kPageBytes;

uint64_t warm_page_slot_count(uint64_t total_budget) noexcept {
  // The count is a power of two because mask() relies on it: 3 GiB >> 18 is 12288, which floors to
  // 8192 slots.
  if ((total_budget >> 34) != 0) return 65536;
  if (total_budget == 0) return 1024;
  return std::bit_floor(std::max<uint64_t>(total_budget >> 18, 1024));
}

WarmPageTable::WarmPageTable(uint64_t total_budget) : count_(warm_page_slot_count(total_budget)) {
  const uint64_t bytes = count_ * kWarmSlotBytes;
  base_ = static_cast<uint8_t*>(std::calloc(count_, kWarmSlotBytes));
  if (base_ == nullptr) throw std::bad_alloc();
  // Give the zero pages back until a slot is written.
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(base_) + kPageBytes - 1) & ~uintptr_t{kPageBytes - 1};
  // The start is rounded up and the end down, so only pages wholly inside the block are dropped;
  // the edge pages may hold other heap data.
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(base_) + bytes) & ~uintptr_t{kPageBytes - 1};
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

WarmPageTable::~WarmPageTable() { std::free(base_); }

std::unique_ptr<WarmPageTable> warm_page_table_new() {
  return std::make_unique<WarmPageTable>(belt::belt().total_budget());
}

namespace {

constexpr uint64_t kSeqAt = 4096;
constexpr uint64_t kTagAt = 4104;

std::atomic_ref<uint64_t> word(uint8_t* slot, uint64_t at) noexcept {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(slot + at));
}

}  // namespace

bool warm_slot_holds(const WarmPageTable& t, uint64_t page) noexcept {
  return word(warm_slot_of(t, page), kTagAt).load(std::memory_order_relaxed) == ~page;
}

bool warm_read(const WarmPageTable& t, uint64_t page, uint64_t pos, uint8_t* out, uint64_t len) noexcept {
  uint8_t* slot = warm_slot_of(t, page);
  const auto seq = word(slot, kSeqAt);
  const auto tag = word(slot, kTagAt);
  for (int attempt = 0; attempt < kWarmReadAttempts; ++attempt) {
    const uint64_t s = seq.load(std::memory_order_acquire);
    if ((s & 1) != 0) {
      _mm_pause();
      continue;
    }
    if (tag.load(std::memory_order_acquire) != ~page) return false;
    for (uint64_t w = 0; w < len; w += 8) {
      const uint64_t v = word(slot, pos + w).load(std::memory_order_relaxed);
      std::memcpy(out + w, &v, 8);
    }
    // Keeps the relaxed copies above from drifting past the second sequence load. On a false
    // return `out` may already be partly overwritten.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) == s) return true;
  }
  return false;
}

bool warm_install(const WarmPageTable& t, uint64_t page, const uint8_t* src) noexcept {
  uint8_t* slot = warm_slot_of(t, page);
  const auto seq = word(slot, kSeqAt);
  uint64_t s = seq.load(std::memory_order_relaxed);
  // From 6 the claim goes to 7 and the final store to 8, so a reader that began at 6 sees a
  // change.
  if ((s & 1) != 0 || !seq.compare_exchange_strong(s, s | 1, std::memory_order_acquire)) return false;
  // Orders the odd sequence before the stores below: a reader that copied any new word then finds
  // the sequence changed.
  std::atomic_thread_fence(std::memory_order_release);
  // warm_slot_holds ignores the sequence, so the old tag must not stand over half-replaced bytes.
  word(slot, kTagAt).store(0, std::memory_order_relaxed);
  for (uint64_t w = 0; w < kPageBytes; w += 8) {
    uint64_t v;
    std::memcpy(&v, src + w, 8);
    word(slot, w).store(v, std::memory_order_relaxed);
  }
  word(slot, kTagAt).store(~page, std::memory_order_relaxed);
  seq.store(s + 2, std::memory_order_release);
  return true;
}

WarmPageTable& WarmTableCell::get() {
  if (const WarmPageTable* t = peek()) return *const_cast<WarmPageTable*>(t);
  std::call_once(once_, [this] {
    // If building throws, the flag stays unset and a later call tries again.
    table_ = warm_page_table_new();
    made_.store(table_.get(), std::memory_order_release);
  });
  return *table_;
}

uint64_t warm_table_bytes_in_use(const WarmPageTable* t) noexcept {
  if (t == nullptr) return 0;
  uint64_t n = 0;
  for (uint64_t i = 0; i < t->slot_count(); ++i) {
    if (word(t->slot(i), kTagAt).load(std::memory_order_relaxed) != 0) n += kPageBytes;
  }
  return n;
}

uint64_t warm_table_purge(const WarmPageTable* t) noexcept {
  if (t == nullptr) return 0;
  uint64_t n = 0;
  for (uint64_t i = 0; i < t->slot_count(); ++i) {
    uint8_t* slot = t->slot(i);
    const auto seq = word(slot, kSeqAt);
    uint64_t s = seq.load(std::memory_order_acquire);
    if ((s & 1) != 0 || word(slot, kTagAt).load(std::memory_order_relaxed) == 0) continue;
    if (!seq.compare_exchange_strong(s, s | 1, std::memory_order_acquire)) continue;
    // Only the tag is cleared. The page bytes stay, so a reader in mid-copy still has consistent
    // data, and the sum returned is not memory given back.
    word(slot, kTagAt).store(0, std::memory_order_relaxed);
    seq.store(s + 2, std::memory_order_release);
    n += kPageBytes;
  }
  return n;
}

}  // namespace orvane_engine::io
