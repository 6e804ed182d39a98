/*
 * Runs conveyor_run() over a real temporary file and checks which bytes reach the consumer,
 * through the ring and through positioned reads. ContainerFile writes containers that carry their
 * own number, Seen tallies them as the consumer, and the global spies g_open and g_ring_spy count
 * calls and inject failures. spy_sys() resets both spies, so a test has to set its failures after
 * calling it. A last test checks the size, alignment and zeroing of the buffers by themselves.
 */
#include "io_conveyor/src/lib.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io_conveyor/tests/ring_spy.hpp"

namespace {

using io_conveyor::ConveyorJob;
using io_conveyor::ConveyorSys;
using io_conveyor::IoError;
using io_conveyor::testing::g_ring_spy;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// A file of 64-byte containers; container k holds k at byte 0 and ~k at
// byte 8, so a consumer can tell which part of the file each one came from.
class ContainerFile {
 public:
  // The size should be a multiple of 64, since only whole containers are numbered. The suite's
  // file ends in a block of 8192 + 640 = 8832 bytes, which is 138 containers.
  explicit ContainerFile(uint64_t size) : size_(size) {
    char name[] = "/tmp/conveyor_test_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    // mkstemp() has replaced the X's in `name` by now, so this is the real path.
    path_ = name;
    std::vector<uint8_t> block(4 * MiB);
    for (uint64_t off = 0; off < size; off += block.size()) {
      const uint64_t n = std::min<uint64_t>(block.size(), size - off);
      for (uint64_t c = 0; c < n / 64; ++c) {
        const uint64_t k = (off / 64) + c;
        const uint64_t nk = ~k;
        std::memcpy(block.data() + c * 64, &k, 8);
        std::memcpy(block.data() + c * 64 + 8, &nk, 8);
      }
      EXPECT_EQ(::pwrite(fd, block.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
    }
    ::close(fd);
  }
  ~ContainerFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  std::string path_;
  uint64_t size_;
};

// Counts how often each container of the file reached the consumer and the
// first container of every chunk, in the order the chunks came.
struct Seen {
  explicit Seen(uint64_t file_size) : times(file_size / 64, 0) {}
  std::vector<uint8_t> times;
  std::vector<uint64_t> chunk_starts;
  bool garbled = false;

  // The returned function holds a pointer to this object, which must therefore stay in place until
  // the run is over.
  io_conveyor::Consumer consumer() {
    return [this](const uint8_t* bytes, size_t len) {
      if (len % 64 != 0) garbled = true;
      for (size_t c = 0; c < len / 64; ++c) {
        uint64_t k = 0;
        uint64_t nk = 0;
        std::memcpy(&k, bytes + c * 64, 8);
        std::memcpy(&nk, bytes + c * 64 + 8, 8);
        // The range check also guards the index into `times`, and the complement catches bytes
        // that are not the start of a container.
        if (nk != ~k || k >= times.size()) {
          garbled = true;
          continue;
        }
        if (c == 0) chunk_starts.push_back(k);
        ++times[k];
      }
    };
  }
  // Every container of [from, to) exactly once and none outside it.
  ::testing::AssertionResult exactly(uint64_t from, uint64_t to) const {
    if (garbled) return ::testing::AssertionFailure() << "a chunk was not whole containers of the file";
    for (uint64_t k = 0; k < times.size(); ++k) {
      // A container belongs to the range when its first byte does: with `from` 4096 the first one
      // wanted is number 64. This is exact as long as both bounds are multiples of 64.
      const uint8_t want = (k * 64 >= from && k * 64 < to) ? 1 : 0;
      if (times[k] != want) {
        return ::testing::AssertionFailure() << "container at byte " << k * 64 << " seen " << int{times[k]}
                                             << " times, want " << int{want};
      }
    }
    return ::testing::AssertionSuccess();
  }
};

// Opens as the conveyor asks, refusing O_DIRECT on demand.
struct OpenSpy {
  int direct_opens = 0;
  int buffered_opens = 0;
  bool refuse_direct = false;
};
OpenSpy g_open;

int spy_open(const char* path, int flags) {
  if ((flags & O_DIRECT) != 0) {
    if (g_open.refuse_direct) {
      // The error open() gives on a file system without O_DIRECT. A refused attempt is not added
      // to direct_opens.
      errno = EINVAL;
      return -1;
    }
    ++g_open.direct_opens;
  } else {
    ++g_open.buffered_opens;
  }
  return ::open(path, flags);
}

// Resets both spies.
ConveyorSys spy_sys() {
  g_open = OpenSpy{};
  ConveyorSys sys = io_conveyor::plain_conveyor_sys();
  sys.open = spy_open;
  sys.ring = io_conveyor::testing::ring_spy_sys();
  return sys;
}

int g_opened_direct = 0;
int g_opened_refused = 0;
void count_opened(bool direct) { ++(direct ? g_opened_direct : g_opened_refused); }

class Conveyor : public ::testing::Test {
 protected:
  // 64 MiB and two pages, then ten containers of a third page: the file does
  // not end on a page.
  static void SetUpTestSuite() { file_ = new ContainerFile(64 * MiB + 2 * 4096 + 640); }
  static void TearDownTestSuite() {
    delete file_;
    file_ = nullptr;
  }
  // spy_sys() does not touch these two counters, so a test that loops over several runs has to
  // reset what it checks.
  void SetUp() override { g_opened_direct = g_opened_refused = 0; }
  static ContainerFile* file_;
};
ContainerFile* Conveyor::file_ = nullptr;

struct RangeCase {
  const char* name;
  uint64_t start, end;        // as the job gives them
  uint64_t want_from, want_to;  // the bytes that must reach the consumer
};

// Both ends are rounded down to a 4096-byte page: 4096 + 100 becomes 4096, 3 MiB + 5000 becomes 3
// MiB + 4096, and 100 to 4000 collapses to an empty range. An end past the file is the exception,
// where the wanted range runs to the last byte, the partial page included.
std::vector<RangeCase> range_cases(uint64_t file_size) {
  return {
      {"under one page opens nothing", 100, 4000, 0, 0},
      {"unaligned ends round down", 4096 + 100, 3 * MiB + 5000, 4096, 3 * MiB + 4096},
      {"exactly 64 MiB fills every slot once", 0, 64 * MiB, 0, 64 * MiB},
      {"64 MiB and a page refills one slot", 0, 64 * MiB + 4096, 0, 64 * MiB + 4096},
      {"end past the end of the file", 1 * MiB, 128 * MiB, 1 * MiB, file_size},
  };
}

TEST_F(Conveyor, RingPathHandsOverEveryContainerOfTheRangeOnce) {
  for (const RangeCase& c : range_cases(file_->size())) {
    SCOPED_TRACE(c.name);
    g_opened_direct = 0;
    ConveyorSys sys = spy_sys();
    sys.opened = count_opened;
    Seen seen(file_->size());
    auto run = io_conveyor::conveyor_run(ConveyorJob{file_->path(), c.start, c.end, 0}, seen.consumer(), sys);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run.value(), c.want_to - c.want_from);
    EXPECT_TRUE(seen.exactly(c.want_from, c.want_to));
    const bool opens = c.want_to > c.want_from;
    EXPECT_EQ(g_open.direct_opens, opens ? 1 : 0);
    EXPECT_EQ(g_opened_direct, opens ? 1 : 0);
    // An empty range sets up no ring, so posted_at_unmap would still be -1 and could not equal the
    // zero sqes taken.
    if (opens) {
      EXPECT_TRUE(g_ring_spy.nothing_outlived_the_ring());
    }
  }
}

TEST_F(Conveyor, WithoutIoUringPositionedReadsGiveTheSameBytesInFileOrder) {
  for (const RangeCase& c : range_cases(file_->size())) {
    SCOPED_TRACE(c.name);
    const ConveyorSys sys = spy_sys();
    g_ring_spy.refuse_setup = true;
    Seen seen(file_->size());
    auto run = io_conveyor::conveyor_run(ConveyorJob{file_->path(), c.start, c.end, 0}, seen.consumer(), sys);
    // Here the two paths differ: the ring stops at the end of the file, while positioned reads
    // treat the missing bytes as an error.
    if (c.end > file_->size()) {
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error().text(), "failed to fill whole buffer");
      continue;
    }
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run.value(), c.want_to - c.want_from);
    EXPECT_TRUE(seen.exactly(c.want_from, c.want_to));
    // Order is asserted on this path alone, because ring reads may complete in any order.
    EXPECT_TRUE(std::is_sorted(seen.chunk_starts.begin(), seen.chunk_starts.end()));
  }
}

