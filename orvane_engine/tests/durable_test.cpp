/*
 * Drives the log's write path over a real O_DIRECT file and checks an append by its answer, by how
 * far durable_end moved and by the bytes read back. Faults enter through a scripted pwrite steered
 * by the global g_pwrite, and through the ring spy, which alters completions or refuses enters. A
 * lock-free append may return its start before its outcome is known, so those tests then wait on
 * the extent or flush; a serialised append answers with the final outcome. The script outlives a
 * test, so a test that writes through it assigns g_pwrite before its first append.
 */
#include "orvane_engine/src/write/durable.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "io_conveyor/tests/ring_spy.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/timer_slack.hpp"
#include "orvane_engine/tests/idrun_golden.hpp"

namespace orvane_engine::write {
namespace {

using io_conveyor::testing::g_ring_spy;
using io_conveyor::testing::ring_spy_sys;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr const char* kEioText = "Input/output error (os error 5)";

// ---- fault seams ----------------------------------------------------------------

// Positional writes that the device refuses on demand: a write touching
// [fail_from, fail_to) while faults are left takes `partial` bytes (a device
// that wrote part of the request) and refuses the rest with EIO.
struct PwriteScript {
  uint64_t fail_from = 0;
  uint64_t fail_to = 0;
  // Counts refusals only: the one partial write does not use up a fault, so a script with one
  // fault and a partial still refuses the remainder.
  int faults_left = 0;
  uint64_t partial = 0;
  bool partial_done = false;
};
// Shared by all threads without a lock. The tests that append from many threads leave it at its
// defaults, where scripted_pwrite only reads it.
PwriteScript g_pwrite;

// With the script {0, 8192, 1 fault, partial 4096}, a write of 8192 bytes at 0 stores one page and
// returns 4096. A follow-up for the rest at 4096 gets EIO and spends the fault, and later writes
// go through untouched.
ssize_t scripted_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  const auto at = static_cast<uint64_t>(offset);
  // Overlap of two half-open ranges: a write at 4096 does not touch a script that fails [0, 4096).
  // With the default script fail_to is 0, so no write touches it.
  const bool touches = at < g_pwrite.fail_to && at + count > g_pwrite.fail_from;
  if (touches && g_pwrite.faults_left > 0) {
    if (g_pwrite.partial != 0 && !g_pwrite.partial_done) {
      g_pwrite.partial_done = true;
      // This is a real write on an O_DIRECT descriptor, so partial has to keep the device's
      // alignment; the scripts here use 4096.
      return ::pwrite(fd, buf, std::min<size_t>(count, g_pwrite.partial), offset);
    }
    --g_pwrite.faults_left;
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, buf, count, offset);
}

// Answers as a kernel without io_uring does, which sends appends down the synchronous pwrite path.
int refuse_setup(unsigned, io_uring_params*) {
  errno = ENOSYS;
  return -1;
}

// A log file opened with O_DIRECT, with the write state of one engine over it.
struct Log {
  // In the initialiser list a bare sys names the parameter, which callers pass as a temporary. The
  // state therefore gets this->sys, the member that lives as long as the state does.
  explicit Log(const store::LogWriteSys& sys, const std::string& tag = "wring")
      : dir(tag),
        path(dir.file("log")),
        fd(::open(path.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644)),
        sys(sys),
        state(std::make_shared<store::DeviceWriteStats>(), this->sys),
        w{fd, durable_end, state} {
    // Throwing here skips the destructor, which is fine because there is no descriptor to close.
    if (fd < 0) throw std::runtime_error("open O_DIRECT: " + std::string(std::strerror(errno)));
  }
  ~Log() { ::close(fd); }

