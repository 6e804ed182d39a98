/*
 * Caches file pages in memory, spread over stripes that each have a lock, a hash table and a
 * first-in-first-out queue. Lookups take a stripe's read lock and either hand out a counted
 * reference or run a reader in place. Admission takes the write lock, inserts the page, then
 * evicts from the front of the queue until the stripe fits its limit. When an evicted page belongs
 * to a run, the run's other pages are removed too, once the stripe lock has been given up. With a
 * budget below the arming size, lookups find nothing and admissions are ignored.
 */
#include "orvane_engine/src/belt/belt.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "orvane_engine/src/belt/belt_table.hpp"
#include "base/src/panic.hpp"

namespace orvane_engine::belt {

namespace {


// Figures of the belt's own records (not counters of the wire).
void sat_sub(std::atomic<uint64_t>& cell, uint64_t n) noexcept { runtime::gauge_sub(cell, n); }
void bump(std::atomic<uint64_t>& cell, uint64_t n = 1) noexcept { cell.fetch_add(n, std::memory_order_relaxed); }
// A counter: held in the thread's ledger while an attempt is open.
void count(runtime::Counter* c, uint64_t n = 1) { runtime::counter_bump(*c, n); }

// Lookups reach the shared counter in batches of this many per stripe.
constexpr uint64_t kLookupBatch = 64;
// The atomic add gives each caller a different number, so exactly one of them sees each multiple
// of 64 and passes the batch on. The shared counter trails by up to 63 per cell: after 130 hits in
// one cell it has received 128. counted_hits and counted_misses sum the cells themselves and so
// include the rest.
void count_lookup(std::atomic<uint64_t>& stripe_count, runtime::Counter* shared) {
  if ((stripe_count.fetch_add(1, std::memory_order_relaxed) + 1) % kLookupBatch == 0) count(shared, kLookupBatch);
}

}  // namespace

// `page` is a byte offset, so the shift drops the 12 bits inside a 4096-byte page. The multiply
// and shift rounds spread neighbouring pages over unrelated stripes, and the final mask gives an
// index from 0 to 255. The choice takes no hash key, unlike table_hash, and must give the same
// stripe for a key on every path that admits, finds or removes it.
size_t belt_stripe_of(uint64_t file_key, uint8_t kind, uint64_t page) noexcept {
  uint64_t v = (page >> 12) ^ (file_key * 0x2545F4914F6CDD1DULL) ^ (uint64_t{kind} * 0x9E3779B97F4A7C15ULL);
  v ^= v >> 30;
  v *= 0xBF58476D1CE4E5B9ULL;
  v ^= v >> 27;
  v *= 0x94D049BB133111EBULL;
  v ^= v >> 31;
  return static_cast<size_t>(v & 0xFF);
}

namespace {

// A place in the eviction order. It names its entry by key and not by pointer, so it may outlive
// the entry; `seq` tells whether the entry now under that key is the one that was queued.
struct QueueItem {
  uint64_t file_key;
  uint64_t page;
  uint64_t seq;
  uint8_t kind;
};

}  // namespace

// ---- Stripe structures -------------------------------------------------------------

struct alignas(128) Belt::Stripe {
  std::atomic<bool> poisoned{false};
  std::deque<QueueItem> queue;
  BeltTable table;
  // Changed only under the write lock. A page admitted again under the same key gets a new number,
  // which makes its old queue item stale.
  uint64_t next_seq = 0;
  std::atomic<uint64_t> resident{0};
  std::atomic<uint64_t> readahead{0};
  // A number of pages, while the three figures around it are in bytes. It falls under the read
  // lock too, on the first use of a read-ahead page, so it has to be atomic.
  std::atomic<uint64_t> unreferenced{0};
  std::atomic<uint64_t> other{0};
};

// Counted lookups, per group of reader threads (StripeLocks) and stripe:
// every core looks up at once, so each group counts its own, apart from the
// others', and hands whole batches to the shared counters.
struct alignas(64) Belt::LookupCounts {
  std::atomic<uint64_t> hits[kBeltStripeCount]{};
  std::atomic<uint64_t> misses[kBeltStripeCount]{};
};

// Valid only for a stripe that lives in the `stripes_` array, since the index is the distance from
// its start.
size_t Belt::stripe_index(const Stripe& st) const noexcept { return static_cast<size_t>(&st - stripes_.get()); }

namespace {

// A stripe lock left while unwinding from a failure poisons the stripe.
template <bool kWrite>
class StripeGuard {
 public:
  StripeGuard(StripeLocks& locks, size_t s, std::atomic<bool>& poisoned) : locks_(locks), s_(s), poisoned_(poisoned) {
    if constexpr (kWrite) {
      locks_.lock(s_);
    } else {
      group_ = locks_.lock_shared(s_);
    }
    // A destructor does not run for an object whose constructor fails, so the lock must be given
    // back here before the panic.
    if (poisoned_.load(std::memory_order_acquire)) {
      unlock();
      base::panic("belt: a stripe lock is poisoned (a holder failed while holding it)");
    }
    // Compared again in the destructor, so only an exception that began during the guard's life
    // poisons the stripe. A guard made while one exception is already in flight starts from 1 and
    // leaves the stripe usable if the number is still 1 at the end.
    unwinding_ = std::uncaught_exceptions();
  }
  ~StripeGuard() {
    if (!held_) return;
    if (std::uncaught_exceptions() > unwinding_) poisoned_.store(true, std::memory_order_release);
    unlock();
  }
  // Safe to call twice: `held_` is cleared first, and the destructor then neither unlocks again
  // nor checks for a failure.
  void unlock() noexcept {
    if (!held_) return;
    held_ = false;
    if constexpr (kWrite) {
      locks_.unlock(s_);
    } else {
      locks_.unlock_shared(s_, group_);
    }
  }
  // The reader group the read lock was taken in.
  size_t group() const noexcept { return group_; }
  StripeGuard(const StripeGuard&) = delete;
  StripeGuard& operator=(const StripeGuard&) = delete;

