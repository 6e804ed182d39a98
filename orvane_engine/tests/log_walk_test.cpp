/*
 * Runs for_each_log_chunk over logs built in memory and checks that a visitor sees every byte
 * once, in log order, in chunks of 1 MiB. WalkHarness supplies the engine, the belt of resident
 * pages and the durable end; a Recorder keeps what the visitor was given. Pools built by make_pool
 * swap the ring underneath: one reverses completions, one alters a completion, one is refused and
 * one has a short queue. Most counters belong to the process, so tests take them before the walk
 * and compare differences. Pages, watermark and ring switches must be set before the walk starts.
 */
#include "orvane_engine/src/store/log_walk.hpp"

#include <linux/io_uring.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/os_error.hpp"
#include "io_conveyor/tests/ring_spy.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/tests/log_fixture.hpp"

namespace {

using namespace log_fixture;
using namespace orvane_engine::store;
namespace io = orvane_engine::io;
namespace runtime = orvane_engine::runtime;
using runtime::Snapshot;
using io_conveyor::RingSys;
using io_conveyor::testing::g_ring_spy;

// ---------------------------------------------------------------------------
// Rings the tests hand the walk

// A kernel ring whose every enter waits until all reads it has taken are
// complete and then reverses the order of the completions not yet consumed:
// the last read submitted is the first one the walk harvests.
namespace reversing {
// The replaced system calls take no context argument, so what they share lives in one global. It
// describes one ring at a time; a new setup overwrites it.
struct State {
  char* ring_map = nullptr;
  io_uring_params params{};
  // Counts the reads the kernel has accepted. Each posts one completion, so the completion queue's
  // tail has to arrive at this same number.
  uint32_t taken = 0;
  int reversals = 0;  // enters that handed over two or more completions reversed
};
State g;

unsigned* word(uint32_t off) { return reinterpret_cast<unsigned*>(g.ring_map + off); }

// The parameters are copied after the call, because the kernel fills in the ring offsets during
// it. `reversals` is not reset here; the test does that.
int setup(unsigned entries, io_uring_params* p) {
  const int fd = io_conveyor::kernel_ring_sys().io_uring_setup(entries, p);
  g.params = *p;
  g.taken = 0;
  return fd;
}
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  void* p = ::mmap(addr, len, prot, flags, fd, off);
  // Only the submission ring's mapping is remembered, and the completion queue is reached through
  // it as well. That relies on the kernel placing both rings in one mapping.
  if (off == static_cast<off_t>(IORING_OFF_SQ_RING)) g.ring_map = static_cast<char*>(p);
  return p;
}
int enter(int fd, unsigned to_submit, unsigned, unsigned flags) {
  const RingSys& kernel = io_conveyor::kernel_ring_sys();
  // Submits without waiting, whatever the caller asked for; the waiting happens in the loop below,
  // for all reads and not just for a minimum.
  const int n = kernel.io_uring_enter(fd, to_submit, 0, flags & ~IORING_ENTER_GETEVENTS);
  if (n < 0) return n;
  g.taken += static_cast<uint32_t>(n);
  const auto& co = g.params.cq_off;
  // Compares for equality because both are free-running 32-bit counters that may wrap. The inner
  // call's result is not needed, as the tail is read afresh each time.
  while (__atomic_load_n(word(co.tail), __ATOMIC_ACQUIRE) != g.taken) {
    kernel.io_uring_enter(fd, 0, 1, IORING_ENTER_GETEVENTS);
  }
  const unsigned head = __atomic_load_n(word(co.head), __ATOMIC_ACQUIRE);
  const unsigned tail = g.taken;
  const unsigned mask = *word(co.ring_mask);
  auto* cqes = reinterpret_cast<io_uring_cqe*>(g.ring_map + co.cqes);
  // With head 0 and tail 3 entries 0 and 2 change places and i meets j at 1. With tail 4 the pairs
  // are 0-3 and 1-2, after which i is j + 1. An empty queue starts in that last state and swaps
  // nothing. Testing with != instead of < keeps this right when the counters wrap, and the mask
  // turns them into slots.
  for (unsigned i = head, j = tail - 1; i != j && i != j + 1; ++i, --j) std::swap(cqes[i & mask], cqes[j & mask]);
  if (tail - head >= 2) ++g.reversals;
  return n;
}
// Starts from the kernel's own table and replaces three entries. Being static, it stays valid for
// as long as a ring may refer to it.
const RingSys& sys() {
  static const RingSys s = [] {
    RingSys r = io_conveyor::kernel_ring_sys();
    r.io_uring_setup = setup;
    r.mmap = mmap;
    r.io_uring_enter = enter;
    return r;
  }();
  return s;
}
io::IoResult<std::unique_ptr<io::UringRing>> create(uint64_t len) { return io::ring_create(len, sys()); }
}  // namespace reversing

