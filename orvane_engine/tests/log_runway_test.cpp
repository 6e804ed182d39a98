// The log runway: the commit-interval judgement over mountinfo texts, the
// arm's answers, and the writer beside appends: zeros never land on
// acknowledged bytes, also when slow zero writes make the gate time out, and
// a writer stuck past the close's wait keeps the single-writer lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <variant>
#include <vector>

#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/upkeep/runway.hpp"
#include "orvane_engine/src/upkeep/runway_judge.hpp"
#include "orvane_engine/src/upkeep/runway_writer.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace upkeep = orvane_engine::upkeep;
namespace store = orvane_engine::store;
using namespace std::chrono_literals;
using orvane_engine::store::LogRunway;
using orvane_engine::testing::LogBuilder;
using orvane_engine::testing::TempLog;

// Holds the commit interval in seconds, or the text that says why there is none.
std::variant<uint64_t, std::string> judge(const std::string& text, const std::string& path) {
  return orvane_engine::upkeep::judge_commit_interval_in(text, path);
}

// Follows the field order of /proc/self/mountinfo: the mount's own options stand before the " - "
// separator, the filesystem type, source and super options after it. With the default options
// there is no commit= at all, which the judge answers with 5 for ext4.
std::string line(const std::string& mount, const std::string& type, const std::string& mount_opts = "rw,relatime",
                 const std::string& super_opts = "rw") {
  return "36 35 98:0 / " + mount + " " + mount_opts + " master:1 - " + type + " /dev/vda1 " + super_opts + "\n";
}

// A commit= among the mount options wins over one among the super options, and commit=0 counts as
// the default 5. The deepest mount that covers the path decides, matched by whole path components,
// so /data does not cover /database. Of two mounts on the same point the later line wins, and
// lines that do not parse are skipped.
TEST(RunwayJudge, CommitIntervalsOverMountinfoTexts) {
  struct Case {
    std::string text, path;
    // The rows spell out uint64_t{5} because the variant has to hold exactly that alternative for
    // the comparison to match.
    std::variant<uint64_t, std::string> want;
  } cases[] = {
      {line("/", "ext4"), "/var/log/a", uint64_t{5}},
      {line("/", "ext4", "rw,commit=0"), "/a", uint64_t{5}},
      {line("/", "ext4", "rw,commit=30", "rw,commit=10"), "/a", uint64_t{30}},
      {line("/", "ext4", "rw", "rw,commit=10"), "/a", uint64_t{10}},
      {line("/", "ext4", "rw,commit=+7"), "/a", uint64_t{7}},
      {line("/", "ext4") + line("/data", "ext4", "commit=20") + line("/data/logs", "ext4", "commit=40"),
       "/data/logs/x.log", uint64_t{40}},
      {line("/", "ext4", "commit=9") + line("/data", "ext4", "commit=20"), "/database/x.log", uint64_t{9}},
      {line("/", "ext4") + line("/data", "ext4", "commit=20"), "/data", uint64_t{20}},
      {line("/", "ext4") + line("/data//", "ext4", "commit=20"), "/data/x", uint64_t{20}},
      {line("/", "ext4") + line("/my\\040logs", "ext4", "commit=11"), "/my logs/x", uint64_t{11}},
      {line("/", "ext4") + line("/d", "ext4", "commit=1") + line("/d", "ext4", "commit=2"), "/d/x", uint64_t{2}},
      {line("/", "tmpfs"), "/a",
       std::string("filesystem 'tmpfs' has no measured commit interval (only ext4 is judged in v1)")},
      {line("/data", "ext4"), "/other", std::string("no mount covers the path in /proc/self/mountinfo")},
      {"garbage without the separator\n" + line("/", "ext4", "commit=3"), "/a", uint64_t{3}},
      {"1 2 3 - ext4 x\n" + line("/", "ext4", "commit=4").substr(0) + "\r\n", "/a", uint64_t{4}},
  };
  for (const Case& c : cases) EXPECT_EQ(judge(c.text, c.path), c.want) << c.text << " / " << c.path;
  // Only a backslash with three octal digits that fit a byte is decoded: \040 is 32, a space. The
  // double backslash, \400 (256, too large) and \9 (no octal digit) stay as they are.
  EXPECT_EQ(orvane_engine::upkeep::mountinfo_unescape("a\\040b\\\\c\\400d\\9"), "a b\\\\c\\400d\\9");
}

