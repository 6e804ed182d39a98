#include "orvane_engine/src/opening/store_open.hpp"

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

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kLongTail = 64ull << 20;
// The longest tail an image open replays into a list in log order (twice the
// tail at which appends refresh the image and wait).
constexpr uint64_t kInOrderTailMax = 256ull << 20;
// The shortest tail whose refresh the open hands to the refresher.
constexpr uint64_t kHandOffTail = 16ull << 20;

// Adds the time from its making to its end to an open_extra slot.
class OpenPhaseTimer {
 public:
  explicit OpenPhaseTimer(runtime::OpenExtra slot) : slot_(slot), start_(std::chrono::steady_clock::now()) {}
  ~OpenPhaseTimer() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    runtime::counter_add(runtime::open_extra[slot_], static_cast<uint64_t>(ns.count()));
  }
  OpenPhaseTimer(const OpenPhaseTimer&) = delete;
  OpenPhaseTimer& operator=(const OpenPhaseTimer&) = delete;

 private:
  runtime::OpenExtra slot_;
  std::chrono::steady_clock::time_point start_;
};

uint64_t sat_add(uint64_t a, uint64_t b) { return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b; }

}  // namespace

io::IoStatus shard_open_image(store::ShardEngine& engine, image::ArithHeaderFacts facts,
                              std::optional<std::pair<uint64_t, uint64_t>> partition,
                              const std::optional<store::Superblock>& read_sb, SlotCheckBeside* slots,
                              bool* slots_refused) {
  store::ShardStore& store = *engine.store;
  store::LiveIndex& live = store.live;
  const uint64_t w = facts.watermark;
  store.holds_vector_runs.store(facts.kind44, std::memory_order_release);
  store.image_header_flag.store(facts.first_versions, std::memory_order_release);

  uint64_t n = facts.n_shards == 0 ? 1 : facts.n_shards;
  uint64_t index = facts.shard_index;
  bool partition_changed = false;
  if (partition && facts.slot_count == 0 && (partition->first != n || partition->second != index)) {
    n = partition->first;
    index = partition->second;
    partition_changed = true;
  }
  store::store_set_partition(engine, n, index);
  const bool healed = image_heal_check(engine, facts);
  live.image_backed.store(true, std::memory_order_release);
  facts.fd.reset();

  store::ImageAdoptEnv env = store::engine_adopt_env(engine);
  // The image refresh below scans the same tail: it is folded for it while
  // the replay reads it, rather than read again.
  std::optional<image::TailPrefold> ahead;
  // The replay keeps its entries in log order; they go into a table only
  // when the engine needs one (see below). Kept in order they cost 24 bytes
  // a container where the table costs about 32 a distinct id, so a tail
  // longer than the refresh lets one grow (an open after the rebuild was
  // skipped, say) goes straight into the table.
  const io::IoResult<uint64_t> file = io::file_size(engine.log_fd);
  const uint64_t tail_bytes = file.ok() ? file.value() - std::min(file.value(), w) : UINT64_MAX;
  // The refresh of a long tail (it writes about as much to the image as the
  // replay read) is handed to the refresher once the tail is indexed: the
  // open answers after one read of the tail, the image's writes go on beside
  // the store's first requests, and until they are adopted the live map
  // answers for the tail. The replay then enters the tail into that map as
  // it reads (an append's runs as group entries), and folds nothing ahead
  // for a refresh of its own.
  const bool hand_off = w > 0 && env.state.n_shards <= 1 && !partition_changed && !healed &&
                        !engine.holds_grid_runs && tail_bytes != UINT64_MAX && tail_bytes >= kHandOffTail;
  ReplayKeep keep = tail_bytes <= kInOrderTailMax ? ReplayKeep::kInOrder : ReplayKeep::kTable;
  if (hand_off && keep == ReplayKeep::kInOrder) keep = ReplayKeep::kRunsInTable;
  // A clean superblock bounds the tail at its first foreign page; the
  // replay judges the pages as it reads them, unless some lie below the
  // watermark it starts from (then they are read for it first).
  uint64_t clean_from = engine.holds_grid_runs ? UINT64_MAX : clean_tail_from(read_sb);
  if (clean_from < w / kPage * kPage) {
    auto cap = clean_tail_cap(engine.log_fd, engine.path, read_sb);
    if (!cap.ok()) return cap.error();
    engine.open_data_cap = cap.value();
    clean_from = UINT64_MAX;
  }
  store::LogWalkSource source = store::engine_walk_source(engine);
  // The tail past what a checkpoint took in is judged as an append would
  // have judged it, clean superblock or not.
  const uint64_t judge_from = read_sb ? std::max(w, read_sb->durable_watermark) : UINT64_MAX;
  auto replay = [&]() -> io::IoResult<TailReplay> {
    OpenPhaseTimer timed(runtime::OpenExtra::kTailReplayNs);
    ahead.reset();
    if (w > 0 && !hand_off) {
      ahead.emplace(engine.path + ".arith", engine.path, std::max<uint64_t>(env.state.n_shards, 1), env.extend_plane);
    }
    std::function<void(uint64_t, const uint8_t*)> fold_ahead;
    if (ahead && ahead->taking()) fold_ahead = [&ahead](uint64_t at, const uint8_t* page) { ahead->page(at, page); };
    // The walk's span holds at most one container per 64 bytes of the
    // file past the watermark's page.
    const uint64_t span = file.ok() ? file.value() - std::min(file.value(), w / kPage * kPage) : 0;
    return open_tail_replay(source, w, fold_ahead, keep, clean_from, span / kContainerBytes, judge_from);
  };
  // A replay that met a page no append could have written ends the log
  // there, and is made again up to that page.
  auto shape_bounded = [&](io::IoResult<TailReplay>& tail) {
    while (tail.ok() && tail.value().shape_cap != UINT64_MAX) {
      const uint64_t cap = tail.value().shape_cap;
      append_shape_cap_note(engine.path, cap, tail.value().shape_why, file.ok() ? file.value() : 0);
      engine.open_data_cap = std::min(engine.open_data_cap, cap);
      source.file_end_cap = engine.open_data_cap;
      tail = replay();
    }
  };
  // The slot check read beside: its verdict before the image is adopted or
  // anything written. The replay of a tail whose refresh goes to the
  // refresher reads nothing of the image and writes nothing: it reads the
  // tail while the check reads the slots.
  std::optional<io::IoResult<TailReplay>> walked;
  if (slots != nullptr) {
    if (hand_off) {
      walked.emplace(replay());
      if (open_walked_beside_hook != nullptr) open_walked_beside_hook();
    }
    const std::optional<std::string>& why = slots->verdict();
    if (slots->failure()) return io::IoError::msg("the image's slot check failed: " + *slots->failure());
    if (why) {
      if (slots_refused != nullptr) *slots_refused = true;
      return io::IoError::msg(*why, io::IoError::Kind::kInvalidData);
    }
  }
  {
    OpenPhaseTimer timed(runtime::OpenExtra::kImageAttachNs);
    ImageLock held(store.image.image_build_mutex);
    if (auto r = store::adopt_arith_image(env, true, 0); !r.ok()) {
      io::DataFilesRef old = engine.data_files.replace(nullptr);
      io::data_files_release(old);
      return r.error();
    }
    note_image_end(engine);
  }
  {
    auto made = store::plane_ensure_v2(engine.path, w);
    if (!made.ok()) return made.error();
    // A plane created or converted here is not the one the adoption
    // installed: readers get it now, and the janitor back-fills its edges.
    if (made.value()) {
      ImageLock held(store.image.image_build_mutex);
      if (auto r = plane_rebuild_step(engine); !r.ok()) return r.error();
    }
  }

  auto tail = walked ? std::move(*walked) : replay();
  shape_bounded(tail);
  if (!tail.ok()) return tail.error();
  if (tail.value().clean_cap != UINT64_MAX) {
    clean_tail_cap_note(engine.path, read_sb->durable_watermark, tail.value().clean_cap, file.ok() ? file.value() : 0);
    engine.open_data_cap = std::min(engine.open_data_cap, tail.value().clean_cap);
  }
  if (!engine.holds_grid_runs && read_sb && read_sb->dirty != 0) {
    // A dirty tail may hold the zeros of reservations a dead writer left
    // unfinished before data it wrote after them. None starts before the
    // replay's end: the replay met no all-zero container from the
    // watermark on, and below an image's watermark lies only what was
    // durable when the image was made. Once sealed, the tail is replayed
    // again, past them.
    auto sealed = reservation_gaps_seal(engine.log_fd, engine.path, read_sb, std::max(tail.value().log_end, w));
    if (!sealed.ok()) return sealed.error();
    if (sealed.value() > 0) {
      tail = replay();
      shape_bounded(tail);
      if (!tail.ok()) return tail.error();
    }
  }
  TailReplay& t = tail.value();
  // The tail's containers are in the table; a page it ends inside is padded
  // so that the appends and the image's refresh go on at a page boundary.
  auto sealed_end = torn_page_seal(engine.log_fd, engine.path, std::max(t.log_end, w));
  if (!sealed_end.ok()) return sealed_end.error();
  const uint64_t e = sealed_end.value();
  runtime::counter_add(runtime::open_extra[runtime::OpenExtra::kBytesReplayed], e - w);
  if (t.holds_vector_runs) store.holds_vector_runs.store(true, std::memory_order_release);
  if (t.updated_ids_seen) store.updated_ids_seen.store(true, std::memory_order_release);

  // Only edge entries are sparse-only, and only a replay that tracks edges
  // meets them; otherwise the largest id met is the largest winner.
  const auto largest_winner = [&t] {
    uint64_t largest = 0;
    for (const auto& [id, v] : t.table.entries) {
      if ((v.flags & store::kLiveSparseOnly) == 0) largest = std::max(largest, id);
    }
    return largest;
  };
  uint64_t largest = 0;
  if (keep == ReplayKeep::kRunsInTable && !source.edge_ids_tracked) {
    largest = t.largest_entered;
  } else if (keep != ReplayKeep::kInOrder || source.edge_ids_tracked) {
    tail_replay_enter(t);
    largest = largest_winner();
  } else {
    for (const store::LiveEntry& x : t.in_order) largest = std::max(largest, x.id);
  }
  if (engine.n_shards > 1) {
    // The ids of other partitions below the watermark are in no image of
    // this one: the table must hold them.
    tail_replay_enter(t);
    if (auto r = legacy_image_judge(engine, facts, source, t.table, partition_changed || healed); !r.ok()) {
      return r.error();
    }
  }
  engine.append_cursor.store(e, std::memory_order_release);
  engine.durable_end.store(e, std::memory_order_release);
  if (engine.holds_grid_runs) {
    if (auto r = grid_log_trim_tail(engine, e); !r.ok()) return r.error();
  }
  raise_max(live.max_live_id, std::max(largest, store.image_max_id.load(std::memory_order_acquire)));
  auto commit = image::arith_commit_read(engine.path + ".arith", facts.slot_count, w);
  if (commit.ok() && commit.value().committed) {
    store.record_count.store(sat_add(t.records, commit.value().versioned), std::memory_order_release);
    store.tombstone_count.store(sat_add(t.tombstones, commit.value().stub_kind), std::memory_order_release);
    store.counts_exact.store(true, std::memory_order_release);
  } else {
    store.record_count.store(t.records, std::memory_order_release);
    store.tombstone_count.store(t.tombstones, std::memory_order_release);
    store.counts_exact.store(false, std::memory_order_release);
  }
  recover_fat_at_open(engine, e);

  std::optional<OpenPhaseTimer> attach_timed;
  attach_timed.emplace(runtime::OpenExtra::kImageAttachNs);
  const bool refresh = e > w && (w > 0 || e > kLongTail);
  bool pruned = false;
  if (refresh && !hand_off) {
    // The refresh needs no live entries: it folds the tail from the log (or
    // from the pages the replay read). When it brings the image of an
    // unpartitioned store to the log end, its pruning would drop every
    // entry of the tail, so they never go into a table; otherwise the table
    // is made and pruned as the refresh would have pruned it.
    pruned = store::refresh_arith_image(env, /*wait=*/true, /*force=*/true, ahead ? &*ahead : nullptr);
    note_image_end(engine);
  }
  const bool tail_covered = pruned && keep == ReplayKeep::kInOrder && env.state.n_shards <= 1 &&
                            store.image_end.load(std::memory_order_acquire) == e && !source.edge_ids_tracked;
  if (!tail_covered) {
    tail_replay_enter(t);
    live.replace_live_map(std::move(t.table));
    if (pruned) store::prune_live_index_below_image(env);
  }
  t.in_order = {};
  if (partition_changed || healed) partition_image_attach(engine);

  if (refresh && hand_off) store.open_refresh_owed.store(true, std::memory_order_release);
  if (refresh && !hand_off) {
    if (store.image_end.load(std::memory_order_acquire) == e) {
      store::Superblock sb;
      sb.durable_watermark = e;
      sb.record_count = store.counts_exact.load() ? store.record_count.load()
                                                  : read_sb.value_or(store::Superblock{}).record_count;
      sb.highest_id = live.max_live_id.load(std::memory_order_acquire);
      {
        std::lock_guard side(store.side_mutex);
        sb.respill_watermark = std::min(store.side_values[0], e);
        sb.fat_image_length = store.side_values[1];
        sb.coloc_watermark_n = std::min(store.side_values[2], e);
      }
      base::MutexGuard g(store.superblock.lock());
      (void)store::superblock_write(engine.path, sb);
    }
  }
  attach_timed.reset();
  return {};
}

