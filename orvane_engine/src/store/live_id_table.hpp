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
// Beside the per-id slots, runs: an append of consecutive ids writes them to
// consecutive log offsets under one generation, so the ids of an aligned
// group of 64 that follow such a pattern are held by one 64-byte group entry
// instead of 64 slots. A group has two patterns (the offset of the group's
// first id as the pattern places it, the generation, the flags and a bit per
// id), so that two appends meeting inside a group, or a rewrite of a run,
// still fit. enter() places the entries of a run there; an id that fits
// neither pattern lives in the per-id slots instead, and its group marks it
// `loose`. An id is held by one side only, so a
// lookup answers one value: the group's bit, else the per-id slot (probed
// only where a group entry is absent or marks the id loose). try_emplace
// and operator[] answer per-id slots: an id held by its group moves to them
// first.
//
// Thread-safety: none; LiveIndex guards it (shared once published, changed
// only by its owner).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/huge_pages.hpp"
#include "orvane_engine/src/runtime/keyed_hash.hpp"

namespace orvane_engine::store {

struct LiveIdValue {
  uint64_t offset;
  uint32_t generation;
  uint8_t flags;
  bool operator==(const LiveIdValue&) const = default;
};

// What a lookup answers: the id's value, or nothing. Read like a pointer
// (`if (hit)`, `hit->offset`, `hit == nullptr`), though it holds a copy: an
// id held by its group has no slot to point at.
class LiveIdHit {
 public:
  LiveIdHit() = default;
  LiveIdHit(std::nullptr_t) {}  // NOLINT: reads as an absent pointer
  explicit LiveIdHit(const LiveIdValue& v) : value_(v), found_(true) {}
  explicit operator bool() const { return found_; }
  const LiveIdValue& operator*() const { return value_; }
  const LiveIdValue* operator->() const { return &value_; }
  friend bool operator==(const LiveIdHit& h, std::nullptr_t) { return !h.found_; }

 private:
  LiveIdValue value_{};
  bool found_ = false;
};

class LiveIdTable {
 public:
  using value_type = std::pair<uint64_t, LiveIdValue>;

  // Walks the per-id slots, then the ids of every group entry. *it of a
  // group's id is a copy kept in the iterator (valid until it moves on);
  // entries change only through the table's own calls, so iteration is
  // read-only.
  class const_iterator {
   public:
    const_iterator(const LiveIdTable* t, size_t i, size_t g) : t_(t), i_(i), g_(g) { skip(); }
    const value_type& operator*() const { return i_ < t_->used_.size() ? t_->slots_[i_] : stash_; }
    const value_type* operator->() const { return &**this; }
    const_iterator& operator++() {
      if (i_ < t_->used_.size()) {
        ++i_;
      } else {
        bits_ &= bits_ - 1;
        if (bits_ == 0) ++g_;
      }
      skip();
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_ && g_ == o.g_ && bits_ == o.bits_; }

   private:
    void skip() {
      while (i_ < t_->used_.size() && t_->used_[i_] == 0) ++i_;
      if (i_ < t_->used_.size()) return;
      if (bits_ == 0) {
        while (g_ < t_->groups_.size() && (t_->groups_[g_].key == kNoGroup || t_->groups_[g_].held() == 0)) ++g_;
        if (g_ >= t_->groups_.size()) return;
        bits_ = t_->groups_[g_].held();
      }
      const Group& grp = t_->groups_[g_];
      const uint64_t id = (grp.key << kRunBits) | static_cast<uint64_t>(__builtin_ctzll(bits_));
      stash_ = {id, grp.value_of(id)};
    }
    const LiveIdTable* t_;
    size_t i_;
    size_t g_;
    uint64_t bits_ = 0;
    value_type stash_{};
  };
  // Per-id slots only: what try_emplace answers, to be changed in place.
  class iterator {
   public:
    iterator(LiveIdTable* t, size_t i) : t_(t), i_(i) {}
    value_type& operator*() const { return t_->slots_[i_]; }
    value_type* operator->() const { return &t_->slots_[i_]; }

   private:
    LiveIdTable* t_;
    size_t i_;
  };

