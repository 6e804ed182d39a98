/*
 * Checks a page cache that splits its byte budget evenly over 256 stripes and evicts each stripe
 * in admission order. Pages go in through admit as counted references, leave by eviction,
 * invalidation or a file drop, and stay readable for whoever still holds a reference. Test pages
 * carry bytes derived from their key, so an answer with the wrong page shows as a byte mismatch,
 * and the belt's counters are held against totals recomputed from its stripes. Further tests
 * compare two belts fed the same steps, or a belt with a plain queue model, race threads against
 * eviction, and probe the process-wide belt in child processes.
 */
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/belt/belt_page_services.hpp"

#include "orvane_engine/tests/child_process.hpp"
#include "base/src/panic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

using orvane_engine::belt::Belt;
using orvane_engine::runtime::HashKey;
using orvane_engine::belt::kPageBytes;
using orvane_engine::belt::PageRef;
using orvane_engine::belt::RunMemory;

constexpr HashKey kKey{0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL};
constexpr uint64_t kMiB = 1ull << 20;
// Passed to admit for a page that belongs to no read-ahead class. A plain lookup counts no first
// use for such a page; the counting lookups do.
constexpr uint8_t kNone = orvane_engine::belt::kNoClass;

// A page whose bytes say which key it was made for.
std::array<uint8_t, kPageBytes> page_bytes(uint64_t file_key, uint8_t kind, uint64_t page, uint8_t salt = 0) {
  std::array<uint8_t, kPageBytes> b{};
  for (size_t i = 0; i < b.size(); i += 8) {
    // The kind sits in the top byte and the page plus word offset in the low bits, so two pages of
    // one file and kind differ in every word. The salts used here, 1 and 2, change bits that are
    // zero in page + i for aligned pages, so a salted page cannot pass for the plain one.
    const uint64_t w = (file_key * 0x9E3779B97F4A7C15ULL) ^ (page + i) ^ (uint64_t{kind} << 56) ^ salt;
    std::memcpy(&b[i], &w, 8);
  }
  return b;
}

PageRef single_for(uint64_t file_key, uint8_t kind, uint64_t page, uint8_t salt = 0) {
  const auto b = page_bytes(file_key, kind, page, salt);
  // The array dies on return, so callers depend on the new page not pointing into it.
  return PageRef::new_single(b.data());
}

bool holds(const PageRef& r, uint64_t file_key, uint8_t kind, uint64_t page, uint8_t salt = 0) {
  const auto b = page_bytes(file_key, kind, page, salt);
  // Presence is tested first, so an absent reference answers false and its data is not touched.
  return r.present() && std::memcmp(r.data(), b.data(), kPageBytes) == 0;
}

// `n` page offsets of file `fk`, kind 0, that all fall into one stripe.
std::vector<uint64_t> same_stripe_pages(uint64_t fk, size_t n, uint64_t from = 0) {
  // The stripe wanted is that of `from` itself, so `from` is the first offset returned and the
  // rest ascend without repeats. The stripe comes from the key alone, not from a belt, so one list
  // serves whatever belt a test builds. Kind is fixed at 0: the same offsets under another kind
  // may fall elsewhere.
  const size_t want = orvane_engine::belt::belt_stripe_of(fk, 0, from);
  std::vector<uint64_t> out;
  for (uint64_t p = from; out.size() < n; p += kPageBytes) {
    if (orvane_engine::belt::belt_stripe_of(fk, 0, p) == want) out.push_back(p);
  }
  return out;
}

// An independent total to hold against the resident_bytes counter. Stripes are read one after
// another, so the two can be compared only while no other thread changes the belt; the threaded
// tests join first.
uint64_t resident_sum(const Belt& b) {
  uint64_t sum = 0;
  for (size_t s = 0; s < orvane_engine::belt::kBeltStripeCount; ++s) sum += b.stripe_figures(s).resident_bytes;
  return sum;
}

// Recomputes the read-ahead credit from the stripes: each gives its cap less its unreferenced
// read-ahead pages, and nothing once it is at or past the cap. With a cap of 1 and three unused
// pages in one stripe, the other 255 stripes give 255.
uint64_t expected_credit(const Belt& b) {
  uint64_t sum = 0;
  const uint64_t c = b.readahead().stripe_cap;
  for (size_t s = 0; s < orvane_engine::belt::kBeltStripeCount; ++s) {
    const uint64_t n = b.stripe_figures(s).unreferenced_readahead;
    // Compared before subtracting, because c - n is unsigned and would wrap to a huge credit when
    // n exceeds c.
    sum += n < c ? c - n : 0;
  }
  return sum;
}

// A belt needs one whole page per stripe to arm: 1 MiB over 256 stripes is exactly 4096 bytes. One
// byte less leaves a share below a page, and both budgets then read zero rather than a useless
// remainder. 64 MiB gives 262144 bytes, or 64 pages, per stripe.
TEST(Belt, ArmsAtOneMebibyte) {
  struct Case {
    uint64_t budget;
    bool armed;
    uint64_t stripe_budget;
  };
  for (const Case c : {Case{0, false, 0}, Case{kMiB - 1, false, 0}, Case{kMiB, true, 4096},
                       Case{64 * kMiB, true, 256 * 1024}}) {
    Belt b(c.budget, kKey);
    EXPECT_EQ(b.armed(), c.armed) << c.budget;
    EXPECT_EQ(b.stripe_budget(), c.stripe_budget) << c.budget;
    EXPECT_EQ(b.total_budget(), c.stripe_budget * 256) << c.budget;
  }
}

TEST(Belt, DisarmedBeltHoldsNothing) {
  Belt b(kMiB - 1, kKey);
  PageRef page = single_for(1, 0, 0);
  // The clone is taken before the page is moved into admit, so a count of 1 afterwards means the
  // belt let go of its reference.
  PageRef mine = page.clone();
  // After the reference come how the page arrived (0 on demand, 1 read-ahead, 2 neither), the
  // source that asked for it, and its read-ahead class.
  b.admit(1, 0, 0, std::move(page), 0, 0, kNone);
  EXPECT_EQ(mine.single()->refs.load(), 1u) << "a disarmed admission releases its page";
  EXPECT_FALSE(b.lookup(1, 0, 0).present());
  EXPECT_FALSE(b.lookup_at(1, 0, 0).present());
  // A lookup_at on a disarmed belt is not a miss, so a belt that is switched off leaves the hit
  // rate alone.
  EXPECT_EQ(b.counted_misses(), 0u);
  const uint64_t pages[] = {0};
  b.invalidate(1, 0, pages);
  EXPECT_EQ(b.drop_file(1), 0u);
}

// The two pages share a key and differ in salt, so the bytes found tell which one stayed. The
// second is offered as read-ahead of class 3, which shows that a refused page leaves the class
// counters alone too.
TEST(Belt, AdmissionNeverReplacesAnEntry) {
  Belt b(64 * kMiB, kKey);
  b.admit(7, 0, 4096, single_for(7, 0, 4096, 1), 0, 0, kNone);
  PageRef second = single_for(7, 0, 4096, 2);
  PageRef watch = second.clone();
  b.admit(7, 0, 4096, std::move(second), 1, 0, 3);
  EXPECT_EQ(watch.single()->refs.load(), 1u) << "the second page is released";
  PageRef got = b.lookup(7, 0, 4096);
  EXPECT_TRUE(holds(got, 7, 0, 4096, 1));
  EXPECT_EQ(b.counters().pages_admitted->load(), 1u);
  EXPECT_EQ(b.readahead().admitted[3].load(), 0u) << "the refused read-ahead page is not counted";
}

