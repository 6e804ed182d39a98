// The shard open over crafted logs: where the written data ends, the
// single-writer lock, the index maps, the grid marker, the partition of a
// grid store and the lock-free switch.
#include "orvane_engine/src/opening/open.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/superblock.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using orvane_engine::testing::LogBuilder;
using orvane_engine::testing::TempLog;

// Forwards to shard_open_body with its second argument and the lock wait held fixed, so that a
// test varies only the partition and the grid flag. Left at their defaults, these ask for no
// partition and an ordinary log.
opening::EngineResult open_plain(const TempLog& log, std::optional<opening::Partition> partition = std::nullopt,
                               bool grid = false) {
  return opening::shard_open_body(log.path(), true, partition, grid, lifecycle::LockWait{});
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null value unsets the variable, so a case can run as if it had never been set, whatever the
  // environment of the test run holds. The name is kept as a pointer and used again by the
  // destructor, so it must outlive the object; a string literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Leaves the variable unset, also when it held a value before the object was made.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ShardOpen, AMissingLogIsCreatedAndOpensEmpty) {
  TempLog log;
  auto opened = open_plain(log);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  const store::ShardEngine& e = *opened.value();
  EXPECT_EQ(e.path, log.path());
  EXPECT_EQ(e.append_cursor.load(), 0u);
  EXPECT_EQ(e.durable_end.load(), 0u);
  EXPECT_FALSE(e.holds_grid_runs);
  EXPECT_TRUE(e.lock_free_append);
  // Without a partition the engine stands as the only shard: one shard, index 0.
  EXPECT_EQ(e.n_shards, 1u);
  EXPECT_EQ(e.shard_index, 0u);
  EXPECT_EQ(::access(log.path().c_str(), F_OK), 0);
}

TEST(ShardOpen, BothIndexMapsCarryTheirHeaderAndZeroData) {
  TempLog log;
  auto opened = open_plain(log);
  ASSERT_TRUE(opened.ok());
  // A braced list in a range-for needs one element type, hence the cast of the first pointer to
  // const.
  for (const store::IndexMap* m : {static_cast<const store::IndexMap*>(&opened.value()->store->locate.dense().map()), &opened.value()->store->dead.map()}) {
    ASSERT_TRUE(m->mapped());
    ASSERT_EQ(store::IndexMap::kBytes, 8192u);
    const uint8_t* p = m->header();
    EXPECT_EQ(std::memcmp(p, "XILEVROK", 8), 0) << "KORVELIX as a little-endian u64";
    EXPECT_EQ(p[8], 2);  // version 2
    // Starts after the 8 magic bytes and the version's byte at 8, so it covers the rest of the
    // header as well as the data. ASSERT stops at the first byte that differs instead of reporting
    // thousands.
    for (size_t i = 9; i < 8192; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
  }
  // Two different addresses: the checks above would also pass if both names led to one mapping.
  EXPECT_NE(opened.value()->store->locate.dense().map().header(), opened.value()->store->dead.map().header());
}

TEST(ShardOpen, TheCursorAndTheDurableEndAreSetWhereTheWrittenDataEnds) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t end;
  };
  // Containers are 64 bytes, 64 to a page. In the second case page one ends at 4096 and two nodes
  // bring the data to 4224, where the zeros stop it; rounded up to a page that gives 8192, and
  // node 4 behind the zeros is not counted. In the third, zeros(64) fills the whole page from
  // 4096, so the end stays there although node 2 follows. In the fourth the file is 4224 bytes
  // long and only its one full page counts.
  const std::vector<Case> cases = {
      {"two padded pages", LogBuilder().node(1).node(2).pad_page().node(3).pad_page().bytes(), 8192},
      // The rest of the page the data ends in is padded: appends start on a page.
      {"a zero container mid-page", LogBuilder().node(1).pad_page().node(2).node(3).zeros(2).node(4).pad_page().bytes(),
       8192},
      {"a zero page before more data", LogBuilder().node(1).pad_page().zeros(64).node(2).pad_page().bytes(), 4096},
      {"a partial last page is not read", LogBuilder().node(1).pad_page().node(2).zeros(1).bytes(), 4096},
      {"zeros only", std::vector<uint8_t>(3 * 4096, 0), 0},
  };
  // The null pass unsets the variable and the other sets it to 1; both must give the same ends.
  for (const char* skip : {static_cast<const char*>(nullptr), "1"}) {
    // Without the rebuild the open still finds the end: the first append
    // must not land on written data.
    ScopedEnv env("KORVEL_SKIP_REBUILD", skip);
    for (const Case& c : cases) {
      TempLog log;
      log.write(c.bytes);
      auto opened = open_plain(log);
      ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().text();
      EXPECT_EQ(opened.value()->append_cursor.load(), c.end) << c.name << (skip ? " (skip rebuild)" : "");
      EXPECT_EQ(opened.value()->durable_end.load(), c.end) << c.name << (skip ? " (skip rebuild)" : "");
    }
  }
}

