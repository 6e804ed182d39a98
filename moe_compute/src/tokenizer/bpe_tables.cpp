/*
 * Fills, grows and probes two linear-probing tables, one keyed by byte strings and one by packed
 * id pairs. Both keep a power-of-two slot count, so a mask turns a hash into a start slot, and
 * both stay at most half full, so every probe reaches a match or an empty slot. Text keys lie in
 * one append-only blob that slots point into by offset, while a separate list maps entry numbers
 * to slots and is rewritten when slots move.
 */
#include "moe_compute/src/tokenizer/bpe_tables.hpp"

#include "base/src/splitmix.hpp"

#include <cstring>
#include <stdexcept>

namespace moe_compute::tokenizer {

namespace {


}  // namespace

uint64_t seeded_hash(uint64_t seed, std::string_view s) noexcept {
  uint64_t h = seed ^ (s.size() * 0x9e3779b97f4a7c15ULL);
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  const size_t rest = s.size() - i;
  // Four to seven leftover bytes are covered by two overlapping loads: with 5 left, bytes 0-3 and
  // 1-4. One to three leftover bytes may repeat in the tail, so "a" and "aaa" give the same tail
  // and only the length mixed into h tells them apart.
  if (rest >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, s.data() + i, 4);
    std::memcpy(&hi, s.data() + i + rest - 4, 4);
    tail = (uint64_t{hi} << 32) | lo;
  } else if (rest > 0) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + i);
    tail = (uint64_t{p[0]} << 16) | (uint64_t{p[rest >> 1]} << 8) | p[rest - 1];
  }
  return base::splitmix64_mix(h ^ tail ^ 0x9fb21c651e98df25ULL);
}

// A key of no bytes is entered too (a vocabulary may hold ""), so a slot is
// marked taken by the lowest bit of its tag.
namespace {
inline uint32_t slot_tag(uint64_t h) { return static_cast<uint32_t>(h >> 32) | 1u; }
}  // namespace

void TokenMap::reserve(size_t n) {
  entries_.reserve(n);
  size_t want = 16;
  while (want < 2 * n) want <<= 1;
  if (want > slots_.size()) rehash(want);
}

void TokenMap::rehash(size_t slot_count) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slot_count, Slot{0, 0, 0, 0});
  mask_ = slot_count - 1;
  // Walking entries rather than old slots keeps entry numbers stable. The text is hashed again
  // because a slot holds only the upper hash half, while the start slot comes from the low bits.
  for (uint32_t& at : entries_) {
    const Slot s = old[at];
    size_t i = seeded_hash(seed_, std::string_view(blob_).substr(s.off, s.len)) & mask_;
    while (slots_[i].tag != 0) i = (i + 1) & mask_;
    slots_[i] = s;
    at = static_cast<uint32_t>(i);
  }
}

void TokenMap::prefetch(uint64_t h) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
}

const TokenMap::Slot* TokenMap::find_slot(std::string_view k, uint64_t h) const {
  if (slots_.empty()) return nullptr;
  const uint32_t tag = slot_tag(h);
  for (size_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.tag == 0) return nullptr;
    if (s.tag == tag && s.len == k.size() && std::memcmp(blob_.data() + s.off, k.data(), k.size()) == 0) return &s;
  }
}

std::pair<uint32_t, bool> TokenMap::put(std::string_view k, uint64_t h, uint32_t id, bool replace) {
  // Growth must precede the probe, since it moves slots. With 16 slots the ninth entry doubles the
  // table: 2 * 9 > 16.
  if (2 * (entries_.size() + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
  const uint32_t tag = slot_tag(h);
  size_t i = h & mask_;
  for (;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.tag == 0) break;
    if (s.tag == tag && s.len == k.size() && std::memcmp(blob_.data() + s.off, k.data(), k.size()) == 0) {
      if (replace) s.id = id;
      return {kNoTokenId, false};
    }
  }
  // Offsets are 32 bits wide; checking before the writes leaves existing entries intact on a
  // throw.
  if (blob_.size() + k.size() > 0xFFFFFFFFu) throw std::length_error("tokenizer: token texts beyond 4 GiB");
  slots_[i] = Slot{tag, id, static_cast<uint32_t>(blob_.size()), static_cast<uint32_t>(k.size())};
  blob_.append(k);
  entries_.push_back(static_cast<uint32_t>(i));
  return {static_cast<uint32_t>(entries_.size() - 1), true};
}

uint64_t TokenMap::bytes() const {
  return blob_.capacity() + entries_.capacity() * sizeof(uint32_t) + slots_.capacity() * sizeof(Slot);
}

void MergeMap::reserve(size_t n) {
  size_t want = 16;
  while (want < 2 * n) want <<= 1;
  if (want > slots_.size()) rehash(want);
}

void MergeMap::rehash(size_t slot_count) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slot_count, Slot{kEmpty, {}});
  mask_ = slot_count - 1;
  for (const Slot& s : old) {
    if (s.key == kEmpty) continue;
    size_t i = seeded_hash(seed_, s.key) & mask_;
    while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

bool MergeMap::insert(uint32_t left, uint32_t right, MergeRule rule) {
  if (2 * (count_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
  const uint64_t key = (uint64_t{left} << 32) | right;
  // The growth step above also matters for this pair: find answers null on a table without slots
  // before it looks at last_rule_.
  if (key == kEmpty) {
    if (has_last_) return false;
    has_last_ = true, last_rule_ = rule;
    ++count_;
    return true;
  }
  size_t i = seeded_hash(seed_, key) & mask_;
  for (;; i = (i + 1) & mask_) {
    if (slots_[i].key == key) return false;
    if (slots_[i].key == kEmpty) break;
  }
  slots_[i] = Slot{key, rule};
  ++count_;
  return true;
}

}  // namespace moe_compute::tokenizer
