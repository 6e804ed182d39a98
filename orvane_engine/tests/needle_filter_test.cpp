// The block needle filters against the plain search they stand in for
// (memmem over the same bytes), on a table of cases: matches at the
// container's and the vectors' edges, needles of every length from 0 to 65,
// runs of the first or last byte, short tails, and the ASCII fold.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvane_engine/src/scan/pattern/needle_filter.hpp"

namespace {

namespace scan = orvane_engine::scan;
using Bytes = std::vector<uint8_t>;

bool simple_in_container(const Bytes& needle, const uint8_t* c) {
  if (needle.empty()) return true;
  if (needle.size() > 64) return false;
  return ::memmem(c, 64, needle.data(), needle.size()) != nullptr;
}

bool simple_in_bytes(const Bytes& needle, const uint8_t* hay, size_t len) {
  if (needle.empty()) return true;
  return len >= needle.size() && ::memmem(hay, len, needle.data(), needle.size()) != nullptr;
}

Bytes random_bytes(std::mt19937_64& rng, size_t n, int alphabet) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>('a' + rng() % alphabet);
  return b;
}

TEST(NeedleFilter, ContainerMatchesAtEveryPositionAndLength) {
  std::mt19937_64 rng(7);
  for (size_t n = 0; n <= 65; ++n) {
    const Bytes needle = random_bytes(rng, n, 3);
    const scan::NeedleFilter f(needle);
    for (size_t at = 0; at + n <= 64; ++at) {
      // A block of two containers, so that bytes past the first are there to
      // be (wrongly) read; the needle goes whole into the first.
      std::array<uint8_t, 128> block{};
      for (auto& x : block) x = 'z';
      if (n != 0) std::memcpy(block.data() + at, needle.data(), n);
      EXPECT_EQ(f.in_container(block.data()), simple_in_container(needle, block.data())) << n << " at " << at;
      EXPECT_TRUE(f.in_container(block.data())) << n << " at " << at;
    }
    // Cut by the container's end: the head in the first container, the rest
    // in the second is no direct match.
    for (size_t cut = 1; cut < n && n <= 64; ++cut) {
      std::array<uint8_t, 128> block{};
      std::memcpy(block.data() + 64 - cut, needle.data(), n);
      EXPECT_EQ(f.in_container(block.data()), simple_in_container(needle, block.data())) << n << " cut " << cut;
    }
  }
}

TEST(NeedleFilter, ContainerAgreesOnRandomText) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20000; ++round) {
    const size_t n = 1 + rng() % 12;
    const int alphabet = 1 + static_cast<int>(rng() % 4);
    const Bytes needle = random_bytes(rng, n, alphabet);
    const Bytes c = random_bytes(rng, 64, alphabet);
    EXPECT_EQ(scan::NeedleFilter(needle).in_container(c.data()), simple_in_container(needle, c.data()))
        << round;
  }
}

TEST(NeedleFilter, FirstAndLastBytesAloneAreNoMatch) {
  // Runs of the needle's first and last bytes everywhere, the middle never.
  const std::string s = "aXXb";
  const Bytes needle(s.begin(), s.end());
  std::array<uint8_t, 64> c{};
  for (size_t i = 0; i < 64; ++i) c[i] = i % 2 ? 'a' : 'b';
  EXPECT_FALSE(scan::NeedleFilter(needle).in_container(c.data()));
  c.fill('a');
  EXPECT_FALSE(scan::NeedleFilter(needle).in_container(c.data()));
  std::memcpy(c.data() + 60, "aXXb", 4);
  EXPECT_TRUE(scan::NeedleFilter(needle).in_container(c.data()));
}

