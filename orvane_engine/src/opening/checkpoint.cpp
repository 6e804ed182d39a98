#include "orvane_engine/src/opening/checkpoint.hpp"

#include "orvane_engine/src/upkeep/reloc_image.hpp"
#include "orvane_engine/src/opening/open_image_steps.hpp"
#include "orvane_engine/src/opening/plane_reinstall.hpp"
#include "orvane_engine/src/opening/log_end_walk.hpp"
#include "orvane_engine/src/opening/open_recovery_hooks.hpp"
#include "orvane_engine/src/write/append.hpp"

#include "orvane_engine/src/write/fold_spec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "base/src/os_error.hpp"
#include "base/src/panic.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/image/arith_build.hpp"
#include "orvane_engine/src/image/arith_extend.hpp"
#include "orvane_engine/src/image/store_identity.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/column/column_build.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/opening/log_page0.hpp"
#include "orvane_engine/src/store/log_walk.hpp"
#include "orvane_engine/src/opening/partition_open.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/store/superblock.hpp"
#include "orvane_engine/src/opening/clean_tail.hpp"
#include "orvane_engine/src/opening/reservation_gaps.hpp"
#include "orvane_engine/src/opening/tail_replay.hpp"
#include "orvane_engine/src/opening/append_shape.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::opening {

io::IoStatus shard_checkpoint_body(store::ShardEngine& engine) {
  store::ShardStore& store = *engine.store;
  if (store::engine_closed(engine)) return io::IoError::msg(write::closed_for_write_text(engine));
  if (engine.holds_grid_runs) {
    return store::grid_store_walker_refused("checkpoint");
  }
  if (auto r = write::shard_flush_body(engine); !r.ok()) return r;
  store.live.catch_up();
  const uint64_t d = engine.durable_end.load(std::memory_order_acquire);
  const uint64_t c = store.record_count.load(std::memory_order_acquire);
  const uint64_t m = store.live.max_live_id.load(std::memory_order_acquire);
  if (d == store.checkpoint_end.load(std::memory_order_acquire) && !store.superblock.marked()) return {};
  const uint64_t n = std::max<uint64_t>(engine.n_shards, 1);

  if (m / n > kDenseSlotMax) {
    // The index maps are anonymous: stamping their headers is all there is
    // to persist of them.
    store::LocateIndex& locate = store.locate;
    locate.dense().map().set_header_word(16, locate.dense_high_water.load(std::memory_order_acquire));
    locate.dense().map().set_header_word(24, d);
    locate.dense().map().set_header_word(32, c);
    store.dead.stamp(store.dead.dead_count(), d, c);
  } else {
    store::ImageAdoptEnv env = store::engine_adopt_env(engine);
    bool adopted = false;
    {
      ImageLock held(store.image.image_build_mutex);
      io::DataFilesRef files = io::data_files_get(engine.data_files);
      const uint64_t k = files ? files->slot_count : 0;
      io::data_files_release(files);
      auto verdict = image_extend_or_build(engine, d);
      if (!verdict.ok()) return verdict.error();
      if (store.live.image_backed.load(std::memory_order_acquire)) {
        if (auto r = store::adopt_arith_image(env, verdict.value() != 0, k); !r.ok()) return r.error();
        store.image.live_fold_latch.store(0, std::memory_order_release);
        note_image_end(engine);
        adopted = true;
      }
      column::column_store_checkpoint_step(engine);
    }
    if (adopted) store::prune_live_index_below_image(env);
  }

  // The open starts from this copy of the mask; without it (a failed write)
  // it replays the whole relocation file.
  (void)upkeep::reloc_image_write(engine, d);

  store::Superblock sb;
  sb.durable_watermark = d;
  sb.highest_id = m;
  if (store.counts_exact.load(std::memory_order_acquire)) {
    sb.record_count = c;
  } else {
    sb.record_count = store::superblock_read(engine.path).value_or(store::Superblock{0, c}).record_count;
  }
  {
    std::lock_guard side(store.side_mutex);
    sb.respill_watermark = std::min(store.side_values[0], d);
    sb.fat_image_length = store.side_values[1];
    sb.coloc_watermark_n = std::min(store.side_values[2], d);
  }
  // Under superblock_lock, so that no append's dirty mark is lost: an append
  // that is running (it marks only once it counts as active) or reserved
  // past D keeps the superblock dirty and marked; one that starts after this
  // block finds the mark clear and marks it again.
  {
    base::MutexGuard g(store.superblock.lock());
    const bool written_past = engine.active_appenders.load(std::memory_order_acquire) != 0 ||
                              engine.append_cursor.load(std::memory_order_acquire) > d;
    sb.dirty = written_past ? 1 : 0;
    if (auto r = store::superblock_write(engine.path, sb); !r.ok()) return r;
    if (!written_past) store.superblock.clear();
    store.checkpoint_end.store(d, std::memory_order_release);
  }
  // Exact figures for the fold in place of what the appends kept; a failed
  // reseed keeps them as they are.
  (void)write::fold_rebuild(engine);
  return {};
}

}  // namespace orvane_engine::opening