  size_t size() const { return size_ + group_ids_; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const { return const_iterator(this, used_.size(), groups_.size()); }

  // Room for n per-id entries without growing.
  void reserve(size_t n) {
    if (n > grow_at()) rehash(capacity_for(n));
  }

  void clear() {
    std::fill(used_.begin(), used_.end(), uint8_t{0});
    size_ = 0;
    for (Group& g : groups_) g.key = kNoGroup;
    group_slots_ = 0;
    group_ids_ = 0;
    std::fill(loose_filter_.begin(), loose_filter_.end(), uint64_t{0});
  }

  LiveIdHit find(uint64_t id) const {
    if (group_slots_ != 0) {
      if (const Group* g = find_group(id >> kRunBits)) {
        const uint64_t bit = uint64_t{1} << (id & kRunMask);
        if ((g->held() & bit) != 0) return LiveIdHit(g->value_of(id));
        if ((g->loose & bit) == 0) return nullptr;
      }
    }
    const size_t i = find_slot(id);
    return i != kNone ? LiveIdHit(slots_[i].second) : nullptr;
  }
  // Starts loading the slot where a lookup of `id` begins (a batch prefetches
  // a few entries ahead: a large table misses the cache on nearly every
  // lookup).
  void prefetch(uint64_t id) const {
    if (group_slots_ != 0) __builtin_prefetch(&groups_[group_home(id >> kRunBits)]);
    if (!used_.empty()) {
      const size_t i = home(id);
      __builtin_prefetch(&slots_[i]);
      __builtin_prefetch(&used_[i]);
    }
  }
  size_t count(uint64_t id) const { return find(id) != nullptr ? 1 : 0; }

  // Enters (id, value) in a per-id slot unless the id is present; answers its
  // slot and whether it was entered.
  std::pair<iterator, bool> try_emplace(uint64_t id, const LiveIdValue& value) {
    Group* g = group_slots_ != 0 ? find_group_mut(id >> kRunBits) : nullptr;
    const uint64_t bit = uint64_t{1} << (id & kRunMask);
    if (g != nullptr && (g->held() & bit) != 0) return {iterator(this, loosen(*g, id)), false};
    if (g == nullptr || (g->loose & bit) != 0) {
      if (const size_t i = find_slot(id); i != kNone) return {iterator(this, i), false};
    }
    if (g != nullptr) g->loose |= bit;
    return {iterator(this, insert_slot(id, value)), true};
  }

  LiveIdValue& operator[](uint64_t id) { return try_emplace(id, LiveIdValue{}).first->second; }

  // Enters a live entry by the caller's precedence: when the id is held,
  // replace(old) decides whether `value` takes its place. `in_run` says the
  // entry continues or starts a run of consecutive ids at consecutive
  // offsets: such an id may open a group entry; any other absent id takes a
  // per-id slot unless its group entry already fits it. Answers whether the
  // id was absent.
  template <class Replace>
  bool enter(uint64_t id, const LiveIdValue& value, bool in_run, Replace&& replace) {
    const uint64_t key = id >> kRunBits;
    const uint64_t bit = uint64_t{1} << (id & kRunMask);
    Group* g = group_slots_ != 0 ? find_group_mut(key) : nullptr;
    if (g != nullptr && (g->held() & bit) != 0) {
      const LiveIdValue old = g->value_of(id);
      if (!replace(old) || old == value) return false;
      g->drop(bit);
      --group_ids_;
      place(*g, id, value);
      return false;
    }
    if (g == nullptr ? size_ != 0 : (g->loose & bit) != 0) {
      if (const size_t i = find_slot(id); i != kNone) {
        if (replace(std::as_const(slots_[i].second))) slots_[i].second = value;
        return false;
      }
    }
    if (g != nullptr) {
      place(*g, id, value);
    } else if (in_run) {
      open_group(id, value);
    } else {
      insert_slot(id, value);
    }
    return true;
  }

  // enter() of `count` consecutive ids from `first`, at consecutive offsets
  // from `offset`, under one generation and flags: a stretch of a group that
  // holds none of them (and marks none loose) is taken by one mask update;
  // any other stretch goes id by id. Answers how many ids were absent.
  template <class Replace>
  uint64_t enter_run(uint64_t first, uint64_t count, uint64_t offset, uint32_t generation, uint8_t flags,
                     Replace&& replace) {
    return enter_run(first, count, offset, generation, flags, replace,
                     [](const LiveIdValue&, const LiveIdValue&, uint64_t) -> std::optional<bool> { return std::nullopt; });
  }
  // The same, where a stretch whose ids one group pattern holds may be
  // judged whole: both patterns place their ids at ascending offsets under
  // one generation, so a precedence rule on (generation, offset) answers
  // alike for every id of it. judge(old_first, new_first, n) is asked then
  // and answers what replace() would answer for each of the n ids in turn,
  // doing what those calls would (in id order), or nullopt to have them
  // asked one by one after all. A rewrite of a run then moves its ids from
  // one pattern to the other in one step instead of id by id.
  template <class Replace, class Judge>
  uint64_t enter_run(uint64_t first, uint64_t count, uint64_t offset, uint32_t generation, uint8_t flags,
                     Replace&& replace, Judge&& judge) {
    uint64_t fresh = 0;
    for (uint64_t done = 0; done < count;) {
      const uint64_t id = first + done;
      const uint64_t n = std::min(count - done, kRunMask + 1 - (id & kRunMask));
      const LiveIdValue v{offset + 64 * done, generation, flags};
      const uint64_t bits = (n > kRunMask ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << (id & kRunMask);
      if (take_stretch(id, v, bits)) {
        fresh += n;
      } else if (rewrite_stretch(id, v, bits, n, judge)) {
        // Every id was held: none is fresh.
      } else {
        for (uint64_t k = 0; k < n; ++k) {
          const LiveIdValue vk{v.offset + 64 * k, generation, flags};
          if (enter(id + k, vk, true, [&](const LiveIdValue& old) { return replace(id + k, vk, old); })) ++fresh;
        }
      }
      done += n;
    }
    return fresh;
  }

  // Drops every entry for which pred(const value_type&) is true; answers how
  // many went.
  template <class Pred>
  size_t remove_if(Pred pred) {
    const auto drop = [&pred](uint64_t key, const Pattern& pat) {
      uint64_t gone = 0;
      for (uint64_t bits = pat.mask; bits != 0; bits &= bits - 1) {
        const uint64_t id = (key << kRunBits) | static_cast<uint64_t>(__builtin_ctzll(bits));
        if (pred(value_type{id, pat.value_of(id)})) gone |= uint64_t{1} << (id & kRunMask);
      }
      return gone;
    };
    return remove_slots_if(pred) + remove_grouped_if(drop);
  }

  // remove_if(offset < end), as a refresh drops what its image took. A
  // group's pattern places its ids at ascending offsets, so the ids it loses
  // are the group's first ones, found by arithmetic where asking about each
  // id in turn was most of the prune of an appender's runs.
  size_t remove_offsets_below(uint64_t end) {
    const auto below = [end](const value_type& kv) { return kv.second.offset < end; };
    const auto drop = [end, &below](uint64_t key, const Pattern& pat) {
      uint64_t gone = 0;
      if (pat.base <= ~uint64_t{0} - 64 * kRunMask) {
        // base + 64 * k ascends with k: the ids below `end` are k < first.
        const uint64_t first = end <= pat.base ? 0 : (end - pat.base - 1) / 64 + 1;
        gone = first > kRunMask ? ~uint64_t{0} : (uint64_t{1} << first) - 1;
      } else {
        // The pattern's offsets wrap past the top of the range: each id.
        for (uint64_t k = 0; k <= kRunMask; ++k) {
          if (below(value_type{(key << kRunBits) | k, pat.value_of(k)})) gone |= uint64_t{1} << k;
        }
      }
      return gone & pat.mask;
    };
    return remove_slots_if(below) + remove_grouped_if(drop);
  }

 private:
  static constexpr size_t kMinCapacity = 16;
  static constexpr size_t kNone = ~size_t{0};
  // Groups of 64 ids: a mask word per pattern.
  static constexpr uint64_t kRunBits = 6;
  static constexpr uint64_t kRunMask = (uint64_t{1} << kRunBits) - 1;
  // Keys are ids shifted right by kRunBits: this one is never a key.
  static constexpr uint64_t kNoGroup = ~uint64_t{0};

  struct Pattern {
    uint64_t base = 0;  // offset of the group's first id, as if it followed the pattern (wraps)
    uint64_t mask = 0;  // ids held by this pattern
    uint32_t generation = 0;
    uint8_t flags = 0;
    LiveIdValue value_of(uint64_t id) const { return {base + 64 * (id & kRunMask), generation, flags}; }
    bool fits(uint64_t id, const LiveIdValue& v) const {
      return v.offset == base + 64 * (id & kRunMask) && v.generation == generation && v.flags == flags;
    }
    void take(uint64_t id, const LiveIdValue& v) {
      base = v.offset - 64 * (id & kRunMask);
      generation = v.generation;
      flags = v.flags;
      mask = uint64_t{1} << (id & kRunMask);
    }
  };
  struct Group {
    uint64_t key = kNoGroup;
    uint64_t loose = 0;  // ids that may be in the per-id slots
    Pattern p[2];
    uint64_t held() const { return p[0].mask | p[1].mask; }
    LiveIdValue value_of(uint64_t id) const {
      return p[(p[0].mask >> (id & kRunMask) & 1) != 0 ? 0 : 1].value_of(id);
    }
    void drop(uint64_t bit) {
      p[0].mask &= ~bit;
      p[1].mask &= ~bit;
    }
  };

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
    const uint64_t group = runtime::keyed_hash(id >> kGroupBits) << kGroupBits;
    return static_cast<size_t>(group | (id & ((uint64_t{1} << kGroupBits) - 1))) & mask_;
  }

  size_t find_slot(uint64_t id) const {
    if (size_ == 0) return kNone;
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      if (used_[i] == 0) return kNone;
      if (slots_[i].first == id) return i;
    }
  }