// One page is admitted, then asked for with one part of the key changed at a time, so a comparison
// that dropped a field would show as a false hit. The plane bit is part of the page offset and
// makes a separate key.
TEST(Belt, KeysDifferInEveryField) {
  Belt b(64 * kMiB, kKey);
  b.admit(1, 0, 0, single_for(1, 0, 0), 0, 0, kNone);
  EXPECT_TRUE(b.lookup(1, 0, 0).present());
  EXPECT_FALSE(b.lookup(2, 0, 0).present());
  EXPECT_FALSE(b.lookup(1, 1, 0).present());
  EXPECT_FALSE(b.lookup(1, 0, 4096).present());
  EXPECT_FALSE(b.lookup(1, 0, orvane_engine::belt::kPlanePageBit).present());
}

// An admission may carry an epoch and the value its producer read before fetching. The first
// matches at 5 and goes in; after the store of 6, the second still brings 5 and is turned away,
// counted as stale and adding no resident bytes.
TEST(Belt, StaleEpochIsRefused) {
  Belt b(64 * kMiB, kKey);
  std::atomic<uint64_t> epoch{5};
  b.admit(1, 0, 0, single_for(1, 0, 0), 0, 0, kNone, &epoch, 5);
  epoch.store(6);
  b.admit(1, 0, 4096, single_for(1, 0, 4096), 0, 0, kNone, &epoch, 5);
  EXPECT_TRUE(b.lookup(1, 0, 0).present());
  EXPECT_FALSE(b.lookup(1, 0, 4096).present());
  EXPECT_EQ(b.counters().stale_admissions->load(), 1u);
  EXPECT_EQ(b.counters().resident_bytes->load(), kPageBytes);
}

TEST(Belt, FifoIgnoresUse) {
  Belt b(8192 * 256, kKey);  // two pages per stripe
  const auto p = same_stripe_pages(3, 3);
  b.admit(3, 0, p[0], single_for(3, 0, p[0]), 0, 0, kNone);
  b.admit(3, 0, p[1], single_for(3, 0, p[1]), 0, 0, kNone);
  // Five hits on the oldest page would save it under a use-ordered policy; here they must not
  // change the queue.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(b.lookup_at(3, 0, p[0]).present());
  b.admit(3, 0, p[2], single_for(3, 0, p[2]), 0, 0, kNone);
  EXPECT_FALSE(b.lookup(3, 0, p[0]).present()) << "the oldest goes, however often it was read";
  EXPECT_TRUE(holds(b.lookup(3, 0, p[1]), 3, 0, p[1]));
  EXPECT_TRUE(holds(b.lookup(3, 0, p[2]), 3, 0, p[2]));
  EXPECT_EQ(b.counters().resident_bytes->load(), 2 * kPageBytes);
  EXPECT_EQ(b.counters().pages_removed->load(), 1u);
}

TEST(Belt, PageRefOutlivesEvictionAndInvalidation) {
  Belt b(kMiB, kKey);  // one page per stripe
  const auto p = same_stripe_pages(4, 2);
  b.admit(4, 0, p[0], single_for(4, 0, p[0]), 0, 0, kNone);
  PageRef held = b.lookup(4, 0, p[0]);
  b.admit(4, 0, p[1], single_for(4, 0, p[1]), 0, 0, kNone);
  EXPECT_FALSE(b.lookup(4, 0, p[0]).present());
  EXPECT_TRUE(holds(held, 4, 0, p[0]));
  // Eviction gives up the belt's reference and no more, so the reader's is the one left and the
  // bytes stay valid.
  EXPECT_EQ(held.single()->refs.load(), 1u) << "only the reader holds the evicted page";

  PageRef held2 = b.lookup(4, 0, p[1]);
  const uint64_t pages[] = {p[1]};
  b.invalidate(4, 0, pages);
  EXPECT_FALSE(b.lookup(4, 0, p[1]).present());
  EXPECT_TRUE(holds(held2, 4, 0, p[1]));
  EXPECT_EQ(b.counters().resident_bytes->load(), 0u);

  // The invalidated entry's queue item is stale: the next admission into the
  // stripe must not evict on its account.
  const auto q = same_stripe_pages(4, 1, p[1] + kPageBytes);
  // The same key goes in again while its old queue item may still be waiting. If that item were
  // matched by key alone, it would evict the fresh entry, and the stripe would count no entries
  // instead of one.
  b.admit(4, 0, p[1], single_for(4, 0, p[1]), 0, 0, kNone);
  EXPECT_TRUE(b.lookup(4, 0, p[1]).present());
  EXPECT_EQ(b.stripe_figures(orvane_engine::belt::belt_stripe_of(4, 0, p[1])).entries, 1u);
}

// The pages of a run share one buffer, so the memory can only be freed as a whole. Evicting one
// page therefore takes its siblings off the belt too, whichever stripes they lie in, since keeping
// them would hold the buffer for a part of its pages.
TEST(Belt, EvictingOnePageOfARunRemovesItsSiblings) {
  // This gauge belongs to the process, not to one belt, so the test works with the difference from
  // its starting value.
  const uint64_t released_before = orvane_engine::belt::run_memory_released_bytes();
  Belt b(64 * kMiB, kKey);  // 64 pages per stripe
  constexpr uint64_t kPages = 4;
  const uint64_t first = 40 * kPageBytes;
  // The run starts with one reference owned by its maker. Each share_run below hands a further one
  // to the belt, and the maker's must be released once the pages are admitted or the buffer is not
  // freed.
  RunMemory* run = run_memory_new(orvane_engine::belt::lent_heap_buffer(kPages), kPages, 9, first);
  for (uint64_t i = 0; i < kPages; ++i) {
    const auto bytes = page_bytes(9, 0, first + i * kPageBytes);
    std::memcpy(run->page_data(i), bytes.data(), kPageBytes);
  }
  for (uint32_t i = 0; i < kPages; ++i) {
    b.admit(9, 0, first + i * kPageBytes, PageRef::share_run(run, i), 1, 1, 2);
  }
  EXPECT_EQ(run->pages_on_belt(), kPages);
  // A plain lookup, yet it counts a first use because these pages are classed. That is why one of
  // the four later shows as used and three as wasted.
  PageRef reader = b.lookup(9, 0, first + 2 * kPageBytes);
  ASSERT_EQ(reader.tag(), PageRef::kRun);
  run->release();  // the producer's reference

  // Fill the stripe of page 0 until the FIFO takes it (a lookup would count
  // a use of the classed page, so watch the removals instead).
  const size_t s0 = orvane_engine::belt::belt_stripe_of(9, 0, first);
  // Page 0 of the run is the oldest entry of its stripe, so the first removal must be that page.
  // With room for 64 pages, at most 64 filler pages are needed, and the loop stops at the first
  // removal.
  for (uint64_t p = 1 << 30; b.counters().pages_removed->load() == 0; p += kPageBytes) {
    if (orvane_engine::belt::belt_stripe_of(9, 0, p) == s0) b.admit(9, 0, p, single_for(9, 0, p), 0, 0, kNone);
  }
  for (uint64_t i = 0; i < kPages; ++i) {
    EXPECT_FALSE(b.lookup(9, 0, first + i * kPageBytes).present()) << i;
  }
  EXPECT_EQ(b.counters().sibling_pages_removed->load(), kPages - 1);
  EXPECT_TRUE(holds(reader, 9, 0, first + 2 * kPageBytes)) << "the reader keeps the run alive";
  // One reader of a single page pins all four, 16384 bytes. The released gauge shows the same
  // amount: memory that has left the belt but is still held by a reader.
  EXPECT_EQ(b.pinned_bytes(), kPages * kPageBytes);
  EXPECT_EQ(orvane_engine::belt::run_memory_released_bytes() - released_before, kPages * kPageBytes);
  // All four were classed read-ahead; only the one the reader looked up was used.
  EXPECT_EQ(b.readahead().wasted[2].load(), kPages - 1);
  EXPECT_EQ(b.readahead().used[2].load(), 1u);

  // This is the last reference, so the buffer goes and both gauges fall back to where they were.
  reader.reset();
  EXPECT_EQ(b.pinned_bytes(), 0u);
  EXPECT_EQ(orvane_engine::belt::run_memory_released_bytes(), released_before);
  EXPECT_EQ(resident_sum(b), b.counters().resident_bytes->load());
}

