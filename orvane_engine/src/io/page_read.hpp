// Batched page reads: a set of 4 KiB pages of one shard file, answered as a
// PageMap of counted handles.
//
// read_pages_batch serves every page it can from the belt, waits briefly for
// pages a belt motor is reading, and reads the rest through one leased "page"
// ring, one 4096-byte read per page and up to 256 in flight. Pages it reads
// enter the belt when the belt is armed and the page is durable; beside the
// demand pages it may read a few pages ahead (the page after each miss, or
// pages the caller proposes) and only admit them. tier_prefetch_admitbatch
// reads pages only to admit them and never fails its caller.
//
// Page keys are 4096-aligned offsets that may carry two tag bits: bit 62 a
// page of the image's second file, bit 61 a page of an ID-run plane. The
// device offset is the key with both cleared; the map and the belt keep the
// key as given.
//
// Thread-safety: any thread may call these at any time; each call leases its
// own ring, so concurrent calls share only the belt, the counters and the
// foreground-read gauge. Handles in an answered map stay valid until the map
// drops them, whatever the belt evicts meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/belt/belt_page_services.hpp"
#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/io/data_files.hpp"
#include "orvane_engine/src/io/tier_stats.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::io {

using belt::PageRef;

inline constexpr uint64_t kPageTagBits = belt::kPlanePageBit | belt::kSecondFileBit;

// What lent run reads served from a shard's belt pages: pages and bytes
// copied into lent memory (raised by read_run_blocks).
struct BeltServed {
  std::atomic<uint64_t> pages{0};
  std::atomic<uint64_t> bytes{0};
};

// What the page readers need of one open shard: a view of its engine's
// fields (ShardEngine::pages()), valid while the engine lives. The readers
// know the shard only through it.
struct ShardPages {
  // The shard's identity: what a walk's page cache keys its pages by.
  uint64_t engine_id;
  // With the kind byte and the page offset, the belt key of every page of the
  // shard; modulo 16 its disk_read_bytes slot.
  uint64_t belt_file_key;
  // The log's O_DIRECT descriptor.
  int log_fd;
  // The log offset up to which appends are durable; reads stop there.
  const std::atomic<uint64_t>& durable_end;
  // Raised each time a new dense image is adopted: belt admissions of data
  // file pages read under an older generation are refused.
  const std::atomic<uint64_t>& image_generation;
  // Raised by each checkpoint: guards column-store admissions.
  const std::atomic<uint64_t>& checkpoint_generation;
  // The shard's current data files (the slot may be empty).
  const io::DataFilesSlot& data_files;
  // The shard's tier statistics: demand pages read from the device count as
  // T4 while they are recorded.
  io::TierStats& tier;
  BeltServed& belt_served;
  // The belt the shard's pages go to; nullptr is the process-wide belt.
  belt::Belt* belt_override = nullptr;

  belt::Belt& belt() const { return belt_override != nullptr ? *belt_override : belt::belt(); }
  io::DataFileKey key_for(int fd) const { return data_files_key_for(data_files, fd); }
};

// ---- The page map ------------------------------------------------------------

// The nodes of page maps, kept per thread once freed: a plan pass holds one
// node per page for as long as its call, and the allocator's own per-thread
// cache takes only a handful of nodes of a size, so a 64-page call went to
// the heap's slow path for most of its nodes. A thread keeps at most
// kPageNodeKeep nodes of each size (the rest go back to the heap) and hands
// them all back when it ends; nodes freed on another thread than the one
// that took them simply join that thread's list.
inline constexpr uint32_t kPageNodeKeep = 4096;

