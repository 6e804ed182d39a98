/*
 * Drives a buffered writer that gathers appends at rising offsets and hands the file whole pages
 * through an O_DIRECT descriptor. Appends fill a window starting on a page boundary; a full
 * window, a far jump in offset or a finish call writes it out. The writer takes its write function
 * as a parameter, so most tests pass one that logs offset and length in a global list and can
 * refuse on demand. Constructing a RunFile resets that list and the refusal counter, so it must
 * come before the writes a test wants to examine.
 */
#include "orvane_engine/src/write/direct_append.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/tests/idrun_golden.hpp"

namespace orvane_engine::write {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Every write the run hands the file, in order.
struct Write {
  uint64_t offset;
  uint64_t length;
  bool operator==(const Write&) const = default;
};
// Shared by all RunFiles, with no record of which file was written. Refused writes are absent,
// since the refusal returns before the logging.
std::vector<Write> g_writes;
int g_fail_writes = 0;  // refuse this many writes with EIO

// Stands in for pwrite and keeps its contract: -1 with errno set on refusal, otherwise the result
// of the real call.
ssize_t watched_pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (g_fail_writes > 0) {
    --g_fail_writes;
    errno = EIO;
    return -1;
  }
  g_writes.push_back({static_cast<uint64_t>(offset), count});
  return ::pwrite(fd, buf, count, offset);
}

// Owns the directory and descriptor of one test. dir is declared before path because path is built
// from it, and the destructor body closes fd before dir is destroyed.
struct RunFile {
  RunFile() : dir("direct-run"), path(dir.file("run")) {
    fd = io::open_direct_counted(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) throw std::runtime_error("O_DIRECT open refused");
    g_writes.clear();
    g_fail_writes = 0;
  }
  ~RunFile() { ::close(fd); }
  // Reads through a second descriptor without O_DIRECT, so the vector needs no alignment. At most
  // 4 MiB come back, and a failed open or read gives an empty result.
  std::vector<uint8_t> contents() const {
    std::vector<uint8_t> out(1 << 22);
    const int rfd = ::open(path.c_str(), O_RDONLY);
    const ssize_t n = ::pread(rfd, out.data(), out.size(), 0);
    ::close(rfd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  idrun_golden::TempDir dir;
  std::string path;
  int fd = -1;
};

std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  // The pattern repeats every 251 bytes, which does not divide a page: bytes 4096 apart differ by
  // 80 steps, so data landing on the wrong page shows up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i % 251 + 1);
  return b;
}

TEST(DirectRun, APartialPageIsWrittenZeroPaddedWhenFinished) {
  RunFile f;
  DirectRun run(kMiB, std::nullopt, watched_pwrite);
  const auto data = bytes_of(100, 3);
  ASSERT_TRUE(direct_run_append(run, f.fd, 0, data.data(), data.size()).ok());
  EXPECT_TRUE(g_writes.empty());
  // Finishing rounds the 100 bytes up to the 4096 alignment, as direct writes need whole blocks,
  // and moves start past the padding.
  ASSERT_TRUE(direct_run_finish(run, f.fd, 4096).ok());
  EXPECT_EQ(g_writes, (std::vector<Write>{{0, 4096}}));
  const auto file = f.contents();
  ASSERT_EQ(file.size(), 4096u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin()));
  EXPECT_TRUE(std::all_of(file.begin() + 100, file.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(run.start, 4096u);
  EXPECT_EQ(run.filled, 0u);
  EXPECT_EQ(run.flushes, 1u);
}

TEST(DirectRun, AFirstOffsetInsideAPageStartsTheBufferAtThatPage) {
  RunFile f;
  DirectRun run(kMiB, std::nullopt, watched_pwrite);
  const auto data = bytes_of(10, 9);
  ASSERT_TRUE(direct_run_append(run, f.fd, 5000, data.data(), data.size()).ok());
  EXPECT_EQ(run.start, 4096u);
  // 5000 lies 904 bytes into the page at 4096, and filled counts from the page start: 904 + 10 =
  // 914.
  EXPECT_EQ(run.filled, 914u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), run.buffer.data() + 904));
}

