// The store behind an open engine: appends acknowledged and resolvable, a
// checkpoint that never loses an append's dirty mark, and a scan rebuild that
// waits for the appends in flight.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/src/file_read.hpp"
#include "orvane_engine/src/image/arith_build.hpp"
#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/write/fold.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/opening/store_open.hpp"
#include "orvane_engine/src/opening/scan_rebuild.hpp"
#include "orvane_engine/src/opening/checkpoint.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/store/superblock.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"
#include "orvane_engine/tests/child_process.hpp"
#include "orvane_engine/src/image/arith_extend.hpp"

namespace {

using orvane_engine::testing::open_engine;

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using orvane_engine::testing::TempLog;

// A node record written byte by byte: kind 0x10, generation, id.
std::vector<uint8_t> record(uint64_t id, uint32_t gen) {
  std::vector<uint8_t> c(64, 0xAB);
  c[0] = 0x10;
  c[1] = 0;
  for (int i = 0; i < 4; ++i) c[2 + i] = static_cast<uint8_t>(gen >> (8 * i));
  c[6] = c[7] = 0;
  for (int i = 0; i < 8; ++i) c[8 + i] = static_cast<uint8_t>(id >> (8 * i));
  return c;
}

std::optional<uint64_t> resolve(store::ShardEngine& e, uint64_t id) {
  const store::Resolved r = store::shard_resolve_ids(store::engine_resolve_context(e), id);
  if (!r.found) return std::nullopt;
  return r.offset;
}

TEST(ShardStore, AppendsInBothModesArePageAlignedAndResolve) {
  for (bool lock_free : {true, false}) {
    TempLog log;
    auto e = open_engine(log, lock_free);
    const auto one = record(5, 1);
    auto a = orvane_engine::write::shard_append_body(*e, one.data(), one.size());
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a.value(), 0u);
    auto b = orvane_engine::write::shard_append_body(*e, one.data(), one.size());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b.value(), 4096u);
    EXPECT_EQ(e->durable_end.load(), 8192u);
    // Equal generations: the later offset wins.
    EXPECT_EQ(resolve(*e, 5), std::optional<uint64_t>(4096));
    lifecycle::shard_engine_drop(std::move(e));
  }
}

TEST(ShardStore, ACheckpointBesideARunningAppendLeavesTheSuperblockDirty) {
  TempLog log;
  auto e = open_engine(log);
  const auto one = record(9, 1);
  ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, one.data(), one.size()).ok());
  ASSERT_TRUE(e->store->superblock.marked());

  // An append that counts as active (it has marked, or is about to) while
  // the checkpoint writes its superblock.
  e->active_appenders.fetch_add(1);
  ASSERT_TRUE(opening::shard_checkpoint_body(*e).ok());
  auto sb = store::superblock_read(log.path());
  ASSERT_TRUE(sb.has_value());
  EXPECT_EQ(sb->dirty, 1u);
  EXPECT_TRUE(e->store->superblock.marked());
  e->active_appenders.fetch_sub(1);

  // Once nothing runs, the checkpoint writes it clean.
  ASSERT_TRUE(opening::shard_checkpoint_body(*e).ok());
  sb = store::superblock_read(log.path());
  ASSERT_TRUE(sb.has_value());
  EXPECT_EQ(sb->dirty, 0u);
  EXPECT_EQ(sb->durable_watermark, 4096u);
  EXPECT_FALSE(e->store->superblock.marked());
  lifecycle::shard_engine_drop(std::move(e));
}

TEST(ShardStore, TheScanRebuildWaitsForTheAppendsInFlight) {
  TempLog log;
  auto e = open_engine(log);
  std::atomic<bool> rebuilt{false};
  std::thread rebuild;
  {
    // Stands for an append between its reservation and its fold.
    std::shared_lock append(e->store->append_gate);
    rebuild = std::thread([&] {
      EXPECT_TRUE(opening::shard_scan_rebuild_body(*e).ok());
      rebuilt.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(rebuilt.load());
  }
  rebuild.join();
  EXPECT_TRUE(rebuilt.load());
  lifecycle::shard_engine_drop(std::move(e));
}

// Bytes past the durable end of a live engine (here a page of records
// written behind its back, as a refused append whose extent could not be
// sealed would leave) are not data to a rebuild of that engine: it stops at
// the durable end, and only the next open's replay reads the whole file.
TEST(ShardStore, ALiveRebuildReadsNoFurtherThanTheDurableEnd) {
  TempLog log;
  auto e = open_engine(log);
  const auto one = record(5, 1);
  ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, one.data(), one.size()).ok());
  ASSERT_EQ(e->durable_end.load(), 4096u);
  std::vector<uint8_t> page;
  for (uint64_t id = 100; id < 164; ++id) {
    const auto c = record(id, 1);
    page.insert(page.end(), c.begin(), c.end());
  }
  log.write_at(4096, page);

  auto counts = opening::shard_scan_rebuild_body(*e);
  ASSERT_TRUE(counts.ok()) << counts.error().text();
  EXPECT_EQ(counts.value().log_end, 4096u);
  EXPECT_EQ(counts.value().node_containers, 1u);
  EXPECT_EQ(e->durable_end.load(), 4096u);
  EXPECT_EQ(e->append_cursor.load(), 4096u);
  // Found at its log offset, or in its slot of the image the rebuild adopted.
  const std::optional<uint64_t> five = resolve(*e, 5);
  EXPECT_TRUE(five == std::optional<uint64_t>(0) || five == std::optional<uint64_t>(64 * 5 + 64)) << five.value_or(1);
  EXPECT_EQ(resolve(*e, 100), std::nullopt);
  lifecycle::shard_engine_drop(std::move(e));
}

