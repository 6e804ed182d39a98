// The belt room: the process-wide page cache of shard files (the belt itself,
// page references, lent buffers, the page services over a belt) and the heap
// governor that keeps the process's resident memory in check. A page it
// answers stays readable while any reference holds it; the room reads no
// shard file itself: readers and motors admit what they read. It stands on
// runtime alone; io, motor and every room above may call it.
//
// The belt: the process-wide residency cache of 4096-byte pages of shard
// files.
//
// A page is keyed by (file key, kind, page offset). The belt is cut into 256
// stripes; each stripe is a reader-writer lock over an open-addressing table
// of entries and a first-in first-out queue of the same entries. A page stays
// until it is the oldest entry of a stripe that is over its share of the
// budget (pure FIFO: a lookup never protects an entry) or until an owner of
// the file removes it. An admission never replaces an entry that is present.
//
// Beside residency the belt keeps the read-ahead accounting: how each entry
// came (its origin, source and class), whether any reader has used it, the
// per-class admitted/used/wasted/unreferenced counts and the read-ahead
// credit that the belt motors consult. Pages read as one run can share one
// block of memory (a RunMemory); the first FIFO eviction of any of them takes
// the run's other pages off the belt too, so the block is freed as soon as
// the last reader lets go.
//
// Lookups answer PageRef handles that stay valid after their page leaves the
// belt: the page memory lives until the last count is released.
//
// Thread-safety: every operation may be called from any thread at any time
// and none blocks on I/O. No operation holds two stripe locks at once. A
// stripe whose lock was left by a thread unwinding from a failure is
// poisoned: every later operation on it panics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/keyed_hash.hpp"
#include "orvane_engine/src/runtime/memory.hpp"
#include "orvane_engine/src/belt/page_ref.hpp"
#include "orvane_engine/src/belt/stripe_locks.hpp"

