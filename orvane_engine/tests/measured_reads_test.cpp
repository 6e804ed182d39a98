// The measured reads on real engines over logs written by hand: the folds
// and their joins, the runs and depths of the ring reads and their device
// failures (a short completion, a full submission queue, an interrupted
// enter, a refused buffer registration), the fanned warm and band reads
// against their inline answers, the resident budget and its CLAMPED line,
// the checksum roads and their failures, and the access log of the range
// reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/read/fetch_planner.hpp"
#include "orvane_engine/src/read/measured/band_reads.hpp"
#include "orvane_engine/src/read/measured/checksum_reads.hpp"
#include "orvane_engine/src/read/measured/coalesced_uring.hpp"
#include "orvane_engine/src/read/measured/page_runs.hpp"
#include "orvane_engine/src/read/measured/pages_uring.hpp"
#include "orvane_engine/src/read/measured/random_page_bench.hpp"
#include "orvane_engine/src/read/measured/resident_reads.hpp"
#include "orvane_engine/src/read/measured/warm_reads.hpp"
#include "orvane_engine/src/runtime/core_util.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/opening/store_open.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"

namespace {

using orvane_engine::testing::open_engine;

namespace io = orvane_engine::io;
using orvane_engine::testing::LogBuilder;
using orvane_engine::testing::StderrCapture;
using orvane_engine::testing::TempLog;
using orvane_engine::read::FoldPair;

// 2^36 is a multiple of 256, so the low byte of kBig + k is k & 0xFF. The tests below lean on that
// when they expect ids kBig + 2 to kBig + 4 to fold as 2, 3, 4.
constexpr uint64_t kBig = 0x100000000ull * 16;  // past the dense range: no image
// Stands for an open range end: 2^64 - 1, which a read has to cut down to the store's id end.
constexpr uint64_t kTop = ~uint64_t{0};

// memcpy keeps the load legal at any alignment. The bytes are taken in host order, so the value is
// little-endian only on a little-endian host.
uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The reference answer: one pair fed value by value in list order. An empty list gives the
// untouched FoldPair{}, which is also what reads of empty ranges must return.
FoldPair fold_of(const std::vector<uint64_t>& values) {
  FoldPair f;
  for (const uint64_t v : values) f.add(v);
  return f;
}

// n records of ids base, base + 1, ... in log order.
TempLog& write_records(TempLog& log, uint64_t base, uint64_t n) {
  LogBuilder b;
  for (uint64_t k = 0; k < n; ++k) b.node(base + k, 1);
  log.write(b.pad_page().bytes());
  return log;
}

// read_pages_uring's answer over a page list, folded from the file bytes.
uint64_t file_pages_checksum(const std::vector<uint8_t>& file, const std::vector<uint64_t>& pages) {
  uint64_t x = 0;
  // The pages are cut with the engine's own function because the checksum depends on where runs
  // begin: each run is hashed from zero, so other cuts over the same pages would give another
  // answer.
  for (const orvane_engine::read::PageRun& r : orvane_engine::read::cut_page_runs(pages)) {
    uint64_t h = 0;
    // Takes one word, 8 bytes in, from each 64-byte container, 64 per page. The rotation after
    // each XOR makes the order inside a run count.
    for (uint64_t at = r.first; at < r.first + r.pages * 4096; at += 64) h = std::rotl(h ^ le64(&file[at + 8]), 1);
    // Runs meet by plain XOR, so the order in which they complete does not matter, and two equal
    // runs cancel to zero.
    x ^= h;
  }
  return x;
}

TEST(MeasuredFolds, FoldAndJoin) {
  // The pair is checksum and count. Each value is XORed in and the result rotated left by one: 0 ^
  // 1 = 1 becomes 2, then 2 ^ 1 = 3 becomes 6.
  EXPECT_EQ(fold_of({1}), (FoldPair{2, 1}));
  EXPECT_EQ(fold_of({1, 1}), (FoldPair{6, 2}));
  std::vector<uint64_t> v;
  // The wrapping product fills the high bits too, so bits that leave the top of the word and
  // return at the bottom take part in the comparison.
  for (uint64_t i = 0; i < 300; ++i) v.push_back(i * 0x9E3779B97F4A7C15ull);
  // Cuts 0 and 300 leave one side empty. Appending n values to a rotating fold turns the earlier
  // checksum by n mod 64 places: at cut 64, 236 values follow, a turn of 44. A join that forgot
  // the right side's count would fail here.
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{64}, size_t{65}, size_t{299}, size_t{300}}) {
    FoldPair joined = fold_of(std::vector<uint64_t>(v.begin(), v.begin() + cut));
    joined.join(fold_of(std::vector<uint64_t>(v.begin() + cut, v.end())));
    EXPECT_EQ(joined, fold_of(v)) << cut;
  }
}