TEST(NeedleFilter, BytesAgreeAtEveryLengthAndSeam) {
  std::mt19937_64 rng(13);
  for (size_t len = 0; len <= 140; ++len) {
    for (size_t n = 0; n <= 70; n += (n < 10 ? 1 : 7)) {
      const Bytes needle = random_bytes(rng, n, 2);
      const scan::NeedleFilter f(needle);
      // Exact-size buffers, so that a read past the end shows under the
      // sanitizers.
      for (int round = 0; round < 4; ++round) {
        Bytes hay = random_bytes(rng, len, 2);
        EXPECT_EQ(f.in_bytes(hay.data(), hay.size()), simple_in_bytes(needle, hay.data(), hay.size()))
            << len << " " << n;
        // The padded form, with the needle itself in the padding: never a
        // match from there.
        Bytes padded = hay;
        padded.insert(padded.end(), needle.begin(), needle.end());
        padded.resize(len + scan::NeedleFilter::kPadding + n, 'q');
        EXPECT_EQ(f.in_padded(padded.data(), len), simple_in_bytes(needle, hay.data(), hay.size()))
            << len << " " << n;
      }
      if (n <= len) {
        for (size_t at : {size_t{0}, len - n, (len - n) / 2, std::min(len - n, size_t{31}),
                          std::min(len - n, size_t{32})}) {
          Bytes hay(len, 'q');
          if (n != 0) std::memcpy(hay.data() + at, needle.data(), n);
          EXPECT_TRUE(f.in_bytes(hay.data(), hay.size())) << len << " " << n << " at " << at;
          Bytes padded = hay;
          padded.resize(len + scan::NeedleFilter::kPadding, 'q');
          EXPECT_TRUE(f.in_padded(padded.data(), len)) << len << " " << n << " at " << at;
          if (n > 0) {
            hay[at + n - 1] = 'q' == needle[n - 1] ? 'r' : 'q';
            EXPECT_EQ(f.in_bytes(hay.data(), hay.size()), simple_in_bytes(needle, hay.data(), hay.size()));
          }
        }
      }
    }
  }
}

TEST(NeedleFilter, EmptyNeedleAndEmptyBytes) {
  const Bytes empty;
  const scan::NeedleFilter f(empty);
  std::array<uint8_t, 64> c{};
  EXPECT_TRUE(f.in_container(c.data()));
  EXPECT_TRUE(f.in_bytes(c.data(), 0));
  const Bytes one{'x'};
  EXPECT_FALSE(scan::NeedleFilter(one).in_bytes(c.data(), 0));
  const Bytes long_needle(65, 0);
  EXPECT_FALSE(scan::NeedleFilter(long_needle).in_container(c.data()));
}

TEST(NeedleFilter, AsciiFoldLeavesAllButCapitals) {
  std::array<uint8_t, 256> in{}, out{};
  for (int i = 0; i < 256; ++i) in[i] = static_cast<uint8_t>(i);
  for (int k = 0; k < 256; k += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.data() + k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data() + k), scan::fold_ascii32(v));
  }
  for (int i = 0; i < 256; ++i) {
    const int want = i >= 'A' && i <= 'Z' ? i + 32 : i;
    EXPECT_EQ(out[i], want) << i;  // Ä's bytes 0xC3 0x84 stay as they are
  }
}

}  // namespace

#include "orvane_engine/src/scan/pattern/pattern_seams.hpp"

namespace {

TEST(PatternWantsSketch, EveryWantedIdPassesAndMostOthersDoNot) {
  orvane_engine::scan::PatternWants w;
  EXPECT_TRUE(w.may_be_tail(5));  // before the seal every id may be wanted
  for (uint64_t id = 1; id <= 200000; id += 3) w.tail.insert(id);
  for (uint64_t id : {uint64_t{0}, uint64_t{1} << 63, ~uint64_t{0}}) w.head_next.insert(id);
  w.seal();
  for (uint64_t id = 1; id <= 200000; id += 3) ASSERT_TRUE(w.may_be_tail(id)) << id;
  for (uint64_t id : {uint64_t{0}, uint64_t{1} << 63, ~uint64_t{0}}) EXPECT_TRUE(w.may_be_head_next(id));
  uint64_t passed = 0;
  for (uint64_t id = 1000000; id < 1100000; ++id) passed += w.may_be_head_next(id) ? 1 : 0;
  EXPECT_LT(passed, 100u);
}

}  // namespace
