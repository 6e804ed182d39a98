// The partition step on engines: what a legacy 1-of-1 image records for the
// janitor, a refused step that leaves no lock once its engine is dropped, an
// adopted partition served through the gate installed for it, and the
// placement-aware heal of an image without its vector image.
#include "orvane_engine/src/opening/partition_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/opening/checkpoint.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace io = orvane_engine::io;
using orvane_engine::testing::LogBuilder;
using orvane_engine::testing::TempLog;

// A log of ids 1..64 with an image built for `partition` by a checkpoint.
void imaged_log(const TempLog& log, opening::Partition partition) {
  LogBuilder b;
  for (uint64_t id = 1; id <= 64; ++id) b.node(id);
  log.write(b.bytes());
  auto opened = opening::shard_open_with_env(log.path(), partition);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_TRUE(opening::shard_checkpoint_body(*opened.value()).ok());
  lifecycle::shard_engine_drop(std::move(opened.value()));
}

TEST(PartitionStep, ALegacyImageKeepsOneShardAndAsksTheJanitorForTheRebuild) {
  TempLog log;
  imaged_log(log, opening::Partition{1, 0});
  for (bool writable : {true, false}) {
    auto opened = opening::shard_open_with_env(log.path(), opening::Partition{4, 1});
    ASSERT_TRUE(opened.ok());
    store::ShardEngine& e = *opened.value();
    e.writable = writable;
    ASSERT_TRUE(opening::partition_step(e, 4, 1).ok());
    EXPECT_EQ(e.n_shards, 1u);
    EXPECT_EQ(e.pending_partition_rebuild.requested.load(), writable);
    if (writable) {
      EXPECT_EQ(e.pending_partition_rebuild.n_shards, 4u);
      EXPECT_EQ(e.pending_partition_rebuild.shard_index, 1u);
    }
    lifecycle::shard_engine_drop(std::move(opened.value()));
  }
}

TEST(PartitionStep, AProvenImageOfAnotherShardIsRefusedAndTheDropFreesTheLock) {
  TempLog log;
  imaged_log(log, opening::Partition{4, 2});
  auto opened = opening::shard_open_with_env(log.path(), opening::Partition{4, 1});
  ASSERT_TRUE(opened.ok());
  auto step = opening::partition_step(*opened.value(), 4, 1);
  ASSERT_FALSE(step.ok());
  EXPECT_NE(step.error().text().find("its image is shard 2 of 4 (proven by its own slots), it was opened as shard 1 of 4"),
            std::string::npos)
      << step.error().text();
  lifecycle::shard_engine_drop(std::move(opened.value()));
  auto again = opening::shard_open_with_env(log.path(), opening::Partition{4, 2});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(opening::partition_step(*again.value(), 4, 2).ok());
  EXPECT_EQ(again.value()->shard_index, 2u);
  lifecycle::shard_engine_drop(std::move(again.value()));
}


// A partition image of ids 1..448 (every residue, seven whole pages) whose
// vector image is gone: the ids of other residues it would place here are
// in no image.
void image_without_vector(const TempLog& log) {
  LogBuilder b;
  for (uint64_t id = 1; id <= 448; ++id) b.node(id);
  log.write(b.bytes());
  auto opened = opening::shard_open_with_env(log.path(), opening::Partition{4, 1});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_TRUE(opening::shard_checkpoint_body(*opened.value()).ok());
  lifecycle::shard_engine_drop(std::move(opened.value()));
  ASSERT_EQ(::unlink((log.path() + ".varith").c_str()), 0);
}

struct HealedOpen {
  std::string err;
  bool vector_image = false;
  uint64_t foreign = 0;
  bool heal_due = false;
};

HealedOpen open_and_drop(const TempLog& log) {
  HealedOpen h;
  ::testing::internal::CaptureStderr();
  auto opened = opening::shard_open_with_env(log.path(), opening::Partition{4, 1});
  h.err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(opened.ok()) << opened.error().text();
  if (!opened.ok()) return h;
  store::ShardEngine& e = *opened.value();
  h.vector_image = e.store->live.has_vector_image.load();
  h.foreign = e.store->live.foreign_live_ids.load();
  h.heal_due = e.placement_heal_due.load();
  lifecycle::shard_engine_drop(std::move(opened.value()));
  return h;
}

namespace runtime = orvane_engine::runtime;