TEST(MeasuredRanges, CutAtTheIdEndAndRefusedPastTheBound) {
  struct Case {
    uint64_t first, end, id_end, max;
    std::optional<orvane_engine::read::IdRange> want;
  };
  // The end becomes the smaller of end and id_end, but never less than first, so {200, kTop} over
  // 100 ids is the empty {200, 200}. The bound is checked after the cut: 1001 ids are refused
  // against 1000, while starting at 1 leaves exactly 1000 and passes.
  for (const Case c : {Case{0, kTop, 100, 1000, orvane_engine::read::IdRange{0, 100}}, Case{5, 50, 100, 1000, orvane_engine::read::IdRange{5, 50}},
                       Case{200, kTop, 100, 1000, orvane_engine::read::IdRange{200, 200}}, Case{9, 3, 100, 10, orvane_engine::read::IdRange{9, 9}},
                       Case{0, kTop, 1001, 1000, std::nullopt}, Case{1, kTop, 1001, 1000, orvane_engine::read::IdRange{1, 1001}}}) {
    auto r = orvane_engine::read::clamp_id_range("op", c.first, c.end, c.id_end, c.max);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r.value(), *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      // The message quotes the range as it was asked, before the cut. The text is fixed to the one
      // refused row of the table, so a second refused row would need its own text.
      EXPECT_NE(r.error().text().find("op: the range [0, 18446744073709551615) cut at the store's id end 1001 still "
                                      "holds 1001 ids, more than the 1000"),
                std::string::npos)
          << r.error().text();
    }
  }
}

TEST(PageRuns, CutByContiguityAndLength) {
  std::vector<uint64_t> pages;
  for (uint64_t p = 0; p < 300; ++p) pages.push_back(p * 4096);
  // One run holds at most 256 pages, 1 MiB, so 300 adjoining pages become 256 and 44.
  EXPECT_EQ(orvane_engine::read::cut_page_runs(pages), (std::vector<orvane_engine::read::PageRun>{{0, 256}, {256 * 4096, 44}}));
  // A page extends a run only when it directly follows the page listed just before it. The list is
  // neither sorted nor deduplicated: the second 8192, the step back to 4096 and the jump to 12288
  // each start a new run.
  EXPECT_EQ(orvane_engine::read::cut_page_runs(std::vector<uint64_t>{8192, 8192, 4096, 12288}),
            (std::vector<orvane_engine::read::PageRun>{{8192, 1}, {8192, 1}, {4096, 1}, {12288, 1}}));
  struct Depth {
    uint64_t q, pages, band, coalesced;
  };
  // Zero selects the defaults 64, 256 and 256. Other requests are raised to at least 8 and capped
  // at 64 for pages and 256 for bands, while the coalesced depth lets 1000 through.
  for (const Depth d : {Depth{0, 64, 256, 256}, Depth{200, 64, 200, 200}, Depth{3, 8, 8, 8}, Depth{20, 20, 20, 20},
                        Depth{1000, 64, 256, 1000}, Depth{63, 63, 63, 63}}) {
    EXPECT_EQ(orvane_engine::read::pages_uring_depth(d.q), d.pages) << d.q;
    EXPECT_EQ(orvane_engine::read::band_depth(d.q), d.band) << d.q;
    EXPECT_EQ(orvane_engine::read::coalesced_depth(d.q), d.coalesced) << d.q;
  }
}

// ---- ring pools of the tests ------------------------------------------------

uint64_t cap_one() { return 1; }
std::chrono::milliseconds no_wait() { return std::chrono::milliseconds(0); }

