/*
 * Checks that a matrix can be multiplied straight from the storage form it was read in, with
 * results equal bit for bit to a plain reference loop. A fixture builds one cell read in memory
 * and hands out views of it: single objects, groups of objects, or rows copied into a shared
 * buffer. cell_view_read turns a view into an operand or refuses it, and the products then run
 * that operand at several thread counts and splits. The views borrow the fixture's bytes, so the
 * fixture has to outlive them; only copied rows carry their own buffer. Refusals are compared by
 * their full text, so rewording a message breaks these tests.
 */
#include "moe_compute/src/kernels/tensor_view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/gemv.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"
#include "moe_compute/tests/gemma_cell_builder.hpp"
#include "moe_compute/tests/gemma_test_fan.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
using moe_compute_test::ThreadFan;

namespace {

using Weights = std::vector<std::vector<float>>;  // N rows of K values

// A non-zero header makes the offset matter: code that read from the start of the buffer would
// take header bytes for weights.
constexpr uint64_t kHeader = 16;

// Each output one fused dot product in index order from +0.
mc::kernels::F32Rows fma_reference(const Weights& w, const std::vector<std::vector<float>>& x, uint64_t k) {
  mc::kernels::F32Rows out(x.size(), std::vector<float>(w.size()));
  for (size_t m = 0; m < x.size(); ++m)
    for (size_t n = 0; n < w.size(); ++n) {
      float acc = 0.0f;
      // std::fma rounds once per step, and float sums depend on order, so a kernel must match both
      // to pass the exact comparisons. Only the first k values of an activation row are read, so
      // rows may be longer.
      for (uint64_t i = 0; i < k; ++i) acc = std::fma(w[n][i], x[m][i], acc);
      out[m][n] = acc;
    }
  return out;
}

// Each value is passed through bf16 and back, so storing it as bf16 later loses nothing and the
// reference can work on the same numbers as the stored matrix.
std::vector<float> random_values(std::mt19937& g, size_t n) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& f : v) f = gemma_test::bf16_value(gemma_test::bf16_of(d(g)));
  return v;
}

// A CELL read of four objects, written by the test's own builder:
//   item 10: 13 rows of 40 bf16 (two lines a row), one block;
//   items 20, 21, 22: 5, 5 and 3 rows of 40 bf16, the groups of one matrix;
//   item 30: 10 rows of 84 bf16 (three lines a row) mapped onto a pool in
//            blocks of 16 lines, so rows straddle blocks;
//   item 40: 4 rows of 20 bf16, a group that does not match the others.
struct Fixture {
  static constexpr uint64_t kK = 40, kPooledK = 84;
  gemma_test::CellBuilder builder{32, 7, 1.0f};
  gemma_test::CellRead read;
  std::vector<uint8_t> index, items;
  // The handle's data is a span over read.data, not a copy. The bytes it was made from are
  // therefore kept as members beside it, and a copied Fixture would still refer to the first one's
  // data.
  mc::kernels::CellsHandle handle;

  Fixture() {
    // One generator feeds the objects in turn, so adding or reordering an object changes the
    // values of those after it. The tests read expected values back from the builder and so do not
    // depend on particular numbers.
    std::mt19937 g(11);
    builder.add_object(10, {gemma_test::bf16_sub(13, kK, random_values(g, 13 * kK))});
    builder.add_object(20, {gemma_test::bf16_sub(5, kK, random_values(g, 5 * kK))});
    builder.add_object(21, {gemma_test::bf16_sub(5, kK, random_values(g, 5 * kK))});
    builder.add_object(22, {gemma_test::bf16_sub(3, kK, random_values(g, 3 * kK))});
    builder.add_pooled(30, {gemma_test::pooled_sub(10, kPooledK)}, 3);
    builder.add_object(40, {gemma_test::bf16_sub(4, 20, random_values(g, 4 * 20))});
    read = builder.build();
    index = read.map_bytes();
    items = read.item_bytes();
    // The index is parsed for one exact data size, which is later checked against the buffer a
    // view carries, so size, index and items must come from the same build.
    auto bin = mc::kernels::bin_cells_read(read.data.size(), index, items);
    // A constructor cannot return the error, so a failed parse throws and stops the test that made
    // the fixture.
    if (!bin.ok()) throw std::runtime_error(bin.error());
    handle = {bin.value().view, read.data};
  }