  // The first free slot at or after `i`, wrapping (one exists: at most 3/4
  // full).
  size_t free_slot_from(size_t i) const {
    while (used_[i] != 0) i = (i + 1) & mask_;
    return i;
  }

  // Enters an id known to be absent from the per-id slots; answers its slot.
  size_t insert_slot(uint64_t id, const LiveIdValue& value) {
    if (size_ + 1 > grow_at()) rehash(capacity_for(size_ + 1));
    if (loose_filter_.empty()) loose_filter_.assign(kFilterWords, 0);
    const uint64_t f = filter_bit(id >> kRunBits);
    loose_filter_[f / 64] |= uint64_t{1} << (f % 64);
    const size_t j = free_slot_from(home(id));
    used_[j] = 1;
    slots_[j] = {id, value};
    ++size_;
    return j;
  }

  // Moves a group-held id to a per-id slot; answers the slot.
  size_t loosen(Group& g, uint64_t id) {
    const uint64_t bit = uint64_t{1} << (id & kRunMask);
    const LiveIdValue v = g.value_of(id);
    g.drop(bit);
    g.loose |= bit;
    --group_ids_;
    return insert_slot(id, v);
  }

  // Places an id absent from every side into its group: into a pattern it
  // fits, else a pattern that holds nothing, else a per-id slot.
  void place(Group& g, uint64_t id, const LiveIdValue& v) {
    const uint64_t bit = uint64_t{1} << (id & kRunMask);
    for (Pattern& pat : g.p) {
      if (pat.mask != 0 && pat.fits(id, v)) {
        pat.mask |= bit;
        ++group_ids_;
        return;
      }
    }
    for (Pattern& pat : g.p) {
      if (pat.mask == 0) {
        pat.take(id, v);
        ++group_ids_;
        return;
      }
    }
    g.loose |= bit;
    insert_slot(id, v);
  }