 private:
  StripeLocks& locks_;
  size_t s_;
  std::atomic<bool>& poisoned_;
  size_t group_ = 0;
  int unwinding_ = 0;
  bool held_ = true;
};

using ReadGuard = StripeGuard<false>;
using WriteGuard = StripeGuard<true>;

}  // namespace

// ---- Belt --------------------------------------------------------------------

namespace {

// Entries keep this hash, so a lookup must feed the same fields in the same order and width as
// admission did, with the same key.
uint64_t table_hash(const runtime::HashKey& k, uint64_t fk, uint8_t kind, uint64_t page) noexcept {
  runtime::KeyedHasher h(k);
  h.write_u64(fk);
  h.write_u8(kind);
  h.write_u64(page);
  return h.hash_finish();
}

}  // namespace

namespace {

BeltCounters engine_belt_counters() {
  using runtime::snapshot;
  using enum runtime::Snapshot;
  // Counters without a slot in the engine's snapshot point here, so counting code needs no null
  // check. The array is static and therefore shared by all belts wired to the engine.
  static runtime::Counter unwired[6];
  return BeltCounters{
      .resident_bytes = &snapshot[kBeltResidentBytes],
      .pages_admitted = &snapshot[kBeltPagesAdmitted],
      .stale_admissions = &unwired[0],
      .pages_removed = &snapshot[kBeltPagesRemoved],
      .pages_evicted = &snapshot[kBeltPagesEvicted],
      .readahead_evicted_unused = &unwired[1],
      .readahead_first_uses = &unwired[2],
      .lent_limit_evictions = &runtime::belt_bound_extra[runtime::BeltBoundExtra::kLentLimitEvictions],
      .pinned_evictions = &unwired[3],
      .sibling_pages_removed = &unwired[4],
      .counted_hits = &snapshot[kBeltLookupHits],
      .counted_misses = &unwired[5],
      .run_pages_admitted = &runtime::g5_lend_extra[runtime::G5LendExtra::kRunPagesAdmitted],
  };
}

// The cells are matched to the fields of BeltCounters by position, so the order here must follow
// the order of declaration there. `b` must have at least 13 cells.
BeltCounters own_belt_counters(runtime::Counter* b) {
  return BeltCounters{&b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6],
                      &b[7], &b[8], &b[9], &b[10], &b[11], &b[12]};
}

}  // namespace

Belt::Belt(uint64_t budget, runtime::HashKey hash_key, BeltHooks hooks, BeltWire wire)
    : stripes_(std::make_unique<Stripe[]>(kBeltStripeCount)),
      locks_(kBeltStripeCount),
      lookup_counts_(std::make_unique<LookupCounts[]>(StripeLocks::kGroups)),
      pinned_(new PinnedCell()),
      admission_counts_(std::make_unique<PaddedCount[]>(kBeltStripeCount)),
      hash_key_(hash_key),
      hooks_(hooks) {
  if (wire == BeltWire::kEngine) {
    counters_ = engine_belt_counters();
  } else {
    own_counters_ = std::make_unique<runtime::Counter[]>(kBeltCounterCount);
    counters_ = own_belt_counters(own_counters_.get());
  }
  armed_ = budget >= runtime::kBeltArmBytes;
  // An unarmed belt gets a budget of 0. The division rounds down, and the total on the next line
  // is rebuilt from the rounded share, so it can be slightly below the budget asked for.
  stripe_budget_.store(armed_ ? budget / kBeltStripeCount : 0, std::memory_order_relaxed);
  total_budget_ = stripe_budget_.load(std::memory_order_relaxed) * kBeltStripeCount;
  // The number of unused read-ahead pages per stripe that still earn credit: a 1024th of the
  // budget in 4096-byte pages, and at least 1. A budget of 1 GiB gives 1 MiB, which is 256 pages.
  // Credit starts full, because every stripe begins with none.
  stats_.stripe_cap = std::max<uint64_t>(std::max<uint64_t>(budget / 1024, 4096) / 4096, 1);
  stats_.credit.store(kBeltStripeCount * stats_.stripe_cap, std::memory_order_relaxed);
}

// Each entry owns one count on its page, which is given back here without locks, so no other
// thread may still be using the belt. The belt's own reference to the pinned cell goes last; runs
// linked to the cell hold references of their own.
Belt::~Belt() {
  for (size_t s = 0; s < kBeltStripeCount; ++s) {
    stripes_[s].table.for_each([](Entry& e) {
      if (e.tag == PageRef::kRun) {
        static_cast<RunMemory*>(e.handle)->release();
      } else {
        PageRef::adopt_single(static_cast<SinglePage*>(e.handle)).reset();
      }
    });
  }
  pinned_unref(pinned_);
}