  // Object o of the read (items ascend: 10, 20, 21, 22, 30, 40).
  mc::kernels::CellsRef cells(uint64_t o) const { return {handle, o}; }
  // per is the row count of each object in the run; the last one may hold fewer. groups(1, 3, 5)
  // covers items 20, 21 and 22 as one matrix of 5 + 5 + 3 = 13 rows.
  mc::kernels::GroupsRef groups(uint64_t first, uint64_t count, uint64_t per) const { return {handle, first, count, per}; }

  // The builder's own values of rows of items.
  Weights rows_of(std::initializer_list<uint64_t> its, uint64_t k) const {
    Weights w;
    for (uint64_t it : its) {
      // These counts repeat the ones given to the builder in the constructor and must change with
      // them; items 20 and 21 take the final 5.
      const uint64_t rows = it == 10 ? 13 : it == 22 ? 3 : it == 30 ? 10 : it == 40 ? 4 : 5;
      for (uint64_t r = 0; r < rows; ++r) w.push_back(builder.bf16_row(it, 0, r, k));
    }
    return w;
  }

  // Rows [first, first + count) of item 10 as the bf16 bytes a cell reader
  // copies out, behind a header of its own in the shared buffer.
  mc::kernels::SharedFlat copied_rows(uint64_t first, uint64_t count) const {
    // The buffer begins as 16 filler bytes and the rows are appended after them. copied_rows(2, 3)
    // gives 16 + 3 * 80 = 256 bytes, with the view starting at 16 and 240 long.
    auto buf = std::make_shared<std::vector<uint8_t>>(kHeader, 0xEE);
    for (uint64_t r = first; r < first + count; ++r)
      for (uint64_t b = 0; b < 2 * kK; ++b) buf->push_back(builder.byte_at(10, 0, r, b));
    return {buf, kHeader, buf->size() - kHeader};
  }
};

// The seed fixes the rows, so a failure repeats with the same input. The tests ask for rows longer
// than K where they want to see the surplus ignored.
std::vector<std::vector<float>> activations(uint64_t m, uint64_t len, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<std::vector<float>> x;
  for (uint64_t i = 0; i < m; ++i) x.push_back(random_values(g, len));
  return x;
}

mc::kernels::ActRows act(const std::vector<std::vector<float>>& x) {
  mc::kernels::ActRows r;
  for (const auto& row : x) r.emplace_back(row);
  return r;
}