  // Takes the ids `bits` of the group of `id` (id's bit the lowest of them)
  // with `v` as the value of `id`, when the group holds none of them and a
  // pattern fits or is free; false, and nothing changed, otherwise.
  bool take_stretch(uint64_t id, const LiveIdValue& v, uint64_t bits) {
    const uint64_t key = id >> kRunBits;
    Group* g = group_slots_ != 0 ? find_group_mut(key) : nullptr;
    const auto ids = static_cast<size_t>(__builtin_popcountll(bits));
    if (g == nullptr) {
      const uint64_t f = filter_bit(key);
      if (size_ != 0 && (loose_filter_[f / 64] >> (f % 64) & 1) != 0) return false;
      open_group(id, v);
      find_group_mut(key)->p[0].mask = bits;
      group_ids_ += ids - 1;
      return true;
    }
    if (((g->held() | g->loose) & bits) != 0) return false;
    for (Pattern& pat : g->p) {
      if (pat.mask != 0 && pat.fits(id, v)) {
        pat.mask |= bits;
        group_ids_ += ids;
        return true;
      }
    }
    for (Pattern& pat : g->p) {
      if (pat.mask == 0) {
        pat.take(id, v);
        pat.mask = bits;
        group_ids_ += ids;
        return true;
      }
    }
    return false;
  }

