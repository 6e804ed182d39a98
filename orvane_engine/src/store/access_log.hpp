// The access log: the ring of ids that by-id readers were asked for, which
// the janitor's relocation step and the access drains hand out again.
//
// A reader reserves its positions with one atomic add on the write counter
// (`reserve`) and stores each id bitwise inverted at (position AND mask), so
// that 0 marks an empty word; when the ring wraps the oldest entries are
// overwritten. Logging is off until switch_on sizes the ring; every engine
// the open builds switches it on with the size its belt budget gives.
//
// A drain claims the span from the drained counter to the write counter with
// one compare-and-swap of the drained counter before it reads a word, so two
// drains racing (a NIF and the janitor) never hand out one entry twice.
// Entries whose reader reserved but has not stored yet read as empty (0) or
// as what the ring held before; the record is a hint for relocation, and
// that blur is the price of a lock-free reader.
//
// Thread-safety: reserve/put/note* from any number of threads at once (each
// writes only the positions it reserved); drain and pending from any thread;
// switch_on before the engine is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane_engine::shard {

struct ShardEngine;

class AccessLog {
 public:
  AccessLog() = default;
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // The ring an engine gets for a belt byte budget: the largest power of two
  // not above max(budget / 1024, 65,536), at most 2^24.
  static uint64_t capacity_for_budget(uint64_t belt_budget);

  // Turns logging on with an empty ring of `capacity` words (rounded up to a
  // power of two, at least 1), taken from the kernel zero-filled so that only
  // the pages readers reach take memory. A later call replaces the ring and
  // empties it: only while no other thread uses the log.
  void switch_on(uint64_t capacity);
  bool on() const { return on_.load(std::memory_order_acquire); }
  uint64_t capacity() const { return on() ? mask_ + 1 : 0; }

  // Reserves `n` consecutive positions and answers the first: the reader
  // then puts its ids at first, first + 1, ... Only valid while on().
  uint64_t reserve(uint64_t n) { return write_.fetch_add(n, std::memory_order_acq_rel); }
  void put(uint64_t position, uint64_t id) {
    words_[position & mask_].store(~id, std::memory_order_relaxed);
  }

  // Notes every id of `ids`, in order, with one reservation, when logging is on.
  void note(std::span<const uint64_t> ids);
  void note_one(uint64_t id);
  // Notes ids first .. first + n - 1 with one reservation of n positions;
  // only the last ring-full of them can survive, so only those are stored.
  void note_range(uint64_t first, uint64_t n);

  // Positions ever reserved, and the drained counter.
  uint64_t written() const { return write_.load(std::memory_order_acquire); }
  uint64_t drained() const { return read_.load(std::memory_order_acquire); }
  // Entries written and not drained (0 while the drained counter is ahead).
  uint64_t pending() const;

  // Claims every entry not drained yet and answers its ids, oldest first:
  // at most the ring's capacity of them (older ones were overwritten), and
  // with `cap` not 0 only the newest `cap`. The drained counter moves to the
  // write counter either way, so the older entries of a capped drain are
  // dropped. Empty entries are skipped.
  std::vector<uint64_t> drain(uint64_t cap = 0);

 private:
  std::atomic<bool> on_{false};
  std::atomic<uint64_t>* words_ = nullptr;
  uint64_t mask_ = 0;
  size_t bytes_ = 0;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
};

// Notes the ids of an owned-objects read as accesses of the engines that own
// them: the shard of an id is id mod n_shards, its route routes[shard] picks
// the engine. Ids whose shard has no route, or whose route names no engine,
// are skipped. Each engine that logs gets its ids with one reservation, in
// the order given. Nothing happens when n_shards or the engine count is 0.
void owned_ids_by_shard(std::span<ShardEngine* const> engines, uint64_t n_shards, std::span<const uint32_t> routes,
                        std::span<const uint64_t> ids);

}  // namespace orvane_engine::shard
