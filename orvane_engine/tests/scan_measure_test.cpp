// The read-path measurements over a real engine: the region scan's depth
// table, its empty regions (which lease no ring), an interrupted wait that
// the scan rides out; its answers through huge-page and small-page ring
// buffers against the log's bytes read back; the striped units of the random
// reads; a stripe whose thread cannot start.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/runtime/core_util.hpp"
#include "orvane_engine/src/scan/measure/checksum.hpp"
#include "orvane_engine/src/scan/measure/region_scan.hpp"
#include "orvane_engine/src/scan/measure/striped.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/opening/store_open.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace scan = orvane_engine::scan;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace io = orvane_engine::io;
using orvane_engine::testing::TempLog;

constexpr uint64_t kPage = 4096;

// Each test gets a log and an engine of its own. `log_` is declared before `e_`, so the path
// outlives the engine that was opened on it.
class Measured : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = opening::shard_open_body(log_.path(), true, std::nullopt, false, lifecycle::LockWait{});
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    e_ = std::move(opened.value());
  }
  void TearDown() override {
    // The starter is set by a plain function call and belongs to no fixture object, so a
    // replacement would carry over into later tests. Clearing it here also covers a test that left
    // early on a failed ASSERT.
    scan::set_stripe_starter(nullptr);
    // TearDown runs even when SetUp failed its ASSERT, and then `e_` is still null.
    if (e_) lifecycle::shard_engine_drop(std::move(e_));
  }
  // `pages` pages of records whose first word differs page by page.
  void write_pages(uint64_t pages) {
    // 64 containers of 64 bytes make one 4096-byte page, so the batch ends exactly on a page
    // boundary. The tests count on that: 300 pages written must scan as 300 * 4096 bytes.
    std::vector<uint8_t> batch(pages * kPage, 0);
    for (uint64_t i = 0; i < pages * 64; ++i) {
      uint8_t* c = batch.data() + i * 64;
      c[0] = 0x10;
      c[2] = 1;
      // Ids start at 1 and run on through the batch, so page p, counted from 0, opens with id 64 *
      // p + 1.
      const uint64_t id = i + 1;
      std::memcpy(c + 8, &id, 8);
    }
    auto a = orvane_engine::write::shard_append_body(*e_, batch.data(), batch.size());
    ASSERT_TRUE(a.ok()) << a.error();
  }
  TempLog log_{"scan_measure"};
  std::unique_ptr<store::ShardEngine> e_;
};

// A pool that fails whenever it has to create a ring. A scan given this pool can succeed only if
// it never needed one, and the error text shows where a failure came from.
io::RingPool broken_pool() {
  return io::RingPool("broken", 64ull << 20,
                      io::RingPoolEnv{[](uint64_t) -> io::IoResult<std::unique_ptr<io::UringRing>> {
                                        return io::IoError::msg("no ring for this test");
                                      },
                                      [] { return uint64_t{1}; }, [] { return std::chrono::milliseconds(1); }});
}

std::atomic<int> g_interrupts{0};
int enter_interrupted(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  // The order of the two tests matters: a call that only submits (min_complete 0) passes through
  // without using up the budget. From 3, the first three waits see 3, 2 and 1 and fail; the fourth
  // sees 0 and reaches the kernel. Later waits push the counter below zero.
  if (min_complete > 0 && g_interrupts.fetch_sub(1) > 0) {
    // The kernel is not entered at all here, so the entries counted in `to_submit` are still
    // waiting to be submitted when the caller tries again.
    errno = EINTR;
    return -1;
  }
  return io_conveyor::kernel_ring_sys().io_uring_enter(fd, to_submit, min_complete, flags);
}
// The kernel's table with one entry replaced. The static lives to the end of the process, so the
// reference stays valid for rings that keep it.
const io_conveyor::RingSys& interrupting_sys() {
  static const io_conveyor::RingSys sys = [] {
    io_conveyor::RingSys s = io_conveyor::kernel_ring_sys();
    s.io_uring_enter = enter_interrupted;
    return s;
  }();
  return sys;
}