io::IoResult<std::unique_ptr<io::UringRing>> tiny_create(uint64_t len) {
  // Eight entries equal the smallest depth pages_uring_depth gives, so a read at depth 8 fits this
  // ring and a deeper one can overrun it.
  auto ring = io::uring_setup(8, 0, 0);
  if (!ring.ok()) return ring.error();
  auto r = std::make_unique<io::UringRing>();
  r->buf = io::page_buf_alloc(len);
  r->ring = std::move(ring).value();
  return r;
}

// Follows the convention of a failed system call, -1 with the reason in errno, so the ring code
// meets it as it would a refusal from the kernel.
int refuse_register(int, unsigned, const void*, unsigned) {
  errno = EPERM;
  return -1;
}
// How many waiting enters are still to be interrupted. It keeps falling below zero afterwards, so
// a test sets it anew before use.
std::atomic<int> g_interrupts{0};
int interrupted_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  // The order of the two conditions matters: an enter that waits for nothing does not use up an
  // interruption. fetch_sub returns the old value, so from 3 the waits see 3, 2, 1 and fail, and
  // the fourth sees 0 and goes through.
  if (min_complete > 0 && g_interrupts.fetch_sub(1) > 0) {
    // The kernel has not been called at this point, so the entries offered in to_submit are still
    // unsubmitted and the caller has to repeat the enter.
    errno = EINTR;
    return -1;
  }
  return io_conveyor::kernel_ring_sys().io_uring_enter(fd, to_submit, min_complete, flags);
}
const io::RingSys& odd_sys() {
  // Built on the first call and kept for the rest of the program, so the reference handed to
  // ring_create does not dangle while a pool still holds rings.
  static const io::RingSys s = [] {
    // Starts from the real kernel table, so the calls not replaced here still reach a working
    // ring.
    io::RingSys r = io_conveyor::kernel_ring_sys();
    r.io_uring_register = refuse_register;
    r.io_uring_enter = interrupted_enter;
    return r;
  }();
  return s;
}
io::IoResult<std::unique_ptr<io::UringRing>> odd_create(uint64_t len) { return io::ring_create(len, odd_sys()); }

io::RingPool make_pool(const char* name, io::IoResult<std::unique_ptr<io::UringRing>> (*create)(uint64_t)) {
  // Returned as a temporary built in the caller's variable, so RingPool needs neither a copy nor a
  // move.
  return io::RingPool(name, io::kScanRingBufLen, io::RingPoolEnv{create, cap_one, no_wait});
}

