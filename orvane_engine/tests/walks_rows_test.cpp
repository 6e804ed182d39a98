/*
 * Checks how 64-byte rows are given to disks, from the key of one row up to the split of whole
 * batches. The tests describe rows as Row values, batch_of lays them out as bytes, and the walks
 * functions read those bytes. A batch split takes two calls in a fixed order: partition_plan
 * yields ranges and byte totals, the caller provides one target per disk of exactly that size, and
 * partition_scatter fills them from the same batch, counts and id_off.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/walks/partition_by_disk.hpp"
#include "orvane_engine/src/walks/row_partition.hpp"

namespace w = orvane_engine::walks;

namespace {

// One row written byte by byte: kind, u16 at 6, id at 8, and u64 fields.
struct Row {
  Row(uint8_t k, uint16_t o, uint64_t i, std::vector<std::pair<int, uint64_t>> f = {})
      : kind(k), u16(o), id(i), fields(std::move(f)) {}
  uint8_t kind;
  uint16_t u16;
  uint64_t id;
  // Pairs of byte offset and value, written after the id in list order, so a later pair wins where
  // two overlap. An offset may be at most 56, because put_u64 writes 8 bytes and checks no bound.
  std::vector<std::pair<int, uint64_t>> fields;
};

// Stores the low byte first on any host: 0x0102 becomes 02 01 and six zero bytes.
void put_u64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads 8 bytes, so the text needs at least 8 characters. On a little-endian host put_u64 then
// writes them back in reading order.
uint64_t text_u64(const char* t) {  // the u64 whose stored bytes read as the text
  uint64_t v = 0;
  std::memcpy(&v, t, 8);
  return v;
}

// The first character ends up in the top byte, which put_u64 stores last: KNN_AJD1 lands in the
// row as 1DJA_NNK.
uint64_t reversed_u64(const char* t) {  // the same text stored backwards
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(t[i]);
  return v;
}

std::vector<uint8_t> batch_of(const std::vector<Row>& rows) {
  std::vector<uint8_t> b(64 * rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    uint8_t* r = b.data() + 64 * i;
    r[0] = rows[i].kind;
    r[6] = static_cast<uint8_t>(rows[i].u16);
    r[7] = static_cast<uint8_t>(rows[i].u16 >> 8);
    put_u64(r + 8, rows[i].id);
    for (auto [at, v] : rows[i].fields) put_u64(r + at, v);
  }
  return b;
}

// `row` is the index of the line to key, not a byte offset.
struct KeyCase {
  const char* what;
  std::vector<Row> rows;
  uint64_t row;
  uint64_t id_off;
  uint64_t key;
};

TEST(RowPartition, KeysByKind) {
  const uint64_t ajd = text_u64("KNN_AJD1");
  const uint64_t ent = text_u64("KNN_ENT1");
  // Ids written as 16 * v + piece show where a key is divided: 115 keys as 7 under 0x42 but stays
  // 115 under 0x41. For 0x48 the u16 is the distance back to the group's first line, so row 2 with
  // u16 2 takes the id 500 of row 0. If that lands before the batch, on a line whose u16 is not 0
  // or on another kind, the row keys by its own id.
  const std::vector<KeyCase> cases = {
      {"edge row keys by source", {{0x20, 1, 999, {{16, 10}, {24, 77}}}}, 0, 0, 10},
      {"any family-2 kind", {{0x2F, 1, 999, {{16, 12}}}}, 0, 0, 12},
      {"vector piece 0x42", {{0x42, 1, 16 * 7 + 3}}, 0, 0, 7},
      {"family 4 without bit 1", {{0x41, 1, 16 * 7 + 3}}, 0, 0, 16 * 7 + 3},
      {"knn adjacency", {{0x10, 1, 16 * 5 + 9, {{16, ajd}}}}, 0, 0, 5},
      {"knn entry", {{0x10, 1, 33, {{16, ent}, {32, 4242}}}}, 0, 0, 4242},
      {"family 1 other tag", {{0x10, 1, 33, {{16, 1}, {32, 4242}}}}, 0, 0, 33},
      {"knn adjacency tag backwards", {{0x10, 1, 16 * 5 + 9, {{16, reversed_u64("KNN_AJD1")}}}}, 0, 0, 16 * 5 + 9},
      {"knn entry tag backwards", {{0x10, 1, 33, {{16, reversed_u64("KNN_ENT1")}, {32, 4242}}}}, 0, 0, 33},
      {"other row: its id", {{0x30, 1, 71}}, 0, 0, 71},
      {"run header 0x44: id", {{0x44, 0, 55, {{16, 3}}}}, 0, 0, 55},
      {"0x48 follows its group's first line", {{0x48, 0, 500}, {0x48, 1, 501}, {0x48, 2, 502}}, 2, 0, 500},
      {"0x48 first line itself", {{0x48, 0, 500}}, 0, 0, 500},
      {"0x48 pointing before the batch", {{0x48, 3, 601}}, 0, 0, 601},
      {"0x48 pointing at a line with ordinal != 0", {{0x48, 1, 500}, {0x48, 1, 501}}, 1, 0, 501},
      {"0x48 pointing at another kind", {{0x20, 0, 500}, {0x48, 1, 501}}, 1, 0, 501},
      {"id_off keys other kinds", {{0x20, 1, 9, {{16, 10}, {40, 123}}}}, 0, 40, 123},
      {"id_off 56: the last bytes", {{0x30, 1, 9, {{56, 77}}}}, 0, 56, 77},
      {"id_off leaves 0x44 alone", {{0x44, 0, 55, {{40, 123}}}}, 0, 40, 55},
      {"id_off leaves the 0x48 group rule", {{0x48, 0, 500, {{40, 1}}}, {0x48, 1, 501, {{40, 2}}}}, 1, 40, 500},
  };
  for (const KeyCase& c : cases) {
    const std::vector<uint8_t> b = batch_of(c.rows);
    // The whole batch is passed because a 0x48 line may take its key from an earlier line.
    EXPECT_EQ(w::row_key(b.data(), b.size(), c.row, c.id_off), c.key) << c.what;
  }
}

TEST(RowPartition, DiskIsKeyModShardsModDisks) {
  const std::vector<uint8_t> b = batch_of({{0x20, 1, 999, {{16, 10}}}});
  EXPECT_EQ(w::row_partition(b.data(), b.size(), 0, 8, 3, 0), 2u);  // (10 mod 8) mod 3
  EXPECT_EQ(w::row_partition(b.data(), b.size(), 0, 4, 4, 0), 2u);
  // A row index past the end and zero counts panic here, whereas partition_plan reports zero
  // counts as an error value.
  EXPECT_THROW(w::row_partition(b.data(), b.size(), 1, 8, 3, 0), base::Panic);
  EXPECT_THROW(w::row_partition(b.data(), b.size(), 0, 0, 3, 0), base::Panic);
  EXPECT_THROW(w::row_partition(b.data(), b.size(), 0, 8, 0, 0), base::Panic);
}

TEST(RowPartition, StripedSplitKeepsBlockOrderPerShard) {
  std::vector<Row> rows;
  // Sources 0, 3, ... 66 reach all four shards, and ids rise with the position in the block, so
  // order can be checked from the output alone.
  for (uint64_t s = 0; s < 23; ++s) rows.push_back({0x20, 1, 1000 + s, {{16, s * 3}}});
  std::vector<uint8_t> block = batch_of(rows);
  block.resize(block.size() + 17, 0xAB);  // a torn tail is not split
  const auto parts = w::striped_row_split(block.data(), block.size(), 4);
  ASSERT_EQ(parts.size(), 4u);
  uint64_t total = 0;
  for (uint64_t p = 0; p < 4; ++p) {
    uint64_t last = 0;
    for (size_t at = 0; at < parts[p].size(); at += 64) {
      uint64_t src = 0, id = 0;
      std::memcpy(&src, parts[p].data() + at + 16, 8);
      std::memcpy(&id, parts[p].data() + at + 8, 8);
      EXPECT_EQ(src % 4, p);
      EXPECT_GT(id, last);
      last = id;
      ++total;
    }
  }
  // 23 and not 24: the 17 extra bytes must not become a row.
  EXPECT_EQ(total, 23u);
  // Source 10 over 4 shards: shard 2.
  const std::vector<uint8_t> one = batch_of({{0x20, 1, 5, {{16, 10}}}});
  EXPECT_EQ(w::striped_row_split(one.data(), one.size(), 4)[2].size(), 64u);
}

// Every row of the batch in the target of its disk, in batch order, with a
// batch large enough for several ranges.
TEST(PartitionByDisk, ScatterGivesEachDiskItsRowsInOrder) {
  std::vector<Row> rows;
  for (uint64_t i = 0; i < 20000; ++i) {
    const uint8_t kind = i % 3 == 0 ? 0x20 : 0x10;
    // Only a 0x20 row keys by this value. In a 0x10 row it sits where a tag would be, but it stays
    // below 2^39, so its top bytes are zero, it matches no tag, and the row keys by its id.
    rows.push_back({kind, 1, i, {{16, (i * 2654435761u) >> 7}}});
  }
  const std::vector<uint8_t> b = batch_of(rows);
  auto plan = w::partition_plan(b, 8, 3, 0);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_GT(plan.value().ranges.size(), 1u);
  auto again = w::partition_plan(b, 8, 3, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(plan.value() == again.value());

  std::vector<std::vector<uint8_t>> outs;
  std::vector<w::PartitionTarget> targets;
  // Totals are byte counts, and scatter refuses a target of another size.
  for (uint64_t t : plan.value().totals) outs.emplace_back(t);
  for (auto& o : outs) targets.push_back({o.data(), o.size()});
  ASSERT_TRUE(w::partition_scatter(b, plan.value(), 8, 3, 0, targets).ok());

  std::vector<std::vector<uint8_t>> want(3);
  for (size_t i = 0; i < rows.size(); ++i) {
    // The expected key comes from the Row values and not from row_key, so a wrong key there shows
    // as a mismatch.
    const uint64_t key = rows[i].kind == 0x20 ? rows[i].fields[0].second : rows[i].id;
    const uint8_t* r = b.data() + 64 * i;
    want[(key % 8) % 3].insert(want[(key % 8) % 3].end(), r, r + 64);
  }
  for (int p = 0; p < 3; ++p) EXPECT_TRUE(outs[p] == want[p]) << "disk " << p;
}

TEST(PartitionByDisk, Refusals) {
  const std::vector<uint8_t> hundred(100, 0);
  EXPECT_EQ(w::partition_plan(hundred, 8, 3, 0).error(), "partition: batch must be a multiple of 64 bytes, got 100");
  const std::vector<uint8_t> b = batch_of({{0x30, 1, 5}});
  EXPECT_EQ(w::partition_plan(b, 8, 0, 0).error(), "partition: n_shards (8) and n_disks (0) must be >= 1");
  EXPECT_EQ(w::partition_plan(b, 0, 2, 0).error(), "partition: n_shards (0) and n_disks (2) must be >= 1");
  // The key is an 8-byte read: 57 + 8 = 65 runs past the row, while 56 + 8 = 64 just fits.
  EXPECT_EQ(w::partition_plan(b, 8, 3, 57).error(), "partition: id_off 57 + 8 exceeds the 64-byte container");
  EXPECT_TRUE(w::partition_plan(b, 8, 3, 56).ok());
  // A header with no run before it breaks the vector-run rules.
  const std::vector<uint8_t> torn = batch_of({{0x30, 1, 5}, {0x44, 0, 9}});
  const std::string t = w::partition_plan(torn, 8, 3, 0).error();
  // rfind at position 0 is a prefix test, so the text after the last colon is left open. Container
  // 1 is the row's index, vector 9 its id.
  EXPECT_EQ(t.rfind("partition: RUN_TORN_AT_APPEND: container 1 (vector 9): ", 0), 0u) << t;

  // An empty batch: one empty range, n_disks empty totals.
  auto empty = w::partition_plan({}, 8, 3, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().ranges.size(), 1u);
  EXPECT_EQ(empty.value().totals, std::vector<uint64_t>(3, 0));

  auto plan = w::partition_plan(b, 8, 3, 0);  // id 5 -> disk 2
  ASSERT_TRUE(plan.ok());
  uint8_t out[64];
  std::vector<w::PartitionTarget> two = {{nullptr, 0}, {nullptr, 0}};
  EXPECT_EQ(w::partition_scatter(b, plan.value(), 8, 3, 0, two).error(), "partition: 2 targets for a 3-target plan");
  // The totals are 0, 0 and 64, so target 1 is the only wrong one.
  std::vector<w::PartitionTarget> wrong = {{nullptr, 0}, {out, 64}, {out, 64}};
  EXPECT_EQ(w::partition_scatter(b, plan.value(), 8, 3, 0, wrong).error(),
            "partition: target 1 is 64 bytes, plan needs 0");
  // The same wrong targets now give the id_off error, so that check comes before the sizes.
  EXPECT_EQ(w::partition_scatter(b, plan.value(), 8, 3, 57, wrong).error(),
            "partition: id_off 57 + 8 exceeds the 64-byte container");
}

}  // namespace
