// The keyed hash every in-memory table of the engine places its keys with: a
// folded-multiply hash under one 128-bit process key (k0, k1) drawn from
// getrandom(2) the first time any table hashes. Hash values mean nothing
// outside this process; they are never written to files or sent out.
//
// A key is hashed by writing its fields in declaration order: a u64 field is
// one u64 step, a u8 one byte step, a u32 four byte steps (least significant
// first). Nothing else (no length, no padding) is hashed.
//
// Thread-safety: the key is drawn once, by the first user while the others
// wait, and read without a lock afterwards. A refused random source panics
// that use; the next use draws again (there is no unkeyed fallback).
// Hashing itself is pure arithmetic on the caller's stack.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace orvane_engine::runtime {

// fold(x, m): the high half of the 128-bit product x * m XOR its low half.
inline uint64_t fold(uint64_t x, uint64_t m) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(x) * m;
  return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
}

inline constexpr uint64_t kHashFinishMultiplier = 0x9e3779b97f4a7c15ULL;

// SEC-FASTHASH-KEYED, the process key.
struct HashKey {
  uint64_t k0;  // bytes 0..7 of the draw: the initial state
  uint64_t k1;  // bytes 8..15 with bit 0 set: the multiplier of every step
};

namespace detail {
extern std::atomic<const HashKey*> g_hash_key;
const HashKey& draw_hash_key();
}  // namespace detail

// The process key, drawn on first use.
inline const HashKey& hash_key() {
  const HashKey* k = detail::g_hash_key.load(std::memory_order_acquire);
  return k != nullptr ? *k : detail::draw_hash_key();
}

// The random source the key is drawn from, with getrandom(2)'s signature and
// convention (-1 and errno on failure). A test replaces it before the first
// draw; nullptr restores the kernel's call.
using GetrandomFn = ssize_t (*)(void* buf, size_t len, unsigned flags);
void set_getrandom_source(GetrandomFn fn) noexcept;

// The key from a 16-byte draw: k0 = bytes 0..7, k1 = bytes 8..15 (both
// little-endian) with bit 0 set.
HashKey hash_key_from_bytes(const unsigned char (&bytes)[16]) noexcept;

// One key's hashing state.
class KeyedHasher {
 public:
  KeyedHasher() : KeyedHasher(hash_key()) {}
  explicit KeyedHasher(const HashKey& key) noexcept : state_(key.k0), k1_(key.k1) {}

  void write_u64(uint64_t w) noexcept { state_ = fold(state_ ^ w, k1_); }
  void write_u8(uint8_t b) noexcept { state_ = fold(state_ ^ b, k1_); }
  void write_u32(uint32_t x) noexcept {
    for (int i = 0; i < 4; ++i) write_u8(static_cast<uint8_t>(x >> (8 * i)));
  }
  uint64_t hash_finish() const noexcept { return fold(state_, kHashFinishMultiplier); }

 private:
  uint64_t state_;
  uint64_t k1_;
};

// The hash of a key made of the given fields, in order; each field is a
// uint64_t, uint32_t or uint8_t and is written as its type says.
template <class... Fields>
uint64_t keyed_hash(Fields... fields) {
  static_assert(sizeof...(Fields) > 0, "a key has at least one field");
  static_assert(((std::is_same_v<Fields, uint64_t> || std::is_same_v<Fields, uint32_t> ||
                  std::is_same_v<Fields, uint8_t>) && ...),
                "key fields are uint64_t, uint32_t or uint8_t");
  KeyedHasher h;
  auto write = [&h](auto f) {
    if constexpr (std::is_same_v<decltype(f), uint64_t>) {
      h.write_u64(f);
    } else if constexpr (std::is_same_v<decltype(f), uint32_t>) {
      h.write_u32(f);
    } else {
      h.write_u8(f);
    }
  };
  (write(fields), ...);
  return h.hash_finish();
}

// Hash functor of a u64 key (or a set of u64) for the standard containers.
struct KeyedU64Hash {
  size_t operator()(uint64_t key) const { return keyed_hash(key); }
};

}  // namespace orvane_engine::runtime