TEST(PagesUring, AgreesWithTheFileAndAnswersTheDevicesRefusals) {
  TempLog log;
  // 64 records of 64 bytes fill a page, so this log is exactly 300 full pages and ends at offset
  // 1228800.
  write_records(log, kBig, 64 * 300);
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  const std::vector<uint8_t> file = log.read();
  std::vector<uint64_t> pages;
  for (uint64_t p = 0; p < 300; ++p) pages.push_back(p * 4096);
  // Page 17 does not cancel against its first appearance: there it was hashed as part of the
  // 256-page run, here it is hashed alone.
  pages.push_back(17 * 4096);  // a run of its own
  const uint64_t want = file_pages_checksum(file, pages);
  // Zero is also the answer of runs that cancel or were not folded at all, so a zero here would
  // let the comparisons pass without proving anything.
  ASSERT_NE(want, 0u);
  for (const uint64_t q : {0ull, 3ull, 20ull, 200ull}) {
    auto r = orvane_engine::read::read_pages_uring(*e, pages, q);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), want) << q;
  }
  // A page listed twice cancels itself.
  auto twice = orvane_engine::read::read_pages_uring(*e, std::vector<uint64_t>{4096, 4096}, 8);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice.value(), 0u);

  // Plain reads on a ring whose buffer the kernel would not register, with
  // interrupted enters on the way: the same answer.
  io::RingPool odd = make_pool("odd", odd_create);
  // Must be set before the read, as the waits of that read consume it.
  g_interrupts = 3;
  auto plain = orvane_engine::read::read_pages_uring(*e, pages, 64, odd);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(plain.value(), want);
  // Shows that all three interruptions really happened; without it the test would pass even if no
  // wait had met EINTR.
  EXPECT_LE(g_interrupts.load(), 0);

  // Eight submission entries for twenty reads at once.
  io::RingPool tiny = make_pool("tiny", tiny_create);
  std::vector<uint64_t> scattered;
  // Every second page, so no two adjoin and the twenty pages make twenty separate reads.
  for (uint64_t p = 0; p < 40; p += 2) scattered.push_back(p * 4096);
  auto full = orvane_engine::read::read_pages_uring(*e, scattered, 20, tiny);
  ASSERT_FALSE(full.ok());
  // Depth 20 is within the limits and is kept, so more reads are queued at once than the ring has
  // entries, and the read must report that rather than drop some.
  EXPECT_EQ(full.error().text(), "sq full");
  // The same pool serves again after the failure. Depth 8 sends the twenty reads through in
  // smaller groups and the answer is whole.
  auto fits = orvane_engine::read::read_pages_uring(*e, scattered, 8, tiny);
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(fits.value(), file_pages_checksum(file, scattered));

  // A page at the log's end comes back empty: an error, not whatever the
  // window held from the read before.
  const uint64_t end = file.size();
  auto past = orvane_engine::read::read_pages_uring(*e, std::vector<uint64_t>{end}, 8);
  ASSERT_FALSE(past.ok());
  EXPECT_NE(past.error().text().find("short run read in read_pages_uring: 0 of 4096 bytes at offset " +
                                     std::to_string(end)),
            std::string::npos)
      << past.error().text();
  // Three adjoining pages are one read of 12288 bytes, of which the file can supply 8192. The two
  // good pages do not yield a partial checksum.
  auto tail = orvane_engine::read::read_pages_uring(*e, std::vector<uint64_t>{end - 8192, end - 4096, end}, 8);
  ASSERT_FALSE(tail.ok());
  EXPECT_NE(tail.error().text().find("8192 of 12288"), std::string::npos) << tail.error().text();
  // Offset 100 is not on a page boundary; it must surface as an error from the system and not be
  // rounded to page 0.
  auto odd_offset = orvane_engine::read::read_pages_uring(*e, std::vector<uint64_t>{100}, 8);
  ASSERT_FALSE(odd_offset.ok());
  EXPECT_NE(odd_offset.error().text().find("os error"), std::string::npos);
}

// ---- warm reads ------------------------------------------------------------------

TEST(WarmReads, FannedEqualsInlineAndTheSlotsCountHits) {
  TempLog log;
  write_records(log, kBig, 9000);
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  std::vector<uint64_t> ids;
  for (uint64_t k = 0; k < 9000; ++k) ids.push_back(kBig + k);
  // Lengths just below and at 4096, and one well beyond. The fold depends on order, so fanned
  // parts have to be joined in id order to equal the inline answer.
  for (const uint64_t n : {4095ull, 4096ull, 9000ull}) {
    auto inline_answer = orvane_engine::read::read_warm_seqlock(*e, kBig, kBig + n, 8, false);
    auto fanned = orvane_engine::read::read_warm_seqlock(*e, kBig, kBig + n, 8, true);
    ASSERT_TRUE(inline_answer.ok() && fanned.ok());
    // This road folds whole ids, whereas read_warm further down folds their low bytes.
    const FoldPair want = fold_of(std::vector<uint64_t>(ids.begin(), ids.begin() + n));
    EXPECT_EQ(inline_answer.value().checksum, want.checksum) << n;
    EXPECT_EQ(inline_answer.value().served, n);
    EXPECT_EQ(fanned.value().checksum, want.checksum) << n;
    EXPECT_EQ(fanned.value().served, n);
  }
  // The end is cut at the store's ids.
  auto all = orvane_engine::read::read_warm_seqlock(*e, kBig, kTop, 8, true);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value().served, 9000u);

  // One page of 64 ids: the first reads it, the other 63 are hits; the
  // low byte of each id is folded.
  auto warm = orvane_engine::read::read_warm(*e, kBig + 64, kBig + 128);
  ASSERT_TRUE(warm.ok());
  std::vector<uint64_t> lows;
  for (uint64_t k = 64; k < 128; ++k) lows.push_back((kBig + k) & 0xFF);
  EXPECT_EQ(warm.value(), (orvane_engine::read::WarmReadAnswer{fold_of(lows).checksum, 64, 63}));
  auto again = orvane_engine::read::read_warm(*e, kBig + 64, kBig + 128);
  ASSERT_TRUE(again.ok());
  // The page outlives the first call, so now even the first id is a hit.
  EXPECT_EQ(again.value().warm_hits, 64u);
  // A reversed range is an empty answer, not an error.
  EXPECT_EQ(orvane_engine::read::read_warm(*e, 9, 3).value(), (orvane_engine::read::WarmReadAnswer{0, 0, 0}));
}

