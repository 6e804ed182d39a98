/*
 * Runs the read-ahead motors over a temporary file of known bytes, over a named pipe and against
 * fake sysfs trees, then checks which pages landed on the belt and what the counters say. The
 * fixture puts a belt into the process-wide motor_env() and makes an engine whose belt_file_key
 * names the file's pages there. Reads happen on the motor's own thread, so a test makes a request,
 * waits until the outstanding count is zero, and then looks at the belt. The graph tests write
 * small node pages and let a batch follow their edges from page to page. Teardown releases the
 * file before the engine and belt go away, and expects no motor thread to be left.
 */
#include "orvane_engine/src/motor/belt_motor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/src/motor/graph_readahead.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/read/fetch_readahead.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/tests/fake_tree.hpp"
#include "orvane_engine/tests/fresh_dir.hpp"

namespace {

namespace belt = orvane_engine::belt;
namespace runtime = orvane_engine::runtime;
namespace io = orvane_engine::io;
using namespace orvane_engine::motor;
using belt::kPageBytes;
using belt::PageRef;
using orvane_engine::store::ShardEngine;
using orvane_engine::testing::FakeTree;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1ull << 20;
constexpr runtime::HashKey kKey{0x51, 0x77};

// ---- Device depth ----------------------------------------------------------------

TEST(MotorDepth, NrRequestsTextsClampTo8Through1024) {
  struct Case {
    const char* text;
    std::optional<uint64_t> depth;
  };
  // A text without a plain number gives nullopt, while a number out of range is clamped: "4"
  // becomes 8 and "2048" becomes 1024. "64k" is refused whole, not read as 64, but blanks and a
  // plus sign around 256 are accepted.
  for (const Case& c : {Case{"4\n", 8}, Case{"0", 8}, Case{"8", 8}, Case{" +256 \n", 256}, Case{"2048", 1024},
                        Case{"1024", 1024}, Case{"", std::nullopt}, Case{"64k", std::nullopt},
                        Case{"-3", std::nullopt}}) {
    EXPECT_EQ(depth_from_nr_requests(c.text), c.depth) << '"' << c.text << '"';
  }
}

TEST(MotorDepth, DeviceNumbersSplitAsTheCLibraryDoes) {
  // 4095 and 255 just fill the low 12 bits of the major and the low 8 bits of the minor. 4096 and
  // 70000 spill into the high fields of the device number, so a split that reads the low fields
  // alone fails on the last pair.
  for (const auto& [ma, mi] : std::vector<std::pair<unsigned, unsigned>>{{8, 1}, {259, 3}, {4095, 255}, {4096, 70000}}) {
    const uint64_t dev = makedev(ma, mi);
    EXPECT_EQ(device_major(dev), ma);
    EXPECT_EQ(device_minor(dev), mi);
  }
}

TEST(MotorDepth, ReadsTheDeviceQueueThenItsWholeDiskThenDefaults) {
  FakeTree tree;
  namespace fs = std::filesystem;
  // Partition 8:1 links into its disk's folder, as sysfs lays it out.
  tree.put("/sys/devices/sda/queue/nr_requests", "2048\n");
  // The partition's own folder gets no queue, so a depth for 8:1 has to come from sda, the folder
  // above the one the link leads to.
  tree.put("/sys/devices/sda/sda1/dev", "8:1\n");
  fs::create_directories(tree.root() + "/sys/dev/block");
  fs::create_directory_symlink(tree.root() + "/sys/devices/sda/sda1", tree.root() + "/sys/dev/block/8:1");
  tree.put("/sys/dev/block/259:0/queue/nr_requests", "4");
  tree.put("/sys/dev/block/7:0/queue/nr_requests", "many");

  // The four answers in turn: 4 raised to 8, the whole disk's 2048 cut to 1024, and 64 as the
  // default both for the unreadable "many" and for a device with no entry.
  EXPECT_EQ(device_queue_depth(makedev(259, 0), tree.root()), 8u);
  EXPECT_EQ(device_queue_depth(makedev(8, 1), tree.root()), 1024u);
  EXPECT_EQ(device_queue_depth(makedev(7, 0), tree.root()), 64u);
  EXPECT_EQ(device_queue_depth(makedev(9, 9), tree.root()), 64u);
}

TEST(MotorDepth, HardwareTagsSumTheQueuesThenTheWholeDiskElseNone) {
  FakeTree tree;
  namespace fs = std::filesystem;
  tree.put("/sys/dev/block/253:0/mq/0/nr_tags", "128\n");
  for (const char* q : {"0", "1", "2", "3"}) tree.put(std::string("/sys/dev/block/259:0/mq/") + q + "/nr_tags", "1023");
  // A partition has no queues of its own: its disk's count.
  tree.put("/sys/devices/sda/mq/0/nr_tags", " 32 ");
  tree.put("/sys/devices/sda/sda1/dev", "8:1\n");
  // The link needs /sys/dev/block to be there already; this test does not create it by itself but
  // relies on the puts above, so keep it after them.
  fs::create_directory_symlink(tree.root() + "/sys/devices/sda/sda1", tree.root() + "/sys/dev/block/8:1");
  // An unreadable count is passed over; a queue without any counts nothing.
  tree.put("/sys/dev/block/252:0/mq/0/nr_tags", "many");
  tree.put("/sys/dev/block/252:0/mq/1/nr_tags", "64");
  tree.put("/sys/dev/block/7:0/queue/nr_requests", "128");
  tree.put("/sys/dev/block/251:0/mq/0/nr_tags", "0");

  EXPECT_EQ(device_hw_tags(makedev(253, 0), tree.root()), std::optional<uint64_t>(128));
  // Four queues of 1023 tags add up to 4092. Unlike the depth from nr_requests, the sum is not cut
  // to 1024.
  EXPECT_EQ(device_hw_tags(makedev(259, 0), tree.root()), std::optional<uint64_t>(4092));
  EXPECT_EQ(device_hw_tags(makedev(8, 1), tree.root()), std::optional<uint64_t>(32));
  EXPECT_EQ(device_hw_tags(makedev(252, 0), tree.root()), std::optional<uint64_t>(64));
  // This device has an nr_requests of 128 but no mq folder: the tag count does not fall back to
  // it.
  EXPECT_EQ(device_hw_tags(makedev(7, 0), tree.root()), std::nullopt);
  // A sum of zero is answered as no count, so a caller does not get 0 as a number of tags.
  EXPECT_EQ(device_hw_tags(makedev(251, 0), tree.root()), std::nullopt);
  EXPECT_EQ(device_hw_tags(makedev(9, 9), tree.root()), std::nullopt);
}

// ---- Motors over a file ------------------------------------------------------------

// The bytes of page i of the test file, written independently of the motor.
std::array<uint8_t, kPageBytes> pattern(uint64_t i) {
  std::array<uint8_t, kPageBytes> b{};
  // The state must not start at zero, as the xorshift below would then stay there and give an
  // all-zero page. The odd multiplier and the + 3 keep it nonzero for the small page numbers used
  // here, page 0 included.
  uint64_t s = 0x9E3779B97F4A7C15ULL * (i + 3);
  for (auto& x : b) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    x = static_cast<uint8_t>(s);
  }
  return b;
}