TEST(RegionQueueDepth, TheCallersDepthIsClampedToTheSlots) {
  ::unsetenv("KORVEL_URING_QD");
  // Zero takes the full 64, 1 to 7 are raised to 8, 8 to 64 stand, and anything larger comes down
  // to 64.
  const std::vector<std::pair<uint64_t, uint64_t>> table = {{0, 64}, {1, 8}, {7, 8}, {8, 8}, {33, 33}, {64, 64},
                                                            {65, 64}, {~uint64_t{0}, 64}};
  for (const auto& [asked, used] : table) EXPECT_EQ(scan::region_queue_depth(asked), used) << asked;
  ::setenv("KORVEL_URING_QD", "300", 1);
  EXPECT_EQ(scan::region_queue_depth(8), 64u);
  ::setenv("KORVEL_URING_QD", "3", 1);
  // The variable wins over the argument and is not held to the argument's lower bound of 8: 3
  // stays 3, while 300 above was still cut to 64.
  EXPECT_EQ(scan::region_queue_depth(0), 3u);
  ::unsetenv("KORVEL_URING_QD");
}

TEST_F(Measured, EmptyRegionsLeaseNoRing) {
  write_pages(3);
  io::RingPool broken = broken_pool();
  // In turn: no length; a start at the durable end; 100 to 3100, where both ends round down to 0;
  // 4097 to 4197, where both round down to 4096; and a sum that would overflow.
  for (const auto& [off, len] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0, 0}, {3 * kPage, kPage}, {100, 3000}, {kPage + 1, 100}, {~uint64_t{0}, ~uint64_t{0}}}) {
    auto r = scan::scan_region_uring(*e_, off, len, 0, &broken);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), scan::RegionAnswer{}) << off << " " << len;
  }
  // The control for the loop above: one whole page through the same pool must fail, which shows
  // that the pool really is consulted once there is something to read.
  auto r = scan::scan_region_uring(*e_, 0, kPage, 0, &broken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no ring for this test");
}

TEST_F(Measured, AnInterruptedWaitIsEnteredAgain) {
  write_pages(300);
  io::RingPool interrupting("interrupting", 64ull << 20,
                            io::RingPoolEnv{[](uint64_t len) { return io::ring_create(len, interrupting_sys()); },
                                            [] { return uint64_t{1}; }, [] { return std::chrono::milliseconds(1); }});
  g_interrupts = 3;
  auto got = scan::scan_region_uring(*e_, 0, ~uint64_t{0}, 8, &interrupting);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_LE(g_interrupts.load(), 0);  // every interruption was met
  EXPECT_EQ(got.value().bytes, 300 * kPage);
  auto again = scan::scan_region_uring(*e_, 0, ~uint64_t{0}, 8);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again.value(), got.value());
}

// The region's checksum from the log file read back with plain reads.
scan::RegionAnswer region_from_file(const std::string& path, uint64_t durable, uint64_t offset, uint64_t length) {
  const uint64_t start = offset & ~(kPage - 1);
  // The sum saturates, since a length of ~0 means "to the end" and would otherwise wrap to a small
  // end.
  const uint64_t asked_end =
      length > std::numeric_limits<uint64_t>::max() - offset ? std::numeric_limits<uint64_t>::max() : offset + length;
  // Clip to the durable end first, then round down. For offset 4101 and length 1 MiB, the end
  // 1052677 becomes 1052672 and the start 4096, so exactly 256 pages are read.
  const uint64_t end = std::min(durable, asked_end) & ~(kPage - 1);
  scan::RegionAnswer want;
  if (end <= start) return want;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives zero bytes, which the caller's ASSERT_GT on the byte count
  // turns into a failure.
  if (f == nullptr) return want;
  std::vector<uint8_t> page(kPage);
  for (uint64_t at = start; at < end; at += kPage) {
    std::fseek(f, static_cast<long>(at), SEEK_SET);
    if (std::fread(page.data(), 1, kPage, f) != kPage) break;
    uint64_t w;
    std::memcpy(&w, page.data(), 8);
    want.checksum ^= w;
    want.bytes += kPage;
  }
  std::fclose(f);
  return want;
}