void partition_image_attach(store::ShardEngine& engine) {
  store::ShardStore& store = *engine.store;
  store::ImageAdoptEnv env = store::engine_adopt_env(engine);
  io::IoStatus done;
  {
    ImageLock held(store.image.image_build_mutex);
    io::DataFilesRef files = io::data_files_get(engine.data_files);
    const uint64_t k = files ? files->slot_count : 0;
    io::data_files_release(files);
    auto verdict = image_extend_or_build(engine, engine.durable_end.load(std::memory_order_acquire));
    if (!verdict.ok()) {
      done = verdict.error();
    } else {
      done = store::adopt_arith_image(env, verdict.value() != 0, k);
      if (done.ok()) note_image_end(engine);
    }
  }
  if (!done.ok()) {
    std::fprintf(stderr,
                 "[arith] %s: the healed partition (shard %llu of %llu) could NOT be rewritten on disk: %s; served "
                 "healed in memory, re-healed at the next open\n",
                 engine.path.c_str(), static_cast<unsigned long long>(engine.shard_index),
                 static_cast<unsigned long long>(engine.n_shards), done.error().text().c_str());
    return;
  }
  store::prune_live_index_below_image(env);
}

std::optional<PartitionRebuildFailure> partition_images_rebuild(store::ShardEngine& engine, uint64_t durable_end) {
  store::ShardStore& store = *engine.store;
  const uint64_t n = std::max<uint64_t>(engine.n_shards, 1);
  store::ImageAdoptEnv env = store::engine_adopt_env(engine);
  {
    ImageLock held(store.image.image_build_mutex);
    if (auto r = store::plane_ensure_v2(engine.path, 0); !r.ok()) return PartitionRebuildFailure{false, r.error()};
    store::EnginePlaneFeed feed(engine.path, n);
    uint64_t e = 0;
    if (auto size = io::file_size(engine.log_fd); size.ok()) e = image::page_floor(size.value());
    if (durable_end > 0) e = image::page_floor(std::min(e, durable_end));
    const std::vector<image::ArithOutput> outputs = image::full_build_outputs(engine.path, n);
    // A limit of 0 would read the whole log: an empty range builds from an
    // empty prefix instead.
    auto built = image::build_arith_node_store(engine.path, outputs, n, engine.shard_index, e == 0 ? 1 : e, n > 1, &feed,
                                            store::engine_run_classifier(engine));
    if (!built.ok()) return PartitionRebuildFailure{false, built.error()};
    if (auto r = store::adopt_arith_image(env, true, 0); !r.ok()) return PartitionRebuildFailure{true, r.error()};
    store.live.image_backed.store(true, std::memory_order_release);
    note_image_end(engine);
  }
  store::prune_live_index_below_image(env);
  return std::nullopt;
}

}  // namespace orvane_engine::opening