TEST(CellViewRead, EachFormBecomesItsOperand) {
  const Fixture f;
  const std::vector<uint8_t> dense(4 * 2 * 8, 1);
  // Only the pointer to this weight is checked below, so its methods do the least that satisfies
  // the interface: stage writes nothing and try_gemm declines by returning no result.
  struct StubStaged final : mc::kernels::StagedWeight {
    uint64_t rows() const override { return 4; }
    uint64_t in_dim() const override { return 8; }
    void stage(uint64_t, uint64_t, uint8_t*, uint64_t) const override {}
    std::string name() const override { return "stub"; }
    std::optional<base::Result<mc::kernels::F32Rows>> try_gemm(uint64_t, uint64_t, const mc::kernels::ActRows&,
                                                      uint64_t) const override {
      return std::nullopt;
    }
  };
  const auto staged = std::make_shared<StubStaged>();
  const std::span<const uint8_t> d(dense);

  const mc::kernels::SharedFlat header_rows = f.copied_rows(2, 3);
  const mc::kernels::SharedFlat whole{std::make_shared<std::vector<uint8_t>>(dense), 0, dense.size()};
  struct Case {
    const char* what;
    mc::kernels::TensorView view;
    mc::kernels::ViewForm form;
    uint64_t rows, row_bytes;   // cells / groups: the operand's shape
    const uint8_t* first_byte;  // flat and the passing forms: where the bytes start
    uint64_t len;
  };
  // A row of 40 bf16 is 80 bytes and one of 84 is 168. The first six views have to be resolved by
  // the read; the others wrap a ready operand and must come out in the same form, over the same
  // bytes.
  const Case cases[] = {
      {"flat past its header", header_rows, mc::kernels::ViewForm::Flat, 0, 0, header_rows.owner->data() + kHeader, 3 * 80},
      {"flat, the whole buffer", whole, mc::kernels::ViewForm::Flat, 0, 0, whole.owner->data(), dense.size()},
      {"cells of one object", f.cells(0), mc::kernels::ViewForm::Cells, 13, 80, nullptr, 0},
      {"cells over pooled blocks", f.cells(4), mc::kernels::ViewForm::Cells, 10, 168, nullptr, 0},
      {"groups of three", f.groups(1, 3, 5), mc::kernels::ViewForm::Groups, 13, 80, nullptr, 0},
      {"one group, fewer rows than a group", f.groups(3, 1, 5), mc::kernels::ViewForm::Groups, 3, 80, nullptr, 0},
      {"plain flat", mc::kernels::GemmOperand(mc::kernels::FlatOperand{d}), mc::kernels::ViewForm::Flat, 0, 0, d.data(), d.size()},
      {"grid", mc::kernels::GemmOperand(mc::kernels::GridOperand{4, 16, 16, d}), mc::kernels::ViewForm::Grid, 0, 0, d.data(), d.size()},
      {"runs", mc::kernels::GemmOperand(mc::kernels::RunsOperand{4, 16, 16, {{d, 0, 4}}}), mc::kernels::ViewForm::Runs, 0, 0, d.data(),
       d.size()},
      {"bf16e4", mc::kernels::GemmOperand(mc::kernels::Bf16e4Operand{4, 8, {{d, 8, 0, 4}}}), mc::kernels::ViewForm::Bf16e4, 0, 0, d.data(),
       d.size()},
      {"staged", mc::kernels::GemmOperand(mc::kernels::StagedOperand{staged}), mc::kernels::ViewForm::Staged, 0, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = mc::kernels::cell_view_read(c.view);
    ASSERT_TRUE(op.ok()) << op.error();
    const mc::kernels::GemmOperand& o = op.value();
    ASSERT_EQ(o.form, c.form);
    switch (o.form) {
      case mc::kernels::ViewForm::Flat:
        EXPECT_EQ(o.flat.bytes.data(), c.first_byte);
        EXPECT_EQ(o.flat.bytes.size(), c.len);
        // Only a shared flat view has an owner to compare; a ready flat operand was built from a
        // bare span.
        if (!c.view.operand) {
          EXPECT_EQ(o.flat.keep, c.view.flat.owner);  // the operand keeps the buffer
        }
        break;
      case mc::kernels::ViewForm::Cells:
        EXPECT_EQ(o.cells.cell.rows, c.rows);
        EXPECT_EQ(o.cells.cell.row_bytes, c.row_bytes);
        // A line carries 56 bytes of a row, and a part line counts as a whole one: 80 bytes take
        // (80 + 55) / 56 = 2 lines, and 168 bytes take 3.
        EXPECT_EQ(o.cells.cell.lines_per_row, (c.row_bytes + 55) / 56);
        // The operand points into the read's own data, which shows that the cells were not copied.
        EXPECT_EQ(o.cells.cell.data, f.read.data.data());
        break;
      case mc::kernels::ViewForm::Groups:
        EXPECT_EQ(o.groups.groups.total_rows, c.rows);
        EXPECT_EQ(o.groups.groups.row_bytes, c.row_bytes);
        EXPECT_EQ(o.groups.groups.first, c.view.groups.first);
        EXPECT_EQ(o.groups.groups.groups.size(), c.view.groups.count);
        // This stays 5 even for the single group of 3 rows: it is the nominal size from the view,
        // not the number of rows present.
        EXPECT_EQ(o.groups.rows_per_group, 5u);
        break;
      case mc::kernels::ViewForm::Grid: EXPECT_EQ(o.grid.bytes.data(), c.first_byte); break;
      case mc::kernels::ViewForm::Runs: EXPECT_EQ(o.runs.runs.at(0).bytes.data(), c.first_byte); break;
      case mc::kernels::ViewForm::Bf16e4: EXPECT_EQ(o.e4.entries.at(0).frame.data(), c.first_byte); break;
      case mc::kernels::ViewForm::Staged: EXPECT_EQ(o.staged.weight, staged); break;
    }
  }
}

TEST(CellViewRead, RefusalsOfTheReadsPassThrough) {
  const Fixture f;
  const mc::kernels::SharedFlat rows = f.copied_rows(0, 1);
  struct Case {
    const char* what;
    mc::kernels::TensorView view;
    std::string error;
  };
  // The read has 6 objects, so index 6 and the run 4..+3 both pass its end. groups(2, 3, 5) fails
  // because item 22, with 3 rows, is in the middle, where a full 5 is required. groups(1, 2, 4) is
  // refused at group 0 already, since item 20 has 5 rows. The flat buffer is 16 + 80 = 96 bytes,
  // so 81 bytes from 16 end at 97, and an offset of 97 is refused even for zero bytes.
  const Case cases[] = {
      {"object past the read", f.cells(6), "cell_view_range: object 6 of 6"},
      {"groups past the read", f.groups(4, 3, 10), "cell_groups_shape: groups 4..+3 of a 6-object read, 10 rows each"},
      {"no groups", f.groups(1, 0, 5), "cell_groups_shape: groups 1..+0 of a 6-object read, 5 rows each"},
      {"zero rows a group", f.groups(1, 2, 0), "cell_groups_shape: groups 1..+2 of a 6-object read, 0 rows each"},
      {"a group of another width", f.groups(3, 2, 3),
       "cell_groups_shape: group 1 is 10 rows x 168 B (type 2); group 0 80 B (type 2); 3 rows per group"},
      {"a middle group short of its rows", f.groups(2, 3, 5),
       "cell_groups_shape: group 1 is 3 rows x 80 B (type 2); group 0 80 B (type 2); 5 rows per group"},
      {"a last group past its rows", f.groups(1, 2, 4),
       "cell_groups_shape: group 0 is 5 rows x 80 B (type 2); group 0 80 B (type 2); 4 rows per group"},
      {"flat rows past their buffer", mc::kernels::SharedFlat{rows.owner, kHeader, rows.len + 1},
       "cell_view_read: flat rows [16, +81) pass their shared buffer of 96 B"},
      {"flat rows from past the buffer", mc::kernels::SharedFlat{rows.owner, 97, 0},
       "cell_view_read: flat rows [97, +0) pass their shared buffer of 96 B"},
      {"flat rows without a buffer", mc::kernels::SharedFlat{nullptr, 0, 2},
       "cell_view_read: flat rows [0, +2) pass their shared buffer of 0 B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto op = mc::kernels::cell_view_read(c.view);
    ASSERT_FALSE(op.ok());
    EXPECT_EQ(op.error(), c.error);
  }
  // A data binary other than the one the index was parsed for.
  mc::kernels::CellsRef other = f.cells(0);
  // Only the copy's span is shortened, by 64 bytes; the index still records the full size, and the
  // mismatch is reported before any cell is read.
  other.read.data = other.read.data.first(other.read.data.size() - 64);
  EXPECT_EQ(mc::kernels::cell_view_read(other).error(),
            "cell_view_mismatch: the index was parsed for " + std::to_string(f.read.data.size()) +
                " B, the buffer has " + std::to_string(f.read.data.size() - 64) + " B");
}

// A shared flat view outlives the reader that copied it: the operand keeps
// the buffer.
TEST(CellViewRead, FlatOperandKeepsItsBuffer) {
  const Fixture f;
  std::optional<mc::kernels::GemmOperand> op;
  // A weak pointer watches the buffer without keeping it alive, so it can tell whether the operand
  // is the one that does.
  std::weak_ptr<const std::vector<uint8_t>> seen;
  {
    // rows is the only other owner and ends with this block; after it the buffer lives through op
    // alone, and the product below reads from it.
    const mc::kernels::SharedFlat rows = f.copied_rows(0, 13);
    seen = rows.owner;
    op = mc::kernels::cell_view_read(rows).value();
  }
  ASSERT_FALSE(seen.expired());
  ThreadFan fan(2);
  const auto x = activations(2, Fixture::kK, 3);
  EXPECT_EQ(mc::kernels::grid_gemm(fan, *op, 13, Fixture::kK, act(x), 4).value(),
            fma_reference(f.rows_of({10}, Fixture::kK), x, Fixture::kK));
  // Dropping the operand must free the buffer, which also shows that the finished product kept no
  // reference to it.
  op.reset();
  EXPECT_TRUE(seen.expired());
}

TEST(CellRowsGemm, BitExactAtEveryWidthAndSplit) {
  const Fixture f;
  struct Case {
    const char* what;
    mc::kernels::TensorView view;
    Weights w;
    uint64_t k;
  };
  const Case cases[] = {
      {"cells", f.cells(0), f.rows_of({10}, Fixture::kK), Fixture::kK},
      {"cells over pooled blocks", f.cells(4), f.rows_of({30}, Fixture::kPooledK), Fixture::kPooledK},
      {"groups", f.groups(1, 3, 5), f.rows_of({20, 21, 22}, Fixture::kK), Fixture::kK},
      {"flat past its header", f.copied_rows(0, 13), f.rows_of({10}, Fixture::kK), Fixture::kK},
  };
  for (const Case& c : cases) {
    auto op = mc::kernels::cell_view_read(c.view);
    ASSERT_TRUE(op.ok()) << op.error();
    // Rows three values longer than K: the values past K are ignored.
    const auto x = activations(5, c.k + 3, 17);
    // One reference serves all widths and splits: each output is a dot product of its own, so
    // dividing the rows among threads must not change a bit.
    const mc::kernels::F32Rows want = fma_reference(c.w, x, c.k);
    for (uint64_t width : moe_compute_test::test_widths()) {
      ThreadFan fan(width);
      // Zero parts is a valid request and must give the same result; 16 parts exceeds the 10 or 13
      // rows of these matrices.
      for (uint64_t parts : {0u, 1u, 4u, 16u}) {
        SCOPED_TRACE(std::string(c.what) + " width " + std::to_string(width) + " parts " + std::to_string(parts));
        auto got = mc::kernels::grid_gemm(fan, op.value(), c.w.size(), c.k, act(x), parts);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got.value(), want);
      }
    }
    ThreadFan fan(2);
    // No activation rows is not an error: the product succeeds with an empty result.
    auto none = mc::kernels::grid_gemm(fan, op.value(), c.w.size(), c.k, {}, 4);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());
  }
}