// The same for a grid store, whose rebuild finds its end past zero
// containers: what lies past the durable end is not taken, and its torn tail
// is punched out from there.
TEST(ShardStore, AGridStoresLiveRebuildTakesNothingPastTheDurableEnd) {
  TempLog log;
  auto opened = opening::shard_open_body(log.path(), true, std::nullopt, /*grid=*/true, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto e = std::move(opened.value());
  ASSERT_EQ(e->durable_end.load(), 4096u);
  const std::vector<uint8_t> page = orvane_engine::testing::LogBuilder().node(7).pad_page().bytes();
  log.write_at(4096, page);

  auto counts = opening::shard_scan_rebuild_body(*e);
  ASSERT_TRUE(counts.ok()) << counts.error().text();
  EXPECT_EQ(counts.value().log_end, 4096u);
  EXPECT_EQ(e->durable_end.load(), 4096u);
  const std::vector<uint8_t> bytes = log.read();
  ASSERT_EQ(bytes.size(), 2 * 4096u);
  EXPECT_TRUE(std::all_of(bytes.begin() + 4096, bytes.end(), [](uint8_t b) { return b == 0; }));
  lifecycle::shard_engine_drop(std::move(e));
}

// A checkpoint with nothing new leaves the derived files as they were; one
// after the image went missing or was torn builds it again in full, and
// every id answers before and after a reopen.
TEST(ShardStore, ARepeatCheckpointChangesNothingAndALostImageIsBuiltAgain) {
  const auto bytes_of = [](const std::string& path) {
    auto r = base::read_file(path);
    return r.ok() ? r.value() : std::string("<missing>");
  };
  const auto batch_of = [](uint64_t first, uint64_t n) {
    std::vector<uint8_t> b;
    for (uint64_t id = first; id < first + n; ++id) {
      const auto c = record(id, 1);
      b.insert(b.end(), c.begin(), c.end());
    }
    return b;
  };
  for (const bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "torn image" : "missing image");
    TempLog log;
    auto e = open_engine(log);
    const auto first = batch_of(1, 500);
    ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, first.data(), first.size()).ok());
    ASSERT_TRUE(opening::shard_checkpoint_body(*e).ok());
    const std::vector<std::string> files = {log.path() + ".arith", log.path() + ".runs", log.path() + ".sb"};
    std::vector<std::string> before;
    for (const auto& f : files) {
      before.push_back(bytes_of(f));
      ASSERT_NE(before.back(), "<missing>") << f;
    }
    ASSERT_TRUE(opening::shard_checkpoint_body(*e).ok());
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(bytes_of(files[i]), before[i]) << files[i];

    if (torn) {
      ASSERT_EQ(::truncate(files[0].c_str(), 100), 0);
    } else {
      ASSERT_EQ(::unlink(files[0].c_str()), 0);
    }
    const auto second = batch_of(501, 500);
    ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, second.data(), second.size()).ok());
    ASSERT_TRUE(opening::shard_checkpoint_body(*e).ok());
    EXPECT_EQ(e->store->image_end.load(), e->durable_end.load());
    for (uint64_t id = 1; id <= 1000; ++id) ASSERT_TRUE(resolve(*e, id).has_value()) << "id " << id;
    lifecycle::shard_engine_drop(std::move(e));

    e = open_engine(log);
    EXPECT_EQ(e->store->image_end.load(), e->durable_end.load()) << "the rebuilt image is adopted at the open";
    for (uint64_t id = 1; id <= 1000; ++id) ASSERT_TRUE(resolve(*e, id).has_value()) << "id " << id;
    EXPECT_FALSE(resolve(*e, 1001).has_value());
    lifecycle::shard_engine_drop(std::move(e));
  }
}

