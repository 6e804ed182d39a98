#include "base/src/panic.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"

#include "orvane_engine/src/opening/clean_tail.hpp"
#include "orvane_engine/src/opening/open_resolve.hpp"
#include "orvane_engine/src/opening/reservation_gaps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/image/store_identity.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/opening/log_end_walk.hpp"
#include "orvane_engine/src/read/fetch_readahead.hpp"
#include "orvane_engine/src/opening/open_recovery_hooks.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/opening/housekeeping.hpp"
#include "orvane_engine/src/opening/log_page0.hpp"
#include "orvane_engine/src/opening/partition_open.hpp"
#include "orvane_engine/src/opening/store_open.hpp"
#include "orvane_engine/src/opening/scan_rebuild.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::opening {

namespace {

using Clock = std::chrono::steady_clock;
using runtime::OpenExtra;

// The shortest tail past an image whose replay reads beside the image's slot
// check (the tail whose refresh the open hands to the refresher).
constexpr uint64_t kSlotsBesideTail = 16ull << 20;

// An image refused at the open is removed, not left beside the log: the
// rebuild would extend a file it finds in place, damage and all. The log
// holds all it held.
void image_refused(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "[shard] %s.arith: %s; not adopted, the open builds the image again from the log\n",
               path.c_str(), why.c_str());
  for (const char* derived : {".arith", ".varith"}) (void)::unlink((path + derived).c_str());
}

uint64_t ns_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

void open_count(OpenExtra slot, uint64_t delta) { runtime::counter_add(runtime::open_extra[slot], delta); }

