#include "base/src/huge_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

namespace {

// What the allocator hands out from 2 MiB up: a huge-page bound, zeroed by
// the kernel, all of it writable, given back whole.
TEST(HugePageAllocator, LargeArraysAreAlignedZeroedAndWritable) {
  base::HugePageAllocator<uint64_t> a;
  for (const size_t n : {base::kHugePageBytes / 8, (size_t{3} << 20) / 8 + 5}) {
    uint64_t* p = a.allocate(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % base::kHugePageBytes, 0u);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 0u) << i;
    for (size_t i = 0; i < n; ++i) p[i] = i * 7;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], i * 7);
    a.deallocate(p, n);
  }
}

// A vector moves between mappings as it grows and keeps its contents.
TEST(HugePageAllocator, AGrowingVectorKeepsItsContents) {
  base::HugeVector<uint64_t> v;
  for (uint64_t i = 0; i < (uint64_t{24} << 20) / 8; ++i) v.push_back(i);
  for (uint64_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i);
  base::HugeVector<uint64_t> small(10, 3);
  EXPECT_EQ(small[9], 3u);
}

TEST(HugePageAllocator, SizesThatOverflowAreRefused) {
  base::HugePageAllocator<uint64_t> a;
  EXPECT_THROW((void)a.allocate(SIZE_MAX / 4), std::bad_array_new_length);
  // A byte count whose rounding up to whole huge pages would wrap.
  base::HugePageAllocator<uint8_t> bytes;
  EXPECT_THROW((void)bytes.allocate(SIZE_MAX - 1024), std::bad_alloc);
  EXPECT_EQ(base::huge_pages_map(SIZE_MAX - base::kHugePageBytes), nullptr);
}

}  // namespace