// Keeps the credit equal to the sum of each stripe's room below the cap, by applying only the
// change in room. With a cap of 4, going from 3 to 4 pages takes one credit, and going from 4 to 5
// takes none, since the room was already 0.
void Belt::credit_adjust(uint64_t before, uint64_t after) {
  const uint64_t c = stats_.stripe_cap;
  const uint64_t room_before = before < c ? c - before : 0;
  const uint64_t room_after = after < c ? c - after : 0;
  if (room_after > room_before) {
    bump(stats_.credit, room_after - room_before);
  } else if (room_before > room_after) {
    sat_sub(stats_.credit, room_before - room_after);
  }
}

// The compare-and-swap loop stops at 0 instead of wrapping round. Credit is adjusted with the
// exact pair of values that was swapped, so concurrent changes each account for their own step.
void Belt::stripe_unref_dec(Stripe& st) {
  uint64_t n = st.unreferenced.load(std::memory_order_relaxed);
  while (n != 0) {
    if (st.unreferenced.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      credit_adjust(n, n - 1);
      return;
    }
  }
}

void Belt::stripe_unref_set(Stripe& st, uint64_t n) {
  const uint64_t before = st.unreferenced.exchange(n, std::memory_order_acq_rel);
  credit_adjust(before, n);
}

// Must run once per entry, which mark_referenced in found_entry decides. An uncounted lookup is
// credited to source 1, whatever source the entry was admitted with; a counted one goes to the
// entry's own source if that is 0 or 1.
void Belt::count_first_use(Stripe& st, const Entry& e, bool counting) {
  count(counters_.readahead_first_uses);
  if (!counting) {
    bump(source_used_[1]);
  } else if (e.source < 2) {
    bump(source_used_[e.source]);
  }
  stripe_unref_dec(st);
  if (e.cls < kClassCount) {
    bump(stats_.used[e.cls]);
    sat_sub(stats_.unreferenced[e.cls], 1);
  }
}

Belt::Entry* Belt::found_entry(Stripe& st, size_t group, uint64_t file_key, uint8_t kind, uint64_t page,
                               bool counting) {
  return found_entry(st, group, table_hash(hash_key_, file_key, kind, page), file_key, kind, page, counting);
}

// The caller holds the stripe's lock, and the entry may be used only while it does. `group` picks
// the counter cells, so that reader groups do not share them.
Belt::Entry* Belt::found_entry(Stripe& st, size_t group, uint64_t hash, uint64_t file_key, uint8_t kind,
                               uint64_t page, bool counting) {
  Entry* e = st.table.find(hash, file_key, kind, page);
  LookupCounts& counts = lookup_counts_[group];
  if (e == nullptr) {
    if (counting) count_lookup(counts.misses[stripe_index(st)], counters_.counted_misses);
    return nullptr;
  }
  // mark_referenced comes last because it changes the entry: an uncounted lookup of a page without
  // a class stops before it and leaves the page unreferenced, so a later counted lookup can still
  // be its first use.
  if (e->origin == kOriginReadAhead && (counting || e->cls != kNoClass) && e->mark_referenced()) {
    count_first_use(st, *e, counting);
  }
  if (counting) count_lookup(counts.hits[stripe_index(st)], counters_.counted_hits);
  return e;
}

PageRef Belt::lookup_impl(uint64_t file_key, uint8_t kind, uint64_t page, bool counting) {
  if (!armed_) return {};
  Stripe& st = stripes_[belt_stripe_of(file_key, kind, page)];
  ReadGuard guard(locks_, stripe_index(st), st.poisoned);
  Entry* e = found_entry(st, guard.group(), file_key, kind, page, counting);
  if (e == nullptr) return {};
  if (e->tag == PageRef::kRun) return PageRef::share_run(static_cast<RunMemory*>(e->handle), e->index);
  auto* single = static_cast<SinglePage*>(e->handle);
  // Taken under the read lock, while the table's own count keeps the page alive; eviction needs
  // the write lock and cannot drop that count in between. Relaxed order is therefore enough.
  single->refs.fetch_add(1, std::memory_order_relaxed);
  return PageRef::adopt_single(single);
}