// Asks the kernel for the thread names of this process, independently of belt_motor_threads(). A
// thread that ends during the scan leaves its name empty here and is passed over.
bool threads_named_motor() {
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("belt-motor-", 0) == 0) return true;
  }
  return false;
}

// Polls about once a millisecond until f holds or the limit has passed. The last call after the
// loop gives a condition that came true during the final sleep its chance, so f may run once more
// than the loop shows.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

// Counts can carry over from an earlier test in the same process, so tests save a value first and
// compare the difference. kOutstanding is a level that falls again, and is compared with zero
// directly.
uint64_t witness(MotorCount c) { return motor_count(c); }

// Each test has its own directory, file, belt and engine, but motors and motor_env() belong to the
// process. What a test leaves running or changed there would reach the next one, hence the checks
// and the reset in TearDown.
class MotorFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t kPages = 160;

  void SetUp() override {
    dir_ = test_dirs::fresh_temp_dir("belt_motor_test");
    path_ = (dir_ / "log").string();
    const int w = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(w, 0);
    for (uint64_t i = 0; i < kPages; ++i) {
      const auto b = pattern(i);
      ASSERT_EQ(::write(w, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    ::close(w);
    // The fixture keeps this read-only descriptor and closes it itself; the engine gets a
    // duplicate. Tests that change the file open it again for writing.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    belt_ = std::make_unique<belt::Belt>(256 * kMiB, kKey);
    // The motor finds its belt here and not through a request's arguments, so this must be set
    // before a test makes its first request.
    motor_env().belt = belt_.get();
    engine_ = std::make_unique<ShardEngine>(path_, ::dup(fd_));
    // Arms and shard read-aheads stop at this end. It starts at the file's 160 pages, and tests
    // move it down to see refusals or up to read past the file.
    engine_->durable_end.store(kPages * kPageBytes);
  }

  // GoogleTest runs this even when SetUp failed an assertion, so engine_ may be null. The release
  // comes first because fk() reads the engine and the motor thread still uses the belt.
  void TearDown() override {
    if (engine_) belt_motors_release_file(fk());
    EXPECT_EQ(belt_motor_threads(), 0u);
    EXPECT_EQ(witness(MotorCount::kOutstanding), 0u);
    // Drops the raw belt pointer before the belt is destroyed, together with a ring_setup that a
    // test put in.
    motor_env() = MotorEnv{};
    engine_.reset();
    belt_.reset();
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  uint64_t fk() const { return engine_->belt_file_key; }
  io::ShardPages shard() { return engine_->pages(belt_.get()); }
  // Pages are named by byte offset, not by index, here and in expect_page: page 3 is 3 *
  // kPageBytes.
  bool on_belt(uint64_t page) { return belt_->lookup(fk(), 0, page).present(); }
  // A failed ASSERT leaves this helper and not the test that called it, so a loop over pages goes
  // on and reports each missing one.
  void expect_page(uint64_t page) {
    PageRef r = belt_->lookup(fk(), 0, page);
    ASSERT_TRUE(r) << "page " << page;
    const auto want = pattern(page / kPageBytes);
    EXPECT_EQ(std::memcmp(r.data(), want.data(), kPageBytes), 0) << "page " << page;
  }
  // Registers the file's key with the motor of its device, starting one if there is none. The
  // result is null after a failure, so callers that use it check it first.
  MotorPtr motor() {
    auto m = belt_motor_for_file(fd_, fk());
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? m.value() : nullptr;
  }
  MotorFilePtr file(int fd) {
    auto f = motor_file_dup(fd);
    EXPECT_TRUE(f.ok());
    return f.value();
  }
  // Call this after the request is made: before it, the count is already zero and the wait ends at
  // once.
  void wait_idle() {
    ASSERT_TRUE(eventually([] { return witness(MotorCount::kOutstanding) == 0; }));
  }

  std::filesystem::path dir_;
  std::string path_;
  // Stays -1 when SetUp fails before the open; the close in TearDown then merely returns an error.
  int fd_ = -1;
  std::unique_ptr<belt::Belt> belt_;
  std::unique_ptr<ShardEngine> engine_;
};

TEST_F(MotorFixture, OneNamedMotorPerDeviceReadsRequestedPagesOntoTheBelt) {
  MotorPtr m = motor();
  ASSERT_NE(m, nullptr);
  // Asked by device alone, without a file key, the same motor comes back.
  auto again = belt_motor_for_device(fd_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().get(), m.get());
  struct stat st {};
  ASSERT_EQ(::fstat(fd_, &st), 0);
  EXPECT_EQ(motor_device(*m), static_cast<uint64_t>(st.st_dev));
  EXPECT_GE(motor_depth(*m), 8u);
  EXPECT_LE(motor_depth(*m), 1024u);

  const uint64_t admitted = witness(MotorCount::kAdmitted);
  // Page 1 is resident before the motor takes the request: it is trimmed.
  belt_->admit(fk(), 0, kPageBytes, PageRef::new_single(pattern(1).data()), 0, 0, belt::kNoClass);
  const uint64_t skipped = witness(MotorCount::kSkippedResident);
  // The start is a byte offset and the length a number of pages: 70 pages from page 1 are pages 1
  // to 70. Page 1 is already there, which leaves 69 to admit and 1 to count as skipped.
  ASSERT_TRUE(motor_request_pages(*m, file(fd_), fk(), 0, kPageBytes, 70, false));
  wait_idle();
  for (uint64_t p = 1; p <= 70; ++p) expect_page(p * kPageBytes);
  EXPECT_EQ(witness(MotorCount::kAdmitted) - admitted, 69u);
  EXPECT_EQ(witness(MotorCount::kSkippedResident) - skipped, 1u);

  const MotorWitness w = belt_motor_witness();
  EXPECT_EQ(w.counts[static_cast<size_t>(MotorCount::kMotors)], 1u);
  ASSERT_EQ(w.motors.size(), 1u);
  EXPECT_EQ(w.motors[0].device, motor_device(*m));
  EXPECT_EQ(w.motors[0].depth, motor_depth(*m));
  EXPECT_TRUE(threads_named_motor());
  EXPECT_EQ(belt_motor_threads(), 1u);
}

TEST_F(MotorFixture, TheLastFileReleasedStopsEveryMotorAndTheNextNeedStartsOne) {
  ASSERT_NE(motor(), nullptr);
  // The same path under a second engine has a key of its own, so the motor now serves two files
  // although both are one inode. Releasing the first key must not stop it.
  ShardEngine other(path_, ::dup(fd_));
  ASSERT_TRUE(belt_motor_for_file(fd_, other.belt_file_key).ok());
  belt_motors_release_file(fk());
  EXPECT_EQ(belt_motor_threads(), 1u);  // the other file still uses it
  belt_motors_release_file(other.belt_file_key);
  EXPECT_EQ(belt_motor_threads(), 0u);
  EXPECT_FALSE(threads_named_motor());
  EXPECT_EQ(belt_motor_witness().motors.size(), 0u);

  // After a full stop the next need starts a fresh motor, and the read below shows that it works.
  MotorPtr m = motor();
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(motor_request_pages(*m, file(fd_), fk(), 0, 0, 2, true));
  wait_idle();
  expect_page(0);
}

TEST_F(MotorFixture, AnEngineDropReleasesItsFile) {
  ASSERT_NE(motor(), nullptr);
  EXPECT_EQ(belt_motor_threads(), 1u);
  orvane_engine::lifecycle::shard_engine_drop(std::move(engine_));
  EXPECT_EQ(belt_motor_threads(), 0u);
  // The old engine was moved away. The new one gives TearDown a key to release, one for which no
  // motor was asked.
  engine_ = std::make_unique<ShardEngine>(path_, ::dup(fd_));
}

// A shard's read-aheads share one duplicate of its descriptor, made on the
// first need and closed when the file is released (after its last request).
TEST_F(MotorFixture, AShardKeepsOneDescriptorDuplicateUntilItsFileIsReleased) {
  // The iterator's own descriptor is counted too, but in each call alike, so it cancels out in the
  // comparisons.
  const auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = open_fds();
  int dup_fd = -1;
  {
    // The inner block drops the test's own handles before the release, so that they cannot keep
    // the duplicate open when its closing is checked.
    auto first = shard_motor(fd_, fk());
    ASSERT_TRUE(first.ok()) << first.error().text();
    // The duplicate and the motor's wake eventfd; the motor thread opens its
    // ring's descriptor on its own time, before or after this count.
    const auto after_first = open_fds();
    EXPECT_GE(after_first, before + 2);
    EXPECT_LE(after_first, before + 3);
    for (int i = 0; i < 5; ++i) {
      auto again = shard_motor(fd_, fk());
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again.value().file, first.value().file);
      EXPECT_EQ(again.value().motor, first.value().motor);
    }
    EXPECT_LE(open_fds(), before + 3) << "no descriptor duplicated per call";
    // The bare number is kept to ask the kernel about it later; F_GETFD answers -1 for a number
    // that is not open.
    dup_fd = first.value().file->fd;
  }
  belt_motors_release_file(fk());
  EXPECT_EQ(::fcntl(dup_fd, F_GETFD), -1);
}

TEST_F(MotorFixture, ARingThatCannotBeSetUpClosesTheMotor) {
  // Must be in place before motor() starts the thread that sets up the ring. TearDown's reset of
  // motor_env() takes it out again.
  motor_env().ring_setup = [](uint32_t) -> io::IoResult<io::RawRing> { return io::IoError::os(ENOSYS); };
  const uint64_t closed = witness(MotorCount::kClosed);
  MotorPtr m = motor();
  ASSERT_NE(m, nullptr);
  // The failure shows up on the motor thread, after the motor was handed out without an error.
  // Hence the wait here, and the checks below that later requests and arms are refused and leave
  // nothing outstanding.
  ASSERT_TRUE(eventually([&] { return motor_closed(*m); }));
  EXPECT_EQ(witness(MotorCount::kClosed) - closed, 1u);
  EXPECT_FALSE(motor_request_pages(*m, file(fd_), fk(), 0, 0, 4, false));
  EXPECT_EQ(belt_readahead_arm(shard(), 0, 8, 0, 0), kArmRefused);
  EXPECT_EQ(witness(MotorCount::kOutstanding), 0u);
}

// ---- Run read-ahead ----------------------------------------------------------------

TEST_F(MotorFixture, ARunArmLandsAsOneRunMemoryInPiecesOf64) {
  const uint64_t submitted = runtime::cascade_motor_extra.load(runtime::CascadeMotorExtra::kMotorReadsSubmitted);
  ASSERT_EQ(belt_readahead_arm(shard(), 0, 100, 3, 0), kArmQueued);
  wait_idle();
  // 100 pages go out as two reads, 64 and 36.
  EXPECT_EQ(runtime::cascade_motor_extra.load(runtime::CascadeMotorExtra::kMotorReadsSubmitted) - submitted, 2u);
  const PageRef first = belt_->lookup(fk(), 0, 0);
  ASSERT_TRUE(first);
  // The two reads fill one memory: the pages share a handle, and the tag says run and not single
  // page.
  ASSERT_EQ(first.tag(), PageRef::kRun);
  for (uint64_t p = 0; p < 100; ++p) {
    expect_page(p * kPageBytes);
    EXPECT_EQ(belt_->lookup(fk(), 0, p * kPageBytes).handle(), first.handle()) << p;
  }
  // Its middle page is resident now: a second arm is answered at once.
  EXPECT_EQ(belt_readahead_arm(shard(), 0, 100, 3, 0), kArmResident);
}

TEST_F(MotorFixture, ARunWhoseLastPieceComesBackShortAdmitsNothing) {
  // The file ends at page 160; the run's second piece (pages 134 to 169)
  // reads 26 of its 36 pages.
  engine_->durable_end.store((kPages + 40) * kPageBytes);
  const uint64_t failed = witness(MotorCount::kFailed);
  ASSERT_EQ(belt_readahead_arm(shard(), 70 * kPageBytes, 100, 0, 0), kArmQueued);
  wait_idle();
  // The short piece counts as failed whole, 36 pages and not the 10 that are missing. The first
  // piece, pages 70 to 133, lies inside the file but is not admitted either: a run lands whole or
  // not at all.
  EXPECT_EQ(witness(MotorCount::kFailed) - failed, 36u);
  for (uint64_t p = 70; p < 170; ++p) EXPECT_FALSE(on_belt(p * kPageBytes)) << p;
}

TEST_F(MotorFixture, ArmRefusals) {
  engine_->durable_end.store(10 * kPageBytes);
  EXPECT_EQ(belt_readahead_arm(shard(), 0, 0, 0, 0), kArmRefused);
  // Pages 4 to 10 would need an end of 11 pages. The arm of 10 pages from 0 further down ends
  // exactly at the limit and is taken.
  EXPECT_EQ(belt_readahead_arm(shard(), 4 * kPageBytes, 7, 0, 0), kArmRefused);  // past the durable end
  // A belt of zero bytes takes no read-ahead. shard() still carries the fixture's belt, so it is
  // the one in motor_env() that decides here.
  belt::Belt disarmed(0, kKey);
  motor_env().belt = &disarmed;
  EXPECT_EQ(belt_readahead_arm(shard(), 0, 4, 0, 0), kArmRefused);
  // Put back before the next arm, and before the local belt goes out of scope with a pointer to it
  // still installed.
  motor_env().belt = belt_.get();
  EXPECT_EQ(belt_readahead_arm(shard(), 0, 10, 0, 0), kArmQueued);
  wait_idle();
}

// ---- Hand-off over a read that waits for the test ---------------------------------------

// A named pipe as the motor's "file": its read completes only when the test
// writes, so a page stays pending as long as the test wants.
class PipeFixture : public MotorFixture {
 protected:
  void SetUp() override {
    MotorFixture::SetUp();
    pipe_path_ = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(pipe_path_.c_str(), 0600), 0);
    // Opened for reading and writing, a pipe on Linux opens without waiting for another end, and
    // its reader sees no end of file because this descriptor is itself a writer.
    pipe_fd_ = ::open(pipe_path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(pipe_fd_, 0);
    // The pipe is registered under the log's key, so the bytes fed into it become page 0 of the
    // shard.
    auto m = belt_motor_for_file(pipe_fd_, fk());
    ASSERT_TRUE(m.ok());
    motor_ = m.value();
    ASSERT_TRUE(motor_request_pages(*motor_, file(pipe_fd_), fk(), 0, 0, 1, false));
    // Nothing has been written yet, so the read cannot have finished and the page is pending
    // without a race.
    ASSERT_TRUE(belt_page_pending(fk(), 0, 0));
  }
  // The pipe is closed last, because a read on it may still be under way until the base class has
  // released the file.
  void TearDown() override {
    motor_.reset();
    MotorFixture::TearDown();
    ::close(pipe_fd_);
  }
  // The index picks the bytes, not the place: they land on whichever page the waiting read was
  // made for. A page fits in an empty pipe, so the write does not block.
  void feed(uint64_t page_index) {
    const auto b = pattern(page_index);
    ASSERT_EQ(::write(pipe_fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }

  std::string pipe_path_;
  int pipe_fd_ = -1;
  MotorPtr motor_;
};

TEST_F(PipeFixture, AWaiterGetsThePageWhenTheMotorsReadLands) {
  const uint64_t hits = witness(MotorCount::kHandoffHits);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    feed(0);
  });
  PageRef r = belt_handoff_wait(fk(), 0, 0);
  // Joined before the assertions, since an ASSERT that returned with the thread still joinable
  // would end the whole process.
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::memcmp(r.data(), pattern(0).data(), kPageBytes), 0);
  EXPECT_EQ(witness(MotorCount::kHandoffHits) - hits, 1u);
  EXPECT_FALSE(belt_page_pending(fk(), 0, 0));
}

TEST_F(PipeFixture, AWaiterGivesUpAfterTwoSecondsAndAStopCancelsTheRead) {
  const uint64_t timeouts = witness(MotorCount::kHandoffTimeouts);
  const auto start = Clock::now();
  PageRef r = belt_handoff_wait(fk(), 0, 0);
  const auto waited = Clock::now() - start;
  EXPECT_FALSE(r);
  // Just the lower bound is checked, so a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_EQ(witness(MotorCount::kHandoffTimeouts) - timeouts, 1u);
  // A page nobody reads is looked up once, without waiting.
  EXPECT_FALSE(belt_handoff_wait(fk(), 0, 8 * kPageBytes));
  // The read never ends by itself: the stop must not wait for it.
  const uint64_t failed = witness(MotorCount::kFailed);
  belt_motors_stop_all();
  // The cancelled read counts as one failed page, and the page is no longer pending, so later
  // readers do not wait for it.
  EXPECT_EQ(witness(MotorCount::kFailed) - failed, 1u);
  EXPECT_FALSE(belt_page_pending(fk(), 0, 0));
}

TEST_F(PipeFixture, ThePageReadersAskTheInstalledWaitBeforeTheDevice) {
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    feed(5);  // bytes the device does not hold at page 0: only the motor can answer them
  });
  const uint64_t pages[] = {0};
  auto map = io::read_pages_batch(shard(), fd_, io::kClassOwnFile, pages, 1, {}, false);
  writer.join();
  ASSERT_TRUE(map.ok()) << map.error().text();
  ASSERT_NE(map.value().page(0), nullptr);
  // The file holds pattern(0) there: the reader waited for the motor's page.
  EXPECT_EQ(std::memcmp(map.value().page(0), pattern(5).data(), kPageBytes), 0);
}

