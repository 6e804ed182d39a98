#include "orvane_engine/src/store/access_log.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <string>

#include "base/src/os_error.hpp"
#include "base/src/panic.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::shard {

AccessLog::~AccessLog() {
  if (words_ != nullptr) ::munmap(static_cast<void*>(words_), bytes_);
}

uint64_t AccessLog::capacity_for_budget(uint64_t belt_budget) {
  const uint64_t want = std::max<uint64_t>(belt_budget / 1024, 65'536);
  return std::min<uint64_t>(std::bit_floor(want), uint64_t{1} << 24);
}

void AccessLog::switch_on(uint64_t capacity) {
  if (words_ != nullptr) ::munmap(static_cast<void*>(words_), bytes_);
  words_ = nullptr;
  on_.store(false, std::memory_order_release);
  write_.store(0, std::memory_order_relaxed);
  read_.store(0, std::memory_order_relaxed);
  const uint64_t n = std::bit_ceil(std::max<uint64_t>(capacity, 1));
  bytes_ = static_cast<size_t>(n) * sizeof(uint64_t);
  void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) base::panic("access log: a ring of " + std::to_string(n) + " words: " + base::os_error_text(errno));
  static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t) && std::atomic<uint64_t>::is_always_lock_free);
  words_ = static_cast<std::atomic<uint64_t>*>(p);
  mask_ = n - 1;
  on_.store(true, std::memory_order_release);
}

void AccessLog::note(std::span<const uint64_t> ids) {
  if (ids.empty() || !on()) return;
  const uint64_t s = reserve(ids.size());
  for (size_t j = 0; j < ids.size(); ++j) put(s + j, ids[j]);
}

void AccessLog::note_one(uint64_t id) {
  if (!on()) return;
  put(reserve(1), id);
}

void AccessLog::note_range(uint64_t first, uint64_t n) {
  if (n == 0 || !on()) return;
  const uint64_t s = reserve(n);
  for (uint64_t j = n - std::min(n, mask_ + 1); j < n; ++j) put(s + j, first + j);
}

uint64_t AccessLog::pending() const {
  const uint64_t d = drained();
  const uint64_t w = written();
  return w > d ? w - d : 0;
}

std::vector<uint64_t> AccessLog::drain(uint64_t cap) {
  std::vector<uint64_t> out;
  if (!on()) return out;
  uint64_t w = 0;
  uint64_t d = read_.load(std::memory_order_acquire);
  do {
    w = written();
    if (d >= w) return out;
  } while (!read_.compare_exchange_weak(d, w, std::memory_order_acq_rel, std::memory_order_acquire));
  uint64_t take = std::min(w - d, mask_ + 1);
  if (cap != 0) take = std::min(take, cap);
  out.reserve(take);
  for (uint64_t s = w - take; s < w; ++s) {
    const uint64_t word = words_[s & mask_].load(std::memory_order_relaxed);
    if (word != 0) out.push_back(~word);
  }
  return out;
}

void owned_ids_by_shard(std::span<ShardEngine* const> engines, uint64_t n_shards, std::span<const uint32_t> routes,
                        std::span<const uint64_t> ids) {
  if (n_shards == 0 || engines.empty()) return;
  std::vector<std::vector<uint64_t>> lists(engines.size());
  for (const uint64_t id : ids) {
    const uint64_t shard = id % n_shards;
    if (shard >= routes.size() || routes[shard] >= engines.size()) continue;
    lists[routes[shard]].push_back(id);
  }
  for (size_t e = 0; e < engines.size(); ++e) {
    if (!lists[e].empty() && engines[e] != nullptr) engines[e]->access_log.note(lists[e]);
  }
}

}  // namespace orvane_engine::shard
