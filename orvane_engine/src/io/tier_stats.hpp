// TierStats: where one shard's reads were served from, kept per engine for
// the tier statistics NIFs.
//
// Counters, in report order: T1 pages read from the device (their offset is
// then stored in their slot), T2 resident pages whose slot held another page
// (the slot then takes the page), T3 resident pages whose slot already held
// it, T4 demand pages read from the device, T5 ids resolved through the
// locate index. Slot (page offset >> 12) & 8191 of the table holds the offset
// of the last page recorded there, u64 max while none was.
//
// Nothing moves while recording is off. Thread-safety: a statistic, not an
// index: any thread records at any time with relaxed atomic adds and plain
// slot stores that concurrent readers may overwrite.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvane_engine::io {

struct TierStats {
  static constexpr size_t kSlots = 8192;
  static constexpr uint64_t kEmptySlot = UINT64_MAX;

  std::atomic<bool> on;
  std::array<std::atomic<uint64_t>, kSlots> table;
  std::atomic<uint64_t> disk_reads{0};        // T1
  std::atomic<uint64_t> first_sightings{0};   // T2
  std::atomic<uint64_t> repeat_sightings{0};  // T3
  std::atomic<uint64_t> disk_pages{0};        // T4
  std::atomic<uint64_t> locate_lookups{0};    // T5

  explicit TierStats(bool recording) : on(recording) {
    for (auto& s : table) s.store(kEmptySlot, std::memory_order_relaxed);
  }
  TierStats(const TierStats&) = delete;
  TierStats& operator=(const TierStats&) = delete;

  bool recording() const noexcept { return on.load(std::memory_order_relaxed); }
  std::atomic<uint64_t>& slot_of(uint64_t page) noexcept { return table[(page >> 12) % kSlots]; }

  // The page at `page` was read from the device (T1).
  void note_disk_read(uint64_t page) noexcept {
    slot_of(page).store(page, std::memory_order_relaxed);
    disk_reads.fetch_add(1, std::memory_order_relaxed);
  }
  // The page at `page` was served without a device read (T2 or T3).
  void note_sighting(uint64_t page) noexcept {
    std::atomic<uint64_t>& slot = slot_of(page);
    if (slot.load(std::memory_order_relaxed) == page) {
      repeat_sightings.fetch_add(1, std::memory_order_relaxed);
    } else {
      first_sightings.fetch_add(1, std::memory_order_relaxed);
      slot.store(page, std::memory_order_relaxed);
    }
  }
  void add_disk_pages(uint64_t n) noexcept { disk_pages.fetch_add(n, std::memory_order_relaxed); }
};

}  // namespace orvane_engine::io
