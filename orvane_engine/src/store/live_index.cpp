#include "base/src/hazard_slots.hpp"
#include "base/src/panic.hpp"
#include "base/src/os_error.hpp"
#include "orvane_engine/src/store/live_index.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "io_conveyor/src/ring.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

namespace orvane_engine::store {

// ---- write origin ------------------------------------------------------------

namespace {
thread_local WriteOrigin t_write_origin = WriteOrigin::kReader;
}  // namespace

WriteOrigin write_origin() { return t_write_origin; }

WriteOriginScope::WriteOriginScope(WriteOrigin origin) : previous_(t_write_origin) { t_write_origin = origin; }
WriteOriginScope::~WriteOriginScope() { t_write_origin = previous_; }

// ---- RecentWriteRing -------------------------------------------------------

namespace {

constexpr size_t kSlotWords = 5;
constexpr size_t kWStamp = 0;
constexpr size_t kWId = 1;
constexpr size_t kWOffset = 2;
constexpr size_t kWGeneration = 3;
constexpr size_t kWFlags = 4;

uint64_t floor_pow2(uint64_t x) { return x == 0 ? 0 : uint64_t{1} << (63 - __builtin_clzll(x)); }

}  // namespace

uint64_t RecentWriteRing::size_for_budget(uint64_t budget) {
  return std::min<uint64_t>(floor_pow2(std::max<uint64_t>(budget / 16384, 32768)), uint64_t{1} << 20);
}

RecentWriteRing::RecentWriteRing(uint64_t ring_size) : ring_size_(ring_size) {
  if (ring_size == 0) base::panic("RecentWriteRing: a ring of 0 slots");
  bytes_ = static_cast<size_t>(ring_size) * kSlotWords * 8;
  void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) base::panic("RecentWriteRing: " + base::os_error_text(errno));
  slots_ = static_cast<uint64_t*>(p);
}

RecentWriteRing::~RecentWriteRing() { ::munmap(slots_, bytes_); }

std::atomic_ref<uint64_t> RecentWriteRing::word(uint64_t slot, size_t w) const {
  return std::atomic_ref<uint64_t>(slots_[slot * kSlotWords + w]);
}

uint64_t RecentWriteRing::unapplied() const {
  const uint64_t a = applied();
  const uint64_t p = published();
  return p > a ? p - a : 0;
}

uint64_t RecentWriteRing::reserve(uint64_t n, const std::function<void()>& make_room) {
  if (n > ring_size_) {
    base::panic("RecentWriteRing: " + std::to_string(n) + " entries for a ring of " +
                           std::to_string(ring_size_));
  }
  uint64_t s = published_seq_.load(std::memory_order_acquire);
  for (;;) {
    while (s + n > applied() + ring_size_) {
      make_room();
      s = published_seq_.load(std::memory_order_acquire);
    }
    if (published_seq_.compare_exchange_weak(s, s + n, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return s;
    }
  }
}

void RecentWriteRing::fill(uint64_t seq, const LiveEntry& e) {
  const uint64_t slot = seq % ring_size_;
  word(slot, kWStamp).store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  word(slot, kWId).store(e.id, std::memory_order_relaxed);
  word(slot, kWOffset).store(e.offset, std::memory_order_relaxed);
  word(slot, kWGeneration).store(e.generation, std::memory_order_relaxed);
  word(slot, kWFlags).store(e.flags & kLiveFlagMask, std::memory_order_relaxed);
  word(slot, kWStamp).store(seq + 1, std::memory_order_release);
}

void RecentWriteRing::publish(std::span<const LiveEntry> entries, const std::function<void()>& make_room) {
  if (entries.empty()) return;
  const uint64_t s = reserve(entries.size(), make_room);
  for (size_t j = 0; j < entries.size(); ++j) fill(s + j, entries[j]);
}

std::optional<LiveEntry> RecentWriteRing::read(uint64_t seq) const {
  const uint64_t slot = seq % ring_size_;
  if (word(slot, kWStamp).load(std::memory_order_acquire) != seq + 1) return std::nullopt;
  LiveEntry e;
  e.id = word(slot, kWId).load(std::memory_order_relaxed);
  e.offset = word(slot, kWOffset).load(std::memory_order_relaxed);
  e.generation = static_cast<uint32_t>(word(slot, kWGeneration).load(std::memory_order_relaxed));
  e.flags = static_cast<uint8_t>(word(slot, kWFlags).load(std::memory_order_relaxed) & kLiveFlagMask);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (word(slot, kWStamp).load(std::memory_order_relaxed) != seq + 1) return std::nullopt;
  return e;
}

std::optional<LiveEntry> RecentWriteRing::window_answer(uint64_t id) const {
  const uint64_t a = applied();
  const uint64_t end = std::min(a + ring_size_, published());
  std::optional<LiveEntry> best;
  for (uint64_t k = a; k < end; ++k) {
    const std::optional<LiveEntry> e = read(k);
    if (!e || e->id != id) continue;
    // Equal (generation, offset) pairs are one container; the later slot
    // is kept, which changes nothing.
    if (!best || !container_is_newer(best->generation, best->offset, e->generation, e->offset)) best = e;
  }
  return best;
}

// ---- DenseSlotTable --------------------------------------------------------

DenseSlotTable::DenseSlotTable(IndexMap map, uint64_t capacity) : map_(std::move(map)), capacity_(capacity) {
  if (capacity > kMaxCapacity) {
    base::panic("dense slot table: capacity " + std::to_string(capacity) + " past the map's " +
                           std::to_string(kMaxCapacity));
  }
}

std::atomic_ref<uint64_t> DenseSlotTable::field(uint64_t id, size_t w) const {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(map_.data() + 16 * id + 8 * w));
}

