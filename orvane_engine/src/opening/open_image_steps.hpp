// What the open's scan rebuild, its image open and the checkpoint share: the
// image-build lock they hold over an image step, the step that extends or
// builds the image, the note of the adopted image's end, and the trim of a
// grid log's torn tail. Only those three files of the opening include it.
//
// Thread-safety: the image step and the note run under the image-build
// mutex (ImageLock); the trim runs before the engine is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "base/src/panic.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/image_adopt.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::opening {

inline constexpr uint64_t kDenseSlotMax = 0xFFFFFFFEull;

// Holds the image-build mutex for a scope; a holder that unwinds poisons
// it, and a poisoned mutex is never taken again.
class ImageLock {
 public:
  explicit ImageLock(store::ImageBuildMutex& m) : m_(m), unwinding_(std::uncaught_exceptions()) {
    m_.lock();
    if (m_.poisoned()) {
      m_.unlock();
      base::panic("image_lock: the lock is poisoned (a holder failed while holding it)");
    }
  }
  ~ImageLock() {
    if (std::uncaught_exceptions() > unwinding_) m_.poison();
    m_.unlock();
  }
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;

 private:
  store::ImageBuildMutex& m_;
  int unwinding_;
};

// A grid store's data ends where its scan found it; whatever lies past the
// page holding that end is a torn write. It is punched out (the file keeps
// its size), so nothing of it is ever read back as data.
io::IoStatus grid_log_trim_tail(store::ShardEngine& engine, uint64_t log_end);

// The image step of a checkpoint and of the rebuild: extend the image or
// build it in full, then adopt it. REQUIRES: the image-build mutex held.
io::IoResult<uint8_t> image_extend_or_build(store::ShardEngine& engine, uint64_t durable_end);

// The adopted image's end and largest id, published to the store's counts.
void note_image_end(store::ShardEngine& engine);

inline void raise_max(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t seen = a.load(std::memory_order_relaxed);
  while (seen < v && !a.compare_exchange_weak(seen, v, std::memory_order_acq_rel)) {
  }
}

}  // namespace orvane_engine::opening
