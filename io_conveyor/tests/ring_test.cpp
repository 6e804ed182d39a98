#include "io_conveyor/src/ring.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using io_conveyor::kernel_ring_sys;
using io_conveyor::Ring;
using io_conveyor::RingSys;

// A temp file of the given bytes, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    char name[] = "/tmp/ring_test_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Ring, ReadsAFileThroughOneSqeAndOneCqe) {
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  const TempFile file(bytes);
  const int fd = ::open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  // A machine that refuses io_uring cannot run the engine: that fails here.
  auto setup = Ring::setup(4, io_uring_params{});
  ASSERT_TRUE(setup.ok()) << "io_uring_setup errno " << setup.error();
  Ring ring = std::move(setup).value();
  EXPECT_EQ(ring.sq_entries(), 4u);

  std::vector<uint8_t> got(512, 0xEE);
  io_uring_sqe* sqe = ring.get_sqe();
  ASSERT_NE(sqe, nullptr);
  EXPECT_EQ(ring.sq_unconsumed(), 1u);
  sqe->opcode = IORING_OP_READ;
  sqe->fd = fd;
  sqe->off = 100;
  sqe->addr = reinterpret_cast<uintptr_t>(got.data());
  sqe->len = 512;
  sqe->user_data = 42;
  ring.sq_publish();

  ASSERT_EQ(ring.enter(1, 1, IORING_ENTER_GETEVENTS), 1);
  EXPECT_EQ(ring.sq_unconsumed(), 0u);
  io_uring_cqe* cqe = ring.peek_cqe();
  ASSERT_NE(cqe, nullptr);
  EXPECT_EQ(cqe->user_data, 42u);
  EXPECT_EQ(cqe->res, 200);  // stopped at end of file
  ring.cqe_seen();
  ring.cq_publish();
  EXPECT_EQ(ring.peek_cqe(), nullptr);
  EXPECT_TRUE(std::equal(bytes.begin() + 100, bytes.end(), got.begin()));
  EXPECT_EQ(got[200], 0xEE);
  ::close(fd);
}

TEST(Ring, GetSqeRefusesWhenTheKernelHasNotConsumedAFullRing) {
  auto setup = Ring::setup(4, io_uring_params{});
  ASSERT_TRUE(setup.ok());
  Ring ring = std::move(setup).value();
  for (int i = 0; i < 4; ++i) {
    io_uring_sqe* sqe = ring.get_sqe();
    ASSERT_NE(sqe, nullptr);
    sqe->opcode = IORING_OP_NOP;
  }
  EXPECT_EQ(ring.get_sqe(), nullptr);
  ring.sq_publish();
  ASSERT_EQ(ring.enter(4, 4, IORING_ENTER_GETEVENTS), 4);
  EXPECT_NE(ring.get_sqe(), nullptr);
}

// Fakes that count what a failed setup releases.
int g_closes = 0;
int g_munmaps = 0;
int g_mmaps = 0;
int g_fail_mmap_at = -1;  // the n-th mmap (from 0) fails with ENOMEM

int fake_setup_enosys(unsigned, io_uring_params*) {
  errno = ENOSYS;
  return -1;
}
void* counting_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (g_mmaps++ == g_fail_mmap_at) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return ::mmap(addr, len, prot, flags, fd, off);
}
int counting_munmap(void* addr, size_t len) {
  ++g_munmaps;
  return ::munmap(addr, len);
}
int counting_close(int fd) {
  ++g_closes;
  return ::close(fd);
}

TEST(Ring, SetupFailuresAnswerErrnoAndReleaseWhatWasMade) {
  RingSys sys = kernel_ring_sys();
  sys.io_uring_setup = fake_setup_enosys;
  auto refused = Ring::setup(4, io_uring_params{}, sys);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ENOSYS);

  // A zeroed ring has IORING_FEAT_SINGLE_MMAP on any current kernel: two
  // mappings, the SQ/CQ rings and the SQEs. Fail the second.
  sys = kernel_ring_sys();
  sys.mmap = counting_mmap;
  sys.munmap = counting_munmap;
  sys.close = counting_close;
  g_closes = g_munmaps = g_mmaps = 0;
  g_fail_mmap_at = 1;
  auto unmapped = Ring::setup(4, io_uring_params{}, sys);
  ASSERT_FALSE(unmapped.ok());
  EXPECT_EQ(unmapped.error(), ENOMEM);
  EXPECT_EQ(g_munmaps, 1);
  EXPECT_EQ(g_closes, 1);

  // A ring that succeeds unmaps each mapping once and closes once, also
  // after being moved.
  g_closes = g_munmaps = g_mmaps = 0;
  g_fail_mmap_at = -1;
  {
    auto ok = Ring::setup(4, io_uring_params{}, sys);
    ASSERT_TRUE(ok.ok());
    Ring a = std::move(ok).value();
    Ring b = std::move(a);
    EXPECT_GE(b.fd(), 0);
    EXPECT_EQ(a.fd(), -1);
  }
  EXPECT_EQ(g_munmaps, g_mmaps);
  EXPECT_EQ(g_closes, 1);
}

}  // namespace