TEST(ShardStore, ATombstonedIdStaysDeadAcrossACheckpointAndAReopen) {
  TempLog log;
  auto e = open_engine(log);
  auto batch = record(3, 1);
  std::vector<uint8_t> tomb(64, 0);
  tomb[0] = 0x01;
  tomb[2] = 2;
  tomb[8] = 3;
  batch.insert(batch.end(), tomb.begin(), tomb.end());
  ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, batch.data(), batch.size()).ok());
  EXPECT_EQ(resolve(*e, 3), std::nullopt);
  ASSERT_TRUE(opening::shard_checkpoint_body(*e).ok());
  EXPECT_EQ(resolve(*e, 3), std::nullopt);
  lifecycle::shard_engine_drop(std::move(e));
  e = open_engine(log);
  EXPECT_EQ(resolve(*e, 3), std::nullopt);
  lifecycle::shard_engine_drop(std::move(e));
}

// An open with an image counts the tail it replays past the image's
// watermark, and the time of the replay and of the image attach.
TEST(ShardStore, AnImageOpenCountsItsTailAndTheTimeOfItsReplayAndAttach) {
  using orvane_engine::runtime::OpenExtra;
  const auto& opens = orvane_engine::runtime::open_extra;
  TempLog log;
  auto e = open_engine(log);
  const auto page_of = [](uint64_t first) {
    std::vector<uint8_t> b;
    for (uint64_t id = first; id < first + 64; ++id) {
      const auto c = record(id, 1);
      b.insert(b.end(), c.begin(), c.end());
    }
    return b;
  };
  const auto first = page_of(1), second = page_of(65);
  ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, first.data(), first.size()).ok());
  ASSERT_TRUE(opening::shard_checkpoint_body(*e).ok());
  ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, second.data(), second.size()).ok());
  lifecycle::shard_engine_drop(std::move(e));
  const uint64_t replayed0 = opens.load(OpenExtra::kBytesReplayed);
  const uint64_t replay_ns0 = opens.load(OpenExtra::kTailReplayNs);
  const uint64_t attach_ns0 = opens.load(OpenExtra::kImageAttachNs);
  e = open_engine(log);
  EXPECT_EQ(opens.load(OpenExtra::kBytesReplayed) - replayed0, 4096u);
  EXPECT_GT(opens.load(OpenExtra::kTailReplayNs), replay_ns0);
  EXPECT_GT(opens.load(OpenExtra::kImageAttachNs), attach_ns0);
  // The open's refresh brings the image over the tail: its ids answer from
  // their image slots (64 bytes an id past the header).
  EXPECT_EQ(resolve(*e, 100), std::optional<uint64_t>(64 * 100 + 64));
  lifecycle::shard_engine_drop(std::move(e));
}

TEST(ShardStore, AnOpenThatSkipsTheRebuildAppendsPastTheLogAndTheNextOpenFindsEveryId) {
  TempLog log;
  log.write(orvane_engine::testing::LogBuilder().node(1).node(2).pad_page().node(3).pad_page().bytes());
  {
    ::setenv("KORVEL_SKIP_REBUILD", "1", 1);
    auto e = open_engine(log);
    ::unsetenv("KORVEL_SKIP_REBUILD");
    ASSERT_TRUE(e->store->live.image_backed.load());
    const auto one = record(4, 1);
    auto at = orvane_engine::write::shard_append_body(*e, one.data(), one.size());
    ASSERT_TRUE(at.ok()) << at.error();
    EXPECT_EQ(at.value(), 8192u);
    EXPECT_EQ(resolve(*e, 4), std::optional<uint64_t>(8192));
    lifecycle::shard_engine_drop(std::move(e));
  }
  auto e = open_engine(log);
  EXPECT_EQ(resolve(*e, 1), std::optional<uint64_t>(0));
  EXPECT_EQ(resolve(*e, 3), std::optional<uint64_t>(4096));
  EXPECT_EQ(resolve(*e, 4), std::optional<uint64_t>(8192));
  lifecycle::shard_engine_drop(std::move(e));
}

