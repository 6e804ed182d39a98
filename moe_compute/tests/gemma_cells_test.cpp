/*
 * Checks a reader that finds weights by tensor name in one call's read, and the texts it answers
 * when it cannot. A CellBuilder lays out the items, open() builds a read from them and opens a
 * reader on it, and the tests compare what comes back with the builder's own bytes. Two of the
 * tests pass a row-group triple, under which the embedding is spread over several items and a byte
 * offset is first turned into a group and a row within it.
 */
#include "moe_compute/src/gemma/gemma_cells.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "moe_compute/src/gemma/gemma_steps.hpp"
#include "moe_compute/tests/gemma_cell_builder.hpp"
#include "moe_compute/tests/gemma_test_fan.hpp"

namespace g = moe_compute::gemma;
using gemma_test::CellBuilder;
using gemma_test::Sub;

namespace {

// Keeps a read and the reader borrowing from it together. Members are destroyed in reverse order,
// so the reader goes before the bytes it points into; keep it declared last.
struct Opened {
  gemma_test::CellRead read;
  std::vector<uint8_t> items;
  g::CellReader reader;
};
// A non-empty list limits the read to those items, which is how the tests make items go missing. A
// refused open is thrown with its text, so the test fails there and not on a missing value.
Opened open(const CellBuilder& b, std::vector<uint64_t> only = {}, std::optional<g::RowGroups> groups = {}) {
  auto read = b.build(std::move(only));
  auto items = read.item_bytes();
  auto r = g::CellReader::open(read.data, read.map, items, groups);
  if (!r.ok()) throw std::runtime_error(r.error());
  return Opened{std::move(read), std::move(items), std::move(r).value()};
}

TEST(GemmaCells, ViewSliceAndLookups) {
  CellBuilder b(16, 1, 1.0f);
  Sub s;
  s.type = 3;
  s.rows = 3;
  s.row_bytes = 100;
  s.dims = {3, 25};
  s.bytes.resize(300);
  // The uint8_t counter wraps, so byte i holds i mod 256: offset 98 holds 98 and offset 299 holds
  // 43.
  std::iota(s.bytes.begin(), s.bytes.end(), uint8_t{0});
  b.add_object(0, {s});
  // The read must outlive the reader: it is borrowed.
  const Opened o = open(b);
  const g::CellReader& r = o.reader;
  auto v = r.view("blk.0.attn_norm.weight");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v.value(), s.bytes);
  // The bounds cases for 300 bytes: an empty slice right at the end is allowed, one byte there is
  // not, and 98..101 crosses from row 0 into row 1. In the last case offset plus length wraps
  // round to 1, so a check on the plain sum would let it through.
  const struct {
    uint64_t offset, len;
    const char* error;
  } slices[] = {{300, 0, nullptr}, {300, 1, "bin_cells: slice of `blk.0.attn_norm.weight` past its 300 B"},
                {98, 4, nullptr},   {~uint64_t{0}, 2, "bin_cells: slice of `blk.0.attn_norm.weight` past its 300 B"}};
  for (const auto& c : slices) {
    auto got = r.slice("blk.0.attn_norm.weight", c.offset, c.len);
    if (c.error) {
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got.value(), std::vector<uint8_t>(s.bytes.begin() + c.offset, s.bytes.begin() + c.offset + c.len));
    }
  }
  const auto shape = r.shape("blk.0.attn_norm.weight");
  ASSERT_TRUE(shape);
  // Dimensions come back as four numbers, with zeros for the unused ones.
  EXPECT_EQ(shape->dims, (std::array<uint64_t, 4>{3, 25, 0, 0}));
  EXPECT_EQ(shape->bytes, 300u);
  // A known name whose item is absent gives an empty shape, where view gives a text.
  EXPECT_FALSE(r.shape("blk.0.attn_q.weight"));
  // Layer 5 has no attn_v, so the name itself is refused. The next case has a valid number, 1,
  // that this read lacks.
  EXPECT_EQ(r.view("blk.5.attn_v.weight").error(), "bin_cells: `blk.5.attn_v.weight` is not a backbone tensor");
  EXPECT_EQ(r.view("blk.0.attn_q.weight").error(),
            "bin_cells: `blk.0.attn_q.weight` (item 1) is not in this call's read");
  // Experts are numbered after the 597 named items, 128 to a layer: 597 + 2 * 128 + 5 = 858.
  EXPECT_EQ(r.group_slices(2, std::vector<uint64_t>{5}).error(),
            "bin_cells: `expert` (item 858) is not in this call's read");
  EXPECT_EQ(g::CellReader::name(),
            "BinCells: one call's CELL read, borrowed from the engine's resource binary (the product door, no hold)");
  // Small vectors: f32 cells as f32, bf16 cells widened; the failure names the tensor.
  auto f = g::small_vector(r, "blk.0.attn_norm.weight");
  ASSERT_TRUE(f.ok());
  // 300 bytes of f32 make 75 values.
  EXPECT_EQ(f.value().size(), 75u);
  EXPECT_EQ(g::small_vector(r, "blk.0.ffn_norm.weight").error(),
            "read blk.0.ffn_norm.weight: bin_cells: `blk.0.ffn_norm.weight` (item 8) is not in this call's read");
}