// The ring spy of io_conveyor: alters one completion, counts what the kernel
// took and what was posted when the ring went away.
RingSys g_spy_sys;
// A pool takes a plain function pointer, so the table comes from a global. Assign g_spy_sys before
// the pool makes its first ring.
io::IoResult<std::unique_ptr<io::UringRing>> spy_create(uint64_t len) { return io::ring_create(len, g_spy_sys); }

// Answers like a kernel that has no io_uring.
io::IoResult<std::unique_ptr<io::UringRing>> refused_create(uint64_t) { return io::IoError::os(ENOSYS); }

// A ring of only 8 submission entries.
io::IoResult<std::unique_ptr<io::UringRing>> tiny_create(uint64_t len) {
  // The queue has 8 entries whatever `len` is, so a large buffer offers more slots than can be
  // submitted at once.
  auto ring = io::uring_setup(8, 0, 0);
  if (!ring.ok()) return ring.error();
  auto r = std::make_unique<io::UringRing>();
  r->buf = io::page_buf_alloc(len);
  r->ring = std::move(ring).value();
  return r;
}

uint64_t cap_one() { return 1; }
std::chrono::milliseconds no_wait() { return std::chrono::milliseconds(0); }

io::RingPool make_pool(const char* name, uint64_t buf_len,
                       io::IoResult<std::unique_ptr<io::UringRing>> (*create)(uint64_t)) {
  // Returned directly as a temporary, so the pool is built in the caller's variable and need not
  // be copied or moved.
  return io::RingPool(name, buf_len, io::RingPoolEnv{create, cap_one, no_wait});
}

// ---------------------------------------------------------------------------

// What a visitor saw: each chunk's offset, bytes and the walk's span.
struct Seen {
  uint64_t offset;
  // A copy, so that the bytes can be compared after the walk, whatever has become of its buffers
  // by then.
  std::vector<uint8_t> bytes;
  uint64_t walk_start, walk_end;
};

// A visitor that keeps every chunk; it stops after `stop_after` chunks
// (0: never) or fails at chunk `fail_at` (-1: never).
struct Recorder {
  std::vector<Seen> seen;
  // `stop_after` is a count and `fail_at` an index from 0, so stop_after = 2 and fail_at = 1 both
  // end the walk at the second chunk.
  size_t stop_after = 0;
  long fail_at = -1;

  // The returned function holds a pointer to this Recorder, which must stay in place until the
  // walk is over.
  ChunkVisitor visitor() {
    return [this](const LogChunk& c) {
      // Recorded before the decision, so the chunk that stops or fails the walk is in `seen` too.
      seen.push_back(Seen{c.offset, std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()), c.walk_start, c.walk_end});
      if (fail_at >= 0 && seen.size() == static_cast<size_t>(fail_at) + 1) return ChunkStep::fail("visitor gave up");
      if (stop_after != 0 && seen.size() == stop_after) return ChunkStep::stop();
      return ChunkStep::go_on();
    };
  }
  uint64_t bytes_seen() const {
    uint64_t n = 0;
    for (const Seen& s : seen) n += s.bytes.size();
    return n;
  }
};

LogBytes records_log(uint64_t size) {
  LogBytes log;
  log.records_to(size, 1000);
  return log;
}

// The bytes of [offset, offset + len) as `expect` says they must be seen.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, uint64_t offset, uint64_t len) {
  // The range must lie within `v`; the iterators are not checked against its end.
  return std::vector<uint8_t>(v.begin() + static_cast<long>(offset), v.begin() + static_cast<long>(offset + len));
}

// Every chunk in order, 1 MiB each but the last, equal to `expect`.
void expect_in_order(const Recorder& r, const std::vector<uint8_t>& expect, uint64_t start, uint64_t end) {
  // Advances by the size actually seen, so a gap, a repeat or a swap shows at the next chunk's
  // offset. The last check catches a walk that ended early, including one that visited nothing.
  uint64_t at = start;
  for (size_t k = 0; k < r.seen.size(); ++k) {
    SCOPED_TRACE("chunk " + std::to_string(k));
    const Seen& s = r.seen[k];
    EXPECT_EQ(s.offset, at);
    EXPECT_EQ(s.bytes.size(), std::min(kMiB, end - at));
    EXPECT_EQ(s.walk_start, start);
    EXPECT_EQ(s.walk_end, end);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two chunks of up to 1 MiB.
    EXPECT_TRUE(s.bytes == slice(expect, at, s.bytes.size()));
    at += s.bytes.size();
  }
  EXPECT_EQ(at, end);
}

uint64_t snap(Snapshot s) { return runtime::snapshot.load(s); }

TEST(LogWalk, ChunksComeInLogOrderFromTheBeltAndTheDevice) {
  // 5.5 MiB: chunk 1 wholly on the belt (with bytes of its own, so that a
  // belt serve shows), chunk 3 on the belt but for its last page.
  const LogBytes log = records_log(5 * kMiB + 512 * kKiB);
  WalkHarness h(log);
  h.set_durable(log.size());
  h.engine().tier.on.store(true);
  std::vector<uint8_t> expect = log.bytes();
  for (uint64_t p = kMiB; p < 2 * kMiB; p += kPage) {
    // Flipping every bit makes each byte differ from the file, so these bytes can only have come
    // from the belt.
    for (uint64_t b = p; b < p + kPage; ++b) expect[b] ^= 0xFF;
    h.make_resident(p, expect.data() + p);
  }
  // Leaves chunk 3 one page short of resident. The counts below show that such a chunk is read
  // whole from the device: only the 256 pages of chunk 1 are served from the belt.
  for (uint64_t p = 3 * kMiB; p < 4 * kMiB - kPage; p += kPage) h.make_resident(p);

  const uint64_t from_belt0 = snap(Snapshot::kRunPagesFromBelt), to_device0 = snap(Snapshot::kRunPagesToDevice);
  Recorder r;
  // UINT64_MAX asks for everything; the bound cuts it down to the durable end.
  auto span = for_each_log_chunk(h.source(), 0, UINT64_MAX, WalkBound::kDurableEnd, r.visitor());
  ASSERT_TRUE(span.ok()) << span.error().text();
  EXPECT_EQ(span.value().start, 0u);
  EXPECT_EQ(span.value().end, log.size());
  EXPECT_FALSE(span.value().stopped);
  ASSERT_EQ(r.seen.size(), 6u);
  expect_in_order(r, expect, 0, log.size());
  EXPECT_EQ(h.walks().load(), 1u);

  // 5.5 MiB are 1408 pages, so 1408 - 256 = 1152 come from the device.
  const uint64_t pages = log.size() / kPage;
  EXPECT_EQ(snap(Snapshot::kRunPagesFromBelt) - from_belt0, 256u);
  EXPECT_EQ(snap(Snapshot::kRunPagesToDevice) - to_device0, pages - 256);
  io::TierStats& tier = h.engine().tier;
  EXPECT_EQ(tier.first_sightings.load(), 256u);
  EXPECT_EQ(tier.repeat_sightings.load(), 0u);
  EXPECT_EQ(tier.disk_reads.load(), pages - 256);
  EXPECT_EQ(tier.disk_pages.load(), pages - 256);

  // What the device gave went onto the belt; the belt's own pages stayed.
  EXPECT_TRUE(h.on_belt(0));
  EXPECT_TRUE(h.on_belt(4 * kMiB - kPage));
  EXPECT_TRUE(h.on_belt(log.size() - kPage));

  // A second walk is served from the belt alone and sees every page again.
  Recorder again;
  const uint64_t to_device1 = snap(Snapshot::kRunPagesToDevice);
  ASSERT_TRUE(for_each_log_chunk(h.source(), 0, UINT64_MAX, WalkBound::kDurableEnd, again.visitor()).ok());
  expect_in_order(again, expect, 0, log.size());
  EXPECT_EQ(snap(Snapshot::kRunPagesToDevice), to_device1);
  // All 1408 pages count as repeats, also those the first walk had read from the device.
  EXPECT_EQ(tier.repeat_sightings.load(), pages);
  EXPECT_EQ(tier.disk_reads.load(), pages - 256);
  EXPECT_EQ(h.walks().load(), 2u);
}

TEST(LogWalk, ReadsCompletingInAnyOrderAreVisitedInLogOrder) {
  struct Case {
    const char* name;
    uint64_t size;
    // A buffer of 4 MiB gives 4 slots for 11 chunks, so slots have to be used again while earlier
    // chunks may still be waiting for their turn.
    uint64_t ring_buffer;  // slots of 1 MiB
    long resident_chunk;   // -1: none
  };
  const std::vector<Case> cases = {
      {"2.5 MiB: the third chunk completes first", 2 * kMiB + 512 * kKiB, 64 * kMiB, -1},
      {"11 chunks through 4 slots, one chunk on the belt", 10 * kMiB + 512 * kKiB, 4 * kMiB, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogBytes log = records_log(c.size);
    WalkHarness h(log);
    h.set_durable(log.size());
    if (c.resident_chunk >= 0) {
      for (uint64_t p = c.resident_chunk * kMiB; p < (c.resident_chunk + 1) * kMiB; p += kPage) h.make_resident(p);
    }
    io::RingPool pool = make_pool("reversing", c.ring_buffer, reversing::create);
    reversing::g.reversals = 0;
    Recorder r;
    auto span = for_each_log_chunk(h.source(&pool), 0, UINT64_MAX, WalkBound::kDurableEnd, r.visitor());
    ASSERT_TRUE(span.ok()) << span.error().text();
    expect_in_order(r, log.bytes(), 0, log.size());
    // Rounds up: 10.5 MiB make 11 chunks, the last of 512 KiB.
    EXPECT_EQ(r.seen.size(), (c.size + kMiB - 1) / kMiB);
    // Without this check the test would also pass if the completions had happened to arrive in
    // order.
    EXPECT_GT(reversing::g.reversals, 0) << "the ring really handed completions over out of order";
  }
}

TEST(LogWalk, AFailedOrShortReadFailsTheWalkAndLeavesNothingInFlight) {
  struct Case {
    const char* name;
    int32_t res;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a failed read", -EIO, base::os_error_text(EIO)},
      {"a short read", 4096, "short run read in for_each_log_chunk"},
  };
  const LogBytes log = records_log(6 * kMiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalkHarness h(log);
    h.set_durable(log.size());
    {
      g_spy_sys = io_conveyor::testing::ring_spy_sys();
      // Changes the result of one completion only; the other reads go through as usual.
      g_ring_spy.alter_tag = 1;  // the read of chunk 1, in slot 1
      g_ring_spy.alter_res = c.res;
      // The pool lives in the inner block, so the ring is gone before the spy is asked whether
      // anything outlived it.
      io::RingPool pool = make_pool("spy", 64 * kMiB, spy_create);
      Recorder r;
      auto span = for_each_log_chunk(h.source(&pool), 0, UINT64_MAX, WalkBound::kDurableEnd, r.visitor());
      ASSERT_FALSE(span.ok());
      EXPECT_EQ(span.error().text(), c.text);
      // Chunk 0 may or may not have been visited by the time the failure is harvested, so both 0
      // and 1 are accepted.
      EXPECT_LE(r.seen.size(), 1u) << "no chunk at or after the failed one is visited";
      EXPECT_TRUE(g_ring_spy.altered);
    }
    EXPECT_TRUE(g_ring_spy.nothing_outlived_the_ring());
  }
}

TEST(LogWalk, TheVisitorStopsOrFailsTheWalk) {
  const LogBytes log = records_log(6 * kMiB);
  WalkHarness h(log);
  h.set_durable(log.size());
  {
    g_spy_sys = io_conveyor::testing::ring_spy_sys();
    io::RingPool pool = make_pool("spy", 64 * kMiB, spy_create);
    Recorder stops;
    stops.stop_after = 2;
    auto span = for_each_log_chunk(h.source(&pool), 0, UINT64_MAX, WalkBound::kDurableEnd, stops.visitor());
    ASSERT_TRUE(span.ok()) << span.error().text();
    EXPECT_TRUE(span.value().stopped);
    EXPECT_EQ(stops.seen.size(), 2u);
    // 64 slots hold all 6 chunks, so every read had been submitted before the visitor stopped at
    // the second one.
    EXPECT_EQ(g_ring_spy.taken, 6u) << "the reads in flight when it stopped, and none after";

    // Uses the same pool again: a stopped walk has to leave its ring fit for the next one.
    Recorder fails;
    fails.fail_at = 1;
    auto failed = for_each_log_chunk(h.source(&pool), 0, UINT64_MAX, WalkBound::kDurableEnd, fails.visitor());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "visitor gave up");
    EXPECT_EQ(fails.seen.size(), 2u);
  }
  EXPECT_TRUE(g_ring_spy.nothing_outlived_the_ring());
}

TEST(LogWalk, WithoutARingTheChunksAreReadOneAfterTheOther) {
  const LogBytes log = records_log(3 * kMiB + 8 * kKiB);
  WalkHarness h(log);
  h.set_durable(log.size());
  for (uint64_t p = kMiB; p < 2 * kMiB; p += kPage) h.make_resident(p);
  io::RingPool pool = make_pool("refusing", 64 * kMiB, refused_create);
  // The byte counts are kept in 16 places picked by the file key. Others may share a place, so
  // only the growth during this walk is compared.
  const uint64_t bytes0 = orvane_engine::runtime::disk_read_bytes_snapshot()[h.engine().belt_file_key % 16];
  Recorder r;
  auto span = for_each_log_chunk(h.source(&pool), 0, UINT64_MAX, WalkBound::kDurableEnd, r.visitor());
  ASSERT_TRUE(span.ok()) << span.error().text();
  ASSERT_EQ(r.seen.size(), 4u);
  expect_in_order(r, log.bytes(), 0, log.size());
  // The log is 3 MiB + 8 KiB and chunk 1 is resident, so 2 MiB + 8 KiB are read.
  EXPECT_EQ(orvane_engine::runtime::disk_read_bytes_snapshot()[h.engine().belt_file_key % 16] - bytes0,
            log.size() - kMiB)
      << "the resident chunk was not read";
}

TEST(LogWalk, AFullSubmissionQueueFailsTheWalk) {
  const LogBytes log = records_log(16 * kMiB);
  WalkHarness h(log);
  h.set_durable(log.size());
  io::RingPool pool = make_pool("tiny", 64 * kMiB, tiny_create);
  Recorder r;
  auto span = for_each_log_chunk(h.source(&pool), 0, UINT64_MAX, WalkBound::kDurableEnd, r.visitor());
  // 16 reads do not fit into 8 entries. Unlike a refused ring, this does not fall back to reading
  // one chunk after the other: the walk fails before any chunk is visited.
  ASSERT_FALSE(span.ok());
  EXPECT_EQ(span.error().text(), "sq full");
  EXPECT_TRUE(r.seen.empty());
}

