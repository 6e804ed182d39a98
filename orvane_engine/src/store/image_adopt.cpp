/*
 * Folds the durable tail of a shard's log into its arith image, moves the engine onto the result
 * and drops the live-index entries the image now covers. refresh_arith_image drives this under the
 * image-build mutex: it decides whether a pass is due, extends the image on disk, has
 * adopt_arith_image take it over, then prunes. Adoption checks the new headers, raises the image
 * generation, invalidates stale belt pages, hands the files to the plane's dense gate and only
 * then publishes the watermark. Pruning trusts that watermark, so it has to come last. The passes
 * share their marks through the atomics of ArithImageState.
 */
#include "orvane_engine/src/store/image_adopt.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/append_mirror.hpp"
#include "orvane_engine/src/runtime/core_pin.hpp"

namespace orvane_engine::store {

using runtime::LiveFoldExtra;

namespace {

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void bump(LiveFoldExtra slot, uint64_t delta) { runtime::counter_ledger_add(runtime::live_fold_extra[slot], delta); }

// Clamps at zero: the figures subtracted here are loaded one after the other and may have moved in
// between, and a wrapped difference would look like a huge tail.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Holds image_build_mutex; marks it poisoned when the holder unwinds.
class BuildLock {
 public:
  // Does not lock: the caller already holds the mutex and hands over its unlock. The exception
  // count at entry lets the destructor tell a throw during the hold from one already unwinding
  // before it.
  explicit BuildLock(ImageBuildMutex& m) : m_(m), unwinding_at_entry_(std::uncaught_exceptions()) {}
  ~BuildLock() {
    if (std::uncaught_exceptions() > unwinding_at_entry_) m_.poison();
    m_.unlock();
  }
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;

