// The append that reads its batch once: validated while it is copied into a
// write-ring slot, reserved only once it passed, and its live entries kept
// as one run when they form one.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/resolve.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/append_validate.hpp"
#include "orvane_engine/tests/engine_fixture.hpp"

namespace orvane_engine::write {
namespace {

using orvane_engine::testing::open_engine;
using orvane_engine::testing::TempLog;

void put_le(uint8_t* at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A node record written byte by byte: kind 0x10, generation, id; the other
// bytes carry the id so that a misplaced copy shows.
void put_record(uint8_t* c, uint64_t id, uint32_t gen) {
  for (int k = 0; k < 64; ++k) c[k] = static_cast<uint8_t>(id * 13 + k);
  c[0] = 0x10;
  c[1] = 0;
  put_le(c + 2, gen, 4);
  put_le(c + 6, 0, 2);
  put_le(c + 8, id, 8);
}

std::vector<uint8_t> records(uint64_t first, uint64_t count, uint32_t gen = 1) {
  std::vector<uint8_t> b(count * 64);
  for (uint64_t i = 0; i < count; ++i) put_record(b.data() + 64 * i, first + i, gen);
  return b;
}

// A pad as the format describes it: kind 0, generation 0, u16 1 at byte 6.
std::vector<uint8_t> hand_pad() {
  std::vector<uint8_t> p(64, 0);
  p[6] = 1;
  return p;
}

// The grid store marker: kind 0xE0, subtype 12, generation 0, the magic
// "KORVELGS" (read as a big-endian number) as its id.
void put_grid_marker(uint8_t* c) {
  std::memset(c, 0, 64);
  c[0] = 0xE0;
  c[1] = 12;
  uint64_t magic = 0;
  for (const char ch : std::string("KORVELGS")) magic = magic << 8 | static_cast<uint8_t>(ch);
  put_le(c + 8, magic, 8);
}

// A run of one cell line (ordinal 0, two cells, generation 1) and its
// header (dims 1, one line, dtype 1, form 1, generations 1, no locator).
void put_vector_run(uint8_t* line, uint64_t label) {
  std::memset(line, 0, 128);
  line[0] = 0x48;
  line[1] = 2;
  put_le(line + 2, 1, 4);
  put_le(line + 8, label, 8);
  uint8_t* h = line + 64;
  h[0] = 0x44;
  h[1] = 1;
  put_le(h + 2, 1, 4);
  put_le(h + 8, label, 8);
  put_le(h + 16, 1, 4);
  put_le(h + 20, 1, 4);
  put_le(h + 24, 1, 4);
  h[28] = 1;
}

TEST(AppendReadOnce, TheCopyLooksAtEveryContainerAsTheValidationFirstDoes) {
  struct Row {
    const char* what;
    uint64_t count;
    int64_t odd_at;  // -1: none
    int odd;         // 0 cell line, 1 RUN header, 2 grid marker, 3 a family-0xE kind that is not the marker
    bool plain;
  };
  const std::vector<Row> rows = {
      {"one record", 1, -1, 0, true},
      {"a page", 64, -1, 0, true},
      {"a whole piece", 16384, -1, 0, true},
      {"a cell line first", 100, 0, 0, false},
      {"a RUN header in the middle", 100, 50, 1, false},
      {"the grid marker last", 16384, 16383, 2, false},
      {"another family-0xE kind", 100, 7, 3, true},
  };
  const std::vector<uint8_t> pad = hand_pad();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> data = records(1, row.count);
    if (row.odd_at >= 0) {
      uint8_t* c = data.data() + 64 * row.odd_at;
      if (row.odd == 0) c[0] = 0x48;
      if (row.odd == 1) c[0] = 0x44;
      if (row.odd == 2) put_grid_marker(c);
      if (row.odd == 3) {
        put_grid_marker(c);
        c[1] = 13;
      }
    }
    const store::AppendBatch batch = store::AppendBatch::containers(data.data(), data.size(), 0);
    std::vector<uint8_t> slot(store::kWringSlotBytes + 64, 0xEE);
    uint8_t* dst = slot.data() + (64 - reinterpret_cast<uintptr_t>(slot.data()) % 64) % 64;
    EXPECT_EQ(fill_append_piece_validating(batch, store::PieceSpan{0, batch.rounded_length}, dst), row.plain);
    if (!row.plain) continue;
    EXPECT_EQ(std::memcmp(dst, data.data(), data.size()), 0);
    for (uint64_t at = data.size(); at < batch.rounded_length; at += 64) {
      ASSERT_EQ(std::memcmp(dst + at, pad.data(), 64), 0) << "slot " << at / 64;
    }
  }
}

TEST(AppendReadOnce, ACopyCutOverThePoolAnswersAndWritesAsTheOneThreadCopyDoes) {
  struct Row {
    const char* what;
    uint64_t count;
    uint64_t parts;
    int64_t odd_at;  // a grid marker here; -1: none
  };
  // 16384 containers in 8 parts: 2048 each.
  const std::vector<Row> rows = {
      {"a whole piece in 8", 16384, 8, -1},
      {"a whole piece in 2", 16384, 2, -1},
      {"uneven parts", 16384 - 3, 8, -1},
      {"fewer containers than parts", 5, 8, -1},
      {"refused in the first container of the second part", 16384, 8, 2048},
      {"refused in the last container of the last part", 16384, 8, 16383},
      {"refused in the last container of the first part", 16384, 8, 2047},
      {"refused in the first container", 16384, 4, 0},
  };
  const std::vector<uint8_t> pad = hand_pad();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> data = records(1, row.count);
    if (row.odd_at >= 0) put_grid_marker(data.data() + 64 * row.odd_at);
    const store::AppendBatch batch = store::AppendBatch::containers(data.data(), data.size(), 0);
    std::vector<uint8_t> slot(store::kWringSlotBytes + 64, 0xEE);
    uint8_t* dst = slot.data() + (64 - reinterpret_cast<uintptr_t>(slot.data()) % 64) % 64;
    const bool plain = fill_append_piece_validating_wide(batch, store::PieceSpan{0, batch.rounded_length}, dst, row.parts);
    EXPECT_EQ(plain, row.odd_at < 0);
    if (!plain) continue;
    EXPECT_EQ(std::memcmp(dst, data.data(), data.size()), 0);
    for (uint64_t at = data.size(); at < batch.rounded_length; at += 64) {
      ASSERT_EQ(std::memcmp(dst + at, pad.data(), 64), 0) << "slot " << at / 64;
    }
  }
}

std::optional<uint64_t> resolve(store::ShardEngine& e, uint64_t id) {
  const store::Resolved r = store::shard_resolve_ids(store::engine_resolve_context(e), id);
  if (!r.found) return std::nullopt;
  return r.offset;
}

uint64_t free_slots(store::ShardEngine& e) {
  const base::MutexGuard lock(e.store->write->log_write_lock);
  const store::WriteRing* r = e.store->write->write_ring.get();
  return r == nullptr ? 0 : r->free.size();
}

uint64_t ring_depth(store::ShardEngine& e) {
  const base::MutexGuard lock(e.store->write->log_write_lock);
  const store::WriteRing* r = e.store->write->write_ring.get();
  return r == nullptr ? 0 : r->qd;
}

std::vector<uint8_t> read_log(const TempLog& log, uint64_t at, uint64_t len) {
  std::vector<uint8_t> out(len, 0);
  const int fd = ::open(log.path().c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, out.data(), len, static_cast<off_t>(at)), static_cast<ssize_t>(len));
  ::close(fd);
  return out;
}

