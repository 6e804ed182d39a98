// The live index: how readers find the ids written past the adopted image.
//
// Writers that fold containers into the live state publish one entry per
// container into the RecentWriteRing; live_index_catch_up() applies the
// published entries to the structures readers probe:
//   - on an image-backed store, the LiveIdMap (id -> offset, generation,
//     flags), replaced copy-on-write so that readers hold a counted
//     reference without a lock;
//   - on the other stores, the LocateIndex (the dense slot table for ids
//     below its capacity, the CaCore sparse index for the rest) with the
//     DeadPlane beside it.
// live_snapshot() hands readers the current relocation mask (LiveSnapshot)
// after such a catch-up.
//
// A catch-up pass records the relocations of its entries after it has
// released the lock and moved the applied sequence on, so a reader that
// found nothing left to apply could still take a mask without them (and meet
// an id both at its old slot and at its new one). Passes therefore settle in
// sequence order once their relocations are recorded, and live_snapshot()
// waits until every entry it saw applied has settled.
//
// Which container of an id is current has one rule everywhere: the higher
// generation wins and equal generations go to the later log offset
// (container_is_newer). The catch-up, the direct application and every
// resolution apply it alike.
//
// Lock order: live_map_lock (write side, held by a catch-up) -> the sparse
// index lock -> the DeadPlane locks. snapshot_lock is never taken while
// live_map_lock is held. Every lock panics its next user after a holder
// failed.
//
// Thread-safety: every operation may be called from any thread. Ring slots
// are read without a lock (the stamp is read before and after the fields);
// catch-ups serialise on live_map_lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "orvane_engine/src/store/chain.hpp"
#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/store/dead_plane.hpp"
#include "orvane_engine/src/store/index_map.hpp"
#include "orvane_engine/src/store/live_id_table.hpp"
#include "base/src/poison_lock.hpp"
#include "io_conveyor/src/ring.hpp"

namespace orvane_engine::store {

// The largest id the dense slot table and the DeadPlane's bitmap side may
// hold: 2^32 - 2. Larger ids go to the sparse index and the large-id set.
inline constexpr uint64_t kDenseIdMax = 0xFFFFFFFEULL;
inline constexpr uint64_t kNoOffset = ~uint64_t{0};

// Flags of a live entry (only these two bits are kept).
inline constexpr uint8_t kLiveDead = 1;        // the container is a tombstone
inline constexpr uint8_t kLiveSparseOnly = 2;  // kept out of the dense slot table (edge ids)
inline constexpr uint8_t kLiveFlagMask = 3;

// The one precedence rule: (generation, log offset) compared in that order.
inline bool container_is_newer(uint32_t gen_a, uint64_t off_a, uint32_t gen_b, uint64_t off_b) {
  return gen_a > gen_b || (gen_a == gen_b && off_a > off_b);
}

struct LiveEntry {
  uint64_t id = 0;
  uint64_t offset = 0;
  uint32_t generation = 0;
  uint8_t flags = 0;
  bool operator==(const LiveEntry&) const = default;
};

// b continues a's run: the next id in the next container, under the same
// generation and flags, so the live map can hold both in one group entry.
inline bool live_entry_follows(const LiveEntry& a, const LiveEntry& b) {
  return b.id == a.id + 1 && b.id != 0 && b.offset == a.offset + 64 && b.generation == a.generation &&
         b.flags == a.flags;
}

// Appends the `n` entries of the run that starts with `first` to `out`.
inline void live_run_lay_out(const LiveEntry& first, uint64_t n, std::vector<LiveEntry>& out) {
  out.reserve(out.size() + n);
  for (uint64_t k = 0; k < n; ++k) out.push_back({first.id + k, first.offset + 64 * k, first.generation, first.flags});
}

// ---- what the calling thread is doing --------------------------------------

// 0 on ordinary threads; 1 while an append runs its live fold; 2 while a
// relocation pass or the janitor runs. Only a tagged thread's catch-up may
// ask for an image refresh.
enum class WriteOrigin : uint8_t { kReader = 0, kAppendFold = 1, kRelocation = 2 };
WriteOrigin write_origin();
// Sets the tag for its scope and restores the previous one.
class WriteOriginScope {
 public:
  explicit WriteOriginScope(WriteOrigin origin);
  ~WriteOriginScope();
  WriteOriginScope(const WriteOriginScope&) = delete;
  WriteOriginScope& operator=(const WriteOriginScope&) = delete;

