/*
 * Records and answers which ids are dead, with low ids as bits in an index map and very high ids
 * in a keyed hash set. A batch of marks updates the hash set first and the bitmap second, then
 * moves one shared count by the changes that really took effect. Lookups go to the half that the
 * id's size selects. Only clearing holds both locks at once, bitmap before set; the other paths
 * release one before taking the other, so they cannot deadlock with it.
 */
#include "base/src/panic.hpp"
#include "orvane_engine/src/store/dead_plane.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvane_engine::store {

namespace {

// b must stay within 1 to 63, since a shift by 0 on one side means a shift by 64 on the other,
// which is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sipround(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

SipKey draw_sip_key() {
  uint64_t words[2];
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(words);
  while (got < sizeof words) {
    // getrandom may return fewer bytes than asked: after 10 of the 16, the next call asks for 6 at
    // p + 10.
    const ssize_t n = ::getrandom(p + got, sizeof words - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::panic(std::string("DeadPlane: the random source refused the set's keys: ") +
                               std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return SipKey{words[0], words[1]};
}

}  // namespace

uint64_t siphash13_u64(const SipKey& key, uint64_t m) {
  uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  // The word goes into v3 before the round and into v0 after it; the length block below follows
  // the same pattern.
  v3 ^= m;
  sipround(v0, v1, v2, v3);
  v0 ^= m;
  const uint64_t b = uint64_t{8} << 56;  // the length, no tail bytes
  v3 ^= b;
  sipround(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sipround(v0, v1, v2, v3);
  sipround(v0, v1, v2, v3);
  sipround(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

DeadPlane::DeadPlane(IndexMap map) : DeadPlane(std::move(map), draw_sip_key()) {}

// The hasher carries the key from construction on, because a key changed later would send lookups
// to the wrong buckets.
DeadPlane::DeadPlane(IndexMap map, const SipKey& key) : map_(std::move(map)), large_(0, SipHasher{key}) {}

// Requires id < kCapacity, as nothing is checked here. Id 130 gives word 2 at byte 16, and its bit
// is 130 % 64 = 2.
std::atomic_ref<uint64_t> DeadPlane::word(uint64_t id) const {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(map_.data() + 8 * (id / 64)));
}

void DeadPlane::apply(std::span<const DeadMark> marks) {
  bool any_large = false;
  // Looked up first so that a batch of low ids never takes the set's write lock.
  for (const DeadMark& m : marks) any_large = any_large || m.id >= kLargeIdFloor;
  if (any_large) {
    uint64_t added = 0;
    uint64_t removed = 0;
    {
      base::WriteGuard g(set_lock_);
      for (const DeadMark& m : marks) {
        if (m.id < kLargeIdFloor) continue;
        if (m.dead != 0) {
          // A repeated mark inserts nothing and adds 0, so the count follows distinct ids.
          added += large_.insert(m.id).second ? 1 : 0;
        } else {
          removed += large_.erase(m.id);
        }
      }
    }
    // Added before subtracting, so a batch that marks an id and revives it does not itself push
    // the unsigned count below zero.
    dead_count_.fetch_add(added, std::memory_order_relaxed);
    dead_count_.fetch_sub(removed, std::memory_order_relaxed);
  }
  uint64_t set = 0;
  uint64_t cleared = 0;
  {
    base::ReadGuard g(bitmap_lock_);
    for (const DeadMark& m : marks) {
      if (m.id >= kCapacity) continue;
      const uint64_t bit = uint64_t{1} << (m.id % 64);
      auto w = word(m.id);
      uint64_t old = w.load(std::memory_order_relaxed);
      for (;;) {
        const uint64_t next = m.dead != 0 ? (old | bit) : (old & ~bit);
        if (next == old) break;
        // A failed exchange reloads old, so next is recomputed and a neighbour's change to another
        // bit of the word survives.
        if (w.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
          (m.dead != 0 ? set : cleared) += 1;
          break;
        }
      }
    }
  }
  dead_count_.fetch_add(set, std::memory_order_relaxed);
  dead_count_.fetch_sub(cleared, std::memory_order_relaxed);
}

bool DeadPlane::is_dead(uint64_t id) const {
  if (id < kLargeIdFloor) {
    base::ReadGuard g(bitmap_lock_);
    // The capacity test must come first, or word() would point past the bitmap.
    return id < kCapacity && (word(id).load(std::memory_order_acquire) >> (id % 64) & 1) != 0;
  }
  base::ReadGuard g(set_lock_);
  return !large_.empty() && large_.count(id) != 0;
}

void DeadPlane::mask_batch(std::span<const uint64_t> ids, std::span<uint64_t> out) const {
  if (out.size() < ids.size()) {
    throw std::out_of_range("dead_plane_mask_batch: " + std::to_string(ids.size()) + " ids but " +
                            std::to_string(out.size()) + " output slots");
  }
  constexpr uint64_t kAbsent = std::numeric_limits<uint64_t>::max();
  bool any_large = false;
  {
    base::ReadGuard g(bitmap_lock_);
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint64_t id = ids[i];
      if (id >= kLargeIdFloor) {
        any_large = true;
      } else if (id < kCapacity && (word(id).load(std::memory_order_acquire) >> (id % 64) & 1) != 0) {
        out[i] = kAbsent;
      }
    }
  }
  // The bitmap lock is already released, so a concurrent apply() may land between the two passes.
  if (!any_large) return;
  base::ReadGuard g(set_lock_);
  if (large_.empty()) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= kLargeIdFloor && large_.count(ids[i]) != 0) out[i] = kAbsent;
  }
}

void DeadPlane::clear() {
  base::WriteGuard b(bitmap_lock_);
  std::memset(map_.data(), 0, IndexMap::data_bytes());
  {
    base::WriteGuard s(set_lock_);
    large_.clear();
  }
  dead_count_.store(0, std::memory_order_relaxed);
}

// Takes neither lock and writes the words one by one, so they do not change as a unit.
void DeadPlane::stamp(uint64_t at16, uint64_t at24, uint64_t at32) {
  map_.set_header_word(16, at16);
  map_.set_header_word(24, at24);
  map_.set_header_word(32, at32);
}

}  // namespace orvane_engine::store