  // A stretch of n >= 2 ids (`bits`, id's bit the lowest) that one pattern
  // holds every id of, entered with `v` as the value of `id`, the way
  // enter() would take them one by one: the judge decides once; the ids
  // then go to the other pattern when it fits `v` or holds nothing (a
  // pattern that still holds another id of the stretch never fits a
  // replacing value, and the old pattern keeps the stretch's later ids
  // until the last, so it is never the free one the first id takes).
  // False, with nothing changed and the judge not asked, for any other
  // stretch, or when either pattern's offsets would wrap inside it.
  template <class Judge>
  bool rewrite_stretch(uint64_t id, const LiveIdValue& v, uint64_t bits, uint64_t n, Judge& judge) {
    if (n < 2 || group_slots_ == 0) return false;
    Group* g = find_group_mut(id >> kRunBits);
    if (g == nullptr) return false;
    const int a = (g->p[0].mask & bits) == bits ? 0 : (g->p[1].mask & bits) == bits ? 1 : -1;
    if (a < 0) return false;
    Pattern& from = g->p[a];
    Pattern& to = g->p[1 - a];
    const LiveIdValue old = from.value_of(id);
    const uint64_t span = 64 * (n - 1);
    if (old.offset > ~uint64_t{0} - span || v.offset > ~uint64_t{0} - span) return false;
    const bool other_fits = to.mask != 0 && to.fits(id, v);
    if (to.mask != 0 && !other_fits) return false;
    const std::optional<bool> replaced = judge(old, v, n);
    if (!replaced) return false;
    if (!*replaced || old == v) return true;
    from.mask &= ~bits;
    if (!other_fits) {
      to.take(id, v);
    }
    to.mask |= bits;
    return true;
  }

  // Groups that may have ids in per-id slots: a bit per keyed hash of the
  // group, set as a slot is taken and cleared only by clear(). A group whose
  // bit is clear opens without probing its 64 ids.
  static constexpr size_t kFilterWords = 1024;
  static size_t filter_bit(uint64_t key) { return static_cast<size_t>(runtime::keyed_hash(key) >> 40) % (kFilterWords * 64); }

  void rehash(size_t cap) {
    Slots old_slots(cap);
    Used old_used(cap, 0);
    old_slots.swap(slots_);
    old_used.swap(used_);
    mask_ = cap - 1;
    for (size_t i = 0; i < old_used.size(); ++i) {
      if (old_used[i] != 0) {
        const size_t j = free_slot_from(home(old_slots[i].first));
        used_[j] = 1;
        slots_[j] = old_slots[i];
      }
    }
  }

