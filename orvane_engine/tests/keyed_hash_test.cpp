/*
 * Checks the keyed hasher against folds worked by hand and by a second multiplication, then the
 * way the process key is drawn. Hashers given an explicit key are compared step by step with
 * ref_fold. The process key is drawn on first use and then kept, so the draw is tested in named
 * probes run through run_probe, whose text the test compares. Two of those probes fill g_script
 * and install scripted_getrandom before they first touch the key; a draw made earlier would leave
 * the script unread.
 */
#include "orvane_engine/src/runtime/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvane_engine/tests/child_process.hpp"

namespace runtime = orvane_engine::runtime;
using orvane_engine::testing::register_probe;
using orvane_engine::testing::run_probe;

namespace {

// A second fold, by 32-bit schoolbook multiplication rather than __int128.
uint64_t ref_fold(uint64_t x, uint64_t m) {
  const uint64_t x0 = x & 0xffffffffu, x1 = x >> 32, m0 = m & 0xffffffffu, m1 = m >> 32;
  const uint64_t p00 = x0 * m0, p01 = x0 * m1, p10 = x1 * m0, p11 = x1 * m1;
  // Three terms below 2^32 each, so mid cannot overflow; what it holds above bit 31 is the carry
  // into hi.
  const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  const uint64_t lo = (mid << 32) | (p00 & 0xffffffffu);
  const uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  return hi ^ lo;
}

TEST(KeyedHash, HandComputedVectors) {
  // Key (0, 1): a u64 step leaves w, so the hash is fold(w, C).
  runtime::KeyedHasher one(runtime::HashKey{0, 1});
  one.write_u64(1);
  EXPECT_EQ(one.hash_finish(), 0x9e3779b97f4a7c15ULL);
  runtime::KeyedHasher two(runtime::HashKey{0, 1});
  two.write_u64(2);  // 2C = 0x1_3c6ef372fe94f82a
  // The product's high half is 1 and its low half ends in 2a, so the XOR of the halves ends in 2b.
  EXPECT_EQ(two.hash_finish(), 0x3c6ef372fe94f82bULL);
}

TEST(KeyedHash, StepsMatchAnIndependentFold) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    const runtime::HashKey key{rng(), rng() | 1};
    const uint64_t a = rng(), b = rng();
    const uint32_t x = static_cast<uint32_t>(rng());
    const uint8_t kind = static_cast<uint8_t>(rng());

    runtime::KeyedHasher h(key);
    h.write_u64(a);
    h.write_u64(b);
    // The state starts at k0; each write XORs its word in and folds by k1, and the finish folds
    // once more by the constant.
    EXPECT_EQ(h.hash_finish(), ref_fold(ref_fold(ref_fold(key.k0 ^ a, key.k1) ^ b, key.k1), 0x9e3779b97f4a7c15ULL));

    // (u64 file key, u8 kind, u64 offset): the belt's key.
    runtime::KeyedHasher belt(key);
    belt.write_u64(a);
    belt.write_u8(kind);
    belt.write_u64(b);
    uint64_t s = ref_fold(ref_fold(key.k0 ^ a, key.k1) ^ kind, key.k1);
    EXPECT_EQ(belt.hash_finish(), ref_fold(ref_fold(s ^ b, key.k1), 0x9e3779b97f4a7c15ULL));

    // A u32 is four byte steps, least significant first.
    runtime::KeyedHasher h32(key);
    h32.write_u32(x);
    h32.write_u64(b);
    s = key.k0;
    for (int k = 0; k < 4; ++k) s = ref_fold(s ^ ((x >> (8 * k)) & 0xff), key.k1);
    EXPECT_EQ(h32.hash_finish(), ref_fold(ref_fold(s ^ b, key.k1), 0x9e3779b97f4a7c15ULL));

    runtime::KeyedHasher h64(key);
    h64.write_u64(x);
    h64.write_u64(b);
    // The same value x goes in at both widths, so the hashes differ only through four byte steps
    // against one.
    EXPECT_NE(h32.hash_finish(), h64.hash_finish()) << "(u32, u64) must not hash like (u64, u64)";
  }
}

TEST(KeyedHash, KeyFromBytesIsLittleEndianWithAnOddMultiplier) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
  const runtime::HashKey k = runtime::hash_key_from_bytes(bytes);
  EXPECT_EQ(k.k0, 0x0706050403020100ULL);
  // Bytes 8 to 15 read as 0x0f0e0d0c0b0a0908; setting the low bit turns the final 08 into 09.
  EXPECT_EQ(k.k1, 0x0f0e0d0c0b0a0909ULL);
  unsigned char zeros[16] = {};
  EXPECT_EQ(runtime::hash_key_from_bytes(zeros).k1, 1u);
}