TEST(WarmReads, TheRangeIsRecordedInTheAccessLog) {
  TempLog log;
  write_records(log, kBig, 300);
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  // Switched on before the reads, with room for 256 ids; the overflow check below counts on that
  // size.
  e->access_log.switch_on(256);
  ASSERT_TRUE(orvane_engine::read::read_warm_seqlock(*e, kBig + 10, kBig + 20, 1, false).ok());
  ASSERT_TRUE(orvane_engine::read::batch_read_pages_fold(*e, kBig + 5, kBig + 7, 0).ok());
  ASSERT_TRUE(orvane_engine::read::read_band_batched_pos(*e, kBig + 1, kBig + 2, 1).ok());
  std::vector<uint64_t> want;
  for (uint64_t k = 10; k < 20; ++k) want.push_back(kBig + k);
  want.insert(want.end(), {kBig + 5, kBig + 6, kBig + 1});
  // Draining empties the log, so each later drain shows only what was recorded since. The ids
  // stand in call order, with range ends left out.
  EXPECT_EQ(e->access_log.drain(), want);
  // A range longer than the ring keeps its last ring-full, in order.
  ASSERT_TRUE(orvane_engine::read::read_warm_seqlock(*e, kBig, kBig + 300, 1, false).ok());
  const std::vector<uint64_t> tail = e->access_log.drain();
  ASSERT_EQ(tail.size(), 256u);
  // 300 ids pass through 256 places, so the oldest 44, offsets 0 to 43, are overwritten.
  EXPECT_EQ(tail.front(), kBig + 44);
  EXPECT_EQ(tail.back(), kBig + 299);
  // An empty range records nothing.
  ASSERT_TRUE(orvane_engine::read::batch_read_pages_fold(*e, kBig + 7, kBig + 7, 0).ok());
  EXPECT_TRUE(e->access_log.drain().empty());
}

// ---- band reads --------------------------------------------------------------

TEST(BandReads, SlicesChunksAndPagesAgree) {
  TempLog log;
  LogBuilder b;
  // Ids lie three apart, so most of a range names ids that do not exist and a count of ids differs
  // from the width of the range.
  for (uint64_t k = 0; k < 5000; ++k) b.node(kBig + 3 * k, 1);
  log.write(b.pad_page().bytes());
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  std::vector<uint64_t> ids, lows;
  for (uint64_t k = 0; k < 5000; ++k) {
    ids.push_back(kBig + 3 * k);
    lows.push_back((kBig + 3 * k) & 0xFF);
  }
  // 2,500 ids: three chunks of 1024, 1024 and 452 ids.
  auto chunks = orvane_engine::read::band_range_fold(*e, kBig, kBig + 2500);
  ASSERT_TRUE(chunks.ok());
  // The range is 2500 wide but holds only multiples of 3 below 2500, the last being 3 * 833 =
  // 2499: 834 ids.
  EXPECT_EQ(chunks.value(), fold_of(std::vector<uint64_t>(ids.begin(), ids.begin() + 834)));
  const uint64_t end = kBig + 3 * 5000;
  auto one = orvane_engine::read::read_band_batched_pos(*e, kBig, end, 1);
  auto eight = orvane_engine::read::read_band_batched_pos(*e, kBig, end, 8);
  ASSERT_TRUE(one.ok() && eight.ok());
  EXPECT_EQ(one.value(), fold_of(ids));
  // The last argument may change how the work is divided but not the fold.
  EXPECT_EQ(eight.value(), one.value());
  // The batched page read folds the low byte, wide (many pages per run) or
  // narrow.
  for (const uint64_t depth : {0ull, 3ull, 1000ull}) {
    auto wide = orvane_engine::read::batch_read_pages_fold(*e, kBig, end, depth);
    ASSERT_TRUE(wide.ok()) << wide.error().text();
    EXPECT_EQ(wide.value(), fold_of(lows)) << depth;
  }
  // The width is 3841, and 3 * 1280 = 3840 is the last offset inside it: 1281 ids, which is twenty
  // full pages and one id on the next.
  auto narrow = orvane_engine::read::batch_read_pages_fold(*e, kBig, kBig + 64 * 3 * 20 + 1, 4);
  ASSERT_TRUE(narrow.ok());
  EXPECT_EQ(narrow.value(), fold_of(std::vector<uint64_t>(lows.begin(), lows.begin() + 1281)));
  // Both ids fall in the gap between kBig and kBig + 3, so a range that finds nothing is an empty
  // fold and no error.
  EXPECT_EQ(orvane_engine::read::band_range_fold(*e, kBig + 1, kBig + 3).value(), FoldPair{});
}