// Every slot of `out` is reset first, so a miss or an unarmed belt leaves an empty reference and
// not a stale one. These lookups are uncounted, as in lookup.
void Belt::lookup_many(uint64_t file_key, uint8_t kind, uint64_t first_page, uint64_t n, PageRef* out) {
  if (n > kLookupManyPages) base::panic("belt lookup_many: " + std::to_string(n) + " pages at once");
  for (uint64_t i = 0; i < n; ++i) out[i].reset();
  if (!armed_ || n == 0) return;
  // The pages ordered by stripe (a counting sort), then one lock per stripe.
  std::array<uint16_t, kLookupManyPages> stripe_of;
  std::array<uint16_t, kLookupManyPages> order;
  // Counts are stored one place to the right, so that the running sum turns `start[k]` into the
  // first position of stripe k and `start[k + 1]` into its end. For pages in stripes 5, 2 and 5,
  // stripe 2 gets [0, 1), stripe 5 gets [1, 3), and `order` becomes 1, 0, 2.
  std::array<uint32_t, kBeltStripeCount + 1> start{};
  for (uint64_t i = 0; i < n; ++i) {
    stripe_of[i] = static_cast<uint16_t>(belt_stripe_of(file_key, kind, first_page + i * kPageBytes));
    ++start[stripe_of[i] + 1];
  }
  for (size_t k = 0; k < kBeltStripeCount; ++k) start[k + 1] += start[k];
  std::array<uint32_t, kBeltStripeCount> fill;
  std::copy(start.begin(), start.begin() + kBeltStripeCount, fill.begin());
  for (uint64_t i = 0; i < n; ++i) order[fill[stripe_of[i]]++] = static_cast<uint16_t>(i);
  // Each probe and each handle is a likely cache miss: a stripe's slots
  // are all asked for before the first is probed, and its handles before
  // the first is counted.
  std::array<uint64_t, kLookupManyPages> hash;
  for (uint64_t i = 0; i < n; ++i) hash[i] = table_hash(hash_key_, file_key, kind, first_page + i * kPageBytes);
  std::array<Entry*, kLookupManyPages> found;
  for (size_t k = 0; k < kBeltStripeCount; ++k) {
    if (start[k] == start[k + 1]) continue;
    Stripe& st = stripes_[k];
    ReadGuard guard(locks_, stripe_index(st), st.poisoned);
    for (uint32_t j = start[k]; j < start[k + 1]; ++j) st.table.prefetch(hash[order[j]]);
    for (uint32_t j = start[k]; j < start[k + 1]; ++j) {
      const uint16_t i = order[j];
      // `found` is indexed by position in the sorted order, while `hash` and `out` are indexed by
      // the caller's page number.
      found[j] = found_entry(st, guard.group(), hash[i], file_key, kind, first_page + i * kPageBytes, false);
      if (found[j] != nullptr) __builtin_prefetch(found[j]->handle, 1);
    }
    for (uint32_t j = start[k]; j < start[k + 1]; ++j) {
      Entry* e = found[j];
      if (e == nullptr) continue;
      const uint16_t i = order[j];
      if (e->tag == PageRef::kRun) {
        out[i] = PageRef::share_run(static_cast<RunMemory*>(e->handle), e->index);
      } else {
        auto* single = static_cast<SinglePage*>(e->handle);
        single->refs.fetch_add(1, std::memory_order_relaxed);
        out[i] = PageRef::adopt_single(single);
      }
    }
  }
}

bool Belt::copy_at(uint64_t file_key, uint8_t kind, uint64_t page, uint64_t pos, uint8_t* out, uint64_t len) {
  // `pos` is tested first so that the subtraction cannot wrap, and no sum of `pos` and `len` is
  // formed that could overflow. A length of 0 at the very end of the page is accepted.
  if (pos > kPageBytes || len > kPageBytes - pos) {
    base::panic("belt copy_at: bytes [" + std::to_string(pos) + ", +" + std::to_string(len) + ") of a page");
  }
  return read_in_place(file_key, kind, page, Find::kCounted,
                       [&](const uint8_t* bytes) { std::memcpy(out, bytes + pos, len); });
}

// The callback runs with the stripe's read lock held, so the bytes stay valid only until it
// returns, and an exception thrown out of it poisons the stripe. A find that is not kCounted goes
// straight to the table: it counts nothing and does not mark a read-ahead page as used.
bool Belt::read_in_place(uint64_t file_key, uint8_t kind, uint64_t page, Find find,
                         void (*read)(void* context, const uint8_t* bytes), void* context) {
  if (!armed_) return false;
  Stripe& st = stripes_[belt_stripe_of(file_key, kind, page)];
  ReadGuard guard(locks_, stripe_index(st), st.poisoned);
  const Entry* e = find == Find::kCounted ? found_entry(st, guard.group(), file_key, kind, page, true)
                                          : st.table.find(table_hash(hash_key_, file_key, kind, page), file_key,
                                                          kind, page);
  if (e == nullptr) return false;
  read(context, e->tag == PageRef::kRun ? static_cast<RunMemory*>(e->handle)->page_data(e->index)
                                        : static_cast<SinglePage*>(e->handle)->data);
  return true;
}

PageRef Belt::lookup(uint64_t file_key, uint8_t kind, uint64_t page) {
  return lookup_impl(file_key, kind, page, false);
}

PageRef Belt::lookup_at(uint64_t file_key, uint8_t kind, uint64_t page) {
  return lookup_impl(file_key, kind, page, true);
}

// Shrinks a stripe's share once the lent bytes exceed the whole budget, scaling the budget by
// resident over lent bytes. With a 1 GiB budget, 1 GiB resident and 2 GiB lent, the belt may keep
// 512 MiB, so each stripe's limit is halved.
uint64_t Belt::stripe_limit() const {
  const uint64_t s = stripe_budget();
  if (!installed()) return s;
  const uint64_t r = counters_.resident_bytes->load(std::memory_order_relaxed);
  const uint64_t t = hooks_.lent_bytes != nullptr ? hooks_.lent_bytes() : 0;
  // The product of two byte counts can exceed 64 bits, so it is formed in 128.
  const unsigned __int128 whole = static_cast<unsigned __int128>(s) * kBeltStripeCount;
  if (r == 0 || static_cast<unsigned __int128>(t) <= whole) return s;
  const unsigned __int128 q = static_cast<unsigned __int128>(r) * whole / t;
  // Below 1 MiB for the whole belt, the limit is held at one page per stripe.
  if (q < (1u << 20)) return kPageBytes;
  return std::min<uint64_t>(std::max<uint64_t>(s, kPageBytes), static_cast<uint64_t>(q / kBeltStripeCount));
}