// An open with an image and a tail past it answers every id as the log says:
// rewrites of imaged ids (higher, equal and lower generations), tombstones,
// new ids and an id far past the dense range, written twice. Unpartitioned,
// the refresh that open runs folds the whole tail into the image and no live
// entry is kept; partitioned, the tail's foreign ids stay in the live index.
TEST(ShardStore, AnOpenWithAnImageAndATailAnswersEveryIdAsTheLogSays) {
  struct Winner {
    uint32_t gen;
    uint8_t fill;  // 0: a tombstone
  };
  for (const std::optional<opening::Partition>& part :
       {std::optional<opening::Partition>{}, std::optional<opening::Partition>{opening::Partition{2, 0}}}) {
    SCOPED_TRACE(part ? "partitioned" : "unpartitioned");
    TempLog log;
    orvane_engine::testing::LogBuilder b;
    std::map<uint64_t, Winner> want;
    uint8_t next_fill = 1;
    const auto put = [&](uint64_t id, uint32_t gen, bool tombstone) {
      const uint8_t fill = tombstone ? 0 : next_fill;
      next_fill = static_cast<uint8_t>(next_fill % 250 + 1);
      if (tombstone) {
        b.container(0x01, 0, gen, 0, id, 0);
      } else {
        b.container(0x10, 0, gen, 0, id, fill);
      }
      auto it = want.find(id);
      if (it == want.end() || gen >= it->second.gen) want[id] = {gen, fill};
    };
    // Below the image a partition's log holds only its own ids.
    for (uint64_t id = 1; id <= 700; ++id) {
      if (!part || id % 2 == 0) put(id, 1, false);
    }
    b.pad_page();
    const std::vector<uint8_t> imaged = b.bytes();
    log.write(imaged);
    {
      auto opened = opening::shard_open_body(log.path(), true, part, false, lifecycle::LockWait{});
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      EXPECT_EQ(opened.value()->store->image_end.load(), imaged.size());
      lifecycle::shard_engine_drop(std::move(opened.value()));
    }
    for (uint64_t id = 1; id <= 100; ++id) put(id, 2, false);        // higher generation
    for (uint64_t id = 101; id <= 150; ++id) put(id, 1, false);      // equal: the later wins
    for (uint64_t id = 1; id <= 20; ++id) put(id, 1, false);         // lower: loses
    for (uint64_t id = 200; id <= 230; ++id) put(id, 2, true);       // tombstones
    for (uint64_t id = 701; id <= 1500; ++id) put(id, 1, false);     // new ids
    put(uint64_t{1} << 40, 3, false);
    put(uint64_t{1} << 40, 1, false);
    b.pad_page();
    log.write(b.bytes());

    auto opened = opening::shard_open_body(log.path(), true, part, false, lifecycle::LockWait{});
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    store::ShardEngine& e = *opened.value();
    EXPECT_EQ(e.durable_end.load(), b.bytes().size());
    const size_t kept = e.store->live.live_map()->entries.size();
    if (part) {
      EXPECT_GT(kept, 0u) << "the tail's foreign ids";
    } else {
      EXPECT_EQ(e.store->image_end.load(), b.bytes().size());
      EXPECT_EQ(kept, 0u);
    }
    const store::ResolveContext ctx = store::engine_resolve_context(e);
    for (const auto& [id, w] : want) {
      const auto c = store::resolve_ids_for_read(ctx, id);
      if (w.fill == 0) {
        EXPECT_FALSE(c.has_value()) << "id " << id << " was deleted";
        continue;
      }
      ASSERT_TRUE(c.has_value()) << "id " << id;
      EXPECT_EQ((*c)[2] | ((*c)[3] << 8), static_cast<int>(w.gen)) << "id " << id;
      EXPECT_EQ((*c)[20], w.fill) << "id " << id;
    }
    EXPECT_FALSE(store::resolve_ids_for_read(ctx, 1501).has_value());
    lifecycle::shard_engine_drop(std::move(opened.value()));
  }
}

// An armed fold takes every append in both modes, and a rewrite replaces
// the old version's figures (the fold finds it in the index before the
// rewrite reaches it).
TEST(ShardStore, AnArmedFoldFollowsEveryAppendAndRetractsTheVersionsItReplaces) {
  const auto fold_record = [](uint64_t id, uint32_t gen, int64_t value, uint64_t key) {
    std::vector<uint8_t> c(64, 0);
    c[0] = 0x10;
    for (int i = 0; i < 4; ++i) c[2 + i] = static_cast<uint8_t>(gen >> (8 * i));
    for (int i = 0; i < 8; ++i) {
      c[8 + i] = static_cast<uint8_t>(id >> (8 * i));
      c[24 + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
      c[40 + i] = static_cast<uint8_t>(key >> (8 * i));
    }
    return c;
  };
  const auto lane = [](const uint8_t* c, orvane_engine::store::FoldLanes& out) {
    out[0] = static_cast<int64_t>(orvane_engine::load_le64(c + 24));
  };
  for (bool lock_free : {true, false}) {
    SCOPED_TRACE(lock_free ? "lock-free" : "serialised");
    TempLog log;
    auto e = open_engine(log, lock_free);
    orvane_engine::store::FoldState& fold = e->store->fold;
    fold.fold_spec = orvane_engine::write::fold_spec_make("k", 40, 8, 1, lane, nullptr).value();
    fold.fold_armed.store(true);

    std::vector<uint8_t> batch;
    for (const auto& c : {fold_record(1, 1, 10, 1), fold_record(2, 1, 20, 2), fold_record(3, 1, 30, 2)}) {
      batch.insert(batch.end(), c.begin(), c.end());
    }
    ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, batch.data(), batch.size()).ok());
    const auto rewrite = fold_record(2, 2, 5, 1);
    ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, rewrite.data(), rewrite.size()).ok());

    const orvane_engine::store::FoldAcc& acc = fold.fold_acc;
    EXPECT_TRUE(acc.count == 3);
    EXPECT_TRUE(acc.sum[0] == 10 + 5 + 30);
    EXPECT_TRUE(acc.buckets.at(1).count == 2 && acc.buckets.at(1).sum == 15);
    EXPECT_TRUE(acc.buckets.at(2).count == 1 && acc.buckets.at(2).sum == 30);
    lifecycle::shard_engine_drop(std::move(e));
  }
}

