#include "base/src/splitmix.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Splitmix64, TheReferenceGeneratorFromSeedZero) {
  // The first outputs of the published SplitMix64 generator seeded with 0:
  // the state advances by the gamma before each output.
  EXPECT_EQ(base::splitmix64(0 * base::kSplitmixGamma), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(base::splitmix64(1 * base::kSplitmixGamma), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(base::splitmix64(2 * base::kSplitmixGamma), 0x06C45D188009454Full);
  static_assert(base::splitmix64(0) == base::splitmix64_mix(base::kSplitmixGamma));
  EXPECT_EQ(base::splitmix64_mix(0), 0u);
}

}  // namespace
