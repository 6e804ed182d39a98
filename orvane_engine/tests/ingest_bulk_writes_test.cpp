// The bulk ingest's writes: windows in flight together and the image refresh
// held back lay the same log, byte for byte, and the same answers as windows
// written, waited for and folded one at a time; a full id set still lays
// every node once; a held refresh runs when the hold lets go.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/src/edge_id.hpp"
#include "orvane_engine/src/image/arith_file.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_bulk.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_passes.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/read/locate.hpp"
#include "orvane_engine/src/store/append_mirror.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/tombstone.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"
#include "orvane_engine/tests/log_fixture.hpp"

namespace orvane_engine::ingest {
namespace {

using orvane_engine::testing::open_engine;
using orvane_engine::testing::OwnedEngine;
using orvane_engine::testing::TempLog;

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "src dst" lines of ids below `range`, and every id the list names.
std::set<uint64_t> write_list(const std::string& path, uint64_t lines, uint64_t range, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::set<uint64_t> ids;
  std::ofstream out(path);
  for (uint64_t i = 0; i < lines; ++i) {
    const uint64_t s = rng() % range + 1;
    const uint64_t d = rng() % range + 1;
    out << s << ' ' << d << '\n';
    ids.insert(s);
    ids.insert(d);
  }
  return ids;
}

void put_le(uint8_t* at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> node_records(uint64_t first, uint64_t count, uint64_t step = 1) {
  std::vector<uint8_t> out(count * 64, 0);
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* c = out.data() + i * 64;
    c[0] = 0x10;
    put_le(c + 2, 1, 4);
    put_le(c + 6, 1, 2);
    put_le(c + 8, first + i * step, 8);
  }
  return out;
}

struct Shape {
  const char* name;
  BulkLimits limits;
};

// One list over a shard that already holds some of its ids and has some
// deleted, ingested with each shape: the first writes, waits for and folds
// every window alone with the refresh free, as the ingest did before.
TEST(IngestBulkWrites, WindowsInFlightLayTheLogAndAnswersOfWindowsOneAtATime) {
  TempLog list_dir;
  const std::string list = list_dir.path() + ".txt";
  const std::set<uint64_t> ids = write_list(list, 30000, 6000, 5);
  const std::vector<Shape> shapes = {
      {"one at a time", {0, kLaidIdsMax, 512, false}},
      {"in flight, held", {64ull << 20, kLaidIdsMax, 512, true}},
      // 40 ids fill the set in the first window: every later window asks the
      // shard, which must answer for the windows still in flight.
      {"in flight, set full", {96 * 1024, 40, 512, true}},
      {"in flight, set full at once", {64ull << 20, 1, 512, true}},
      // Batches of two windows or so, folded on the writer's folding thread
      // while the next ones are laid and written, some queued behind it.
      {"folded beside the writes", {48 * 1024, kLaidIdsMax, 512, true}},
      {"folded beside the writes, set full", {48 * 1024, 300, 512, true}},
  };
  std::vector<uint8_t> first_log;
  IngestCounts first{};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TempLog log;
    OwnedEngine e{open_engine(log, true)};
    ASSERT_TRUE(e.e);
    // Ids 1..999 held already; every third id of 2000..2999 held, then deleted.
    const std::vector<uint8_t> held = node_records(1, 999);
    ASSERT_TRUE(write::shard_append_body(*e.e, held.data(), held.size()).ok());
    const std::vector<uint8_t> doomed = node_records(2000, 334, 3);
    ASSERT_TRUE(write::shard_append_body(*e.e, doomed.data(), doomed.size()).ok());
    std::vector<uint64_t> dead;
    for (uint64_t id = 2000; id < 3000; id += 3) dead.push_back(id);
    ASSERT_TRUE(write::tombstone_append(*e.e, dead, false).ok());

    base::Result<IngestCounts> got = ingest_edgelist_bulk(*e.e, list, std::nullopt, shape.limits);
    ASSERT_TRUE(got.ok()) << got.error();
    // Every id named is present now, the deleted ones included.
    const std::vector<uint64_t> all(ids.begin(), ids.end());
    const read::LocateAnswer ans = read::locate_ids(*e.e, all);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(ans.statuses[i], 1) << all[i];
    const uint64_t new_ids = static_cast<uint64_t>(std::count_if(ids.begin(), ids.end(), [](uint64_t id) { return id >= 1000; }));
    EXPECT_EQ(got.value().nodes, new_ids);
    EXPECT_EQ(got.value().edges, 30000u);
    lifecycle::shard_engine_drop(std::move(e.e));
    const std::vector<uint8_t> bytes = file_bytes(log.path());
    if (first_log.empty()) {
      first_log = bytes;
      first = got.value();
      continue;
    }
    EXPECT_EQ(got.value().nodes, first.nodes);
    ASSERT_EQ(bytes.size(), first_log.size());
    EXPECT_TRUE(bytes == first_log);
  }
}

// On a fresh shard the ids the ingest has not written are answered absent
// without asking, and the log is byte for byte the one of asking every id.
// Some endpoints are the ids of edges of earlier windows: those are asked,
// and get what the shard answers for them.
TEST(IngestBulkWrites, IdsNoOneElseWroteAreAbsentWithoutAskingAndAnEdgesOwnIdIsAsked) {
  TempLog list_dir;
  const std::string list = list_dir.path() + ".txt";
  std::mt19937_64 rng(21);
  std::set<uint64_t> ids;
  std::set<uint64_t> edge_ids;
  std::vector<std::pair<uint64_t, uint64_t>> lines;
  for (uint64_t i = 0; i < 20000; ++i) {
    uint64_t s = rng() % 5000 + 1;
    uint64_t d = rng() % 5000 + 1;
    // Past the first windows, now and then an endpoint is an earlier edge's id.
    if (i > 4000 && i % 997 == 0) s = base::edge_id(lines[i / 3].first, lines[i / 3].second, 0);
    if (i > 4000 && i % 991 == 0) d = base::edge_id(lines[i / 5].first, lines[i / 5].second, 0);
    lines.push_back({s, d});
    edge_ids.insert(base::edge_id(s, d, 0));
  }
  {
    std::ofstream out(list);
    for (const auto& [s, d] : lines) {
      out << s << ' ' << d << '\n';
      ids.insert(s);
      ids.insert(d);
    }
  }
  uint64_t edge_named = 0;
  for (uint64_t id : ids) edge_named += edge_ids.count(id);
  ASSERT_GT(edge_named, 30u) << "the list names no edge's id";
  // Each window folded before the next asks, so the shard answers for every
  // earlier edge whichever way an id is answered.
  std::vector<std::vector<uint8_t>> logs;
  std::vector<uint64_t> nodes;
  for (const bool unasked : {false, true}) {
    SCOPED_TRACE(unasked);
    TempLog log;
    OwnedEngine e{open_engine(log, true)};
    ASSERT_TRUE(e.e);
    base::Result<IngestCounts> got =
        ingest_edgelist_bulk(*e.e, list, std::nullopt, BulkLimits{0, kLaidIdsMax, 512, true, unasked});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value().edges, 20000u);
    nodes.push_back(got.value().nodes);
    const std::vector<uint64_t> all(ids.begin(), ids.end());
    const read::LocateAnswer ans = read::locate_ids(*e.e, all);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(ans.statuses[i], 1) << all[i];
    lifecycle::shard_engine_drop(std::move(e.e));
    logs.push_back(file_bytes(log.path()));
  }
  EXPECT_EQ(nodes[0], nodes[1]);
  ASSERT_EQ(logs[0].size(), logs[1].size());
  EXPECT_TRUE(logs[0] == logs[1]);
}