TEST_F(PipeFixture, AnArmOverAPendingPageIsRefused) {
  engine_->durable_end.store(kPages * kPageBytes);
  io::ShardPages s = shard();
  // The four pages lie well inside the durable end; what stands in the way is page 0, still being
  // read from the pipe.
  EXPECT_EQ(belt_readahead_arm(s, 0, 4, 0, 0), kArmRefused);
  // Without these bytes the read would stay outstanding and the wait below would run out.
  feed(0);
  wait_idle();
}

// ---- Fetch read-ahead and its chain ---------------------------------------------------

// A graph laid out one node per page: node i's record at offset 0 of page i,
// its out-edges right after it.
struct GraphPages {
  std::map<uint64_t, std::array<uint8_t, kPageBytes>> pages;
  // Writes 64-byte records: the node in the first, then one per edge with source at 16,
  // destination at 24 and, for kind 0x22, a float weight at 40. Edge n starts at 64 * (n + 1), so
  // a 4096-byte page holds at most 63 edges; more would write past the array.
  void node(uint64_t id, const std::vector<std::pair<uint64_t, std::optional<float>>>& edges) {
    auto& b = pages[id];
    b.fill(0);
    b[0] = 0x10;
    std::memcpy(&b[8], &id, 8);
    uint64_t at = 64;
    for (const auto& [dst, w] : edges) {
      b[at] = w ? 0x22 : 0x20;
      std::memcpy(&b[at + 16], &id, 8);
      std::memcpy(&b[at + 24], &dst, 8);
      if (w) std::memcpy(&b[at + 40], &*w, 4);
      at += 64;
    }
  }
  void admit_all(belt::Belt& belt, uint64_t fk) const {
    for (const auto& [id, b] : pages) belt.admit(fk, 0, id * kPageBytes, PageRef::new_single(b.data()), 0, 0, belt::kNoClass);
  }
};