// Gives back the table's count on the page. The entry passed in must already be out of the table,
// or about to be cleared from it, because its handle is dead afterwards.
void Belt::release_entry_page(Entry& e) {
  if (e.tag == PageRef::kRun) {
    auto* run = static_cast<RunMemory*>(e.handle);
    // Only the removal that takes the last page of the run off the belt gets past the first test,
    // and the exchange lets a run's bytes be added once even if its pages are admitted again
    // later. The size has to be read before the release below, which may drop the last count.
    if (run->pages_on_belt_.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        run->released_.exchange(1, std::memory_order_acq_rel) == 0) {
      runtime::gauge_add(released_run_bytes(), run->byte_size());
      if (PinnedCell* link = run->pinned_link_.load(std::memory_order_acquire)) bump(link->bytes, run->byte_size());
    }
    run->release();
  } else {
    PageRef::adopt_single(static_cast<SinglePage*>(e.handle)).reset();
  }
  e.handle = nullptr;
}

// With `eviction` set, the resident gauge and removal counters change here, page by page.
// Otherwise the caller must subtract the removed bytes and count the pages itself, as invalidate
// does in one step at the end.
void Belt::account_removal(Stripe& st, const Entry& e, bool eviction) {
  sat_sub(st.resident, kPageBytes);
  if (eviction) {
    runtime::gauge_sub(*counters_.resident_bytes, kPageBytes);
    count(counters_.pages_removed);
    count(counters_.pages_evicted);
  }
  if (e.origin == kOriginReadAhead) {
    sat_sub(st.readahead, kPageBytes);
    if (!e.was_referenced()) {
      stripe_unref_dec(st);
      if (e.cls < kClassCount) {
        bump(stats_.wasted[e.cls]);
        sat_sub(stats_.unreferenced[e.cls], 1);
      }
      if (eviction) {
        count(counters_.readahead_evicted_unused);
        if (e.source < 2) bump(source_wasted_[e.source]);
      }
    }
  } else if (e.origin == kOriginOther) {
    sat_sub(st.other, kPageBytes);
  }
}

// Removes one live entry and returns true, or returns false when nothing can go. The write lock
// must be held. The caller must afterwards, without the lock, pass each victim to remove_siblings
// and release it.
bool Belt::evict_oldest(Stripe& st, std::vector<RunMemory*>& victims) {
  while (!st.queue.empty()) {
    const QueueItem item = st.queue.front();
    if (item.kind == 255) return false;
    st.queue.pop_front();
    Entry* found = st.table.find(table_hash(hash_key_, item.file_key, item.kind, item.page), item.file_key,
                                 item.kind, item.page);
    // The page was removed earlier, or removed and admitted again under a newer number, so this
    // queue item stands for nothing and the next one is tried.
    if (found == nullptr || found->seq != item.seq) continue;
    Entry e = *found;
    st.table.erase(found);
    if (e.tag == PageRef::kRun) {
      auto* run = static_cast<RunMemory*>(e.handle);
      // The first eviction from a run claims it, so a run enters the victim lists once. The extra
      // count keeps it alive after its last page has left the table.
      if (run->victim_.exchange(1, std::memory_order_acq_rel) == 0) {
        run->retain();
        victims.push_back(run);
      }
    }
    account_removal(st, e, true);
    release_entry_page(e);
    return true;
  }
  return false;
}

// Locks one stripe at a time, so it must be called with no stripe lock held: the run's pages can
// lie in any stripe, including the one just evicted from.
void Belt::remove_siblings(RunMemory* run) {
  uint64_t removed = 0;
  for (uint64_t i = 0; i < run->page_count(); ++i) {
    const uint64_t page = run->first_page() + i * kPageBytes;
    const uint8_t kind = run->kind();
    Stripe& st = stripes_[belt_stripe_of(run->file_key(), kind, page)];
    WriteGuard guard(locks_, stripe_index(st), st.poisoned);
    Entry* found = st.table.find(table_hash(hash_key_, run->file_key(), kind, page), run->file_key(), kind, page);
    // The same key may by now hold a page from other memory, which must stay; only entries that
    // point at this very run are removed.
    if (found == nullptr || found->tag != PageRef::kRun || found->handle != run) continue;
    Entry e = *found;
    st.table.erase(found);
    account_removal(st, e, true);
    release_entry_page(e);
    ++removed;
  }
  count(counters_.sibling_pages_removed, removed);
}

// Keeps, in order, only the queue items whose key the table holds with the
// same sequence.
void Belt::compact(Stripe& st) {
  std::deque<QueueItem> kept;
  for (const QueueItem& q : st.queue) {
    const Entry* e = st.table.find(table_hash(hash_key_, q.file_key, q.kind, q.page), q.file_key, q.kind, q.page);
    if (e != nullptr && e->seq == q.seq) kept.push_back(q);
  }
  st.queue.swap(kept);
}