uint64_t heal_count(runtime::ImageHealExtra k) { return runtime::image_heal_extra[k].load(); }

TEST(PlacementHeal, AnOpenBuildsTheMissingVectorImageOnceAndTheNextOpenNeedsNoHeal) {
  TempLog log;
  image_without_vector(log);
  const uint64_t heals = heal_count(runtime::ImageHealExtra::kPlacementHeals);
  HealedOpen first = open_and_drop(log);
  EXPECT_NE(first.err.find("[arith] " + log.path() + ": PLACEMENT-AWARE IMAGE HEAL: both images built once over "
                           "the log (watermark "),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("the next open is instant\n"), std::string::npos) << first.err;
  EXPECT_TRUE(first.vector_image);
  EXPECT_FALSE(first.heal_due);
  EXPECT_EQ(heal_count(runtime::ImageHealExtra::kPlacementHeals), heals + 1);
  struct stat st{};
  EXPECT_EQ(::stat((log.path() + ".varith").c_str(), &st), 0);

  // Ids not of residue 1 and not placed here by id / 16 stay in the delta:
  // residues 0, 2, 3 of the blocks 16k..16k+15 with k mod 4 != 1, k > 0.
  uint64_t neither = 0;
  for (uint64_t id = 16; id <= 448; ++id) neither += id % 4 != 1 && (id / 16) % 4 != 1;
  EXPECT_NE(first.err.find("(" + std::to_string(neither) + " left in the delta that neither image holds)"),
            std::string::npos)
      << first.err;
  EXPECT_EQ(first.foreign, neither);

  HealedOpen second = open_and_drop(log);
  EXPECT_EQ(second.err.find("IMAGE HEAL"), std::string::npos) << second.err;
  EXPECT_TRUE(second.vector_image);
  EXPECT_EQ(second.foreign, neither);
}

TEST(PlacementHeal, AFailedBuildServesFromTheDeltaAndTheNextOpenHeals) {
  TempLog log;
  image_without_vector(log);
  // A directory where the vector image goes: the build's rename fails.
  const std::string vector_path = log.path() + ".varith";
  ASSERT_EQ(::mkdir(vector_path.c_str(), 0755), 0);
  const uint64_t failures = heal_count(runtime::ImageHealExtra::kPlacementHealsFailed);
  for (int round = 0; round < 2; ++round) {
    HealedOpen failed = open_and_drop(log);
    EXPECT_NE(failed.err.find("[arith] " + log.path() + ": PLACEMENT-AWARE IMAGE HEAL FAILED: "), std::string::npos)
        << failed.err;
    EXPECT_NE(failed.err.find("; this open serves every id from the delta it replayed (" +
                              std::to_string(failed.foreign) +
                              " held there), and the next writer open replays and heals again\n"),
              std::string::npos)
        << failed.err;
    EXPECT_FALSE(failed.vector_image);
    EXPECT_EQ(failed.foreign, 336u);  // every id of 1..448 not of residue 1
  }
  EXPECT_EQ(heal_count(runtime::ImageHealExtra::kPlacementHealsFailed), failures + 2);
  // The build left no scratch file beside the log.
  const std::filesystem::path logp(log.path());
  for (const auto& f : std::filesystem::directory_iterator(logp.parent_path())) {
    const std::string name = f.path().filename().string();
    EXPECT_FALSE(name.starts_with(logp.filename().string()) && name.ends_with(".run")) << name;
  }
  ASSERT_EQ(::rmdir(vector_path.c_str()), 0);
  HealedOpen healed = open_and_drop(log);
  EXPECT_NE(healed.err.find("PLACEMENT-AWARE IMAGE HEAL: both images built once"), std::string::npos) << healed.err;
  EXPECT_TRUE(healed.vector_image);
}

}  // namespace

// An image of shard 0 of 4 whose page 0 holds no slot (its own ids from
// 1000 up), with ids of other residues, some below 16 and some of blocks
// id / 16 that place them in shard 2's vector image: opened as shard 2 it
// is adopted as shard 2, and shard 0's vector image serves none of them.
std::vector<uint64_t> adopted_fixture(const TempLog& log) {
  std::vector<uint64_t> ids;
  for (uint64_t k = 0; k < 313; ++k) ids.push_back(1000 + 4 * k);  // five whole pages in all
  for (uint64_t id : {2001, 2003, 2006, 5, 7, 33, 35}) ids.push_back(id);
  LogBuilder b;
  for (uint64_t id : ids) b.node(id);
  log.write(b.bytes());
  auto opened = opening::shard_open_with_env(log.path(), opening::Partition{4, 0});
  EXPECT_TRUE(opened.ok()) << opened.error().text();
  if (!opened.ok()) return {};
  EXPECT_TRUE(opening::shard_checkpoint_body(*opened.value()).ok());
  lifecycle::shard_engine_drop(std::move(opened.value()));
  return ids;
}