namespace {

// An enter that goes to the kernel until `g_enter_fails` is set, then fails
// with EIO without reaching it.
bool g_enter_fails = false;
int switchable_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  if (g_enter_fails) {
    errno = EIO;
    return -1;
  }
  return kernel_ring_sys().io_uring_enter(fd, to_submit, min_complete, flags);
}

void prep_read(Ring& ring, int fd, uint8_t* into, unsigned len, uint64_t off, uint64_t tag) {
  io_uring_sqe* sqe = ring.get_sqe();
  ASSERT_NE(sqe, nullptr);
  sqe->opcode = IORING_OP_READ;
  sqe->fd = fd;
  sqe->off = off;
  sqe->addr = reinterpret_cast<uintptr_t>(into);
  sqe->len = len;
  sqe->user_data = tag;
}

TEST(Ring, SubmitCountsWhatTheKernelTookAndDrainEmptiesTheRing) {
  std::vector<uint8_t> bytes(3 * 4096);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  const TempFile file(bytes);
  const int fd = ::open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto setup = Ring::setup(8, io_uring_params{});
  ASSERT_TRUE(setup.ok());
  Ring ring = std::move(setup).value();

  // Nothing prepared: no system call, nothing taken.
  EXPECT_EQ(ring.submit(0), 0);

  std::vector<uint8_t> got(bytes.size(), 0);
  for (unsigned k = 0; k < 3; ++k) prep_read(ring, fd, got.data() + k * 4096, 4096, k * 4096, k);
  EXPECT_EQ(ring.in_flight(), 3u);
  EXPECT_EQ(ring.sq_submitted(), ring.sq_tail_local() - 3);
  ASSERT_EQ(ring.submit(0), 3);
  EXPECT_EQ(ring.sq_submitted(), ring.sq_tail_local());
  EXPECT_EQ(ring.in_flight(), 3u);

  // One more, never submitted: the drain hands it over too and waits for all.
  std::vector<uint8_t> extra(4096, 0);
  prep_read(ring, fd, extra.data(), 4096, 0, 9);
  EXPECT_EQ(ring.drain(), 0);
  EXPECT_EQ(ring.in_flight(), 0u);
  EXPECT_EQ(ring.cq_ready(), 0u);
  EXPECT_EQ(got, bytes);
  EXPECT_TRUE(std::equal(extra.begin(), extra.end(), bytes.begin()));
  ::close(fd);
}

TEST(Ring, DrainAfterARefusedEnterWithdrawsWhatTheKernelNeverTookAndWaitsForTheRest) {
  std::vector<uint8_t> bytes(2 * 4096);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3 + 1);
  const TempFile file(bytes);
  const int fd = ::open(file.path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  RingSys sys = kernel_ring_sys();
  sys.io_uring_enter = switchable_enter;
  g_enter_fails = false;
  auto setup = Ring::setup(8, io_uring_params{}, sys);
  ASSERT_TRUE(setup.ok());
  Ring ring = std::move(setup).value();

  std::vector<uint8_t> got(bytes.size(), 0);
  prep_read(ring, fd, got.data(), 4096, 0, 0);
  ASSERT_EQ(ring.submit(0), 1);  // taken by the kernel, perhaps not complete
  prep_read(ring, fd, got.data() + 4096, 4096, 4096, 1);
  g_enter_fails = true;
  EXPECT_EQ(ring.drain(), -EIO);
  EXPECT_EQ(ring.in_flight(), 0u);
  EXPECT_EQ(ring.sq_unconsumed(), 0u);
  // The read the kernel took has finished; the withdrawn one never ran.
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4096, bytes.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 4096, got.end(), [](uint8_t b) { return b == 0; }));

  // The ring is still usable once the kernel accepts enters again.
  g_enter_fails = false;
  prep_read(ring, fd, got.data() + 4096, 4096, 4096, 2);
  EXPECT_EQ(ring.drain(), 0);
  EXPECT_EQ(got, bytes);
  ::close(fd);
}

int refuse_register(int, unsigned, const void*, unsigned) {
  errno = ENOMEM;
  return -1;
}

TEST(Ring, RegisterBufferAnswersTheKernelsRefusal) {
  std::vector<uint8_t> buf(8192);
  auto real = Ring::setup(4, io_uring_params{});
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real.value().register_buffer(buf.data(), buf.size()), 0);

  RingSys sys = kernel_ring_sys();
  sys.io_uring_register = refuse_register;
  auto refused = Ring::setup(4, io_uring_params{}, sys);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value().register_buffer(buf.data(), buf.size()), -ENOMEM);
}

TEST(IoError, TextIsTheOsTextWithItsNumberOrTheMessage) {
  EXPECT_EQ(io_conveyor::IoError::os(ENOENT).text(), std::string(std::strerror(ENOENT)) + " (os error 2)");
  EXPECT_EQ(io_conveyor::IoError::msg("sq full").text(), "sq full");
}

}  // namespace