// A run's buffer must hold as many pages as the run claims, and its first offset must be a
// multiple of the page size: 3 pages in a buffer of 2, or an offset of 100, panics. Page indexes
// run from 0 to 1 here, so 2 panics as well.
TEST(Belt, RunMemoryRefusesAMisfitBuffer) {
  EXPECT_THROW(run_memory_new(orvane_engine::belt::lent_heap_buffer(2), 3, 1, 0), base::Panic);
  EXPECT_THROW(run_memory_new(orvane_engine::belt::lent_heap_buffer(2), 2, 1, 100), base::Panic);
  RunMemory* run = run_memory_new(orvane_engine::belt::lent_heap_buffer(2), 2, 1, 8192);
  EXPECT_EQ(run->bitmap_words(), 1u);
  EXPECT_THROW(run->page_data(2), base::Panic);
  run->release();
}

// Which lookup counts a first use, and under which counters.
TEST(Belt, ReadAheadUseIsCountedOncePerClassAndSource) {
  struct Case {
    const char* what;
    uint8_t source;
    uint8_t cls;
    bool counting;          // lookup_at rather than lookup
    bool counts_use;        // the first lookup counts a use
    uint64_t used0, used1;  // belt source counters afterwards
  };
  // Each row admits one read-ahead page and looks it up twice. A plain lookup counts a use for
  // classed pages alone; a counting lookup does so for unclassed pages too. Source 2 has a first
  // use but moves neither of the two source counters, so both stay 0 in the last row.
  const Case cases[] = {
      {"classed, plain lookup", 1, 2, false, true, 0, 1},
      {"unclassed, plain lookup", 0, kNone, false, false, 0, 0},
      {"unclassed, counting lookup, source 0", 0, kNone, true, true, 1, 0},
      {"unclassed, counting lookup, source 1", 1, kNone, true, true, 0, 1},
      {"classed, counting lookup, source 2", 2, 4, true, true, 0, 0},
  };
  for (const Case& c : cases) {
    Belt b(64 * kMiB, kKey);
    const uint64_t credit0 = b.readahead().credit.load();
    b.admit(5, 0, 0, single_for(5, 0, 0), 1, c.source, c.cls);
    // An unused read-ahead page takes one unit of credit, and its first use gives it back. In the
    // second row nothing counts the use, so the unit stays taken.
    EXPECT_EQ(b.readahead().credit.load(), credit0 - 1) << c.what;
    // The second pass finds the page already marked as used, so the use counters must still read 1
    // while a counting lookup records 2 hits.
    for (int i = 0; i < 2; ++i) {
      PageRef r = c.counting ? b.lookup_at(5, 0, 0) : b.lookup(5, 0, 0);
      EXPECT_TRUE(r.present()) << c.what;
    }
    EXPECT_EQ(b.counters().readahead_first_uses->load(), c.counts_use ? 1u : 0u) << c.what;
    EXPECT_EQ(b.source_used(0), c.used0) << c.what;
    EXPECT_EQ(b.source_used(1), c.used1) << c.what;
    EXPECT_EQ(b.readahead().credit.load(), c.counts_use ? credit0 : credit0 - 1) << c.what;
    // The class counters are arrays indexed by class, and kNone is no index into them.
    if (c.cls < orvane_engine::belt::kClassCount) {
      EXPECT_EQ(b.readahead().admitted[c.cls].load(), 1u) << c.what;
      EXPECT_EQ(b.readahead().used[c.cls].load(), 1u) << c.what;
      EXPECT_EQ(b.readahead().unreferenced[c.cls].load(), 0u) << c.what;
    }
    EXPECT_EQ(b.counted_hits(), c.counting ? 2u : 0u) << c.what;
  }
}

// Each admission pushes out the one before it: p[0] is wasted under source 0, p[1] under source 1,
// both under class 1. The page left is a demand page and takes no credit, so the credit is back at
// 256 full stripes.
TEST(Belt, UnusedReadAheadIsWastedBySourceAndClass) {
  Belt b(kMiB, kKey);  // one page per stripe
  const auto p = same_stripe_pages(6, 3);
  b.admit(6, 0, p[0], single_for(6, 0, p[0]), 1, 0, 1);
  b.admit(6, 0, p[1], single_for(6, 0, p[1]), 1, 1, 1);
  b.admit(6, 0, p[2], single_for(6, 0, p[2]), 0, 0, kNone);
  EXPECT_EQ(b.source_wasted(0), 1u);
  EXPECT_EQ(b.source_wasted(1), 1u);
  EXPECT_EQ(b.readahead().wasted[1].load(), 2u);
  EXPECT_EQ(b.readahead().unreferenced[1].load(), 0u);
  EXPECT_EQ(b.counters().readahead_evicted_unused->load(), 2u);
  EXPECT_EQ(b.readahead().credit.load(), expected_credit(b));
  EXPECT_EQ(b.readahead().credit.load(), 256 * b.readahead().stripe_cap);
}

TEST(Belt, CreditStopsAtTheStripeCap) {
  Belt b(kMiB, kKey);  // C = max(1 MiB / 1024, 4096) / 4096 = 1
  ASSERT_EQ(b.readahead().stripe_cap, 1u);
  // The stripes get room for 64 pages while the read-ahead cap stays at 1, which lets one stripe
  // hold more unused read-ahead than its cap.
  b.exchange_stripe_budget(64 * kPageBytes);  // room for several pages per stripe
  const auto p = same_stripe_pages(8, 3);
  for (uint64_t page : p) b.admit(8, 0, page, single_for(8, 0, page), 1, 1, kNone);
  EXPECT_EQ(b.readahead().credit.load(), 255u) << "a stripe past its cap gives no credit, never negative";
  // Unused pages go from 3 to 2 to 1 with these two reads. At 1 the stripe still sits at its cap,
  // so it has no credit to give back yet; the third use below takes it to 0 and restores the last
  // unit.
  EXPECT_TRUE(b.lookup_at(8, 0, p[0]).present());
  EXPECT_TRUE(b.lookup_at(8, 0, p[1]).present());
  EXPECT_EQ(b.readahead().credit.load(), 255u);
  EXPECT_TRUE(b.lookup_at(8, 0, p[2]).present());
  EXPECT_EQ(b.readahead().credit.load(), 256u);
}

