// Image slots that fail their read-time check, answered from the log.
//
// A slot read from an adopted image must be empty or carry the asked id in a
// kind an image holds (image::image_slot_sound); the open checks
// the first slots of an image, the readers check every slot they use. A slot
// that fails is answered by what a sound image holds there: the newest
// placed container of its id in the log below the image's watermark, as the
// build chose it, in the form the build wrote it (or nothing). Finding that
// takes a walk of the log below the watermark, once per call for all the
// call's failing slots; the answers are kept per image generation, so a
// damaged slot read again costs a map lookup. Every answer given this way
// counts image_heal_extra's slots-from-log counter. The scans' sweeps check
// every slot of a generation once: after a sweep found all sound, later
// sweeps of it do not check again.
//
// Thread-safety: safe from any thread; the kept answers are under a mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "io_conveyor/src/ring.hpp"
#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::store {

struct ShardEngine;

// The kept answers of one engine.
class SlotRepairs {
 public:
  // The sound slot bytes of each of `ids` under image generation `epoch`,
  // in their order; an error when the log cannot be walked.
  io_conveyor::IoResult<std::vector<Container>> answer(ShardEngine& engine, uint64_t epoch,
                                                       std::span<const uint64_t> ids);

  // A sweep that checked every slot of both images of generation `epoch`
  // and found none failing marks it; later sweeps of it read its slots
  // unchecked. The files of one generation are not written again (an
  // extension adopts a new generation).
  void mark_checked(uint64_t epoch) { checked_epoch_.store(epoch + 1, std::memory_order_release); }
  bool checked(uint64_t epoch) const { return checked_epoch_.load(std::memory_order_acquire) == epoch + 1; }

 private:
  std::atomic<uint64_t> checked_epoch_{0};
  std::mutex mutex_;
  uint64_t epoch_ = 0;
  std::unordered_map<uint64_t, Container> kept_;
};

// The id a slot position of an image is for: slot s of the arith image of
// shard k of n holds id s n + k; the vector image's slots invert
// vector_slot_of.
uint64_t arith_slot_id(uint64_t slot, uint64_t n, uint64_t k);
uint64_t vector_slot_id(uint64_t slot, uint64_t n, uint64_t k);

}  // namespace orvane_engine::store