TEST(CellRowsGemm, ShapeRefusals) {
  const Fixture f;
  const mc::kernels::GemmOperand cells = mc::kernels::cell_view_read(f.cells(0)).value();
  const mc::kernels::GemmOperand groups = mc::kernels::cell_view_read(f.groups(1, 3, 5)).value();
  struct Case {
    const mc::kernels::GemmOperand* op;
    uint64_t n, k;
    std::string error;
  };
  // Widths are compared in bytes, two per value, so K = 39 is expected as 78 B. For the groups, 15
  // would be three full groups of 5, but the last holds only 3 rows, so the total stays 13.
  const Case cases[] = {
      {&cells, 12, 40, "view_shape: cells [13 x 80 B], expected [12 x 80 B]"},
      {&cells, 13, 39, "view_shape: cells [13 x 80 B], expected [13 x 78 B]"},
      {&cells, 13, 0, "view_shape: cells [13 x 80 B], expected [13 x 0 B]"},
      {&groups, 15, 40, "view_shape: groups [13 x 80 B], expected [15 x 80 B]"},
      {&groups, 13, 28, "view_shape: groups [13 x 80 B], expected [13 x 56 B]"},
  };
  ThreadFan fan(2);
  const auto x = activations(1, 40, 5);
  for (const Case& c : cases) {
    // The product and the check on its own must give the same text, so a caller can test the shape
    // ahead of the work and see the same refusal.
    EXPECT_EQ(mc::kernels::grid_gemm(fan, *c.op, c.n, c.k, act(x), 2).error(), c.error);
    EXPECT_EQ(mc::kernels::operand_shape_check(*c.op, c.n, c.k).error(), c.error);
  }
}