TEST(Belt, DropFileRemovesEveryKindOfOneFileOnly) {
  Belt b(64 * kMiB, kKey);
  for (uint8_t kind : {0, 1, 3}) {
    for (uint64_t i = 0; i < 5; ++i) b.admit(10, kind, i * kPageBytes, single_for(10, kind, i * kPageBytes), 1, 0, 0);
  }
  for (uint64_t i = 0; i < 4; ++i) b.admit(11, 0, i * kPageBytes, single_for(11, 0, i * kPageBytes), 1, 0, 0);
  // Neither demand nor read-ahead, so this page counts in other_bytes. It is the one page there
  // once file 10 is gone.
  b.admit(11, 0, 100 * kPageBytes, single_for(11, 0, 100 * kPageBytes), 2, 0, kNone);
  // Uses one of file 11's four read-ahead pages, leaving 3 unreferenced. The page remains in
  // readahead_bytes all the same, which is why four pages are expected there at the end.
  EXPECT_TRUE(b.lookup_at(11, 0, 0).present());

  EXPECT_EQ(b.drop_file(10), 15 * kPageBytes);
  for (uint8_t kind : {0, 1, 3}) EXPECT_FALSE(b.lookup(10, kind, 0).present());
  EXPECT_EQ(b.counters().resident_bytes->load(), 5 * kPageBytes);
  EXPECT_EQ(resident_sum(b), 5 * kPageBytes);
  EXPECT_EQ(b.readahead().wasted[0].load(), 15u);
  EXPECT_EQ(b.readahead().unreferenced[0].load(), 3u);
  // This lookup is itself the first use of a classed page, so it has to come after the
  // unreferenced count is checked. The credit check that follows reads the stripes afresh and
  // takes it into account.
  EXPECT_TRUE(holds(b.lookup(11, 0, 3 * kPageBytes), 11, 0, 3 * kPageBytes));
  EXPECT_EQ(b.readahead().credit.load(), expected_credit(b));
  uint64_t other = 0, ra = 0;
  for (size_t s = 0; s < 256; ++s) {
    other += b.stripe_figures(s).other_bytes;
    ra += b.stripe_figures(s).readahead_bytes;
  }
  EXPECT_EQ(other, kPageBytes);
  EXPECT_EQ(ra, 4 * kPageBytes);
  EXPECT_EQ(b.drop_file(10), 0u);
}

// 18 pages of file 20 and one of file 21 go in. Dropping kind 3 of file 20 takes 6 and leaves 13,
// among them file 21's page of the same kind.
TEST(Belt, DropFileKindRemovesOneKindOfOneFileOnly) {
  Belt b(64 * kMiB, kKey);
  for (uint8_t kind : {0, 1, 3}) {
    for (uint64_t i = 0; i < 6; ++i) b.admit(20, kind, i * kPageBytes, single_for(20, kind, i * kPageBytes), 0, 0, kNone);
  }
  b.admit(21, 3, 0, single_for(21, 3, 0), 0, 0, kNone);
  EXPECT_EQ(b.drop_file_kind(20, 3), 6 * kPageBytes);
  for (uint64_t i = 0; i < 6; ++i) {
    EXPECT_FALSE(b.lookup(20, 3, i * kPageBytes).present());
    EXPECT_TRUE(holds(b.lookup(20, 0, i * kPageBytes), 20, 0, i * kPageBytes));
    EXPECT_TRUE(holds(b.lookup(20, 1, i * kPageBytes), 20, 1, i * kPageBytes));
  }
  EXPECT_TRUE(holds(b.lookup(21, 3, 0), 21, 3, 0));
  EXPECT_EQ(b.counters().resident_bytes->load(), 13 * kPageBytes);
  EXPECT_EQ(resident_sum(b), 13 * kPageBytes);
  EXPECT_EQ(b.drop_file_kind(20, 3), 0u);
}

TEST(Belt, ShrinkEvictsEveryStripeToTheNewBudget) {
  Belt b(64 * kMiB, kKey);
  for (uint64_t i = 0; i < 4096; ++i) b.admit(12, 0, i * kPageBytes, single_for(12, 0, i * kPageBytes), 0, 0, kNone);
  // Confirms that nothing was evicted while filling: 4096 pages over 256 stripes average 16, well
  // under the 64 each can hold. Otherwise the shrink below would start from an unknown state.
  EXPECT_EQ(b.counters().resident_bytes->load(), 4096 * kPageBytes);
  // The exchange answers the previous stripe budget, 262144 bytes. The same new budget is then
  // given to shrink_stripes, which cuts the stripes that are already over it.
  EXPECT_EQ(b.exchange_stripe_budget(2 * kPageBytes), 64 * kMiB / 256);
  b.shrink_stripes(2 * kPageBytes);
  for (size_t s = 0; s < 256; ++s) EXPECT_LE(b.stripe_figures(s).resident_bytes, 2 * kPageBytes);
  EXPECT_EQ(resident_sum(b), b.counters().resident_bytes->load());
  // The newest page of a full stripe stays.
  EXPECT_TRUE(b.lookup(12, 0, 4095 * kPageBytes).present());
}

TEST(Belt, LentMemoryPastTheBudgetTightensTheStripeLimit) {
  // Static, so the lambda can read it without a capture. It also outlives the test, which is why
  // it is set back to zero at the end: a repeated run would otherwise start with lent memory
  // already past the budget.
  static std::atomic<uint64_t> lent{0};
  Belt b(256 * kMiB, kKey, {[] { return lent.load(); }});  // 1 MiB per stripe
  b.mark_installed();
  const auto p = same_stripe_pages(13, 8);
  for (int i = 0; i < 4; ++i) b.admit(13, 0, p[i], single_for(13, 0, p[i]), 0, 0, kNone);
  EXPECT_EQ(b.counters().resident_bytes->load(), 4 * kPageBytes);
  // Lent memory far past the whole budget: q < 1 MiB, so the stripe keeps
  // one page.
  lent.store(1ull << 40);
  // The stripe could hold 256 pages by its own budget, but the limit is worked out again on
  // admission and now leaves room for one. The four older pages go and the newcomer stays.
  b.admit(13, 0, p[4], single_for(13, 0, p[4]), 0, 0, kNone);
  EXPECT_EQ(b.stripe_figures(orvane_engine::belt::belt_stripe_of(13, 0, p[4])).resident_bytes, kPageBytes);
  EXPECT_EQ(b.counters().lent_limit_evictions->load(), 4u);
  EXPECT_TRUE(b.lookup(13, 0, p[4]).present());
  lent.store(0);
}

