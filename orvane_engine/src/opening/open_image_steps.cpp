/*
 * Cuts off what a grid log holds past its end, brings the arith image up to the durable end, and
 * copies the image's watermark and highest id into the store. The steps share the engine and
 * report failures as errors, except the last, which cannot fail.
 */
#include "orvane_engine/src/opening/open_image_steps.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/src/os_error.hpp"
#include "orvane_engine/src/image/arith_extend.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::opening {

io::IoStatus grid_log_trim_tail(store::ShardEngine& engine, uint64_t log_end) {
  const io::IoResult<uint64_t> size = io::file_size(engine.log_fd);
  if (!size.ok()) return size.error();
  // Rounded up, so the page that holds log_end is left as it is.
  const uint64_t from = image::page_ceil(log_end);
  if (from >= size.value()) return {};
  // The file keeps its length and the punched range reads as zeros, so later reads find no old
  // bytes there.
  if (::fallocate(engine.log_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(size.value() - from)) != 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return io::IoError::msg("grid_torn_tail_punch_failed: [" + std::to_string(from) + ", " +
                            std::to_string(size.value()) + "): " + base::os_error_text(err));
  }
  return {};
}

io::IoResult<uint8_t> image_extend_or_build(store::ShardEngine& engine, uint64_t durable_end) {
  store::ShardStore& store = *engine.store;
  // A shard count of 0 is taken as 1 for both the feed and the image.
  const uint64_t n = std::max<uint64_t>(engine.n_shards, 1);
  if (auto r = store::plane_ensure_v2(engine.path, 0); !r.ok()) return r.error();
  store::EnginePlaneFeed feed(engine.path, n);
  return image::arith_extend_or_build(engine.path, n, engine.shard_index, durable_end, &store.services.extend, &feed,
                                   store::engine_run_classifier(engine));
}

// Copies the values of this moment; a later change of the image needs another call.
void note_image_end(store::ShardEngine& engine) {
  store::ShardStore& store = *engine.store;
  store.image_end.store(store.image.image_watermark.load(std::memory_order_acquire), std::memory_order_release);
  store.image_max_id.store(store.image.image_highest_id.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace orvane_engine::opening
