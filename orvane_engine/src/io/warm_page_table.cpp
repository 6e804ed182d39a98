#include "orvane_engine/src/io/warm_page_table.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "orvane_engine/src/fifo/belt.hpp"

namespace orvane_engine::io {

using fifo::kPageBytes;

uint64_t warm_page_slot_count(uint64_t total_budget) noexcept {
  if ((total_budget >> 34) != 0) return 65536;
  if (total_budget == 0) return 1024;
  return std::bit_floor(std::max<uint64_t>(total_budget >> 18, 1024));
}

WarmPageTable::WarmPageTable(uint64_t total_budget) : count_(warm_page_slot_count(total_budget)) {
  const uint64_t bytes = count_ * kWarmSlotBytes;
  base_ = static_cast<uint8_t*>(std::calloc(count_, kWarmSlotBytes));
  if (base_ == nullptr) throw std::bad_alloc();
  // Give the zero pages back until a slot is written.
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(base_) + kPageBytes - 1) & ~uintptr_t{kPageBytes - 1};
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(base_) + bytes) & ~uintptr_t{kPageBytes - 1};
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

WarmPageTable::~WarmPageTable() { std::free(base_); }

std::unique_ptr<WarmPageTable> warm_page_table_new() {
  return std::make_unique<WarmPageTable>(fifo::belt().total_budget());
}

}  // namespace orvane_engine::io
