// The log's single-writer lock and page 0: refusals and their texts, the
// wait for dropped engines, the grid store marker stamped only on a blank
// log and never over data.
#include "orvane_engine/src/lifecycle/log_lock.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/src/opening/log_page0.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
using orvane_engine::testing::LogBuilder;
using orvane_engine::testing::TempLog;
using namespace std::chrono_literals;

// Compared as a whole, so a change of wording in the engine must be made here too. Error 11 is
// EAGAIN on Linux, which a non-waiting lock request gives on conflict.
const std::string kAlreadyLocked =
    "shard log already locked for WRITE (single-writer OFD F_WRLCK): another writable handle is open on this file "
    "(same process or another). Resource temporarily unavailable (os error 11)";

// `in_flight` reports how many dropped engines are still pending, and `budget` limits the wait for
// them. Tests that expect a free lock may pass `{}`, an empty function.
lifecycle::LockWait fixed_wait(std::function<uint64_t()> in_flight, std::chrono::nanoseconds budget = 15s) {
  return lifecycle::LockWait{.in_flight = std::move(in_flight), .budget = budget, .step = 5ms};
}

// TempLog leaves only an unused path, so unless the test wrote the log first, this open creates
// it. A failure is recorded and gives -1 without ending the test. The caller closes the
// descriptor.
int open_fd(const TempLog& log) {
  auto fd = lifecycle::open_log_direct(log.path(), true);
  EXPECT_TRUE(fd.ok()) << (fd.ok() ? "" : fd.error().text());
  return fd.ok() ? fd.value() : -1;
}

TEST(LogLock, ASecondOpenOfTheFileIsRefusedAtOnceWhenNoEngineIsPending) {
  TempLog log;
  const int a = open_fd(log);
  // Two opens give two open file descriptions, and an OFD lock belongs to the description. They
  // therefore conflict although one process holds both.
  const int b = open_fd(log);
  ASSERT_TRUE(lifecycle::log_write_lock(a, fixed_wait([] { return uint64_t{0}; })).ok());
  const auto start = std::chrono::steady_clock::now();
  // With 0 engines pending there is nothing to wait for, so the refusal must come within 1 s and
  // not after the 15 s budget.
  auto refused = lifecycle::log_write_lock(b, fixed_wait([] { return uint64_t{0}; }));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kAlreadyLocked);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Given up explicitly, or with the descriptor, the lock is free again.
  ASSERT_TRUE(lifecycle::log_write_unlock(a).ok());
  ASSERT_TRUE(lifecycle::log_write_lock(b, fixed_wait({})).ok());
  ::close(b);
  // Closing `b` released its lock; `a` is still open but gave its own up before.
  EXPECT_TRUE(log.lockable());
  ::close(a);
}

TEST(LogLock, ALockOfAnotherProcessIsRefusedWithTheSameText) {
  TempLog log;
  const int a = open_fd(log);
  ASSERT_TRUE(lifecycle::log_write_lock(a, fixed_wait({})).ok());
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child must open the path anew. The inherited descriptor shares the parent's open file
    // description, and with it the lock, so a request through it would succeed.
    const int fd = ::open(log.path().c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // _exit keeps the child from running the parent's exit handlers and flushing its buffered
    // output. The result travels in the exit code: 0 for a lock taken, 1 for a refusal.
    _exit(::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the child must be refused";
  ::close(a);
}

TEST(LogLock, WhileDroppedEnginesArePendingTheLockIsTriedAgainUntilItIsFree) {
  TempLog log;
  const int holder = open_fd(log);
  const int b = open_fd(log);
  ASSERT_TRUE(lifecycle::log_write_lock(holder, fixed_wait({})).ok());
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    ::close(holder);  // the "reaper" closes the dropped engine's log
  });
  const auto start = std::chrono::steady_clock::now();
  // The count stays at 1, so the lock is tried again until the holder closes after about 100 ms,
  // far inside the 15 s budget.
  auto taken = lifecycle::log_write_lock(b, fixed_wait([] { return uint64_t{1}; }));
  const auto took = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_TRUE(taken.ok()) << taken.error().text();
  // The other thread may begin its 100 ms sleep before `start` is taken, hence the 10 ms of slack.
  EXPECT_GE(took, 90ms);
  ::close(b);
}

