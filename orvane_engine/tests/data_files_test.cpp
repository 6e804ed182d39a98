#include "orvane_engine/src/io/data_files.hpp"
#include "base/src/panic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace io = orvane_engine::io;

namespace {

constexpr uint64_t kNoKey = ~uint64_t{0};

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Temporary files whose first 8 bytes name them, so that a read through a
// descriptor shows which file it reaches.
class DataFilesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& p : paths_) unlink(p.c_str());
  }

  std::string make_file(uint64_t tag) {
    std::string path = ::testing::TempDir() + "data_files_XXXXXX";
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, &tag, sizeof tag, 0), static_cast<ssize_t>(sizeof tag));
    close(fd);
    paths_.push_back(path);
    return path;
  }

  static int open_ro(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

  static uint64_t tag_of(int fd) {
    uint64_t tag = 0;
    return pread(fd, &tag, sizeof tag, 0) == static_cast<ssize_t>(sizeof tag) ? tag : ~uint64_t{0};
  }

  // A record over a fresh file tagged `tag`, with both main descriptors.
  std::shared_ptr<io::DataFiles> make_files(uint64_t tag, uint64_t key) {
    const std::string path = make_file(tag);
    auto files = std::make_shared<io::DataFiles>(open_ro(path), open_ro(path), key);
    files->epoch = tag;
    return files;
  }

  std::vector<std::string> paths_;
};

TEST_F(DataFilesTest, AHandleSurvivesReplacementAndTheLastReferenceCloses) {
  io::DataFilesSlot slot;
  EXPECT_EQ(io::data_files_get(slot), nullptr);

  auto first = make_files(1, 10);
  const int direct = first->fd_direct, buffered = first->fd_buffered;
  slot.replace(std::move(first));
  io::DataFilesRef reader = io::data_files_get(slot);

  // The shard adopts a new image; the old record goes with the slot's reference.
  slot.replace(make_files(2, 20));
  ASSERT_TRUE(fd_open(direct) && fd_open(buffered)) << "a reader still holds the old record";
  EXPECT_EQ(tag_of(reader->fd_direct), 1u);
  EXPECT_EQ(tag_of(io::data_files_get(slot)->fd_direct), 2u);

  io::data_files_release(reader);
  EXPECT_FALSE(fd_open(direct));
  EXPECT_FALSE(fd_open(buffered));

  // Emptying the slot (a closed shard) closes the current record too.
  const int current = io::data_files_get(slot)->fd_direct;
  slot.replace(nullptr);
  EXPECT_FALSE(fd_open(current));
  EXPECT_EQ(io::data_files_get(slot), nullptr);
}

TEST_F(DataFilesTest, ASecondFileClosesWithItsLastRecordAndAbsentBufferedIsNotClosed) {
  const std::string path = make_file(7);
  auto second = std::make_shared<const io::SecondDataFile>(path, open_ro(path), uint8_t{1});
  const int second_fd = second->fd;

  // A record without a buffered descriptor: -1 is never closed.
  auto a = std::make_shared<io::DataFiles>(open_ro(path), -1, 1);
  auto b = std::make_shared<io::DataFiles>(open_ro(path), -1, 2);
  a->second = second;
  b->second = second;
  second.reset();
  a.reset();
  EXPECT_TRUE(fd_open(second_fd)) << "b still holds the second file";
  b.reset();
  EXPECT_FALSE(fd_open(second_fd));
}

TEST_F(DataFilesTest, KeyForEachDescriptor) {
  io::DataFilesSlot slot;
  const std::string path = make_file(3);
  auto files = std::make_shared<io::DataFiles>(open_ro(path), open_ro(path), 42);
  files->second = std::make_shared<const io::SecondDataFile>(path, open_ro(path), uint8_t{0});
  auto no_buffered = std::make_shared<io::DataFiles>(open_ro(path), -1, 43);
  const int direct = files->fd_direct, buffered = files->fd_buffered, second = files->second->fd;
  const int lone_direct = no_buffered->fd_direct;
  slot.replace(files);

  struct Case {
    int fd;
    io::DataFileKey want;
  };
  for (const Case& c : {Case{direct, {true, 42}}, Case{buffered, {true, 42}}, Case{second, {false, kNoKey}},
                        Case{0, {true, kNoKey}}, Case{-1, {true, kNoKey}}, Case{lone_direct, {true, kNoKey}}}) {
    EXPECT_EQ(io::data_files_key_for(slot, c.fd), c.want) << c.fd;
  }

  slot.replace(no_buffered);
  EXPECT_EQ(io::data_files_key_for(slot, lone_direct), (io::DataFileKey{true, 43}));
  EXPECT_EQ(io::data_files_key_for(slot, -1), (io::DataFileKey{true, kNoKey})) << "no buffered descriptor";

  slot.replace(nullptr);  // closed
  EXPECT_EQ(io::data_files_key_for(slot, lone_direct), (io::DataFileKey{true, kNoKey}));
}

TEST_F(DataFilesTest, AFailedWriterBreaksTheSlot) {
  io::DataFilesSlot slot;
  slot.replace(make_files(1, 1));
  EXPECT_THROW(slot.update([](io::DataFilesRef&) { throw std::runtime_error("adoption failed"); }),
               std::runtime_error);
  EXPECT_THROW(io::data_files_get(slot), base::Panic);
  EXPECT_THROW(io::data_files_key_for(slot, 0), base::Panic);
}

// Readers never reach a closed (or reused) descriptor while the shard keeps
// replacing its record: each read must find the file of the record it holds.
TEST_F(DataFilesTest, ReadersKeepTheirFilesWhileWritersReplace) {
  constexpr int kRecords = 200;
  std::vector<std::shared_ptr<io::DataFiles>> records;
  for (int i = 0; i < kRecords; ++i) records.push_back(make_files(static_cast<uint64_t>(i), i));
  io::DataFilesSlot slot;
  slot.replace(records[0]);
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        io::DataFilesRef ref = io::data_files_get(slot);
        if (tag_of(ref->fd_direct) != ref->epoch || tag_of(ref->fd_buffered) != ref->epoch) ++mismatches;
        ++reads;
        io::data_files_release(ref);
      }
    });
  }
  std::vector<int> fds;
  for (const auto& rec : records) fds.push_back(rec->fd_direct);
  // Replacing only once the readers are inside makes the race real on a
  // loaded machine, where the threads may otherwise start after the last swap.
  while (reads.load() == 0) std::this_thread::yield();
  for (int i = 1; i < kRecords; ++i) {
    auto next = std::move(records[i]);
    records[i - 1].reset();
    slot.update([&](io::DataFilesRef& current) { current = std::move(next); });
    std::this_thread::yield();
  }
  records.back().reset();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(reads.load(), 0);
  slot.replace(nullptr);
  for (int fd : fds) EXPECT_FALSE(fd_open(fd)) << fd;
}

}  // namespace
