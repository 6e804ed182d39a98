// The table of one belt stripe: its entries by (file key, kind, page) under
// the stripe's keyed hash, by linear probing with backward-shift deletion, so
// removals leave no tombstones behind. An entry owns one count on its page
// memory; the table only stores it, the belt takes and gives the counts.
//
// Thread-safety: none inside. REQUIRES: the stripe's lock, held shared for
// find and exclusive for everything else; an entry's referenced flag is the
// one field set under the shared lock (atomically).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "orvane_engine/src/belt/belt.hpp"

namespace orvane_engine::belt {

// One page on the belt: its key, its place in the stripe's queue (seq), how it
// came and the count it owns (handle, with tag and index as in PageRef).
struct Belt::Entry {
  uint64_t file_key = 0;
  uint64_t page = 0;
  uint64_t seq = 0;
  uint64_t hash = 0;
  void* handle = nullptr;  // nullptr marks a free slot
  uint32_t index = 0;
  uint8_t tag = 0;
  uint8_t kind = 0;
  uint8_t origin = 0;
  uint8_t source = 0;
  uint8_t cls = kNoClass;
  uint8_t referenced = 0;  // set once, through atomic_ref, under the read lock

  bool is(uint64_t fk, uint8_t k, uint64_t p) const noexcept { return file_key == fk && kind == k && page == p; }
  bool mark_referenced() noexcept { return std::atomic_ref<uint8_t>(referenced).exchange(1) == 0; }
  bool was_referenced() const noexcept {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(referenced)).load(std::memory_order_acquire) != 0;
  }
};

class BeltTable {
 public:
  using Entry = Belt::Entry;

  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }

  Entry* find(uint64_t hash, uint64_t fk, uint8_t kind, uint64_t page) noexcept {
    if (count_ == 0) return nullptr;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Entry& e = slots_[i];
      if (e.handle == nullptr) return nullptr;
      if (e.hash == hash && e.is(fk, kind, page)) return &e;
    }
  }

  // Starts loading the slot where a find of `hash` begins.
  void prefetch(uint64_t hash) const noexcept {
    if (count_ != 0) __builtin_prefetch(&slots_[hash & mask_]);
  }

  // REQUIRES: the key is not present.
  Entry& insert(const Entry& e) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = e.hash & mask_;
    while (slots_[i].handle != nullptr) i = (i + 1) & mask_;
    slots_[i] = e;
    ++count_;
    return slots_[i];
  }

  void erase(Entry* e) noexcept {
    size_t i = static_cast<size_t>(e - slots_.data());
    slots_[i] = Entry{};
    --count_;
    for (size_t j = (i + 1) & mask_; slots_[j].handle != nullptr; j = (j + 1) & mask_) {
      const size_t home = slots_[j].hash & mask_;
      // Move j back into the hole when its home does not lie in (i, j].
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      slots_[j] = Entry{};
      i = j;
    }
  }

  template <class F>
  void for_each(F&& f) {
    for (Entry& e : slots_) {
      if (e.handle != nullptr) f(e);
    }
  }

  void clear() noexcept {
    slots_.clear();
    mask_ = 0;
    count_ = 0;
  }

 private:
  void grow() {
    std::vector<Entry> old = std::move(slots_);
    const size_t cap = old.empty() ? 16 : old.size() * 2;
    slots_.assign(cap, Entry{});
    mask_ = cap - 1;
    count_ = 0;
    for (const Entry& e : old) {
      if (e.handle != nullptr) insert(e);
    }
  }

  std::vector<Entry> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace orvane_engine::belt