TEST(LogLock, WhenThePendingEnginesAreGoneTheRefusalIsTheAlreadyLockedOne) {
  TempLog log;
  const int a = open_fd(log);
  const int b = open_fd(log);
  ASSERT_TRUE(lifecycle::log_write_lock(a, fixed_wait({})).ok());
  std::atomic<int> asked{0};
  // The first five calls report one pending engine and later ones none. `a` keeps its lock
  // throughout, so the wait ends by the count reaching 0, not by its budget.
  auto refused = lifecycle::log_write_lock(b, fixed_wait([&] { return uint64_t(asked.fetch_add(1) < 5 ? 1 : 0); }));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kAlreadyLocked);
  ::close(a);
  ::close(b);
}

TEST(LogLock, AWaitThatRunsOutNamesTheElapsedTimeAndThePendingEngines) {
  TempLog log;
  const int a = open_fd(log);
  const int b = open_fd(log);
  ASSERT_TRUE(lifecycle::log_write_lock(a, fixed_wait({})).ok());
  // The count never falls and `a` never lets go, so the 60 ms budget ends the wait. The 3
  // reappears in the text.
  auto refused = lifecycle::log_write_lock(b, fixed_wait([] { return uint64_t{3}; }, 60ms));
  ASSERT_FALSE(refused.ok());
  const std::string head = "shard log write lock still held after ";
  const std::string tail =
      " AWAITING THE ENGINE REAPER (3 engines pending): a dropped handle's stop is late (see the [engine-reaper] / "
      "[janitor] lines)";
  const std::string text = refused.error().text();
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  // Makes sure something stands between head and tail before it is cut out below.
  ASSERT_GT(text.size(), head.size() + tail.size());
  ASSERT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << text;
  // The elapsed time with its unit: at least the 60 ms budget, in ms.
  const std::string elapsed = text.substr(head.size(), text.size() - head.size() - tail.size());
  ASSERT_EQ(elapsed.substr(elapsed.size() - 2), "ms") << elapsed;
  // The number before the unit may have a fraction, so it is parsed as a double.
  EXPECT_GE(std::stod(elapsed.substr(0, elapsed.size() - 2)), 60.0) << elapsed;
  ::close(a);
  ::close(b);
}

// --- Page 0 --------------------------------------------------------------------

std::vector<uint8_t> marker_variant(uint8_t kind, uint8_t subtype, uint32_t generation, uint16_t u16) {
  // Only the first 8 bytes are replaced; the marker text in bytes 8 to 15 stays valid. A case
  // therefore fails on its header fields alone.
  std::vector<uint8_t> page = LogBuilder().grid_marker().bytes();
  page[0] = kind;
  page[1] = subtype;
  orvane_engine::testing::put_le(page, 2, generation, 4);
  orvane_engine::testing::put_le(page, 6, u16, 2);
  return page;
}

