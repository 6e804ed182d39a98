/*
 * Checks flip_bits and blend, whose results depend only on their arguments, seed included. Fixed
 * outputs pin the exact random stream, so a change to how bits or bytes are drawn fails here.
 * Other tests cover the extreme rates, seed pairs and sizes.
 */
#include "snn_forward/src/mutate.hpp"

#include <gtest/gtest.h>

#include "snn_forward/tests/test_util.hpp"

namespace {

using namespace snn_test;

Bytes flip(const Bytes& in, uint32_t rate, uint64_t seed) {
  // The 0xEE fill helps to expose bytes that the call leaves unwritten.
  Bytes out(in.size(), 0xEE);
  snn::flip_bits(in, rate, seed, out);
  return out;
}

Bytes blend(const Bytes& a, const Bytes& b, uint64_t seed) {
  Bytes out(snn::blend_size(a, b), 0xEE);
  snn::blend(a, b, seed, out);
  return out;
}

TEST(FlipBits, WorkedExamples) {
  EXPECT_EQ(flip(Bytes(4, 0), 500000, 0), bytes({0xb9, 0x8b, 0xcc, 0x80}));
  EXPECT_EQ(flip(Bytes(4, 0), 500000, 1), bytes({0xb9, 0x8b, 0xcc, 0x80}));
  for (uint64_t seed : {0ull, 1ull, 99ull, ~0ull}) EXPECT_EQ(flip(Bytes(2, 0), 1000000, seed), bytes({0xff, 0xff}));
}

TEST(FlipBits, Rates) {
  std::mt19937_64 rng(9);
  const Bytes in = random_bytes(rng, 37);
  Bytes inverted = in;
  for (auto& b : inverted) b = static_cast<uint8_t>(~b);
  EXPECT_EQ(flip(in, 0, 5), in);
  EXPECT_EQ(flip(in, 1000000, 5), inverted);
  // Rates above 1000000 act like 1000000 and flip every bit.
  EXPECT_EQ(flip(in, 4294967295u, 5), inverted);
  EXPECT_TRUE(flip({}, 500000, 5).empty());
  EXPECT_EQ(flip(in, 123456, 77), flip(in, 123456, 77));
}

TEST(FlipBits, SeedsPairUp) {
  std::mt19937_64 rng(10);
  const Bytes in = random_bytes(rng, 16);
  // Seeds 2k and 2k + 1 must give equal results; the largest k still doubles without overflowing
  // 64 bits.
  for (uint64_t k : {0ull, 1ull, 21ull, (1ull << 62) + 3}) {
    EXPECT_EQ(flip(in, 300000, 2 * k), flip(in, 300000, 2 * k + 1)) << k;
    EXPECT_EQ(blend(in, Bytes(16, 0xAA), 2 * k), blend(in, Bytes(16, 0xAA), 2 * k + 1)) << k;
  }
  // Seeds 2 and 4 belong to different pairs.
  EXPECT_NE(flip(in, 300000, 2), flip(in, 300000, 4));
}

TEST(Blend, WorkedExamplesAndLengths) {
  const Bytes a(8, 0x00), b(8, 0xff);
  // With a all zeros and b all ones, each 0xff marks a byte taken whole from b.
  EXPECT_EQ(blend(a, b, 0), bytes({0xff, 0xff, 0xff, 0xff, 0x00, 0xff, 0xff, 0xff}));
  EXPECT_EQ(blend(a, b, 42), bytes({0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0xff, 0x00}));
  EXPECT_EQ(blend(bytes({1, 2, 3}), bytes({4, 5, 6, 7, 8}), 7).size(), 3u);
  EXPECT_TRUE(blend({}, b, 1).empty());
  const Bytes v = bytes({9, 8, 7, 6, 5});
  EXPECT_EQ(blend(v, v, 123), v);
  Bytes wrong(2);
  EXPECT_THROW(snn::blend(a, b, 0, wrong), std::runtime_error);
  EXPECT_THROW(snn::flip_bits(a, 0, 0, wrong), std::runtime_error);
}

}  // namespace
