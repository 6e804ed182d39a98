// The fold's two bounds on what a chunk may ask for: key and foreign-key
// hashing, and the answer's size, each proportional to the chunk with a
// floor. Chunks inside both fold as before; chunks past one are refused with
// its own text, and malformed chunks keep their own refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foldra/src/fold.hpp"
#include "foldra/tests/fold_fixtures.hpp"

namespace foldra {
namespace {

using testing::ChunkWriter;
using testing::ref_id;

// Table "t" of namespace "n" with one text column "c": `key_copies` key
// indexes 0, `fk_items` foreign-key items on column 0, then the row count.
ChunkWriter one_column(uint32_t key_copies, uint32_t fk_items, uint32_t rows) {
  ChunkWriter w;
  w.str("n").str("t").i64(0).u32(1).str("c").str("text").u32(key_copies);
  for (uint32_t i = 0; i < key_copies; ++i) w.u32(0);
  w.u32(fk_items);
  for (uint32_t i = 0; i < fk_items; ++i) w.i64(0).str("c").str("p").str("id");
  return w.u32(rows);
}

uint64_t row_at(const FoldResult& res, size_t r) {
  uint64_t id;
  std::memcpy(&id, res.out.rows.data() + 8 * r, 8);
  return id;
}

size_t answer_size(const FoldOutput& o) {
  return o.nodes.size() + o.edges.size() + o.distinct_values.size() + o.cell_values.size() + o.rows.size();
}

TEST(FoldLimits, RepeatedKeyIndexesHashTheValueOncePerCopy) {
  ChunkWriter w = one_column(3, 0, 2);
  w.cell("ab").cell("c");
  const FoldResult res = fold_chunk(w.span());
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(row_at(res, 0), ref_id("R", {"n", "t", "ab\x1f" "ab\x1f" "ab"}));
  EXPECT_EQ(row_at(res, 1), ref_id("R", {"n", "t", "c\x1f" "c\x1f" "c"}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(res.out.nodes.data()) + 32, 8), "t#ab,ab,");
}

TEST(FoldLimits, KeyHashingPastTheBoundIsRefused) {
  const std::string mib(1 << 20, 'k');
  // 200,000 copies of key index 0 over a 1 MiB value: 1.8 MB asking 200 GB
  // of hashing.
  ChunkWriter copies = one_column(200000, 0, 1);
  copies.cell(mib);
  // 100,000 foreign-key items on one 1 MiB value: a 6.4 MB answer, but each
  // item hashes the value again.
  ChunkWriter items = one_column(0, 100000, 1);
  items.cell(mib);
  // 20,000 items on a column that is null in each of 1,000,000 rows: nothing
  // is hashed, but every row visits every item.
  ChunkWriter visits = one_column(0, 20000, 1000000);
  for (int r = 0; r < 1000000; ++r) visits.null_cell();

  for (const ChunkWriter* w : {&copies, &items, &visits}) {
    const FoldResult res = fold_chunk(w->span());
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, kTooMuchKeyHashing);
    EXPECT_EQ(res.error.rfind("keys: ", 0), 0u);
    EXPECT_TRUE(res.out.nodes.empty() && res.out.edges.empty() && res.out.rows.empty());
  }
}

// 16 rows of distinct 1023-byte values keyed by `copies` copies of column 0:
// each row hashes copies * 1023 value bytes and visits copies indexes (the
// separators), so 4096 copies are exactly the floor's 2^26.
ChunkWriter keyed_rows(uint32_t copies) {
  ChunkWriter w = one_column(copies, 0, 16);
  for (int r = 0; r < 16; ++r) w.cell(std::string(1023, static_cast<char>('a' + r)));
  return w;
}

TEST(FoldLimits, KeyHashingBoundIsTheFloorOrSixteenBytesPerChunkByte) {
  static_assert(kKeyWorkFloor == uint64_t{1} << 26 && kKeyWorkPerChunkByte == 16);
  const FoldResult at = fold_chunk(keyed_rows(4096).span());
  ASSERT_TRUE(at.ok) << at.error;
  std::string key(1023, 'p');
  for (int i = 1; i < 4096; ++i) key += "\x1f" + std::string(1023, 'p');
  EXPECT_EQ(row_at(at, 15), ref_id("R", {"n", "t", key}));

  ChunkWriter past = keyed_rows(4097);
  EXPECT_EQ(fold_chunk(past.span()).error, kTooMuchKeyHashing);
  // The same rows in a chunk of 16 * 4,195,328 bytes or more: the bound
  // grows with the chunk, trailing bytes included.
  const uint64_t work = uint64_t{16} * 4097 * 1024;
  ASSERT_GT(work, kKeyWorkFloor);
  past.raw(std::string(work / 16 - past.bytes().size() - 1, '\0'));
  EXPECT_EQ(fold_chunk(past.span()).error, kTooMuchKeyHashing);
  const FoldResult padded = fold_chunk(past.raw(std::string(1, '\0')).span());
  ASSERT_TRUE(padded.ok) << padded.error;
  EXPECT_EQ(padded.out.rows.size(), 16u * 8);
}

TEST(FoldLimits, AnswerPastTheBoundIsRefused) {
  // 4,000 items on one column and 4,000 rows: a 124 KB chunk asking 16 M
  // edges, about 1 GB.
  ChunkWriter w = one_column(0, 4000, 4000);
  for (int r = 0; r < 4000; ++r) w.cell("v");
  const FoldResult res = fold_chunk(w.span());
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.error, kAnswerTooLarge);
  EXPECT_EQ(res.error.rfind("foreign keys: ", 0), 0u);
  EXPECT_TRUE(res.out.nodes.empty() && res.out.edges.empty());
}