TEST_F(Conveyor, AFileSystemThatRefusesODirectIsReadBufferedAndCounted) {
  ConveyorSys sys = spy_sys();
  sys.opened = count_opened;
  g_open.refuse_direct = true;
  Seen seen(file_->size());
  auto run = io_conveyor::conveyor_run(ConveyorJob{file_->path(), 0, 5 * MiB, 0}, seen.consumer(), sys);
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_TRUE(seen.exactly(0, 5 * MiB));
  // The refused direct attempt is not in this count, so 1 means a single fallback open.
  EXPECT_EQ(g_open.buffered_opens, 1);
  EXPECT_EQ(g_opened_refused, 1);
  EXPECT_EQ(g_opened_direct, 0);

  // Both opens refused: the buffered open's error.
  auto missing = io_conveyor::conveyor_run(ConveyorJob{"/nonexistent/conveyor", 0, 8192, 0}, seen.consumer(), sys);
  // The direct open still fails with EINVAL here, so ENOENT can only have come from the buffered
  // one.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST_F(Conveyor, AShortReadBeforeTheEndOfTheFileIsAskedAgainForTheRest) {
  // Slot 1's first read (bytes [1 MiB, 2 MiB)) comes back cut short, with the
  // file going on: the rest of that chunk must still reach the consumer.
  for (const int32_t cut : {int32_t{256 * KiB}, int32_t{4096}}) {
    SCOPED_TRACE(cut);
    const ConveyorSys sys = spy_sys();
    g_ring_spy.alter_tag = 1;
    g_ring_spy.alter_res = cut;
    Seen seen(file_->size());
    auto run = io_conveyor::conveyor_run(ConveyorJob{file_->path(), 0, 6 * MiB, 0}, seen.consumer(), sys);
    // Without this check the test could pass with no read cut short at all.
    ASSERT_TRUE(g_ring_spy.altered);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run.value(), 6 * MiB);
    EXPECT_TRUE(seen.exactly(0, 6 * MiB));
    // 6 MiB makes six chunks of 1 MiB. The spy alters just the first cqe with the tag, so the
    // follow-up read comes back untouched and one extra sqe is enough.
    EXPECT_EQ(g_ring_spy.taken, 7u) << "six chunks and one read of the rest";
  }
}