TEST(AppendReadOnce, AWholePieceCutOverThePoolLandsAsTheBatchAndARefusalInItsLastPartWritesNothing) {
  TempLog log;
  auto e = open_engine(log, true);
  ASSERT_TRUE(e);
  ASSERT_GT(validating_fill_parts(store::kAppendPiece), 1u);
  const std::vector<uint8_t> good = records(1, 16384);
  auto a = shard_append_body(*e, good.data(), good.size());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(read_log(log, 0, good.size()), good);
  // Every part but the last is plain: the refusal is found late, and the
  // parts already copied are never written.
  std::vector<uint8_t> bad = records(16385, 16384);
  put_grid_marker(bad.data() + 64 * 16380);
  auto refused = shard_append_body(*e, bad.data(), bad.size());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("grid_marker_refused: container 16380 "), std::string::npos) << refused.error();
  EXPECT_EQ(e->append_cursor.load(), store::kAppendPiece);
  EXPECT_EQ(e->durable_end.load(), store::kAppendPiece);
  EXPECT_EQ(free_slots(*e), ring_depth(*e));
  EXPECT_FALSE(resolve(*e, 16385).has_value());
  const std::vector<uint8_t> next = records(16385, 16384);
  auto b = shard_append_body(*e, next.data(), next.size());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.value(), store::kAppendPiece);
  EXPECT_EQ(read_log(log, store::kAppendPiece, next.size()), next);
  EXPECT_EQ(resolve(*e, 16385 + 16383), std::optional<uint64_t>(store::kAppendPiece + 16383 * 64));
  lifecycle::shard_engine_drop(std::move(e));
}