// Kept in the append mirror once durable, the ingest's windows are what the
// held refresh folds: the mirror holds the whole log when the hold lets go
// and nothing below the new image after it, and the log, the image and the
// answers are those of the ingest that keeps nothing, whether the windows
// wait for durability together, one by one or folded beside the writes.
TEST(IngestBulkWrites, TheHeldRefreshFoldsTheWindowsFromTheMirrorAsFromTheLog) {
  TempLog list_dir;
  const std::string list = list_dir.path() + ".txt";
  const std::set<uint64_t> ids = write_list(list, 40000, 30000, 17);
  const std::vector<uint64_t> all(ids.begin(), ids.end());
  std::vector<uint8_t> first_log;
  std::vector<uint8_t> first_image;
  // Together, one by one, and in batches of a few folded on the writer's
  // folding thread, which are all folded and published when the ingest
  // answers.
  for (const uint64_t pending : {uint64_t{64} << 20, uint64_t{0}, uint64_t{48} << 10}) {
    for (const bool mirror : {false, true}) {
      SCOPED_TRACE(std::to_string(pending) + (mirror ? " mirrored" : " read back"));
      TempLog log;
      // One store identity for every run: the image carries it.
      {
        std::vector<uint8_t> id(64, 0);
        put_le(id.data(), image::file_magic("KORVELID"), 8);
        put_le(id.data() + 8, 0x5eed1d5eed1dull, 8);
        std::ofstream out(log.path() + ".id", std::ios::binary);
        out.write(reinterpret_cast<const char*>(id.data()), static_cast<std::streamsize>(id.size()));
      }
      OwnedEngine e{open_engine(log, true)};
      ASSERT_TRUE(e.e);
      store::ShardStore& st = *e.e->store;
      std::optional<store::RefreshHold> outer;
      outer.emplace(*e.e);
      base::Result<IngestCounts> got =
          ingest_edgelist_bulk(*e.e, list, std::nullopt, BulkLimits{pending, kLaidIdsMax, 512, true, true, mirror});
      ASSERT_TRUE(got.ok()) << got.error();
      const uint64_t durable = e.e->durable_end.load();
      ASSERT_GT(durable, 4u << 20);
      EXPECT_EQ(st.image.image_watermark.load(), 0u);
      EXPECT_EQ(st.mirror.held_bytes(), mirror ? durable : 0u);
      // The tail is short of the mark a let-go refreshes at: refresh it all.
      ASSERT_TRUE(outer->let_go());
      {
        std::optional<write::AppendEntry> entry = write::AppendEntry::enter(*e.e);
        ASSERT_TRUE(entry);
        store::ImageAdoptEnv env = store::engine_adopt_env(*e.e);
        ASSERT_TRUE(store::refresh_arith_image(env, true, false, nullptr, 0));
      }
      const uint64_t watermark = st.image.image_watermark.load();
      EXPECT_GE(watermark + 4096, durable);
      EXPECT_LE(st.mirror.held_bytes(), durable - std::min(durable, watermark / 4096 * 4096));
      const read::LocateAnswer ans = read::locate_ids(*e.e, all);
      for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(ans.statuses[i], 1) << all[i];
      lifecycle::shard_engine_drop(std::move(e.e));
      const std::vector<uint8_t> bytes = file_bytes(log.path());
      const std::vector<uint8_t> image = file_bytes(log.path() + ".arith");
      ASSERT_FALSE(image.empty());
      if (first_log.empty()) {
        first_log = bytes;
        first_image = image;
        continue;
      }
      ASSERT_EQ(bytes.size(), first_log.size());
      EXPECT_TRUE(bytes == first_log);
      ASSERT_EQ(image.size(), first_image.size());
      EXPECT_TRUE(image == first_image);
    }
  }
}