namespace orvane_engine::belt {

inline constexpr size_t kBeltStripeCount = runtime::kBeltStripes;
// invalidate_span looks up spans of up to this many keys one by one and
// walks the stripes for longer ones.
inline constexpr uint64_t kSpanLookupKeys = uint64_t{1} << 16;
// The class of an entry that no read-ahead producer classed.
inline constexpr uint8_t kNoClass = 255;
inline constexpr uint8_t kClassCount = 5;
// Belt kinds the engine uses. 255 is never a kind.
inline constexpr uint8_t kKindLog = 0;
inline constexpr uint8_t kKindImage = 1;
inline constexpr uint8_t kKindColumn = 3;
// Tag bits a caller sets on a page offset above the file's range: a page of
// an ID-run plane, a page of the image's second file.
inline constexpr uint64_t kPlanePageBit = 1ull << 61;
inline constexpr uint64_t kSecondFileBit = 1ull << 62;

// How an entry came onto the belt.
enum Origin : uint8_t {
  kOriginDemand = 0,     // a reader needed it
  kOriginReadAhead = 1,  // speculative; tracked for use
  kOriginOther = 2,      // counted apart, otherwise treated as demand
};

struct BeltKey {
  uint64_t file_key = 0;
  uint8_t kind = 0;
  uint64_t page = 0;
  friend bool operator==(const BeltKey&, const BeltKey&) = default;
};

// The stripe of a key: an unkeyed multiply-and-mix, the same in every
// process (the motors and the read-ahead planner compute it too).
size_t belt_stripe_of(uint64_t file_key, uint8_t kind, uint64_t page) noexcept;
inline size_t belt_stripe_of(const BeltKey& k) noexcept { return belt_stripe_of(k.file_key, k.kind, k.page); }

// ---- The belt ----------------------------------------------------------------

// The counters a belt bumps. The process belt bumps the engine's counters
// (a bump made while the thread has an attempt open waits in its ledger);
// any other belt keeps its own, so a test belt stands alone.
struct BeltCounters {
  runtime::Counter* resident_bytes;         // gauge: 4096 per entry, all stripes
  runtime::Counter* pages_admitted;
  runtime::Counter* stale_admissions;       // refused: the epoch moved
  runtime::Counter* pages_removed;          // evicted, invalidated or dropped
  runtime::Counter* pages_evicted;          // by the FIFO, siblings included
  runtime::Counter* readahead_evicted_unused;
  runtime::Counter* readahead_first_uses;
  runtime::Counter* lent_limit_evictions;   // from a stripe within its own budget
  runtime::Counter* pinned_evictions;
  runtime::Counter* sibling_pages_removed;
  runtime::Counter* counted_hits;           // in batches: see Belt::counted_hits
  runtime::Counter* counted_misses;
  runtime::Counter* run_pages_admitted;
};
inline constexpr size_t kBeltCounterCount = 13;
static_assert(sizeof(BeltCounters) == kBeltCounterCount * sizeof(runtime::Counter*));

// Where a belt's counters live.
enum class BeltWire : uint8_t { kOwn, kEngine };

// The read-ahead statistics record shared by all stripes.
struct BeltReadAheadStats {
  std::atomic<uint64_t> admitted[kClassCount]{};
  std::atomic<uint64_t> used[kClassCount]{};
  std::atomic<uint64_t> wasted[kClassCount]{};
  std::atomic<uint64_t> unreferenced[kClassCount]{};
  // Read-ahead pages the belt still has room for: the sum over the stripes of
  // max(C - unreferenced read-ahead of the stripe, 0).
  std::atomic<uint64_t> credit{0};
  // C: unreferenced read-ahead pages one stripe may hold before it stops
  // adding to the credit.
  uint64_t stripe_cap = 0;
};

// One stripe's numbers as a report reads them.
struct BeltStripeFigures {
  uint64_t entries = 0;
  uint64_t queue_items = 0;
  uint64_t resident_bytes = 0;
  uint64_t readahead_bytes = 0;
  uint64_t unreferenced_readahead = 0;
  uint64_t other_bytes = 0;
};

// What a belt reads from outside itself when it admits.
struct BeltHooks {
  // Bytes of lent run memory in use now (the lent-buffer pool's counters).
  uint64_t (*lent_bytes)() = nullptr;
};

class Belt {
 public:
  // A belt for a byte budget: armed when the budget is at least 1 MiB, with a
  // stripe budget of budget / 256; below that a disarmed belt that holds
  // nothing.
  Belt(uint64_t budget, runtime::HashKey hash_key, BeltHooks hooks = {}, BeltWire wire = BeltWire::kOwn);
  ~Belt();
  Belt(const Belt&) = delete;
  Belt& operator=(const Belt&) = delete;

  bool armed() const noexcept { return armed_; }
  bool installed() const noexcept { return installed_.load(std::memory_order_acquire) != 0; }
  void mark_installed() noexcept { installed_.store(1, std::memory_order_release); }
  uint64_t stripe_budget() const noexcept { return stripe_budget_.load(std::memory_order_acquire); }
  // 256 x the stripe budget at creation.
  uint64_t total_budget() const noexcept { return total_budget_; }
  uint64_t elastic_ceiling() const noexcept { return elastic_ceiling_.load(std::memory_order_acquire); }
  void set_elastic_ceiling(uint64_t bytes) noexcept { elastic_ceiling_.store(bytes, std::memory_order_release); }

  // The plain lookup: a counted handle or absent. Marks the first use of a
  // classed read-ahead entry.
  PageRef lookup(uint64_t file_key, uint8_t kind, uint64_t page);
  // The counting lookup: also counts hits and misses and marks the first use
  // of every read-ahead entry, by its source.
  PageRef lookup_at(uint64_t file_key, uint8_t kind, uint64_t page);
  // lookup() of the n pages first_page, first_page + 4096, ... into out[0..n),
  // taking each stripe's read lock once for all of its pages: a sweep over
  // resident pages otherwise takes a lock per page, on lines every sweeping
  // thread shares. n above kLookupManyPages panics.
  static constexpr uint64_t kLookupManyPages = 2048;
  void lookup_many(uint64_t file_key, uint8_t kind, uint64_t first_page, uint64_t n, PageRef* out);
  // lookup_at that copies bytes [pos, pos + len) of the page into `out`
  // under the stripe's read lock instead of handing out a handle: a reader
  // of a few bytes touches no page or run reference count, which every
  // reader of a run's pages would share. False when the page is absent;
  // pos + len past the page panics.
  bool copy_at(uint64_t file_key, uint8_t kind, uint64_t page, uint64_t pos, uint8_t* out, uint64_t len);