// Environment for one test, restored after.
class Env {
 public:
  // A null value unsets the variable. List each name once: the destructor restores in the same
  // order, so the last saved value of a name is the one that stays.
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = std::getenv(k);
      // The old value is copied before setenv runs, since that call may invalidate the pointer
      // getenv returned.
      saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
      if (v) ::setenv(k, v, 1); else ::unsetenv(k);
    }
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// EXPECT stands here because gtest's fatal assertions need a function that returns void.
std::unique_ptr<store::ShardEngine> open_engine(const TempLog& log) {
  auto opened = opening::shard_open_with_env(log.path(), std::nullopt);
  EXPECT_TRUE(opened.ok()) << opened.error().text();
  return std::move(opened.value());
}

// The ids run from `first` to first + n - 1, so batches with separate id ranges differ in their
// bytes.
std::vector<uint8_t> batch(uint64_t first, uint64_t n) {
  LogBuilder b;
  for (uint64_t id = first; id < first + n; ++id) b.node(id);
  return b.bytes();
}

std::vector<uint8_t> read_at(const std::string& path, uint64_t at, uint64_t len) {
  std::vector<uint8_t> out(len);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = ::pread(fd, out.data(), len, static_cast<off_t>(at));
  ::close(fd);
  // Cut to what pread delivered, or to nothing when it failed. A file that is too short then shows
  // as a size mismatch instead of comparing the buffer's initial zeros.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Each block opens its own engine on the same log and drops it before the next one opens, because
// an engine holds the single-writer lock. Declining to arm is an ok result with the value false;
// only a cursor that has moved is an error.
TEST(RunwayArm, AnswersByTheSwitchTheEngineAndTheFilesystem) {
  TempLog log;
  log.write(batch(1, 64));
  {
    // The cast gives the list one element type. The null entry leaves the switch unset, and "TRUE"
    // and "yes" show that not every spelling of yes turns it on, while "true" and "1" do.
    for (const char* off : {static_cast<const char*>(nullptr), "0", "TRUE", "yes"}) {
      Env env({{"KORVEL_LOG_RUNWAY", off}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", "1"}});
      auto e = open_engine(log);
      auto armed = upkeep::arm_log_runway(*e);
      ASSERT_TRUE(armed.ok());
      EXPECT_FALSE(armed.value());
      EXPECT_EQ(e->runway.get(), nullptr);
      lifecycle::shard_engine_drop(std::move(e));
    }
  }
  {
    Env env({{"KORVEL_LOG_RUNWAY", "true"}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", "1500"}});
    auto e = open_engine(log);
    auto armed = upkeep::arm_log_runway(*e);
    ASSERT_TRUE(armed.ok() && armed.value());
    // This shared pointer keeps the runway alive past the drop, so that `exited` can still be read
    // below.
    std::shared_ptr<LogRunway> r = e->runway.get();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->margin, 1500ms);
    auto again = upkeep::arm_log_runway(*e);
    ASSERT_TRUE(again.ok() && again.value());
    EXPECT_EQ(e->runway.get(), r) << "a second arm starts no second writer";
    lifecycle::shard_engine_drop(std::move(e));
    EXPECT_TRUE(r->exited.load()) << "the drop stops the writer";
  }
  {
    // A serialised engine, and a closed one, get no runway.
    Env env({{"KORVEL_LOG_RUNWAY", "1"}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", "1"}, {"KORVEL_ONE_LOCKFREE", "0"}});
    auto e = open_engine(log);
    auto armed = upkeep::arm_log_runway(*e);
    EXPECT_TRUE(armed.ok() && !armed.value());
    lifecycle::shard_engine_drop(std::move(e));
  }
  {
    Env env({{"KORVEL_LOG_RUNWAY", "1"}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", "1"}});
    auto e = open_engine(log);
    // The close leaves the engine object in place, so arming can still be tried on it and the drop
    // still has to follow.
    ASSERT_TRUE(lifecycle::shard_close_body(*e).ok());
    auto armed = upkeep::arm_log_runway(*e);
    EXPECT_TRUE(armed.ok() && !armed.value());
    lifecycle::shard_engine_drop(std::move(e));
  }
  {
    // A cursor that moved since the open is refused.
    Env env({{"KORVEL_LOG_RUNWAY", "1"}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", "1"}});
    auto e = open_engine(log);
    e->append_cursor.fetch_add(4096);
    auto armed = upkeep::arm_log_runway(*e);
    ASSERT_FALSE(armed.ok());
    EXPECT_EQ(armed.error().text(),
              "arm_log_runway: the append cursor is not at rest (arm once, right after open, before any append)");
    // Takes the page back, so that the drop sees the cursor the open had set.
    e->append_cursor.fetch_sub(4096);
    lifecycle::shard_engine_drop(std::move(e));
  }
  {
    // A filesystem that is not judged: no runway unless the margin is given.
    const std::string root = log.path() + ".root";
    std::filesystem::create_directories(root + "/proc/self");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the arm reads it.
    std::ofstream(root + "/proc/self/mountinfo") << line("/", "tmpfs");
    // The root is not tied to an engine and would outlive this block, so it is set again before
    // the directory goes. The checks between are EXPECTs, which let control reach that line.
    orvane_engine::upkeep::set_runway_fs_root(root);
    Env env({{"KORVEL_LOG_RUNWAY", "1"}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", nullptr}});
    auto e = open_engine(log);
    auto armed = upkeep::arm_log_runway(*e);
    EXPECT_TRUE(armed.ok() && !armed.value());
    std::ofstream(root + "/proc/self/mountinfo") << line("/", "ext4", "rw,commit=2");
    // The same engine can be asked again, since the refused arm left no runway behind. With
    // commit=2 the margin becomes 3 * 2 s = 6 s.
    armed = upkeep::arm_log_runway(*e);
    EXPECT_TRUE(armed.ok() && armed.value());
    EXPECT_EQ(e->runway.get()->margin, 6s) << "three commit intervals";
    lifecycle::shard_engine_drop(std::move(e));
    orvane_engine::upkeep::set_runway_fs_root("");
    std::filesystem::remove_all(root);
  }
}

TEST(RunwayWriter, ZeroFillsAheadAndTheWaitAtOpenSeesTheFirstChunkAge) {
  TempLog log;
  Env env({{"KORVEL_LOG_RUNWAY", "1"}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", "50"}, {"KORVEL_LOG_RUNWAY_AHEAD_MB", "3"},
           {"KORVEL_LOG_RUNWAY_WAIT_OPEN", "1"}});
  auto e = open_engine(log);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(upkeep::arm_log_runway(*e).value());
  // The clock starts before the arm, so the 50 ms margin has to pass inside that call: it waits
  // until the first zeros are old enough.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms) << "a fresh log's chunks all age";
  std::shared_ptr<LogRunway> r = e->runway.get();
  EXPECT_GT(r->aged_end.load(), 0u);
  // Polls for up to about 1 s (200 * 5 ms), since the writer fills the runway on its own while the
  // test goes on.
  for (int i = 0; i < 200 && r->written_end.load() < (4u << 20); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(r->written_end.load(), 4u << 20) << "3 MiB ahead in whole 2 MiB chunks";
  struct stat st {};
  ASSERT_EQ(::stat(log.path().c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 4u << 20);
  const std::vector<uint8_t> b = batch(1, 100);
  auto start = orvane_engine::write::shard_append_body(*e, b.data(), b.size());
  ASSERT_TRUE(start.ok());
  // The file is already 4 MiB long, yet the batch starts at 0: an append goes to the cursor and
  // overwrites zeros there.
  EXPECT_EQ(start.value(), 0u);
  // Either the append had to ask the gate, or the aged zeros already reached 8192 and it had no
  // need to. One of the two must hold, whichever way the timing falls.
  EXPECT_GE(r->gate_calls.load() + (r->aged_end.load() >= 8192 ? 1 : 0), 1u);
  lifecycle::shard_engine_drop(std::move(e));
  EXPECT_EQ(read_at(log.path(), 0, b.size()), b);
  auto again = open_engine(log);
  // The 100 nodes end inside the second page, so the cursor comes back at that page's end and not
  // at the 4 MiB the zeros had reached.
  EXPECT_EQ(again->append_cursor.load(), 8192u) << "the zeros past the appends end the log";
  lifecycle::shard_engine_drop(std::move(again));
}

// The hook is a plain function without a context argument, so its switches are globals. They are
// atomic because the test changes them while the writer may be reading them.
std::atomic<int> g_slow_ms{0};
std::atomic<bool> g_hold{false};
std::atomic<int> g_fail_errno{0};

// Stands in for pwrite in the writer. A set errno fails the call at once; otherwise it waits while
// held, then sleeps, and only then writes. The zeros therefore reach the file late, which is the
// window the tests need.
ssize_t test_zero_write(int fd, const void* buf, size_t len, off_t at) {
  if (int e = g_fail_errno.load()) {
    errno = e;
    return -1;
  }
  while (g_hold.load()) std::this_thread::sleep_for(1ms);
  if (int ms = g_slow_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return ::pwrite(fd, buf, len, at);
}

// Declare it before the engine, so that it is destroyed after it. The destructor ends the hold,
// the delay and the failure first, so a writer still inside the hook can finish, and then takes
// the hook out.
struct ZeroWriteScope {
  ZeroWriteScope() { orvane_engine::upkeep::set_runway_zero_write(&test_zero_write); }
  ~ZeroWriteScope() {
    g_hold = false;
    g_slow_ms = 0;
    g_fail_errno = 0;
    orvane_engine::upkeep::set_runway_zero_write(nullptr);
    orvane_engine::upkeep::set_runway_close_wait(60s);
  }
};

TEST(RunwayWriter, SlowZeroWritesTimeTheGateOutAndNoZeroLandsOnAnAcknowledgedAppend) {
  TempLog log;
  ZeroWriteScope scope;
  g_slow_ms = 1000;
  // Margin 1 ms: the gate gives up after about 0.5 s while a chunk takes 1 s.
  Env env({{"KORVEL_LOG_RUNWAY", "1"}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", "1"}, {"KORVEL_LOG_RUNWAY_AHEAD_MB", "2"}});
  auto e = open_engine(log);
  ASSERT_TRUE(upkeep::arm_log_runway(*e).value());
  std::shared_ptr<LogRunway> r = e->runway.get();
  struct Acked {
    uint64_t start;
    std::vector<uint8_t> bytes;
  };
  // Each thread appends only to its own inner vector and the outer one is not resized while they
  // run, so no lock is needed. The joins come before the reading.
  std::vector<std::vector<Acked>> acked(3);
  std::vector<std::thread> appenders;
  for (int t = 0; t < 3; ++t) {
    appenders.emplace_back([&, t] {
      const auto until = std::chrono::steady_clock::now() + 2500ms;
      for (uint64_t k = 0; std::chrono::steady_clock::now() < until; ++k) {
        // 1 MiB batches: the appends overtake the 2 MiB chunks.
        std::vector<uint8_t> b = batch(1 + (uint64_t(t) << 40) + k * 16384, 16384);
        // The thread number shifted by 40 bits and the step of 16384 per batch keep the ids of all
        // batches apart, so bytes from another batch at this place would show as a mismatch.
        auto start = orvane_engine::write::shard_append_body(*e, b.data(), b.size());
        ASSERT_TRUE(start.ok()) << start.error();
        acked[t].push_back({start.value(), std::move(b)});
      }
    });
  }
  for (auto& a : appenders) a.join();
  EXPECT_GT(r->gate_timeouts.load(), 0u);
  EXPECT_GT(r->chunks_skipped.load(), 0u) << "the writer resumed above appends that passed it";
  // Lifts the delay so that the writer can finish quickly when the drop stops it. The files are
  // read back only after that, when late zeros would already have done their damage.
  g_slow_ms = 0;
  lifecycle::shard_engine_drop(std::move(e));
  uint64_t n = 0, end = 0;
  for (const auto& list : acked) {
    for (const Acked& a : list) {
      ASSERT_EQ(read_at(log.path(), a.start, a.bytes.size()), a.bytes) << "at " << a.start;
      end = std::max<uint64_t>(end, a.start + a.bytes.size());
      ++n;
    }
  }
  EXPECT_GT(n, 6u);
  auto again = open_engine(log);
  EXPECT_EQ(again->append_cursor.load(), end) << "every acknowledged batch lies below the reopened end";
  lifecycle::shard_engine_drop(std::move(again));
}

TEST(RunwayWriter, AFailedZeroWriteReleasesTheGate) {
  TempLog log;
  ZeroWriteScope scope;
  g_fail_errno = EIO;
  Env env({{"KORVEL_LOG_RUNWAY", "1"}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", "60000"}});
  auto e = open_engine(log);
  // The arm still answers true: the write fails in the writer, and the test learns of it through
  // `failed`.
  ASSERT_TRUE(upkeep::arm_log_runway(*e).value());
  std::shared_ptr<LogRunway> r = e->runway.get();
  for (int i = 0; i < 200 && !r->exited.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(r->failed.load());
  const std::vector<uint8_t> b = batch(1, 64);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, b.data(), b.size()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "not the 120 s a 60 s margin would hold it";
  lifecycle::shard_engine_drop(std::move(e));
}

TEST(RunwayWriter, AWriterStuckPastTheClosesWaitKeepsTheLock) {
  TempLog log;
  ZeroWriteScope scope;
  // Set before the arm, so that the writer is caught in its first zero write. The drop then gives
  // up after 50 ms and returns with the writer still inside the hook.
  g_hold = true;
  orvane_engine::upkeep::set_runway_close_wait(50ms);
  Env env({{"KORVEL_LOG_RUNWAY", "1"}, {"KORVEL_LOG_RUNWAY_MARGIN_MS", "1"}});
  auto e = open_engine(log);
  ASSERT_TRUE(upkeep::arm_log_runway(*e).value());
  std::shared_ptr<LogRunway> r = e->runway.get();
  std::this_thread::sleep_for(20ms);
  lifecycle::shard_engine_drop(std::move(e));
  EXPECT_FALSE(r->exited.load());
  // An open file description lock conflicts with a lock taken through another open of the same
  // file, even within one process. That is why a second descriptor can probe the writer's lock
  // here.
  const int fd = ::open(log.path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Zeroed, so start and length are 0, which with SEEK_SET covers the whole file; this kind of
  // lock also requires l_pid to be 0.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lk), -1) << "the stuck writer's descriptor still holds the lock";
  g_hold = false;
  for (int i = 0; i < 400 && !r->exited.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(r->exited.load());
  bool free = false;
  // `exited` may be visible before the writer's descriptor is closed, so the lock is tried for up
  // to about 1 s.
  for (int i = 0; i < 200 && !free; ++i) {
    free = ::fcntl(fd, F_OFD_SETLK, &lk) == 0;
    if (!free) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(free) << "the lock goes with the writer";
  ::close(fd);
}

}  // namespace