 private:
  WriteOrigin previous_;
};

// ---- RecentWriteRing -------------------------------------------------------

// Slots of five u64 words {stamp (sequence + 1 once filled, 0 while being
// written), id, offset, generation, flags}; the slot of sequence s is
// s mod ring_size. Producers reserve sequences by raising published_seq and
// fill them afterwards; a producer never reserves past applied_seq +
// ring_size.
class RecentWriteRing {
 public:
  // A zero ring size panics. The slots are anonymous memory that takes
  // pages only where it is touched.
  explicit RecentWriteRing(uint64_t ring_size);
  ~RecentWriteRing();
  RecentWriteRing(const RecentWriteRing&) = delete;
  RecentWriteRing& operator=(const RecentWriteRing&) = delete;

  // The largest power of two not above max(budget / 16384, 32768), at most
  // 2^20: the ring size of an engine under the belt byte budget.
  static uint64_t size_for_budget(uint64_t belt_budget);

  uint64_t ring_size() const { return ring_size_; }
  uint64_t published() const { return published_seq_.load(std::memory_order_acquire); }
  uint64_t applied() const { return applied_seq_.load(std::memory_order_acquire); }
  uint64_t unapplied() const;

  // Reserves n sequences (running make_room, the catch-up, while the window
  // is full) and answers the first. n above ring_size panics.
  uint64_t reserve(uint64_t n, const std::function<void()>& make_room);
  // Fills the reserved sequence `seq`.
  void fill(uint64_t seq, const LiveEntry& entry);
  // reserve + fill of every entry, in order.
  void publish(std::span<const LiveEntry> entries, const std::function<void()>& make_room);

  // The entry of sequence `seq` when its slot holds it, read consistently.
  std::optional<LiveEntry> read(uint64_t seq) const;
  // The newest filled entry of `id` in the unapplied window
  // [applied, min(applied + ring_size, published)).
  std::optional<LiveEntry> window_answer(uint64_t id) const;

  // REQUIRES: live_map_lock held for writing (the catch-up).
  void set_applied(uint64_t seq) { applied_seq_.store(seq, std::memory_order_release); }

 private:
  std::atomic_ref<uint64_t> word(uint64_t slot, size_t w) const;

  uint64_t ring_size_;
  uint64_t* slots_;
  size_t bytes_;
  std::atomic<uint64_t> published_seq_{0};
  std::atomic<uint64_t> applied_seq_{0};
};

// ---- LocateIndex -----------------------------------------------------------

struct IndexHit {
  uint32_t generation;
  uint64_t offset;
};

// The dense slot table over the first index map: 16-byte entries by id
// {u64 generation (0 = empty), u64 log offset} from byte 4096.
class DenseSlotTable {
 public:
  static constexpr uint64_t kMaxCapacity = IndexMap::data_bytes() / 16;

  // A capacity above what the map holds panics.
  DenseSlotTable(IndexMap map, uint64_t capacity);

  uint64_t capacity() const { return capacity_; }
  // REQUIRES: id < capacity. The generation is read first: a reader that
  // sees a generation sees the offset stored with it or a later one.
  IndexHit load(uint64_t id) const;
  // Writes the offset, then the generation (release).
  void store(uint64_t id, uint64_t generation, uint64_t offset);
  // Zeroes the slots of ids below n (capped at the capacity).
  void clear_below(uint64_t n);
  IndexMap& map() { return map_; }

 private:
  std::atomic_ref<uint64_t> field(uint64_t id, size_t w) const;
  IndexMap map_;
  uint64_t capacity_;
};

class LocateIndex {
 public:
  LocateIndex(IndexMap dense_map, uint64_t dense_capacity, const CaCoreLimits& sparse_limits = {});
  ~LocateIndex();

  DenseSlotTable& dense() { return dense_; }
  const DenseSlotTable& dense() const { return dense_; }
  uint64_t dense_capacity() const { return dense_.capacity(); }

  std::atomic<uint64_t> dense_high_water{0};  // one past the largest id in the dense table
  std::atomic<uint64_t> id_ceiling{0};        // one past the largest id applied outside the sparse-only class
  std::atomic<bool> low_ids_in_sparse{false};  // an id below 2^32 - 1 went to the sparse index

  // sparse_locate_insert: under the read side of the sparse lock; the index
  // is created, under the write side, by the first insert. The caller has
  // judged the generation.
  void sparse_insert(uint64_t id, uint32_t generation, uint64_t offset);
  // sparse_locate_lookup: not found without locking when the index was never
  // created.
  SparseHit sparse_lookup(uint64_t id) const;
  // Ids the sparse index holds; 0 when it was never created.
  uint64_t sparse_entries() const;
  bool sparse_exists() const { return sparse_.load(std::memory_order_acquire) != nullptr; }