// 1,000 keyless rows holding "v", with `items` foreign-key items on it. The
// answer counted before de-duplication: 1,000 row nodes, 1,000 value nodes,
// 1,000 * (1 + items) edges, 1,000 ids in each list: 1,000 * (216 + 64 items)
// bytes, within the 64 MiB floor up to 1,045 items.
ChunkWriter fanned_rows(uint32_t items) {
  ChunkWriter w = one_column(0, items, 1000);
  for (int r = 0; r < 1000; ++r) w.cell("v");
  return w;
}

TEST(FoldLimits, AnswerBoundIsTheFloorOrOneHundredTwentyEightBytesPerChunkByte) {
  static_assert(kAnswerFloor == uint64_t{64} << 20 && kAnswerPerChunkByte == 128);
  const FoldResult at = fold_chunk(fanned_rows(1045).span());
  ASSERT_TRUE(at.ok) << at.error;
  EXPECT_EQ(at.out.edges.size(), 64u * 1000 * 1046);
  EXPECT_LE(answer_size(at.out), kAnswerFloor);
  const uint64_t fk = ref_id("FK", {"n", "t", "c"});
  uint64_t relation;
  std::memcpy(&relation, at.out.edges.data() + 64 * 1046 - 32, 8);
  EXPECT_EQ(relation, fk);

  ChunkWriter past = fanned_rows(1046);
  EXPECT_EQ(fold_chunk(past.span()).error, kAnswerTooLarge);
  past.raw(std::string((1000 * (216 + 64 * 1046) + 127) / 128 - past.bytes().size(), '\0'));
  EXPECT_TRUE(fold_chunk(past.span()).ok);
}

TEST(FoldLimits, MalformedChunksKeepTheirRefusals) {
  const std::string mib(1 << 20, 'k');
  // Past the key bound with a null key in the second row; then with a third
  // row, cut short.
  ChunkWriter null_key = one_column(200000, 0, 2);
  null_key.cell(mib).null_cell();
  EXPECT_EQ(fold_chunk(null_key.span()).error, kNullKey);
  ChunkWriter cut_after = one_column(200000, 0, 3);
  cut_after.cell(mib).null_cell().cell(mib);
  EXPECT_EQ(fold_chunk(cut_after.span()).error, kNullKey);
  EXPECT_EQ(fold_chunk(cut_after.span().first(cut_after.bytes().size() - 1)).error, "eof:bytes");

  // A key index past the columns refuses however many items there are.
  ChunkWriter absent = one_column(0, 4000, 4000);
  for (int r = 0; r < 4000; ++r) absent.cell("v");
  std::string bytes = absent.bytes();
  const size_t key_count_at = 4 + 1 + 4 + 1 + 8 + 4 + 4 + 1 + 4 + 4;
  bytes.replace(key_count_at, 4, std::string("\x01\x00\x00\x00\x07\x00\x00\x00", 8));
  EXPECT_EQ(fold_chunk(testing::as_span(bytes)).error, kNullKey);

  // Past the answer bound and cut short.
  ChunkWriter cut = one_column(0, 4000, 4000);
  for (int r = 0; r < 3999; ++r) cut.cell("v");
  EXPECT_EQ(fold_chunk(cut.span()).error, "eof:u8");
}

}  // namespace
}  // namespace foldra