  template <class Pred>
  size_t remove_slots_if(Pred& pred) {
    // One pass in slot order from an empty slot (at most 3/4 full, so one
    // exists): the doomed are emptied and each survivor moves back to the
    // first free slot of its chain. Its home lies between that empty slot
    // and the survivor, so everything it can move into is already passed,
    // and no entry moves ahead of the walk: pred sees each entry once. A
    // refresh drops nearly every entry, and this stays one sequential pass
    // over the array where deleting entry by entry walks the probe chains
    // again and again; nothing is copied (a large table's copy would be
    // fresh memory). A removed id's group keeps its loose bit: a bit set
    // for an id that is not there costs a probe, never an answer.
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

  // ---- group entries: open addressing keyed by the group, empty = kNoGroup --

  size_t group_home(uint64_t key) const { return static_cast<size_t>(runtime::keyed_hash(key)) & gmask_; }

  const Group* find_group(uint64_t key) const {
    for (size_t i = group_home(key);; i = (i + 1) & gmask_) {
      if (groups_[i].key == key) return &groups_[i];
      if (groups_[i].key == kNoGroup) return nullptr;
    }
  }
  // The writer's lookups come in runs of one group: the last group found is
  // tried first (a slot holding its key is it, wherever it moved).
  Group* find_group_mut(uint64_t key) {
    if (hint_ < groups_.size() && groups_[hint_].key == key) return &groups_[hint_];
    Group* g = const_cast<Group*>(std::as_const(*this).find_group(key));
    if (g != nullptr) hint_ = static_cast<size_t>(g - groups_.data());
    return g;
  }

  size_t free_group_from(size_t i) const {
    while (groups_[i].key != kNoGroup) i = (i + 1) & gmask_;
    return i;
  }

  // Opens the group entry of an absent id (its group has none) around it;
  // ids of the group already in per-id slots are marked loose.
  void open_group(uint64_t id, const LiveIdValue& v) {
    if (group_slots_ + 1 > groups_.size() / 4 * 3) regroup(std::max<size_t>(kMinCapacity, groups_.size() * 2));
    const uint64_t key = id >> kRunBits;
    Group g;
    g.key = key;
    g.p[0].take(id, v);
    const uint64_t f = filter_bit(key);
    if (size_ != 0 && (loose_filter_[f / 64] >> (f % 64) & 1) != 0) {
      for (uint64_t k = 0; k <= kRunMask; ++k) {
        if (find_slot((key << kRunBits) | k) != kNone) g.loose |= uint64_t{1} << k;
      }
    }
    groups_[free_group_from(group_home(key))] = g;
    ++group_slots_;
    ++group_ids_;
  }

  void regroup(size_t cap) {
    Groups old(cap);
    old.swap(groups_);
    gmask_ = cap - 1;
    for (const Group& g : old) {
      if (g.key != kNoGroup) groups_[free_group_from(group_home(g.key))] = g;
    }
  }

  // drop(key, pattern) answers the mask of the pattern's ids to remove.
  template <class Drop>
  size_t remove_grouped_if(const Drop& drop) {
    // The same one pass as the per-id slots; a group entry goes once it
    // holds no id (its loose ids, if any, are then found by probing).
    if (group_slots_ == 0) return 0;
    size_t s = 0;
    while (groups_[s].key != kNoGroup) ++s;
    size_t removed = 0;
    for (size_t n = 1; n <= groups_.size(); ++n) {
      const size_t i = (s + n) & gmask_;
      Group g = groups_[i];
      if (g.key == kNoGroup) continue;
      groups_[i].key = kNoGroup;
      for (Pattern& pat : g.p) {
        const uint64_t gone = drop(g.key, pat) & pat.mask;
        pat.mask &= ~gone;
        removed += static_cast<size_t>(__builtin_popcountll(gone));
      }
      if (g.held() == 0) {
        --group_slots_;
        continue;
      }
      groups_[free_group_from(group_home(g.key))] = g;
    }
    group_ids_ -= removed;
    return removed;
  }

  // A large table is filled at random from the first entry: huge pages
  // spare it a page fault per few entries.
  using Slots = base::HugeVector<value_type>;
  using Used = base::HugeVector<uint8_t>;
  using Groups = base::HugeVector<Group>;
  Slots slots_;
  Used used_;
  size_t mask_ = 0;
  size_t size_ = 0;
  Groups groups_;
  size_t gmask_ = 0;
  size_t group_slots_ = 0;
  size_t group_ids_ = 0;
  std::vector<uint64_t> loose_filter_;
  size_t hint_ = 0;
};

}  // namespace orvane_engine::store