 private:
  ImageBuildMutex& m_;
  int unwinding_at_entry_;
};

}  // namespace

// A run takes one page, its data pages of 128 records (at least one), and index levels once the
// data passes 504 pages. 64,513 records need 505 data pages and one index page, so 507 in all;
// 600,000 data pages need 1,172 and then 3 index pages, so 601,176.
uint64_t plane_run_pages(const PlaneRun& run) {
  uint64_t data = std::max<uint64_t>((run.count + 127) / 128, 1);
  uint64_t index = 0;
  if (data > 504) {
    uint64_t x = data;
    while (x > 504) {
      x = (x + 511) / 512;
      index += x;
    }
  }
  return 1 + data + index;
}

// One past the highest page a run occupies, whatever the order of the runs. Without a plane or
// runs it is 1, so page 0 always counts as taken.
uint64_t plane_page_extent(const PlaneRuns* plane) {
  if (plane == nullptr || plane->runs.empty()) return 1;
  uint64_t u = 0;
  for (const auto& r : plane->runs) u = std::max(u, r.first_page + plane_run_pages(r));
  return u;
}

void install_image_data_files(ShardEngine& engine, const std::string& vector_path, ImageInstall record,
                              std::shared_ptr<const plane::PlaneFiles> plane) {
  // The seen key of belt admissions of these files' pages is the image
  // generation they were adopted under: a reader still holding them after the
  // next adoption raised it finds its admissions refused as stale.
  auto files = std::make_shared<io::DataFiles>(record.arith_fd.release(), -1, record.epoch);
  files->plane = std::move(plane);
  files->epoch = record.epoch;
  files->slot_count = record.arith_slots;
  files->second_slot_count = record.vector_slots;
  // `second` stays null without a vector region; the next adoption reads that to learn whether one
  // was installed.
  if (record.vector_fd.valid()) {
    files->second = std::make_shared<const io::SecondDataFile>(vector_path, record.vector_fd.release(), 0);
  }
  io::DataFilesRef old = engine.data_files.replace(std::move(files));
  io::data_files_release(old);
}

bool image_tail_rewrites(const ArithImageState& st) {
  return st.rewrite_mark.load(std::memory_order_acquire) > st.image_watermark.load(std::memory_order_acquire);
}

// No value means nothing is due, false that a refresh is due but need not wait, true that it is
// past the waiting mark. Both bounds are exclusive: a distance of exactly kRefreshDue asks for
// nothing.
std::optional<bool> refresh_trigger(uint64_t distance) {
  if (distance <= kRefreshDue) return std::nullopt;
  return distance > kRefreshWait;
}

// With n = 4 and index = 1, id 21 is removable by its remainder (21 % 4 = 1). Id 22 falls to the
// last case (22 >> 4 = 1) and needs an installed vector region or bit 0x02. Id 35 (35 >> 4 = 2)
// needs the bit, else it is foreign. A removable entry at or above the watermark stays without
// being foreign, since a later image can still cover it.
PruneVerdict prune_verdict(uint64_t g, uint64_t offset, uint8_t flags, uint64_t watermark, uint64_t n,
                           uint64_t index, bool vector_installed) {
  bool removable;
  bool foreign_if_kept = false;
  bool flag1 = (flags & 0x02) != 0;
  if (n <= 1 || g % n == index) {
    removable = true;
  } else if (g > 15 && (g >> 4) % n != index) {
    removable = flag1;
    foreign_if_kept = !flag1;
  } else {
    removable = vector_installed || flag1;
    foreign_if_kept = !removable;
  }
  if (!removable) return {false, foreign_if_kept};
  return {offset < watermark, false};
}

void prune_live_index_below_image(ImageAdoptEnv& env) {
  ArithImageState& st = env.state;
  const uint64_t w = st.image_watermark.load(std::memory_order_acquire);
  const uint64_t n = st.n_shards == 0 ? 1 : st.n_shards;
  const uint64_t index = st.shard_index;
  const bool v = st.vector_installed.load(std::memory_order_acquire) != 0;
  uint64_t foreign = 0;
  if (n <= 1) {
    // One shard holds every id: whatever the image covers goes, none is foreign.
    env.live.prune_offsets_below(w);
    st.foreign_kept.store(0, std::memory_order_release);
    return;
  }
  env.live.prune([&](uint64_t id, uint64_t offset, uint8_t flags) {
    PruneVerdict verdict = prune_verdict(id, offset, flags, w, n, index, v);
    if (verdict.foreign) ++foreign;
    return verdict.remove;
  });
  // Replaces the previous count. The refresh subtracts it from the index size, so entries that
  // pruning cannot remove do not keep making a refresh due.
  st.foreign_kept.store(foreign, std::memory_order_release);
}

// Runs under the image-build mutex. `installed_slot_count` must be the slot count from before the
// extension, as it marks where the grown part begins. An error returned before the gate leaves the
// old files and watermark in place.
IoStatus adopt_arith_image(ImageAdoptEnv& env, bool full, uint64_t installed_slot_count) {
  ShardEngine& engine = env.engine;
  ArithImageState& st = env.state;
  const std::string arith_path = engine.path + ".arith";
  auto facts = image::arith_header_check(arith_path);
  if (!facts) {
    return IoError::msg("adopt_arith_image: arith image missing/incomplete after build", IoError::Kind::kInvalidData);
  }
  const uint64_t c = facts->slot_count;
  const uint64_t w = facts->watermark;
  st.first_versions.store(facts->first_versions ? 1 : 0, std::memory_order_release);

  io::DataFilesRef installed = io::data_files_get(engine.data_files);
  const bool vector_was_installed = installed && installed->second;
  const uint64_t v_old = installed ? installed->second_slot_count : 0;
  io::data_files_release(installed);

  const uint64_t n = st.n_shards == 0 ? 1 : st.n_shards;
  auto vector = image::varith_header_check(engine.path, n, st.shard_index, w);
  // A shard that never had a vector region goes on without one; only losing an installed one is
  // refused, because pruning may already have removed entries relying on it.
  if (!vector && vector_was_installed) {
    return IoError::msg("adopt_arith_image: " + engine.path +
                            ": the vector region installed before this fold and does not install at the new "
                            "watermark " +
                            std::to_string(w) + ": REFUSED (a region is never un-installed under a live engine)",
                        IoError::Kind::kInvalidData);
  }
  const uint64_t v = vector ? vector->slot_count : 0;

  // Raised before the belt is invalidated: a reader of the old files that admits a page after the
  // drop then carries an outdated generation and is refused.
  const uint64_t epoch = engine.image_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  std::vector<uint64_t> changed = std::move(image::arith_changed_pages());
  image::arith_changed_pages().clear();

  if (full) {
    env.belt.drop_file(st.image_file_key);
  } else {
    // Page 0 is always listed. Changed pages below the old end are named singly and the span takes
    // the rest. With 4096-byte pages, growing from 100 to 300 slots gives p_old = 4096 (from 6464)
    // and p_new = 20480 (from 19264); the old last page is in the span because it was only partly
    // filled.
    std::vector<uint64_t> pages{0};
    const uint64_t p_old = image::page_floor(64 * installed_slot_count + 64);
    const uint64_t p_new = image::page_ceil(64 * c + 64);
    for (uint64_t p : changed) {
      if ((p & image::kVectorPageBit) == 0 && p < p_old) pages.push_back(p);
    }
    // The grown part of each region goes as a span: ids far apart grow a
    // dense region by millions of pages, which a list would name one by one.
    const uint64_t grown_from = std::max<uint64_t>(p_old, image::kPage);
    uint64_t vector_from = 0, vector_end = 0;
    if (vector) {
      // The bit on its own names the vector region's first page. It keeps both regions apart under
      // one file key, so it is masked off before offsets are compared.
      pages.push_back(image::kVectorPageBit);
      const uint64_t q_old = image::page_floor(64 * v_old + 64);
      const uint64_t q_new = image::page_ceil(64 * v + 64);
      for (uint64_t p : changed) {
        if ((p & image::kVectorPageBit) != 0 && (p & ~image::kVectorPageBit) < q_old) pages.push_back(p);
      }
      vector_from = std::max<uint64_t>(q_old, image::kPage) | image::kVectorPageBit;
      vector_end = q_new | image::kVectorPageBit;
    }
    env.belt.invalidate(st.image_file_key, 1, pages);
    env.belt.invalidate_span(st.image_file_key, 1, grown_from, p_new, image::kPage);
    if (vector) env.belt.invalidate_span(st.image_file_key, 1, vector_from, vector_end, image::kPage);
  }

  auto plane = env.plane.plane_lost_check(engine.path, facts->fd.get());
  if (!plane.ok()) return plane.error();
  if (plane.value()) {
    PlaneRef old_plane = env.plane.installed_plane();
    // Runs starting at or past the old plane's extent occupy pages that plane did not use, so only
    // those are reported as changed.
    const uint64_t u = plane_page_extent(old_plane.get());
    for (const auto& run : plane.value()->runs) {
      if (run.first_page >= u) env.plane.changed_range_bitmap(run.first_page, run.count);
    }
  }

  ImageInstall record;
  record.epoch = epoch;
  record.arith_slots = c;
  record.arith_fd = std::move(facts->fd);
  if (vector) record.vector_fd = std::move(vector->fd);
  record.vector_slots = v;
  record.plane = plane.value();
  // Read now, because the record is moved into the gate on the next line.
  const bool has_vector = record.vector_fd.valid();
  env.plane.plane_dense_gate(std::move(record));
  st.vector_installed.store(has_vector ? 1 : 0, std::memory_order_release);

  st.image_highest_id.store(facts->highest_id, std::memory_order_release);
  // Only ever raises the mark: a failed exchange reloads `seen`, and the loop ends once another
  // thread has stored an equal or higher id.
  uint64_t seen = st.shard_highest_id.load(std::memory_order_acquire);
  while (seen < facts->highest_id &&
         !st.shard_highest_id.compare_exchange_weak(seen, facts->highest_id, std::memory_order_acq_rel)) {
  }
  // Published after the gate, since pruning removes index entries below this mark and lookups then
  // depend on the image.
  st.image_watermark.store(w, std::memory_order_release);
  return env.plane.plane_janitor_entry();
}

void refresh_arith_image(ImageAdoptEnv& env, bool wait, bool force) { (void)refresh_arith_image(env, wait, force, nullptr); }

bool refresh_arith_image(ImageAdoptEnv& env, bool wait, bool force, image::TailPrefold* fed) {
  return refresh_arith_image(env, wait, force, fed, force ? 0 : kRefreshDue);
}

// True only when the image was extended, adopted and pruned; false covers not due, busy, latched
// off and failed alike. A `due` of 0 skips the threshold test.
bool refresh_arith_image(ImageAdoptEnv& env, bool wait, bool force, image::TailPrefold* fed, uint64_t due) {
  ShardEngine& engine = env.engine;
  ArithImageState& st = env.state;
  if (!force && st.live_fold_latch.load(std::memory_order_acquire) != 0) return false;

  const uint64_t t0 = now_ns();
  ImageBuildMutex& mutex = st.image_build_mutex;
  if (!mutex.try_lock()) {
    if (!wait) return false;
    mutex.lock();
    if (!force) {
      bump(LiveFoldExtra::kWaitingRefreshes, 1);
      bump(LiveFoldExtra::kWaitNanos, now_ns() - t0);
    }
  }
  // Tested before BuildLock takes over, hence the unlock by hand. A caller that asked to wait
  // panics; one that did not just gets false.
  if (mutex.poisoned()) {
    mutex.unlock();
    if (wait) runtime::panic("refresh_arith_image: the image-build mutex is poisoned");
    return false;
  }
  BuildLock held(mutex);

  // A hold or a rewriting tail can only raise the threshold, and a `due` of 0 is left alone so
  // that a forced refresh still runs.
  if (due != 0 && (st.refresh_holds.load(std::memory_order_acquire) != 0 || image_tail_rewrites(st))) {
    due = std::max(due, kRefreshHeld);
  }
  // Measured under the mutex, as another refresh may have finished during the wait. Each own entry
  // weighs 64 bytes: with `due` at 6400, 100 entries and a 6400-byte tail do nothing, while 101
  // entries or 6401 bytes start the refresh.
  if (due != 0) {
    const uint64_t own = sat_sub(env.live.entry_count(), st.foreign_kept.load(std::memory_order_acquire));
    const uint64_t tail =
        sat_sub(engine.durable_end.load(std::memory_order_acquire), st.image_watermark.load(std::memory_order_acquire));
    if (own * 64 <= due && tail <= due) return false;
  }

  const std::string image_path = engine.path + ".arith";
  const uint64_t n = std::max<uint64_t>(st.n_shards, 1);
  io::DataFilesRef installed = io::data_files_get(engine.data_files);
  const uint64_t installed_slots = installed ? installed->slot_count : 0;
  io::data_files_release(installed);
  const uint64_t old_watermark = st.image_watermark.load(std::memory_order_acquire);

  image::arith_rewritten_slots() = 0;
  const uint64_t t_extend = now_ns();
  // Never past the durable end: beyond it lie appends still in flight.
  const uint64_t durable = engine.durable_end.load(std::memory_order_acquire);
  const image::LogSourceScope from_memory(env.mirror, engine.path);
  auto ext = image::extend_arith_node_store(image_path, engine.path, n, st.shard_index, false, false, env.extend_plane,
                                         env.runs, durable, fed, /*slots_direct=*/false);
  if (!ext.ok()) {
    // The first unsupported result sets the latch and prints once; from then on unforced refreshes
    // return at the top, while forced ones still try.
    if (ext.error().kind == IoError::Kind::kUnsupported && st.live_fold_latch.fetch_add(1) == 0) {
      std::fprintf(stderr, "[shard] %s: the LIVE fold of %s is latched off (a reopen opens it non-arith)\n",
                   ext.error().text().c_str(), engine.path.c_str());
    }
    return false;
  }
  const image::ExtendResult& r = ext.value();
  if (!force) {
    bump(LiveFoldExtra::kRefreshes, 1);
    bump(LiveFoldExtra::kExtendNanos, now_ns() - t_extend);
    // A rebuild reads the log from its start, so the whole watermark counts as folded, not just
    // the advance.
    bump(LiveFoldExtra::kLogBytesFolded, r.rebuilt ? r.watermark : sat_sub(r.watermark, old_watermark));
    bump(r.rebuilt ? LiveFoldExtra::kRefreshRebuilt : LiveFoldExtra::kRefreshInPlace, 1);
    bump(LiveFoldExtra::kSlotsRewritten, std::exchange(image::arith_rewritten_slots(), 0));
    switch (fold_thread_mark) {
      case 1: bump(LiveFoldExtra::kOnAppendThread, 1); break;
      case 2: bump(LiveFoldExtra::kOnJanitorThread, 1); break;
      default: bump(LiveFoldExtra::kOnOtherThread, 1); break;
    }
  }

  const uint64_t t_adopt = now_ns();
  if (!adopt_arith_image(env, r.rebuilt, installed_slots).ok()) return false;
  // The next refresh reads on from the page of this watermark.
  if (env.mirror != nullptr) env.mirror->trim_below(image::page_floor(r.watermark));
  const uint64_t t_prune = now_ns();
  // Must follow a successful adoption: it reads the watermark and vector flag just published, and
  // earlier it would measure against the old image.
  prune_live_index_below_image(env);
  if (!force) {
    bump(LiveFoldExtra::kAdoptNanos, t_prune - t_adopt);
    bump(LiveFoldExtra::kPruneNanos, now_ns() - t_prune);
  }
  return true;
}

}  // namespace orvane_engine::store