TEST(ShardStore, TheImageNeverTakesBytesPastTheDurableEnd) {
  TempLog log;
  auto e = open_engine(log);
  const auto five = record(5, 1);
  ASSERT_TRUE(orvane_engine::write::shard_append_body(*e, five.data(), five.size()).ok());
  // A page an append has reserved and is still writing: on disk, but not
  // acknowledged.
  std::vector<uint8_t> page = record(6, 1);
  page.resize(4096, 0);
  log.write_at(4096, page);
  ASSERT_EQ(e->durable_end.load(), 4096u);
  ASSERT_TRUE(opening::shard_checkpoint_body(*e).ok());
  EXPECT_EQ(resolve(*e, 5), std::optional<uint64_t>(64 * 5 + 64));
  EXPECT_EQ(resolve(*e, 6), std::nullopt);
  lifecycle::shard_engine_drop(std::move(e));
}

TEST(ShardStore, TheRebuildStampsItsCountsIntoADisagreeingCommitRecord) {
  TempLog log;
  log.write(orvane_engine::testing::LogBuilder().node(1).node(2).node(3, 2).pad_page().bytes());
  auto e = open_engine(log);
  const std::string image = log.path() + ".arith";
  auto facts = orvane_engine::image::arith_header_check(image);
  ASSERT_TRUE(facts.has_value());
  const uint64_t n = facts->slot_count;
  auto commit = orvane_engine::image::arith_commit_read(image, n, 4096);
  ASSERT_TRUE(commit.ok() && commit.value().committed);
  EXPECT_EQ(commit.value().versioned, 3u);

  // Another writer's counts in the record.
  const uint64_t wrong = 99;
  const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &wrong, 8, static_cast<off_t>(64 * n + 64 + 16)), 8);
  ::close(fd);
  ASSERT_EQ(orvane_engine::image::arith_commit_read(image, n, 4096).value().versioned, 99u);

  ASSERT_TRUE(opening::shard_scan_rebuild_body(*e).ok());
  commit = orvane_engine::image::arith_commit_read(image, n, 4096);
  ASSERT_TRUE(commit.ok() && commit.value().committed);
  EXPECT_EQ(commit.value().versioned, 3u);
  EXPECT_EQ(commit.value().stub_kind, 0u);
  lifecycle::shard_engine_drop(std::move(e));
}

std::string file_bytes(const std::string& path) {
  base::Result<std::string> r = base::read_file(path);
  return r.ok() ? std::move(r.value()) : std::string();
}

// The image an image-less open leaves is the one the two-pass full build
// makes of the same log, whether the open's walk fed the build (ids in
// order) or the build had to read the log itself (an id written again).
TEST(ShardStore, AnImagelessOpenLeavesTheImageTheFullBuildMakes) {
  namespace image = orvane_engine::image;
  for (const bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "an id written again" : "ids in order");
    TempLog log;
    orvane_engine::testing::LogBuilder b;
    for (uint64_t id = 1; id <= 300; ++id) {
      b.node(id);
      if (id % 97 == 0) b.pad_page();
    }
    if (rewrite) b.node(7, 2);
    b.container(0x01, 1, 1, 0, 5);  // a tombstone
    b.pad_page();
    b.node(301).zeros(2);           // a page the image leaves to the live index
    log.write(b.bytes());
    const uint64_t image_end = b.size() / 4096 * 4096;

    auto e = open_engine(log);
    EXPECT_EQ(e->store->image_end.load(), image_end);
    EXPECT_TRUE(resolve(*e, 300).has_value());
    EXPECT_FALSE(resolve(*e, 5).has_value()) << "the tombstone holds";
    lifecycle::shard_engine_drop(std::move(e));
    const std::string opened = file_bytes(log.path() + ".arith");
    ASSERT_GE(opened.size(), 64u * 8 + 8);
    EXPECT_EQ(static_cast<uint8_t>(opened[64 * 8 + 2]), rewrite ? 2 : 1) << "slot 7 holds the newest generation";

    const std::string again = log.path() + ".again";
    const image::ArithOutput out{again + ".tmp", again, image::ImageKind::kArith};
    auto built = image::build_arith_node_store(log.path(), {&out, 1}, 1, 0, image_end, false, nullptr);
    ASSERT_TRUE(built.ok()) << built.error().text();
    EXPECT_TRUE(file_bytes(again) == opened);
    ::unlink(again.c_str());
  }
}