TEST(BandReads, ThreeIdsOfOnePageAndTheProfileLine) {
  TempLog log;
  write_records(log, kBig, 64);
  ::setenv("KORVEL_TIER_STATS", "1", 1);
  auto e = open_engine(log);
  ::unsetenv("KORVEL_TIER_STATS");
  ASSERT_TRUE(e);
  // The variable was set only around the opening, so the engine must have kept the setting. If it
  // were not recording, the counters below would not move.
  ASSERT_TRUE(e->tier.recording());
  // Opening may already have counted reads, so the test compares differences from here.
  const uint64_t reads0 = e->tier.disk_reads.load(), repeats0 = e->tier.repeat_sightings.load();
  const uint64_t pages0 = e->tier.disk_pages.load();
  ::setenv("KORVEL_PROFILE", "0", 1);
  StderrCapture err;
  auto r = orvane_engine::read::batch_read_pages_fold(*e, kBig + 2, kBig + 5, 0);
  const std::string text = err.text();
  ::unsetenv("KORVEL_PROFILE");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), fold_of({2, 3, 4}));
  EXPECT_EQ(e->tier.disk_reads.load() - reads0, 1u);
  // Three ids share one page: the first causes the single read and the other two are counted as
  // repeats.
  EXPECT_EQ(e->tier.repeat_sightings.load() - repeats0, 2u);
  EXPECT_EQ(e->tier.disk_pages.load() - pages0, 1u);
  // The profile line appears although KORVEL_PROFILE is "0": being set is enough, whatever the
  // value.
  EXPECT_NE(text.find("[PROFILE batch_read_pages_fold] n=3 D=1 coalesce="), std::string::npos) << text;
}

// ---- checksum reads ------------------------------------------------------------

TEST(ChecksumReads, DirectRoadsReadPerIdOrPerPage) {
  TempLog log;
  write_records(log, kBig, 64);
  ::setenv("KORVEL_TIER_STATS", "1", 1);
  auto e = open_engine(log);
  ::unsetenv("KORVEL_TIER_STATS");
  ASSERT_TRUE(e);
  std::vector<uint64_t> lows;
  for (uint64_t k = 10; k < 20; ++k) lows.push_back(k);
  const uint64_t reads0 = e->tier.disk_reads.load(), pages0 = e->tier.disk_pages.load();
  auto direct = orvane_engine::read::read_checksum(*e, kBig + 10, kBig + 20);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct.value(), fold_of(lows));
  // These ids have no image, and this road reads the page again for each id: ten reads and ten
  // pages, though all ten records share one page.
  EXPECT_EQ(e->tier.disk_reads.load() - reads0, 10u);
  EXPECT_EQ(e->tier.disk_pages.load() - pages0, 10u);
  auto coalesced = orvane_engine::read::read_coalesced_checksum(*e, kBig + 10, kBig + 20);
  ASSERT_TRUE(coalesced.ok());
  EXPECT_EQ(coalesced.value(), fold_of(lows));
  // Still measured from reads0, so the coalesced road added nothing to this counter.
  EXPECT_EQ(e->tier.disk_reads.load() - reads0, 10u);
  EXPECT_EQ(orvane_engine::read::read_checksum(*e, kBig + 20, kBig + 10).value(), FoldPair{});
}

TEST(ChecksumReads, ThePlannedRoadFallsBackIdByIdAndUnreadablePagesAreErrors) {
  TempLog log;
  write_records(log, 1, 500);
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  // Without an image the reads below would take the direct road and the planned one would go
  // untested.
  ASSERT_TRUE(e->store->live.image_backed.load());
  std::vector<uint64_t> lows;
  // Starts at 1 because the log has no id 0; the read over [0, 400) passes over it and folds 399
  // values.
  for (uint64_t id = 1; id < 400; ++id) lows.push_back(id & 0xFF);
  auto planned = orvane_engine::read::read_checksum(*e, 0, 400);
  ASSERT_TRUE(planned.ok());
  EXPECT_EQ(planned.value(), fold_of(lows));
  orvane_engine::read::set_plan_read_fault("injected plan failure");
  auto fallback = orvane_engine::read::read_coalesced_checksum(*e, 0, 400);
  // The fault is process-wide state. It is cleared before the assertion, which on failure leaves
  // the test at once and would otherwise leave the fault set for later tests.
  orvane_engine::read::set_plan_read_fault(nullptr);
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  EXPECT_EQ(fallback.value(), fold_of(lows));

  // An image cut short behind a fresh engine's back: the slots of its last
  // pages cannot be read, and every road says which id.
  TempLog log2;
  write_records(log2, 1, 500);
  e = open_engine(log2);
  ASSERT_TRUE(e);
  // Keeps only the image's first 4096 bytes. The container of an id sits at 64 * (id + 1), so id
  // 62 at 4032 is the last one left and id 63 at 4096 is the first to fail.
  ASSERT_EQ(::truncate((log2.path() + ".arith").c_str(), 4096), 0);
  // With the plan failing, the read goes id by id, which is how the error can name the exact id.
  orvane_engine::read::set_plan_read_fault("injected plan failure");
  auto cut = orvane_engine::read::read_checksum(*e, 0, 400);
  orvane_engine::read::set_plan_read_fault(nullptr);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().text().find("read_checksum: id 63: its container at image offset 4096"), std::string::npos)
      << cut.error().text();
  auto band = orvane_engine::read::batch_read_pages_fold(*e, 0, 400, 0);
  ASSERT_FALSE(band.ok());
  auto warm = orvane_engine::read::read_warm(*e, 0, 400);
  ASSERT_FALSE(warm.ok());
  EXPECT_NE(warm.error().text().find("read_warm: id 63"), std::string::npos) << warm.error().text();
}

// ---- resident reads ------------------------------------------------------------

TEST(ResidentReads, TheBudgetTableAndTheClampedLine) {
  struct Case {
    const char* value;  // nullptr: unset
    uint64_t request, granted;
  };
  const uint64_t eight = 8ull << 30;
  // A count may carry a plus sign and is rounded down to whole 64-byte containers, 100 giving 64.
  // Zero is a valid budget that grants nothing. Malformed values such as 4k, -1 or an empty string
  // fall back to the 8 GiB default, so the small request is granted in full.
  for (const Case c : {Case{nullptr, 16ull << 30, eight}, Case{"+4096", 8192, 4096}, Case{"4096", 4096, 4096},
                       Case{"100", 4096, 64}, Case{"0", 4096, 0}, Case{"4k", 4096, 4096}, Case{"-1", 4096, 4096},
                       Case{"+", 4096, 4096}, Case{"", 4096, 4096}}) {
    if (c.value) {
      ::setenv("KORVEL_SCAN_RESIDENT_MAX_BYTES", c.value, 1);
    } else {
      ::unsetenv("KORVEL_SCAN_RESIDENT_MAX_BYTES");
    }
    EXPECT_EQ(orvane_engine::read::scan_resident_max_bytes(c.request, c.request / 64, "op"), c.granted) << (c.value ? c.value : "unset");
  }
  ::unsetenv("KORVEL_SCAN_RESIDENT_MAX_BYTES");
  // Capturing begins only after the table, whose clamped rows would otherwise add to the text
  // compared below.
  StderrCapture err;
  EXPECT_EQ(orvane_engine::read::scan_resident_max_bytes(16ull << 30, 268435456, "scan_resident"), eight);
  EXPECT_EQ(err.text(),
            "[korvel] scan_resident CLAMPED: requested 16384 MiB (268435456 containers) exceeds the resident budget "
            "of 8192 MiB; using 134217728 containers instead. Rates stay valid for the SMALLER region (they divide by "
            "the returned `scanned`). Raise KORVEL_SCAN_RESIDENT_MAX_BYTES only if the buffer genuinely fits RAM; for "
            "a whole-store scan use the streaming disk sweep instead.\n");
}