// A plain model of the FIFO: per stripe, a queue of keys in admission order,
// cut from the front while the stripe is over its budget.
TEST(Belt, AgreesWithAPlainFifoModel) {
  constexpr uint64_t kPagesPerStripe = 3;
  Belt b(kPagesPerStripe * kPageBytes * 256, kKey);
  std::map<size_t, std::deque<uint64_t>> model;  // stripe -> pages, oldest first
  // The fixed seed gives the same sequence on each run, so a failing step number can be replayed.
  std::mt19937_64 rng(42);
  // Six pages compete for three places in a stripe, which keeps eviction going. The model is keyed
  // by stripe, so it holds even if both pools land in the same one.
  const auto pool = same_stripe_pages(14, 6);
  const auto pool2 = same_stripe_pages(14, 6, 1 << 24);
  std::vector<uint64_t> pages = pool;
  pages.insert(pages.end(), pool2.begin(), pool2.end());
  for (int step = 0; step < 5000; ++step) {
    const uint64_t page = pages[rng() % pages.size()];
    auto& q = model[orvane_engine::belt::belt_stripe_of(14, 0, page)];
    // Found before the belt or the queue changes; the iterator stays valid because the queue is
    // modified only after its last use.
    const auto at = std::find(q.begin(), q.end(), page);
    switch (rng() % 3) {
      case 0:
      case 1:
        b.admit(14, 0, page, single_for(14, 0, page), 0, 0, kNone);
        // Admitting a page that is already there must not move it to the back, so the model
        // appends only when the page was absent.
        if (at == q.end()) {
          q.push_back(page);
          while (q.size() > kPagesPerStripe) q.pop_front();
        }
        break;
      default: {
        const uint64_t one[] = {page};
        b.invalidate(14, 0, one);
        if (at != q.end()) q.erase(at);
      }
    }
    for (uint64_t p : pages) {
      const auto& mq = model[orvane_engine::belt::belt_stripe_of(14, 0, p)];
      const bool want = std::find(mq.begin(), mq.end(), p) != mq.end();
      // Checking each page after each step catches a wrong eviction at the step that made it.
      // These are unclassed demand pages and lookups do not reorder a FIFO, so the check leaves
      // the outcome alone.
      PageRef r = b.lookup(14, 0, p);
      ASSERT_EQ(r.present(), want) << "step " << step << " page " << p;
      if (want) {
        ASSERT_TRUE(holds(r, 14, 0, p));
      }
    }
  }
  for (size_t s = 0; s < 256; ++s) {
    const auto f = b.stripe_figures(s);
    // Invalidated entries leave queue items behind, and compaction keeps these in proportion. A
    // stripe with 3 entries may queue at most 71 items, an empty one at most 65.
    EXPECT_LE(f.queue_items, 2 * f.entries + 65) << "stale queue items are compacted";
  }
}

TEST(Belt, ConcurrentAdmitLookupEvictStaysConsistent) {
  Belt b(2 * kMiB, kKey);  // two pages per stripe: constant eviction
  constexpr int kThreads = 8;
  constexpr uint64_t kFiles = 3;
  // 3 files of 2048 pages make 6144 keys for the 512 pages the belt can hold. Runs that start near
  // the last page reach a little past this range.
  constexpr uint64_t kPages = 2048;
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable changes while the thread
    // runs.
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      std::vector<PageRef> held;
      for (int i = 0; i < 20000; ++i) {
        const uint64_t fk = rng() % kFiles;
        const uint64_t page = (rng() % kPages) * kPageBytes;
        const int op = static_cast<int>(rng() % 16);
        if (op < 6) {
          if (rng() % 4 == 0) {
            RunMemory* run = run_memory_new(orvane_engine::belt::lent_heap_buffer(4), 4, fk, page);
            // The whole run is filled before any of its pages is admitted: from the first admit
            // on, other threads may read the buffer. The bytes follow from the key just as for
            // singles, so a reader need not know which form it got.
            for (uint32_t k = 0; k < 4; ++k) {
              const auto bytes = page_bytes(fk, 0, page + k * kPageBytes);
              std::memcpy(run->page_data(k), bytes.data(), kPageBytes);
            }
            for (uint32_t k = 0; k < 4; ++k) b.admit(fk, 0, page + k * kPageBytes, PageRef::share_run(run, k), 1, 1, k);
            run->release();
          } else {
            b.admit(fk, 0, page, single_for(fk, 0, page), static_cast<uint8_t>(rng() % 3), 0, kNone);
          }
        } else if (op < 14) {
          PageRef r = op & 1 ? b.lookup(fk, 0, page) : b.lookup_at(fk, 0, page);
          // The threads only raise a flag here, and the test asserts on it after the join.
          if (r.present() && !holds(r, fk, 0, page)) bad = true;
          // Some references are kept for a while, at most 32 per thread, so pages are evicted and
          // dropped while still held. The content check comes first because the move empties r.
          if (r.present() && rng() % 8 == 0) held.push_back(std::move(r));
          if (held.size() > 32) held.erase(held.begin());
        } else if (op == 14) {
          const uint64_t pages[] = {page, page + kPageBytes};
          b.invalidate(fk, 0, pages);
        } else if (rng() % 64 == 0) {
          // Reached about once in 1024 operations, as a drop clears the whole file and frequent
          // ones would leave the belt too empty to evict.
          b.drop_file(fk);
        }
      }
      for (const PageRef& r : held) {
        if (!r.present()) bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load()) << "a lookup answered bytes of another page";
  EXPECT_EQ(resident_sum(b), b.counters().resident_bytes->load());
  EXPECT_EQ(b.readahead().credit.load(), expected_credit(b));
  uint64_t entries = 0;
  for (size_t s = 0; s < 256; ++s) {
    const auto f = b.stripe_figures(s);
    entries += f.entries;
    EXPECT_EQ(f.resident_bytes, f.entries * kPageBytes);
  }
  EXPECT_EQ(resident_sum(b), entries * kPageBytes);
  // The threads' held references died with their lambdas, so once each file is dropped no page is
  // resident and no run should remain pinned.
  for (uint64_t fk = 0; fk < kFiles; ++fk) b.drop_file(fk);
  EXPECT_EQ(b.counters().resident_bytes->load(), 0u);
  EXPECT_EQ(b.pinned_bytes(), 0u);
}