template <size_t Size>
struct PageNodeList {
  struct Free {
    Free* next;
  };
  // Trivially destructible, so a map dropped by a later thread-exit
  // destructor still finds it (closed by then: its nodes go to the heap).
  struct Head {
    Free* first = nullptr;
    uint32_t count = 0;
    bool closed = false;
  };
  static Head& head() noexcept {
    thread_local Head h;
    return h;
  }
  struct Reaper {
    bool armed = false;
    ~Reaper() {
      Head& h = head();
      h.closed = true;
      while (h.first != nullptr) {
        Free* next = h.first->next;
        ::operator delete(static_cast<void*>(h.first));
        h.first = next;
      }
      h.count = 0;
    }
  };
  static void arm() noexcept {
    thread_local Reaper reaper;
    reaper.armed = true;
  }
};

template <class T>
struct PageNodeAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  PageNodeAllocator() noexcept = default;
  template <class U>
  PageNodeAllocator(const PageNodeAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n == 1 && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      auto& h = List::head();
      if (h.first != nullptr) {
        auto* f = h.first;
        h.first = f->next;
        --h.count;
        return static_cast<T*>(static_cast<void*>(f));
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1 && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      auto& h = List::head();
      if (!h.closed && h.count < kPageNodeKeep) {
        if (h.count == 0) List::arm();
        auto* f = static_cast<typename List::Free*>(static_cast<void*>(p));
        f->next = h.first;
        h.first = f;
        ++h.count;
        return;
      }
    }
    ::operator delete(static_cast<void*>(p));
  }
  template <class U>
  bool operator==(const PageNodeAllocator<U>&) const noexcept {
    return true;
  }

 private:
  using List = PageNodeList<(sizeof(T) < sizeof(void*) ? sizeof(void*) : sizeof(T))>;
};

// Page key (flag bits included) -> a handle on its 4096 bytes.
class PageMap {
 public:
  PageMap() = default;
  PageMap(PageMap&&) noexcept = default;
  PageMap& operator=(PageMap&&) noexcept = default;

  size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  // The page's bytes, or nullptr when the key is missing.
  const uint8_t* page(uint64_t key) const {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second.data();
  }
  const PageRef* find(uint64_t key) const {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(uint64_t key) const { return map_.count(key) != 0; }
  // Inserts or replaces; answers the handle it replaced (absent when none).
  PageRef insert(uint64_t key, PageRef ref) {
    auto [it, fresh] = map_.try_emplace(key);
    PageRef previous = std::move(it->second);
    it->second = std::move(ref);
    (void)fresh;
    return previous;
  }
  // The entry of `key` and whether it was made now (absent).
  std::pair<PageRef*, bool> try_emplace(uint64_t key) {
    auto [it, fresh] = map_.try_emplace(key);
    return {&it->second, fresh};
  }
  // The handle of `key`, made absent when the key was missing.
  PageRef& operator[](uint64_t key) { return map_[key]; }
  void reserve(size_t n) { map_.reserve(n); }
  // Moves the handle out of the map (absent when missing).
  PageRef take(uint64_t key) {
    const auto it = map_.find(key);
    if (it == map_.end()) return {};
    PageRef out = std::move(it->second);
    map_.erase(it);
    return out;
  }
  // Moves every handle of `other` in, replacing handles of the same key.
  // Nodes move as they are: no allocation, no copy of a handle.
  void absorb(PageMap&& other) {
    map_.merge(other.map_);
    for (auto& [key, ref] : other.map_) map_[key] = std::move(ref);
    other.map_.clear();
  }
  // Releases every handle.
  void clear() noexcept { map_.clear(); }
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }

 private:
  std::unordered_map<uint64_t, PageRef, runtime::KeyedU64Hash, std::equal_to<uint64_t>,
                     PageNodeAllocator<std::pair<const uint64_t, PageRef>>>
      map_;
};

// ---- Reads -----------------------------------------------------------------------

// What the caller reads: 0 ordinary pages of the shard's own file, 1 the same
// file read by the fat-image and walk readers, 2 pages of the shard's data
// files.
enum PageFileClass : uint8_t { kClassOwnFile = 0, kClassWalkFile = 1, kClassDataFiles = 2 };

