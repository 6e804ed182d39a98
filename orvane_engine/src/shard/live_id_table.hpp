// The table behind a LiveIdMap: id -> LiveIdValue, open addressing with
// linear probing over a power-of-two array placed by the keyed hash.
//
// A catch-up looks up or enters every container an append folds, and a
// refresh then drops nearly all of them again; node-per-entry hashing spent
// most of an append in pointer chasing, allocation and freeing. Here an entry
// is one 24-byte slot in a flat array, a copy for readers is one array copy,
// and removal (remove_if) deletes in place, shifting probe chains back.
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

#include "orvane_engine/src/fifo/keyed_hash.hpp"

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
    // pred is asked once per entry, before anything moves; the doomed are
    // then deleted in place by shifting their chains back, so no copy of
    // the survivors is made (a large table's copy is fresh memory).
    std::vector<uint8_t> doomed(used_.size(), 0);
    size_t removed = 0;
    for (size_t i = 0; i < used_.size(); ++i) {
      if (used_[i] != 0 && pred(std::as_const(slots_[i]))) {
        doomed[i] = 1;
        ++removed;
      }
    }
    if (removed == 0) return 0;
    // A deletion fills its hole from later in the chain, so the slots it
    // changes are the one in hand (checked again) and ones not reached yet,
    // or ones reached before the walk wrapped, whose marks are already clear.
    for (size_t i = 0; i < used_.size(); ++i) {
      while (used_[i] != 0 && doomed[i] != 0) erase_at(i, doomed);
    }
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
  size_t home(uint64_t id) const { return static_cast<size_t>(fifo::keyed_hash(id)) & mask_; }

  // Empties slot `hole` by moving back each later entry of its chain whose
  // home does not lie cyclically in (hole, its slot], carrying its mark.
  void erase_at(size_t hole, std::vector<uint8_t>& marks) {
    for (size_t j = (hole + 1) & mask_; used_[j] != 0; j = (j + 1) & mask_) {
      const size_t k = home(slots_[j].first);
      const bool stays = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      marks[hole] = marks[j];
      hole = j;
    }
    used_[hole] = 0;
    marks[hole] = 0;
    --size_;
  }

  void rehash(size_t cap) {
    std::vector<value_type> old_slots(cap);
    std::vector<uint8_t> old_used(cap, 0);
    old_slots.swap(slots_);
    old_used.swap(used_);
    mask_ = cap - 1;
    size_ = 0;
    for (size_t i = 0; i < old_used.size(); ++i) {
      if (old_used[i] == 0) continue;
      size_t j = home(old_slots[i].first);
      while (used_[j] != 0) j = (j + 1) & mask_;
      used_[j] = 1;
      slots_[j] = old_slots[i];
      ++size_;
    }
  }

  std::vector<value_type> slots_;
  std::vector<uint8_t> used_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace orvane_engine::shard