TEST(Belt, LookupManyAnswersAsOneLookupPerPage) {
  // Two belts given the same pages (singles, a run's pages, classed
  // read-ahead, gaps and another file's pages at the same offsets), one
  // asked page by page, the other in pieces: the same pages, the same bytes
  // and the same first uses counted.
  Belt a(64 * kMiB, kKey), m(64 * kMiB, kKey);
  for (Belt* b : {&a, &m}) {
    for (uint64_t i = 0; i < 3000; ++i) {
      // Every seventh page is left out for both files, so the ranges below contain holes as well
      // as hits.
      if (i % 7 == 3) continue;
      const uint64_t page = i * kPageBytes;
      b->admit(9, 1, page, single_for(9, 1, page), static_cast<uint8_t>(i % 3 == 0), 0,
               i % 5 == 0 ? uint8_t{2} : kNone);
      if (i % 11 == 0) b->admit(10, 1, page, single_for(10, 1, page), 0, 0, kNone);
    }
    RunMemory* run = run_memory_new(orvane_engine::belt::lent_heap_buffer(4), 4, 9, 5000 * kPageBytes);
    for (uint32_t k = 0; k < 4; ++k) {
      const auto bytes = page_bytes(9, 1, (5000 + k) * kPageBytes);
      std::memcpy(run->page_data(k), bytes.data(), kPageBytes);
      b->admit(9, 1, (5000 + k) * kPageBytes, PageRef::share_run(run, k), 0, 0, kNone);
    }
    run->release();
  }
  // Reused for each range without clearing. An absent page must therefore overwrite its slot with
  // an absent reference, or a page from the previous range would show through.
  std::vector<PageRef> got(Belt::kLookupManyPages);
  // The last range covers pages 4990 to 5009: ten absent, the four pages of the run, then six
  // absent.
  for (const uint64_t first : {uint64_t{0}, uint64_t{2048}, uint64_t{4990}}) {
    const uint64_t n = first == 4990 ? 20 : Belt::kLookupManyPages;
    m.lookup_many(9, 1, first * kPageBytes, n, got.data());
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t page = (first + i) * kPageBytes;
      const PageRef want = a.lookup(9, 1, page);
      ASSERT_EQ(got[i].present(), want.present()) << first + i;
      if (want.present()) {
        EXPECT_EQ(0, std::memcmp(got[i].data(), want.data(), kPageBytes)) << first + i;
      }
    }
  }
  EXPECT_EQ(m.counters().readahead_first_uses->load(), a.counters().readahead_first_uses->load());
  EXPECT_EQ(m.readahead().credit.load(), a.readahead().credit.load());
  // One page above the limit panics rather than being cut short.
  EXPECT_THROW(m.lookup_many(9, 1, 0, Belt::kLookupManyPages + 1, got.data()), base::Panic);
}

TEST(Belt, CopyAtAnswersAndCountsAsLookupAtDoes) {
  // Two belts given the same steps, one asked through lookup_at, the other
  // through copy_at: the bytes, the hit and miss counts and the read-ahead
  // first uses agree, for a single page, a run's page and an absent key.
  Belt a(64 * kMiB, kKey), c(64 * kMiB, kKey);
  for (Belt* b : {&a, &c}) {
    b->admit(5, 0, 0, single_for(5, 0, 0), 1, 0, kNone);
    RunMemory* run = run_memory_new(orvane_engine::belt::lent_heap_buffer(2), 2, 6, 8192);
    for (uint32_t k = 0; k < 2; ++k) {
      const auto bytes = page_bytes(6, 1, 8192 + k * kPageBytes);
      std::memcpy(run->page_data(k), bytes.data(), kPageBytes);
      b->admit(6, 1, 8192 + k * kPageBytes, PageRef::share_run(run, k), 0, 0, kNone);
    }
    run->release();
  }
  struct Ask {
    uint64_t fk;
    uint8_t kind;
    uint64_t page, pos, len;
  };
  // The second ask ends exactly at the page end (4032 + 64 = 4096), and the third does so within
  // the run's second page. Then come a wrong kind and an unknown file, both misses, and a repeat
  // that adds a hit but no new first use.
  for (const Ask q : {Ask{5, 0, 0, 0, 64}, Ask{5, 0, 0, 4032, 64}, Ask{6, 1, 12288, 100, 3996}, Ask{6, 1, 8192, 0, 4096},
                      Ask{6, 0, 8192, 0, 64}, Ask{7, 0, 0, 0, 64}, Ask{5, 0, 0, 0, 64}}) {
    const PageRef r = a.lookup_at(q.fk, q.kind, q.page);
    // Filled with a marker value, so a write into the buffer for an absent page would be noticed.
    std::vector<uint8_t> got(q.len, 0xEE);
    EXPECT_EQ(c.copy_at(q.fk, q.kind, q.page, q.pos, got.data(), q.len), r.present()) << q.fk << " " << q.page;
    if (r.present()) {
      EXPECT_EQ(0, std::memcmp(got.data(), r.data() + q.pos, q.len)) << q.fk << " " << q.page;
    } else {
      EXPECT_EQ(got, std::vector<uint8_t>(q.len, 0xEE)) << "an absent page writes nothing";
    }
  }
  EXPECT_EQ(c.counted_hits(), a.counted_hits());
  EXPECT_EQ(c.counted_misses(), a.counted_misses());
  EXPECT_EQ(c.counters().readahead_first_uses->load(), a.counters().readahead_first_uses->load());
  EXPECT_EQ(c.source_used(0), a.source_used(0));
  EXPECT_EQ(c.readahead().credit.load(), a.readahead().credit.load());
  uint8_t none[64];
  // 4033 + 64 is 4097, one byte past the page, and that panics even though the page is present.
  EXPECT_THROW(c.copy_at(5, 0, 0, 4033, none, 64), base::Panic);
  Belt off(kMiB - 1, kKey);
  EXPECT_FALSE(off.copy_at(5, 0, 0, 0, none, 64));
  EXPECT_EQ(off.counted_misses(), 0u);
}

TEST(Belt, AQuietReadInPlaceCountsAndMarksNothing) {
  // A reader that already found its pages this call reads them again
  // quietly: the bytes where they lie, and no hit, miss, first use or
  // credit moves; a counted read afterwards still finds each read-ahead
  // page's first use, as lookup_at would.
  Belt b(64 * kMiB, kKey);
  b.admit(5, 0, 0, single_for(5, 0, 0), 1, 0, 2);      // read-ahead, classed
  b.admit(5, 0, 4096, single_for(5, 0, 4096), 1, 1, kNone);  // read-ahead, unclassed
  b.admit(5, 0, 8192, single_for(5, 0, 8192), 0, 0, kNone);  // demand
  // The checks further down pick these by index: 0 hits, 1 misses, 2 first uses, 3 and 4 the uses
  // of sources 0 and 1, 5 credit, 6 uses of class 2.
  const auto figures = [&] {
    return std::vector<uint64_t>{b.counted_hits(), b.counted_misses(), b.counters().readahead_first_uses->load(),
                                 b.source_used(0), b.source_used(1), b.readahead().credit.load(),
                                 b.readahead().used[2].load()};
  };
  const std::vector<uint64_t> before = figures();
  // The page at 12288 was not admitted, so it must answer false without running the callback.
  for (const uint64_t page : {uint64_t{0}, uint64_t{4096}, uint64_t{8192}, uint64_t{12288}}) {
    std::vector<uint8_t> got;
    const bool found = b.read_in_place(5, 0, page, Belt::Find::kQuiet,
                                       [&](const uint8_t* bytes) { got.assign(bytes, bytes + kPageBytes); });
    EXPECT_EQ(found, page != 12288) << page;
    if (found) {
      const auto want = page_bytes(5, 0, page);
      EXPECT_EQ(got, std::vector<uint8_t>(want.begin(), want.end())) << page;
    } else {
      EXPECT_TRUE(got.empty()) << "an absent page is not read";
    }
  }
  EXPECT_EQ(figures(), before);
  for (const uint64_t page : {uint64_t{0}, uint64_t{4096}}) {
    EXPECT_TRUE(b.read_in_place(5, 0, page, Belt::Find::kCounted, [](const uint8_t*) {}));
  }
  EXPECT_EQ(b.counted_hits(), before[0] + 2);
  EXPECT_EQ(b.counters().readahead_first_uses->load(), before[2] + 2);
  EXPECT_EQ(b.source_used(0), before[3] + 1);
  EXPECT_EQ(b.source_used(1), before[4] + 1);
  // Two first uses were counted, but only the page at 0 has a class, so class 2 rises by one.
  EXPECT_EQ(b.readahead().used[2].load(), before[6] + 1);
}