// One activation row by a cell view: the outputs in pieces of
// ceil(N / max(parts, 1)) rows as one batch; a view that does not hold the
// tensor, or a row of another length, stops the call.
TEST(CellRowsGemm, CellGemvPiecesAndStops) {
  const Fixture f;
  mc::kernels::MatrixView cells;
  cells.form = mc::kernels::MatrixView::Form::Cells;
  // The single-row products take a MatrixView rather than an operand, so the resolved cell is
  // lifted out of one. It still refers to the fixture's data.
  cells.cell = mc::kernels::cell_view_read(f.cells(0)).value().cells.cell;
  mc::kernels::MatrixView groups;
  groups.form = mc::kernels::MatrixView::Form::Groups;
  groups.groups = mc::kernels::cell_view_read(f.groups(1, 3, 5)).value().groups.groups;
  groups.per_object = 5;
  const auto x = activations(1, Fixture::kK, 31)[0];
  const auto want = fma_reference(f.rows_of({10}, Fixture::kK), {x}, Fixture::kK)[0];
  const auto want_groups = fma_reference(f.rows_of({20, 21, 22}, Fixture::kK), {x}, Fixture::kK)[0];
  gemma_test::RecordingFan fan(3);
  // Pairs of parts and expected jobs for 13 rows. With 4 parts a piece is ceil(13 / 4) = 4 rows,
  // giving 4, 4, 4 and 1; with 5 it is 3 rows, giving 5 jobs; with 16 it is one row, giving 13.
  // Zero parts counts as one.
  const std::pair<uint64_t, uint64_t> pieces[] = {{0, 1}, {1, 1}, {4, 4}, {5, 5}, {16, 13}};
  for (auto [parts, jobs] : pieces) {
    EXPECT_EQ(mc::kernels::cells_gemv(fan, cells, 13, Fixture::kK, x, parts), want);
    // The recorded batch size shows how the work was split, which the output cannot, being the
    // same for every split.
    EXPECT_EQ(fan.last_batch.load(), jobs) << parts;
    EXPECT_EQ(mc::kernels::groups_gemv(fan, groups, 13, Fixture::kK, x, parts), want_groups);
    EXPECT_EQ(fan.last_batch.load(), jobs) << parts;
  }
  using gemma_test::panic_text;
  EXPECT_EQ(panic_text([&] { (void)mc::kernels::cells_gemv(fan, cells, 12, Fixture::kK, x, 2); }),
            "cell view of 13 rows x 2 lines does not hold a [12 x 40] tensor");
  // 57 values are 114 bytes and need three lines, one more than the view's rows have.
  EXPECT_EQ(panic_text([&] { (void)mc::kernels::cells_gemv(fan, cells, 13, 57, std::vector<float>(57), 2); }),
            "cell view of 13 rows x 2 lines does not hold a [13 x 57] tensor");
  EXPECT_EQ(panic_text([&] { (void)mc::kernels::groups_gemv(fan, groups, 13, 0, {}, 2); }),
            "cell view of 13 rows x 2 lines does not hold a [13 x 0] tensor");
  // Here the row length must equal K exactly, unlike grid_gemm, which ignores values past K.
  EXPECT_EQ(panic_text([&] { (void)mc::kernels::cells_gemv(fan, cells, 13, Fixture::kK, std::vector<float>(41), 2); }),
            "cell gemv: an activation row of 41 values, K is 40");
  EXPECT_EQ(panic_text([&] { (void)mc::kernels::groups_gemv(fan, cells, 13, Fixture::kK, x, 2); }),
            "cell gemv: the view is not of the form this product reads");
}

