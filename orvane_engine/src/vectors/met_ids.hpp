// The ids a k-NN walk has met: open addressing in one array, so that the
// thousands of ids a walk meets cost no allocation each.
//
// Thread-safety: a value, owned by one walk.
#pragma once

#include <algorithm>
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
    if (place(slots_, marks_, epoch_, id)) {
      ++held_;
      return true;
    }
    return false;
  }
  // Forgets every id met, keeping the table: a walk that reuses the set
  // pays neither its allocation nor its growth again.
  void clear() {
    held_ = 0;
    met_empty_ = false;
    if (++epoch_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      epoch_ = 1;
    }
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;
  // One multiply; the table's index is the product's high bits, which
  // every bit of the id reaches.
  static size_t home(uint64_t id, size_t mask) {
    const unsigned __int128 p = static_cast<unsigned __int128>(id ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p)) & mask;
  }
  // A slot is taken when its mark is the current epoch.
  static bool place(std::vector<uint64_t>& slots, std::vector<uint32_t>& marks, uint32_t epoch, uint64_t id) {
    const size_t mask = slots.size() - 1;
    for (size_t at = home(id, mask);; at = (at + 1) & mask) {
      if (marks[at] != epoch) {
        slots[at] = id;
        marks[at] = epoch;
        return true;
      }
      if (slots[at] == id) return false;
    }
  }
  void grow() {
    const size_t size = slots_.empty() ? 1024 : 2 * slots_.size();
    std::vector<uint64_t> bigger(size, 0);
    std::vector<uint32_t> marks(size, 0);
    for (size_t at = 0; at < slots_.size(); ++at) {
      if (marks_[at] == epoch_) place(bigger, marks, 1, slots_[at]);
    }
    slots_ = std::move(bigger);
    marks_ = std::move(marks);
    epoch_ = 1;
  }
  std::vector<uint64_t> slots_;
  std::vector<uint32_t> marks_;
  uint32_t epoch_ = 1;
  size_t held_ = 0;
  bool met_empty_ = false;
};


}  // namespace orvane_engine::vectors
