// The open check of EngineBox over a real shard engine on a temp file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <memory>
#include <string>

#include "dravik/src/engine_box.hpp"

namespace {

using dravik::EngineBox;
using orvane_engine::store::ShardEngine;

// A temp log file, removed at the end.
class LogFile {
 public:
  LogFile() {
    char name[] = "/tmp/engine_box_test_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  ~LogFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  int open() const { return ::open(path_.c_str(), O_RDWR | O_CLOEXEC); }

 private:
  std::string path_;
};

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(EngineBox, LiveEngineIsAnsweredAndClosedOneNamesItsPath) {
  LogFile log;
  EngineBox box(std::make_unique<ShardEngine>(log.path(), log.open()));
  dravik::BoxCheck live = dravik::engine_box_check(box);
  ASSERT_NE(live.live, nullptr);
  EXPECT_EQ(live.live, &box.get());

  box.get().closed = true;
  dravik::BoxCheck closed = dravik::engine_box_check(box);
  EXPECT_EQ(closed.live, nullptr);
  EXPECT_EQ(closed.closed_path, log.path());
}

TEST(EngineBox, AnEmptyBoxPanicsWithItsText) {
  EngineBox box;
  EXPECT_FALSE(box.holds());
  try {
    (void)dravik::engine_box_check(box);
    FAIL() << "an empty box must panic";
  } catch (const nif::Panic& p) {
    EXPECT_EQ(std::string(p.what()), "EngineBox is emptied only by its own Drop");
  }
}

TEST(EngineBox, TheBoxHandsItsEngineToTheReaper) {
  LogFile log;
  const int fd = log.open();
  ASSERT_GE(fd, 0);
  {
    EngineBox box(std::make_unique<ShardEngine>(log.path(), fd));
    EXPECT_TRUE(box.holds());
    EXPECT_TRUE(fd_open(fd));
  }
  // The reaper tears the engine down on its own thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (orvane_engine::lifecycle::reaper_in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(orvane_engine::lifecycle::reaper_in_flight(), 0u);
  EXPECT_FALSE(fd_open(fd)) << "the teardown closes the log";
}

}  // namespace