// Appends that carry the log tail past the refresh mark (but never past the
// mark at which a refresh waits) leave the refresh to the engine's refresher:
// no append thread extends the image, the image catches up all the same,
// and every id resolves to where it was appended, in both modes.
TEST(ShardStore, AnAppendPastTheRefreshMarkLeavesTheRefreshToTheRefresher) {
  using orvane_engine::runtime::LiveFoldExtra;
  const auto& folds = orvane_engine::runtime::live_fold_extra;
  constexpr uint64_t kBatch = 1 << 20;
  constexpr uint64_t kPerBatch = kBatch / 64;
  constexpr uint64_t kBatches = 66;
  for (bool lock_free : {true, false}) {
    TempLog log;
    auto e = open_engine(log, lock_free);
    const uint64_t on_append0 = folds.load(LiveFoldExtra::kOnAppendThread);
    const uint64_t on_other0 = folds.load(LiveFoldExtra::kOnOtherThread);
    std::vector<uint8_t> batch(kBatch);
    std::vector<uint64_t> starts;
    for (uint64_t b = 0; b < kBatches; ++b) {
      for (uint64_t i = 0; i < kPerBatch; ++i) {
        const auto c = record(1 + b * kPerBatch + i, 1);
        std::copy(c.begin(), c.end(), batch.begin() + 64 * i);
      }
      auto at = orvane_engine::write::shard_append_body(*e, batch.data(), batch.size());
      ASSERT_TRUE(at.ok()) << at.error();
      starts.push_back(at.value());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (e->store->image_end.load() < (64ull << 20) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(e->store->image_end.load(), 64ull << 20) << "lock_free " << lock_free;
    EXPECT_EQ(folds.load(LiveFoldExtra::kOnAppendThread), on_append0);
    EXPECT_GT(folds.load(LiveFoldExtra::kOnOtherThread), on_other0);
    // Below the image's end an id resolves to its image slot (64 bytes per
    // id after the header), or to its place in the log while its entry is
    // still in the ring or the live map; above it only to its place in the
    // log. The first batches lie well inside the image.
    const uint64_t image_end = e->store->image_end.load();
    for (uint64_t b = 0; b < kBatches; b += 5) {
      for (uint64_t i : {uint64_t{0}, kPerBatch / 2, kPerBatch - 1}) {
        const uint64_t id = 1 + b * kPerBatch + i;
        const uint64_t at = starts[b] + 64 * i;
        const std::optional<uint64_t> got = resolve(*e, id);
        const bool in_image = at < image_end && got == std::optional<uint64_t>(64 * id + 64);
        EXPECT_TRUE(got == std::optional<uint64_t>(at) || in_image)
            << "batch " << b << " container " << i << " lock_free " << lock_free << " resolved "
            << got.value_or(~uint64_t{0});
        if (b < 32) {
          EXPECT_TRUE(in_image) << "batch " << b << " container " << i << " lock_free " << lock_free;
        }
      }
    }
    lifecycle::shard_engine_drop(std::move(e));
  }
}

// A lock-free append publishes its entries and leaves their catch-up to the
// live applier: the ring drains without any further append or read, and the
// live map then holds every id where it was appended.
TEST(ShardStore, TheLiveApplierDrainsTheRingAnAppendLeftBehind) {
  TempLog log;
  auto e = open_engine(log);
  constexpr uint64_t kIds = 300;
  std::vector<uint8_t> batch;
  for (uint64_t id = 1; id <= kIds; ++id) {
    const auto c = record(id, 1);
    batch.insert(batch.end(), c.begin(), c.end());
  }
  auto at = orvane_engine::write::shard_append_body(*e, batch.data(), batch.size());
  ASSERT_TRUE(at.ok()) << at.error();
  store::RecentWriteRing* ring = e->store->live.ring();
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(ring->published(), kIds);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ring->applied() < ring->published() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ring->applied(), kIds);
  const store::LiveIdMapRef map = e->store->live.live_map();
  ASSERT_EQ(map->entries.size(), kIds);
  for (uint64_t id = 1; id <= kIds; ++id) {
    const store::LiveIdHit v = map->find(id);
    ASSERT_NE(v, nullptr) << id;
    EXPECT_EQ(v->offset, at.value() + 64 * (id - 1));
  }
  EXPECT_GE(e->live_applier.runs(), 1u);
  lifecycle::shard_engine_drop(std::move(e));
}

// A log of `first_mib` MiB of node records of ids from 1, imaged by a first
// open, then a tail of `tail_mib` MiB more written past the image with plain
// writes (as a writer killed before its close leaves it). Record of id i at
// offset 64 (i - 1), its payload byte (i * 7) mod 251.
void long_tail_store(const TempLog& log, uint64_t first_mib, uint64_t tail_mib) {
  const auto write_ids = [&](uint64_t from_mib, uint64_t mib) {
    const int fd = ::open(log.path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t m = from_mib; m < from_mib + mib; ++m) {
      for (uint64_t k = 0; k < buf.size() / 64; ++k) {
        const uint64_t id = 1 + (m << 14) + k;
        std::vector<uint8_t> c = record(id, 1);
        std::fill(c.begin() + 16, c.end(), static_cast<uint8_t>(id * 7 % 251));
        std::copy(c.begin(), c.end(), buf.begin() + 64 * k);
      }
      ASSERT_EQ(::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(m << 20)), static_cast<ssize_t>(buf.size()));
    }
    ::close(fd);
  };
  write_ids(0, first_mib);
  {
    auto e = open_engine(log);
    ASSERT_EQ(e->store->image_end.load(), first_mib << 20);
    lifecycle::shard_engine_drop(std::move(e));
  }
  write_ids(first_mib, tail_mib);
}

