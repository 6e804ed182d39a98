/*
 * Checks the bit-counting kernels by hand-worked values and by comparison with the reference
 * functions of the test helpers. The small cases fix the rules for padding bits, unequal lengths
 * and rows that are too short. The last test then feeds random rows to the portable and the
 * AVX-512 form, and both must give the reference count at every length.
 */
#include "snn_forward/src/bits.hpp"

#include <gtest/gtest.h>

#include <cpuid.h>

#include "snn_forward/tests/test_util.hpp"

namespace {

using namespace snn_test;

TEST(UseAvx512, StableAndMatchesCpuid) {
  const bool first = snn::use_avx512();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(snn::use_avx512(), first);
  unsigned a, b, c, d;
  __cpuid_count(7, 0, a, b, c, d);
  // Leaf 7 reports AVX512F in EBX bit 16, AVX512VL in EBX bit 31 and VPOPCNTDQ in ECX bit 14. The
  // check goes one way: without all three the answer must be false, but a CPU that has them does
  // not force true.
  const bool cpu = ((b >> 16) & 1) && ((b >> 31) & 1) && ((c >> 14) & 1);
  if (!cpu) {
    EXPECT_FALSE(first);
  }
  EXPECT_EQ(snn::active_form(), first ? snn::Form::avx512 : snn::Form::portable);
}

TEST(BitAgreement, PartialByteIgnoresPadding) {
  // Twelve bits are byte 0 and the low nibble of byte 1, so the sixteen values of the high nibble
  // must not change the count.
  const Bytes a = bytes({0x5A, 0x03});
  for (int high = 0; high < 16; ++high) {
    const Bytes b = bytes({0x5A, 0x03 | (high << 4)});
    EXPECT_EQ(snn::portable::bit_agreement(a.data(), b.data(), 12), 12u);
  }
  EXPECT_EQ(snn::portable::bit_agreement(a.data(), a.data(), 0), 0u);
  const Bytes c = bytes({0xA5, 0x0C});  // all 8 of byte 0 differ, low nibble 0x3 vs 0xC: 0 agree
  EXPECT_EQ(snn::portable::bit_agreement(a.data(), c.data(), 12), 0u);
  EXPECT_EQ(snn::portable::bit_agreement(a.data(), c.data(), 8), 0u);
}

TEST(Forward, WorkedExamples) {
  const Bytes w = bytes({0x12, 0x34, 0x56, 0x78});
  const Bytes not_w = bytes({0xED, 0xCB, 0xA9, 0x87});
  const Bytes ones(4, 0xFF), zeros(4, 0);
  // Where AVX-512 is not in use, active_form() is portable and the loop runs the same form twice.
  for (snn::Form f : {snn::Form::portable, snn::active_form()}) {
    EXPECT_EQ(snn::forward(w, w, ones, f), 32);
    // Every bit of not_w is the complement of w, so 32 selected bits all disagree and score -32.
    EXPECT_EQ(snn::forward(not_w, w, ones, f), -32);
    EXPECT_EQ(snn::forward(not_w, w, zeros, f), 0);
    EXPECT_EQ(snn::forward({}, w, ones, f), 0);
    // Lengths 5, 3, 9: the first three bytes of each.
    const Bytes x5 = bytes({1, 2, 3, 0xFF, 0xFF}), w3 = bytes({1, 2, 3});
    const Bytes m9(9, 0xFF);
    EXPECT_EQ(snn::forward(x5, w3, m9, f), 24);
    // Only the common first byte counts: 255 against 0 differs in 8 bits.
    EXPECT_EQ(snn::hamming(bytes({255}), bytes({0, 255}), f), 8u);
    EXPECT_EQ(snn::hamming({}, bytes({1}), f), 0u);
    EXPECT_EQ(snn::popcount(bytes({1, 3, 255}), f), 11u);
    EXPECT_EQ(snn::popcount({}, f), 0u);
  }
}

TEST(CheckedKernels, ShortRowAborts) {
  const Bytes a(2), b(1);
  // Nine bits need two bytes and b has one; eight bits still fit.
  EXPECT_THROW(snn::bit_agreement(a, b, 9), std::runtime_error);
  EXPECT_EQ(snn::bit_agreement(a, b, 8), 8u);
  EXPECT_THROW(snn::masked_agreement(a, a, b, 2), std::runtime_error);
  EXPECT_THROW(snn::hamming_distance(a, b, 2), std::runtime_error);
  EXPECT_EQ(snn::hamming_distance(a, a, 2), 0u);
}

// Every length from 0 to 1,100 bytes crosses the 8-, 16-, 64-, 128-, 256- and
// 512-byte steps of the kernel forms; bit counts run off the byte grid with
// junk in the padding bits.
TEST(KernelForms, IdenticalOnRandomRows) {
  SKIP_WITHOUT_AVX512();
  std::mt19937_64 rng(7);
  for (size_t n = 0; n <= 1100; ++n) {
    // The spare byte holds the up to 7 bits past 8 * n, and is junk that the byte-counted kernels
    // must leave out.
    const Bytes a = random_bytes(rng, n + 1), b = random_bytes(rng, n + 1), m = random_bytes(rng, n + 1);
    const uint64_t bits = 8 * n + rng() % 8;
    const uint64_t agree = ref_agreement(a, b, bits);
    ASSERT_EQ(snn::portable::bit_agreement(a.data(), b.data(), bits), agree) << n;
    ASSERT_EQ(snn::avx512::bit_agreement(a.data(), b.data(), bits), agree) << n;
    const uint64_t hits = ref_hits(a, b, m, n);
    ASSERT_EQ(snn::portable::masked_hits(a.data(), b.data(), m.data(), n), hits) << n;
    ASSERT_EQ(snn::avx512::masked_hits(a.data(), b.data(), m.data(), n), hits) << n;
    const int64_t masked = ref_masked(a, b, m, n);
    ASSERT_EQ(snn::portable::masked_agreement(a.data(), b.data(), m.data(), n), masked) << n;
    ASSERT_EQ(snn::avx512::masked_agreement(a.data(), b.data(), m.data(), n), masked) << n;
    const uint64_t ham = 8 * n - ref_agreement(a, b, 8 * n);
    ASSERT_EQ(snn::portable::hamming_distance(a.data(), b.data(), n), ham) << n;
    ASSERT_EQ(snn::avx512::hamming_distance(a.data(), b.data(), n), ham) << n;
    // Agreement with a row of ones is the number of set bits.
    const uint64_t pop = ref_agreement(a, Bytes(n + 1, 0xFF), 8 * n);
    ASSERT_EQ(snn::portable::popcount_bytes(a.data(), n), pop) << n;
    ASSERT_EQ(snn::avx512::popcount_bytes(a.data(), n), pop) << n;
  }
}

}  // namespace