// An open over an image reads the tail past it once, and judges it as it
// reads: past a clean superblock's watermark the data ends at the first page
// no append writes; past a dirty one, zeros before written data (reservations
// a dead writer left unfinished) are sealed with pads and the data after
// them is replayed; without a superblock the first zeros end the data.
TEST(ShardOpen, AnImageOpenJudgesTheTailAsItsReplayReadsIt) {
  // 64 records of 64 bytes fill exactly one page, so no padding is needed. nodes(65) holds ids 65
  // to 128 and so id 100; nodes(129) holds 129 to 192 and so id 150.
  const auto nodes = [](uint64_t first) {
    LogBuilder b;
    for (uint64_t id = first; id < first + 64; ++id) b.node(id);
    return b.bytes();
  };
  const std::vector<uint8_t> foreign(4096, 0xA7), zeros(4096, 0);
  const auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  enum class Sb { kNone, kClean, kDirty };
  struct Case {
    const char* what;
    Sb sb;
    std::vector<uint8_t> tail;  // past the imaged page [0, 4096)
    // The end is an offset in the whole log, with the imaged page counted in. For the clean case
    // with a foreign page, 4096 imaged plus 4096 of records gives 8192, and id 150 behind that
    // page stays unknown. For the dirty one the foreign page counts too: 12288.
    uint64_t end;
    std::vector<uint64_t> found, absent;
  };
  const Case cases[] = {
      {"clean: a foreign page ends the data", Sb::kClean, cat({nodes(65), foreign, nodes(129)}), 8192, {1, 100},
       {150}},
      {"clean: records up to zeros", Sb::kClean, cat({nodes(65), zeros}), 8192, {100}, {150}},
      {"dirty: a foreign page bounds nothing", Sb::kDirty, cat({nodes(65), foreign}), 12288, {100}, {}},
      {"dirty: a gap before data is sealed and passed", Sb::kDirty, cat({zeros, nodes(65), nodes(129)}), 16384,
       {1, 100, 150}, {}},
      {"dirty: zeros after the data are no gap", Sb::kDirty, cat({nodes(65), zeros, zeros}), 8192, {100}, {}},
      {"no superblock: the first zeros end the data", Sb::kNone, cat({zeros, nodes(65)}), 4096, {1}, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempLog log;
    const std::vector<uint8_t> imaged = nodes(1);
    log.write(imaged);
    {
      auto first = open_plain(log);
      ASSERT_TRUE(first.ok()) << first.error().text();
      ASSERT_EQ(first.value()->store->image_end.load(), imaged.size());
      // The engine is dropped before the log is rewritten, which leaves the image of the first
      // page on disk and frees the lock for the next open.
      lifecycle::shard_engine_drop(std::move(first.value()));
    }
    // The first page is written back byte for byte, so the image still agrees with the log and
    // only the tail is new.
    log.write(cat({imaged, c.tail}));
    ::unlink((log.path() + ".sb").c_str());
    if (c.sb != Sb::kNone) {
      store::Superblock sb;
      // The superblock describes the imaged page alone: 4096 bytes, 64 records, highest id 64. The
      // tail lies wholly past its watermark.
      sb.durable_watermark = imaged.size();
      sb.record_count = 64;
      sb.highest_id = 64;
      sb.dirty = c.sb == Sb::kDirty ? 1 : 0;
      ASSERT_TRUE(store::superblock_write(log.path(), sb).ok());
    }
    auto opened = open_plain(log);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    const store::ShardEngine& e = *opened.value();
    EXPECT_TRUE(e.store->live.image_backed.load());
    EXPECT_EQ(e.durable_end.load(), c.end);
    EXPECT_EQ(e.append_cursor.load(), c.end);
    const store::ResolveContext ctx = store::engine_resolve_context(*opened.value());
    for (const uint64_t id : c.found) EXPECT_TRUE(store::shard_resolve_ids(ctx, id).found) << "id " << id;
    for (const uint64_t id : c.absent) EXPECT_FALSE(store::shard_resolve_ids(ctx, id).found) << "id " << id;
    lifecycle::shard_engine_drop(std::move(opened.value()));
    std::ifstream in(log.path(), std::ios::binary);
    const std::vector<uint8_t> after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(after.size(), 8192u);
    // Only the case with zeros ahead of its records is dirty and ends at 16384: the imaged page,
    // the gap and two pages of nodes.
    const bool gap = c.sb == Sb::kDirty && c.end == 16384;
    for (size_t at = 4096; at < 8192; at += 64) {
      // A pad: kind 0, generation 0, u16 1, zeros elsewhere.
      const bool pad = after[at] == 0 && after[at + 6] == 1 &&
                       std::all_of(after.begin() + at + 8, after.begin() + at + 64, [](uint8_t x) { return x == 0; });
      // Checked in both directions: the gap must be pads throughout, and no other case may have a
      // pad in this page, not even the one without a superblock, whose zeros stay zeros.
      ASSERT_EQ(pad, gap) << "offset " << at;
    }
  }
}

// OFD locks belong to the open file description and not to the process, so two opens within this
// one test process do conflict.
TEST(ShardOpen, ASecondOpenOfAnOpenLogIsRefusedAndTheFirstKeepsItsLock) {
  TempLog log;
  auto first = open_plain(log);
  ASSERT_TRUE(first.ok());
  auto second = open_plain(log);
  ASSERT_FALSE(second.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(second.error().text().rfind("shard log already locked for WRITE (single-writer OFD F_WRLCK)", 0), 0u)
      << second.error().text();
  // The refused open has closed its own descriptor by now, and that must not release the first
  // engine's lock.
  EXPECT_FALSE(log.lockable());
  first.value().reset();
  EXPECT_TRUE(log.lockable());
  EXPECT_TRUE(open_plain(log).ok());
}

TEST(ShardOpen, ALogThatRefusesODirectNamesThePathAndTheOsError) {
  // The parent directory does not exist, so the open fails with ENOENT, the os error 2 at the end
  // of the message.
  const std::string path = "/tmp/no_such_dir_for_shard_open/x.log";
  auto refused = opening::shard_open_body(path, true, std::nullopt, false, lifecycle::LockWait{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "acking (writable) node requires O_DIRECT for durability (the append path does no fsync); the filesystem "
            "rejected O_DIRECT on " +
                path + ": No such file or directory (os error 2)");
}

TEST(ShardOpen, AGridOpenStampsABlankLogAndAPlainOpenKnowsTheGridStore) {
  TempLog log;
  {
    auto grid = open_plain(log, std::nullopt, /*grid=*/true);
    ASSERT_TRUE(grid.ok()) << grid.error().text();
    EXPECT_TRUE(grid.value()->holds_grid_runs);
    // The marker takes up the whole first page, so the data of a freshly stamped store ends at
    // 4096.
    EXPECT_EQ(grid.value()->durable_end.load(), 4096u);
  }
  EXPECT_EQ(log.read(), LogBuilder().grid_marker().bytes());
  // The grid flag is false here: the engine learns what the store holds from the marker in the
  // log.
  auto plain = open_plain(log);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain.value()->holds_grid_runs);
}

TEST(ShardOpen, AGridStoreEndsAfterItsLastWrittenPageEvenPastZeroContainers) {
  // Grid runs may hold all-zero containers: they do not end the log.
  TempLog log;
  // After the marker's page come 1 + 70 + 1 containers, 4608 bytes, padded to two pages: the end
  // is at three pages. Both pages hold a node, at the first container and at the 72nd, so neither
  // is all zeros. The zero page behind them does not count.
  log.write(LogBuilder().grid_marker().node(7).zeros(70).node(8).pad_page().zeros(64).bytes());
  auto opened = open_plain(log);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened.value()->holds_grid_runs);
  EXPECT_EQ(opened.value()->durable_end.load(), 3 * 4096u);
}

// Past a grid store's last written page lies a torn write (here half a page
// of 0xFF): the open punches it out and the file keeps its size.
TEST(ShardOpen, AGridStoresTornTailIsPunchedOutAndTheSizeKept) {
  TempLog log;
  std::vector<uint8_t> bytes = LogBuilder().grid_marker().node(7).pad_page().node(8).bytes();
  bytes.resize(2 * 4096, 0);
  const std::vector<uint8_t> data = bytes;
  bytes.insert(bytes.end(), 2048, 0xFF);
  log.write(bytes);
  {
    auto opened = open_plain(log);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened.value()->durable_end.load(), 2 * 4096u);
  }
  std::vector<uint8_t> want = data;
  // A punched hole reads as zeros and leaves the file's length alone, so the expected bytes are
  // the two data pages and 2048 zeros.
  want.resize(bytes.size(), 0);
  EXPECT_EQ(log.read(), want);
}