// Every id of a long_tail_store resolves where it lies (its log offset, or
// its image slot, 64 bytes an id past the header) and reads back its bytes.
void expect_long_tail_ids(store::ShardEngine& e, uint64_t mib) {
  const uint64_t ids = mib << 14;
  for (uint64_t id = 1; id <= ids; id += 4099) {
    const std::optional<uint64_t> at = resolve(e, id);
    ASSERT_TRUE(at == std::optional<uint64_t>(64 * (id - 1)) || at == std::optional<uint64_t>(64 * id + 64))
        << "id " << id << " resolved to " << at.value_or(~uint64_t{0});
  }
  EXPECT_FALSE(resolve(e, ids + 1).has_value());
}

// The open of a long tail past an image answers once the tail is indexed
// and leaves the image's refresh to the refresher: every id resolves from
// the first moment, and the image then reaches the log's end by itself.
TEST(ShardStore, AnOpenOfALongTailHandsItsRefreshToTheRefresher) {
  constexpr uint64_t kFirst = 4, kTail = 20;
  TempLog log;
  long_tail_store(log, kFirst, kTail);
  auto e = open_engine(log);
  EXPECT_EQ(e->durable_end.load(), (kFirst + kTail) << 20);
  expect_long_tail_ids(*e, kFirst + kTail);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (e->store->image_end.load() < e->durable_end.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(e->store->image_end.load(), e->durable_end.load());
  EXPECT_FALSE(e->store->open_refresh_owed.load());
  expect_long_tail_ids(*e, kFirst + kTail);
  EXPECT_EQ(resolve(*e, 5 << 14), std::optional<uint64_t>(64 * (5 << 14) + 64)) << "a tail id answers from the image";
  // Appends go on past the tail while and after the image catches up.
  const auto one = record(((kFirst + kTail) << 14) + 1, 1);
  auto at = orvane_engine::write::shard_append_body(*e, one.data(), one.size());
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(at.value(), (kFirst + kTail) << 20);
  lifecycle::shard_engine_drop(std::move(e));
}

// A process killed at any step of the refresh its open handed over leaves a
// store whose next open finds every container where the log has it.
const bool kOpenRefreshKillProbe =
    orvane_engine::testing::register_probe("store.open_refresh_kill", [](const std::string& arg) {
      static int kill_at;
      kill_at = std::stoi(arg.substr(0, arg.find(' ')));
      orvane_engine::image::extend_step_hook = [](orvane_engine::image::ExtendStep s) {
        if (static_cast<int>(s) == kill_at) ::raise(SIGKILL);
      };
      auto opened = opening::shard_open_body(arg.substr(arg.find(' ') + 1), true, std::nullopt, false);
      if (!opened.ok()) return "open: " + opened.error().text();
      lifecycle::shard_engine_drop(std::move(opened.value()));
      return std::string("closed");
    });

TEST(ShardStore, AKillDuringTheRefreshAnOpenHandedOverLosesNoContainer) {
  namespace image = orvane_engine::image;
  constexpr uint64_t kFirst = 2, kTail = 18;
  for (const image::ExtendStep step : {image::ExtendStep::kSlotsWritten, image::ExtendStep::kOldCommitZeroed,
                                    image::ExtendStep::kCommitWritten, image::ExtendStep::kHeaderWritten}) {
    SCOPED_TRACE("killed after step " + std::to_string(static_cast<int>(step)));
    TempLog log;
    long_tail_store(log, kFirst, kTail);
    const auto child = orvane_engine::testing::run_probe(
        "store.open_refresh_kill", {}, std::to_string(static_cast<int>(step)) + " " + log.path());
    // Killed at the step, or (a step this tail does not take) run through
    // to its close; the slots are written by every extension.
    EXPECT_TRUE(!child.exited || child.text == "closed") << child.text;
    if (step == image::ExtendStep::kSlotsWritten) {
      EXPECT_FALSE(child.exited) << child.text;
    }
    auto e = open_engine(log);
    EXPECT_EQ(e->durable_end.load(), (kFirst + kTail) << 20);
    expect_long_tail_ids(*e, kFirst + kTail);
    lifecycle::shard_engine_drop(std::move(e));
  }
}

// The slot of `id` in the image of a long_tail_store holds the record of
// `other` instead: the slot check refuses such an image.
void misplace_slot(const TempLog& log, uint64_t id, uint64_t other) {
  const std::vector<uint8_t> c = record(other, 1);
  const int fd = ::open((log.path() + ".arith").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, c.data(), c.size(), static_cast<off_t>(64 * id + 64)), 64);
  ::close(fd);
}

