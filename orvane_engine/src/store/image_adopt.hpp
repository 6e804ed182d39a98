// Keeping a shard's arith image and its live index in balance: the refresh
// decides when the image must be brought forward over the log, runs the
// extension under the image-build mutex, installs the result (adoption) and
// drops from the live index what the image now covers (pruning).
//
// Adoption works on the ShardEngine's own fields where it has them (path,
// durable end, the image generation as the image epoch, the data files). The
// image fields the engine does not carry yet live in ArithImageState, and the
// neighbours still being built (the ID-run plane with its dense gate, the
// live index) are reached through the small interfaces below.
//
// Lock order: image_build_mutex, then the live-index lock; the plane lock is
// taken inside the plane janitor entry while the mutex is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane_engine/src/image/arith_extend.hpp"
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace orvane_engine::store {

class AppendMirror;

using image::IoError;
using image::IoResult;
using image::IoStatus;

// A mutex that remembers that a holder failed while holding it.
class ImageBuildMutex {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  void poison() noexcept { poisoned_.store(true, std::memory_order_release); }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

// The image fields of a shard that ShardEngine does not carry yet.
struct ArithImageState {
  ImageBuildMutex image_build_mutex;
  std::atomic<uint64_t> live_fold_latch{0};
  // Writers that hold the unforced refresh back to kRefreshHeld (RefreshHold).
  std::atomic<uint64_t> refresh_holds{0};
  // One past a log offset at or beyond which a batch replaces versions the
  // image holds (0: none known). While it lies past the image watermark the
  // tail rewrites slots, which the refresh can only fold by building the
  // image again from the whole log, so the unforced refresh waits for the
  // held mark (kRefreshHeld) as it does for a RefreshHold.
  std::atomic<uint64_t> rewrite_mark{0};
  std::atomic<uint64_t> image_watermark{0};
  std::atomic<uint64_t> foreign_kept{0};
  std::atomic<uint8_t> arith_active{0};
  uint64_t image_file_key = 0;  // the belt key of the image pages
  std::atomic<uint64_t> image_highest_id{0};
  std::atomic<uint64_t> shard_highest_id{0};
  std::atomic<uint8_t> first_versions{0};
  std::atomic<uint8_t> vector_installed{0};
  uint64_t n_shards = 1;  // 0 read as 1
  uint64_t shard_index = 0;
};

// 1 while the append fold works, 2 on the janitor thread, else 0. The store
// sets it; the refresh counts by it.
inline thread_local uint8_t fold_thread_mark = 0;

// One run of an ID-run plane as adoption reads it.
struct PlaneRun {
  uint64_t first_page = 0;
  uint64_t count = 0;
};
struct PlaneRuns {
  std::vector<PlaneRun> runs;
};
using PlaneRef = std::shared_ptr<const PlaneRuns>;

// Pages a run occupies: its first page, max(ceil(count / 128), 1) data
// pages and, above 504 data pages, index pages over the levels.
uint64_t plane_run_pages(const PlaneRun& run);
// One past the last page of the plane's runs; 1 without a plane or runs.
uint64_t plane_page_extent(const PlaneRuns* plane);

// What adoption installs for all readers.
struct ImageInstall {
  uint64_t epoch = 0;
  uint64_t arith_slots = 0;
  image::UniqueFd arith_fd;
  image::UniqueFd vector_fd;  // invalid when none
  uint64_t vector_slots = 0;
  PlaneRef plane;
};

// The ID-run plane's side of adoption.
class AdoptPlane {
 public:
  virtual ~AdoptPlane() = default;
  // The plane that goes with the image (none: nullptr), or the plane-lost
  // refusal.
  virtual IoResult<PlaneRef> plane_lost_check(const std::string& shard_path, int arith_fd) = 0;
  // The plane installed now (nullptr when none).
  virtual PlaneRef installed_plane() = 0;
  // Invalidates the belt pages of the id chunks a new run changed.
  virtual void changed_range_bitmap(uint64_t first_page, uint64_t count) = 0;
  // Builds the dense gate and installs the record for all readers.
  virtual void plane_dense_gate(ImageInstall record) = 0;
  // One plane janitor step under the plane lock.
  virtual IoStatus plane_janitor_entry() = 0;
};

// Installs the record into the engine's data files, as the dense gate does
// once it has built its gate: the arith image as the main file, the vector
// image (when present) as the second file.
// `plane` is the plane snapshot and dense gate that go with the record.
void install_image_data_files(ShardEngine& engine, const std::string& vector_path, ImageInstall record,
                              std::shared_ptr<const plane::PlaneFiles> plane = {});

// The live index beside the image.
class LiveIndexPrune {
 public:
  virtual ~LiveIndexPrune() = default;
  // Entries of the current snapshot, under the read lock.
  virtual uint64_t entry_count() = 0;
  // Under the write lock, over an exclusively owned snapshot (cloned when
  // readers still hold it): removes every entry for which `remove` is true.
  virtual void prune(const std::function<bool(uint64_t id, uint64_t offset, uint8_t flags)>& remove) = 0;
  // prune(offset < end); a store can do it without a call per entry.
  virtual void prune_offsets_below(uint64_t end) {
    prune([end](uint64_t, uint64_t offset, uint8_t) { return offset < end; });
  }
};

// Everything adoption and the refresh reach.
struct ImageAdoptEnv {
  ShardEngine& engine;
  ArithImageState& state;
  AdoptPlane& plane;
  LiveIndexPrune& live;
  belt::Belt& belt;
  image::ExtendPlane* extend_plane = nullptr;
  image::RunClassifier runs;
  // The appends' copy of the tail: the refresh folds what it holds from it
  // rather than reading it back, and drops what the new image covers.
  AppendMirror* mirror = nullptr;
};

inline constexpr uint64_t kRefreshDue = 64ull << 20;
inline constexpr uint64_t kRefreshWait = 128ull << 20;
// While a writer holds the refresh back (refresh_holds), a refresh that is
// only due waits for a tail, or own live entries times 64, past this mark.
// An ingest of ids spread over the whole id range touches nearly every page
// of the image in every 64 MiB of its tail, so each refresh at the usual mark
// rewrites the whole image; the held mark rewrites it 4 times less often,
// and bounds what the held tail costs in memory: the live index meanwhile
// (4 M entries) and the refresh that folds the tail at once.
inline constexpr uint64_t kRefreshHeld = 256ull << 20;

// Whether the log past the image replaces versions the image holds
// (ArithImageState::rewrite_mark).
bool image_tail_rewrites(const ArithImageState& st);

// The callers' trigger: nullopt when no refresh is due, else whether it may
// wait for the mutex. `distance` is the log tail past the image in bytes, or
// the own live entries times 64.
std::optional<bool> refresh_trigger(uint64_t distance);

void refresh_arith_image(ImageAdoptEnv& env, bool wait, bool force);
// The same, with the tail scan done ahead when `fed` serves (see TailPrefold).
// Answers whether it adopted an image (and so pruned the live index).
bool refresh_arith_image(ImageAdoptEnv& env, bool wait, bool force, image::TailPrefold* fed);
// The same, refreshing only while the log tail or the own live entries (x 64)
// lie more than `due` bytes past the image once the mutex is held (0: always).
// An append past the waiting mark passes kRefreshWait: when it waited behind a
// refresh that brought the image back within the mark, it goes on and leaves
// the rest to the refresher, instead of each waiter refreshing in turn while
// every other appender stands still behind the mutex.
bool refresh_arith_image(ImageAdoptEnv& env, bool wait, bool force, image::TailPrefold* fed, uint64_t due);
IoStatus adopt_arith_image(ImageAdoptEnv& env, bool full, uint64_t installed_slot_count);
void prune_live_index_below_image(ImageAdoptEnv& env);

// Whether pruning removes an entry, and whether a kept one counts foreign.
struct PruneVerdict {
  bool remove = false;
  bool foreign = false;
};
PruneVerdict prune_verdict(uint64_t id, uint64_t offset, uint8_t flags, uint64_t watermark, uint64_t n,
                           uint64_t index, bool vector_installed);

}  // namespace orvane_engine::store
