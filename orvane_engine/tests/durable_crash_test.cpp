// An acknowledged append survives the writer's death: a child process
// appends through the write ring and reports every append once its durability
// wait answered; the parent kills it with SIGKILL in the middle of writing
// and reads the log back through a descriptor of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvane_engine/src/write/durable.hpp"
#include "orvane_engine/tests/child_process.hpp"
#include "orvane_engine/tests/idrun_golden.hpp"

namespace orvane_engine::write {
namespace {

constexpr const char* kLogVar = "ORVANE_WRING_CRASH_LOG";
constexpr int kAckFd = 3;

// The batch of append number n: its size and bytes follow from n alone, so
// the parent can rebuild what the child wrote.
std::vector<uint8_t> batch_for(uint64_t n) {
  const uint64_t count = 1 + (n * 2654435761u) % 20000;
  std::vector<uint8_t> b(count * 64);
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* c = b.data() + i * 64;
    for (int k = 0; k < 64; ++k) c[k] = static_cast<uint8_t>(n * 131 + i * 7 + k);
    c[0] = 0x10;
    c[2] = 1;
  }
  return b;
}

// The writer's side: appends from four threads until it is killed.
TEST(WringCrash, DISABLED_Writer) {
  const char* path = std::getenv(kLogVar);
  ASSERT_NE(path, nullptr) << "run by WringCrash.AckedAppendsSurviveSigkill";
  const int fd = ::open(path, O_RDWR | O_CREAT | O_DIRECT, 0644);
  ASSERT_GE(fd, 0);
  std::atomic<uint64_t> durable_end{0};
  store::LogWriteState state(nullptr);
  store::LogWriter w{fd, durable_end, state};
  std::atomic<uint64_t> next{0};
  std::mutex ack_mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        const uint64_t n = next.fetch_add(1);
        const std::vector<uint8_t> data = batch_for(n);
        const store::AppendBatch b = store::AppendBatch::containers(data.data(), data.size(), 0);
        const auto start = log_append_write_lock_free(w, b);
        if (!start.ok()) std::abort();
        const ExtentRange r{start.value(), start.value() + b.rounded_length};
        if (append_wait_durable(w, std::span(&r, 1), r.end).has_value()) std::abort();
        const std::string line = std::to_string(n) + " " + std::to_string(start.value()) + "\n";
        const std::lock_guard<std::mutex> lock(ack_mu);
        if (::write(kAckFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(WringCrash, AckedAppendsSurviveSigkill) {
  idrun_golden::TempDir dir("wring-crash");
  const std::string log = dir.file("log");

  // The writer keeps our KORVEL_ variables: it writes under this run's settings.
  const orvane_engine::testing::TestChild child =
      orvane_engine::testing::spawn_test("WringCrash.DISABLED_Writer", {{kLogVar, log.c_str()}}, false, kAckFd);
  ASSERT_GE(child.pid, 0) << child.error;

  // Let it acknowledge a good number of appends, then kill it mid-write.
  std::string acks;
  char buf[4096];
  size_t lines = 0;
  while (lines < 200) {
    const ssize_t n = ::read(child.read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    acks.append(buf, static_cast<size_t>(n));
    lines = static_cast<size_t>(std::count(acks.begin(), acks.end(), '\n'));
  }
  ::kill(child.pid, SIGKILL);
  for (;;) {
    const ssize_t n = ::read(child.read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    acks.append(buf, static_cast<size_t>(n));
  }
  ::close(child.read_fd);
  const int status = orvane_engine::testing::reap_child(child.pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own: " << status;
  ASSERT_GE(lines, 200u);

  // Every acknowledged append is on disk, whole, where it was placed.
  const int rfd = ::open(log.c_str(), O_RDONLY);
  ASSERT_GE(rfd, 0);
  std::istringstream in(acks);
  uint64_t n = 0, start = 0, checked = 0;
  while (in >> n >> start) {
    const std::vector<uint8_t> want = batch_for(n);
    std::vector<uint8_t> got(want.size());
    ASSERT_EQ(::pread(rfd, got.data(), got.size(), static_cast<off_t>(start)), static_cast<ssize_t>(got.size()));
    EXPECT_TRUE(got == want) << "append " << n << " at " << start;
    ++checked;
  }
  ::close(rfd);
  EXPECT_GE(checked, 200u);
}

}  // namespace
}  // namespace orvane_engine::write
