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
// A single note (note_one, one per fetch) is held first in a small block of
// the calling thread's own (claimed with a compare-and-swap that no other
// reader shares), and the block goes to the ring with one reservation when
// it is full: readers of many cores would otherwise all add to the one write
// counter, a line that every fetch moves between cores. Held ids count as
// written at once. Every entry carries the monotonic clock of its note, and
// a drain moves every held id to the ring and hands its span out in the
// order of those stamps (ties in ring order), so that ids come out in the
// order they were noted even when one caller's notes ran on several
// threads; a note or note_range first moves its own thread's held ids to
// the ring, so one thread's notes keep their order whatever the clock says.

// Thread-safety: reserve/put/note* from any number of threads at once (each
// writes only the positions it reserved); drain and pending from any thread;
// switch_on before the engine is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace orvane_engine::store {

struct ShardEngine;

class AccessLog {
 public:
  AccessLog();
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

  // Notes every id of `ids`, in order, with one reservation, when logging is on.
  void note(std::span<const uint64_t> ids);
  void note(std::span<const uint32_t> ids);
  void note_one(uint64_t id);
  // Notes ids first .. first + n - 1 with one reservation of n positions;
  // only the last ring-full of them can survive, so only those are stored.
  void note_range(uint64_t first, uint64_t n);

  // Ids ever noted (positions reserved and ids held), and the drained counter.
  uint64_t written() const;
  uint64_t drained() const { return read_.load(std::memory_order_acquire); }
  // Entries written and not drained (0 while the drained counter is ahead).
  uint64_t pending() const;

  // Claims every entry not drained yet and answers its ids, oldest first:
  // at most the ring's capacity of them (older ones were overwritten), and
  // with `cap` not 0 only the newest `cap`. The drained counter moves to the
  // write counter either way, so the older entries of a capped drain are
  // dropped. Empty entries are skipped.
  std::vector<uint64_t> drain(uint64_t cap = 0);

  // Ids a thread's block holds before they go to the ring, and the blocks
  // threads are spread over (by the order they first noted, so that up to
  // that many threads never share one).
  static constexpr uint64_t kHeldIds = 7;
  static constexpr size_t kHeldBlocks = 64;

 private:
  struct alignas(64) Held {
    // The ids held, with kHeldBusy set while one thread changes the block.
    std::atomic<uint64_t> count{0};
    uint64_t ids[kHeldIds] = {};
    uint64_t stamps[kHeldIds] = {};
  };
  static_assert(sizeof(Held) == 128);
  static constexpr uint64_t kHeldBusy = uint64_t{1} << 63;

  // Claims the block (spins while another thread has it) and answers its count.
  static uint64_t claim(Held& h);
  // Moves a claimed block's `n` ids to the ring; answers 0, its new count.
  uint64_t spill(Held& h, uint64_t n);
  // Moves the ids the block holds to the ring.
  void spill_held(Held& h);
  static size_t own_block();
  static uint64_t stamp_now();
  template <class Id>
  void note_all(std::span<const Id> ids);

  // Reserves `n` consecutive positions and answers the first: the reader
  // then puts its ids at first, first + 1, ... Only valid while on().
  uint64_t reserve(uint64_t n) { return write_.fetch_add(n, std::memory_order_acq_rel); }
  void put(uint64_t position, uint64_t id, uint64_t stamp) {
    stamps_[position & mask_].store(stamp, std::memory_order_relaxed);
    words_[position & mask_].store(~id, std::memory_order_relaxed);
  }

  std::atomic<bool> on_{false};
  std::atomic<uint64_t>* words_ = nullptr;
  // The clock of each word's note, in the same mapping after the words.
  std::atomic<uint64_t>* stamps_ = nullptr;
  uint64_t mask_ = 0;
  size_t bytes_ = 0;
  std::atomic<uint64_t> write_{0};
  std::atomic<uint64_t> read_{0};
  std::unique_ptr<Held[]> held_;
};

// Notes the ids of an owned-objects read as accesses of the engines that own
// them: the shard of an id is id mod n_shards, its route routes[shard] picks
// the engine. Ids whose shard has no route, or whose route names no engine,
// are skipped. Each engine that logs gets its ids with one reservation, in
// the order given. Nothing happens when n_shards or the engine count is 0.
void owned_ids_by_shard(std::span<ShardEngine* const> engines, uint64_t n_shards, std::span<const uint32_t> routes,
                        std::span<const uint64_t> ids);

}  // namespace orvane_engine::store