TEST(GemmaCells, RowGroupedEmbeddingAndExperts) {
  CellBuilder b(8192, 2, 1.0f);
  for (uint64_t i = 0; i < 4; ++i) b.add_pooled(1000 + i, {gemma_test::pooled_sub(65536, 2816)}, 100 * i);
  // Item 595 is the plain embedding, here with 8 rows. It shares the read with the groups, so the
  // checks below also show that the triple takes precedence over it.
  b.add_pooled(595, {gemma_test::pooled_sub(8, 2816)}, 5);
  b.add_pooled(858, {gemma_test::pooled_sub(1408, 2816), gemma_test::pooled_sub(2816, 704)}, 1);
  // First item, number of groups, rows in a group: 4 * 65536 = 262144 rows.
  const g::RowGroups triple{1000, 4, 65536};
  const Opened o = open(b, {}, triple);
  const g::CellReader& r = o.reader;
  // A bf16 row of 2816 values is 5632 bytes. Row 70000 is row 70000 - 65536 = 4464 of the second
  // group, item 1001.
  auto row = r.slice("token_embd.weight", 70000ull * 5632, 5632);
  ASSERT_TRUE(row.ok()) << row.error();
  for (uint64_t at = 0; at < 5632; ++at) ASSERT_EQ(row.value()[at], b.byte_at(1001, 0, 4464, at)) << at;
  // Across a group boundary: the end of group 0's last row, then group 1's first.
  auto across = r.slice("token_embd.weight", 65535ull * 5632 + 5000, 1000);
  ASSERT_TRUE(across.ok());
  // The first row has 5632 - 5000 = 632 bytes left; the other 368 come from the next item.
  for (uint64_t at = 0; at < 632; ++at) ASSERT_EQ(across.value()[at], b.byte_at(1000, 0, 65535, 5000 + at));
  for (uint64_t at = 632; at < 1000; ++at) ASSERT_EQ(across.value()[at], b.byte_at(1001, 0, 0, at - 632));
  EXPECT_EQ(r.view("token_embd.weight").error(),
            "bin_cells: `token_embd.weight` is row-grouped; read it by view (the head) or by slice (the embed)");
  auto m = r.matrix("token_embd.weight");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m.value().groups);
  auto gv = r.view_of(m.value());
  ASSERT_TRUE(gv.ok()) << gv.error();
  EXPECT_EQ(gv.value().rows(), 262144u);
  const auto shape = r.shape("token_embd.weight");
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->dims[0], 262144u);
  EXPECT_EQ(shape->dims[1], 2816u);

  auto slices = r.group_slices(2, std::vector<uint64_t>{5});
  ASSERT_TRUE(slices.ok());
  ASSERT_EQ(slices.value().size(), 1u);
  // Cell 1 of the expert is its second matrix, 2816 rows of 704 values.
  auto down = r.cell(slices.value()[0].object, 1);
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(down.value().rows, 2816u);
  EXPECT_EQ(down.value().lines_per_row, 26u);

  // A read missing the last group; and the same read without the triple.
  const Opened part = open(b, {595, 1000, 1001, 1002}, triple);
  // The matrix needs every group, while a slice fails just for a group it touches: row 200000 lies
  // in the fourth, which starts at row 196608.
  EXPECT_EQ(part.reader.matrix("token_embd.weight").error(),
            "bin_cells: `token_embd.weight`'s 4 row groups are not all in this call's read");
  EXPECT_EQ(part.reader.slice("token_embd.weight", 200000ull * 5632, 2).error(),
            "bin_cells: `token_embd.weight` (item 1003) is not in this call's read");
  // Without the triple the name means item 595 again, and its 8 rows of 5632 bytes end at 45056.
  const Opened plain = open(b, {595});
  auto cells = plain.reader.matrix("token_embd.weight");
  ASSERT_TRUE(cells.ok());
  EXPECT_FALSE(cells.value().groups);
  EXPECT_EQ(plain.reader.slice("token_embd.weight", 8ull * 5632, 1).error(),
            "bin_cells: slice of `token_embd.weight` past its 45056 B");
  // The first group gives the row length, so without it no offset can be turned into a row.
  const Opened no_first = open(b, {1001}, triple);
  EXPECT_EQ(no_first.reader.slice("token_embd.weight", 0, 2).error(),
            "bin_cells: no `token_embd.weight` group in this call's read");
}

