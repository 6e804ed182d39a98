/*
 * Checks the reader that finds named byte grids in a sorted list of views and answers slices, row
 * ranges and operands from them. Each test builds its views over counting bytes, sorts them with
 * grid_dup_sort and only then constructs GridCells. Results are often compared by address, which
 * shows that they point into the test's own buffer; that buffer and the view list must therefore
 * outlive the reader. Refusals are compared by their full text, so a change of wording breaks
 * these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <thread>

#include "moe_compute/src/kernels/weight_reader.hpp"

namespace mc = moe_compute;

namespace {

// Builds a view whose rows lie back to back, stride equal to row width. Callers that need gaps,
// runs or listed rows change the fields afterwards.
mc::kernels::GridView flat(std::string_view name, std::span<const uint8_t> bytes, uint64_t rows, uint64_t row_bytes,
                  mc::kernels::ElemForm form = mc::kernels::ElemForm::Bf16) {
  mc::kernels::GridView v;
  v.name = name;
  v.bytes = bytes;
  v.rows = rows;
  v.row_bytes = row_bytes;
  v.stride = row_bytes;
  v.form = form;
  return v;
}

// Each byte equals its own offset up to 255. The buffers here have at most 160 bytes, so a value
// identifies one position.
std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

}  // namespace

TEST(GridCellsTest, LookupSliceAndShape) {
  const auto bytes = iota_bytes(64);
  std::vector<mc::kernels::GridView> views = {flat("w.weightx", bytes, 4, 16), flat("w.weight", bytes, 4, 16),
                                     flat("ids", std::span(bytes).first(32), 2, 16),
                                     flat("packed", bytes, 4, 16, mc::kernels::ElemForm::Bytes)};
  // Index 2 is "ids" only until the sort, which moves it to the front and puts "w.weight" here.
  views[2].has_ids = true;
  views[2].ids = {3, 9};
  mc::kernels::grid_dup_sort(views);
  EXPECT_EQ(views[2].name, "w.weight");  // the shorter of two names sharing a prefix first
  const mc::kernels::GridCells r(views);
  EXPECT_EQ(r.view("w.weigh").error(), "grid_missing: w.weigh");
  EXPECT_FALSE(r.shape("w.weightxy").has_value());
  // A whole row, and one byte more.
  EXPECT_EQ(r.slice("w.weight", 32, 16).value(), std::vector<uint8_t>(bytes.begin() + 32, bytes.begin() + 48));
  EXPECT_EQ(r.slice("w.weight", 32, 17).error(), "grid_range: w.weight: [32, +17) crosses a 16 B row");
  // Offset 64 divided by 16 B a row is row 4, one past the last.
  EXPECT_EQ(r.slice("w.weight", 64, 2).error(), "grid_range: w.weight: row 4 of 4");
  // A row subset: listed rows by slice only.
  EXPECT_EQ(r.slice("ids", 9 * 16 + 2, 4).value(), std::vector<uint8_t>(bytes.begin() + 18, bytes.begin() + 22));
  EXPECT_EQ(r.slice("ids", 4 * 16, 4).error(), "grid_range: ids: row 4 is not in this call's read");
  EXPECT_EQ(r.view("ids").error(), "grid_sparse: ids holds a row subset; read it by slice");
  EXPECT_EQ(r.matrix("ids").error(), "grid_sparse: ids holds a row subset, not a matrix");
  EXPECT_EQ(r.rows("ids", 0, 1, 16).error(), "grid_sparse: ids holds a row subset, not a matrix");
  const auto sh = r.shape("ids");
  ASSERT_TRUE(sh.has_value());
  // The shape is that of the full grid as far as the ids tell: highest id 9 plus 1 gives 10 rows,
  // 16 B hold 8 bf16 values, and 10 * 16 = 160 B, although 32 B are present.
  EXPECT_EQ(sh->rows, 10u);
  EXPECT_EQ(sh->row_elems, 8u);
  EXPECT_EQ(sh->bytes, 160u);
  EXPECT_FALSE(r.shape("packed").has_value());
  // The other slots.
  r.hint("w.weight");
  EXPECT_EQ(*r.shared_slice("w.weight", 16, 4).value(), r.slice("w.weight", 16, 4).value());
  EXPECT_EQ(r.shared_slice("nope", 0, 1).error(), "grid_missing: nope");
  EXPECT_FALSE(r.groups("w.weight").has_value());
  EXPECT_FALSE(r.borrowed());
  EXPECT_EQ(r.name(), "grid_cells");
  const mc::kernels::SingleRankTransport one;
  EXPECT_EQ(one.ranks(), 1u);
  EXPECT_EQ(one.exchange("moe").error(),
            "fwd_run_tp: the moe exchange with no TP window (a session of one rank never exchanges)");
}

TEST(GridCellsTest, RowViewsOverFlatAndRunData) {
  const auto bytes = iota_bytes(160);
  mc::kernels::GridView runs = flat("r", {}, 10, 16);
  // Each run is its bytes, its first row and its row count: 64 B for rows 0 to 3, then 96 B for
  // rows 4 to 9. The view's own byte span stays empty.
  runs.runs = {{std::span(bytes).first(64), 0, 4}, {std::span(bytes).subspan(64, 96), 4, 6}};
  std::vector<mc::kernels::GridView> views = {runs, flat("f", bytes, 10, 16)};
  mc::kernels::grid_dup_sort(views);
  const mc::kernels::GridCells r(views);
  struct Case {
    const char* name;
    uint64_t first, count, expected;
    std::string error;
  };
  // Three separate refusals: 5 + 6 passes row 10, an empty range, and a caller that expects 8 B
  // rows where the grid has 16 B.
  const Case refused[] = {
      {"f", 5, 6, 16, "grid_range: f: rows [5, +6) x 16 B of a [10 x 16 B] value"},
      {"f", 3, 0, 16, "grid_range: f: rows [3, +0) x 16 B of a [10 x 16 B] value"},
      {"f", 0, 2, 8, "grid_range: f: rows [0, +2) x 8 B of a [10 x 16 B] value"},
  };
  for (const auto& c : refused) EXPECT_EQ(r.rows(c.name, c.first, c.count, c.expected).error(), c.error);
  // Ends exactly at row 10, which is allowed. Its data starts at 5 * 16 = 80.
  auto last = r.rows("f", 5, 5, 16);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value().form, mc::kernels::ViewForm::Grid);
  EXPECT_EQ(last.value().operand->grid.bytes.data(), bytes.data() + 80);
  // Inside one run: a grid view; across the boundary: runs whose rows add up.
  auto inside = r.rows("r", 5, 3, 16);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(inside.value().form, mc::kernels::ViewForm::Grid);
  EXPECT_EQ(inside.value().operand->grid.bytes.data(), bytes.data() + 80);
  // Rows 2 to 6 split into two from the first run, at byte 32, and three from the second, at byte
  // 64. First rows are renumbered from the start of the request, hence 0 and not 2.
  auto across = r.rows("r", 2, 5, 16);
  ASSERT_TRUE(across.ok());
  ASSERT_EQ(across.value().form, mc::kernels::ViewForm::Runs);
  const auto& pieces = across.value().operand->runs.runs;
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].first_row, 0u);
  EXPECT_EQ(pieces[0].rows + pieces[1].rows, 5u);
  EXPECT_EQ(pieces[0].bytes.data(), bytes.data() + 32);
  EXPECT_EQ(pieces[1].bytes.data(), bytes.data() + 64);
  EXPECT_EQ(r.view("r").value(), bytes);
}

// Lookups by name answer the first view of that name wherever the last
// lookup left off: in group order, backwards, skipping, after misses that
// sort between neighbours, and from several threads at once.
TEST(GridCellsTest, FindAnswersTheFirstViewOfItsNameInAnyOrder) {
  const auto bytes = iota_bytes(16);
  // "d" appears twice so that a lookup has to choose, and pointer comparison tells the two views
  // apart.
  std::vector<std::string> names = {"a", "a#g0000", "a#g0001", "a#g0002", "a#g0003", "a.b", "d", "d", "dd", "e#g0000",
                                    "e#g0001", "e#g0010", "z"};
  std::vector<mc::kernels::GridView> views;
  for (const std::string& n : names) views.push_back(flat(n, bytes, 1, 16));
  mc::kernels::grid_dup_sort(views);
  // The reference answer: a plain scan that remembers nothing between calls.
  const auto first = [&](std::string_view n) -> const mc::kernels::GridView* {
    for (const auto& v : views)
      if (v.name == n) return &v;
    return nullptr;
  };
  const mc::kernels::GridCells r(views);
  const std::vector<std::vector<std::string>> orders = {
      {"a#g0000", "a#g0001", "a#g0002", "a#g0003", "a.b"},
      {"a#g0003", "a#g0002", "a#g0001", "a#g0000", "a"},
      {"a", "a#g0001", "a#g0003", "d", "d", "dd", "e#g0001", "e#g0010", "z"},
      // Misses just after the last view found, and names that share its prefix.
      {"a#g0001", "a#g00015", "a#g0002", "a#g", "a#g0004", "a#g0003", "a.", "a.b", "c", "d", "dd", "de", "z", "zz"},
      {"z", "a", "d", "e#g0000", "e#g0002", "e#g0001", "", "a"},
  };
  for (const auto& order : orders) {
    for (const std::string& n : order) {
      EXPECT_EQ(r.find(n), first(n)) << n;
      EXPECT_EQ(r.shape(n).has_value(), first(n) != nullptr) << n;
    }
  }
  // Every thread walks the names from its own start; each answer as above.
  std::vector<std::string> asked = names;
  asked.insert(asked.end(), {"b", "a#g0004", "e#g0002", "zz"});
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        // Seventeen names are asked, and the threads start at positions 0, 5, 10 and 15, so they
        // look up different names at the same time.
        const std::string& n = asked[(static_cast<size_t>(t) * 5 + static_cast<size_t>(round)) % asked.size()];
        // Each thread counts in its own slot, which needs no lock, and the slots are read after
        // the joins.
        if (r.find(n) != first(n)) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The reader's own operand is the one its matrix view gives through
// cell_view_read (the way every reader answers by default): the same form,
// shape and bytes, or the same refusal.
TEST(GridCellsTest, OperandEqualsTheMatrixViewRead) {
  const auto bytes = iota_bytes(160);
  mc::kernels::GridView runs = flat("runs", {}, 10, 12);
  runs.stride = 16;
  // Rows of 12 B every 16 B: four rows span 3 * 16 + 12 = 60 B and six span 92 B, because the last
  // row of a run carries no gap.
  runs.runs = {{std::span(bytes).first(60), 0, 4}, {std::span(bytes).subspan(64, 92), 4, 6}};
  mc::kernels::GridView strided = flat("strided", std::span(bytes).first(156), 10, 12);
  strided.stride = 16;
  mc::kernels::GridView ids = flat("ids", std::span(bytes).first(32), 2, 16);
  ids.has_ids = true;
  ids.ids = {1, 5};
  std::vector<mc::kernels::GridView> views = {flat("flat", bytes, 10, 16), runs, strided, ids};
  mc::kernels::grid_dup_sort(views);
  const mc::kernels::GridCells r(views);
  for (const char* name : {"flat", "runs", "strided", "ids", "missing", "flat#g0000"}) {
    auto fast = r.operand(name);
    // The qualified name bypasses virtual dispatch and calls the base class's operand on the same
    // object.
    auto slow = r.WeightReader::operand(name);
    ASSERT_EQ(fast.ok(), slow.ok()) << name;
    // After a refusal there is no value to compare, so the texts are checked and the rest is
    // skipped.
    if (!slow.ok()) {
      EXPECT_EQ(fast.error(), slow.error()) << name;
      continue;
    }
    const mc::kernels::GemmOperand& a = fast.value();
    const mc::kernels::GemmOperand& b = slow.value();
    ASSERT_EQ(a.form, b.form) << name;
    EXPECT_EQ(a.grid.rows, b.grid.rows) << name;
    EXPECT_EQ(a.grid.row_bytes, b.grid.row_bytes) << name;
    EXPECT_EQ(a.grid.stride, b.grid.stride) << name;
    // Equal addresses, not just equal contents, show that both ways refer to the same bytes.
    EXPECT_EQ(a.grid.bytes.data(), b.grid.bytes.data()) << name;
    EXPECT_EQ(a.grid.bytes.size(), b.grid.bytes.size()) << name;
    EXPECT_EQ(a.runs.stride, b.runs.stride) << name;
    ASSERT_EQ(a.runs.runs.size(), b.runs.runs.size()) << name;
    for (size_t i = 0; i < a.runs.runs.size(); ++i) {
      EXPECT_EQ(a.runs.runs[i].bytes.data(), b.runs.runs[i].bytes.data()) << name;
      EXPECT_EQ(a.runs.runs[i].bytes.size(), b.runs.runs[i].bytes.size()) << name;
      EXPECT_EQ(a.runs.runs[i].first_row, b.runs.runs[i].first_row) << name;
      EXPECT_EQ(a.runs.runs[i].rows, b.runs.runs[i].rows) << name;
    }
  }
  // Agreement alone would also pass if both ways chose the same wrong form, so the expected forms
  // are fixed here.
  EXPECT_EQ(r.operand("flat").value().form, mc::kernels::ViewForm::Grid);
  EXPECT_EQ(r.operand("runs").value().form, mc::kernels::ViewForm::Runs);
  EXPECT_EQ(r.operand("ids").error(), "grid_sparse: ids holds a row subset, not a matrix");
}