// A live engine's walk ends at durable_end (rounded down to a page): what
// lies past it was never acknowledged. The open's tail replay reads the file.
TEST(LogWalk, LiveWalksStopAtTheDurableEndAndTheOpensWalkReadsTheFile) {
  const LogBytes log = records_log(3 * kMiB);
  WalkHarness h(log);
  const uint64_t durable = kMiB + 3 * kPage;
  // The extra 100 bytes put the durable end inside a page, so a live walk has to round down to
  // `durable`.
  h.set_durable(durable + 100);
  struct Case {
    const char* name;
    WalkBound bound;
    uint64_t to;
    uint64_t end;
  };
  const std::vector<Case> cases = {
      {"live, to the end", WalkBound::kDurableEnd, UINT64_MAX, durable},
      {"live, asked for less", WalkBound::kDurableEnd, kMiB, kMiB},
      {"live, to inside a page", WalkBound::kDurableEnd, 2 * kPage + 10, 2 * kPage},
      {"the open's replay", WalkBound::kFileEnd, UINT64_MAX, 3 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto span = for_each_log_chunk(h.source(), 0, c.to, c.bound, r.visitor());
    ASSERT_TRUE(span.ok()) << span.error().text();
    EXPECT_EQ(span.value().end, c.end);
    expect_in_order(r, log.bytes(), 0, c.end);
  }
  // Nothing at or past durable_end went onto the belt.
  EXPECT_TRUE(h.on_belt(durable - kPage));
  // This page holds the last 100 durable bytes, yet it stays off the belt too, although the replay
  // has read it from the file.
  EXPECT_FALSE(h.on_belt(durable));
  EXPECT_FALSE(h.on_belt(3 * kMiB - kPage));
}

TEST(LogWalk, ASpanWithNothingToVisitAnswersItsEnd) {
  LogBytes log = records_log(2 * kPage);
  log.zeros_to(2 * kPage + 100);  // a torn tail shorter than a page
  WalkHarness h(log);
  h.set_durable(log.size());
  struct Case {
    const char* name;
    uint64_t from, to;
    WalkBound bound;
    uint64_t start, end;
  };
  // Both ends are rounded down to a page: from 2 * kPage + 64 starts at 2 * kPage, and to 10 ends
  // at 0. The end may lie before the start, as when the walk begins at page 5 of a file with two
  // whole pages; that is an empty walk and no error.
  const std::vector<Case> cases = {
      {"from past the end of the file", 5 * kPage, UINT64_MAX, WalkBound::kFileEnd, 5 * kPage, 2 * kPage},
      {"from the torn tail", 2 * kPage + 64, UINT64_MAX, WalkBound::kFileEnd, 2 * kPage, 2 * kPage},
      {"to before from", kPage, 10, WalkBound::kFileEnd, kPage, 0},
      {"a live engine with nothing durable", 0, UINT64_MAX, WalkBound::kDurableEnd, 0, 0},
  };
  uint64_t walks = h.walks().load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lowers the watermark for good, which is why the live row comes last.
    if (c.bound == WalkBound::kDurableEnd) h.set_durable(0);
    Recorder r;
    auto span = for_each_log_chunk(h.source(), c.from, c.to, c.bound, r.visitor());
    ASSERT_TRUE(span.ok()) << span.error().text();
    EXPECT_EQ(span.value().start, c.start);
    EXPECT_EQ(span.value().end, c.end);
    EXPECT_TRUE(r.seen.empty());
    EXPECT_EQ(h.walks().load(), ++walks) << "every walk is counted";
  }
}

TEST(LogWalk, OnlyAWalkWithinTheBeltsBoundAdmitsPagesAndReadsAhead) {
  const LogBytes log = records_log(4 * kMiB);
  struct Case {
    const char* name;
    uint64_t belt_budget;
    uint64_t durable;
    uint64_t admitted;    // pages of [0, 1 MiB) put on the belt
    // At most 64 pages, 256 KiB, are read past the end of the walk. With the durable end only 10
    // pages further on, it is 10.
    uint64_t read_ahead;  // pages from 1 MiB on put on the belt
  };
  const std::vector<Case> cases = {
      {"within the bound", 64 * kMiB, 4 * kMiB, 256, 64},
      {"read ahead stops at the durable end", 64 * kMiB, kMiB + 10 * kPage, 256, 10},
      {"past the bound of a small belt", kMiB, 4 * kMiB, 0, 0},
      {"a disarmed belt", 0, 4 * kMiB, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row gives an empty belt, so the pages counted below were put there by
    // this walk.
    WalkHarness h(log, c.belt_budget);
    h.set_durable(c.durable);
    Recorder r;
    // The walk ends at 1 MiB, so any page found on the belt from there on was read ahead. The
    // visitor must not see those pages, which the next check confirms.
    ASSERT_TRUE(for_each_log_chunk(h.source(), 0, kMiB, WalkBound::kDurableEnd, r.visitor()).ok());
    expect_in_order(r, log.bytes(), 0, kMiB);
    uint64_t admitted = 0, ahead = 0;
    for (uint64_t p = 0; p < kMiB; p += kPage) admitted += h.on_belt(p) ? 1 : 0;
    for (uint64_t p = kMiB; p < 4 * kMiB; p += kPage) ahead += h.on_belt(p) ? 1 : 0;
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(ahead, c.read_ahead);
  }
}

TEST(LogWalk, AnUnreadableLogFailsTheWalk) {
  const LogBytes log = records_log(kMiB);
  WalkHarness h(log);
  LogWalkSource source = h.source();
  // Only this copy of the source loses its descriptor. The kernel answers EBADF for -1, and that
  // text has to come through unchanged.
  source.pages.log_fd = -1;
  Recorder r;
  auto span = for_each_log_chunk(source, 0, UINT64_MAX, WalkBound::kFileEnd, r.visitor());
  ASSERT_FALSE(span.ok());
  EXPECT_EQ(span.error().text(), base::os_error_text(EBADF));
  EXPECT_TRUE(r.seen.empty());
}

// The name passed in appears in the text, so the message tells which operation was refused.
TEST(LogWalk, TheGridStoreRefusalNamesTheOperation) {
  EXPECT_EQ(grid_store_walker_refused("scan_text_fast").text(),
            "grid_store_walker_refused: scan_text_fast walks the log container by container and this store holds "
            "grid runs; use the grid reader");
}

}  // namespace