TEST(AppendReadOnce, ARefusedBatchLeavesTheSuperblockTheCursorAndTheRingAsTheyWere) {
  TempLog log;
  auto e = open_engine(log, true);
  ASSERT_TRUE(e);
  // The first append of the engine, refused: not even the superblock is
  // marked written.
  std::vector<uint8_t> bad = records(1, 16384);
  put_grid_marker(bad.data() + 64 * 16383);
  auto refused = shard_append_body(*e, bad.data(), bad.size());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("grid_marker_refused: container 16383 "), std::string::npos) << refused.error();
  EXPECT_FALSE(e->store->superblock.marked());
  EXPECT_EQ(e->append_cursor.load(), 0u);
  EXPECT_EQ(e->durable_end.load(), 0u);
  EXPECT_EQ(free_slots(*e), ring_depth(*e));
  EXPECT_FALSE(resolve(*e, 1).has_value());

  const std::vector<uint8_t> good = records(1, 100);
  auto a = shard_append_body(*e, good.data(), good.size());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.value(), 0u);
  EXPECT_TRUE(e->store->superblock.marked());
  EXPECT_EQ(read_log(log, 0, good.size()), good);

  // Refused after others: the cursor and the durable end stay, every slot
  // is free again, and the next batch lands where the refused one would have.
  refused = shard_append_body(*e, bad.data(), bad.size());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(e->append_cursor.load(), 8192u);
  EXPECT_EQ(e->durable_end.load(), 8192u);
  EXPECT_EQ(free_slots(*e), ring_depth(*e));
  EXPECT_EQ(resolve(*e, 1), std::optional<uint64_t>(0));
  auto b = shard_append_body(*e, good.data(), good.size());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b.value(), 8192u);
  EXPECT_EQ(resolve(*e, 100), std::optional<uint64_t>(8192 + 99 * 64));
  lifecycle::shard_engine_drop(std::move(e));
}

