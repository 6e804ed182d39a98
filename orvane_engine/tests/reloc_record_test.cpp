// reloc_record: which pairs are recorded, the bytes of the .reloc file as an
// independent reader sees them, and a partial record left by a short write,
// which the next record overwrites instead of shifting behind it; and what
// relocate_batch leaves on the belt and does for a janitor asked to stop.
#include "orvane_engine/src/store/reloc_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/image/arith_build.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/read/fetch_one.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/relocate.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/tests/shard_log_builder.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
using orvane_engine::testing::LogBuilder;
using orvane_engine::testing::TempLog;

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes little-endian without the engine's own code, from the top byte down: bytes 00 10
// followed by zeros give 0x10, then 0x1000, which is 4096. The caller makes sure that eight bytes
// are there.
uint64_t u64_at(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

TEST(RelocRecord, KeepsValidNewPairsOnceAndWritesTheHeaderFirst) {
  TempLog log;
  auto opened = opening::shard_open_body(log.path(), true, std::nullopt, false, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  store::ShardEngine& e = *opened.value();
  // Two pairs survive: {0, 4096} and {64, 8256}. The second pair repeats the first, {4096, 64}
  // points downwards, 1 is not a multiple of 64, and the last names old slot 64 again with another
  // target, where the first one named wins.
  const std::vector<store::RelocPair> pairs = {{0, 4096}, {0, 4096}, {4096, 64}, {1, 8192}, {64, 8256}, {64, 8320}};
  auto r = store::reloc_record(e, pairs);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), 2u);
  // Already marked: nothing new.
  auto again = store::reloc_record(e, std::vector<store::RelocPair>{{0, 4096}});
  ASSERT_TRUE(again.ok());
  // The marks outlast the call that set them, so a pair is also dropped when an earlier call
  // recorded it.
  EXPECT_EQ(again.value(), 0u);
  EXPECT_EQ(e.relocations_recorded.load(), 2u);

  const auto b = file_bytes(log.path() + ".reloc");
  // A header of 64 bytes and two records of 16, each the old offset followed by the new one.
  ASSERT_EQ(b.size(), 64u + 32u);
  EXPECT_EQ(std::memcmp(b.data(), "KRVLRELC", 8), 0);
  EXPECT_EQ(u64_at(b, 8), 1u);
  for (size_t i = 16; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(u64_at(b, 64), 0u);
  EXPECT_EQ(u64_at(b, 72), 4096u);
  EXPECT_EQ(u64_at(b, 80), 64u);
  EXPECT_EQ(u64_at(b, 88), 8256u);

  // The mask is asked by old offset. Slots 0 and 64 moved, while 128 was never named.
  const store::LiveSnapshotRef mask = e.store->live.snapshot();
  ASSERT_TRUE(mask);
  EXPECT_TRUE(mask->relocated(0));
  EXPECT_TRUE(mask->relocated(64));
  EXPECT_FALSE(mask->relocated(128));
  // `e` refers into the engine handed over here, so this has to stay the last step that concerns
  // it.
  lifecycle::shard_engine_drop(std::move(opened.value()));
}

TEST(RelocRecord, APartialRecordIsOverwrittenSoLaterRecordsStayAligned) {
  TempLog log;
  auto opened = opening::shard_open_body(log.path(), true, std::nullopt, false, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok());
  store::ShardEngine& e = *opened.value();
  ASSERT_TRUE(store::reloc_record(e, std::vector<store::RelocPair>{{0, 4096}}).ok());
  // A short write left 7 bytes of a record behind.
  {
    // The file is 80 bytes long at this point, header and one record, so the junk covers bytes 80
    // to 86.
    const int fd = ::open((log.path() + ".reloc").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const uint8_t junk[7] = {0xC0, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(::write(fd, junk, sizeof junk), 7);
    ::close(fd);
  }
  ASSERT_TRUE(store::reloc_record(e, std::vector<store::RelocPair>{{128, 8192}}).ok());
  const auto b = file_bytes(log.path() + ".reloc");
  // The new record starts at 80 and covers the junk. Appended behind it, it would have ended at
  // 103, and every later record would be read 7 bytes off.
  ASSERT_EQ(b.size(), 96u);
  EXPECT_EQ(u64_at(b, 80), 128u);
  EXPECT_EQ(u64_at(b, 88), 8192u);
  // The next record goes to the last whole record boundary, and never into the header. A length of
  // 111 holds 47 bytes past the header, two whole records, so the answer is 64 + 32 = 96. Lengths
  // 0 and 71 hold none and give 64.
  EXPECT_EQ(store::reloc_next_record_at(0), 64u);
  EXPECT_EQ(store::reloc_next_record_at(71), 64u);
  EXPECT_EQ(store::reloc_next_record_at(96), 96u);
  EXPECT_EQ(store::reloc_next_record_at(111), 96u);
  lifecycle::shard_engine_drop(std::move(opened.value()));
}

// Calls of many pairs after the first: the file holds the header and then
// every kept pair as {old, new} little-endian, in call order, byte for byte
// as a separate encoder writes them; dropped pairs leave no bytes.
TEST(RelocRecord, RecordsOfLaterCallsFollowTheFirstByteForByte) {
  TempLog log;
  auto opened = opening::shard_open_body(log.path(), true, std::nullopt, false, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  store::ShardEngine& e = *opened.value();
  std::vector<uint8_t> want(64, 0);
  std::memcpy(want.data(), "KRVLRELC", 8);
  want[8] = 1;
  const auto put = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) want.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  uint64_t recorded = 0;
  for (uint64_t call = 0; call < 4; ++call) {
    std::vector<store::RelocPair> pairs;
    // The four calls bring 1, 300, 600 and 900 pairs.
    const uint64_t n = call == 0 ? 1 : 300 * call;
    for (uint64_t k = 0; k < n; ++k) {
      // k stays below 4096, so no two calls share an old slot and no pair is dropped because of an
      // earlier call.
      const uint64_t from = (call * 4096 + k) * 64;
      // The remainder is taken before the multiplication by 64, so every target is a multiple of
      // 64 and lies at least 1 << 40 above its old slot, while the low bytes vary from pair to
      // pair.
      pairs.push_back({from, from + (uint64_t{1} << 40) + 0x0102030405060700ull % (k + 1) * 64});
    }
    if (call == 2) pairs[7].to = pairs[7].from;  // dropped: not below its new slot
    if (call == 3) pairs.push_back(pairs.front());  // dropped: named twice
    auto r = store::reloc_record(e, pairs);
    ASSERT_TRUE(r.ok()) << r.error().text();
    for (size_t k = 0; k < pairs.size(); ++k) {
      // The separate encoder skips just the two spoiled pairs: number 7 of call 2 and the repeated
      // one at the end of call 3.
      if ((call == 2 && k == 7) || (call == 3 && k + 1 == pairs.size())) continue;
      put(pairs[k].from);
      put(pairs[k].to);
      ++recorded;
    }
    // n was fixed before the repeated pair was added, so call 3 still answers 900, while call 2
    // answers 599. All four add up to 1800.
    EXPECT_EQ(r.value(), call == 0 ? uint64_t{1} : n - (call == 2 ? 1 : 0));
  }
  EXPECT_EQ(e.relocations_recorded.load(), recorded);
  EXPECT_EQ(file_bytes(log.path() + ".reloc"), want);
  lifecycle::shard_engine_drop(std::move(opened.value()));
}

// Five pages of 64 ids each (first ids 1, 101, ... 401), appended;
// answers the pages' offsets.
std::vector<uint64_t> five_pages(store::ShardEngine& e) {
  std::vector<uint64_t> at;
  for (uint64_t first : {1, 101, 201, 301, 401}) {
    // A fresh builder and its own append for each page. Ids take 64 bytes each in order, so id
    // first + k lies at the page's offset + 64 * k.
    LogBuilder b;
    for (uint64_t id = first; id < first + 64; ++id) b.node(id);
    auto r = orvane_engine::write::shard_append_body(e, b.bytes().data(), b.bytes().size());
    EXPECT_TRUE(r.ok());
    // A failed append still adds an entry, so the tests can index all five offsets.
    at.push_back(r.ok() ? r.value() : 0);
  }
  return at;
}

std::vector<uint64_t> page_ids(uint64_t first) {
  std::vector<uint64_t> ids;
  for (uint64_t id = first; id < first + 64; ++id) ids.push_back(id);
  return ids;
}

TEST(RelocateBatch, APageWhoseEverySlotMovedLeavesTheBeltAPartlyMovedOneStays) {
  TempLog log;
  auto opened = opening::shard_open_body(log.path(), true, std::nullopt, false, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  store::ShardEngine& e = *opened.value();
  const std::vector<uint64_t> at = five_pages(e);
  std::vector<uint64_t> ids = page_ids(1);
  // One id from each of the other four pages joins the 64 of the first.
  for (uint64_t id : {101, 201, 301, 401}) ids.push_back(id);
  const std::vector<orvane_engine::write::RelocateShard> batch{{&e, ids}};
  auto moved = orvane_engine::write::relocate_batch(batch);
  ASSERT_TRUE(moved.ok()) << moved.error();
  // 68 copies come from five pages and need two: 64 fill the first and 4 go to the second.
  EXPECT_EQ(moved.value().relocated, 68u);
  EXPECT_EQ(moved.value().pages_before, 5u);
  EXPECT_EQ(moved.value().pages_after, 2u);
  auto& belt = orvane_engine::belt::belt();
  // All 64 ids of this page moved, so nothing reads it any more and the belt need not hold it.
  EXPECT_FALSE(belt.lookup(e.belt_file_key, orvane_engine::belt::kKindLog, at[0]).present());
  EXPECT_TRUE(belt.lookup(e.belt_file_key, orvane_engine::belt::kKindLog, at[1]).present())
      << "the gather read it and 63 of its ids still live there";
  for (uint64_t id : ids) {
    const orvane_engine::read::FetchOneAnswer got = orvane_engine::read::fetch_one(e, id);
    ASSERT_EQ(got.outcome, orvane_engine::read::FetchOneAnswer::kFound) << id;
    // Byte 8 is the lowest byte of the id, so larger ids are compared modulo 256: 301 shows as 45.
    EXPECT_EQ(got.container[8], static_cast<uint8_t>(id)) << id;
  }
  lifecycle::shard_engine_drop(std::move(opened.value()));
}

// The estimate and the gather share one resolution of the distinct ids;
// the gathered copies still follow the request, each id at its first
// position, ids that resolve nowhere left out.
TEST(RelocateBatch, CopiesLandInTheOrderTheIdsWereFirstAskedFor) {
  TempLog log;
  auto opened = opening::shard_open_body(log.path(), true, std::nullopt, false, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  store::ShardEngine& e = *opened.value();
  const std::vector<uint64_t> at = five_pages(e);
  // Nine ids are asked for. The second 5 and the second 301 are dropped as repeats and 999999 is
  // not in the store, which leaves six.
  const std::vector<orvane_engine::write::RelocateShard> batch{{&e, {301, 5, 999999, 5, 201, 1, 301, 101, 7}}};
  const std::vector<uint64_t> order{301, 5, 201, 1, 101, 7};
  // The page of id 1 holds id 5 four slots further on and id 7 six slots further on. The other
  // four ids are the first of their pages.
  const std::vector<uint64_t> old_at{at[3], at[0] + 4 * 64, at[2], at[0], at[1], at[0] + 6 * 64};
  auto moved = orvane_engine::write::relocate_batch(batch);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved.value().relocated, order.size());
  // Ids 1, 5 and 7 share a page, so four pages are read. The page of 401 is not involved, and six
  // copies fit into one.
  EXPECT_EQ(moved.value().pages_before, 4u);
  EXPECT_EQ(moved.value().pages_after, 1u);
  const auto rec = file_bytes(log.path() + ".reloc");
  ASSERT_EQ(rec.size(), 64 + 16 * order.size());
  const auto bytes = file_bytes(log.path());
  // The first record follows the 64-byte header, so its new offset is at 72. The copies must lie
  // one after another from there, 64 bytes apart.
  const uint64_t packed = u64_at(rec, 72);
  for (size_t k = 0; k < order.size(); ++k) {
    EXPECT_EQ(u64_at(rec, 64 + 16 * k), old_at[k]) << k;
    EXPECT_EQ(u64_at(rec, 72 + 16 * k), packed + 64 * k) << k;
    ASSERT_GE(bytes.size(), packed + 64 * k + 64);
    // The id is read from the log file itself, which shows that the copy was written where the
    // record says.
    EXPECT_EQ(u64_at(bytes, packed + 64 * k + 8), order[k]) << k;
  }
  lifecycle::shard_engine_drop(std::move(opened.value()));
}

TEST(RelocateBatch, AJanitorAskedToStopWritesNothing) {
  TempLog log;
  auto opened = opening::shard_open_body(log.path(), true, std::nullopt, false, lifecycle::LockWait{});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  store::ShardEngine& e = *opened.value();
  (void)five_pages(e);
  // Kept to show that the stopped call appended nothing.
  const uint64_t end = e.append_cursor.load();
  const std::vector<orvane_engine::write::RelocateShard> batch{{&e, {1, 101, 201}}};
  std::atomic<uint8_t> stop{1};
  auto& ctx = orvane_engine::image::arith_build_context();
  ctx.stop = &stop;
  auto moved = orvane_engine::write::relocate_batch(batch);
  // Cleared before the first ASSERT, which leaves the test when it fails. The context would
  // otherwise go on pointing to a local variable that is gone.
  ctx.stop = nullptr;
  // Being stopped is not an error: the call succeeds with nothing relocated, and the page count
  // afterwards equals the three pages before.
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved.value().relocated, 0u);
  EXPECT_EQ(moved.value().pages_before, 3u);
  EXPECT_EQ(moved.value().pages_after, 3u);
  EXPECT_EQ(e.append_cursor.load(), end);
  stop.store(0);
  auto again = orvane_engine::write::relocate_batch(batch);
  ASSERT_TRUE(again.ok()) << again.error();
  // All three ids move now, so the stopped call had not marked any of them as relocated.
  EXPECT_EQ(again.value().relocated, 3u);
  lifecycle::shard_engine_drop(std::move(opened.value()));
}

}  // namespace