// Takes over `ref`. The first admission of a key wins: a second one is dropped and does not move
// the page in the eviction order.
void Belt::admit(uint64_t file_key, uint8_t kind, uint64_t page, PageRef ref, uint8_t origin, uint8_t source,
                 uint8_t cls, const std::atomic<uint64_t>* epoch, uint64_t expected) {
  if (!armed_ || !ref.present()) return;
  if (ref.tag() == PageRef::kOwned) base::panic("belt: an owned copy cannot be admitted");
  const size_t s = belt_stripe_of(file_key, kind, page);
  Stripe& st = stripes_[s];
  std::vector<RunMemory*> victims;
  {
    WriteGuard guard(locks_, stripe_index(st), st.poisoned);
    // Tested under the write lock, so it is ordered against invalidation. If a writer moves the
    // epoch before it invalidates, then either this test sees the new value, or the page is
    // inserted first and the invalidation, waiting for the lock, removes it.
    if (epoch != nullptr && epoch->load(std::memory_order_acquire) != expected) {
      count(counters_.stale_admissions);
      return;
    }
    const uint64_t hash = table_hash(hash_key_, file_key, kind, page);
    if (st.table.find(hash, file_key, kind, page) != nullptr) return;

    Entry e;
    e.file_key = file_key;
    e.page = page;
    e.kind = kind;
    e.hash = hash;
    e.seq = st.next_seq++;
    e.origin = origin;
    e.source = source;
    e.cls = cls;
    e.tag = static_cast<uint8_t>(ref.tag());
    e.index = ref.index();
    if (RunMemory* run = ref.run()) {
      PinnedCell* none = nullptr;
      // The reference is taken before the link is published, so whoever sees the link finds the
      // cell already held. If the run was linked before, the reference is handed back.
      pinned_->refs.fetch_add(1, std::memory_order_relaxed);
      if (!run->pinned_link_.compare_exchange_strong(none, pinned_, std::memory_order_acq_rel)) {
        pinned_unref(pinned_);
      }
      run->pages_on_belt_.fetch_add(1, std::memory_order_acq_rel);
      count(counters_.run_pages_admitted);
    }
    st.queue.push_back(QueueItem{file_key, page, e.seq, kind});
    // The table owns the count from here on.
    e.handle = ref.into_raw();
    st.table.insert(e);
    bump(admission_counts_[s].value);

    bump(st.resident, kPageBytes);
    runtime::gauge_add(*counters_.resident_bytes, kPageBytes);
    if (origin == kOriginReadAhead) {
      bump(st.readahead, kPageBytes);
      const uint64_t n = st.unreferenced.fetch_add(1, std::memory_order_acq_rel);
      credit_adjust(n, n + 1);
      if (cls < kClassCount) {
        bump(stats_.admitted[cls]);
        bump(stats_.unreferenced[cls]);
      }
    } else if (origin == kOriginOther) {
      bump(st.other, kPageBytes);
    }
    count(counters_.pages_admitted);

    const uint64_t budget = stripe_budget();
    // The limits and the pinned share are read once, before the loop; only the resident bytes are
    // read again after each eviction.
    const uint64_t limit = stripe_limit();
    const uint64_t pinned_share = pinned_bytes() / kBeltStripeCount;
    for (;;) {
      const uint64_t r = st.resident.load(std::memory_order_relaxed);
      // Pinned bytes count against the limit, but they alone never push out a stripe's last page.
      // With a limit of 8 pages and a pinned share of 3, a stripe of 6 pages evicts one and stops
      // at 5.
      if (!(r > limit || (r >= kPageBytes + 1 && r + pinned_share > limit))) break;
      if (!evict_oldest(st, victims)) break;
      // Names the cause from the size before the eviction. If the plain budget would have been met
      // even with pinned bytes, only the lent limit forced it; if the resident bytes alone were
      // within the limit, the pinned share did.
      if (!(r > budget) && !(r + pinned_share > budget)) {
        count(counters_.lent_limit_evictions);
      } else if (r <= limit) {
        count(counters_.pinned_evictions);
      }
    }
    // Stale items collect when pages leave other than through the queue. The threshold keeps the
    // cost of compaction spread over many admissions: with 100 entries the queue may reach 264
    // items.
    if (st.queue.size() > 2 * st.table.size() + 64) compact(st);
  }
  // The write lock is gone by now, as remove_siblings requires.
  for (RunMemory* run : victims) {
    remove_siblings(run);
    run->release();
  }
}

// Leaves the queue item behind for evict_oldest or compact to discard, and leaves the shared gauge
// and counters to the caller.
bool Belt::remove_key(Stripe& st, uint64_t file_key, uint8_t kind, uint64_t page) {
  Entry* found = st.table.find(table_hash(hash_key_, file_key, kind, page), file_key, kind, page);
  if (found == nullptr) return false;
  Entry e = *found;
  st.table.erase(found);
  account_removal(st, e, false);
  release_entry_page(e);
  return true;
}

void Belt::invalidate(uint64_t file_key, uint8_t kind, std::span<const uint64_t> pages) {
  if (pages.empty() || !armed_) return;
  uint64_t removed = 0;
  for (const uint64_t page : pages) {
    Stripe& st = stripes_[belt_stripe_of(file_key, kind, page)];
    WriteGuard guard(locks_, stripe_index(st), st.poisoned);
    if (remove_key(st, file_key, kind, page)) ++removed;
  }
  // remove_key did not touch the shared gauge, so the whole batch is subtracted here.
  runtime::gauge_sub(*counters_.resident_bytes, removed * kPageBytes);
  count(counters_.pages_removed, removed);
}