// The reader of a cell read, as the forward path's steps see one: named
// matrices answer references, row ranges copied rows behind a header.
class CellTestReader final : public mc::kernels::WeightReader {
 public:
  // The reader keeps a reference to the fixture, so the fixture must be declared first and outlive
  // it. "bad_groups" can be stored without complaint because a view is checked only when
  // cell_view_read resolves it.
  explicit CellTestReader(const Fixture& f) : f_(f) {
    views_.emplace("w", f.cells(0));
    views_.emplace("g", f.groups(1, 3, 5));
    views_.emplace("p", f.cells(4));
    views_.emplace("bad_groups", f.groups(2, 3, 5));
  }
  // Whole-tensor views and slices fail on purpose: a product that fell back to them would return
  // an error instead of passing unnoticed.
  base::Result<std::vector<uint8_t>> view(std::string_view) const override { return base::error("no view"); }
  base::Result<std::vector<uint8_t>> slice(std::string_view, uint64_t, uint64_t) const override {
    return base::error("no slice");
  }
  std::optional<mc::kernels::TensorShape> shape(std::string_view) const override { return std::nullopt; }
  base::Result<mc::kernels::TensorView> matrix(std::string_view name) const override {
    auto it = views_.find(std::string(name));
    if (it == views_.end()) return base::error("cell_test: no " + std::string(name));
    return it->second;
  }
  base::Result<mc::kernels::TensorView> rows(std::string_view name, uint64_t first, uint64_t count,
                                    uint64_t width) const override {
    // Only "w" answers row ranges, and width is in bytes: 2 * 40 = 80. The range has to end within
    // the 13 rows of item 10.
    if (name != "w" || width != 2 * Fixture::kK || first + count > 13) return base::error("cell_test: rows");
    return mc::kernels::TensorView(f_.copied_rows(first, count));
  }
  bool is_cell_read() const override { return true; }
  std::string name() const override { return "cell_test"; }