// Closes the descriptor of an open that failed before its engine was built.
// The log's descriptor until the engine takes it. A refusal or a throw on
// the way (a refused allocation, say) closes it, and the write lock with it:
// a failed open must not leave the log locked against the next one.
class LogFdUntilBuilt {
 public:
  explicit LogFdUntilBuilt(int fd) : fd_(fd) {}
  ~LogFdUntilBuilt() {
    if (fd_ >= 0) (void)::close(fd_);
  }
  LogFdUntilBuilt(const LogFdUntilBuilt&) = delete;
  LogFdUntilBuilt& operator=(const LogFdUntilBuilt&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Drops the engine of an open that failed after the build.
io::IoError drop_failed(std::unique_ptr<store::ShardEngine> engine, io::IoError error) {
  lifecycle::shard_engine_drop(std::move(engine));
  return error;
}

// Steps of the image-less open after the partition; the engine is answered
// with append_cursor = durable_end = the log end.
io::IoStatus open_without_image(store::ShardEngine& engine, Clock::time_point start) {
  if (runtime::skip_rebuild()) {
    // Without the rebuild the engine knows no ids, but it must still know
    // where the written data ends: appends never start inside it.
    auto end = log_end_walk(engine);
    if (!end.ok()) return end.error();
    auto sealed = torn_page_seal(engine.log_fd, engine.path, end.value().log_end);
    if (!sealed.ok()) return sealed.error();
    engine.append_cursor.store(sealed.value(), std::memory_order_release);
    engine.durable_end.store(sealed.value(), std::memory_order_release);
    // Its ids are unknown to this engine; an image of none of the log makes
    // the next open replay all of it.
    return adopt_empty_image(engine);
  }
  const auto rebuild_start = Clock::now();
  if (auto r = scan_rebuild(engine); !r.ok()) return r.error();
  // The image the rebuild made for a partition holds only its own ids: the
  // other partitions' ids below its watermark would read absent until the
  // next open replayed them.
  if (engine.n_shards > 1) {
    if (auto r = open_partitioned_part(engine); !r.ok()) return r.error();
  }
  open_count(OpenExtra::kRebuildNs, ns_since(rebuild_start));
  (void)fat_view_at_open(engine);
  open_count(OpenExtra::kOpenNs, ns_since(start));
  open_count(OpenExtra::kOpensCompleted, 1);
  return {};
}

}  // namespace

std::unique_ptr<store::ShardEngine> shard_engine_build(int log_fd, std::string path, bool lock_free_append,
                                                store::IndexMap dense_slot_table, store::IndexMap dead_plane_bitmap) {
  std::unique_ptr<store::ShardEngine> engine;
  try {
    engine = std::make_unique<store::ShardEngine>(std::move(path), log_fd);
  } catch (...) {
    // No engine holds the log yet: it is closed here, and its lock with it.
    (void)::close(log_fd);
    throw;
  }
  // Every fetch runs on an engine: the first one built sets up what reads
  // ahead after a fetch.
  read::install_fetch_readahead_once();
  engine->lock_free_append = lock_free_append;
  const uint64_t budget = belt::belt().total_budget();
  engine->store = std::make_unique<store::ShardStore>(*engine, std::move(dense_slot_table), std::move(dead_plane_bitmap),
                                               store::RecentWriteRing::size_for_budget(budget));
  engine->access_log.switch_on(store::AccessLog::capacity_for_budget(budget));
  return engine;
}

EngineResult shard_open_body(const std::string& path, bool lock_free_append, std::optional<Partition> partition,
                             bool grid, const lifecycle::LockWait& wait) {
  const auto start = Clock::now();
  auto opened = lifecycle::open_log_direct(path, /*create=*/true);
  if (!opened.ok()) {
    return io::IoError::msg(
        "acking (writable) node requires O_DIRECT for durability (the append path does no fsync); the filesystem "
        "rejected O_DIRECT on " +
        path + ": " + opened.error().text());
  }
  LogFdUntilBuilt owned(opened.value());
  const int fd = owned.get();

  if (auto r = lifecycle::log_write_lock(fd, wait); !r.ok()) return r.error();
  // Derived files carry the log's identity; one is drawn for a log without.
  (void)image::store_identity_ensure(path);
  if (grid) {
    if (auto r = grid_marker_check_or_stamp(fd, path); !r.ok()) return r.error();
  }

  StoreHousekeeping housekeeping;
  if (auto r = open_housekeeping(path, housekeeping); !r.ok()) return r.error();

  std::optional<image::ArithHeaderFacts> header = image::arith_header_check(path + ".arith");
  // The reads of the image check (its first slots, its commit record) for an
  // image with a long tail: they go on while the open reads the tail.
  std::optional<SlotCheckBeside> slots;
  if (header) {
    // An image that disagrees with itself or its log would answer for ids it
    // does not hold (or scan slots that are not there): it is built again
    // from the log, as a missing one is.
    auto log_bytes = io::file_size(fd);
    const bool beside = log_bytes.ok() && log_bytes.value() >= header->watermark &&
                        log_bytes.value() - header->watermark >= kSlotsBesideTail;
    std::optional<std::string> why;
    if (!log_bytes.ok()) {
      why = "the log's size cannot be read";
    } else if (beside) {
      why = image::arith_image_facts_disagreement(*header, log_bytes.value());
    } else {
      why = image::arith_image_disagreement(path + ".arith", *header, log_bytes.value());
    }
    if (why) {
      image_refused(path, *why);
      header.reset();
    } else if (beside) {
      slots.emplace(path + ".arith", *header);
    }
  }
  if (header) open_count(OpenExtra::kImageHeaderNs, ns_since(start));

  auto dense = store::IndexMap::make();
  if (!dense.ok()) return dense.error();
  auto dead = store::IndexMap::make();
  if (!dead.ok()) return dead.error();

  std::unique_ptr<store::ShardEngine> engine =
      shard_engine_build(owned.release(), path, lock_free_append, std::move(dense.value()), std::move(dead.value()));

  auto page0 = read_log_page0(engine->log_fd);
  if (!page0.ok()) return drop_failed(std::move(engine), page0.error());
  engine->holds_grid_runs = page0.value() == Page0::kGridMarker;
  // Unfinished writes of several logs are settled first: what the walks
  // below read is then what the writer's commit point decided.
  if (auto r = log_open_resolve(*engine); !r.ok()) return drop_failed(std::move(engine), r.error());
  // A grid log's run data is raw bytes, and its replay already stops at the
  // first header that is torn or malformed.
  // An image open bounds a clean tail and seals a dirty one's gaps as its
  // replay reads the tail (shard_open_image); the rebuild is told here.
  const std::optional<store::Superblock> sb = store::superblock_read(path);
  if (!engine->holds_grid_runs && !header) {
    auto cap = clean_tail_cap(engine->log_fd, path, sb);
    if (!cap.ok()) return drop_failed(std::move(engine), cap.error());
    engine->open_data_cap = cap.value();
    if (auto sealed = reservation_gaps_seal(engine->log_fd, path, sb, 0); !sealed.ok()) {
      return drop_failed(std::move(engine), sealed.error());
    }
  }

  if (engine->holds_grid_runs && partition && partition->first >= 2) {
    return drop_failed(std::move(engine), io::IoError::msg("grid_log_partitioned: " + path +
                                                           " holds grid runs; only the unpartitioned open may open it"));
  }

  if (header) {
    bool refused = false;
    if (auto r = shard_open_image(*engine, std::move(*header), partition, sb, slots ? &*slots : nullptr, &refused);
        !r.ok()) {
      if (!refused) return drop_failed(std::move(engine), r.error());
      // The slots read beside disagreed: nothing was adopted or written, and
      // the open starts again as one without an image.
      lifecycle::shard_engine_drop(std::move(engine));
      image_refused(path, *slots->verdict());
      slots.reset();
      return shard_open_body(path, lock_free_append, partition, grid, wait);
    }
    (void)fat_view_at_open(*engine);
    if (auto r = partition_new_images(*engine); !r.ok()) return drop_failed(std::move(engine), r.error());
    open_count(OpenExtra::kOpenNs, ns_since(start));
    open_count(OpenExtra::kOpensCompleted, 1);
    engine->open_data_cap = UINT64_MAX;
    // Once the engine is whole: the refresher runs beside its first users.
    if (engine->store->open_refresh_owed.load(std::memory_order_acquire)) store::request_open_refresh(*engine);
    return engine;
  }
  if (partition) store::store_set_partition(*engine, partition->first, partition->second);
  if (auto r = open_without_image(*engine, start); !r.ok()) return drop_failed(std::move(engine), r.error());
  engine->open_data_cap = UINT64_MAX;
  return engine;
}

EngineResult shard_open_with_env(const std::string& path, std::optional<Partition> partition) {
  EngineResult opened = shard_open_body(path, runtime::one_lockfree(), partition, /*grid=*/false);
  if (!opened.ok()) return opened;
  store::ShardEngine& engine = *opened.value();
  (void)coloc_attach(engine, engine.durable_end.load(std::memory_order_acquire));
  return opened;
}

}  // namespace orvane_engine::opening