// The same list again: every node is there, so only edge windows go out.
TEST(IngestBulkWrites, ASecondIngestLaysNoNodeInEitherShape) {
  TempLog list_dir;
  const std::string list = list_dir.path() + ".txt";
  (void)write_list(list, 20000, 3000, 9);
  for (const BulkLimits& limits : {BulkLimits{0, kLaidIdsMax, 512, false}, BulkLimits{1 << 20, 1, 700, true}}) {
    TempLog log;
    OwnedEngine e{open_engine(log, true)};
    ASSERT_TRUE(e.e);
    base::Result<IngestCounts> a = ingest_edgelist_bulk(*e.e, list, std::nullopt, limits);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_GT(a.value().nodes, 2900u);
    base::Result<IngestCounts> b = ingest_edgelist_bulk(*e.e, list, std::nullopt, limits);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(b.value().nodes, 0u);
    EXPECT_EQ(b.value().edges, 20000u);
  }
}

// A serialised shard's writes are durable when they return: the ingest folds
// each window at once there and lays what the lock-free shard lays.
TEST(IngestBulkWrites, ASerialisedShardLaysTheSameLog) {
  TempLog list_dir;
  const std::string list = list_dir.path() + ".txt";
  (void)write_list(list, 12000, 4000, 13);
  std::vector<std::vector<uint8_t>> logs;
  for (bool lock_free : {true, false}) {
    TempLog log;
    OwnedEngine e{open_engine(log, lock_free)};
    ASSERT_TRUE(e.e);
    ASSERT_TRUE(ingest_edgelist_bulk(*e.e, list, std::nullopt, BulkLimits{1 << 20, 64, 600, true}).ok());
    lifecycle::shard_engine_drop(std::move(e.e));
    logs.push_back(file_bytes(log.path()));
  }
  EXPECT_TRUE(logs[0] == logs[1]);
}