TEST(KeyedHash, TheProcessKeyIsStableAndTheFieldFormIsTheHasher) {
  const uint64_t first = runtime::keyed_hash(uint64_t{42});
  const runtime::HashKey& key = runtime::hash_key();
  EXPECT_EQ(&key, &runtime::hash_key());
  EXPECT_EQ(key.k1 & 1, 1u);
  EXPECT_EQ(runtime::keyed_hash(uint64_t{42}), first);
  EXPECT_EQ(runtime::KeyedU64Hash{}(42), first);
  runtime::KeyedHasher h;
  h.write_u32(9);
  h.write_u64(42);
  EXPECT_EQ(runtime::keyed_hash(uint32_t{9}, uint64_t{42}), h.hash_finish());
}

std::string key_and_hash() {
  const runtime::HashKey& k = runtime::hash_key();
  char buf[80];
  std::snprintf(buf, sizeof buf, "%016llx%016llx %016llx", static_cast<unsigned long long>(k.k0),
                static_cast<unsigned long long>(k.k1), static_cast<unsigned long long>(runtime::keyed_hash(uint64_t{42})));
  return buf;
}

// Registered during static initialization, so the name is known before a test asks for it.
const bool kKeyProbe = register_probe("keyed_hash.key", [](const std::string&) { return key_and_hash(); });

TEST(KeyedHash, EveryProcessDrawsItsOwnKey) {
  const auto a = run_probe("keyed_hash.key");
  const auto b = run_probe("keyed_hash.key");
  ASSERT_TRUE(a.exited && b.exited) << a.text << b.text;
  EXPECT_NE(a.text, b.text);
  EXPECT_NE(a.text, key_and_hash());
}

// A scripted random source: its answers in order, and the lengths asked.
struct Script {
  std::vector<ssize_t> answers;  // >= 0: bytes to give; < 0: fail with -answer as errno
  size_t next = 0;
  std::string asked;
};
// A plain function pointer carries no state, so the script is global and each probe resets it
// before installing the source.
Script g_script;

ssize_t scripted_getrandom(void* buf, size_t len, unsigned flags) {
  // The length is noted before the answer is chosen, so failed calls show too, and nonzero flags
  // would spoil the compared text.
  g_script.asked += std::to_string(len) + (flags == 0 ? " " : "(flags!) ");
  const ssize_t a = g_script.next < g_script.answers.size() ? g_script.answers[g_script.next++] : 16;
  if (a < 0) {
    errno = static_cast<int>(-a);
    return -1;
  }
  const size_t n = std::min(static_cast<size_t>(a), len);
  auto* out = static_cast<unsigned char*>(buf);
  // 0xA0 is even, so the forced low bit of k1 shows up as a final a1.
  for (size_t i = 0; i < n; ++i) out[i] = 0xA0;
  return static_cast<ssize_t>(n);
}

const bool kShortProbe = register_probe("keyed_hash.short_reads", [](const std::string&) {
    // 16 bytes are wanted: the first ask is interrupted and repeated, 5 leaves 11, 5 leaves 6,
    // that ask is interrupted and repeated, 5 leaves 1, and 1 ends the draw.
    g_script = Script{{-EINTR, 5, 5, -EINTR, 5, 1}, 0, {}};
    runtime::set_getrandom_source(scripted_getrandom);
    const runtime::HashKey& k = runtime::hash_key();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%016llx %016llx", static_cast<unsigned long long>(k.k0),
                  static_cast<unsigned long long>(k.k1));
    return g_script.asked + "| " + buf;
});

TEST(KeyedHash, InterruptedDrawsRepeatAndShortReadsContinue) {
  const auto answer = run_probe("keyed_hash.short_reads");
  ASSERT_TRUE(answer.exited) << answer.text;
  EXPECT_EQ(answer.text, "16 16 11 6 6 1 | a0a0a0a0a0a0a0a0 a0a0a0a0a0a0a0a1");
}

const bool kRefusedProbe = register_probe("keyed_hash.refused", [](const std::string&) {
    // Unlike EINTR, these errors end the draw with an exception. No key is kept after one, so each
    // of the three uses asks for 16 bytes again, and the third succeeds.
    g_script = Script{{-ENOSYS, -EPERM, 16}, 0, {}};
    runtime::set_getrandom_source(scripted_getrandom);
    std::string out;
    for (int i = 0; i < 3; ++i) {
      try {
        runtime::keyed_hash(uint64_t{1});
        out += "hashed ";
      } catch (const std::exception& e) {
        out += std::string(e.what()) + " ";
      }
    }
    return out + "| " + g_script.asked;
});

TEST(KeyedHash, ARefusedSourcePanicsAndTheNextUseDrawsAgain) {
  const auto answer = run_probe("keyed_hash.refused");
  ASSERT_TRUE(answer.exited) << answer.text;
  EXPECT_EQ(answer.text,
            "SEC-FASTHASH-KEYED: getrandom(2) failed (Function not implemented (os error 38)): refusing to run the "
            "engine's maps unkeyed "
            "SEC-FASTHASH-KEYED: getrandom(2) failed (Operation not permitted (os error 1)): refusing to run the "
            "engine's maps unkeyed "
            "hashed | 16 16 16 ");
}

}  // namespace