TEST_F(Conveyor, AShortReadWithoutAWholePageBeforeTheEndOfTheFileFails) {
  // Both results are under one page, unlike the 4096 bytes from which the previous test continues.
  for (const int32_t cut : {0, 100}) {
    SCOPED_TRACE(cut);
    const ConveyorSys sys = spy_sys();
    g_ring_spy.alter_tag = 2;
    g_ring_spy.alter_res = cut;
    Seen seen(file_->size());
    auto run = io_conveyor::conveyor_run(ConveyorJob{file_->path(), 0, 6 * MiB, 0}, seen.consumer(), sys);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind, IoError::Kind::kUnexpectedEof);
    // Tag 2 is the third chunk, which starts at 2 * 1048576 = 2097152.
    EXPECT_EQ(run.error().text(), "conveyor: the read at byte 2097152 returned " + std::to_string(cut) +
                                      " of 1048576 bytes while the file holds " + std::to_string(file_->size()));
    EXPECT_TRUE(g_ring_spy.nothing_outlived_the_ring());
  }
}

TEST_F(Conveyor, AFailedReadIsAnsweredOnlyAfterEveryOtherReadFinished) {
  const ConveyorSys sys = spy_sys();
  g_ring_spy.alter_tag = 3;
  // A cqe reports failure as a negative errno, which the run has to answer as the positive
  // os_error.
  g_ring_spy.alter_res = -EIO;
  Seen seen(file_->size());
  auto run = io_conveyor::conveyor_run(ConveyorJob{file_->path(), 0, 64 * MiB, 0}, seen.consumer(), sys);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().os_error, EIO);
  // Holds when the cqes posted by the time of the unmap equal the sqes taken, so no read could
  // still write into a buffer afterwards.
  EXPECT_TRUE(g_ring_spy.nothing_outlived_the_ring());
}

TEST_F(Conveyor, ARefusedEnterFinishesTheRangeWithPositionedReads) {
  // Enters fail for good from the given one on. With 0 the kernel takes nothing, while with 1 and
  // 3 earlier enters may have left reads running that must be waited for without another enter.
  for (const int fail_from : {0, 1, 3}) {
    SCOPED_TRACE(fail_from);
    const ConveyorSys sys = spy_sys();
    g_ring_spy.fail_enter_from = fail_from;
    Seen seen(file_->size());
    auto run = io_conveyor::conveyor_run(ConveyorJob{file_->path(), 0, 64 * MiB + 4096, 0}, seen.consumer(), sys);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run.value(), 64 * MiB + 4096);
    // Chunks the ring had already delivered must not be read a second time by the fallback, or
    // their count would be 2.
    EXPECT_TRUE(seen.exactly(0, 64 * MiB + 4096));
    EXPECT_TRUE(g_ring_spy.nothing_outlived_the_ring());
  }
}

// Buffers of a huge page or more start on a huge-page bound, so that their
// zeroing faults once per 2 MiB.
TEST(AlignedBuf, IsPageAlignedZeroedAndRoundedUpToWholePages) {
  struct Case {
    uint64_t ask, size, align;
  };
  // An empty request still gets one page. The alignment follows the rounded size: 2 MiB - 4095
  // grows to 2 MiB and so gets the huge-page bound, while 2 MiB - 4096 stays a page below it. The
  // size itself is rounded to 4096 bytes only, as 3 MiB + 1 shows.
  for (const Case c : {Case{0, 4096, 4096}, Case{1, 4096, 4096}, Case{4096, 4096, 4096}, Case{4097, 8192, 4096},
                       Case{2 * MiB - 4096, 2 * MiB - 4096, 4096}, Case{2 * MiB - 4095, 2 * MiB, 2 * MiB},
                       Case{3 * MiB + 1, 3 * MiB + 4096, 2 * MiB}, Case{4 * MiB, 4 * MiB, 2 * MiB}}) {
    SCOPED_TRACE(c.ask);
    const io_conveyor::AlignedBuf buf = io_conveyor::aligned_zeroed_buf(c.ask);
    EXPECT_EQ(buf.size(), c.size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data()) % c.align, 0u);
    EXPECT_TRUE(std::all_of(buf.data(), buf.data() + buf.size(), [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace
