// The sentinel census over a real engine, at the two moments the VM cannot
// reach: between a column's scan and its record, a store removed (the
// census answers the error and creates no file) or a write reaching the
// shard (no record, the census stays pending).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "orvane_engine/src/column/answers/column_census.hpp"
#include "orvane_engine/src/column/column_format.hpp"
#include "orvane_engine/src/store/column_table.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/opening/checkpoint.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace column = orvane_engine::column;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using orvane_engine::testing::TempLog;

// Builds one 64-byte record per id, both ends included. The id is stored at offset 8 and again at
// offset 24, the column these tests register, so each record has a different value there and none
// is the all-ones sentinel.
std::vector<uint8_t> records(uint64_t first, uint64_t last) {
  std::vector<uint8_t> out;
  for (uint64_t id = first; id <= last; ++id) {
    std::vector<uint8_t> c(64, 0);
    c[0] = 0x10;
    c[2] = 1;
    std::memcpy(c.data() + 8, &id, 8);
    std::memcpy(c.data() + 24, &id, 8);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

// A file that cannot be statted gives all ones rather than 0, so a missing store cannot pass for
// an empty one in the size comparisons.
uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~uint64_t{0};
}

class Census : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = opening::shard_open_body(log_.path(), true, std::nullopt, false, lifecycle::LockWait{});
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    e_ = std::move(opened.value());
    // The background janitor is held still so that the census runs only where a test calls it.
    e_->janitor_paused.store(true);
    append(records(1, 2000));
    // Registration has to come before the checkpoint, which builds the store for the columns
    // registered by then.
    store::register_column(*e_, 24, 0);
    ASSERT_TRUE(opening::shard_checkpoint_body(*e_).ok());
    // The block as a builder that wrote no census would leave it.
    const int fd = ::open(store().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Only the block's first byte is replaced. 0xC1 still marks the block complete but lacks the
    // 0x02 bit that says a census was taken.
    const uint8_t flags = 0xC1;
    ASSERT_EQ(::pwrite(fd, &flags, 1, 0), 1);
    ::close(fd);
    store::register_column(*e_, 24, 0);
  }
  void TearDown() override {
    // The hook outlives the fixture, so it is cleared here or the next test would run it too.
    column::set_census_before_append(nullptr);
    if (e_) lifecycle::shard_engine_drop(std::move(e_));
  }
  void append(const std::vector<uint8_t>& batch) {
    auto a = orvane_engine::write::shard_append_body(*e_, batch.data(), batch.size());
    ASSERT_TRUE(a.ok()) << a.error();
  }
  std::string store() const { return column::column_store_path(e_->path); }
  TempLog log_{"column_census"};
  std::unique_ptr<store::ShardEngine> e_;
};

// The hook that appends this batch captures nothing, so the batch has to live at namespace scope.
std::vector<uint8_t> g_late;

TEST_F(Census, AStoreRemovedBeforeTheRecordIsAnErrorAndNoFile) {
  column::set_census_before_append([](store::ShardEngine& e) { ::unlink(column::column_store_path(e.path).c_str()); });
  auto r = column::column_sentinel_census(*e_);
  ASSERT_FALSE(r.ok());
  // The path must still be absent: writing the record must not bring the removed store back as a
  // new file.
  EXPECT_EQ(::access(store().c_str(), F_OK), -1);
  EXPECT_TRUE(e_->store->columns.census_pending.load());
}

TEST_F(Census, AWriteDuringTheScanLeavesNoRecordAndTheCensusPending) {
  const uint64_t size = file_size(store());
  // Id 5000 lies outside the 1 to 2000 already stored, so this is a new record and not a rewrite.
  g_late = records(5000, 5000);
  column::set_census_before_append([](store::ShardEngine& e) {
    ASSERT_TRUE(orvane_engine::write::shard_append_body(e, g_late.data(), g_late.size()).ok());
  });
  auto r = column::column_sentinel_census(*e_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // An overtaken census is a success with the default answer, unlike the removed store, which is
  // an error.
  EXPECT_EQ(r.value(), column::CensusAnswer{});
  EXPECT_EQ(file_size(store()), size);
  EXPECT_TRUE(e_->store->columns.census_pending.load());
}

TEST_F(Census, WithoutInterferenceTheRecordIsWrittenAndTheFlagCleared) {
  const uint64_t size = file_size(store());
  auto r = column::column_sentinel_census(*e_);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), (column::CensusAnswer{1, 0}));
  // The record is one 64-byte line added to the end of the store.
  EXPECT_EQ(file_size(store()), size + 64);
  EXPECT_FALSE(e_->store->columns.census_pending.load());
  // The janitor's step with nothing pending does nothing.
  column::janitor_census_step(*e_);
  EXPECT_EQ(file_size(store()), size + 64);
}

}  // namespace