  // The file's bytes [from, to), read by a descriptor of its own.
  std::vector<uint8_t> bytes(uint64_t from, uint64_t to) const {
    // Ranges may start and end anywhere, such as the 64 bytes at 4224, because the reading
    // descriptor is opened without O_DIRECT.
    std::vector<uint8_t> out(to - from, 0);
    const int rfd = ::open(path.c_str(), O_RDONLY);
    const ssize_t n = ::pread(rfd, out.data(), out.size(), static_cast<off_t>(from));
    ::close(rfd);
    // A file that ends inside the range gives a shorter vector and a failed read an empty one;
    // all_pads and all_zero both refuse an empty vector.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  // Members are built in declaration order and each needs earlier ones: path needs dir, fd needs
  // path, state needs sys, and w needs fd, durable_end and state. Moving one would hand out
  // something not yet constructed.
  idrun_golden::TempDir dir;
  std::string path;
  int fd;
  store::LogWriteSys sys;  // the state keeps a pointer to it
  std::atomic<uint64_t> durable_end{0};
  store::LogWriteState state;
  store::LogWriter w;
};

// Replaces the ring calls and pwrite and keeps the rest of the kernel's table, so synchronous
// writes pass through the script whichever ring is used.
store::LogWriteSys sys_with(io_conveyor::RingSys ring) {
  store::LogWriteSys sys = store::kernel_log_write_sys();
  sys.ring = ring;
  sys.pwrite = scripted_pwrite;
  return sys;
}

store::LogWriteSys no_ring_sys() {
  io_conveyor::RingSys ring = io_conveyor::kernel_ring_sys();
  ring.io_uring_setup = refuse_setup;
  return sys_with(ring);
}

// count record containers whose bytes carry `seed`.
std::vector<uint8_t> records(uint64_t count, uint8_t seed) {
  std::vector<uint8_t> b(count * 64);
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* c = b.data() + i * 64;
    // Neighbouring containers differ by one in each patterned byte, so a batch that lands shifted
    // by a container does not compare equal. The sum wraps at 256.
    for (int k = 0; k < 64; ++k) c[k] = static_cast<uint8_t>(seed + i + k);
    // A nonzero first byte keeps a record from passing for a pad, whose first byte is 0, or for
    // zeroed space.
    c[0] = 0x10;
    c[2] = 1;
  }
  return b;
}

// Every slot of `bytes` is a pad, as the format writes one: kind 0,
// generation 0, u16 1, zeros elsewhere.
bool all_pads(const std::vector<uint8_t>& bytes) {
  // Without the check for empty input, a read that returned nothing would count as sealed.
  if (bytes.empty() || bytes.size() % 64 != 0) return false;
  std::vector<uint8_t> pad(64, 0);
  pad[6] = 1;
  for (size_t at = 0; at < bytes.size(); at += 64) {
    if (std::memcmp(bytes.data() + at, pad.data(), 64) != 0) return false;
  }
  return true;
}

bool all_zero(const std::vector<uint8_t>& bytes) {
  return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Waits for a single extent. No value means it is durable; a text is the refusal its owner gets.
std::optional<std::string> wait_for(store::LogWriter& w, uint64_t start, uint64_t end) {
  const ExtentRange range{start, end};
  return append_wait_durable(w, std::span(&range, 1), end);
}

// ---- durable_commit -----------------------------------------------------------

TEST(DurableEnd, CompletionsOutOfOrderAdvanceOnlyOverTheContiguousPrefix) {
  Log log(store::kernel_log_write_sys());
  const ExtentRange p1{0, kMiB}, p2{kMiB, 2 * kMiB}, p3{2 * kMiB, 2 * kMiB + 4096};
  // Nothing is written here, only completions are reported. The third piece has a gap before it,
  // so the end stays at 0. The first moves it to 1 MiB, and the second closes the gap and carries
  // it over the waiting third to 2 MiB + 4096.
  durable_commit(log.w, p3.start, p3.end);
  EXPECT_EQ(log.durable_end.load(), 0u);
  durable_commit(log.w, p1.start, p1.end);
  EXPECT_EQ(log.durable_end.load(), kMiB);
  durable_commit(log.w, p2.start, p2.end);
  EXPECT_EQ(log.durable_end.load(), p3.end);
  EXPECT_TRUE(log.state.completed_ranges.empty());
}

// An extent of three pages whose first and last pages complete while the middle one fails. The end
// may stop at 4096, but must not count the third page until the whole extent is pads.
TEST(DurableEnd, ASealedMiddleFailureLetsTheEndPassTheWholeExtent) {
  g_pwrite = {};
  Log log(sys_with(io_conveyor::kernel_ring_sys()));
  durable_commit(log.w, 0, 4096);
  extent_seal_pad(log.w, 0, 3 * 4096, EIO, false);
  durable_commit(log.w, 2 * 4096, 3 * 4096);
  EXPECT_EQ(log.durable_end.load(), 4096u);

  // A piece of the extent still in flight keeps it unsealed.
  store::InFlightTable busy;
  // The entry names its own page [4096, 8192) and the extent's bounds 0 and 12288. Pads written
  // while this write is pending could be overwritten by it afterwards, so sealing has to wait.
  busy[0] = store::InFlightPiece{4096, 8192, 4096, 0, 3 * 4096};
  seal_failed_extents(log.w, &busy, UINT64_MAX);
  EXPECT_EQ(log.durable_end.load(), 4096u);
  EXPECT_FALSE(log.state.failed_extents.at(0).sealed);

  // With no table of pieces in flight nothing holds the seal back. The pads cover the two
  // completed pages as well, since the batch is refused as a whole, and the end moves from 4096 to
  // 12288.
  seal_failed_extents(log.w, nullptr, UINT64_MAX);
  EXPECT_EQ(log.durable_end.load(), 3u * 4096);
  EXPECT_TRUE(log.state.completed_ranges.empty());
  EXPECT_TRUE(all_pads(log.bytes(0, 3 * 4096)));

  // Its owner learns it once, and the sealed, reported entry is gone.
  const ExtentRange mine{0, 3 * 4096};
  const auto refusal = failed_extent_check(log.w, std::span(&mine, 1));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, "append_write_failed: the device failed this append's write at [0, 12288) (" +
                          std::string(kEioText) +
                          "): nothing of it is acked and its extent is sealed with pad containers");
  EXPECT_FALSE(failed_extent_check(log.w, std::span(&mine, 1)).has_value());
  EXPECT_FALSE(log.state.failed_extents_present.load());
}

// Another thread's timer slack as the kernel reports it, 0 when unreadable.
uint64_t slack_of(pid_t tid) {
  std::ifstream f("/proc/" + std::to_string(tid) + "/timerslack_ns");
  uint64_t v = 0;
  f >> v;
  return v;
}

// Timer slack belongs to a thread, so the wait runs on a thread of its own with 200 µs set
// beforehand, a value that differs from the usual Linux default of 50 µs and so shows a true
// restore.
TEST(DurableEnd, AWaitThatSleptGivesItsThreadItsTimerSlackBack) {
  Log log(no_ring_sys());
  std::atomic<pid_t> tid{0};
  // Seeded with a text so that a waiter which left early, on its failed assertion, cannot look
  // like a successful wait.
  std::optional<std::string> answer = std::string("not run");
  uint64_t after = 0;
  std::thread waiter([&] {
    ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, 200'000, 0, 0, 0), 0);
    // Published after the slack is set; 0 tells the polling loop that there is no thread to look
    // at yet.
    tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    answer = wait_for(log.w, 0, 4096);
    after = runtime::thread_timer_slack_ns();
  });
  // The waiter sleeps with the fine slack once it has spun and yielded.
  bool narrowed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!narrowed && std::chrono::steady_clock::now() < deadline) {
    const pid_t t = tid.load();
    narrowed = t != 0 && slack_of(t) == runtime::FineTimerSlack::kSlackNs;
    if (!narrowed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Must follow the polling, or the waiter could finish before its sleep was seen. It also runs
  // when the deadline has passed, because join would otherwise never return.
  durable_commit(log.w, 0, 4096);
  waiter.join();
  EXPECT_TRUE(narrowed);
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(after, 200'000u);
}

TEST(DurableEnd, AWaitYieldsOnlyAroundTheTimeWaitsHaveBeenTakingAndSleepsOtherwise) {
  constexpr uint64_t us = 1000;
  struct Row {
    uint64_t elapsed, estimate;
    bool yields;
  };
  // With an estimate of 400 µs the rows pin both edges: 340 to 550 µs yields, and one microsecond
  // outside either edge sleeps. The last row shows that the lower edge is no fixed share of the
  // estimate, since 30 of 50 yields while 339 of 400 does not.
  const std::vector<Row> rows = {
      {0, 0, false},        {500 * us, 0, false},  // no waits seen yet
      {100 * us, 400 * us, false},                  // far ahead of it
      {339 * us, 400 * us, false},  {340 * us, 400 * us, true}, {400 * us, 400 * us, true},
      {550 * us, 400 * us, true},   {551 * us, 400 * us, false},  // long overdue: sleeps again
      {30 * us, 50 * us, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(durable_wait_yields_at(r.elapsed, r.estimate), r.yields) << r.elapsed << " of " << r.estimate;
  }
  // The first wait sets the estimate; later ones move it a quarter of the way.
  EXPECT_EQ(durable_wait_estimate(0, 400 * us), 400 * us);
  // A quarter of the distance in either direction: 400 + (800 - 400) / 4 = 500, and 400 - 400 / 4
  // = 300.
  EXPECT_EQ(durable_wait_estimate(400 * us, 800 * us), 500 * us);
  EXPECT_EQ(durable_wait_estimate(400 * us, 0), 300 * us);
}

TEST(DurableEnd, FlushWithoutRingOrFailuresAnswersAtOnce) {
  Log log(store::kernel_log_write_sys());
  EXPECT_FALSE(shard_flush_body(log.w).has_value());
}

TEST(DurableEnd, FailureTexts) {
  // An error number of 0 stands for a short write, which has no errno of its own, and kFailBlocked
  // selects a different sentence altogether.
  EXPECT_EQ(append_write_failure_text(0, 4096, 0),
            "append_write_failed: the device failed this append's write at [0, 4096) (a short write): nothing of "
            "it is acked and its extent is sealed with pad containers");
  EXPECT_EQ(append_write_failure_text(4096, 8192, store::kFailBlocked),
            "append_write_blocked: the append at [4096, 8192) was refused behind an earlier failed write whose "
            "seal could not be written: nothing of it is acked and its extent is sealed with pad containers");
}

// ---- the lock-free write through the ring ------------------------------------------

struct RingFault {
  const char* name;
  // Follows io_uring's convention: a negative errno for a failure, otherwise the bytes written.
  // 4096 is short because the first piece is 1 MiB long.
  int32_t res;  // what the kernel's completion of the first piece is made to say
  std::string why;
};

TEST(WriteRingAppend, AFailedPieceRefusesTheWholeExtentAndLeavesOnlyPads) {
  const std::vector<RingFault> faults = {
      {"eio", -EIO, std::string(kEioText)},
      {"short", 4096, "a short write"},
  };
  for (const RingFault& f : faults) {
    SCOPED_TRACE(f.name);
    g_pwrite = {};
    Log log(sys_with(ring_spy_sys()));
    // Slots are popped from the top: the first piece is written from slot 3.
    g_ring_spy.alter_tag = 3;
    g_ring_spy.alter_res = f.res;

    // 32769 containers are 2097216 bytes, which round up to 2101248: two pieces of 1 MiB and one
    // of 4096.
    const std::vector<uint8_t> batch = records((2 * kMiB) / 64 + 1, 7);  // three pieces
    const store::AppendBatch b = store::AppendBatch::containers(batch.data(), batch.size(), 0);
    // The append succeeds here even though a piece is going to fail, because the completion is not
    // part of its answer. The refusal comes from the wait.
    const auto start = log_append_write_lock_free(log.w, b);
    ASSERT_TRUE(start.ok()) << start.error();
    EXPECT_EQ(start.value(), 0u);
    const uint64_t end = b.rounded_length;
    const auto refusal = wait_for(log.w, 0, end);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, "append_write_failed: the device failed this append's write at [0, 2101248) (" + f.why +
                            "): nothing of it is acked and its extent is sealed with pad containers");
    // Guards the test itself: without it, a spy that never met its tag would leave the cause of
    // the refusal open.
    EXPECT_TRUE(g_ring_spy.altered);
    // What a later walk of the log meets is pads, never the refused batch.
    EXPECT_EQ(log.durable_end.load(), end);
    // The other pieces' completions are left as they were, so the pads have to replace records
    // already written and not merely fill empty space.
    EXPECT_TRUE(all_pads(log.bytes(0, end)));

    // The log goes on behind the sealed extent.
    const std::vector<uint8_t> next = records(1, 40);
    const store::AppendBatch nb = store::AppendBatch::containers(next.data(), next.size(), 0);
    const auto again = log_append_write_lock_free(log.w, nb);
    ASSERT_TRUE(again.ok());
    // A refused extent's space is not handed out again: the next batch starts at 2101248, not at
    // 0.
    EXPECT_EQ(again.value(), end);
    EXPECT_FALSE(wait_for(log.w, end, end + 4096).has_value());
    EXPECT_EQ(log.durable_end.load(), end + 4096);
    // One record fills 64 bytes of its page, and the remaining 4032 must be 63 pads so that a walk
    // finds a valid container in each slot.
    const std::vector<uint8_t> page = log.bytes(end, end + 4096);
    EXPECT_EQ(0, std::memcmp(page.data(), next.data(), 64));
    EXPECT_TRUE(all_pads(std::vector<uint8_t>(page.begin() + 64, page.end())));
    EXPECT_FALSE(shard_flush_body(log.w).has_value());
    EXPECT_FALSE(log.state.failed_extents_present.load());
  }
}

TEST(WriteRingAppend, ARefusedSubmissionFailsTheAppendAtOnceAndTheSealFollowsItsQueuedPiece) {
  g_pwrite = {};
  Log log(sys_with(ring_spy_sys()));
  const std::vector<uint8_t> one = records(1, 2);
  const store::AppendBatch b = store::AppendBatch::containers(one.data(), one.size(), 0);
  g_ring_spy.fail_enter_from = 0;  // the kernel refuses every enter
  // Here the append itself reports the refusal, so no wait follows and the flush below has no
  // failure left to report.
  const auto refused = log_append_write_lock_free(log.w, b);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "append_write_failed: the device failed this append's write at [0, 4096) (" +
                                 std::string(kEioText) +
                                 "): nothing of it is acked and its extent is sealed with pad containers");
  // Its piece is still queued on the ring, so the pads must wait for it.
  EXPECT_EQ(log.durable_end.load(), 0u);
  EXPECT_EQ(log.state.write_ring->writes_in_flight(), 1u);

  // Enters work again, so the flush can get the queued piece out of the way before it writes the
  // pads. In the other order the late piece would put the refused record back over them.
  g_ring_spy.fail_enter_from = -1;
  EXPECT_FALSE(shard_flush_body(log.w).has_value());
  EXPECT_EQ(log.durable_end.load(), 4096u);
  EXPECT_TRUE(all_pads(log.bytes(0, 4096)));
  EXPECT_FALSE(log.state.failed_extents_present.load());
}

TEST(WriteRingAppend, ConsecutiveAppendsStartAPageApartAndAreDurableWhenWaitedFor) {
  g_pwrite = {};
  Log log(store::kernel_log_write_sys());
  const std::vector<uint8_t> one = records(1, 1);
  const store::AppendBatch b = store::AppendBatch::containers(one.data(), one.size(), 0);
  const auto first = log_append_write_lock_free(log.w, b);
  const auto second = log_append_write_lock_free(log.w, b);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value(), 0u);
  EXPECT_EQ(second.value(), 4096u);
  // Waiting for the second page needs the first one too, since the end moves only over a prefix
  // without gaps; hence 8192 below.
  EXPECT_FALSE(wait_for(log.w, 4096, 8192).has_value());
  EXPECT_EQ(log.durable_end.load(), 8192u);
  ASSERT_NE(log.state.write_ring, nullptr);
  EXPECT_EQ(log.state.write_ring->qd, store::kWringMinQd);  // a fresh device: 4 slots
}

TEST(WriteRingAppend, ManyAppendersCompleteOutOfOrderAndEveryBatchLandsWhereItWasPlaced) {
  g_pwrite = {};
  Log log(store::kernel_log_write_sys());
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  struct Placed {
    uint64_t start;
    std::vector<uint8_t> data;
  };
  std::vector<std::vector<Placed>> placed(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // From one container to a little over 2 MiB.
        const uint64_t count = 1 + static_cast<uint64_t>((t * 7919 + i * 104729) % 33000);
        // i stays below 16, so each of the 96 batches has its own seed and a batch found in
        // another's place does not match.
        std::vector<uint8_t> data = records(count, static_cast<uint8_t>(t * 16 + i));
        const store::AppendBatch b = store::AppendBatch::containers(data.data(), data.size(), 0);
        const auto start = log_append_write_lock_free(log.w, b);
        if (!start.ok()) {
          // Threads write only their own element, and the main thread checks them after the joins.
          failures[t] = start.error();
          return;
        }
        if (auto r = wait_for(log.w, start.value(), start.value() + b.rounded_length)) {
          failures[t] = *r;
          return;
        }
        placed[t].push_back({start.value(), std::move(data)});
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_FALSE(shard_flush_body(log.w).has_value());
  // Each appender waited for its extent and none failed, so no gap can remain between the durable
  // end and the space handed out.
  EXPECT_EQ(log.durable_end.load(), log.state.append_cursor.load());
  for (const auto& mine : placed) {
    for (const Placed& p : mine) {
      const std::vector<uint8_t> got = log.bytes(p.start, p.start + p.data.size());
      EXPECT_TRUE(got == p.data) << "batch at " << p.start;
    }
  }
  EXPECT_TRUE(log.state.completed_ranges.empty());
}

// ---- without a ring ---------------------------------------------------------------

TEST(SyncAppend, APartiallyWrittenExtentIsSealedBeforeItsFailureIsAnswered) {
  Log log(no_ring_sys());
  // The batch is 6400 bytes, rounded to 8192. Its first page reaches the file and the rest is
  // refused, and with the single fault spent the pads can be written.
  g_pwrite = {.fail_from = 0, .fail_to = 8192, .faults_left = 1, .partial = 4096};
  const std::vector<uint8_t> batch = records(100, 3);  // two pages
  const store::AppendBatch b = store::AppendBatch::containers(batch.data(), batch.size(), 0);
  const auto start = log_append_write_lock_free(log.w, b);
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error(), "append_write_failed: the device failed this append's write at [0, 8192) (" +
                               std::string(kEioText) +
                               "): nothing of it is acked and its extent is sealed with pad containers");
  EXPECT_EQ(log.state.write_ring, nullptr);
  // Without a ring the append seals before it returns, so the end has already passed the extent
  // and no wait or flush is needed.
  EXPECT_EQ(log.durable_end.load(), 8192u);
  EXPECT_TRUE(all_pads(log.bytes(0, 8192)));
  EXPECT_FALSE(log.state.failed_extents_present.load());
}

TEST(SyncAppend, AnAppendBehindAFailedSealIsNotAcked) {
  Log log(no_ring_sys());
  // Every write of the first extent fails, its seal included.
  g_pwrite = {.fail_from = 0, .fail_to = 4096, .faults_left = 1000};
  const std::vector<uint8_t> batch = records(1, 9);
  const store::AppendBatch b = store::AppendBatch::containers(batch.data(), batch.size(), 0);
  const auto first = log_append_write_lock_free(log.w, b);
  ASSERT_FALSE(first.ok());
  // Compares the beginning only, because the text goes on to tell that the seal failed as well.
  EXPECT_EQ(first.error().rfind("append_write_failed: the device failed this append's write at [0, 4096) (", 0), 0u)
      << first.error();
  EXPECT_NE(first.error().find("the pad containers over its extent could not be written"), std::string::npos);

  const auto second = log_append_write_lock_free(log.w, b);
  // Its bytes are written, so the append returns a start; that it cannot be acked shows only in
  // the wait, as the end is stuck in front of the first extent.
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), 4096u);
  const auto refusal = wait_for(log.w, 4096, 8192);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, "append_write_blocked: an earlier append's write failed at [0, 4096) and its seal could not "
                      "be written (" +
                          std::string(kEioText) +
                          "): this append is NOT acked and its extent is sealed with that one");
  EXPECT_EQ(log.durable_end.load(), 0u);
  // A flush keeps answering with a refusal while an unsealed extent blocks the end, even though
  // both owners have had theirs.
  ASSERT_TRUE(shard_flush_body(log.w).has_value());

  // Once the device takes the seal, the log moves past both extents.
  g_pwrite = {};
  EXPECT_FALSE(shard_flush_body(log.w).has_value());
  // The second extent becomes pads although its record was written well, because its owner was
  // told that it is not acked.
  EXPECT_EQ(log.durable_end.load(), 8192u);
  EXPECT_TRUE(all_pads(log.bytes(0, 8192)));
}

