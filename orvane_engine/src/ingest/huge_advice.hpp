// Memory the VM hands out for a large binary that an ingest then fills whole
// (a model range read, a batch of edge containers): the 2 MiB-aligned part
// of it is marked for transparent huge pages before the first write, so that
// filling it faults once per 2 MiB, not once per 4 KiB page (on a virtual
// machine the small faults cost more than the read or copy that fills them).
// Only a hint: a refusal, or a kernel without huge pages, leaves plain pages.
//
// Thread-safety: a system call on memory the caller owns.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#include "base/src/huge_pages.hpp"

namespace orvane_engine::ingest {

inline void advise_huge_fill(void* p, size_t bytes) noexcept {
  const auto lo = (reinterpret_cast<uintptr_t>(p) + base::kHugePageBytes - 1) / base::kHugePageBytes *
                  base::kHugePageBytes;
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + bytes) / base::kHugePageBytes * base::kHugePageBytes;
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

}  // namespace orvane_engine::ingest