  // Where the index has the id: a dense slot with a non-zero generation, or
  // the sparse index (asked only for large ids or once low ids went there).
  std::optional<IndexHit> lookup(uint64_t id) const;
  // locate_batch: one offset per id, kNoOffset when not indexed. No ring,
  // DeadPlane or plane is consulted. An `out` shorter than `ids` panics.
  void locate_batch(std::span<const uint64_t> ids, std::span<uint64_t> out) const;

  // The scan rebuild's reset of the sparse index (under its write lock).
  void sparse_reinit();
  // cacore_close at engine drop.
  void close();

 private:
  DenseSlotTable dense_;
  CaCoreLimits sparse_limits_;
  mutable base::PoisonSharedMutex sparse_lock_{"sparse locate lock"};
  std::atomic<CaCore*> sparse_{nullptr};  // owned; created on first insert
};

// ---- LiveIdMap and LiveSnapshot ---------------------------------------------

// Id -> where its newest container past the image lies. Immutable once
// shared: the catch-up changes a clone when anyone else holds it.
struct LiveIdMap {
  LiveIdTable entries;
  LiveIdHit find(uint64_t id) const { return entries.find(id); }
};
using LiveIdMapRef = std::shared_ptr<const LiveIdMap>;

// The relocation mask: 4 KiB log page offset -> bit k set when the container
// in slot k of that page was relocated away. Never changed once published.
struct LiveSnapshot {
  std::unordered_map<uint64_t, uint64_t, runtime::KeyedU64Hash> masks;
  bool relocated(uint64_t log_offset) const {
    const auto it = masks.find(log_offset & ~uint64_t{4095});
    return it != masks.end() && ((it->second >> ((log_offset & 4095) / 64)) & 1) != 0;
  }
};
using LiveSnapshotRef = std::shared_ptr<const LiveSnapshot>;

struct RelocPair {
  uint64_t from;
  uint64_t to;
  bool operator==(const RelocPair&) const = default;
};

// Services of later parts that a catch-up calls after its lock is released.
class LiveIndexHooks {
 public:
  virtual ~LiveIndexHooks() = default;
  // reloc_record: records old -> new offsets of relocated containers. Its
  // failure is the hook's to report; the catch-up does not see it.
  virtual void record_relocations(std::span<const RelocPair> pairs) = 0;
  // Asks for an arith image refresh past the live map (forced or not).
  virtual void request_image_refresh(bool force) = 0;
};

// ---- the live index of one engine ----------------------------------------

class LiveIndex {
 public:
  // `ring` may be null (an engine without a ring); `hooks` may be null (no
  // relocation records, no refreshes).
  LiveIndex(std::unique_ptr<RecentWriteRing> ring, LocateIndex& locate, DeadPlane& dead, LiveIndexHooks* hooks);

  RecentWriteRing* ring() const { return ring_.get(); }
  LocateIndex& locate() const { return locate_; }
  DeadPlane& dead_plane() const { return dead_; }

  // Store facts the catch-up reads (set by the open, the partition attach,
  // the dense gate and the rebuild).
  std::atomic<bool> image_backed{false};
  std::atomic<bool> has_vector_image{false};
  std::atomic<uint64_t> n_shards{1};
  std::atomic<uint64_t> shard_index{0};
  // Raised by fetch-max / fetch-add only.
  std::atomic<uint64_t> max_live_id{0};
  std::atomic<uint64_t> foreign_live_ids{0};

  // live_index_catch_up: applies every ring entry up to the published
  // sequence read on entry.
  void catch_up();
  // live_snapshot: catches up when entries wait, waits until the relocations
  // of every applied entry are recorded, then a reference to the current
  // relocation mask.
  LiveSnapshotRef snapshot();
  // The current LiveIdMap (read side of live_map_lock, released at once).
  LiveIdMapRef live_map() const;
  // The current map's entry of `id`, read without a lock or a reference
  // count while the map is published (a hazard announcement); under the
  // read side of live_map_lock while a catch-up changes it.
  std::optional<LiveIdValue> find_live(uint64_t id) const;

  // Applies entries at once under the write side of live_map_lock, the way
  // the catch-up applies a batch (the direct application of a live fold).
  // Answers the largest id noted live outside the sparse-only class (0 when
  // none).
  uint64_t apply_direct(std::span<const LiveEntry> entries);
  // apply_direct of `count` entries that each continue the one before
  // (live_entry_follows) from `first`: an image-backed, unpartitioned store
  // takes them as one run without laying them out, any other one by one.
  uint64_t apply_direct_run(const LiveEntry& first, uint64_t count);