// ---- serialised mode -------------------------------------------------------------

TEST(SerialAppend, AFailedWriteKeepsTheCursorAndZeroesWhatTheDeviceTook) {
  Log log(no_ring_sys());
  g_pwrite = {.fail_from = 0, .fail_to = 8192, .faults_left = 1, .partial = 4096};
  const std::vector<uint8_t> batch = records(100, 5);
  const store::AppendBatch b = store::AppendBatch::containers(batch.data(), batch.size(), 0);
  const auto failed = log_append_write_serialised(log.w, b);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), std::string(kEioText));
  // Unlike a lock-free append, a serialised one moves the cursor only on success. There is no
  // extent to seal, so what the device took is turned back into zeros, not pads, and the retry
  // below starts at 0 again.
  EXPECT_EQ(log.state.append_cursor.load(), 0u);
  EXPECT_EQ(log.durable_end.load(), 0u);
  // Nothing of the refused batch is left to be replayed after a reopen.
  EXPECT_TRUE(all_zero(log.bytes(0, 8192)));

  const auto again = log_append_write_serialised(log.w, b);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), 0u);
  EXPECT_EQ(log.durable_end.load(), 8192u);
  EXPECT_TRUE(log.bytes(0, batch.size()) == batch);
}

TEST(SerialAppend, NothingIsAckedWhileStaleBytesPastTheCursorCannotBeZeroed) {
  Log log(no_ring_sys());
  // One page lands, then the remainder and the attempts to zero it fail, so stale records stay
  // past the cursor.
  g_pwrite = {.fail_from = 0, .fail_to = 8192, .faults_left = 1000, .partial = 4096};
  const std::vector<uint8_t> two_pages = records(100, 5);
  const store::AppendBatch big = store::AppendBatch::containers(two_pages.data(), two_pages.size(), 0);
  ASSERT_FALSE(log_append_write_serialised(log.w, big).ok());

  const std::vector<uint8_t> one = records(1, 6);
  const store::AppendBatch small = store::AppendBatch::containers(one.data(), one.size(), 0);
  // This write could not succeed either, but the text must name the earlier failure at [0, 8192):
  // while its bytes remain, no append may be acked.
  const auto blocked = log_append_write_serialised(log.w, small);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("append_write_blocked: an earlier append's write failed at [0, 8192)", 0), 0u)
      << blocked.error();
  EXPECT_EQ(log.state.append_cursor.load(), 0u);

  g_pwrite = {};
  const auto healed = log_append_write_serialised(log.w, small);
  ASSERT_TRUE(healed.ok());
  // The end covers the small batch only. The check below needs the file to hold bytes past 4096,
  // since all_zero refuses an empty read.
  EXPECT_EQ(log.durable_end.load(), 4096u);
  // The second page of the failed batch is gone too, not only the part the
  // new append overwrote.
  EXPECT_TRUE(all_zero(log.bytes(4096, 8192)));
}