TEST(AppendReadOnce, ABatchWithAVectorRunTakesTheWholeValidationAndIsStamped) {
  TempLog log;
  auto e = open_engine(log, true);
  ASSERT_TRUE(e);
  std::vector<uint8_t> batch = records(1, 10);
  std::vector<uint8_t> run(128);
  put_vector_run(run.data(), 500);
  batch.insert(batch.end(), run.begin(), run.end());
  auto a = shard_append_body(*e, batch.data(), batch.size());
  ASSERT_TRUE(a.ok()) << a.error();
  // The header, written after its line at 640, names the line's offset.
  const std::vector<uint8_t> header = read_log(log, 11 * 64, 64);
  uint64_t locator = 0;
  for (int i = 0; i < 8; ++i) locator |= uint64_t{header[52 + i]} << (8 * i);
  EXPECT_EQ(locator, 10u * 64);
  EXPECT_TRUE(e->store->holds_vector_runs.load());
  // A torn run is refused by the whole validation, nothing written.
  std::vector<uint8_t> torn = records(20, 10);
  torn.insert(torn.end(), run.begin(), run.begin() + 64);
  auto t = shard_append_body(*e, torn.data(), torn.size());
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().find("RUN_TORN_AT_APPEND: container 10 (vector 500): a run without its header"),
            std::string::npos)
      << t.error();
  EXPECT_EQ(e->append_cursor.load(), 4096u);
  EXPECT_EQ(free_slots(*e), ring_depth(*e));
  lifecycle::shard_engine_drop(std::move(e));
}

// The entries of a batch as the fold takes them, written out container by
// container for records (kind 0x10) and plain tombstones (kind 0x01).
std::vector<store::LiveEntry> expected_entries(const std::vector<uint8_t>& b, uint64_t start) {
  std::vector<store::LiveEntry> out;
  for (uint64_t i = 0; i < b.size() / 64; ++i) {
    const uint8_t* c = b.data() + 64 * i;
    uint64_t id = 0;
    uint32_t gen = 0;
    for (int k = 0; k < 8; ++k) id |= uint64_t{c[8 + k]} << (8 * k);
    for (int k = 0; k < 4; ++k) gen |= uint32_t{c[2 + k]} << (8 * k);
    if (c[0] == 0x10) out.push_back({id, start + 64 * i, gen, 0});
    if (c[0] == 0x01) out.push_back({id, start + 64 * i, gen, 1});
  }
  return out;
}

TEST(AppendReadOnce, TheFoldKeepsOneRunWholeAndLaysOutAnyOther) {
  TempLog log;
  auto e = open_engine(log, true);
  ASSERT_TRUE(e);
  struct Row {
    const char* what;
    std::vector<uint8_t> batch;
    bool one_run;
  };
  std::vector<Row> rows;
  rows.push_back({"consecutive ids", records(7, 5000), true});
  rows.push_back({"one container", records(3, 1), true});
  {
    std::vector<uint8_t> b = records(1, 300);
    put_record(b.data() + 64 * 1, 9999, 1);
    rows.push_back({"an id out of step second", b, false});
  }
  {
    std::vector<uint8_t> b = records(1, 300);
    put_record(b.data() + 64 * 299, 301, 2);
    rows.push_back({"another generation last", b, false});
  }
  {
    std::vector<uint8_t> b = records(1, 300);
    b[64 * 150] = 0x01;  // a tombstone of id 151: other flags
    rows.push_back({"a tombstone in the middle", b, false});
  }
  {
    std::vector<uint8_t> b = records(1, 300);
    b[64 * 150] = 0xF0;  // ignored: the next entry is a container further on
    rows.push_back({"an ignored kind in the middle", b, false});
  }
  {
    std::vector<uint8_t> b = records(UINT64_MAX - 2, 5);  // the ids wrap to 0
    rows.push_back({"ids that wrap", b, false});
  }
  const uint64_t start = 1 << 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const LiveFold fold = live_fold_plan(*e, row.batch.data(), start, row.batch.size() / 64);
    EXPECT_EQ(fold.one_run, row.one_run);
    const std::vector<store::LiveEntry> want = expected_entries(row.batch, start);
    EXPECT_EQ(fold.entry_count(), want.size());
    std::vector<store::LiveEntry> room;
    const std::span<const store::LiveEntry> got = fold.list(room);
    EXPECT_EQ(std::vector<store::LiveEntry>(got.begin(), got.end()), want);
  }
  lifecycle::shard_engine_drop(std::move(e));
}

}  // namespace
}  // namespace orvane_engine::write