namespace {

// Walking in place calls the visitor once per 4 KiB page for a chunk that is wholly resident and
// once per chunk otherwise. The order, the bytes and the belt's counts have to be the same as when
// chunks are copied.
TEST(LogWalk, AWalkInPlaceHandsResidentChunksOverPageByPageAndCountsAsTheCopyingWalk) {
  // Chunk 1 wholly on the belt with bytes of its own, chunk 3 but for its last
  // page (so read whole from the device), and a walk that stops inside chunk 1.
  struct Case {
    bool in_place;
    size_t stop_after;  // 0: never
  };
  // Stopping after 3 in place ends inside chunk 1: chunk 0 is one call and two pages follow.
  // Stopping after 2 when copying ends with chunk 1 as a whole.
  for (const Case& c : {Case{false, 0}, Case{true, 0}, Case{true, 3}, Case{false, 2}}) {
    SCOPED_TRACE(std::string(c.in_place ? "in place" : "copying") + ", stop after " + std::to_string(c.stop_after));
    const LogBytes log = records_log(4 * kMiB + 256 * kKiB);
    WalkHarness h(log);
    h.set_durable(log.size());
    h.engine().tier.on.store(true);
    std::vector<uint8_t> expect = log.bytes();
    for (uint64_t p = kMiB; p < 2 * kMiB; p += kPage) {
      for (uint64_t b = p; b < p + kPage; ++b) expect[b] ^= 0x5A;
      h.make_resident(p, expect.data() + p);
    }
    for (uint64_t p = 3 * kMiB; p < 4 * kMiB - kPage; p += kPage) h.make_resident(p);
    LogWalkSource source = h.source();
    source.resident_in_place = c.in_place;
    const uint64_t from_belt0 = snap(Snapshot::kRunPagesFromBelt);
    Recorder r;
    r.stop_after = c.stop_after;
    auto span = for_each_log_chunk(source, 0, UINT64_MAX, WalkBound::kDurableEnd, r.visitor());
    ASSERT_TRUE(span.ok()) << span.error().text();
    EXPECT_EQ(span.value().stopped, c.stop_after != 0);

    uint64_t at = 0;
    for (size_t k = 0; k < r.seen.size(); ++k) {
      const Seen& s = r.seen[k];
      const bool resident_chunk = s.offset >= kMiB && s.offset < 2 * kMiB;
      EXPECT_EQ(s.offset, at) << k;
      // The size depends on how the chunk was handed over, so `at` grows by a page within chunk 1
      // in place and by a chunk elsewhere.
      EXPECT_EQ(s.bytes.size(), c.in_place && resident_chunk ? kPage : std::min(kMiB, log.size() - at)) << k;
      EXPECT_EQ(s.walk_start, 0u);
      EXPECT_EQ(s.walk_end, log.size());
      EXPECT_TRUE(s.bytes == slice(expect, at, s.bytes.size())) << k;
      at += s.bytes.size();
    }
    const uint64_t pages = log.size() / kPage;
    if (c.stop_after == 0) {
      EXPECT_EQ(at, log.size());
      // 4.25 MiB are 5 chunks. In place, chunk 1 becomes 256 calls and the other four stay single,
      // which makes 260.
      EXPECT_EQ(r.seen.size(), c.in_place ? 4 + 256 : 5u);
    } else {
      EXPECT_EQ(r.seen.size(), c.stop_after);
    }
    // The belt served the same pages and no page of a resident chunk was
    // read from the device, whichever way the chunk was handed over.
    EXPECT_EQ(snap(Snapshot::kRunPagesFromBelt) - from_belt0, 256u);
    io::TierStats& tier = h.engine().tier;
    EXPECT_EQ(tier.first_sightings.load(), 256u);
    // Checked for full walks only (1088 - 256 = 832 pages), since a stopped walk need not have
    // read the rest of the log.
    if (c.stop_after == 0) {
      EXPECT_EQ(tier.disk_pages.load(), pages - 256);
    }
    EXPECT_EQ(h.walks().load(), 1u);
  }
}

}  // namespace
