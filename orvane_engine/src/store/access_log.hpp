// The access log: the ring of ids that by-id readers were asked for, which
// the janitor's relocation step drains to find the hot ids.
//
// A reader reserves its positions with one atomic add on the write counter
// and stores each id bitwise inverted at (position AND mask), so that 0 marks
// an empty word; when the ring wraps the oldest entries are overwritten.
// Logging is off until switch_on sizes the ring.
//
// Thread-safety: note() from any number of threads at once (each writes only
// the positions it reserved); switch_on() once, before readers note. drain()
// from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvane_engine::shard {

class AccessLog {
 public:
  AccessLog() = default;
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Turns logging on with a ring of `capacity` words (rounded up to a power
  // of two, at least 1).
  void switch_on(uint64_t capacity);
  bool on() const { return on_.load(std::memory_order_acquire); }
  // Notes every id of `ids` when logging is on.
  void note(std::span<const uint64_t> ids);
  // Notes ids first .. first + n - 1 with one reservation of n positions;
  // only the last ring-full of them can survive, so only those are stored.
  void note_range(uint64_t first, uint64_t n);
  uint64_t written() const { return write_.load(std::memory_order_acquire); }
  // The ids written since the last drain, oldest first (at most the ring's
  // capacity), and moves the read cursor to the write counter.
  std::vector<uint64_t> drain();

 private:
  std::atomic<bool> on_{false};
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
  uint64_t mask_ = 0;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
};

}  // namespace orvane_engine::shard
