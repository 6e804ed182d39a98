// The ids a k-NN walk has met: open addressing in one array, so that the
// thousands of ids a walk meets cost no allocation each.
//
// Thread-safety: a value, owned by one walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvane_engine::vectors {

class MetIds {
 public:
  // True when id was not met before (and is now).
  bool insert(uint64_t id) {
    if (id == kEmpty) return !std::exchange(met_empty_, true);
    if (2 * (held_ + 1) > slots_.size()) grow();
    if (place(slots_, id)) {
      ++held_;
      return true;
    }
    return false;
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;
  static size_t home(uint64_t id, size_t mask) {
    uint64_t z = id + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<size_t>(z ^ (z >> 31)) & mask;
  }
  static bool place(std::vector<uint64_t>& slots, uint64_t id) {
    const size_t mask = slots.size() - 1;
    for (size_t at = home(id, mask);; at = (at + 1) & mask) {
      if (slots[at] == id) return false;
      if (slots[at] == kEmpty) {
        slots[at] = id;
        return true;
      }
    }
  }
  void grow() {
    std::vector<uint64_t> bigger(slots_.empty() ? 1024 : 2 * slots_.size(), kEmpty);
    for (const uint64_t id : slots_) {
      if (id != kEmpty) place(bigger, id);
    }
    slots_ = std::move(bigger);
  }
  std::vector<uint64_t> slots_;
  size_t held_ = 0;
  bool met_empty_ = false;
};


}  // namespace orvane_engine::vectors