TEST(SerialAppend, RunHeadersAreStampedWithWhereTheirRunLanded) {
  g_pwrite = {};
  Log log(no_ring_sys());
  // Takes the first page so that the run lands at 4096. At 0 a stamped header could not be told
  // from an untouched one.
  const std::vector<uint8_t> first = records(1, 1);
  ASSERT_TRUE(log_append_write_serialised(log.w, store::AppendBatch::containers(first.data(), first.size(), 0)).ok());
  // Two run lines and their header, appended at 4096.
  std::vector<uint8_t> run = records(3, 2);
  // The header is the third container, behind its two lines, at 2 * 64 = 128. It is zeroed, so a
  // position found in it later can only come from the append.
  uint8_t* header = run.data() + 128;
  std::memset(header, 0, 64);
  header[0] = 0x44;
  header[20] = 2;
  // The last argument is 1 for this batch with one run header, and 0 for the batches that have
  // none.
  const auto at = log_append_write_serialised(log.w, store::AppendBatch::containers(run.data(), run.size(), 1));
  ASSERT_TRUE(at.ok());
  ASSERT_EQ(at.value(), 4096u);
  const std::vector<uint8_t> got = log.bytes(4096 + 128, 4096 + 192);
  uint64_t line_zero = 0;
  // Reads eight little-endian bytes at offset 52, highest first; for 4096 only byte 53 is set, to
  // 0x10. The expected value is where the run's first line lies, not the header's own position
  // 4224.
  for (int i = 7; i >= 0; --i) line_zero = line_zero << 8 | got[52 + i];
  EXPECT_EQ(line_zero, 4096u);
}