// Every demand page in the map, or the error of the whole call:
// "would_read_device" (would block) when `resident_only` and a page is not
// resident, an OS error of the ring or a read, "sq full", or a short demand
// read. `depth` is clamped to 1..256; `proposed` pages are read ahead and
// admitted only.
IoResult<PageMap> read_pages_batch(const ShardPages& shard, int fd, uint8_t file_class,
                                   std::span<const uint64_t> pages, uint64_t depth,
                                   std::span<const uint64_t> proposed, bool resident_only);

// Reads `pages` through a "page" ring and admits those not yet resident under
// (the shard's belt file key, kind) as read-ahead of the tier prefetch. Kind
// 3 admissions are guarded by the checkpoint generation, kind 1 by the image
// generation as data-file reads are. Swallows every failure.
void tier_prefetch_admitbatch(const ShardPages& shard, int fd, uint8_t kind, std::span<const uint64_t> pages);

// KORVEL_SPATIAL_PREFETCH_MIN_WIN, read once: the percentage of spatially
// prefetched pages that must be used for spatial prefetch to stay on.
uint64_t spatial_prefetch_min_win();

// Whether the next page after each miss may be read ahead, from the belt's
// spatial-prefetch statistics (used and wasted pages of source 0).
bool spatial_prefetch_allowed(uint64_t used, uint64_t wasted, uint64_t min_win) noexcept;

// A belt motor reading that very page: waits for it (at most 2 seconds) and
// answers it, else a miss. The motors install it; until then every miss is
// read here.
using HandoffWait = PageRef (*)(uint64_t file_key, uint8_t kind, uint64_t page);
void set_belt_handoff_wait(HandoffWait wait) noexcept;
// The installed wait for one missed page, or an empty handle when none is
// installed. Every reader that consults the belt asks it before the device.
PageRef belt_handoff_wait(uint64_t file_key, uint8_t kind, uint64_t page);

// ---- Belt page services of a shard ----------------------------------------------

// Up to `count` pages of the shard's file of `kind` from `start` that are not
// on its belt, never past its durable end.
inline std::vector<uint64_t> belt_lookup_batch(const ShardPages& shard, uint64_t start, uint8_t kind,
                                               uint64_t count) {
  return belt::belt_lookup_batch(shard.belt(), shard.belt_file_key, shard.durable_end, start, kind, count);
}
// Takes the pages of one ID-run run of the shard off its belt.
inline void belt_invalidate_run(const ShardPages& shard, uint64_t first, uint64_t entries) {
  belt::belt_invalidate_run(shard.belt(), shard.belt_file_key, first, entries);
}

// ---- The short walk -------------------------------------------------------------

// The pages one walk (a frontier step, a fat-node read) has touched, by
// (shard, page offset). Every handle is held until the cache is dropped, so
// the views belt_short_walk answers stay valid that long.
struct WalkPageCache {
  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const { return runtime::keyed_hash(k.first, k.second); }
  };
  std::unordered_map<std::pair<uint64_t, uint64_t>, PageRef, KeyHash> pages;
  // The walk must not read from disk.
  bool belt_only = false;
};

// The 4096 bytes of log page `page` of the shard: from the cache, else the
// belt, else (unless the cache is belt-only) one read. An empty view when the
// read answered without the page; "short_walk_no_handoff: page not on the
// belt" (would block) in belt-only mode; a read's error otherwise.
IoResult<std::span<const uint8_t>> belt_short_walk(WalkPageCache& cache, const ShardPages& shard, uint64_t page);

// Device reads in flight that foreground work submitted; the janitor yields
// while it is not 0.
inline runtime::Counter foreground_reads_in_flight{0};
// Set on threads doing background work (the janitor), whose reads do not
// count as foreground.
inline thread_local bool thread_background_io = false;
// What kind of engine thread this is, for the parts that tell them apart: 0
// any, kWorkContextJanitor on a core janitor's thread for its whole life.
inline constexpr uint8_t kWorkContextJanitor = 2;
inline thread_local uint8_t thread_work_context = 0;

}  // namespace orvane_engine::io
