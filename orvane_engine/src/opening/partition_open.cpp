/*
 * Settles which partition an opened image serves and brings the ids that image lacks back into the
 * live map. image_heal_check may change the engine's partition, and legacy_image_judge filters its
 * replay by that partition, so the check has to run first. partition_step compares the caller's
 * partition with the engine's and keeps, adopts or refuses it; after a change
 * open_partitioned_part replays and recounts, and partition_new_images builds images if that count
 * asked for it. placement_heal_due carries the request between the steps, and has_vector_image
 * decides which ids count as foreign.
 */
#include "orvane_engine/src/opening/partition_open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/plane_reinstall.hpp"
#include "orvane_engine/src/opening/store_open.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/opening/tail_replay.hpp"

namespace orvane_engine::opening {

namespace {

using Clock = std::chrono::steady_clock;

// Whether this partition owns a non-edge id of the live map; beside a vector
// image it also owns the pieces the id / 16 rule places here.
bool owned(uint64_t id, uint64_t n, uint64_t index, bool vector_image) {
  // With n = 4 and index = 1, id 21 is owned because 21 % 4 = 1. Id 20 gives 20 % 4 = 0, but 20 /
  // 16 = 1 and 1 % 4 = 1, so it is owned only beside a vector image. Ids below 16 count as owned
  // by every partition that has one.
  if (n <= 1 || id % n == index) return true;
  return vector_image && (id < 16 || (id / 16) % n == index);
}

// foreign counts the entries that fail the ownership test; heal_due says that at least one of them
// would pass it if a vector image were built.
struct ForeignTally {
  uint64_t foreign = 0;
  bool heal_due = false;
};

ForeignTally tally(const store::LiveIdMap& map, uint64_t n, uint64_t index, bool vector_image) {
  ForeignTally t;
  if (n <= 1) return t;
  for (const auto& [id, v] : map.entries) {
    if ((v.flags & store::kLiveSparseOnly) != 0) continue;
    if (!owned(id, n, index, vector_image)) ++t.foreign;
    // Without a vector image the ids it would place here are served from
    // the delta: the heal builds one so that the next open need not.
    if (!vector_image && id % n != index && (id < 16 || (id / 16) % n == index)) t.heal_due = true;
  }
  return t;
}

ReplayFilter foreign_filter(const store::ShardEngine& engine, bool vector_image) {
  return ReplayFilter{engine.n_shards, engine.shard_index, static_cast<uint8_t>(vector_image ? 1 : 0)};
}

// Overwrites just the first byte of the image file, in place and without O_CREAT, so a missing
// file is reported instead of created. A failure is only printed, because the replay whose result
// it records has already succeeded in memory.
void image_byte0_restamp(const store::ShardEngine& engine, uint8_t value) {
  const std::string path = engine.path + ".arith";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::pwrite(fd, &value, 1, 0) == 1;
  // errno is read before close, which may overwrite it; the message below needs the reason of the
  // failed open or write.
  const int err = errno;
  if (fd >= 0) (void)::close(fd);
  if (!ok) {
    std::fprintf(stderr, "[arith] %s: FOREIGN-RETAIN: the judgement could NOT be restamped (%s); the next open replays again\n",
                 engine.path.c_str(), std::strerror(err));
  }
}

}  // namespace

bool image_heal_check(store::ShardEngine& engine, const image::ArithHeaderFacts& facts) {
  engine.shard_unproven = false;
  if (facts.slot_count == 0 || engine.n_shards <= 1) return false;
  if (!facts.proof.proven) {
    engine.shard_unproven = true;
    return false;
  }
  if (facts.proof.shard == engine.shard_index) return false;
  std::fprintf(stderr,
               "[arith] %s: header says shard %llu of %llu, its own slots prove shard %llu: HEALED to shard %llu (the "
               "empty-image shard_id carry-over, fixed 2026-09-26); the header is rewritten in place\n",
               engine.path.c_str(), static_cast<unsigned long long>(engine.shard_index),
               static_cast<unsigned long long>(engine.n_shards), static_cast<unsigned long long>(facts.proof.shard),
               static_cast<unsigned long long>(facts.proof.shard));
  store::store_set_partition(engine, engine.n_shards, facts.proof.shard);
  runtime::counter_add(runtime::image_heal_extra[runtime::ImageHealExtra::kPartitionHealed], 1);
  return true;
}

io::IoStatus legacy_image_judge(store::ShardEngine& engine, const image::ArithHeaderFacts& facts, const store::LogWalkSource& source,
                                store::LiveIdMap& table, bool partition_changed) {
  store::LiveIndex& live = engine.store->live;
  const bool vector_image = live.has_vector_image.load(std::memory_order_acquire);
  const uint64_t w = facts.watermark;
  const bool judged_free = facts.foreign_known && !facts.foreign && !partition_changed;
  // A vector image lies beside the file but was not installed, so the ids it would have served are
  // missing; that forces the replay even where the stored judgement says there are no foreign ids.
  const bool vector_refused = facts.vector_beside && !vector_image;
  bool merged = false;
  if (engine.n_shards > 1 && w > 0 && (!judged_free || vector_refused)) {
    const auto start = Clock::now();
    auto count = foreign_ids_merge(source, w, table, foreign_filter(engine, vector_image), store::WalkBound::kFileEnd);
    if (!count.ok()) {
      return io::IoError::msg("FOREIGN-RETAIN: " + engine.path + ": the replay of the placement-foreign ids below the "
                              "watermark " + std::to_string(w) + " FAILED (" + count.error().text() +
                              "): the open is REFUSED (a store served with them absent is wrong)");
    }
    // Records whether the replay brought in anything, not whether it ran; the stamp and the heal
    // flag below both depend on that.
    merged = count.value() > 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const char* why = vector_refused ? "its vector region cannot be installed"
                      : facts.foreign_known ? "flagged present"
                                            : "a legacy image, judged now";
    std::fprintf(stderr,
                 "[arith] %s: FOREIGN-RETAIN INTERIM: replayed %llu placement-foreign ids below the watermark %llu into "
                 "the delta in %lld ms (%s); O(watermark), paid again at the next open unless the writer's heal below "
                 "builds the vector region\n",
                 engine.path.c_str(), static_cast<unsigned long long>(count.value()),
                 static_cast<unsigned long long>(w), static_cast<long long>(ms), why);
    // The byte is rewritten only when no judgement was stored or the stored one was for another
    // partition; a replay forced by a refused vector image alone leaves it as it is. A replay that
    // merged ids gives 0x93 | 0x04 = 0x97, and with a refused vector image as well 0x9F.
    if (!facts.foreign_known || partition_changed) {
      image_byte0_restamp(engine, static_cast<uint8_t>(0x93 | (merged ? 0x04 : 0) | (vector_refused ? 0x08 : 0)));
    }
  }
  const ForeignTally t = tally(table, engine.n_shards, engine.shard_index, vector_image);
  live.foreign_live_ids.store(t.foreign, std::memory_order_release);
  // The heal flag is touched only when ids were merged and no vector image is installed; otherwise
  // it keeps its earlier value.
  if (merged && !vector_image) engine.placement_heal_due.store(t.heal_due, std::memory_order_release);
  return {};
}

io::IoStatus open_partitioned_part(store::ShardEngine& engine) {
  store::ShardStore& store = *engine.store;
  store::LiveIndex& live = store.live;
  const uint64_t image_end = store.image_end.load(std::memory_order_acquire);
  // The installed gate and vector image were judged for the partition the
  // image was opened under: a vector image of another partition or another
  // watermark would answer the ids it places here from slots of other ids,
  // so it is installed only when it is this partition's (none otherwise:
  // the merge below then replays what it would have held).
  if (engine.data_files.peek([](const io::DataFiles* files) { return files != nullptr && files->fd_direct >= 0; })) {
    auto vector = image::varith_header_check(engine.path, engine.n_shards, engine.shard_index, image_end);
    if (auto r = image_files_regate(engine, std::move(vector)); !r.ok()) return r;
  }
  // Read only after the reinstall above, which sets this flag to match the vector image it
  // installed; an earlier read could filter the replay by the wrong ownership rule.
  const bool vector_image = live.has_vector_image.load(std::memory_order_acquire);
  // The engine is not shared yet: the map is copied, merged and installed
  // again, which is the private update a shared one would need.
  store::LiveIdMap map;
  if (store::LiveIdMapRef current = live.live_map()) map = *current;
  if (engine.n_shards > 1 && image_end > 0 && live.image_backed.load(std::memory_order_acquire)) {
    auto count = foreign_ids_merge(store::engine_walk_source(engine), image_end, map, foreign_filter(engine, vector_image),
                                   store::WalkBound::kFileEnd);
    // Returning here leaves the live map untouched, since the merge worked on the copy.
    if (!count.ok()) return count.error();
    std::fprintf(stderr,
                 "[arith] %s: FOREIGN-RETAIN INTERIM: the partition became shard %llu of %llu: replayed %llu "
                 "placement-foreign ids below the watermark %llu\n",
                 engine.path.c_str(), static_cast<unsigned long long>(engine.shard_index),
                 static_cast<unsigned long long>(engine.n_shards), static_cast<unsigned long long>(count.value()),
                 static_cast<unsigned long long>(image_end));
  }
  const ForeignTally t = tally(map, engine.n_shards, engine.shard_index, vector_image);
  live.foreign_live_ids.store(t.foreign, std::memory_order_release);
  // Stored unconditionally, so a request made for the earlier partition is cleared as well.
  engine.placement_heal_due.store(!vector_image && t.heal_due, std::memory_order_release);
  live.replace_live_map(std::move(map));
  return {};
}

io::IoStatus partition_new_images(store::ShardEngine& engine) {
  // A read-only open writes no image: it serves the replayed ids and leaves
  // the heal to the next writer open.
  if (engine.shard_unproven || !engine.writable) return {};
  // The exchange consumes the request, so a second call does not repeat a failed build. The test
  // above comes first and leaves the request set for an unproven or read-only engine.
  if (!engine.placement_heal_due.exchange(false, std::memory_order_acq_rel)) return {};
  const auto start = Clock::now();
  const uint64_t d = engine.durable_end.load(std::memory_order_acquire);
  store::LiveIndex& live = engine.store->live;
  const std::optional<PartitionRebuildFailure> failed = partition_images_rebuild(engine, d);
  if (failed && failed->adopting) return failed->error;
  if (failed) {
    runtime::counter_add(runtime::image_heal_extra[runtime::ImageHealExtra::kPlacementHealsFailed], 1);
    std::fprintf(stderr,
                 "[arith] %s: PLACEMENT-AWARE IMAGE HEAL FAILED: %s; this open serves every id from the delta it "
                 "replayed (%llu held there), and the next writer open replays and heals again\n",
                 engine.path.c_str(), failed->error.text().c_str(),
                 static_cast<unsigned long long>(live.foreign_live_ids.load(std::memory_order_acquire)));
    return {};
  }
  // What the delta still holds that neither image does.
  {
    // Read again after the rebuild, since adopting a vector image makes ids owned that were
    // foreign before. With n = 4 and index = 1, id 20 drops out of the count once the vector image
    // is in place.
    const bool vector_image = live.has_vector_image.load(std::memory_order_acquire);
    store::LiveIdMapRef map = live.live_map();
    const ForeignTally t = map ? tally(*map, engine.n_shards, engine.shard_index, vector_image) : ForeignTally{};
    live.foreign_live_ids.store(t.foreign, std::memory_order_release);
  }
  runtime::counter_add(runtime::image_heal_extra[runtime::ImageHealExtra::kPlacementHeals], 1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::fprintf(stderr,
               "[arith] %s: PLACEMENT-AWARE IMAGE HEAL: both images built once over the log (watermark %llu) in %lld "
               "ms; the vector region now holds the ids this open replayed (%llu left in the delta that neither image "
               "holds): the next open is instant\n",
               engine.path.c_str(), static_cast<unsigned long long>(d), static_cast<long long>(ms),
               static_cast<unsigned long long>(live.foreign_live_ids.load(std::memory_order_acquire)));
  return {};
}

io::IoStatus partition_step(store::ShardEngine& engine, uint64_t n, uint64_t index) {
  store::ShardStore& store = *engine.store;
  uint64_t slots = 0;
  {
    io::DataFilesRef files = io::data_files_get(engine.data_files);
    if (files) slots = files->slot_count;
    io::data_files_release(files);
  }
  // An image with slots has its ids laid out for one partition, so the cases below may not simply
  // rename it. Without slots, or when the store is not image-backed, control drops to the end,
  // where the caller's partition is taken over.
  const bool non_empty = slots > 0 && store.live.image_backed.load(std::memory_order_acquire);
  if (non_empty) {
    if (engine.n_shards == n && engine.shard_index == index) return {};
    if (engine.n_shards == 1) {
      runtime::counter_add(runtime::legacy_image_extra[runtime::LegacyImageExtra::kLegacyPartitionOpens], 1);
      const char* suffix = " (read-only open: not rebuilt here)";
      if (engine.writable) {
        engine.pending_partition_rebuild.n_shards = n;
        engine.pending_partition_rebuild.shard_index = index;
        // Set last with release, so that a thread which sees the request with acquire also sees
        // the partition written just above.
        engine.pending_partition_rebuild.requested.store(true, std::memory_order_release);
        suffix = " (the janitor rebuilds it to .parith; the next open installs it)";
      }
      std::fprintf(stderr,
                   "[arith] %s: shard %llu of %llu opened on a LEGACY 1-of-1 image (ids at their global ordinal, %llux "
                   "the partitioned size): served under its own partition until it is rebuilt%s\n",
                   engine.path.c_str(), static_cast<unsigned long long>(index), static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(n), suffix);
      return {};
    }
    // A header naming shard 0 with no slot to prove it gives way to the caller's shard, as long as
    // the shard counts agree. For example, 0 of 4 opened as 2 of 4 becomes shard 2, while 0 of 4
    // opened as 2 of 8 is refused below.
    if (engine.n_shards == n && engine.shard_index == 0 && engine.shard_unproven) {
      store::store_set_partition(engine, n, index);
      // Cleared before the last step, since partition_new_images returns at once while the flag is
      // set.
      engine.shard_unproven = false;
      runtime::counter_add(runtime::image_heal_extra[runtime::ImageHealExtra::kPartitionHealed], 1);
      std::fprintf(stderr,
                   "[arith] %s: header says shard 0 of %llu, its page 0 holds no slot to judge by, the caller names "
                   "shard %llu: ADOPTED shard %llu (the empty-image shard_id carry-over, fixed 2026-09-26)\n",
                   engine.path.c_str(), static_cast<unsigned long long>(n), static_cast<unsigned long long>(index),
                   static_cast<unsigned long long>(index));
      if (engine.writable) partition_image_attach(engine);
      if (auto r = open_partitioned_part(engine); !r.ok()) return r;
      return partition_new_images(engine);
    }
    // What is left is a real conflict, such as an image proven to be shard 1 of 4 but opened as
    // shard 2 of 4. Only the engine's record of the partition could be changed here, not the
    // slots, which would still hold the ids of the old one.
    return io::IoError::msg("arith partition REFUSED for " + engine.path + ": its image is shard " +
                            std::to_string(engine.shard_index) + " of " + std::to_string(engine.n_shards) + " (" +
                            (engine.shard_unproven ? "by its header; its page 0 holds no slot to judge by"
                                                   : "proven by its own slots") +
                            "), it was opened as shard " + std::to_string(index) + " of " + std::to_string(n) +
                            "; a non-empty image is never re-partitioned (move the file to the shard it belongs to, "
                            "or rebuild it)");
  }
  if (engine.n_shards == n && engine.shard_index == index) return {};
  // The partition is set before the steps that follow, because they read it from the engine for
  // the vector image check, the replay filter and the tally.
  store::store_set_partition(engine, n, index);
  if (auto r = open_partitioned_part(engine); !r.ok()) return r;
  if (engine.writable && store.live.image_backed.load(std::memory_order_acquire)) partition_image_attach(engine);
  return partition_new_images(engine);
}

}  // namespace orvane_engine::opening