TEST(ShardOpen, RefusedOpensLeaveNoLockBehind) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<opening::Partition> partition;
    bool grid;
    const char* text_start;
  };
  const std::vector<Case> cases = {
      {"grid open of an ordinary log", LogBuilder().node(1).pad_page().bytes(), std::nullopt, true,
       "grid_log_unmarked: "},
      {"grid store opened as two shards", LogBuilder().grid_marker().bytes(), opening::Partition{2, 1}, false,
       "grid_log_partitioned: "},
  };
  for (const Case& c : cases) {
    TempLog log;
    log.write(c.bytes);
    auto refused = open_plain(log, c.partition, c.grid);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().text().rfind(c.text_start + log.path(), 0), 0u) << refused.error().text();
    EXPECT_TRUE(log.lockable()) << c.name;
    // The bytes are unchanged, so a grid open stamps its marker on a blank log but not on one that
    // already holds records.
    EXPECT_EQ(log.read(), c.bytes) << c.name;
  }
  TempLog grid;
  grid.write(LogBuilder().grid_marker().bytes());
  auto partitioned = open_plain(grid, opening::Partition{2, 1});
  ASSERT_FALSE(partitioned.ok());
  EXPECT_EQ(partitioned.error().text(),
            "grid_log_partitioned: " + grid.path() + " holds grid runs; only the unpartitioned open may open it");
  // One shard with index 0 counts as unpartitioned, so a grid store accepts it.
  EXPECT_TRUE(open_plain(grid, opening::Partition{1, 0}).ok());
}

TEST(ShardOpen, AGivenPartitionIsKeptByAnImagelessOpen) {
  TempLog log;
  auto opened = open_plain(log, opening::Partition{4, 3});
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value()->n_shards, 4u);
  EXPECT_EQ(opened.value()->shard_index, 3u);
}

TEST(ShardOpen, LockFreeAppendsAreOffOnlyForFalseOrZero) {
  // The match is exact and case-sensitive: "false" switches the mode off, while "FALSE" and "no"
  // leave it on, as does an unset variable.
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, true}, {"false", false}, {"0", false}, {"FALSE", true}, {"1", true}, {"", true}, {"no", true}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("KORVEL_ONE_LOCKFREE", value);
    TempLog log;
    // This entry point takes the switch from the environment, so the variable has to be set before
    // the call.
    auto opened = opening::shard_open_with_env(log.path(), std::nullopt);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value()->lock_free_append, on) << (value ? value : "(unset)");
  }
}

}  // namespace