TEST(LogPage0, IsClassifiedByItsFirstContainer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    opening::Page0 want;
  };
  // These bytes are not zero, yet a log shorter than one page counts as blank.
  std::vector<uint8_t> short_data(100, 0x55);
  // The node starts at byte 64, and the page is still blank because only the first container
  // decides. Blank is thus no leave to stamp: the marker check further down also looks for data
  // behind a zero page.
  std::vector<uint8_t> zero_first = LogBuilder().zeros(1).node(5).pad_page().bytes();
  // The marker cases show which fields count: 0xE7 and a u16 of 0xFFFF still pass, while
  // generation 1, subtype 11 or a high nibble of 0xD makes the page kOther.
  const std::vector<Case> cases = {
      {"empty", {}, opening::Page0::kBlank},
      {"shorter than a page", short_data, opening::Page0::kBlank},
      {"first 64 bytes zero", zero_first, opening::Page0::kBlank},
      {"marker", LogBuilder().grid_marker().bytes(), opening::Page0::kGridMarker},
      {"marker, other low nibble and u16", marker_variant(0xE7, 12, 0, 0xFFFF), opening::Page0::kGridMarker},
      {"marker with a generation", marker_variant(0xE0, 12, 1, 0), opening::Page0::kOther},
      {"marker with subtype 11", marker_variant(0xE0, 11, 0, 0), opening::Page0::kOther},
      {"marker with family 0xD", marker_variant(0xD0, 12, 0, 0), opening::Page0::kOther},
      {"a node record", LogBuilder().node(1).pad_page().bytes(), opening::Page0::kOther},
  };
  for (const Case& c : cases) {
    TempLog log;
    log.write(c.bytes);
    const int fd = open_fd(log);
    auto got = opening::read_log_page0(fd);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got.value(), c.want) << c.name;
    ::close(fd);
  }
}

TEST(GridMarker, ABlankLogIsStampedWithTheMarkerPage) {
  // No bytes at all, one zero page, and two zero pages.
  const std::vector<std::vector<uint8_t>> blanks = {{}, std::vector<uint8_t>(4096, 0), std::vector<uint8_t>(8192, 0)};
  for (const auto& blank : blanks) {
    TempLog log;
    log.write(blank);
    const int fd = open_fd(log);
    ASSERT_TRUE(opening::grid_marker_check_or_stamp(fd, log.path()).ok());
    ::close(fd);
    std::vector<uint8_t> want = LogBuilder().grid_marker().bytes();
    // The stamp replaces page 0 only and keeps the length: 8192 zero bytes become the 4096-byte
    // marker page followed by 4096 zeros, while an empty log grows to 4096.
    if (blank.size() > want.size()) want.resize(blank.size(), 0);
    EXPECT_EQ(log.read(), want) << "blank of " << blank.size() << " bytes";
  }
}

TEST(GridMarker, AMarkedLogPassesUntouched) {
  TempLog log;
  const auto bytes = LogBuilder().grid_marker().node(9).pad_page().bytes();
  log.write(bytes);
  const int fd = open_fd(log);
  EXPECT_TRUE(opening::grid_marker_check_or_stamp(fd, log.path()).ok());
  ::close(fd);
  // The node page behind the marker must survive as well, so the whole file is compared.
  EXPECT_EQ(log.read(), bytes);
}

TEST(GridMarker, LogsWithDataButNoMarkerAreRefusedAndLeftAsTheyAre) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text_after_path;
    std::string kind;
  };
  // The first log has a node at offset 0. The second has 64 zero containers of 64 bytes, which
  // fill page 0 exactly, so its node starts at offset 4096.
  const std::vector<Case> cases = {
      {LogBuilder().node(1).pad_page().bytes(),
       " is a non-empty log without the grid store marker at offset 0 (an ordinary store, or a grid store written "
       "before PATCH D): refused, never converted, never opened plain",
       "grid_log_unmarked: "},
      {LogBuilder().zeros(64).node(3).pad_page().bytes(),
       ": page 0 is all-zero but the log holds data after it (a lost or punched marker): refused, never re-stamped "
       "over data",
       "grid_log_page0_lost: "},
  };
  for (const Case& c : cases) {
    TempLog log;
    log.write(c.bytes);
    const int fd = open_fd(log);
    auto refused = opening::grid_marker_check_or_stamp(fd, log.path());
    ::close(fd);
    // The descriptor is closed before this point because a failed ASSERT returns from the test at
    // once.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), c.kind + log.path() + c.text_after_path);
    EXPECT_EQ(log.read(), c.bytes) << "the refused log must not be written";
  }
}

}  // namespace