 private:
  const Fixture& f_;
  std::map<std::string, mc::kernels::TensorView> views_;
};

TEST(CellRowsGemm, TensorGemmMakesItsOperandThroughTheCellRead) {
  const Fixture f;
  const CellTestReader reader(f);
  ThreadFan fan(3);
  // The rows are 84 values long to suit the pooled matrix; the products with K = 40 use the first
  // 40 of them.
  const auto x = activations(3, Fixture::kPooledK, 23);
  EXPECT_EQ(mc::kernels::tensor_gemm(fan, reader, "w", 13, Fixture::kK, act(x), 4).value(),
            fma_reference(f.rows_of({10}, Fixture::kK), x, Fixture::kK));
  EXPECT_EQ(mc::kernels::tensor_gemm(fan, reader, "g", 13, Fixture::kK, act(x), 4).value(),
            fma_reference(f.rows_of({20, 21, 22}, Fixture::kK), x, Fixture::kK));
  EXPECT_EQ(mc::kernels::tensor_gemm(fan, reader, "p", 10, Fixture::kPooledK, act(x), 16).value(),
            fma_reference(f.rows_of({30}, Fixture::kPooledK), x, Fixture::kPooledK));
  // The product's refusal carries the tensor name; the reader's and the cell
  // read's pass unchanged.
  EXPECT_EQ(mc::kernels::tensor_gemm(fan, reader, "w", 14, Fixture::kK, act(x), 4).error(),
            "w: view_shape: cells [13 x 80 B], expected [14 x 80 B]");
  EXPECT_EQ(mc::kernels::tensor_gemm(fan, reader, "nope", 13, Fixture::kK, act(x), 4).error(), "cell_test: no nope");
  EXPECT_EQ(mc::kernels::tensor_gemm(fan, reader, "bad_groups", 13, Fixture::kK, act(x), 4).error(),
            "cell_groups_shape: group 1 is 3 rows x 80 B (type 2); group 0 80 B (type 2); 5 rows per group");
}