TEST(DirectRun, AnOffsetAPageBeyondTheEndFinishesTheBufferAndLeavesAHole) {
  RunFile f;
  DirectRun run(kMiB, std::nullopt, watched_pwrite);
  const auto head = bytes_of(4100, 1);
  ASSERT_TRUE(direct_run_append(run, f.fd, 0, head.data(), head.size()).ok());
  const auto near = bytes_of(8, 2);
  // The end 4100 rounds up to 8192, and one more page gives 12288. Offset 8192 is below that, so
  // the gap stays inside the buffer.
  ASSERT_TRUE(direct_run_append(run, f.fd, 8192, near.data(), near.size()).ok());
  EXPECT_TRUE(g_writes.empty());  // still the same buffer
  EXPECT_EQ(run.filled, 8200u);
  const auto far = bytes_of(8, 3);
  // The end is now 8200, which rounds to 12288, so the threshold is 16384. Offset 16392 passes it:
  // the old buffer goes out as 12288 bytes, and the new one starts at 16384, leaving that page
  // unwritten.
  ASSERT_TRUE(direct_run_append(run, f.fd, 8200 + 4096 + 4096, far.data(), far.size()).ok());
  EXPECT_EQ(g_writes, (std::vector<Write>{{0, 12288}}));
  EXPECT_EQ(run.start, 16384u);

  // Exactly the first offset that finishes: end rounded up, plus a page.
  RunFile g;
  DirectRun edge(kMiB, std::nullopt, watched_pwrite);
  ASSERT_TRUE(direct_run_append(edge, g.fd, 0, head.data(), head.size()).ok());
  ASSERT_TRUE(direct_run_append(edge, g.fd, 12288, near.data(), near.size()).ok());
  // Only this run's write is listed, because constructing g emptied the log.
  EXPECT_EQ(g_writes, (std::vector<Write>{{0, 8192}}));
  EXPECT_EQ(edge.start, 12288u);
  EXPECT_EQ(edge.filled, 8u);
}

TEST(DirectRun, BackwardsOffsetsAreRefusedByNameAndChangeNothing) {
  RunFile f;
  DirectRun run(kMiB, std::nullopt, watched_pwrite);
  const auto data = bytes_of(200, 4);
  ASSERT_TRUE(direct_run_append(run, f.fd, 1000, data.data(), data.size()).ok());
  // Even an empty append is refused when it starts one byte behind the end. With 5000 the length
  // exceeds the 200 source bytes, so the refusal has to come before any copying.
  for (uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{5000}}) {
    const io::IoStatus s = direct_run_append(run, f.fd, 1199, data.data(), length);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(),
              "a direct run went BACKWARDS: offset 1199 behind its end 1200 (a writer defect, refused by name)");
  }
  EXPECT_EQ(run.filled, 1200u);
  EXPECT_EQ(run.start, 0u);
}

TEST(DirectRun, AFullWindowIsWrittenAtOnce) {
  RunFile f;
  DirectRun run(8192, std::nullopt, watched_pwrite);
  const auto data = bytes_of(8192, 5);
  ASSERT_TRUE(direct_run_append(run, f.fd, 0, data.data(), data.size()).ok());
  // No finish was called: filling the window exactly is enough to write it.
  EXPECT_EQ(g_writes, (std::vector<Write>{{0, 8192}}));
  EXPECT_EQ(run.filled, 0u);
  EXPECT_EQ(run.start, 8192u);

  // A stream longer than several windows: every window goes out whole, and
  // the file holds the stream exactly.
  const auto more = bytes_of(3 * 8192 + 500, 6);
  ASSERT_TRUE(direct_run_append(run, f.fd, 8192, more.data(), more.size()).ok());
  ASSERT_TRUE(direct_run_finish(run, f.fd, 4096).ok());
  const auto file = f.contents();
  // The first window, three more and the 500 byte tail padded to a page give 8192 + 24576 + 4096 =
  // 36864 bytes.
  ASSERT_EQ(file.size(), 5u * 8192 - 4096);
  EXPECT_TRUE(std::equal(more.begin(), more.end(), file.begin() + 8192));
}