IndexHit DenseSlotTable::load(uint64_t id) const {
  const uint64_t gen = field(id, 0).load(std::memory_order_acquire);
  return IndexHit{static_cast<uint32_t>(gen), field(id, 1).load(std::memory_order_relaxed)};
}

void DenseSlotTable::store(uint64_t id, uint64_t generation, uint64_t offset) {
  field(id, 1).store(offset, std::memory_order_relaxed);
  field(id, 0).store(generation, std::memory_order_release);
}

void DenseSlotTable::clear_below(uint64_t n) {
  for (uint64_t id = 0; id < std::min(n, capacity_); ++id) store(id, 0, 0);
}

// ---- LocateIndex -----------------------------------------------------------

LocateIndex::LocateIndex(IndexMap dense_map, uint64_t dense_capacity, const CaCoreLimits& sparse_limits)
    : dense_(std::move(dense_map), dense_capacity), sparse_limits_(sparse_limits) {}

LocateIndex::~LocateIndex() { close(); }

void LocateIndex::sparse_insert(uint64_t id, uint32_t generation, uint64_t offset) {
  {
    base::ReadGuard g(sparse_lock_);
    CaCore* core = sparse_.load(std::memory_order_acquire);
    if (core != nullptr) {
      core->insert(id, generation, offset);
      return;
    }
  }
  base::WriteGuard g(sparse_lock_);
  CaCore* core = sparse_.load(std::memory_order_acquire);
  if (core == nullptr) {
    core = CaCore::create(sparse_limits_).release();
    sparse_.store(core, std::memory_order_release);
  }
  core->insert(id, generation, offset);
}

SparseHit LocateIndex::sparse_lookup(uint64_t id) const {
  if (sparse_.load(std::memory_order_acquire) == nullptr) return SparseHit{};
  base::ReadGuard g(sparse_lock_);
  const CaCore* core = sparse_.load(std::memory_order_acquire);
  return core != nullptr ? core->lookup(id) : SparseHit{};
}

uint64_t LocateIndex::sparse_entries() const {
  if (sparse_.load(std::memory_order_acquire) == nullptr) return 0;
  base::ReadGuard g(sparse_lock_);
  const CaCore* core = sparse_.load(std::memory_order_acquire);
  return core != nullptr ? core->entry_count() : 0;
}

std::optional<IndexHit> LocateIndex::lookup(uint64_t id) const {
  if (id <= kDenseIdMax && id < dense_.capacity()) {
    const IndexHit hit = dense_.load(id);
    if (hit.generation != 0) return hit;
  }
  if (id > kDenseIdMax || low_ids_in_sparse.load(std::memory_order_acquire)) {
    const SparseHit s = sparse_lookup(id);
    if (s.found) return IndexHit{s.generation, s.offset};
  }
  return std::nullopt;
}

