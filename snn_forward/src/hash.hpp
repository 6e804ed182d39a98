// The two hashes that spikel's answers depend on: FNV-1a-64 over bytes (the
// feature hash of the encoders and the tie hash of the classifiers) and
// row_tie_key, the SplitMix64 output that breaks ties between rows of equal
// score. Both are fixed: the answers they shape are the same in every process
// and on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/src/splitmix.hpp"

namespace snn {

inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

constexpr uint64_t fnv1a64_step(uint64_t h, uint8_t byte) noexcept { return (h ^ byte) * kFnvPrime; }

inline uint64_t fnv1a64(const uint8_t* p, size_t n) noexcept {
  uint64_t h = kFnvOffset;
  for (size_t i = 0; i < n; ++i) h = fnv1a64_step(h, p[i]);
  return h;
}

constexpr uint64_t row_tie_key(uint64_t h, uint64_t r) noexcept { return base::splitmix64(h ^ r); }

// Picks the row of the highest score; among rows of that score the one with
// the largest row_tie_key(h, row), and among equal keys the lowest index. h is
// the FNV-1a-64 hash of the classified bytes, computed only when a tie occurs.
// Rows are offered in increasing index order starting at 0.
class RowPicker {
 public:
  RowPicker(const uint8_t* tie_bytes, size_t tie_len) noexcept : bytes_(tie_bytes), len_(tie_len) {}

  void offer(uint64_t row, int64_t score) noexcept {
    if (!any_ || score > best_) {
      any_ = true;
      best_ = score;
      pick_ = row;
      key_known_ = false;
      return;
    }
    if (score < best_) return;
    if (!hash_known_) {
      h_ = fnv1a64(bytes_, len_);
      hash_known_ = true;
    }
    if (!key_known_) {
      key_ = row_tie_key(h_, pick_);
      key_known_ = true;
    }
    const uint64_t k = row_tie_key(h_, row);
    if (k > key_) {
      pick_ = row;
      key_ = k;
    }
  }

  // The chosen row; 0 when no row was offered.
  uint64_t pick() const noexcept { return pick_; }

 private:
  const uint8_t* bytes_;
  size_t len_;
  bool any_ = false;
  int64_t best_ = std::numeric_limits<int64_t>::min();
  uint64_t pick_ = 0;
  bool key_known_ = false;
  uint64_t key_ = 0;
  bool hash_known_ = false;
  uint64_t h_ = 0;
};

}  // namespace snn
