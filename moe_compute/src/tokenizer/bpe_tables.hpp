// The hash tables of a BPE tokenizer: token text to id (TokenMap) and pair of
// ids to merge rule (MergeMap), both open addressing under a keyed hash whose
// key (seed) is drawn per table when the tokenizer is built.
//
// A table answers exactly as a plain map would: every key entered stays, an
// entry is never removed, and growth keeps every entry and its number.
//
// Thread-safety: none inside. Concurrent finds on a table no one writes any
// more are safe; a put or insert needs the table to itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moe_compute::tokenizer {

inline constexpr uint32_t kNoTokenId = 0xFFFFFFFFu;

struct MergeRule {
  uint32_t rank;
  uint32_t merged;
};

// The keyed hashes of the tokenizer's tables; the key (seed) is drawn per
// table when the tokenizer is built.
uint64_t seeded_hash(uint64_t seed, std::string_view s) noexcept;
inline uint64_t seeded_hash(uint64_t seed, uint64_t key) noexcept {
  uint64_t x = (key ^ seed) * 0x9e3779b97f4a7c15ULL;
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9ULL;
  return x ^ (x >> 32);
}

// Token text (bytes) to id: open addressing over one blob of key bytes. A slot
// holds the upper half of the key's hash, the id and where the key lies, so a
// probe reads the blob only when the halves agree.
class TokenMap {
 public:
  TokenMap() = default;
  explicit TokenMap(uint64_t seed) : seed_(seed) {}

  void reserve(size_t n);
  // Enters key -> id. A key already present keeps its entry; its id becomes
  // `id` only when `replace`. Answers the new entry and true, or kNoTokenId
  // and false when the key was present.
  std::pair<uint32_t, bool> put(std::string_view key, uint32_t id, bool replace) {
    return put(key, hash(key), id, replace);
  }
  std::pair<uint32_t, bool> put(std::string_view key, uint64_t h, uint32_t id, bool replace);
  std::optional<uint32_t> find(std::string_view key) const { return find(key, hash(key)); }
  // The same with the key's hash already taken.
  std::optional<uint32_t> find(std::string_view key, uint64_t h) const {
    const Slot* s = find_slot(key, h);
    if (s == nullptr) return std::nullopt;
    return s->id;
  }
  uint64_t hash(std::string_view key) const { return seeded_hash(seed_, key); }
  // Starts fetching the first slot a key of hash h probes.
  void prefetch(uint64_t h) const;

  // Entries are numbered in the order they were first entered.
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view key(uint32_t entry) const {
    const Slot& s = slots_[entries_[entry]];
    return std::string_view(blob_).substr(s.off, s.len);
  }
  uint32_t id(uint32_t entry) const { return slots_[entries_[entry]].id; }
  uint64_t seed() const { return seed_; }
  uint64_t bytes() const;

 private:
  struct Slot {
    uint32_t tag;  // upper half of the hash with its lowest bit set; 0: an empty slot
    uint32_t id;
    uint32_t off;
    uint32_t len;
  };
  const Slot* find_slot(std::string_view key, uint64_t h) const;
  void rehash(size_t slot_count);

  uint64_t seed_ = 0;
  std::string blob_;
  std::vector<uint32_t> entries_;  // the slot of each entry
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// (left id, right id) to the merge's rank and merged id: open addressing over
// the pair packed into a u64. The pair of two 0xFFFFFFFF ids marks an empty
// slot; should it ever be a merge, it is kept beside the slots.
class MergeMap {
 public:
  MergeMap() = default;
  explicit MergeMap(uint64_t seed) : seed_(seed) {}

  void reserve(size_t n);
  // Enters the pair unless it is present (the earlier rule stays); answers
  // whether it was entered.
  bool insert(uint32_t left, uint32_t right, MergeRule rule);
  // Starts fetching the first slot of the pair.
  void prefetch(uint32_t left, uint32_t right) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[seeded_hash(seed_, (uint64_t{left} << 32) | right) & mask_]);
  }
  const MergeRule* find(uint32_t left, uint32_t right) const {
    if (slots_.empty()) return nullptr;
    const uint64_t key = (uint64_t{left} << 32) | right;
    if (key == kEmpty) return has_last_ ? &last_rule_ : nullptr;
    for (size_t i = seeded_hash(seed_, key) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.rule;
      if (s.key == kEmpty) return nullptr;
    }
  }
  size_t size() const { return count_; }
  uint64_t bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  struct Slot {
    uint64_t key;
    MergeRule rule;
  };
  void rehash(size_t slot_count);

  uint64_t seed_ = 0;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
  bool has_last_ = false;  // the pair (0xFFFFFFFF, 0xFFFFFFFF)
  MergeRule last_rule_{};
};

}  // namespace moe_compute::tokenizer