void LocateIndex::locate_batch(std::span<const uint64_t> ids, std::span<uint64_t> out) const {
  if (out.size() < ids.size()) {
    throw std::out_of_range("locate_batch: " + std::to_string(ids.size()) + " ids but " +
                            std::to_string(out.size()) + " output slots");
  }
  const bool low_in_sparse = low_ids_in_sparse.load(std::memory_order_acquire);
  // The sparse lock is taken once for the batch, and the sparse ids go to
  // the index in groups whose memory reads overlap.
  constexpr size_t kGroup = 64;
  uint64_t group_ids[kGroup];
  size_t group_at[kGroup];
  SparseHit hits[kGroup];
  size_t queued = 0;
  std::optional<base::ReadGuard> guard;
  const CaCore* core = nullptr;
  bool core_taken = false;
  const auto flush = [&] {
    core->lookup_batch(group_ids, queued, hits);
    for (size_t j = 0; j < queued; ++j) {
      if (hits[j].found) out[group_at[j]] = hits[j].offset;
    }
    queued = 0;
  };
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t id = ids[i];
    out[i] = kNoOffset;
    if (id <= kDenseIdMax && id < dense_.capacity()) {
      const IndexHit hit = dense_.load(id);
      if (hit.generation != 0) {
        out[i] = hit.offset;
        continue;
      }
    }
    if (id > kDenseIdMax || low_in_sparse) {
      if (!core_taken) {
        core_taken = true;
        if (sparse_.load(std::memory_order_acquire) != nullptr) {
          guard.emplace(sparse_lock_);
          core = sparse_.load(std::memory_order_acquire);
        }
      }
      if (core == nullptr) continue;
      group_ids[queued] = id;
      group_at[queued] = i;
      if (++queued == kGroup) flush();
    }
  }
  if (queued != 0) flush();
}

void LocateIndex::sparse_reinit() {
  base::WriteGuard g(sparse_lock_);
  CaCore* core = sparse_.load(std::memory_order_acquire);
  if (core != nullptr) core->directory_init();
}

void LocateIndex::close() {
  CaCore* core = sparse_.exchange(nullptr, std::memory_order_acq_rel);
  if (core == nullptr) return;
  core->close();
  delete core;
}

// ---- LiveIndex -------------------------------------------------------------

namespace {

// Waits until the settled sequence reaches `seq`.
void wait_settled(const std::atomic<uint64_t>& settled, uint64_t seq) {
  for (uint64_t s = settled.load(std::memory_order_acquire); s < seq; s = settled.load(std::memory_order_acquire)) {
    settled.wait(s, std::memory_order_acquire);
  }
}

// A catch-up pass's turn to settle [from, to): taken once its relocations
// are recorded (or their recording threw), after the passes before it.
class SettleTurn {
 public:
  SettleTurn(std::atomic<uint64_t>& settled, uint64_t from, uint64_t to) : settled_(settled), from_(from), to_(to) {}
  ~SettleTurn() {
    wait_settled(settled_, from_);
    settled_.store(to_, std::memory_order_release);
    settled_.notify_all();
  }
  SettleTurn(const SettleTurn&) = delete;
  SettleTurn& operator=(const SettleTurn&) = delete;

 private:
  std::atomic<uint64_t>& settled_;
  uint64_t from_;
  uint64_t to_;
};

}  // namespace

LiveIndex::LiveIndex(std::unique_ptr<RecentWriteRing> ring, LocateIndex& locate, DeadPlane& dead,
                     LiveIndexHooks* hooks)
    : ring_(std::move(ring)),
      locate_(locate),
      dead_(dead),
      hooks_(hooks),
      live_map_(std::make_shared<LiveIdMap>()),
      snapshot_(std::make_shared<LiveSnapshot>()) {
  publish_live_map();
}

LiveIdMapRef LiveIndex::live_map() const {
  base::ReadGuard g(live_map_lock_);
  return live_map_;
}

std::optional<LiveIdValue> LiveIndex::find_live(uint64_t id) const {
  {
    base::HazardGuard<LiveIdMap> g(published_map_, 0);
    if (const LiveIdMap* m = g.get()) {
      const LiveIdHit v = m->find(id);
      return v ? std::optional<LiveIdValue>(*v) : std::nullopt;
    }
  }
  base::ReadGuard g(live_map_lock_);
  const LiveIdHit v = live_map_ ? live_map_->find(id) : nullptr;
  return v ? std::optional<LiveIdValue>(*v) : std::nullopt;
}