// The image of a long_tail_store loses its commit record (zeroed).
void zero_commit_record(const TempLog& log) {
  const int fd = ::open((log.path() + ".arith").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint64_t slots = 0;
  ASSERT_EQ(::pread(fd, &slots, 8, 16), 8);
  const std::vector<uint8_t> zeros(64, 0);
  ASSERT_EQ(::pwrite(fd, zeros.data(), 64, static_cast<off_t>(64 * (slots + 1))), 64);
  ::close(fd);
}

// The id the image's slot of `id` holds (0 when the slot is empty or unread).
uint64_t image_slot_id(const TempLog& log, uint64_t id) {
  uint8_t c[64] = {};
  const int fd = ::open((log.path() + ".arith").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const bool read = ::pread(fd, c, sizeof c, static_cast<off_t>(64 * id + 64)) == static_cast<ssize_t>(sizeof c);
  ::close(fd);
  uint64_t got = 0;
  if (read) std::memcpy(&got, c + 8, 8);
  return got;
}

// An image check that refuses the image (a slot or its commit record) makes
// the open build it again from the log, whether the check ran before the
// replay (a short tail) or beside the replay of a long one, which then read
// the tail in vain: every id resolves where the log has it and the rebuilt
// image holds each id in its own slot, under a commit record.
TEST(ShardStore, AnImageWhoseSlotsOrCommitRecordDisagreeIsRebuiltAlsoWhenTheTailWasReadBesideTheCheck) {
  struct Case {
    uint64_t tail_mib;
    uint64_t slot;  // the id whose slot holds another id; 0: the commit record is lost instead
  };
  // 16 MiB of slots are checked: the third case's slot lies in the last piece.
  for (const Case c : {Case{4, 5}, Case{18, 5}, Case{18, (15 << 14) + 77}, Case{4, 0}, Case{18, 0}}) {
    SCOPED_TRACE("tail " + std::to_string(c.tail_mib) + " MiB, slot of id " + std::to_string(c.slot));
    constexpr uint64_t kFirst = 16;
    TempLog log;
    long_tail_store(log, kFirst, c.tail_mib);
    if (c.slot != 0) {
      misplace_slot(log, c.slot, c.slot + 1);
    } else {
      zero_commit_record(log);
    }
    const auto committed = [&] {
      auto f = orvane_engine::image::arith_header_check(log.path() + ".arith");
      if (!f) return false;
      auto commit = orvane_engine::image::arith_commit_read(log.path() + ".arith", f->slot_count, f->watermark);
      return commit.ok() && commit.value().committed;
    };
    EXPECT_EQ(committed(), c.slot != 0);
    auto e = open_engine(log);
    EXPECT_EQ(e->durable_end.load(), (kFirst + c.tail_mib) << 20);
    EXPECT_FALSE(e->store->open_refresh_owed.load()) << "a rebuilt image is whole: no refresh is owed";
    expect_long_tail_ids(*e, kFirst + c.tail_mib);
    EXPECT_EQ(image_slot_id(log, c.slot + 5), c.slot + 5) << "the image was built again";
    EXPECT_EQ(image_slot_id(log, c.slot + 1), c.slot + 1);
    EXPECT_TRUE(committed());
    lifecycle::shard_engine_drop(std::move(e));
  }
}

// A process killed while its open read the tail beside the slot check (it
// has written nothing yet) leaves a store whose next open finds every
// container, whether the image's slots agree or not.
const bool kWalkedBesideKillProbe =
    orvane_engine::testing::register_probe("store.walked_beside_kill", [](const std::string& path) {
      opening::open_walked_beside_hook = [] { ::raise(SIGKILL); };
      auto opened = opening::shard_open_body(path, true, std::nullopt, false);
      if (!opened.ok()) return "open: " + opened.error().text();
      lifecycle::shard_engine_drop(std::move(opened.value()));
      return std::string("closed");
    });

TEST(ShardStore, AKillWhileTheTailIsReadBesideTheSlotCheckLosesNoContainer) {
  constexpr uint64_t kFirst = 2, kTail = 18;
  for (const bool misplaced : {false, true}) {
    SCOPED_TRACE(misplaced ? "slots that disagree" : "slots that agree");
    TempLog log;
    long_tail_store(log, kFirst, kTail);
    if (misplaced) misplace_slot(log, 9, 10);
    const auto child = orvane_engine::testing::run_probe("store.walked_beside_kill", {}, log.path());
    EXPECT_FALSE(child.exited) << child.text;
    auto e = open_engine(log);
    EXPECT_EQ(e->durable_end.load(), (kFirst + kTail) << 20);
    expect_long_tail_ids(*e, kFirst + kTail);
    EXPECT_EQ(image_slot_id(log, 9), 9u) << "a refused image is rebuilt by the next open";
    lifecycle::shard_engine_drop(std::move(e));
  }
}

}  // namespace