// The row-group triple is the caller's: a group holding fewer rows than it
// says is refused with a text when a row past them is asked, not a panic.
TEST(GemmaCells, RowGroupsShorterThanTheTripleAreRefused) {
  CellBuilder b(64, 3, 1.0f);
  b.add_pooled(1000, {gemma_test::pooled_sub(4, 2816)}, 0);
  // Two rows where the triple says four. Row 5 is row 1 here and readable; rows 6 and 7 would be
  // rows 2 and 3, which the item does not hold.
  b.add_pooled(1001, {gemma_test::pooled_sub(2, 2816)}, 1);
  const Opened o = open(b, {}, g::RowGroups{1000, 2, 4});
  const g::CellReader& r = o.reader;
  auto last = r.slice("token_embd.weight", 5ull * 5632, 5632);
  ASSERT_TRUE(last.ok()) << last.error();
  for (uint64_t at = 0; at < 5632; ++at) ASSERT_EQ(last.value()[at], b.byte_at(1001, 0, 1, at)) << at;
  EXPECT_EQ(r.slice("token_embd.weight", 6ull * 5632, 5632).error(),
            "bin_cells: `token_embd.weight` row 6 is row 2 of item 1001, which holds 2");
  EXPECT_EQ(r.slice("token_embd.weight", 7ull * 5632 + 10, 1).error(),
            "bin_cells: `token_embd.weight` row 7 is row 3 of item 1001, which holds 2");
  // Row 8 falls in a third group, past the two of the triple, and is reported as an absent item.
  EXPECT_EQ(r.slice("token_embd.weight", 8ull * 5632, 1).error(),
            "bin_cells: `token_embd.weight` (item 1002) is not in this call's read");
  // A group whose rows are of another size than the first group's.
  CellBuilder w(64, 4, 1.0f);
  w.add_pooled(1000, {gemma_test::pooled_sub(4, 2816)}, 0);
  // Rows of 1408 values are 2816 bytes. Offsets are divided by the first group's row length, so a
  // group with another length cannot be addressed and is refused.
  w.add_pooled(1001, {gemma_test::pooled_sub(4, 1408)}, 1);
  const Opened wide = open(w, {}, g::RowGroups{1000, 2, 4});
  EXPECT_EQ(wide.reader.slice("token_embd.weight", 4ull * 5632, 2).error(),
            "bin_cells: `token_embd.weight` item 1001 has rows of 2816 B, the first group 5632 B");
}

}  // namespace
