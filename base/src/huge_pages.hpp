// An allocator for large arrays filled once they are made: anything of
// 2 MiB or more is mapped on 2 MiB bounds and marked for transparent huge
// pages.
//
// A fresh 4 KiB page costs a fault and a zeroing each. A table of tens of
// megabytes filled at random (a live index, an open's tail table) faults on
// nearly every write at first, and a list of that size filled in order
// faults once a page; on a virtual machine those faults cost more than the
// work that fills them. With huge pages there is one fault per 2 MiB. Where
// the kernel gives no huge page the mapping is plain pages. Smaller arrays
// come from operator new.
//
// The mapping is kept whole until deallocate(), so the rounding up to 2 MiB
// is the most an array can waste.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace base {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// `bytes` rounded up to whole huge pages, mapped zeroed on a huge-page bound;
// nullptr when the mapping is refused.
inline void* huge_pages_map(size_t bytes) noexcept {
  if (bytes > SIZE_MAX - 2 * kHugePageBytes) return nullptr;  // no length rounds up past it
  const size_t len = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  // One huge page more, so a bound lies inside; the ends are given back.
  void* p = ::mmap(nullptr, len + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto raw = reinterpret_cast<uintptr_t>(p);
  const uintptr_t at = (raw + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  if (at > raw) ::munmap(p, at - raw);
  const uintptr_t raw_end = raw + len + kHugePageBytes;
  if (raw_end > at + len) ::munmap(reinterpret_cast<void*>(at + len), raw_end - (at + len));
  ::madvise(reinterpret_cast<void*>(at), len, MADV_HUGEPAGE);  // a refusal leaves plain pages
  return reinterpret_cast<void*>(at);
}

inline void huge_pages_unmap(void* p, size_t bytes) noexcept {
  ::munmap(p, (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes);
}

template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) return static_cast<T*>(::operator new(bytes));
    void* p = huge_pages_map(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) {
      ::operator delete(p);
    } else {
      huge_pages_unmap(p, bytes);
    }
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector whose large arrays come from huge pages.
template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace base