TEST_F(Measured, RegionsAnswerTheLogsBytesThroughEitherBuffer) {
  // 600 pages: two whole 1 MiB runs and a short third one.
  write_pages(600);
  orvane_engine::belt::Belt disarmed(0, orvane_engine::runtime::HashKey{3, 4});
  const uint64_t durable = e_->durable_end.load();
  const uint64_t mib = 1ull << 20;
  // The fourth region runs from page 255 up to page 513, so it takes the last page of one 1 MiB
  // run, a whole run and the first page of the next. The sixth starts one byte before 2 MiB and so
  // rounds down to page 511.
  const std::vector<std::pair<uint64_t, uint64_t>> regions = {
      {0, ~uint64_t{0}},           {0, mib},          {kPage + 5, mib},    {mib - kPage, mib + 2 * kPage},
      {mib, ~uint64_t{0}},         {2 * mib - 1, ~uint64_t{0}}, {3 * kPage, 2 * kPage + 1}, {durable - kPage, kPage}};
  for (const auto& [off, len] : regions) {
    const scan::RegionAnswer want = region_from_file(log_.path(), durable, off, len);
    ASSERT_GT(want.bytes, 0u) << off << " " << len;
    for (uint64_t depth : {8u, 64u}) {
      auto got = scan::scan_region_uring(*e_, off, len, depth, nullptr, &disarmed);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got.value(), want) << off << " " << len << " at depth " << depth;
      auto huge = scan::scan_region_uring(*e_, off, len, depth, &io::sweep_ring_pool(), &disarmed);
      ASSERT_TRUE(huge.ok()) << huge.error().text();
      EXPECT_EQ(huge.value(), want) << off << " " << len << " at depth " << depth;
      auto small = scan::scan_region_uring(*e_, off, len, depth, &io::scan_ring_pool(), &disarmed);
      ASSERT_TRUE(small.ok()) << small.error().text();
      EXPECT_EQ(small.value(), want) << off << " " << len << " at depth " << depth;
    }
  }
}

TEST(RandomUnits, EachUnitDrawsItsShareWithItsOwnSeed) {
  std::vector<uint8_t> buf(64 * 1000);
  // `i * 131` alone repeats every 256 bytes, that is every four containers; the shifted term
  // breaks that cycle.
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
  const uint64_t n = buf.size() / 64;
  uint64_t want = 0;
  for (uint64_t a = 0; a < 10; ++a) {
    // 34 draws over 10 units: the first four take 4 and the other six take 3, each with its own
    // seed, 77 ^ a.
    want ^= orvane_engine::runtime::random_container_checksum(buf.data(), buf.size(), n, a < 4 ? 4 : 3, 2, 77 ^ a);
  }
  EXPECT_EQ(scan::random_checksum_units(buf.data(), buf.size(), n, 3, 4, 2, 77, 0, 10, 1), want);
  // Two workers of stride 2 share the units between them.
  const uint64_t even = scan::random_checksum_units(buf.data(), buf.size(), n, 3, 4, 2, 77, 0, 10, 2);
  // Units 1, 3, 5, 7 and 9. XOR ignores order, so the two workers' results combine into the single
  // worker's.
  const uint64_t odd = scan::random_checksum_units(buf.data(), buf.size(), n, 3, 4, 2, 77, 1, 10, 2);
  EXPECT_EQ(even ^ odd, want);
  EXPECT_EQ(scan::random_checksum_units(buf.data(), buf.size(), n, 3, 4, 2, 77, 10, 10, 1), 0u);
}

std::atomic<int> g_starts{0};
bool refuse_third(std::function<void()> body, std::optional<std::thread>& out) {
  // The counter reads 0, 1, then 2, so two threads start and the third request is refused with
  // `out` left empty.
  if (g_starts.fetch_add(1) == 2) return false;
  out.emplace(std::move(body));
  return true;
}

TEST_F(Measured, AStripeThatCannotStartPanicsOnceTheStartedOnesAreJoined) {
  write_pages(2);
  scan::set_stripe_starter(refuse_third);
  g_starts = 0;
  // One engine listed four times: four stripes, each over the same 2 * 64 = 128 containers.
  std::vector<store::ShardEngine*> engines(4, e_.get());
  // Destroying a std::thread that is still joinable ends the process, so a panic that can be
  // caught here also shows that the two started threads were not left joinable.
  EXPECT_THROW((void)scan::striped_scan_checksum(engines), base::Panic);
  // Three requests, not four: nothing more is started after the refusal.
  EXPECT_EQ(g_starts.load(), 3);
  scan::set_stripe_starter(nullptr);
  auto r = scan::striped_scan_checksum(engines);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().a, 0u);
  EXPECT_EQ(r.value().b, 4u * 128);
}

}  // namespace
