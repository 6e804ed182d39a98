// The warm page table of the read path: a fixed number of slots, each a
// 4096-byte page and 16 bytes of slot state, sized from the belt's total
// budget. The memory is zero-filled and not resident until a slot is
// written.
//
// A slot holds page p exactly when its tag is ~p (so a zero slot holds no
// page, page 0 included). Readers copy under the slot's sequence word (odd
// while a writer fills the slot) and retry a bounded number of times; a
// writer claims a slot by moving its even sequence to odd with one
// compare-and-swap, and one that loses the race leaves the slot alone. No
// slot is ever locked, removed or invalidated: a page stays until another
// page of the same slot index is installed over it.
//
// Thread-safety: any number of threads read and install at once; the slot
// words are only touched through atomic accesses. The owner creates the
// table once and keeps it in a one-time cell (WarmTableCell).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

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

// Attempts a reader makes on one slot before it counts a miss.
inline constexpr int kWarmReadAttempts = 256;

// The slot that would hold page `page` (any offset inside it will do).
inline uint8_t* warm_slot_of(const WarmPageTable& t, uint64_t offset) noexcept { return t.slot(offset >> 12); }

// The slot's tag read plainly: whether it holds `page` now, without the
// sequence check (a hint for deciding what to read).
bool warm_slot_holds(const WarmPageTable& t, uint64_t page) noexcept;

// Copies `len` bytes (a multiple of 8, within the page) at in-page position
// `pos` of page `page` into `out` under the read protocol: true on a
// consistent copy, false when the slot holds another page or stayed busy for
// kWarmReadAttempts attempts.
bool warm_read(const WarmPageTable& t, uint64_t page, uint64_t pos, uint8_t* out, uint64_t len) noexcept;

// Installs the 4096 bytes at `src` as page `page` under the install
// protocol; false when another writer owned the slot (nothing was written).
bool warm_install(const WarmPageTable& t, uint64_t page, const uint8_t* src) noexcept;

// The table of one engine, made on first use and kept (never replaced) for
// the engine's life, so a caller that holds the engine may use the table
// without a count of its own.
class WarmTableCell {
 public:
  WarmPageTable& get();
  // The table when it has been made, else nullptr; never makes it.
  const WarmPageTable* peek() const noexcept { return made_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  std::unique_ptr<WarmPageTable> table_;
  std::atomic<const WarmPageTable*> made_{nullptr};
};

// 4096 bytes for every slot that holds a page (0 for no table).
uint64_t warm_table_bytes_in_use(const WarmPageTable* t) noexcept;
// Empties every slot that holds a page and that no writer holds, each under
// the install protocol (a slot another thread takes first is left alone);
// answers 4096 bytes per slot emptied (0 for no table).
uint64_t warm_table_purge(const WarmPageTable* t) noexcept;

}  // namespace orvane_engine::io