  // The same dense and sparse steps whatever the store (the scan rebuild's
  // index_install_batch: edge entries carry kLiveSparseOnly). Answers the
  // largest id noted live outside the sparse-only class.
  uint64_t install_to_locate_index(std::span<const LiveEntry> entries);

  // Installs a new LiveIdMap (the open's tail table).
  void replace_live_map(LiveIdMap map);
  // Drops the entries that an image covering the log below `image_end`
  // serves, and resets foreign_live_ids.
  void prune_live_map_below(uint64_t image_end);
  // Drops the entries for which `remove` answers true, under the write side
  // of live_map_lock over a copy of the current map.
  void prune_live_map(const std::function<bool(uint64_t id, uint64_t offset, uint8_t flags)>& remove);
  // prune_live_map(offset < end), with no call per entry.
  void prune_live_map_offsets_below(uint64_t end);
  // Installs a new relocation mask (reloc_record).
  void replace_snapshot(LiveSnapshotRef next);
  // reloc_record's mask side, under the write side of snapshot_lock: keeps
  // the pairs with old < new, both multiples of 64, whose old slot is not
  // yet marked and that no earlier pair of the call names; hands them to
  // `persist` (which writes them while the lock keeps the file in mark
  // order) and, when it succeeds, installs the mask with their bits set.
  // Answers how many were kept, or persist's error (nothing marked). With
  // `full`, the pages the pairs name whose every slot is marked once the
  // call ends are added to it, ascending and once each (also when persist
  // fails or nothing is kept).
  io_conveyor::IoResult<uint64_t> mark_relocated(
      std::span<const RelocPair> pairs, const std::function<io_conveyor::IoStatus(std::span<const RelocPair>)>& persist,
      std::vector<uint64_t>* full = nullptr);

 private:
  struct PassResult {
    std::vector<RelocPair> relocations;
    uint64_t items = 0;
    uint64_t largest = 0;
    bool any_largest = false;
  };
  // REQUIRES: live_map_lock held for writing.
  PassResult apply_locked(std::span<const LiveEntry> batch);
  PassResult live_map_apply(std::span<const LiveEntry> batch);
  // The live map made ready for changes (withdrawn, copied when shared) and
  // given back to readers; REQUIRES: live_map_lock held for writing.
  LiveIdTable& live_map_for_change();
  void live_map_changed(PassResult& r);
  // Enters the run of `count` entries from `first` into the map.
  void live_map_enter_run(LiveIdTable& m, const LiveEntry& first, uint64_t count, PassResult& r);
  PassResult dense_sparse_apply(std::span<const LiveEntry> batch);
  // After the lock is released: finish_record raises max_live_id and
  // records the relocations, finish_refresh then asks for an image refresh
  // when the map has grown past its mark; finish does both.
  void finish_record(PassResult& pass);
  void finish_refresh(const PassResult& pass);
  void finish(PassResult& pass);
  bool counts_as_foreign(uint64_t id, uint8_t flags) const;

  std::unique_ptr<RecentWriteRing> ring_;
  LocateIndex& locate_;
  DeadPlane& dead_;
  LiveIndexHooks* hooks_;

  // REQUIRES: live_map_lock held for writing. Withdraws the published map
  // from the lock-free readers and waits for those reading it; the caller
  // then changes or replaces live_map_ and calls publish_live_map().
  void withdraw_live_map();
  void publish_live_map();
  // Runs change(table) under the write side of live_map_lock over a map no
  // reader holds (a copy when one does), then publishes it.
  template <class Change>
  void prune_owned_live_map(const Change& change);

  mutable base::PoisonSharedMutex live_map_lock_{"live_map_lock"};
  std::shared_ptr<LiveIdMap> live_map_;  // written only under live_map_lock_
  // live_map_.get() while no catch-up changes it, else null: what
  // find_live() reads without the lock.
  std::atomic<const LiveIdMap*> published_map_{nullptr};
  mutable base::PoisonSharedMutex snapshot_lock_{"snapshot_lock"};
  LiveSnapshotRef snapshot_;
  // The ring sequence below which every catch-up pass has recorded its
  // relocations; it trails the applied sequence while a pass records them.
  std::atomic<uint64_t> settled_seq_{0};
};

}  // namespace orvane_engine::store