  // How read_in_place finds its page: counted as lookup_at counts it, or
  // quietly (nothing counted, no first use marked), as a reader that
  // already looked the page up in the same call reads it again.
  enum class Find : uint8_t { kCounted, kQuiet };
  // Runs read(context, bytes) on the page's 4096 bytes where they lie, under
  // the stripe's read lock: the entry's own reference keeps the memory and
  // nothing removes the entry meanwhile, so no page or run count is touched.
  // False, without calling read, when the page is absent. `read` must be
  // short and must not call the belt.
  bool read_in_place(uint64_t file_key, uint8_t kind, uint64_t page, Find find,
                     void (*read)(void* context, const uint8_t* bytes), void* context);
  template <class F>
  bool read_in_place(uint64_t file_key, uint8_t kind, uint64_t page, Find find, F&& read) {
    return read_in_place(
        file_key, kind, page, find,
        [](void* c, const uint8_t* bytes) { (*static_cast<std::remove_reference_t<F>*>(c))(bytes); },
        static_cast<void*>(&read));
  }

  // Enters `ref` (tag 0 or 1, consumed) under the key unless the belt is
  // disarmed, the epoch cell (when given) no longer holds `expected`, or the
  // key is present already; then evicts the stripe down to its limit.
  void admit(uint64_t file_key, uint8_t kind, uint64_t page, PageRef ref, uint8_t origin, uint8_t source,
             uint8_t cls, const std::atomic<uint64_t>* epoch = nullptr, uint64_t expected = 0);

  // Removes exactly the listed keys.
  void invalidate(uint64_t file_key, uint8_t kind, std::span<const uint64_t> pages);
  // Removes exactly the keys first, first + stride, ... below end (stride
  // non-zero), as invalidate given that list would. A span far longer than
  // the belt could hold is found by walking the stripes, not key by key.
  void invalidate_span(uint64_t file_key, uint8_t kind, uint64_t first, uint64_t end, uint64_t stride);
  // Removes every entry of the file key, all kinds; answers the bytes removed.
  uint64_t drop_file(uint64_t file_key);
  // Removes every entry of every file; answers the bytes removed.
  uint64_t clear_all();
  // Removes every entry of the file key and kind; answers the bytes removed.
  uint64_t drop_file_kind(uint64_t file_key, uint8_t kind);

  // Replaces the stripe budget (the heap governor moves it); answers the old
  // one. A lower budget takes effect at each stripe's next admission, or at
  // once through shrink_stripes.
  uint64_t exchange_stripe_budget(uint64_t stripe_budget) noexcept;
  // Evicts every stripe, one at a time, until its resident bytes are at or
  // below `stripe_budget`, then removes the victims' siblings.
  void shrink_stripes(uint64_t stripe_budget);

  // Spatial prefetch's used and wasted pages (source 0) and the belt motors'
  // (source 1).
  uint64_t source_used(int source) const noexcept { return source_used_[source & 1].load(std::memory_order_relaxed); }
  uint64_t source_wasted(int source) const noexcept {
    return source_wasted_[source & 1].load(std::memory_order_relaxed);
  }
  const BeltReadAheadStats& readahead() const noexcept { return stats_; }
  // The most pages one batched read may read ahead: 256 x C.
  uint64_t prefetch_allowance() const noexcept { return kBeltStripeCount * stats_.stripe_cap; }
  const BeltCounters& counters() const noexcept { return counters_; }
  uint64_t pinned_bytes() const noexcept { return pinned_->bytes.load(std::memory_order_acquire); }
  // Insertions into stripe s so far; read without a lock.
  uint64_t stripe_admissions(size_t s) const noexcept {
    return admission_counts_[s].value.load(std::memory_order_acquire);
  }
  BeltStripeFigures stripe_figures(size_t s) const;
  // Counted lookups so far, exact (the shared counters take them in batches
  // of 64 per stripe, so that cores looking up at once share no line).
  uint64_t counted_hits() const noexcept;
  uint64_t counted_misses() const noexcept;

 private:
  struct Stripe;
  struct Entry;
  struct LookupCounts;
  friend class BeltTable;

