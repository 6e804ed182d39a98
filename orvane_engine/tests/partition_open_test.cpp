// The partition step on engines: what a legacy 1-of-1 image records for the
// janitor, and a refused step that leaves no lock once its engine is dropped.
#include "orvane_engine/src/opening/partition_open.hpp"

#include <gtest/gtest.h>

#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/opening/store_open.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace shard = orvane_engine::shard;
using orvane_engine::testing::LogBuilder;
using orvane_engine::testing::TempLog;

// A log of ids 1..64 with an image built for `partition` by a checkpoint.
void imaged_log(const TempLog& log, shard::Partition partition) {
  LogBuilder b;
  for (uint64_t id = 1; id <= 64; ++id) b.node(id);
  log.write(b.bytes());
  auto opened = shard::shard_open_with_env(log.path(), partition);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_TRUE(shard::shard_checkpoint_body(*opened.value()).ok());
  shard::shard_engine_drop(std::move(opened.value()));
}

TEST(PartitionStep, ALegacyImageKeepsOneShardAndAsksTheJanitorForTheRebuild) {
  TempLog log;
  imaged_log(log, shard::Partition{1, 0});
  for (bool writable : {true, false}) {
    auto opened = shard::shard_open_with_env(log.path(), shard::Partition{4, 1});
    ASSERT_TRUE(opened.ok());
    shard::ShardEngine& e = *opened.value();
    e.writable = writable;
    ASSERT_TRUE(shard::partition_step(e, 4, 1).ok());
    EXPECT_EQ(e.n_shards, 1u);
    EXPECT_EQ(e.pending_partition_rebuild.requested.load(), writable);
    if (writable) {
      EXPECT_EQ(e.pending_partition_rebuild.n_shards, 4u);
      EXPECT_EQ(e.pending_partition_rebuild.shard_index, 1u);
    }
    shard::shard_engine_drop(std::move(opened.value()));
  }
}

TEST(PartitionStep, AProvenImageOfAnotherShardIsRefusedAndTheDropFreesTheLock) {
  TempLog log;
  imaged_log(log, shard::Partition{4, 2});
  auto opened = shard::shard_open_with_env(log.path(), shard::Partition{4, 1});
  ASSERT_TRUE(opened.ok());
  auto step = shard::partition_step(*opened.value(), 4, 1);
  ASSERT_FALSE(step.ok());
  EXPECT_NE(step.error().text().find("its image is shard 2 of 4 (proven by its own slots), it was opened as shard 1 of 4"),
            std::string::npos)
      << step.error().text();
  shard::shard_engine_drop(std::move(opened.value()));
  auto again = shard::shard_open_with_env(log.path(), shard::Partition{4, 2});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(shard::partition_step(*again.value(), 4, 2).ok());
  EXPECT_EQ(again.value()->shard_index, 2u);
  shard::shard_engine_drop(std::move(again.value()));
}

}  // namespace
