// The shard engine record as built, its identity and its teardown.
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace belt = orvane_engine::belt;
namespace runtime = orvane_engine::runtime;
namespace io = orvane_engine::io;
using orvane_engine::store::ShardEngine;
using orvane_engine::io::TierStats;

// An empty temporary log that is unlinked at the end of the test. Declare it before its engines,
// so that they are destroyed first.
class LogFile {
 public:
  LogFile() {
    // A writable array, because mkstemp replaces the X's in place; path_ is taken from it
    // afterwards.
    char name[] = "/tmp/engine_test_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  ~LogFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Each call opens the file anew, so two engines of one log have separate descriptors. The engine
  // takes over the descriptor and its drop closes it.
  std::unique_ptr<ShardEngine> engine() const {
    return std::make_unique<ShardEngine>(path_, ::open(path_.c_str(), O_RDWR | O_CLOEXEC));
  }

 private:
  std::string path_;
};

// Any answer but EBADF counts as open. Ask right after the drop, before another open can reuse the
// number.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(ShardEngine, AFreshRecordHoldsItsBuildValues) {
  ::unsetenv("KORVEL_TIER_STATS");
  LogFile log;
  // The variable is cleared first: a value of 1 or true inherited from the shell would fail the
  // recording() check below.
  const auto e = log.engine();
  EXPECT_EQ(e->path, log.path());
  EXPECT_EQ(orvane_engine::store::engine_store_path(*e), log.path());
  EXPECT_GE(e->log_fd, 0);
  EXPECT_NE(e->id, 0u);
  EXPECT_EQ(e->durable_end.load(), 0u);
  EXPECT_EQ(e->image_generation.load(), 0u);
  EXPECT_EQ(e->checkpoint_generation.load(), 0u);
  EXPECT_EQ(e->data_files.get(), nullptr);
  EXPECT_FALSE(orvane_engine::store::engine_closed(*e));
  EXPECT_FALSE(e->tier.recording());
  // ASSERT stops at the first wrong slot instead of reporting one failure for each slot of the
  // table.
  for (const auto& slot : e->tier.table) ASSERT_EQ(slot.load(), TierStats::kEmptySlot);
  // The counters are unsigned, so one that is not zero shows up in the sum.
  EXPECT_EQ(e->tier.disk_reads.load() + e->tier.first_sightings.load() + e->tier.repeat_sightings.load() +
                e->tier.disk_pages.load() + e->tier.locate_lookups.load(),
            0u);
  EXPECT_EQ(e->belt_served.pages.load() + e->belt_served.bytes.load(), 0u);
}

TEST(ShardEngine, EveryEngineHasItsOwnIdentityAndBeltKey) {
  LogFile log;
  const auto a = log.engine();
  const auto b = log.engine();  // the same log: still another engine
  EXPECT_GT(b->id, a->id);
  // Ids need only grow, but the belt keys must be consecutive, so no other engine may be built
  // between a and b.
  EXPECT_EQ(b->belt_file_key, a->belt_file_key + 1);
  const io::ShardPages view = a->pages();
  EXPECT_EQ(view.engine_id, a->id);
  EXPECT_EQ(view.belt_file_key, a->belt_file_key);
  EXPECT_EQ(view.log_fd, a->log_fd);
  // Comparing addresses proves that the view refers to the engine's own state and is no snapshot.
  // A view must therefore not outlive its engine.
  EXPECT_EQ(&view.durable_end, &a->durable_end);
  EXPECT_EQ(&view.tier, &a->tier);
}

TEST(ShardEngine, TierStatisticsAreRecordedExactlyForOneOrTrue) {
  LogFile log;
  // The match is exact: another case, a leading space or another number leaves recording off.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}, {"2", false}, {"", false}, {" 1", false}};
  for (const auto& [value, on] : cases) {
    ::setenv("KORVEL_TIER_STATS", value, 1);
    // A new engine is built for every value, after the variable has been set.
    EXPECT_EQ(log.engine()->tier.recording(), on) << '"' << value << '"';
  }
  ::unsetenv("KORVEL_TIER_STATS");
}

TEST(ShardEngine, TheDropClosesTheLog) {
  LogFile log;
  auto e = log.engine();
  const int fd = e->log_fd;
  // Without this check, a descriptor that never opened would let the final check pass.
  ASSERT_TRUE(fd_open(fd));
  orvane_engine::lifecycle::shard_engine_drop(std::move(e));
  EXPECT_FALSE(fd_open(fd));
  orvane_engine::lifecycle::shard_engine_drop(nullptr);  // an empty drop is nothing
}

TEST(ShardEngine, AWalkCacheTellsEnginesApartByIdentity) {
  // Two engines of one log with page 0 on the belt under each one's key, each
  // with other bytes: one cache must answer each engine its own page.
  LogFile log;
  const auto a = log.engine();
  const auto b = log.engine();
  belt::Belt belt(1ull << 20, runtime::HashKey{7, 9});
  std::array<uint8_t, belt::kPageBytes> page_a{}, page_b{};
  page_a.fill(0xA1);
  page_b.fill(0xB2);
  // Both pages share kind and page number 0; only the file key keeps them apart.
  belt.admit(a->belt_file_key, belt::kKindLog, 0, belt::PageRef::new_single(page_a.data()), belt::kOriginDemand, 0,
             belt::kNoClass);
  belt.admit(b->belt_file_key, belt::kKindLog, 0, belt::PageRef::new_single(page_b.data()), belt::kOriginDemand, 0,
             belt::kNoClass);
  io::WalkPageCache cache;
  // The log file itself is empty, so the bytes returned below can come only from the two admitted
  // pages.
  cache.belt_only = true;
  auto from_a = io::belt_short_walk(cache, a->pages(&belt), 0);
  auto from_b = io::belt_short_walk(cache, b->pages(&belt), 0);
  ASSERT_TRUE(from_a.ok() && from_b.ok());
  // Two entries show that page 0 was cached once for each engine. A cache keyed by page number
  // alone would hold one and answer b with 0xA1.
  EXPECT_EQ(cache.pages.size(), 2u);
  EXPECT_EQ(from_a.value()[0], 0xA1);
  EXPECT_EQ(from_b.value()[0], 0xB2);
}

}  // namespace