// Knows a place for each id it is asked, so a chain using it does not end for want of a location
// or at a durable end. Id 7 is at 7 * kPageBytes.
LocatorPtr page_per_id_locator() {
  auto loc = std::make_shared<Locator>();
  loc->locate = [](uint64_t id) -> std::optional<uint64_t> { return id * kPageBytes; };
  loc->durable_end = UINT64_MAX;
  return loc;
}

TEST_F(MotorFixture, AChainOverResidentPagesEndsAtTheDepthLimit) {
  // A path 1 -> 2 -> ... -> 30 of strong edges: never gated, all resident.
  GraphPages g;
  for (uint64_t id = 1; id <= 30; ++id) g.node(id, {{id + 1, 2.0f}});
  g.admit_all(*belt_, fk());
  MotorPtr m = motor();
  const uint64_t cut = chain_depth_cut_ids();
  const BatchStats s = motor_readahead_batch(*m, file(fd_), fk(), 0, {{kPageBytes, 1, 0}}, nullptr, 1, 1, kModeNormal,
                                             page_per_id_locator(), nullptr);
  // The batch starts at depth 1 and each page names one next id, so one resident page is met per
  // depth. The id named by the last of them is the single one cut.
  EXPECT_EQ(s.resident, orvane_engine::motor::kChainDepthLimit);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(chain_depth_cut_ids() - cut, 1u);
}