TEST(Belt, CopiesRacingEvictionNeverAnswerAnotherPage) {
  // Two pages per stripe and admissions from every thread: pages are
  // evicted and invalidated under the copies all the time.
  Belt b(2 * kMiB, kKey);
  constexpr int kThreads = 8;
  constexpr uint64_t kPages = 1024;
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      std::array<uint8_t, kPageBytes> got{};
      for (int i = 0; i < 20000; ++i) {
        const uint64_t page = (rng() % kPages) * kPageBytes;
        const int op = static_cast<int>(rng() % 8);
        if (op < 3) {
          b.admit(1, 0, page, single_for(1, 0, page), 0, 0, kNone);
        } else if (op < 7) {
          // The copy is judged only when copy_at answers true, since the buffer is reused and
          // otherwise still holds an earlier page. Comparing the full page also catches a copy
          // mixed from two pages.
          if (b.copy_at(1, 0, page, 0, got.data(), kPageBytes) && got != page_bytes(1, 0, page)) bad = true;
        } else {
          const uint64_t pages[] = {page};
          b.invalidate(1, 0, pages);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad.load()) << "a copy answered bytes of another page";
  b.drop_file(1);
  EXPECT_EQ(b.counters().resident_bytes->load(), 0u);
}

}  // namespace

namespace {

using orvane_engine::belt::run_page_end;

TEST(BeltPages, RunPageEndCountsHeaderDataAndIndexPages) {
  struct Case {
    uint64_t first, entries, end;
  };
  // A run is a header page, then data pages of 128 entries, at least one even when empty. Up to
  // 504 data pages need no index, so 504 * 128 entries end at 505; one more entry makes 505 data
  // pages and one index page, ending at 507.
  const uint64_t one_level = 504 * 128 + 1;  // 505 data pages: one index page
  // 258560 data pages fill 505 index pages of 512 each. That is again more than 504, so one page
  // is added above them, and the end is 1 + 258560 + 505 + 1 = 259067.
  const uint64_t two_levels = 512ull * 505 * 128;  // 258560 data pages: 505 index pages, then 1
  for (const Case c : {Case{0, 0, 2}, Case{0, 1, 2}, Case{0, 128, 2}, Case{0, 129, 3}, Case{10, 129, 13},
                       Case{0, 504 * 128, 505}, Case{0, one_level, 507},
                       Case{0, two_levels, 1 + 258560 + 505 + 1}}) {
    EXPECT_EQ(run_page_end(c.first, c.entries), c.end) << c.first << " " << c.entries;
  }
}

TEST(BeltPages, InvalidateRunRemovesThePlanePagesOfThatRunOnly) {
  Belt b(64 * kMiB, kKey);
  const uint64_t bit = orvane_engine::belt::kPlanePageBit;
  // A run of 129 entries at page 5 covers pages 5, 6, 7.
  for (uint64_t x = 4; x <= 8; ++x) b.admit(20, 1, (x << 12) | bit, single_for(20, 1, (x << 12) | bit), 0, 0, kNone);
  b.admit(20, 1, 6 << 12, single_for(20, 1, 6 << 12), 0, 0, kNone);
  b.admit(20, 0, (6 << 12) | bit, single_for(20, 0, (6 << 12) | bit), 0, 0, kNone);
  // 129 entries need two data pages after the header, so the run ends before page 8. Pages 4 and 8
  // are its neighbours and must survive.
  orvane_engine::belt::belt_invalidate_run(b, 20, 5, 129);
  for (uint64_t x = 4; x <= 8; ++x) {
    EXPECT_EQ(b.lookup(20, 1, (x << 12) | bit).present(), x == 4 || x == 8) << x;
  }
  EXPECT_TRUE(b.lookup(20, 1, 6 << 12).present()) << "an image page without the plane bit stays";
  EXPECT_TRUE(b.lookup(20, 0, (6 << 12) | bit).present()) << "another kind stays";
}

TEST(BeltPages, LookupBatchListsMissingPagesUpToTheDurableEnd) {
  Belt b(64 * kMiB, kKey);
  std::atomic<uint64_t> durable{100 * kPageBytes};
  for (uint64_t i = 0; i < 6; ++i) {
    if (i != 1 && i != 4) b.admit(21, 0, i * kPageBytes, single_for(21, 0, i * kPageBytes), 0, 0, kNone);
  }
  using orvane_engine::belt::belt_lookup_batch;
  using V = std::vector<uint64_t>;
  // Pages 1 and 4 are absent. A start of 4097 is rounded down to its page, so 4096 is listed,
  // followed by 16384 and the first page past the admitted ones.
  EXPECT_EQ(belt_lookup_batch(b, 21, durable, 4097, 0, 3), (V{4096, 16384, 24576}));
  EXPECT_EQ(belt_lookup_batch(b, 21, durable, 0, 0, 1), (V{4096}));
  EXPECT_EQ(belt_lookup_batch(b, 21, durable, 0, 0, 0), V{});
  // Three resident pages and a limit of 4 x 1 examined pages.
  EXPECT_EQ(belt_lookup_batch(b, 21, durable, 8192, 0, 1), (V{16384}));
  // The fifth argument is the kind: these two pages are resident as kind 0 but missing as kind 1.
  EXPECT_EQ(belt_lookup_batch(b, 21, durable, 2 * kPageBytes, 1, 2), (V{8192, 12288}));
  // A fully resident range answers nothing after 4 x count lookups.
  for (uint64_t i = 0; i < 12; ++i) b.admit(22, 0, i * kPageBytes, single_for(22, 0, i * kPageBytes), 0, 0, kNone);
  b.admit(22, 0, 13 * kPageBytes, single_for(22, 0, 13 * kPageBytes), 0, 0, kNone);
  // Asking for 3 examines 12 pages, 0 to 11, all resident. Asking for 4 examines 16, up to page
  // 15, and finds 12, 14 and 15: the scan limit ends it one short of the count asked for.
  EXPECT_EQ(belt_lookup_batch(b, 22, durable, 0, 0, 3), V{});
  EXPECT_EQ(belt_lookup_batch(b, 22, durable, 0, 0, 4), (V{12 * kPageBytes, 14 * kPageBytes, 15 * kPageBytes}));
  // The durable end stops the scan: with the end at 8192 only pages 0 and
  // 4096 are examined.
  durable.store(8192);
  EXPECT_EQ(belt_lookup_batch(b, 21, durable, 0, 0, 5), (V{4096}));
  Belt off(0, kKey);
  // A disarmed belt lists nothing, although it holds none of the pages.
  EXPECT_EQ(belt_lookup_batch(off, 21, durable, 0, 0, 5), V{});
}

}  // namespace

