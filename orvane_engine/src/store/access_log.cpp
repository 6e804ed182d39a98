#include "orvane_engine/src/store/access_log.hpp"

#include <algorithm>
#include <bit>

namespace orvane_engine::shard {

void AccessLog::switch_on(uint64_t capacity) {
  const uint64_t n = std::bit_ceil(std::max<uint64_t>(capacity, 1));
  words_ = std::make_unique<std::atomic<uint64_t>[]>(n);
  for (uint64_t i = 0; i < n; ++i) words_[i].store(0, std::memory_order_relaxed);
  mask_ = n - 1;
  on_.store(true, std::memory_order_release);
}

void AccessLog::note(std::span<const uint64_t> ids) {
  if (ids.empty() || !on()) return;
  const uint64_t s = write_.fetch_add(ids.size(), std::memory_order_acq_rel);
  for (size_t j = 0; j < ids.size(); ++j) words_[(s + j) & mask_].store(~ids[j], std::memory_order_relaxed);
}

void AccessLog::note_range(uint64_t first, uint64_t n) {
  if (n == 0 || !on()) return;
  const uint64_t s = write_.fetch_add(n, std::memory_order_acq_rel);
  for (uint64_t j = n - std::min(n, mask_ + 1); j < n; ++j) {
    words_[(s + j) & mask_].store(~(first + j), std::memory_order_relaxed);
  }
}

std::vector<uint64_t> AccessLog::drain() {
  std::vector<uint64_t> out;
  if (!on()) return out;
  const uint64_t w = write_.load(std::memory_order_acquire);
  uint64_t r = read_.load(std::memory_order_acquire);
  if (w - r > mask_ + 1) r = w - (mask_ + 1);
  for (uint64_t s = r; s < w; ++s) {
    const uint64_t word = words_[s & mask_].load(std::memory_order_relaxed);
    if (word != 0) out.push_back(~word);
  }
  read_.store(w, std::memory_order_release);
  return out;
}

}  // namespace orvane_engine::shard