// Held, a refresh that is only due does not run below the held mark; let go,
// the image is brought to the durable end on the spot.
TEST(IngestBulkWrites, AHeldRefreshWaitsForTheHeldMarkAndRunsWhenLetGo) {
  TempLog log;
  OwnedEngine e{open_engine(log, true)};
  ASSERT_TRUE(e.e);
  store::ShardStore& st = *e.e->store;
  std::optional<store::RefreshHold> hold;
  hold.emplace(*e.e);
  // 160 MiB of nodes, past the due and the waiting marks, short of the held
  // one: the appends past the waiting mark refresh nothing either.
  const uint64_t per = 131072;
  for (uint64_t k = 0; k < 20; ++k) {
    const std::vector<uint8_t> batch = node_records(1 + k * per, per);
    ASSERT_TRUE(write::shard_append_body(*e.e, batch.data(), batch.size()).ok());
  }
  const uint64_t durable = e.e->durable_end.load();
  ASSERT_GT(durable, store::kRefreshWait);
  {
    store::ImageAdoptEnv env = store::engine_adopt_env(*e.e);
    EXPECT_FALSE(store::refresh_arith_image(env, true, false, nullptr, store::kRefreshDue));
  }
  EXPECT_EQ(st.image.image_watermark.load(), 0u);
  // Two holds: the first to let go leaves the refresh to the other.
  std::optional<store::RefreshHold> second;
  second.emplace(*e.e);
  let_go_and_refresh(*hold, *e.e);
  EXPECT_EQ(st.image.image_watermark.load(), 0u);
  let_go_and_refresh(*second, *e.e);
  EXPECT_GE(st.image.image_watermark.load() + 4096, durable);
  EXPECT_EQ(st.image_end.load(), st.image.image_watermark.load());
  // Letting go again does nothing; the hold count is back to none.
  EXPECT_FALSE(hold->let_go());
  EXPECT_EQ(st.image.refresh_holds.load(), 0u);
  const std::vector<uint64_t> probe{1, per * 5, per * 20, per * 20 + 1};
  const read::LocateAnswer ans = read::locate_ids(*e.e, probe);
  EXPECT_EQ(ans.statuses, (std::vector<uint8_t>{1, 1, 1, 0}));
}

}  // namespace
}  // namespace orvane_engine::ingest