void put_u64(const std::string& path, off_t at, uint64_t v) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, &v, sizeof v, at), static_cast<ssize_t>(sizeof v));
  ::close(fd);
}

TEST(PartitionedPart, TheAdoptedPartitionIsServedThroughAGateAndVectorImageJudgedForIt) {
  enum class Vector { kOfShard0, kMissing, kOfAnotherWatermark, kWriterRebuilds };
  for (Vector v : {Vector::kOfShard0, Vector::kMissing, Vector::kOfAnotherWatermark, Vector::kWriterRebuilds}) {
    SCOPED_TRACE(static_cast<int>(v));
    TempLog log;
    const std::vector<uint64_t> ids = adopted_fixture(log);
    ASSERT_FALSE(ids.empty());
    const std::string varith = log.path() + ".varith";
    ASSERT_TRUE(std::filesystem::exists(varith));
    if (v == Vector::kMissing) {
      ASSERT_EQ(::unlink(varith.c_str()), 0);
    }
    if (v == Vector::kOfAnotherWatermark) {
      // Shard 2's header, a watermark one page past the image's.
      put_u64(varith, 40, 2);
      uint64_t w = 0;
      const int fd = ::open(varith.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::pread(fd, &w, sizeof w, 24), static_cast<ssize_t>(sizeof w));
      ::close(fd);
      put_u64(varith, 24, w + 4096);
    }

    auto opened = opening::shard_open_with_env(log.path(), opening::Partition{4, 2});
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    store::ShardEngine& e = *opened.value();
    ASSERT_TRUE(e.shard_unproven);
    // Only a writer rewrites the image for the adopted partition; otherwise
    // the gate this open installs again is what serves.
    e.writable = v == Vector::kWriterRebuilds;
    io::DataFilesRef before = e.data_files.get();
    if (v == Vector::kOfShard0) {
      ASSERT_NE(before->second, nullptr);  // the image open installed it
    }
    ::testing::internal::CaptureStderr();
    auto step = opening::partition_step(e, 4, 2);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(step.ok()) << step.error().text();
    EXPECT_NE(err.find("its page 0 holds no slot to judge by, the caller names shard 2: ADOPTED shard 2"),
              std::string::npos)
        << err;
    EXPECT_EQ(e.shard_index, 2u);

    const io::DataFilesRef after = e.data_files.get();
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after.get(), before.get());
    EXPECT_NE(after->fd_direct, before->fd_direct);
    before.reset();
    const uint64_t image_end = e.store->image_end.load();
    const bool own_vector = orvane_engine::image::varith_header_check(log.path(), 4, 2, image_end).has_value();
    EXPECT_EQ(after->second != nullptr, own_vector);
    EXPECT_EQ(e.store->live.has_vector_image.load(), own_vector);
    if (v == Vector::kWriterRebuilds) {
      EXPECT_TRUE(own_vector);  // the writer's attach rewrote both images for shard 2
    } else {
      EXPECT_FALSE(own_vector);
      // Without a vector image every id not of residue 2 is replayed: the
      // 313 of shard 0 and 2001, 2003, 5, 7, 33, 35.
      EXPECT_NE(err.find("the partition became shard 2 of 4: replayed 319 placement-foreign ids below the "
                         "watermark " + std::to_string(image_end) + "\n"),
                std::string::npos)
          << err;
    }
    const store::ResolveContext ctx = store::engine_resolve_context(e);
    for (uint64_t id : ids) {
      const auto c = store::resolve_ids_for_read(ctx, id);
      ASSERT_TRUE(c.has_value()) << "id " << id;
      uint64_t got = 0;
      std::memcpy(&got, c->data() + 8, sizeof got);
      EXPECT_EQ(got, id);
    }
    lifecycle::shard_engine_drop(std::move(opened.value()));
  }
}
