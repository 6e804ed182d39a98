// The warm page table of the read path: a fixed number of slots, each a
// 4096-byte page and 16 bytes of slot state, sized from the belt's total
// budget. The memory is zero-filled and not resident until a slot is
// written.
//
// Thread-safety: the table only owns the slot memory and never touches it
// after creation; its accessors are safe from any thread, and whoever reads
// and writes slots brings its own ordering. The owner creates it once and
// keeps it in a one-time cell.
#pragma once

#include <cstdint>
#include <memory>

namespace orvane_engine::io {

// The warm page table's slots: a 4096-byte page and 16 bytes of slot state.
inline constexpr uint64_t kWarmSlotBytes = 4112;

// Slots of the warm page table for a belt's total budget: 65536 from 16 GiB,
// 1024 for 0, else the largest power of two not above max(T >> 18, 1024).
uint64_t warm_page_slot_count(uint64_t total_budget) noexcept;

// Zero-filled slot memory, not resident until a slot is written.
class WarmPageTable {
 public:
  explicit WarmPageTable(uint64_t total_budget);
  ~WarmPageTable();
  WarmPageTable(const WarmPageTable&) = delete;
  WarmPageTable& operator=(const WarmPageTable&) = delete;

  uint8_t* base() const noexcept { return base_; }
  uint64_t slot_count() const noexcept { return count_; }
  uint64_t mask() const noexcept { return count_ - 1; }
  uint8_t* slot(uint64_t i) const noexcept { return base_ + (i & mask()) * kWarmSlotBytes; }

 private:
  uint8_t* base_ = nullptr;
  uint64_t count_ = 0;
};

// A warm page table sized from the process belt's total budget (building the
// belt when nothing has yet).
std::unique_ptr<WarmPageTable> warm_page_table_new();

}  // namespace orvane_engine::io
