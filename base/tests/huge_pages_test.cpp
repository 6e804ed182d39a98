#include "base/src/huge_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Big = base::HugeVector<uint64_t>;

// Arrays from 2 MiB up lie on a huge-page bound, start zeroed and keep their
// contents through growth; smaller ones are ordinary heap arrays.
TEST(HugePageAllocator, LargeArraysAreAlignedZeroedAndGrowIntact) {
  Big v((size_t{3} << 20) / sizeof(uint64_t) + 5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % base::kHugePageBytes, 0u);
  for (const uint64_t x : v) ASSERT_EQ(x, 0u);
  for (size_t i = 0; i < v.size(); ++i) v[i] = i * 7;
  const size_t n = v.size();
  for (size_t i = 0; i < 3 * n; ++i) v.push_back(i);  // several moves to fresh mappings
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(v[i], i * 7);
  for (size_t i = 0; i < 3 * n; ++i) ASSERT_EQ(v[n + i], i);

  Big copy = v;
  copy[0] = 1;
  EXPECT_EQ(v[0], 0u);
  EXPECT_EQ(copy.back(), v.back());

  Big small(10, 3);
  EXPECT_EQ(small[9], 3u);
}

TEST(HugePageAllocator, ASizeThatOverflowsIsRefused) {
  base::HugePageAllocator<uint64_t> a;
  EXPECT_THROW((void)a.allocate(SIZE_MAX / 4), std::bad_array_new_length);
}

}  // namespace
