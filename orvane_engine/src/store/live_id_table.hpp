// The table behind a LiveIdMap: id -> LiveIdValue, open addressing with
// linear probing over a power-of-two array placed by the keyed hash.
//
// A catch-up looks up or enters every container an append folds, and a
// refresh then drops nearly all of them again; node-per-entry hashing spent
// most of an append in pointer chasing, allocation and freeing. Here an entry
// is one 24-byte slot in a flat array, a copy for readers is one array copy,
// and removal (remove_if) is one pass in place.
//
// Ids are arbitrary u64 (0 and ~0 included), so occupancy is kept in its own
// byte array rather than in a reserved key. Iteration order means nothing.
//
// Thread-safety: none; LiveIndex guards it (shared once published, changed
// only by its owner).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/huge_pages.hpp"
#include "orvane_engine/src/runtime/keyed_hash.hpp"

namespace orvane_engine::shard {

struct LiveIdValue {
  uint64_t offset;
  uint32_t generation;
  uint8_t flags;
  bool operator==(const LiveIdValue&) const = default;
};

class LiveIdTable {
 public:
  using value_type = std::pair<uint64_t, LiveIdValue>;

  template <bool Const>
  class Iter {
   public:
    using Table = std::conditional_t<Const, const LiveIdTable, LiveIdTable>;
    using Ref = std::conditional_t<Const, const value_type&, value_type&>;
    using Ptr = std::conditional_t<Const, const value_type*, value_type*>;
    Iter(Table* t, size_t i) : t_(t), i_(i) { skip(); }
    Ref operator*() const { return t_->slots_[i_]; }
    Ptr operator->() const { return &t_->slots_[i_]; }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    void skip() {
      while (i_ < t_->used_.size() && t_->used_[i_] == 0) ++i_;
    }
    Table* t_;
    size_t i_;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, used_.size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, used_.size()); }

  // Room for n entries without growing.
  void reserve(size_t n) {
    if (n > grow_at()) rehash(capacity_for(n));
  }

  void clear() {
    std::fill(used_.begin(), used_.end(), uint8_t{0});
    size_ = 0;
  }

  const LiveIdValue* find(uint64_t id) const {
    if (size_ == 0) return nullptr;
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      if (used_[i] == 0) return nullptr;
      if (slots_[i].first == id) return &slots_[i].second;
    }
  }
  LiveIdValue* find(uint64_t id) { return const_cast<LiveIdValue*>(std::as_const(*this).find(id)); }
  // Starts loading the slot where a lookup of `id` begins (a batch prefetches
  // a few entries ahead: a large table misses the cache on nearly every
  // lookup).
  void prefetch(uint64_t id) const {
    if (!used_.empty()) {
      const size_t i = home(id);
      __builtin_prefetch(&slots_[i]);
      __builtin_prefetch(&used_[i]);
    }
  }
  size_t count(uint64_t id) const { return find(id) != nullptr ? 1 : 0; }

  // Enters (id, value) unless the id is present; answers its slot and whether
  // it was entered.
  std::pair<iterator, bool> try_emplace(uint64_t id, const LiveIdValue& value) {
    if (size_ + 1 > grow_at()) rehash(capacity_for(size_ + 1));
    size_t i = home(id);
    for (; used_[i] != 0; i = (i + 1) & mask_) {
      if (slots_[i].first == id) return {iterator(this, i), false};
    }
    used_[i] = 1;
    slots_[i] = {id, value};
    ++size_;
    return {iterator(this, i), true};
  }

  LiveIdValue& operator[](uint64_t id) { return try_emplace(id, LiveIdValue{}).first->second; }

  // Drops every entry for which pred(const value_type&) is true; answers how
  // many went.
  template <class Pred>
  size_t remove_if(Pred pred) {
    // One pass in slot order from an empty slot (at most 3/4 full, so one
    // exists): the doomed are emptied and each survivor moves back to the
    // first free slot of its chain. Its home lies between that empty slot
    // and the survivor, so everything it can move into is already passed,
    // and no entry moves ahead of the walk: pred sees each entry once. A
    // refresh drops nearly every entry, and this stays one sequential pass
    // over the array where deleting entry by entry walks the probe chains
    // again and again; nothing is copied (a large table's copy would be
    // fresh memory).
    if (size_ == 0) return 0;
    size_t s = 0;
    while (used_[s] != 0) ++s;
    size_t removed = 0;
    for (size_t n = 1; n <= used_.size(); ++n) {
      const size_t i = (s + n) & mask_;
      if (used_[i] == 0) continue;
      used_[i] = 0;
      if (pred(std::as_const(slots_[i]))) {
        ++removed;
        continue;
      }
      const size_t j = free_slot_from(home(slots_[i].first));
      used_[j] = 1;
      if (j != i) slots_[j] = slots_[i];
    }
    size_ -= removed;
    return removed;
  }

 private:
  static constexpr size_t kMinCapacity = 16;

  // At most 3/4 full.
  size_t grow_at() const { return used_.size() / 4 * 3; }
  static size_t capacity_for(size_t n) {
    size_t c = kMinCapacity;
    while (c / 4 * 3 < n) c *= 2;
    return c;
  }
  // Ids of one aligned group of kGroup share a keyed home and take
  // consecutive slots from it: an append's run of consecutive ids then fills
  // a few cache lines per group where one home per id missed the cache on
  // every entry. Scattered ids still land uniformly (the low bits pick the
  // slot within the group's stretch).
  static constexpr uint64_t kGroupBits = 3;
  size_t home(uint64_t id) const {
    const uint64_t group = fifo::keyed_hash(id >> kGroupBits) << kGroupBits;
    return static_cast<size_t>(group | (id & ((uint64_t{1} << kGroupBits) - 1))) & mask_;
  }

  // The first free slot at or after `i`, wrapping (one exists: at most 3/4
  // full).
  size_t free_slot_from(size_t i) const {
    while (used_[i] != 0) i = (i + 1) & mask_;
    return i;
  }

  // Enters an id known to be absent, with room for it.
  void place(const value_type& kv) {
    const size_t j = free_slot_from(home(kv.first));
    used_[j] = 1;
    slots_[j] = kv;
    ++size_;
  }

  void rehash(size_t cap) {
    Slots old_slots(cap);
    Used old_used(cap, 0);
    old_slots.swap(slots_);
    old_used.swap(used_);
    mask_ = cap - 1;
    size_ = 0;
    for (size_t i = 0; i < old_used.size(); ++i) {
      if (old_used[i] != 0) place(old_slots[i]);
    }
  }

  // A large table is filled at random from the first entry: huge pages
  // spare it a page fault per few entries.
  using Slots = base::HugeVector<value_type>;
  using Used = base::HugeVector<uint8_t>;
  Slots slots_;
  Used used_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace orvane_engine::shard
