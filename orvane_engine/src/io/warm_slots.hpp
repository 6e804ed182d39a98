// WarmSlots: a shard's small direct-mapped table of whole log pages under
// one mutex, the store of the mutex-guarded warm read. Page p lives in slot
// (p >> 12) & (count - 1); a page read into a slot evicts the one there.
//
// Empty at open; the reader that first finds it of another size than the
// belt's budget asks for rebuilds it (every slot empty, each with its own
// zero page).
//
// Thread-safety: every access holds `mu`; a holder that failed leaves it
// poisoned and every later reader panics.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/src/poison_lock.hpp"

namespace orvane_engine::io {

struct WarmSlot {
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  uint64_t page = kEmpty;
  std::unique_ptr<uint8_t[]> bytes;  // 4096
};

struct WarmSlots {
  base::PoisonMutex mu{"WarmSlots"};
  // REQUIRES: mu held.
  std::vector<WarmSlot> slots;
};

}  // namespace orvane_engine::io