void Belt::invalidate_span(uint64_t file_key, uint8_t kind, uint64_t first, uint64_t end, uint64_t stride) {
  if (first >= end || stride == 0 || !armed_) return;
  // Rounds up without forming a sum that could overflow: from 0 to 10000 in steps of 4096 gives
  // 9999 / 4096 + 1 = 3 keys, at 0, 4096 and 8192.
  const uint64_t keys = (end - first - 1) / stride + 1;
  // A grown image region can name tens of millions of pages, nearly all of
  // them never read; a lookup and a stripe lock for each cost seconds, while
  // a walk costs one visit per resident entry (its budget bounds them).
  if (keys <= kSpanLookupKeys) {
    std::vector<uint64_t> pages;
    pages.reserve(keys);
    // Stops by number of keys and not by comparing with `end`, since the last step may wrap past
    // the top of the range.
    for (uint64_t p = first; pages.size() < keys; p += stride) pages.push_back(p);
    invalidate(file_key, kind, pages);
    return;
  }
  uint64_t removed = 0;
  std::vector<uint64_t> hit;
  for (size_t s = 0; s < kBeltStripeCount; ++s) {
    Stripe& st = stripes_[s];
    WriteGuard guard(locks_, stripe_index(st), st.poisoned);
    if (st.table.empty()) continue;
    hit.clear();
    // Matches are only collected here and removed after the walk, so the table does not change
    // while it is being visited.
    st.table.for_each([&](Entry& e) {
      if (e.file_key == file_key && e.kind == kind && e.page >= first && e.page < end &&
          (e.page - first) % stride == 0) {
        hit.push_back(e.page);
      }
    });
    for (const uint64_t page : hit) {
      if (remove_key(st, file_key, kind, page)) ++removed;
    }
  }
  runtime::gauge_sub(*counters_.resident_bytes, removed * kPageBytes);
  count(counters_.pages_removed, removed);
}

uint64_t Belt::drop_file(uint64_t file_key) { return drop_file_where(file_key, -1); }

uint64_t Belt::drop_file_kind(uint64_t file_key, uint8_t kind) { return drop_file_where(file_key, kind); }

uint64_t Belt::clear_all() { return drop_file_where(0, -1, true); }

// A negative `kind` matches every kind, and `every_file` overrides both filters. Returns the
// number of bytes removed.
uint64_t Belt::drop_file_where(uint64_t file_key, int kind, bool every_file) {
  if (!armed_) return 0;
  uint64_t removed = 0;
  std::vector<Entry> kept;
  const auto dropped = [&](const Entry& e) {
    return every_file || (e.file_key == file_key && (kind < 0 || e.kind == kind));
  };
  for (size_t s = 0; s < kBeltStripeCount; ++s) {
    Stripe& st = stripes_[s];
    WriteGuard guard(locks_, stripe_index(st), st.poisoned);
    if (st.table.empty() && st.queue.empty()) continue;
    // The stripe's figures are counted afresh from the entries that stay and stored at the end,
    // instead of being reduced entry by entry.
    uint64_t left = 0, readahead = 0, unreferenced = 0, other = 0;
    bool any = false;
    st.table.for_each([&](Entry& e) {
      if (dropped(e)) {
        any = true;
        return;
      }
      ++left;
      if (e.origin == kOriginReadAhead) {
        ++readahead;
        if (!e.was_referenced()) ++unreferenced;
      } else if (e.origin == kOriginOther) {
        ++other;
      }
    });
    // A stripe with nothing of the file keeps its table: the end of one
    // engine's file walks every stripe while other files may fill the belt,
    // and rebuilding their tables would cost far more than the walk. Its
    // queue still loses the items of entries gone before.
    if (!any && !st.table.empty()) {
      compact(st);
    } else {
      kept.clear();
      st.table.for_each([&](Entry& e) {
        if (!dropped(e)) {
          // The copy keeps its handle and sequence number, so the page's count moves through the
          // rebuild untouched and its queue item still matches.
          kept.push_back(e);
          return;
        }
        if (e.origin == kOriginReadAhead && !e.was_referenced() && e.cls < kClassCount) {
          bump(stats_.wasted[e.cls]);
          sat_sub(stats_.unreferenced[e.cls], 1);
        }
        Entry gone = e;
        release_entry_page(gone);
        ++removed;
      });
      st.table.clear();
      for (const Entry& e : kept) st.table.insert(e);
      // Must follow the rebuild: it looks up every queue item and would discard those of kept
      // entries while the table is empty.
      compact(st);
    }
    st.resident.store(left * kPageBytes, std::memory_order_relaxed);
    st.readahead.store(readahead * kPageBytes, std::memory_order_relaxed);
    stripe_unref_set(st, unreferenced);
    st.other.store(other * kPageBytes, std::memory_order_relaxed);
  }
  runtime::gauge_sub(*counters_.resident_bytes, removed * kPageBytes);
  count(counters_.pages_removed, removed);
  return removed * kPageBytes;
}

// Asks for the belt only if it exists, so forgetting a file never builds it. An exception from the
// drop ends here, as the function is noexcept.
void belt_forget_file(uint64_t file_key) noexcept {
  Belt* b = belt_if_built();
  if (b == nullptr) return;
  try {
    (void)b->drop_file(file_key);
  } catch (...) {
  }
}