TEST(DirectRun, ALimitTurnsTheWriteThatWouldPassItIntoNoSpace) {
  RunFile f;
  DirectRun run(4096, 8192, watched_pwrite);
  const auto page = bytes_of(4096, 7);
  ASSERT_TRUE(direct_run_append(run, f.fd, 0, page.data(), page.size()).ok());
  // This write ends exactly at the limit of 8192 and is still allowed; the next would end at
  // 12288.
  ASSERT_TRUE(direct_run_append(run, f.fd, 4096, page.data(), page.size()).ok());
  const io::IoStatus third = direct_run_append(run, f.fd, 8192, page.data(), page.size());
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().os_error, ENOSPC);
  // The limit is checked before the write function is called, so the third write never reaches the
  // log.
  EXPECT_EQ(g_writes.size(), 2u);
  EXPECT_EQ(run.filled, 4096u);  // kept: the owner may latch the error and give up
  const io::IoError latched = direct_run_latch_error(run, third.error());
  EXPECT_EQ(latched.os_error, ENOSPC);
  EXPECT_EQ(run.first_error, "No space left on device (os error 28)");
  // Latching keeps the first error: a later EIO leaves the stored text as it was.
  direct_run_latch_error(run, io::IoError::os(EIO));
  EXPECT_EQ(run.first_error, "No space left on device (os error 28)");
}

TEST(DirectRun, AFailedFlushKeepsTheBufferForTheOwner) {
  RunFile f;
  DirectRun run(kMiB, std::nullopt, watched_pwrite);
  const auto data = bytes_of(300, 8);
  ASSERT_TRUE(direct_run_append(run, f.fd, 0, data.data(), data.size()).ok());
  g_fail_writes = 1;
  const io::IoStatus s = direct_run_finish(run, f.fd, 4096);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_error, EIO);
  EXPECT_EQ(run.filled, 300u);
  EXPECT_EQ(run.start, 0u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), run.buffer.data()));
  // The single refusal is used up, so finishing again succeeds from the kept 300 bytes without a
  // new append.
  ASSERT_TRUE(direct_run_finish(run, f.fd, 4096).ok());
}

TEST(DirectRun, WindowsThatAreNoWholePagesAndFlushesWithoutABufferPanic) {
  EXPECT_THROW({ DirectRun r(100); }, base::Panic);
  EXPECT_THROW({ DirectRun r(0); }, base::Panic);
  RunFile f;
  DirectRun run(4096);
  // Nothing was appended, so the run has no buffer to flush, and finishing panics instead of
  // returning an error status.
  EXPECT_THROW(direct_run_finish(run, f.fd, 4096), base::Panic);
}

TEST(DirectRun, OpensAreCountedAsTakenOrRefused) {
  idrun_golden::TempDir dir("direct-open");
  // The counters belong to the process and include opens by other tests, so only their growth is
  // compared.
  const uint64_t taken = runtime::snapshot.load(runtime::Snapshot::kDirectOpens);
  const uint64_t refused = runtime::snapshot.load(runtime::Snapshot::kDirectRefused);
  const int fd = io::open_direct_counted(dir.file("x").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_DIRECT, 0);
  ::close(fd);
  // The parent directory does not exist, so the open fails and counts as refused, not as taken.
  EXPECT_EQ(io::open_direct_counted(dir.file("missing/x").c_str(), O_RDWR, 0644), -1);
  EXPECT_EQ(runtime::snapshot.load(runtime::Snapshot::kDirectOpens), taken + 1);
  EXPECT_EQ(runtime::snapshot.load(runtime::Snapshot::kDirectRefused), refused + 1);
}

}  // namespace
}  // namespace orvane_engine::write