void LiveIndex::withdraw_live_map() { (void)base::hazard_withdraw(published_map_); }

void LiveIndex::publish_live_map() { published_map_.store(live_map_.get(), std::memory_order_release); }

void LiveIndex::replace_live_map(LiveIdMap map) {
  auto next = std::make_shared<LiveIdMap>(std::move(map));
  base::WriteGuard g(live_map_lock_);
  withdraw_live_map();
  live_map_.swap(next);
  publish_live_map();
}

void LiveIndex::prune_live_map_below(uint64_t image_end) {
  {
    base::WriteGuard g(live_map_lock_);
    auto next = std::make_shared<LiveIdMap>(*live_map_);
    next->entries.remove_if([image_end](const auto& kv) { return kv.second.offset < image_end; });
    withdraw_live_map();
    live_map_.swap(next);
    publish_live_map();
  }
  foreign_live_ids.store(0, std::memory_order_relaxed);
}

template <class Change>
void LiveIndex::prune_owned_live_map(const Change& change) {
  base::WriteGuard g(live_map_lock_);
  withdraw_live_map();
  // Readers that hold the current map keep it unchanged: they get a copy
  // changed instead.
  if (live_map_.use_count() > 1) live_map_ = std::make_shared<LiveIdMap>(*live_map_);
  change(live_map_->entries);
  publish_live_map();
}

void LiveIndex::prune_live_map(const std::function<bool(uint64_t, uint64_t, uint8_t)>& remove) {
  prune_owned_live_map([&](LiveIdTable& t) {
    t.remove_if([&](const auto& kv) { return remove(kv.first, kv.second.offset, kv.second.flags); });
  });
}

void LiveIndex::prune_live_map_offsets_below(uint64_t end) {
  prune_owned_live_map([end](LiveIdTable& t) { t.remove_offsets_below(end); });
}

void LiveIndex::replace_snapshot(LiveSnapshotRef next) {
  base::WriteGuard g(snapshot_lock_);
  snapshot_.swap(next);
}

io_conveyor::IoResult<uint64_t> LiveIndex::mark_relocated(
    std::span<const RelocPair> pairs, const std::function<io_conveyor::IoStatus(std::span<const RelocPair>)>& persist,
    std::vector<uint64_t>* full) {
  if (pairs.empty()) return uint64_t{0};
  base::WriteGuard g(snapshot_lock_);
  // The kept pairs are `pairs` itself until the first one is dropped (a
  // rewrite of slots not marked yet drops none): only then are they copied.
  std::vector<RelocPair> kept_copy;
  bool copied = false;
  // A rewritten run names its old offsets in ascending order: no offset can
  // repeat then, and the pairs of one page ask the mask of that page once.
  bool ascending = true;
  for (size_t i = 1; i < pairs.size() && ascending; ++i) ascending = pairs[i - 1].from < pairs[i].from;
  std::unordered_map<uint64_t, bool, runtime::KeyedU64Hash> seen;
  const auto drop_at = [&](size_t i) {
    if (!copied) {
      kept_copy.reserve(pairs.size() - 1);
      kept_copy.assign(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(i));
      copied = true;
    }
  };
  const auto mask_of = [&](uint64_t at) -> uint64_t {
    if (!snapshot_) return 0;
    const auto it = snapshot_->masks.find(at);
    return it == snapshot_->masks.end() ? 0 : it->second;
  };
  // An ascending run is judged a page at a time: the pages it names, in
  // order and once each, with the bits of the pairs kept there (0 when none
  // was). A page whose pairs are all sound and all unmarked keeps them
  // whole; any other is judged pair by pair, by the same rule.
  struct PageBits {
    uint64_t page;
    uint64_t bits;
  };
  std::vector<PageBits> pages;
  if (ascending) {
    for (size_t i = 0; i < pairs.size();) {
      const uint64_t at = pairs[i].from & ~uint64_t{4095};
      size_t end = i;
      uint64_t bits = 0;
      bool sound = true;
      for (; end < pairs.size() && (pairs[end].from & ~uint64_t{4095}) == at; ++end) {
        const RelocPair& p = pairs[end];
        sound &= p.from < p.to && ((p.from | p.to) & 63) == 0;
        bits |= uint64_t{1} << ((p.from & 4095) / 64);
      }
      const uint64_t marked = mask_of(at);
      if (sound && (marked & bits) == 0) {
        if (copied) kept_copy.insert(kept_copy.end(), pairs.begin() + static_cast<std::ptrdiff_t>(i),
                                     pairs.begin() + static_cast<std::ptrdiff_t>(end));
      } else {
        bits = 0;
        for (size_t k = i; k < end; ++k) {
          const RelocPair& p = pairs[k];
          const uint64_t bit = uint64_t{1} << ((p.from & 4095) / 64);
          if (p.from >= p.to || p.from % 64 != 0 || p.to % 64 != 0 || (marked & bit) != 0) {
            drop_at(k);
            continue;
          }
          if (copied) kept_copy.push_back(p);
          bits |= bit;
        }
      }
      pages.push_back({at, bits});
      i = end;
    }
  } else {
    uint64_t page = UINT64_MAX;
    uint64_t page_mask = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const RelocPair& p = pairs[i];
      bool keep = !(p.from >= p.to || p.from % 64 != 0 || p.to % 64 != 0);
      if (keep && snapshot_) {
        if ((p.from & ~uint64_t{4095}) != page) {
          page = p.from & ~uint64_t{4095};
          page_mask = mask_of(page);
        }
        keep = ((page_mask >> ((p.from & 4095) / 64)) & 1) == 0;
      }
      if (keep) keep = seen.emplace(p.from, true).second;
      if (!keep) {
        drop_at(i);
        continue;
      }
      if (copied) kept_copy.push_back(p);
    }
  }
  const std::span<const RelocPair> kept = copied ? std::span<const RelocPair>(kept_copy) : pairs;
  // The pages whose every slot is marked: read from the mask in force when
  // the call ends, whatever was kept.
  const auto note_full = [&] {
    if (full == nullptr || !snapshot_) return;
    const size_t first = full->size();
    if (ascending) {
      for (const PageBits& pb : pages) {
        if (mask_of(pb.page) == ~uint64_t{0}) full->push_back(pb.page);
      }
      return;
    }
    uint64_t last = UINT64_MAX;
    for (const RelocPair& p : pairs) {
      const uint64_t at = p.from & ~uint64_t{4095};
      if (at == last) continue;
      last = at;
      const auto it = snapshot_->masks.find(at);
      if (it != snapshot_->masks.end() && it->second == ~uint64_t{0}) full->push_back(at);
    }
    {
      std::sort(full->begin() + static_cast<std::ptrdiff_t>(first), full->end());
      full->erase(std::unique(full->begin() + static_cast<std::ptrdiff_t>(first), full->end()), full->end());
    }
  };
  if (kept.empty()) {
    note_full();
    return uint64_t{0};
  }
  if (auto r = persist(kept); !r.ok()) {
    note_full();
    return r.error();
  }
  // Readers take their reference under the read side, so with the write
  // side held a mask no reader holds can change in place; a held one is
  // copied and the copy changed (every rewrite past the image lands here,
  // and copying the whole mask each time would grow with the log).
  std::shared_ptr<LiveSnapshot> next;
  if (snapshot_ && snapshot_.use_count() == 1) {
    next = std::const_pointer_cast<LiveSnapshot>(snapshot_);
  } else {
    next = snapshot_ ? std::make_shared<LiveSnapshot>(*snapshot_) : std::make_shared<LiveSnapshot>();
  }
  // Room for every page the kept pairs may add, so that a large pass does
  // not rehash the mask again and again as it grows (counted by runs of one
  // page: a bucket array sized by pairs would stay 64 times too large).
  size_t runs = 0;
  if (ascending) {
    for (const PageBits& pb : pages) runs += pb.bits != 0 ? 1 : 0;
  } else {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i == 0 || (kept[i].from & ~uint64_t{4095}) != (kept[i - 1].from & ~uint64_t{4095})) ++runs;
    }
  }
  // Grown by at least doubling: a reserve of just the room this call needs
  // leaves none for the next, which then rehashes the whole mask again.
  const size_t want = next->masks.size() + runs;
  if (static_cast<double>(want) > static_cast<double>(next->masks.bucket_count()) * next->masks.max_load_factor()) {
    next->masks.reserve(std::max(want, 2 * next->masks.size()));
  }
  if (ascending) {
    for (const PageBits& pb : pages) {
      if (pb.bits != 0) next->masks[pb.page] |= pb.bits;
    }
  } else {
    for (size_t i = 0; i < kept.size();) {
      const uint64_t at = kept[i].from & ~uint64_t{4095};
      uint64_t bits = 0;
      for (; i < kept.size() && (kept[i].from & ~uint64_t{4095}) == at; ++i) bits |= uint64_t{1} << ((kept[i].from & 4095) / 64);
      next->masks[at] |= bits;
    }
  }
  snapshot_ = std::move(next);
  note_full();
  return static_cast<uint64_t>(kept.size());
}

LiveSnapshotRef LiveIndex::snapshot() {
  if (ring_) {
    if (ring_->published() > ring_->applied()) catch_up();
    wait_settled(settled_seq_, ring_->applied());
  }
  base::ReadGuard g(snapshot_lock_);
  return snapshot_;
}

bool LiveIndex::counts_as_foreign(uint64_t id, uint8_t flags) const {
  const uint64_t n = n_shards.load(std::memory_order_relaxed);
  const uint64_t k = shard_index.load(std::memory_order_relaxed);
  if (n <= 1 || id % n == k || (flags & kLiveSparseOnly) != 0) return false;
  if (id >= 16 && (id >> 4) % n != k) return true;
  // A vector piece of a local parent, or an id below 16: foreign only while
  // no vector image can hold it.
  return !has_vector_image.load(std::memory_order_relaxed);
}

LiveIdTable& LiveIndex::live_map_for_change() {
  runtime::counter_ledger_add_one(runtime::count_overlay_extra[runtime::CountOverlayExtra::kLiveMapApplies]);
  // Changed in place, or copied and the copy installed: either way no
  // lock-free reader may look at the current map meanwhile.
  withdraw_live_map();
  if (live_map_.use_count() > 1) {
    runtime::counter_ledger_add_one(runtime::count_overlay_extra[runtime::CountOverlayExtra::kLiveMapClones]);
    runtime::counter_ledger_add(runtime::count_overlay_extra[runtime::CountOverlayExtra::kLiveMapCloneBytes], live_map_->entries.size() * 64);
    live_map_ = std::make_shared<LiveIdMap>(*live_map_);
  }
  return live_map_->entries;
}

void LiveIndex::live_map_changed(PassResult& r) {
  r.items = live_map_->entries.size();
  publish_live_map();
}

void LiveIndex::live_map_enter_run(LiveIdTable& m, const LiveEntry& first, uint64_t count, PassResult& r) {
  if ((first.flags & kLiveSparseOnly) == 0) {
    // The run's last id is its largest (a run never wraps: each id is one
    // more than the last).
    r.largest = std::max(r.largest, first.id + (count - 1));
    r.any_largest = true;
  }
  m.enter_run(
      first.id, count, first.offset, first.generation, static_cast<uint8_t>(first.flags & kLiveFlagMask),
      [&](uint64_t, const LiveIdValue& v, const LiveIdValue& old) {
        if (container_is_newer(old.generation, old.offset, v.generation, v.offset)) return false;
        if (old.offset < v.offset) r.relocations.push_back({old.offset, v.offset});
        return true;
      },
      // A stretch rewritten whole (old and new offsets both ascend by one
      // container without wrapping): the rule answers alike for each id,
      // and each id's pair is the first one's moved on by its place.
      [&](const LiveIdValue& old, const LiveIdValue& v, uint64_t n) -> std::optional<bool> {
        if (container_is_newer(old.generation, old.offset, v.generation, v.offset)) return false;
        if (old.offset < v.offset) {
          const size_t at = r.relocations.size();
          r.relocations.resize(at + n);
          RelocPair* out = r.relocations.data() + at;
          for (uint64_t k = 0; k < n; ++k) out[k] = {old.offset + 64 * k, v.offset + 64 * k};
        }
        return true;
      });
}

LiveIndex::PassResult LiveIndex::live_map_apply(std::span<const LiveEntry> batch) {
  PassResult r;
  LiveIdTable& m = live_map_for_change();
  uint64_t foreign = 0;
  constexpr size_t kAhead = 8;
  for (size_t k = 0; k < std::min(kAhead, batch.size()); ++k) m.prefetch(batch[k].id);
  // An entry that continues its predecessor (next id, next container, same
  // generation and flags) belongs to a run: a partitioned store keeps per-id
  // entries, which its prune and foreign count judge id by id.
  const bool runs = n_shards.load(std::memory_order_relaxed) <= 1;
  for (size_t k = 0; k < batch.size(); ++k) {
    const LiveEntry& e = batch[k];
    size_t end = k + 1;
    if (runs) {
      while (end < batch.size() && live_entry_follows(batch[end - 1], batch[end])) ++end;
    }
    if (end - k > 1) {
      live_map_enter_run(m, e, end - k, r);
      k = end - 1;
      if (k + kAhead < batch.size()) m.prefetch(batch[k + kAhead].id);
      continue;
    }
    if ((e.flags & kLiveSparseOnly) == 0) {
      r.largest = std::max(r.largest, e.id);
      r.any_largest = true;
    }
    if (k + kAhead < batch.size()) m.prefetch(batch[k + kAhead].id);
    const LiveIdValue value{e.offset, e.generation, static_cast<uint8_t>(e.flags & kLiveFlagMask)};
    const bool fresh = m.enter(e.id, value, false, [&](const LiveIdValue& old) {
      if (container_is_newer(old.generation, old.offset, e.generation, e.offset)) return false;
      if (old.offset < e.offset) r.relocations.push_back({old.offset, e.offset});
      return true;
    });
    if (fresh && counts_as_foreign(e.id, e.flags)) ++foreign;
  }
  if (foreign > 0) foreign_live_ids.fetch_add(foreign, std::memory_order_relaxed);
  live_map_changed(r);
  return r;
}

LiveIndex::PassResult LiveIndex::dense_sparse_apply(std::span<const LiveEntry> batch) {
  PassResult r;
  uint64_t ceiling = 1;
  for (const LiveEntry& e : batch) {
    if ((e.flags & kLiveSparseOnly) == 0) ceiling = std::max(ceiling, e.id + 1 == 0 ? e.id : e.id + 1);
  }
  uint64_t cur = locate_.id_ceiling.load(std::memory_order_relaxed);
  while (cur < ceiling && !locate_.id_ceiling.compare_exchange_weak(cur, ceiling, std::memory_order_relaxed)) {
  }
  std::vector<DeadMark> marks;
  marks.reserve(batch.size());
  uint64_t high_water = 0;
  auto note_applied = [&](const LiveEntry& e) {
    marks.push_back({e.id, static_cast<uint8_t>(e.flags & kLiveDead)});
    if ((e.flags & kLiveFlagMask) == 0) {
      r.largest = std::max(r.largest, e.id);
      r.any_largest = true;
    }
  };
  DenseSlotTable& dense = locate_.dense();
  for (const LiveEntry& e : batch) {
    if (e.id <= kDenseIdMax && (e.flags & kLiveSparseOnly) == 0) {
      if (e.id >= dense.capacity()) continue;
      const IndexHit slot = dense.load(e.id);
      if (slot.generation != 0 && container_is_newer(slot.generation, slot.offset, e.generation, e.offset)) {
        continue;
      }
      dense.store(e.id, e.generation, e.offset);
      high_water = std::max(high_water, e.id + 1);
      note_applied(e);
      continue;
    }
    const SparseHit hit = locate_.sparse_lookup(e.id);
    if (hit.found && container_is_newer(hit.generation, hit.offset, e.generation, e.offset)) continue;
    locate_.sparse_insert(e.id, e.generation, e.offset);
    if (e.id < kLargeIdFloor) locate_.low_ids_in_sparse.store(true, std::memory_order_release);
    note_applied(e);
  }
  uint64_t hw = locate_.dense_high_water.load(std::memory_order_relaxed);
  while (hw < high_water && !locate_.dense_high_water.compare_exchange_weak(hw, high_water)) {
  }
  dead_.apply(marks);
  return r;
}

LiveIndex::PassResult LiveIndex::apply_locked(std::span<const LiveEntry> batch) {
  return image_backed.load(std::memory_order_acquire) ? live_map_apply(batch) : dense_sparse_apply(batch);
}

void LiveIndex::finish_record(PassResult& pass) {
  if (pass.any_largest) {
    uint64_t cur = max_live_id.load(std::memory_order_relaxed);
    while (cur < pass.largest && !max_live_id.compare_exchange_weak(cur, pass.largest)) {
    }
  }
  if (!image_backed.load(std::memory_order_acquire)) return;
  if (!pass.relocations.empty() && hooks_ != nullptr) hooks_->record_relocations(pass.relocations);
}

void LiveIndex::finish_refresh(const PassResult& pass) {
  if (!image_backed.load(std::memory_order_acquire)) return;
  const uint64_t foreign = foreign_live_ids.load(std::memory_order_relaxed);
  const uint64_t bytes = (pass.items > foreign ? pass.items - foreign : 0) * 64;
  if (bytes > (64ull << 20) && write_origin() != WriteOrigin::kReader && hooks_ != nullptr) {
    hooks_->request_image_refresh(bytes > (128ull << 20));
  }
}

void LiveIndex::finish(PassResult& pass) {
  finish_record(pass);
  finish_refresh(pass);
}

void LiveIndex::catch_up() {
  if (!ring_) return;
  RecentWriteRing& ring = *ring_;
  const uint64_t target = ring.published();
  while (ring.applied() < target) {
    PassResult pass;
    bool applied_any = false;
    uint64_t from = 0;
    uint64_t to = 0;
    {
      base::WriteGuard g(live_map_lock_);
      const uint64_t a = ring.applied();
      if (a >= target) break;
      const uint64_t p = ring.published();
      const uint64_t end = std::min(a + ring.ring_size(), p);
      std::vector<LiveEntry> batch;
      batch.reserve(static_cast<size_t>(std::min(ring.ring_size(), p - a)));
      for (uint64_t k = a; k < end; ++k) {
        const std::optional<LiveEntry> e = ring.read(k);
        if (!e) break;
        batch.push_back(*e);
      }
      if (!batch.empty()) {
        pass = apply_locked(batch);
        from = a;
        to = a + batch.size();
        ring.set_applied(to);
        applied_any = true;
      }
    }
    if (applied_any) {
      {
        SettleTurn turn(settled_seq_, from, to);
        finish_record(pass);
      }
      // A refresh may catch up or take a snapshot itself: it runs once this
      // pass has settled.
      finish_refresh(pass);
    } else {
      // A producer is between its reservation and its publish.
      sched_yield();
    }
  }
}

uint64_t LiveIndex::apply_direct(std::span<const LiveEntry> entries) {
  PassResult pass;
  {
    base::WriteGuard g(live_map_lock_);
    pass = apply_locked(entries);
  }
  finish(pass);
  return pass.any_largest ? pass.largest : 0;
}

namespace {

// The direct fold's relocation pairs, kept per thread from one call to the
// next: a rewrite of a large run lists a pair per container, and a list
// made and freed every call is mapped, faulted in and unmapped every call.
// Lists past kDirectPairsKept are freed rather than held.
thread_local std::vector<RelocPair> t_direct_pairs;
constexpr size_t kDirectPairsKept = (4u << 20) / sizeof(RelocPair);

}  // namespace

uint64_t LiveIndex::apply_direct_run(const LiveEntry& first, uint64_t count) {
  if (count == 0) return 0;
  PassResult pass;
  pass.relocations.swap(t_direct_pairs);
  pass.relocations.clear();
  {
    base::WriteGuard g(live_map_lock_);
    if (image_backed.load(std::memory_order_acquire) && n_shards.load(std::memory_order_relaxed) <= 1) {
      LiveIdTable& m = live_map_for_change();
      live_map_enter_run(m, first, count, pass);
      live_map_changed(pass);
    } else {
      // Any other store takes its entries one by one.
      std::vector<LiveEntry> entries;
      live_run_lay_out(first, count, entries);
      pass = apply_locked(entries);
    }
  }
  finish(pass);
  if (pass.relocations.capacity() <= kDirectPairsKept) {
    pass.relocations.clear();
    t_direct_pairs.swap(pass.relocations);
  }
  return pass.any_largest ? pass.largest : 0;
}

uint64_t LiveIndex::install_to_locate_index(std::span<const LiveEntry> entries) {
  base::WriteGuard g(live_map_lock_);
  const PassResult pass = dense_sparse_apply(entries);
  return pass.any_largest ? pass.largest : 0;
}

}  // namespace orvane_engine::store