// Only swaps the number and returns the old one. Pages above the new budget stay until
// shrink_stripes or a later admission to their stripe evicts them.
uint64_t Belt::exchange_stripe_budget(uint64_t stripe_budget) noexcept {
  return stripe_budget_.exchange(stripe_budget, std::memory_order_acq_rel);
}

// Evicts down to the given size alone, without regard to pinned or lent bytes. Victims are handled
// after each stripe's lock is released, and removing their siblings can already shrink stripes not
// yet visited.
void Belt::shrink_stripes(uint64_t stripe_budget) {
  std::vector<RunMemory*> victims;
  for (size_t s = 0; s < kBeltStripeCount; ++s) {
    Stripe& st = stripes_[s];
    {
      WriteGuard guard(locks_, stripe_index(st), st.poisoned);
      while (st.resident.load(std::memory_order_relaxed) > stripe_budget && evict_oldest(st, victims)) {
      }
    }
    for (RunMemory* run : victims) {
      remove_siblings(run);
      run->release();
    }
    victims.clear();
  }
}

uint64_t Belt::counted_hits() const noexcept {
  uint64_t sum = 0;
  for (size_t g = 0; g < StripeLocks::kGroups; ++g) {
    for (const std::atomic<uint64_t>& n : lookup_counts_[g].hits) sum += n.load(std::memory_order_relaxed);
  }
  return sum;
}

uint64_t Belt::counted_misses() const noexcept {
  uint64_t sum = 0;
  for (size_t g = 0; g < StripeLocks::kGroups; ++g) {
    for (const std::atomic<uint64_t>& n : lookup_counts_[g].misses) sum += n.load(std::memory_order_relaxed);
  }
  return sum;
}

// The read lock keeps the table and queue sizes steady, but the unreferenced figure can still fall
// while it is held, through first uses by other readers.
BeltStripeFigures Belt::stripe_figures(size_t s) const {
  Stripe& st = stripes_[s];
  ReadGuard guard(locks_, stripe_index(st), st.poisoned);
  BeltStripeFigures f;
  f.entries = st.table.size();
  f.queue_items = st.queue.size();
  f.resident_bytes = st.resident.load(std::memory_order_relaxed);
  f.readahead_bytes = st.readahead.load(std::memory_order_relaxed);
  f.unreferenced_readahead = st.unreferenced.load(std::memory_order_relaxed);
  f.other_bytes = st.other.load(std::memory_order_relaxed);
  return f;
}

// ---- The process belt ----------------------------------------------------------

namespace {

// Null until the process belt is complete. It lets belt_if_built look without starting the build
// that belt() would.
std::atomic<Belt*> g_belt{nullptr};

uint64_t unreferenced_sum() {
  Belt* b = belt_if_built();
  if (b == nullptr) return 0;
  uint64_t sum = 0;
  for (size_t s = 0; s < kBeltStripeCount; ++s) sum += b->stripe_figures(s).unreferenced_readahead;
  return sum;
}

std::array<uint64_t, 2> source_figures(int source) {
  Belt* b = belt_if_built();
  if (b == nullptr) return {0, 0};
  return {b->source_used(source), b->source_wasted(source)};
}

// Four groups of five: admitted, used, wasted and unreferenced pages start at 0, 5, 10 and 15, so
// the layout holds at most five classes. It calls belt(), which builds the belt if there is none
// yet.
std::array<uint64_t, 20> rate_figures() {
  const BeltReadAheadStats& r = belt().readahead();
  std::array<uint64_t, 20> out{};
  for (size_t c = 0; c < kClassCount; ++c) {
    out[c] = r.admitted[c].load(std::memory_order_relaxed);
    out[5 + c] = r.used[c].load(std::memory_order_relaxed);
    out[10 + c] = r.wasted[c].load(std::memory_order_relaxed);
    out[15 + c] = r.unreferenced[c].load(std::memory_order_relaxed);
  }
  return out;
}

const runtime::BeltCounterSource kBeltCounterSource{
    .built = [] { return belt_if_built() != nullptr; },
    .stripe_figure_sum = unreferenced_sum,
    .lane_figures = [] { return source_figures(0); },
    .graph_figures = [] { return source_figures(1); },
    .rate_figures = rate_figures,
};

Belt* build_process_belt() {
  const runtime::BeltBudgetPlan& plan = runtime::fifo_res_budget();
  auto* b = new Belt(plan.budget, runtime::hash_key(), BeltHooks{}, BeltWire::kEngine);
  b->set_elastic_ceiling(plan.elastic_ceiling);
  b->mark_installed();
  // Published last and with release order, so a thread that gets the pointer through belt_if_built
  // also sees the ceiling and the installed mark.
  g_belt.store(b, std::memory_order_release);
  return b;
}

}  // namespace

// The static local makes the build happen once, even when several threads call first. The belt is
// allocated with new and not deleted here, so static destruction does not end it.
Belt& belt() {
  static Belt* const b = build_process_belt();
  return *b;
}

Belt* belt_if_built() noexcept { return g_belt.load(std::memory_order_acquire); }

const runtime::BeltCounterSource& belt_counter_source() noexcept { return kBeltCounterSource; }

}  // namespace orvane_engine::belt