TEST(ResidentReads, LoadsStopAtTheDurablePageAndLanesSplitTheReads) {
  TempLog log;
  write_records(log, kBig, 200);
  auto e = open_engine(log);
  ASSERT_TRUE(e);
  const std::vector<uint8_t> file = log.read();
  e->durable_end.store(10000);
  auto region = orvane_engine::read::load_resident(*e, 1000, "load_resident");
  ASSERT_TRUE(region.ok());
  // 1000 containers would be 64000 bytes, but only 10000 are durable and only whole pages are
  // loaded: two pages, 8192 bytes.
  ASSERT_EQ(region.value().len, 8192u);
  EXPECT_EQ(std::memcmp(region.value().bytes.get(), file.data(), 8192), 0);
  // Containers x 64 saturates instead of wrapping to a small request.
  auto huge = orvane_engine::read::load_resident(*e, uint64_t{1} << 58, "load_resident");
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(huge.value().len, 8192u);
  e->durable_end.store(file.size());

  // Fewer reads than lanes: lane i < reads reads once with seed ^ i.
  auto fanned = orvane_engine::read::read_resident_fanned(*e, 200, 3, 2, 77, 8);
  ASSERT_TRUE(fanned.ok());
  uint64_t want = 0;
  const uint64_t n = 200;
  for (uint64_t lane = 0; lane < 3; ++lane) {
    // Three reads over eight lanes use three lanes with one read each, seeded 77, 76 and 79.
    // Joining by XOR makes the order in which lanes finish irrelevant.
    want ^= orvane_engine::runtime::random_container_checksum(file.data(), n * 64, n, 1, 2, 77 ^ lane);
  }
  EXPECT_EQ(fanned.value().a, want);
  // Three reads of two steps each.
  EXPECT_EQ(fanned.value().b, 6u);
  auto idle = orvane_engine::read::read_resident_fanned(*e, 200, 3, 0, 77, 8);
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle.value().a, 0u);
  EXPECT_EQ(idle.value().b, 0u);
  auto swept = orvane_engine::read::scan_resident(*e, 200, 0, 0, 8);
  ASSERT_TRUE(swept.ok());
  EXPECT_EQ(swept.value().a, 0u);
  EXPECT_EQ(swept.value().b, 0u);
  e->durable_end.store(4000);
  auto tiny = orvane_engine::read::read_resident_fanned(*e, 200, 3, 2, 77, 8);
  ASSERT_TRUE(tiny.ok());
  // Less than one page is durable, so nothing is loaded, and the third value comes back as 1
  // rather than 0.
  EXPECT_EQ(tiny.value(), (orvane_engine::read::TimedTriple{0, 0, 1}));
  // The true end goes back before the engine is torn down at the end of the scope.
  e->durable_end.store(file.size());
}

TEST(RandomPageBench, DrawsDistinctPagesWithinTheLog) {
  const std::vector<uint64_t> d = orvane_engine::read::draw_random_pages(10, 1000, 3);
  EXPECT_LE(d.size(), 10u);
  std::vector<uint64_t> sorted = d;
  std::sort(sorted.begin(), sorted.end());
  // unique compares neighbours only, hence the sorted copy. It returns the old end just when
  // nothing was removed, that is, when no page was drawn twice.
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (const uint64_t p : d) EXPECT_LT(p, 10u * 4096);
  EXPECT_TRUE(orvane_engine::read::draw_random_pages(10, 0, 3).empty());
  // A log of one page can yield only offset 0, so five draws collapse into one.
  EXPECT_EQ(orvane_engine::read::draw_random_pages(1, 5, 3), std::vector<uint64_t>{0});
}

}  // namespace