  PageRef lookup_impl(uint64_t file_key, uint8_t kind, uint64_t page, bool counting);
  // The entry of the key under the stripe's read lock, counted as a lookup
  // (counting) or not, with the first use of a read-ahead entry marked;
  // null when absent; a counted lookup is counted in reader group `group`.
  // REQUIRES: the stripe's read lock held, taken in that group.
  Entry* found_entry(Stripe& st, size_t group, uint64_t file_key, uint8_t kind, uint64_t page, bool counting);
  Entry* found_entry(Stripe& st, size_t group, uint64_t hash, uint64_t file_key, uint8_t kind, uint64_t page,
                     bool counting);
  size_t stripe_index(const Stripe& st) const noexcept;
  void count_first_use(Stripe& st, const Entry& e, bool counting);
  bool evict_oldest(Stripe& st, std::vector<RunMemory*>& victims);
  void remove_siblings(RunMemory* run);
  void account_removal(Stripe& st, const Entry& e, bool eviction);
  // Removes the key's entry from the stripe, as invalidate does; answers
  // whether there was one. REQUIRES: the stripe's write lock held.
  bool remove_key(Stripe& st, uint64_t file_key, uint8_t kind, uint64_t page);
  void release_entry_page(Entry& e);
  void stripe_unref_dec(Stripe& st);
  void stripe_unref_set(Stripe& st, uint64_t n);
  void credit_adjust(uint64_t before, uint64_t after);
  void compact(Stripe& st);
  uint64_t stripe_limit() const;
  // drop_file of one kind, or of all kinds when `kind` is negative; of
  // every file when `every_file` is set.
  uint64_t drop_file_where(uint64_t file_key, int kind, bool every_file = false);

  std::unique_ptr<Stripe[]> stripes_;
  // Read by const figures too, which take read locks.
  mutable StripeLocks locks_;
  std::unique_ptr<LookupCounts[]> lookup_counts_;
  PinnedCell* pinned_;
  BeltReadAheadStats stats_;
  struct alignas(64) PaddedCount {
    std::atomic<uint64_t> value{0};
  };
  std::unique_ptr<PaddedCount[]> admission_counts_;
  std::atomic<uint64_t> stripe_budget_{0};
  uint64_t total_budget_ = 0;
  std::atomic<uint64_t> elastic_ceiling_{0};
  std::atomic<uint64_t> source_used_[2]{};
  std::atomic<uint64_t> source_wasted_[2]{};
  bool armed_ = false;
  std::atomic<uint8_t> installed_{0};
  runtime::HashKey hash_key_;
  BeltHooks hooks_;
  std::unique_ptr<runtime::Counter[]> own_counters_;
  BeltCounters counters_;
};

// The process-wide belt, created on first use with the budget the memory
// facts give (printing their report) and never destroyed.
Belt& belt();
// The process-wide belt when something has built it, else nullptr; never
// builds it.
Belt* belt_if_built() noexcept;
// The belt's derived counter figures, which the library registers at its load
// (set_belt_counter_source); reading them never builds the belt, except the
// rate record's.
const runtime::BeltCounterSource& belt_counter_source() noexcept;

// The plain lookup, invalidation and file drop on the process-wide belt.
inline PageRef belt_lookup(uint64_t file_key, uint8_t kind, uint64_t page) {
  return belt().lookup(file_key, kind, page);
}
inline PageRef belt_lookup_at(Belt& b, uint64_t file_key, uint8_t kind, uint64_t page) {
  return b.lookup_at(file_key, kind, page);
}
inline void belt_invalidate(uint64_t file_key, uint8_t kind, std::span<const uint64_t> pages) {
  belt().invalidate(file_key, kind, pages);
}
inline uint64_t belt_drop_file(uint64_t file_key) { return belt().drop_file(file_key); }
// The end of a file key: its pages leave the process-wide belt (when one was
// built), so that their memory goes back to the lent pool instead of waiting
// for eviction under a key that no reader can name again. Never throws; a
// drop that fails (a poisoned stripe) leaves the rest to eviction.
void belt_forget_file(uint64_t file_key) noexcept;

}  // namespace orvane_engine::belt