TEST_F(MotorFixture, ALiveMapLocatorMapsLiveIdsSkipsTombstonesAndSortsTheUnknown) {
  // Node 1 (shard 1 of 4) names: 5 live at page 3 offset 128, 9 a tombstone,
  // 13 unknown here (13 mod 4 = 1, this shard's), 6 another shard's.
  GraphPages g;
  g.node(1, {{5, std::nullopt}, {9, std::nullopt}, {13, std::nullopt}, {6, std::nullopt}});
  g.admit_all(*belt_, fk());
  orvane_engine::store::LiveIdMap live;
  live.entries[5] = {3 * kPageBytes + 128, 1, 0};
  live.entries[9] = {4 * kPageBytes, 1, orvane_engine::store::kLiveDead};
  const LocatorPtr loc =
      orvane_engine::read::live_map_locator(std::make_shared<const orvane_engine::store::LiveIdMap>(std::move(live)), 4, 1, UINT64_MAX);
  EXPECT_EQ(loc->locate(5), 3 * kPageBytes + 128);
  // A tombstone keeps its offset and gets the skip bit, which tells a dead id from one the map
  // does not know.
  EXPECT_EQ(loc->locate(9), 4 * kPageBytes | Locator::kSkipBit);
  EXPECT_EQ(loc->locate(13), std::nullopt);

  using runtime::CascadeMotorExtra;
  const uint64_t unknown = runtime::cascade_motor_extra.load(CascadeMotorExtra::kUnknownIds);
  const uint64_t other = runtime::cascade_motor_extra.load(CascadeMotorExtra::kOtherShardIds);
  MotorPtr m = motor();
  const BatchStats s =
      motor_readahead_batch(*m, file(fd_), fk(), 0, {{kPageBytes, 1, 0}}, nullptr, 0, 1, kModeNormal, loc, nullptr);
  wait_idle();
  EXPECT_EQ(s.queued, 1u);  // page 3, for id 5
  EXPECT_TRUE(on_belt(3 * kPageBytes));
  EXPECT_FALSE(on_belt(4 * kPageBytes));
  // The unknown count takes in both 13 and 6. Id 6 is also counted as another shard's, since 6 mod
  // 4 is 2 and this shard is 1.
  EXPECT_EQ(runtime::cascade_motor_extra.load(CascadeMotorExtra::kUnknownIds) - unknown, 2u);
  EXPECT_EQ(runtime::cascade_motor_extra.load(CascadeMotorExtra::kOtherShardIds) - other, 1u);
}