TEST(CellRowsGemm, CellOperandsTakeTheSingleProducts) {
  const Fixture f;
  const CellTestReader reader(f);
  ThreadFan fan(4);
  const auto x = activations(2, Fixture::kPooledK, 29);
  const auto xs = act(x);
  auto& kc = mc::kernels::KernelCounters::instance();
  // The counter is shared by the whole process, so the test compares it with its value before the
  // call rather than with zero.
  const uint64_t fans_before = kc.fused_fans.load();
  // Whole tensors, and rows [2, 9) of one read as copied rows.
  const std::vector<mc::kernels::MatrixEntry> entries = {
      {"w", xs, 13, Fixture::kK, 0, 13},
      {"g", xs, 13, Fixture::kK, 0, 13},
      {"w", {}, 13, Fixture::kK, 0, 13},
      {"w", xs, 7, Fixture::kK, 2, 13},
  };
  auto outs = mc::kernels::gemm_many(fan, reader, entries, 8);
  ASSERT_TRUE(outs.ok()) << outs.error();
  EXPECT_EQ(kc.fused_fans.load(), fans_before);  // no fused pass
  const Weights w = f.rows_of({10}, Fixture::kK);
  EXPECT_EQ(outs.value()[0], fma_reference(w, x, Fixture::kK));
  EXPECT_EQ(outs.value()[1], fma_reference(f.rows_of({20, 21, 22}, Fixture::kK), x, Fixture::kK));
  EXPECT_TRUE(outs.value()[2].empty());
  EXPECT_EQ(outs.value()[3], fma_reference(Weights(w.begin() + 2, w.begin() + 9), x, Fixture::kK));
  // A failure of a single product stops the call with its text.
  EXPECT_EQ(mc::kernels::gemm_many(fan, reader, {{"w", xs, 13, Fixture::kK, 0, 13}, {"bad_groups", xs, 13, 40, 0, 13}}, 8)
                .error(),
            "cell_groups_shape: group 1 is 3 rows x 80 B (type 2); group 0 80 B (type 2); 5 rows per group");
}

TEST(CellRowsGemm, CellOperandsDoNotBand) {
  const Fixture f;
  const mc::kernels::GemmOperand cells = mc::kernels::cell_view_read(f.cells(0)).value();
  const mc::kernels::GemmOperand groups = mc::kernels::cell_view_read(f.groups(1, 3, 5)).value();
  // A window is a row range [first, end) cut from an operand. Cells and groups refuse it even when
  // the range lies within their rows.
  EXPECT_EQ(mc::kernels::operand_window(cells, 0, 4, Fixture::kK).error(), "band: this view form (cells / groups) does not band");
  EXPECT_EQ(mc::kernels::operand_window(groups, 4, 8, Fixture::kK).error(),
            "band: this view form (cells / groups) does not band");
  // A flat window keeps the buffer its rows lie in.
  const mc::kernels::GemmOperand flat = mc::kernels::cell_view_read(f.copied_rows(0, 13)).value();
  auto win = mc::kernels::operand_window(flat, 4, 8, Fixture::kK);
  ASSERT_TRUE(win.ok());
  // Rows 4 to 7 at 80 bytes each start 320 bytes in and are 320 long. The window shares the bytes
  // instead of copying them, so it must hold the buffer as well.
  EXPECT_EQ(win.value().flat.bytes.data(), flat.flat.bytes.data() + 4 * 2 * Fixture::kK);
  EXPECT_EQ(win.value().flat.bytes.size(), 4 * 2 * Fixture::kK);
  EXPECT_EQ(win.value().flat.keep, flat.flat.keep);
}

}  // namespace
