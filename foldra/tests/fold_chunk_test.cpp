/*
 * Feeds hand-built chunks to fold_chunk and compares the answer with ids and records built by the
 * fixtures' own code. The golden tests fill an Expected in the order the fold emits its records,
 * row by row, and expect_output compares all five lists byte for byte, so a change of order fails
 * just as a change of content does. The other tests cover refusals, where the exact text is
 * checked and a refused chunk must leave no partial records, and edge inputs such as trailing
 * bytes, zero rows and chunks without columns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "foldra/src/fold.hpp"
#include "foldra/tests/fold_fixtures.hpp"

namespace foldra {
namespace {

using testing::ChunkWriter;
using testing::edge_record;
using testing::le64;
using testing::node_record;
using testing::ref_chunk_id;
using testing::ref_id;

std::string str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// The loop variable is unsigned char because a plain char may be signed: a byte such as 0x9a would
// then shift to a negative index into digits. Here it gives "9a".
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// Expected output, assembled record by record.
struct Expected {
  // Each string is one whole 64-byte record; the vectors below hold ids that are turned into bytes
  // only when compared.
  std::vector<std::string> nodes, edges;
  std::vector<uint64_t> distinct_values, cell_values, rows;

  void node(uint64_t id, uint64_t code, uint64_t length, std::string_view text, uint64_t next) {
    nodes.push_back(node_record(id, code, length, text, next));
  }
  void edge(uint64_t s, uint64_t d, uint64_t r) { edges.push_back(edge_record(s, d, r)); }
  // A cell edge with its CellValues entry.
  void cell(uint64_t row, uint64_t value, uint64_t column) {
    edge(row, value, column);
    cell_values.push_back(value);
  }
};

// The size check has to come first: ASSERT_EQ returns from this helper on a mismatch, so the
// substr calls below stay inside got. It leaves only this helper, and the caller still goes on to
// the next list.
void expect_records(const std::vector<uint8_t>& got, const std::vector<std::string>& want,
                    const char* what) {
  ASSERT_EQ(got.size(), 64 * want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(hex(str(got).substr(64 * i, 64)), hex(want[i])) << what << " record " << i;
  }
}

// Compares the list as a whole, so order and repeated ids count. Ids are written as 8
// little-endian bytes each.
void expect_ids(const std::vector<uint8_t>& got, const std::vector<uint64_t>& want,
                const char* what) {
  std::string w;
  for (uint64_t id : want) w += le64(id);
  EXPECT_EQ(hex(str(got)), hex(w)) << what;
}

void expect_output(const FoldResult& res, const Expected& e) {
  ASSERT_TRUE(res.ok) << res.error;
  expect_records(res.out.nodes, e.nodes, "nodes");
  expect_records(res.out.edges, e.edges, "edges");
  expect_ids(res.out.distinct_values, e.distinct_values, "distinct values");
  expect_ids(res.out.cell_values, e.cell_values, "cell values");
  expect_ids(res.out.rows, e.rows, "rows");
}

// The lengths sit around the 20 text bytes one node record holds: 20 fits in one node, 21 needs a
// second for a single byte, and 45 splits into 20, 20 and 5.
const std::string kNote21 = "twenty-one bytes long";                          // 21
const std::string kNote45 = "a note of forty-five bytes, cut in 3 chunks!!";  // 45
const std::string kContact20 = "12345678901234567890";                        // 20

// Keyed table "orders" of namespace "shop": key (region, id), a foreign key
// to customers.id, and two foreign-key items whose index is out of range.
ChunkWriter keyed_chunk() {
  ChunkWriter w;
  // Field order of a chunk: namespace, table, ordinal of the first row, columns as name and type,
  // key indexes, foreign-key items, row count, then the cells row by row. Every list is preceded
  // by its u32 count.
  w.str("shop").str("orders").i64(100);
  w.u32(5)
      .str("id").str("int")
      .str("region").str("text")
      .str("customer_id").str("int")
      .str("note").str("text")
      .str("contact").str("text");
  // Two key indexes, 1 then 0: the key follows this order, not column order, so region comes
  // before id.
  w.u32(2).u32(1).u32(0);
  w.u32(3);
  // An item is the column index as an i64, the column name, the referenced table and the
  // referenced column. The index is signed, so -1 below is a value the fold must cope with.
  w.i64(2).str("customer_id").str("customers").str("id");
  w.i64(-1).str("ghost").str("x").str("y");
  w.i64(9).str("far").str("x").str("y");
  w.u32(3);
  // Row 0: empty note, null contact.
  w.cell("7").cell("eu").cell("c1").cell("").null_cell();
  // Row 1: null customer, 21-byte note, contact present with flag 2.
  w.cell("8").cell("us").null_cell().cell(kNote21).cell(kContact20, 2);
  // Row 2: the key of row 0 again; 45-byte note; contact equal to a region value.
  w.cell("7").cell("eu").cell("c1").cell(kNote45).cell("eu");
  return w;
}

TEST(FoldChunk, KeyedGolden) {
  const uint64_t c_id = ref_id("C", {"shop", "orders", "id"});
  const uint64_t c_region = ref_id("C", {"shop", "orders", "region"});
  const uint64_t c_customer = ref_id("C", {"shop", "orders", "customer_id"});
  const uint64_t c_note = ref_id("C", {"shop", "orders", "note"});
  const uint64_t c_contact = ref_id("C", {"shop", "orders", "contact"});
  const uint64_t fk_customer = ref_id("FK", {"shop", "orders", "customer_id"});

  // Key values are joined with byte 0x1F in key order. The literal is split because "\x1f7" would
  // be read as one hex escape that takes in the 7.
  const uint64_t row0 = ref_id("R", {"shop", "orders", "eu\x1f" "7"});
  const uint64_t row1 = ref_id("R", {"shop", "orders", "us\x1f" "8"});
  const uint64_t v7 = ref_id("VD", {"shop.orders.id", "7"});
  const uint64_t v8 = ref_id("VD", {"shop.orders.id", "8"});
  const uint64_t v_eu = ref_id("VD", {"shop.orders.region", "eu"});
  const uint64_t v_us = ref_id("VD", {"shop.orders.region", "us"});
  // The foreign-key column takes the referenced column's scope.
  const uint64_t v_c1 = ref_id("VD", {"shop.customers.id", "c1"});
  // An empty string is a present value with an id, a node and an edge of its own, unlike a null
  // cell, which makes none of these.
  const uint64_t v_empty = ref_id("VD", {"shop.orders.note", ""});
  const uint64_t v_note21 = ref_id("VD", {"shop.orders.note", kNote21});
  const uint64_t v_note45 = ref_id("VD", {"shop.orders.note", kNote45});
  const uint64_t v_contact20 = ref_id("VD", {"shop.orders.contact", kContact20});
  // Same bytes as v_eu but another id, since a scoped value is hashed together with its column's
  // scope.
  const uint64_t v_contact_eu = ref_id("VD", {"shop.orders.contact", "eu"});
  const uint64_t customer_c1 = ref_id("R", {"shop", "customers", "c1"});

  Expected e;
  // Row 0.
  e.node(row0, 2, 0, "orders#eu,7", 0);
  e.rows.push_back(row0);
  e.node(v7, 1, 1, "7", 0);
  e.distinct_values.push_back(v7);
  e.cell(row0, v7, c_id);
  e.node(v_eu, 1, 2, "eu", 0);
  e.distinct_values.push_back(v_eu);
  e.cell(row0, v_eu, c_region);
  e.node(v_c1, 1, 2, "c1", 0);
  e.distinct_values.push_back(v_c1);
  e.cell(row0, v_c1, c_customer);
  e.node(v_empty, 1, 0, "", 0);
  e.distinct_values.push_back(v_empty);
  e.cell(row0, v_empty, c_note);
  // Foreign-key edges follow the row's cell edges. Only the item with index 2 makes one; -1 and 9
  // lie outside the five columns and are skipped without a refusal.
  e.edge(row0, customer_c1, fk_customer);
  // Row 1.
  e.node(row1, 2, 0, "orders#us,8", 0);
  e.rows.push_back(row1);
  e.node(v8, 1, 1, "8", 0);
  e.distinct_values.push_back(v8);
  e.cell(row1, v8, c_id);
  e.node(v_us, 1, 2, "us", 0);
  e.distinct_values.push_back(v_us);
  e.cell(row1, v_us, c_region);
  const uint64_t note21_1 = ref_chunk_id(v_note21, 1);
  // The first node carries the full length, 21, with the first 20 bytes and the id of chunk 1 as
  // its next link. The chunk node carries only its own length, 1, and a next of 0 ends the chain.
  e.node(v_note21, 1, 21, kNote21.substr(0, 20), note21_1);
  e.node(note21_1, 1, 1, kNote21.substr(20), 0);
  e.distinct_values.push_back(v_note21);
  e.cell(row1, v_note21, c_note);
  e.node(v_contact20, 1, 20, kContact20, 0);
  e.distinct_values.push_back(v_contact20);
  // Last record of row 1: its customer_id is null, so no foreign-key edge follows.
  e.cell(row1, v_contact20, c_contact);
  // Row 2: same row id, no new row node; repeated values make no new nodes.
  e.rows.push_back(row0);
  // Repeated values still get an edge and a cell_values entry for each cell; only nodes and
  // distinct_values are de-duplicated.
  e.cell(row0, v7, c_id);
  e.cell(row0, v_eu, c_region);
  e.cell(row0, v_c1, c_customer);
  const uint64_t note45_1 = ref_chunk_id(v_note45, 1);
  const uint64_t note45_2 = ref_chunk_id(v_note45, 2);
  e.node(v_note45, 1, 45, kNote45.substr(0, 20), note45_1);
  e.node(note45_1, 1, 20, kNote45.substr(20, 20), note45_2);
  e.node(note45_2, 1, 5, kNote45.substr(40), 0);
  e.distinct_values.push_back(v_note45);
  e.cell(row0, v_note45, c_note);
  e.node(v_contact_eu, 1, 2, "eu", 0);
  e.distinct_values.push_back(v_contact_eu);
  e.cell(row0, v_contact_eu, c_contact);
  e.edge(row0, customer_c1, fk_customer);

  expect_output(fold_chunk(keyed_chunk().span()), e);
}

// The referenced row id of a foreign key is the row id that the referenced
// table's row with that one-column key gets.
TEST(FoldChunk, ForeignKeyMeetsReferencedRow) {
  ChunkWriter w;
  w.str("shop").str("customers").i64(0).u32(1).str("id").str("text").u32(1).u32(0).u32(0);
  w.u32(1).cell("c1");
  const FoldResult customers = fold_chunk(w.span());
  ASSERT_TRUE(customers.ok) << customers.error;
  // Row 0 has four cell edges, as its contact is null, so its foreign-key edge starts at byte 4 *
  // 64. The destination id is at offset 24 of an edge record.
  const FoldResult orders = fold_chunk(keyed_chunk().span());
  ASSERT_TRUE(orders.ok) << orders.error;
  // The first foreign-key edge is the fifth edge of the orders chunk.
  EXPECT_EQ(str(orders.out.edges).substr(4 * 64 + 24, 8), str(customers.out.rows));
  // And the foreign-key column's value is the referenced column's value.
  EXPECT_EQ(str(orders.out.cell_values).substr(2 * 8, 8), str(customers.out.cell_values));
}

// Keyless table: ids come from the ordinal (which wraps as an i64) and the
// cells key.
TEST(FoldChunk, UnkeyedGolden) {
  // Starting at the largest i64 makes row 1 wrap: the ordinals hashed are 0x7FFF...FF, 0x8000...00
  // and 0x8000...01.
  const int64_t first = std::numeric_limits<int64_t>::max();
  ChunkWriter w;
  w.str("shop").str("event_log").i64(first);
  w.u32(2).str("kind").str("text").str("payload").str("text");
  w.u32(0).u32(0);
  w.u32(3);
  w.cell("click").null_cell();
  w.cell("click").cell("x");
  w.null_cell().null_cell();

  auto row_id = [](uint64_t ordinal, std::string_view cells_key) {
    return ref_id("R", {"shop", "event_log", "#ord", le64(ordinal), cells_key});
  };
  // In the cells key a null cell is byte 0 and a present one is byte 1 plus its value, each closed
  // by 0x1F. This key holds a zero byte, so its length is given: 1 + 5 + 1 for "click", 1 + 1 for
  // the null, 9 in all.
  const uint64_t row0 = row_id(0x7FFFFFFFFFFFFFFFULL, std::string("\x01" "click\x1f\x00\x1f", 9));
  const uint64_t row1 = row_id(0x8000000000000000ULL, "\x01" "click\x1f\x01x\x1f");
  const uint64_t row2 = row_id(0x8000000000000001ULL, std::string("\x00\x1f\x00\x1f", 4));
  const uint64_t c_kind = ref_id("C", {"shop", "event_log", "kind"});
  const uint64_t c_payload = ref_id("C", {"shop", "event_log", "payload"});
  const uint64_t v_click = ref_id("VD", {"shop.event_log.kind", "click"});
  const uint64_t v_x = ref_id("VD", {"shop.event_log.payload", "x"});

  Expected e;
  e.node(row0, 2, 0, "event_log#", 0);
  e.rows.push_back(row0);
  e.node(v_click, 1, 5, "click", 0);
  e.distinct_values.push_back(v_click);
  e.cell(row0, v_click, c_kind);
  e.node(row1, 2, 0, "event_log#", 0);
  e.rows.push_back(row1);
  e.cell(row1, v_click, c_kind);
  e.node(v_x, 1, 1, "x", 0);
  e.distinct_values.push_back(v_x);
  e.cell(row1, v_x, c_payload);
  e.node(row2, 2, 0, "event_log#", 0);
  // A row of nulls still has a node and a rows entry, but no values or edges.
  e.rows.push_back(row2);

  expect_output(fold_chunk(w.span()), e);
}

TEST(FoldChunk, EveryPrefixAnswersItsEofText) {
  ChunkWriter unkeyed;
  unkeyed.str("n").str("t").i64(-5).u32(1).str("c").str("").u32(0).u32(0).u32(2);
  unkeyed.null_cell().cell("");
  for (const ChunkWriter& w : {keyed_chunk(), unkeyed}) {
    // Stops short of the full length, which would fold. For example, prefixes of 0 to 3 bytes end
    // in the first length field and answer "eof:u32", and 4 to 7 end inside "shop" and answer
    // "eof:bytes".
    for (size_t len = 0; len < w.bytes().size(); ++len) {
      const FoldResult res = fold_chunk(w.span().first(len));
      ASSERT_FALSE(res.ok) << "prefix " << len;
      ASSERT_EQ(res.error, w.refusal_at(len)) << "prefix " << len;
      ASSERT_TRUE(res.out.nodes.empty() && res.out.rows.empty()) << "prefix " << len;
    }
  }
  EXPECT_EQ(fold_chunk({}).error, "eof:u32");
}

TEST(FoldChunk, TrailingBytesChangeNothing) {
  const FoldResult plain = fold_chunk(keyed_chunk().span());
  // The span points into the temporary writer, which lives until the end of this full expression,
  // so the call must stay in the same statement.
  const FoldResult padded = fold_chunk(keyed_chunk().raw("extra bytes \x01\x02").span());
  ASSERT_TRUE(plain.ok && padded.ok);
  EXPECT_EQ(plain.out.nodes, padded.out.nodes);
  EXPECT_EQ(plain.out.edges, padded.out.edges);
  EXPECT_EQ(plain.out.rows, padded.out.rows);
}

TEST(FoldChunk, NoRowsAnswersEmptyOutput) {
  // A key index at N is only refused once there is a row.
  ChunkWriter w;
  // After the one column come a key count of 1, key index 1, no foreign keys and no rows.
  w.str("n").str("t").i64(0).u32(1).str("c").str("text").u32(1).u32(1).u32(0).u32(0);
  const FoldResult res = fold_chunk(w.span());
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_TRUE(res.out.nodes.empty() && res.out.edges.empty() && res.out.distinct_values.empty() &&
              res.out.cell_values.empty() && res.out.rows.empty());
}

ChunkWriter two_column_keyed_header(uint32_t key_index, uint32_t rows) {
  ChunkWriter w;
  w.str("n").str("t").i64(0).u32(2).str("a").str("text").str("b").str("text");
  w.u32(1).u32(key_index).u32(0).u32(rows);
  return w;
}

TEST(FoldChunk, AbsentOrNullKeyRefusesWholeChunk) {
  // Key index equal to N.
  ChunkWriter absent = two_column_keyed_header(2, 1);
  // Both cells are present, so the key index is the only reason to refuse.
  absent.cell("x").cell("y");
  EXPECT_EQ(fold_chunk(absent.span()).error, "null/absent primary-key value");

  // A null key in a later row drops the earlier rows' records too.
  ChunkWriter null_key = two_column_keyed_header(0, 2);
  null_key.cell("x").cell("y").null_cell().cell("z");
  const FoldResult res = fold_chunk(null_key.span());
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.error, "null/absent primary-key value");
  EXPECT_TRUE(res.out.nodes.empty() && res.out.edges.empty() && res.out.rows.empty());

  // The whole chunk decodes first: a truncation after a null key still wins.
  ChunkWriter truncated = two_column_keyed_header(0, 2);
  // The header promises two rows of two cells but only three cells follow, so decoding fails at
  // the fourth cell's flag byte.
  truncated.null_cell().cell("y").cell("x");
  EXPECT_EQ(fold_chunk(truncated.span()).error, "eof:u8");
}

ChunkWriter columnless_chunk(std::string_view table, uint32_t keys, uint32_t rows) {
  ChunkWriter w;
  w.str("n").str(table).i64(0).u32(0).u32(keys);
  // Without columns any index is out of range, so 0 serves for every key.
  for (uint32_t i = 0; i < keys; ++i) w.u32(0);
  w.u32(0).u32(rows);
  return w;
}

TEST(FoldChunk, ColumnlessChunkWithHugeRowCountIsRefused) {
  // The largest count a u32 can hold, and 65537, the first one past the limit.
  for (uint32_t rows : {std::numeric_limits<uint32_t>::max(), kMaxRowsWithoutColumns + 1}) {
    const ChunkWriter w = columnless_chunk("t", 0, rows);
    const FoldResult res = fold_chunk(w.span());
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, kTooManyRows);
    EXPECT_EQ(res.error.rfind("rows: ", 0), 0u);
  }
  // With a key column but no columns the first row is refused for its key,
  // whatever the count.
  EXPECT_EQ(fold_chunk(columnless_chunk("t", 1, std::numeric_limits<uint32_t>::max()).span()).error,
            "null/absent primary-key value");
}

TEST(FoldChunk, ColumnlessChunkWithModestRowCountFolds) {
  // A table name of 20 bytes or more fills the row text, leaving no "#".
  const std::string table = "a_table_of_24_bytes_xyz!";
  // The second count is the limit itself, which must still fold.
  for (uint32_t rows : {3000u, kMaxRowsWithoutColumns}) {
    const FoldResult res = fold_chunk(columnless_chunk(table, 0, rows).span());
    ASSERT_TRUE(res.ok) << res.error;
    ASSERT_EQ(res.out.rows.size(), 8u * rows);
    ASSERT_EQ(res.out.nodes.size(), 64u * rows);
    EXPECT_TRUE(res.out.edges.empty() && res.out.cell_values.empty());
    // Every row differs by its ordinal alone.
    std::set<uint64_t> ids;
    for (uint32_t r = 0; r < rows; ++r) {
      uint64_t id;
      std::memcpy(&id, res.out.rows.data() + 8 * r, 8);
      ids.insert(id);
    }
    EXPECT_EQ(ids.size(), rows);
    // Ordinals start at 0, so the last is rows - 1. The cells key is empty but is still framed as
    // a part of length 0.
    const uint64_t last = ref_id("R", {"n", table, "#ord", le64(rows - 1), ""});
    EXPECT_EQ(hex(str(res.out.nodes).substr(64 * (rows - 1), 64)),
              hex(node_record(last, 2, 0, table.substr(0, 20), 0)));
  }
}

}  // namespace
}  // namespace foldra
