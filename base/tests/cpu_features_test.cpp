#include "base/src/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr uint32_t kAvx512 =
    KORVEL_CPU_AVX512F | KORVEL_CPU_AVX512BW | KORVEL_CPU_AVX512VL | KORVEL_CPU_AVX512VPOPCNTDQ;

TEST(CpuHidden, NamesAndSeparators) {
  const struct {
    const char* text;
    uint32_t hidden;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"avx2", KORVEL_CPU_AVX2},
      {"avx2,bmi2", KORVEL_CPU_AVX2 | KORVEL_CPU_BMI2},
      {" fma  popcnt ,", KORVEL_CPU_FMA | KORVEL_CPU_POPCNT},
      {"avx512", kAvx512},
      {"avx512bw", KORVEL_CPU_AVX512BW},
      {"sse4.2,sha", KORVEL_CPU_SSE42 | KORVEL_CPU_SHA},
      // Neither a prefix nor an unknown name hides anything.
      {"avx,avx5,AVX2,bmi", KORVEL_CPU_AVX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvel_cpu_hidden(c.text), c.hidden) << (c.text ? c.text : "(null)");
  }
}

TEST(CpuFeatures, HiddenFeaturesAreAbsentAndTheRestStay) {
  const uint32_t all = korvel_cpu_detect();
  // This project's machines all run the AVX2 baseline.
  EXPECT_EQ(all & KORVEL_CPU_AVX2_BASELINE, static_cast<uint32_t>(KORVEL_CPU_AVX2_BASELINE));
  ASSERT_EQ(setenv("KORVEL_CPU_HIDE", "bmi2,avx512", 1), 0);
  EXPECT_EQ(korvel_cpu_features(), all & ~(KORVEL_CPU_BMI2 | kAvx512));
  ASSERT_EQ(unsetenv("KORVEL_CPU_HIDE"), 0);
  EXPECT_EQ(korvel_cpu_features(), all);
}

TEST(CpuFeatures, Avx512OnlyWithItsWholeState) {
  const uint32_t f = korvel_cpu_detect();
  // AVX-512 bits are reported only where the OS keeps the AVX state too.
  if ((f & kAvx512) != 0) {
    EXPECT_TRUE(f & KORVEL_CPU_AVX);
  }
  if ((f & (KORVEL_CPU_AVX2 | KORVEL_CPU_FMA)) != 0) {
    EXPECT_TRUE(f & KORVEL_CPU_AVX);
  }
}

}  // namespace