TEST_F(MotorFixture, AResidentCycleIsReadOnceAndQueuesNothing) {
  GraphPages g;
  g.node(1, {{2, std::nullopt}, {3, 1.0f}});
  g.node(2, {{1, std::nullopt}, {3, std::nullopt}});
  g.node(3, {{1, 5.0f}, {2, 5.0f}});
  g.admit_all(*belt_, fk());
  MotorPtr m = motor();
  const uint64_t gathered = runtime::cascade_motor_extra.load(runtime::CascadeMotorExtra::kRecordsGathered);
  const BatchStats s = motor_readahead_batch(*m, file(fd_), fk(), 0, {{kPageBytes, 1, 0}}, nullptr, 0, 1, kModeUngated,
                                             page_per_id_locator(), nullptr);
  // Three nodes that name one another are gathered once apiece, although the chain comes back to
  // them.
  EXPECT_EQ(runtime::cascade_motor_extra.load(runtime::CascadeMotorExtra::kRecordsGathered) - gathered, 3u);
  EXPECT_EQ(s.queued, 0u);
  // A loose bound: at most the three pages met again at each depth.
  EXPECT_LE(s.resident, 3u * orvane_engine::motor::kChainDepthLimit);
}

TEST_F(MotorFixture, ReadAheadReadsTheMissingPagesAndChainsFromWhatArrives) {
  // Node 2's page and its destinations 3 and 4 (contiguous) are on the
  // device only; 4's weak edge to 6 goes on at low priority, and 6 is not
  // chained further.
  GraphPages g;
  g.node(2, {{3, std::nullopt}, {4, std::nullopt}});
  g.node(3, {});
  g.node(4, {{6, 0.25f}});
  g.node(6, {{7, std::nullopt}});
  // The graph pages replace the pattern pages 2, 4 and 6 of the file.
  const int w = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  for (const auto& [id, b] : g.pages) ASSERT_EQ(::pwrite(w, b.data(), b.size(), id * kPageBytes), 4096);
  ::close(w);
  MotorPtr m = motor();
  const BatchStats s = motor_readahead_batch(*m, file(fd_), fk(), 0, {{2 * kPageBytes, 2, 0}}, nullptr, 0, 1,
                                             kModeNormal, page_per_id_locator(), nullptr);
  // Counts the batch's own page 2. Pages 3, 4 and 6 are asked for later, as the pages naming them
  // arrive.
  EXPECT_EQ(s.queued, 1u);
  // Waits for the chain's last page before waiting for idle, so the test does not rely on the
  // outstanding count staying above zero between one link and the next.
  ASSERT_TRUE(eventually([&] { return on_belt(6 * kPageBytes); }));
  wait_idle();
  for (uint64_t p : {2, 3, 4, 6}) EXPECT_TRUE(on_belt(p * kPageBytes)) << p;
  // Node 6 does name 7, so its absence shows that the chain stopped after the weak edge and not
  // for lack of an edge.
  EXPECT_FALSE(on_belt(7 * kPageBytes));
}

