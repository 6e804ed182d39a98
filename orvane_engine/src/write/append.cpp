#include "orvane_engine/src/write/append.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/write/fold.hpp"
#include "orvane_engine/src/write/active_append.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/upkeep/runway.hpp"
#include "orvane_engine/src/write/append_validate.hpp"

namespace orvane_engine::write {

namespace {

constexpr size_t kDirectRunEntries = 4096;

void raise_max(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t seen = a.load(std::memory_order_relaxed);
  while (seen < v && !a.compare_exchange_weak(seen, v, std::memory_order_acq_rel)) {
  }
}

}  // namespace

store::LogWriter engine_log_writer(store::ShardEngine& engine) {
  return store::LogWriter{engine.log_fd, engine.durable_end, *engine.store->write};
}

io::IoStatus shard_flush_body(store::ShardEngine& engine) {
  // An engine built without a store (a bare record) has never written.
  if (!engine.store) return {};
  store::LogWriter w = engine_log_writer(engine);
  if (std::optional<std::string> refused = shard_flush_body(w)) return io::IoError::msg(*refused);
  return {};
}

void write_ring_release_idle(store::ShardEngine& engine) {
  if (!engine.store) return;
  store::LogWriter w = engine_log_writer(engine);
  write_ring_release_idle(w);
}

std::span<const store::LiveEntry> LiveFold::list(std::vector<store::LiveEntry>& room) const {
  if (!one_run) return entries;
  room.clear();
  store::live_run_lay_out(run_first, run_length, room);
  return room;
}

namespace {

// Gathers a fold's entries: while each continues the run so far only the
// run grows; the first that does not lays the run out and every later entry
// is kept as it comes.
class FoldEntries {
 public:
  FoldEntries(LiveFold& fold, uint64_t count) : fold_(fold), count_(count) {}

  // Inline: the run's growth is the whole of the common case.
  void take(uint64_t id, uint64_t at, uint32_t gen, uint8_t flags) {
    const store::LiveEntry& first = fold_.run_first;
    const uint64_t n = fold_.run_length;
    if (in_run_ && n != 0 && id == first.id + n && id != 0 && at == first.offset + 64 * n &&
        gen == first.generation && flags == first.flags) {
      fold_.run_length = n + 1;
      return;
    }
    take_other({id, at, gen, flags});
  }

  void finish() { fold_.one_run = in_run_ && fold_.run_length != 0; }

 private:
  [[gnu::noinline]] void take_other(const store::LiveEntry& e) {
    if (in_run_) {
      if (fold_.run_length == 0) {
        fold_.run_first = e;
        fold_.run_length = 1;
        return;
      }
      in_run_ = false;
      fold_.entries.reserve(count_);
      store::live_run_lay_out(fold_.run_first, fold_.run_length, fold_.entries);
      fold_.run_length = 0;
    }
    fold_.entries.push_back(e);
  }