namespace {

// In a fresh process: the process belt as KORVEL_FIFO_RES_BYTES makes it, and
// whether its admissions reach the engine's counters.
const bool kProcessBeltProbe = orvane_engine::testing::register_probe("process_belt", [](const std::string&) {
  using orvane_engine::runtime::snapshot;
  using enum orvane_engine::runtime::Snapshot;
  // Asked before belt() is called, because that call builds the belt and would hide whether
  // something had built it earlier.
  const bool before = orvane_engine::belt::belt_if_built() != nullptr;
  Belt& b = orvane_engine::belt::belt();
  // The process counters are read before the admission, so the text reports only what this one
  // page added.
  const uint64_t admitted0 = snapshot.load(kBeltPagesAdmitted);
  b.admit(1, 0, 0, single_for(1, 0, 0), 0, 0, kNone);
  const bool hit = b.lookup_at(1, 0, 0).present();
  return std::string(before ? "built-early" : "lazy") + " armed=" + std::to_string(b.armed()) +
         " stripe=" + std::to_string(b.stripe_budget()) + " installed=" + std::to_string(b.installed()) +
         " elastic=" + std::to_string(b.elastic_ceiling()) + " hit=" + std::to_string(hit) +
         " wire_admitted=" + std::to_string(snapshot.load(kBeltPagesAdmitted) - admitted0) +
         " wire_resident=" + std::to_string(snapshot.load(kBeltResidentBytes)) + " same=" +
         std::to_string(&orvane_engine::belt::belt() == orvane_engine::belt::belt_if_built());
});

TEST(ProcessBelt, BuiltOnFirstUseFromTheBudget) {
  struct Case {
    const char* bytes;
    const char* answer;
  };
  // The whole text is compared, so fields and their order must match what the probe prints. The
  // budget goes in through the environment of a new child for each case, since a process builds
  // its belt once. One byte under 1 MiB still installs a belt, but a disarmed one.
  for (const Case c : {Case{"1048576", "lazy armed=1 stripe=4096 installed=1 elastic=0 hit=1 wire_admitted=1 "
                                       "wire_resident=4096 same=1"},
                       Case{"1048575", "lazy armed=0 stripe=0 installed=1 elastic=0 hit=0 wire_admitted=0 "
                                       "wire_resident=0 same=1"}}) {
    const auto got = orvane_engine::testing::run_probe("process_belt", {{"KORVEL_FIFO_RES_BYTES", c.bytes}});
    ASSERT_TRUE(got.exited) << got.text;
    EXPECT_EQ(got.text, c.answer) << c.bytes;
  }
}

}  // namespace

namespace {

// Admits file 9's kind-1 pages where spans fall, beside keys no span of it
// may take: another kind, another file, offsets between the stride's.
std::vector<std::pair<uint64_t, uint64_t>> admit_span_fixture(Belt& b) {
  std::vector<uint64_t> pages;
  constexpr uint64_t kBit = uint64_t{1} << 62;
  // Gives 950 offsets, each under three file and kind pairs: 2850 entries. The pages offset by 64
  // bytes lie inside the spans but off the stride, and the last 50 sit far out at 2^39, beyond
  // most keys.
  for (uint64_t k = 0; k < 300; ++k) {
    pages.push_back(k * kPageBytes);
    pages.push_back(k * kPageBytes + 64);
    pages.push_back(kBit | (k * kPageBytes));
  }
  for (uint64_t k = 0; k < 50; ++k) pages.push_back((uint64_t{1} << 39) + k * kPageBytes);
  std::vector<std::pair<uint64_t, uint64_t>> keys;  // (file key << 8 | kind, page)
  for (const uint64_t p : pages) {
    for (const auto& [fk, kind] : {std::pair<uint64_t, uint8_t>{9, 1}, {9, 0}, {10, 1}}) {
      b.admit(fk, kind, p, single_for(fk, kind, p), 0, 0, kNone);
      keys.emplace_back(fk << 8 | kind, p);
    }
  }
  return keys;
}

}  // namespace

TEST(Belt, ASpanRemovesExactlyItsKeysWhetherLookedUpOrWalked) {
  constexpr uint64_t kBit = uint64_t{1} << 62;
  struct Case {
    uint64_t first, end, stride;
  };
  const Case cases[] = {
      {kPageBytes, 200 * kPageBytes, kPageBytes},                       // looked up
      {kPageBytes, 50 * kPageBytes + 1, kPageBytes},                    // an end inside a page
      {3 * kPageBytes, 1000 * kPageBytes, 2 * kPageBytes},              // every other page
      {8 * kPageBytes, 8 * kPageBytes, kPageBytes},                     // empty
      {kPageBytes, uint64_t{1} << 40, kPageBytes},                      // walked
      {kBit | kPageBytes, kBit | (uint64_t{1} << 40), kPageBytes},      // walked, the vector region
      {0, uint64_t{1} << 42, 2 * kPageBytes},                           // walked, every other page
      {(uint64_t{1} << 39) + kPageBytes, uint64_t{1} << 41, kPageBytes},  // walked, past most keys
  };
  for (const Case& c : cases) {
    // Counts the offsets the span names: pages 1 up to but not including 200 give 199. The end is
    // compared first because for an empty span the unsigned subtraction would wrap and look
    // enormous. Above kSpanLookupKeys the resident entries are walked instead of looking up each
    // offset.
    const bool walked = c.end > c.first && (c.end - c.first - 1) / c.stride + 1 > orvane_engine::belt::kSpanLookupKeys;
    Belt b(256 * kMiB, kKey);
    const auto keys = admit_span_fixture(b);
    const uint64_t resident = b.counters().resident_bytes->load();
    b.invalidate_span(9, 1, c.first, c.end, c.stride);
    uint64_t gone = 0;
    for (const auto& [fk_kind, page] : keys) {
      const uint64_t fk = fk_kind >> 8;
      const uint8_t kind = static_cast<uint8_t>(fk_kind & 0xff);
      // Works out the answer from the key alone. The stride is counted from the span's first
      // offset, so a start at page 3 with a stride of two takes the odd pages. From 0 to 2^42 by
      // two pages it takes 150 near pages and 25 at 2^39, 175 in all.
      const bool taken = fk == 9 && kind == 1 && page >= c.first && page < c.end && (page - c.first) % c.stride == 0;
      gone += taken ? 1 : 0;
      EXPECT_EQ(b.lookup(fk, kind, page).present(), !taken)
          << "span " << c.first << ".." << c.end << " / " << c.stride << ": file " << fk << " kind " << int(kind)
          << " page " << page;
    }
    EXPECT_EQ(b.counters().pages_removed->load(), gone) << c.first << ".." << c.end;
    EXPECT_EQ(b.counters().resident_bytes->load(), resident - gone * kPageBytes) << c.first << ".." << c.end;
    EXPECT_EQ(resident_sum(b), resident - gone * kPageBytes) << c.first << ".." << c.end;
    // A walked span is left out since its list could be huge: from page 1 to 2^40 it would name
    // 268435455 offsets.
    if (!walked) {
      // The list the span names, through invalidate, leaves the same belt.
      Belt l(256 * kMiB, kKey);
      (void)admit_span_fixture(l);
      std::vector<uint64_t> list;
      for (uint64_t p = c.first; p < c.end; p += c.stride) list.push_back(p);
      l.invalidate(9, 1, list);
      EXPECT_EQ(l.counters().pages_removed->load(), gone);
      EXPECT_EQ(resident_sum(l), resident_sum(b));
    }
  }
}