TEST_F(MotorFixture, AShardsReadAheadStopsAtItsDurableEnd) {
  engine_->durable_end.store(10 * kPageBytes);
  std::vector<ReadaheadItem> items;
  for (uint64_t p = 8; p < 12; ++p) items.push_back({p * kPageBytes, p, 0});
  const BatchStats s = shard_readahead(shard(), items, 0, 1, kModeNormal, nullptr, nullptr);
  // Of pages 8 to 11, 8 and 9 lie below the end of 10 pages; 10 and 11 are dropped without a read.
  EXPECT_EQ(s.queued, 2u);
  EXPECT_EQ(s.dropped, 2u);
  wait_idle();
  // A page read ahead counts as used at its first lookup, once.
  const uint64_t used = belt_->readahead().used[0].load();
  EXPECT_TRUE(belt_->lookup_at(fk(), 0, 8 * kPageBytes));
  EXPECT_TRUE(on_belt(8 * kPageBytes));
  EXPECT_EQ(belt_->readahead().used[0].load() - used, 1u);
  EXPECT_TRUE(on_belt(9 * kPageBytes));
  EXPECT_FALSE(on_belt(10 * kPageBytes));
}

TEST_F(MotorFixture, ChainedIdsWithoutALocatorGoToTheFollowOnQueue) {
  GraphPages g;
  g.node(1, {{9, std::nullopt}, {8, 0.5f}, {9, std::nullopt}});
  g.admit_all(*belt_, fk());
  auto chain = std::make_shared<FollowOnQueue>();
  MotorPtr m = motor();
  (void)motor_readahead_batch(*m, file(fd_), fk(), 0, {{kPageBytes, 1, 0}}, chain, 2, 3, kModeNormal, nullptr,
                              nullptr);
  const std::vector<FollowOnRecord> recs = chain->take_all();
  // Three edges give two records: the second edge to 9 is a duplicate.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].id, 9u);
  // One deeper than the batch's depth of 3, while the batch's class 2 is passed on unchanged.
  EXPECT_EQ(recs[0].depth, 4u);
  EXPECT_EQ(recs[0].mode, kModeNormal);
  EXPECT_EQ(recs[0].cls, 2u);
  EXPECT_EQ(recs[1].id, 8u);
  // The edge to 8 weighs 0.5 and goes on at low priority; the unweighted edge to 9 keeps the
  // batch's mode.
  EXPECT_EQ(recs[1].mode, kModeLow);
}