  LiveFold& fold_;
  uint64_t count_;
  bool in_run_ = true;
};

}  // namespace

LiveFold live_fold_plan(const store::ShardEngine& engine, const uint8_t* bytes, uint64_t start, uint64_t count) {
  const store::ShardStore& store = *engine.store;
  const bool image_backed = store.live.image_backed.load(std::memory_order_acquire);
  const bool track_edges = store.edge_ids_tracked.load(std::memory_order_acquire);
  LiveFold fold;
  fold.start = start;
  fold.count = count;
  FoldEntries entries(fold, count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* c = bytes + i * kContainerBytes;
    const uint64_t at = start + i * kContainerBytes;
    const uint8_t family = container_family(c);
    const uint64_t id = load_le64(c + kAtId);
    const uint32_t gen = load_le32(c + kAtGeneration);
    switch (family) {
      case kFamilyPadTombstone: {
        if ((c[0] & 1) == 0) break;
        fold.updated = true;
        const bool edge = (c[1] & 1) != 0;
        if (!edge) ++fold.tombstones;
        if (edge && image_backed && !track_edges) break;
        entries.take(id, at, gen, static_cast<uint8_t>(store::kLiveDead | (edge ? store::kLiveSparseOnly : 0)));
        break;
      }
      case kFamilyRecord:
      case kFamilyVector:
        if (c[0] == kKindCellLine) break;
        if (c[0] == kKindVectorRun) fold.vector_runs = true;
        if (gen > 1) fold.updated = true;
        entries.take(id, at, gen, 0);
        break;
      case kFamilyEdge:
        fold.edges = true;
        fold.edge_max = std::max({fold.edge_max, load_le64(c + 16), load_le64(c + 24)});
        if (image_backed && track_edges) entries.take(id, at, gen, store::kLiveSparseOnly);
        break;
      case kFamilyTx:
        if (engine.holds_grid_runs && (c[1] & 0xFC) == 0x88) {
          if (gen > 1) fold.updated = true;
          entries.take(id, at, gen, 0);
        }
        break;
      default:
        break;
    }
  }
  entries.finish();
  return fold;
}

FoldPrepared live_fold_prepare(store::ShardEngine& engine, const LiveFold& fold, const uint8_t* bytes) {
  store::ShardStore& store = *engine.store;
  if (!store.fold.fold_armed.load(std::memory_order_seq_cst)) return {};
  const store::ResolveContext ctx = store::engine_resolve_context(engine);
  IndexFoldVersions versions(ctx, store.live.image_backed.load(std::memory_order_acquire), &engine);
  return fold_batch_prepare(store.fold, bytes, fold.count * kContainerBytes, fold.start, fold.count, versions);
}

namespace {

// The ids whose entries the fold publishes.
FoldIdSpan live_fold_ids(const LiveFold& fold) {
  FoldIdSpan span;
  if (fold.one_run) {
    if (fold.run_length != 0) span = {fold.run_first.id, fold.run_first.id + (fold.run_length - 1)};
    return span;
  }
  for (const store::LiveEntry& e : fold.entries) {
    span.low = std::min(span.low, e.id);
    span.high = std::max(span.high, e.id);
  }
  return span;
}

}  // namespace

void live_fold_publish(store::ShardEngine& engine, const LiveFold& fold, const uint8_t* bytes,
                       const FoldPrepared* prepared) {
  store::ShardStore& store = *engine.store;
  store::LiveIndex& live = store.live;
  // The fold reads the versions this batch replaces from the index, so it
  // runs before the batch's own entries reach it; fold_order keeps the next
  // batch's fold until they have, so two batches rewriting one id never both
  // take out the same stored version. A fold worked out earlier is merged
  // only if no batch noted since touched its ids.
  std::unique_lock<std::mutex> order;
  // Counted before the second look at fold_armed, so an install that arms
  // the fold meanwhile either is seen here or sees this append and waits
  // until its entries are in.
  store::FoldState& fs = store.fold;
  bool armed = fs.fold_armed.load(std::memory_order_seq_cst);
  struct Uncounted {
    std::atomic<uint32_t>* publishers = nullptr;
    ~Uncounted() {
      if (publishers != nullptr) publishers->fetch_sub(1, std::memory_order_seq_cst);
    }
  } counted;
  if (!armed) {
    fs.unarmed_publishers.fetch_add(1, std::memory_order_seq_cst);
    armed = fs.fold_armed.load(std::memory_order_seq_cst);
    if (armed) {
      fs.unarmed_publishers.fetch_sub(1, std::memory_order_seq_cst);
    } else {
      counted.publishers = &fs.unarmed_publishers;
      if (unarmed_publish_hook != nullptr) unarmed_publish_hook();
    }
  }
  if (armed) {
    order = std::unique_lock<std::mutex>(store.fold.fold_order);
    const store::ResolveContext ctx = store::engine_resolve_context(engine);
    IndexFoldVersions versions(ctx, live.image_backed.load(std::memory_order_acquire), &engine);
    if (prepared != nullptr) {
      fold_batch_commit(store.fold, *prepared, bytes, fold.count * kContainerBytes, fold.start, fold.count, versions);
    } else {
      fold_batch(store.fold, bytes, fold.count * kContainerBytes, fold.start, fold.count, versions);
    }
  }
  const uint64_t n = fold.entry_count();
  store::RecentWriteRing* ring = live.ring();
  // A long run of consecutive new ids enters an image-backed live map as a
  // few group entries, which costs the append less than publishing an entry
  // per container for the applier.
  const bool direct_run = fold.one_run && n >= kDirectRunEntries &&
                          live.image_backed.load(std::memory_order_acquire) &&
                          live.n_shards.load(std::memory_order_relaxed) <= 1;
  std::vector<store::LiveEntry> room;
  if (ring != nullptr && ring->ring_size() / 2 >= n && !direct_run) {
    ring->publish(fold.list(room), [&live] { live.catch_up(); });
  } else {
    if (ring != nullptr) live.catch_up();
    if (direct_run) {
      (void)live.apply_direct_run(fold.run_first, fold.run_length);
    } else {
      (void)live.apply_direct(fold.list(room));
    }
  }
  if (order.owns_lock()) fold_note_published(store.fold, live_fold_ids(fold));
  if (fold.tombstones != 0) store.tombstone_count.fetch_add(fold.tombstones, std::memory_order_relaxed);
  store.appended_bytes.fetch_add(fold.count * kContainerBytes, std::memory_order_relaxed);
  if (fold.updated) store.updated_ids_seen.store(true, std::memory_order_release);
  if (fold.vector_runs) store.holds_vector_runs.store(true, std::memory_order_release);
  if (fold.edges) store.holds_edges.store(true, std::memory_order_release);
  raise_max(live.max_live_id, fold.edge_max);
}

base::Result<AppendPrepared> append_prepare(store::ShardEngine& engine, const uint8_t* data, uint64_t length, uint8_t mode) {
  if (store::engine_closed(engine)) return base::error(closed_for_write_text(engine));
  if (length == 0 || length % kContainerBytes != 0) return base::error("batch must be a non-empty multiple of 64 bytes");
  uint8_t stamp_runs = mode;
  if (mode == kAppendValidate) {
    base::Result<uint8_t> checked = append_validate_kinds(engine, data, length);
    if (!checked.ok()) return base::error(checked.take_error());
    stamp_runs = checked.value();
  }
  return AppendPrepared{length / kContainerBytes, store::append_rounded_length(length), stamp_runs};
}

std::optional<AppendEntry> AppendEntry::enter(store::ShardEngine& engine) {
  std::shared_lock gate(engine.store->append_gate);
  // Held while this append may write: the close waits for it before it
  // gives the lock up, and a close that came first refuses it here.
  std::optional<ActiveAppend> active = ActiveAppend::enter(engine);
  if (!active) return std::nullopt;
  return AppendEntry(std::move(gate), std::move(*active));
}

base::Result<uint64_t> append_log_write(store::ShardEngine& engine, const store::AppendBatch& batch, const RingSlot* filled) {
  store::ShardStore& store = *engine.store;
  store::LogWriter w = engine_log_writer(engine);
  // Marked after the append counts as active: a checkpoint that writes a
  // clean superblock meanwhile sees it and leaves the superblock dirty.
  if (auto r = store.superblock.mark_written(engine.path); !r.ok()) {
    if (filled != nullptr) write_slot_give_back(w, *filled);
    return base::error(r.error().text());
  }
  store.write->last_activity_ns.store(store::process_clock_ns(), std::memory_order_relaxed);
  base::Result<uint64_t> start = base::error(std::string());
  if (engine.lock_free_append) {
    const std::shared_ptr<store::LogRunway> runway = engine.runway.get();
    RunwayGateFn gate;
    if (runway) {
      gate = [&](uint64_t from, uint64_t end) {
        if (runway->aged_end.load(std::memory_order_acquire) < end) upkeep::runway_gate(*runway, from, end, engine.closed);
      };
    }
    start = log_append_write_lock_free(w, batch, &gate, filled);
  } else {
    start = log_append_write_serialised(w, batch);
  }
  store.write->last_activity_ns.store(store::process_clock_ns(), std::memory_order_relaxed);
  return start;
}

std::optional<std::string> append_wait_extent(store::ShardEngine& engine, uint64_t start, uint64_t rounded_length) {
  if (!engine.lock_free_append) return std::nullopt;
  store::LogWriter w = engine_log_writer(engine);
  const ExtentRange extent{start, start + rounded_length};
  return append_wait_durable(w, std::span(&extent, 1), extent.end);
}

void append_live_fold(store::ShardEngine& engine, const LiveFold& fold, const uint8_t* data,
                      const FoldPrepared* prepared) {
  store::ShardStore& store = *engine.store;
  {
    store::WriteOriginScope origin(store::WriteOrigin::kAppendFold);
    store::fold_thread_mark = 1;
    live_fold_publish(engine, fold, data, prepared);
    store::RecentWriteRing* ring = store.live.ring();
    // A lock-free append hands the catch-up to the live applier and goes
    // on; readers find the entries in the ring meanwhile. Only once more
    // than half the ring waits (the applier has fallen behind, or is
    // stopped) does the append apply it here.
    if (ring != nullptr) {
      const uint64_t unapplied = ring->published() - ring->applied();
      const uint64_t half = ring->ring_size() / 2;
      if (engine.lock_free_append) {
        if (unapplied > half) {
          store.live.catch_up();
        } else if (unapplied > 0) {
          (void)store::request_background_catch_up(engine);
        }
      } else if (unapplied >= half) {
        store.live.catch_up();
      }
    }
    const uint64_t tail = engine.durable_end.load(std::memory_order_acquire) -
                          std::min(engine.durable_end.load(std::memory_order_acquire),
                                   store.image_end.load(std::memory_order_acquire));
    if (store.live.image_backed.load(std::memory_order_acquire)) {
      const std::optional<bool> wait = store::refresh_trigger(tail);
      // Below the waiting mark the refresher takes it and this append goes
      // on; past it this append waits for the mutex and refreshes itself
      // unless the refresh it waited behind brought the image back within
      // the mark, and then hands what is still due to the refresher.
      const auto refresh_here = [&](bool past_wait) {
        store::ImageAdoptEnv env = store::engine_adopt_env(engine);
        (void)store::refresh_arith_image(env, past_wait, false, nullptr, past_wait ? store::kRefreshWait : store::kRefreshDue);
        store.image_end.store(store.image.image_watermark.load(std::memory_order_acquire), std::memory_order_release);
      };
      if (wait && *wait) {
        refresh_here(true);
        (void)store::request_background_refresh(engine);
      } else if (wait && !store::request_background_refresh(engine)) {
        refresh_here(false);
      }
    }
    store::fold_thread_mark = 0;
  }
  store.record_count.fetch_add(fold.count, std::memory_order_relaxed);
  store.write->last_activity_ns.store(store::process_clock_ns(), std::memory_order_relaxed);
}

namespace {

}  // namespace

bool append_mirror_wanted(const store::ShardEngine& engine) {
  const store::ShardStore& store = *engine.store;
  return store.live.image_backed.load(std::memory_order_acquire) &&
         store.image.live_fold_latch.load(std::memory_order_acquire) == 0;
}

namespace {

// The end of an append whose write is under way: wait, then fold.
base::Result<uint64_t> append_finish(store::ShardEngine& engine, const store::AppendBatch& batch, base::Result<uint64_t> start) {
  if (!start.ok()) return start;
  // The entries are read out of the batch while its writes are in flight,
  // and published only once the extent is durable.
  const LiveFold fold = live_fold_plan(engine, batch.data, start.value(), batch.count);
  // Copied for the image refresh while the write is in flight too, and
  // answered only once it is durable.
  store::ShardStore& store = *engine.store;
  const store::AppendMirror::Staged staged = append_mirror_wanted(engine) ? store.mirror.stage_batch(batch, start.value())
                                                            : store::AppendMirror::Staged{};
  // The armed fold's lookups and per-record work too: the commit after the
  // wait merges them unless a batch published meanwhile touched these ids.
  const FoldPrepared prepared = live_fold_prepare(engine, fold, batch.data);
  if (auto refused = append_wait_extent(engine, start.value(), batch.rounded_length)) return base::error(*refused);
  (void)store.mirror.publish(staged);
  append_live_fold(engine, fold, batch.data, &prepared);
  return start;
}

// A batch of one piece appended to a lock-free engine whose store holds no
// vector runs reads the batch once: it is validated as it is copied into a
// write-ring slot, and only then marked, reserved and written. nullopt when
// the batch is not such a batch, or when a container of it asks for the
// whole validation: nothing is reserved, marked or written then, and the
// usual path answers.
std::optional<base::Result<uint64_t>> append_read_once(store::ShardEngine& engine, const uint8_t* data, uint64_t length) {
  if (!engine.lock_free_append || length == 0 || length % kContainerBytes != 0 ||
      store::append_rounded_length(length) > store::kAppendPiece) {
    return std::nullopt;
  }
  if (engine.store->holds_vector_runs.load(std::memory_order_acquire)) return std::nullopt;
  const store::AppendBatch batch = store::AppendBatch::containers(data, length, 0);
  std::optional<AppendEntry> entry = AppendEntry::enter(engine);
  if (!entry) return std::nullopt;
  store::LogWriter w = engine_log_writer(engine);
  const std::optional<RingSlot> slot = write_slot_claim(w);
  if (!slot) return std::nullopt;
  // The copy is the whole of the append's work before its write goes out:
  // a large batch is cut over the pool.
  if (!fill_append_piece_validating_wide(batch, store::PieceSpan{0, batch.rounded_length}, slot->buf,
                                         validating_fill_parts(length))) {
    write_slot_give_back(w, *slot);
    return std::nullopt;
  }
  return append_finish(engine, batch, append_log_write(engine, batch, &*slot));
}

}  // namespace

base::Result<uint64_t> append_batch(store::ShardEngine& engine, const store::AppendBatch& batch) {
  std::optional<AppendEntry> entry = AppendEntry::enter(engine);
  if (!entry) return base::error(closed_for_write_text(engine));
  return append_finish(engine, batch, append_log_write(engine, batch));
}

base::Result<uint64_t> shard_append_body(store::ShardEngine& engine, const uint8_t* data, uint64_t length) {
  // A batch validated to hold no cell line and no header leaves a durable
  // extent the later checks of a store holding vector runs need not read.
  const auto note_run_free = [&](const base::Result<uint64_t>& at) {
    if (at.ok()) note_run_free_extent(engine, at.value(), at.value() + store::append_rounded_length(length));
  };
  if (std::optional<base::Result<uint64_t>> done = append_read_once(engine, data, length)) {
    note_run_free(*done);
    return std::move(*done);
  }
  base::Result<AppendPrepared> prepared = append_prepare(engine, data, length, kAppendValidate);
  if (!prepared.ok()) return base::error(prepared.take_error());
  base::Result<uint64_t> at = append_batch(engine, store::AppendBatch::containers(data, length, prepared.value().stamp_runs));
  if (prepared.value().stamp_runs == 0) note_run_free(at);
  return at;
}

}  // namespace orvane_engine::write