TEST(SerialAppend, ConcurrentAppendsGetDisjointPageAlignedExtents) {
  g_pwrite = {};
  Log log(no_ring_sys());
  std::vector<uint64_t> starts(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<uint8_t> data = records(1 + t * 10, static_cast<uint8_t>(t));
      const auto s = log_append_write_serialised(log.w, store::AppendBatch::containers(data.data(), data.size(), 0));
      // A failed append is marked with a value that no page-aligned start can have, and the main
      // thread asserts on it after the joins.
      starts[t] = s.ok() ? s.value() : UINT64_MAX;
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  for (int t = 0; t < 16; ++t) {
    ASSERT_NE(starts[t], UINT64_MAX);
    EXPECT_EQ(starts[t] % 4096, 0u);
    // Sizes run from 1 to 151 containers, one to three pages. For t = 7 it is 71 * 64 = 4544
    // bytes, rounded to 8192.
    extents.emplace_back(starts[t], starts[t] + store::append_rounded_length((1 + t * 10) * 64));
  }
  std::sort(extents.begin(), extents.end());
  // Equality rules out both an overlap and a hole between neighbours, whatever order the threads
  // came in.
  for (size_t i = 1; i < extents.size(); ++i) EXPECT_EQ(extents[i - 1].second, extents[i].first);
  EXPECT_EQ(log.durable_end.load(), extents.back().second);
}

}  // namespace
}  // namespace orvane_engine::write