TEST_F(MotorFixture, AClassBelowHalfItsHitsDropsDeepBatchesUnlessUngated) {
  // Class 4's outcomes: 410 used of 1024, a rate of 400 per mille.
  auto& stats = const_cast<belt::BeltReadAheadStats&>(belt_->readahead());
  // 410 and 614 make 1024 outcomes, and 410 * 1000 / 1024 is 400 in whole numbers, below the half
  // at 500.
  stats.used[4].store(410);
  stats.wasted[4].store(614);
  MotorPtr m = motor();
  const auto gated = [] { return runtime::cascade_motor_extra.load(runtime::CascadeMotorExtra::kGatedPages); };
  const uint64_t before = gated();
  const std::vector<ReadaheadItem> items = {{10 * kPageBytes, 10, 0}, {11 * kPageBytes, 11, 0}};
  BatchStats s = motor_readahead_batch(*m, file(fd_), fk(), 0, items, nullptr, 4, 2, kModeNormal, nullptr, nullptr);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(gated() - before, 2u);
  // The same items, class and depth in the ungated mode are both queued, so it was the gate that
  // held them back before.
  s = motor_readahead_batch(*m, file(fd_), fk(), 0, items, nullptr, 4, 2, kModeUngated, nullptr, nullptr);
  EXPECT_EQ(s.queued, 2u);
  wait_idle();
  // A filter that refuses a page drops it.
  s = motor_readahead_batch(*m, file(fd_), fk(), 0, {{20 * kPageBytes, 20, 0}}, nullptr, 4, 1, kModeUngated, nullptr,
                            [](uint64_t page) { return page + kPageBytes <= 20 * kPageBytes; });
  // Page 20 ends at 21 pages, past the filter's limit of 20; page 19 would have passed.
  EXPECT_EQ(s.dropped, 1u);
  // Past the depth limit nothing is made at all.
  s = motor_readahead_batch(*m, file(fd_), fk(), 0, {{30 * kPageBytes, 30, 0}}, nullptr, 0,
                            orvane_engine::motor::kChainDepthLimit + 1, kModeUngated, nullptr, nullptr);
  // The four figures add up to zero: the page is not even counted as dropped.
  EXPECT_EQ(s.queued + s.resident + s.pending + s.dropped, 0u);
}

}  // namespace
