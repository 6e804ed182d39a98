/*
 * Checks the path from raw tensor bytes to numbers: byte runs are joined into rows, named views
 * over them are checked and sorted, and a reader built on the checked views hands out small
 * tensors, embedding rows and matrix operands. The views borrow their bytes, so each test keeps
 * its buffers in locals that outlive them. Failures come back as values whose text is compared
 * word for word, so changing a message in the kernels means changing it here; an index past the id
 * list is tested as a panic instead. The sort and the packed product are compared with plainer
 * computations of the same answer.
 */
#include "moe_compute/src/kernels/grid.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "base/src/panic.hpp"

#include "compute_base/tests/e4_writer.hpp"
#include "moe_compute/src/kernels/mx_pair.hpp"
#include "moe_compute/src/kernels/norms.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;

namespace {

using Bytes = std::vector<uint8_t>;

// The view borrows b without copying it, which is why the sort test can compare data pointers. A
// temporary must not be passed unless the view is used up in the same expression.
mc::kernels::GridView view_of(std::string_view name, const Bytes& b, uint64_t rows, uint64_t row_bytes, uint64_t stride,
                     mc::kernels::ElemForm form = mc::kernels::ElemForm::Bf16) {
  mc::kernels::GridView v;
  v.name = name;
  v.bytes = b;
  v.rows = rows;
  v.row_bytes = row_bytes;
  v.stride = stride;
  v.form = form;
  return v;
}

// A group's name is its tensor's, "#g" and the group in at least four
// digits: the names a cut store's groups are written under.
TEST(GroupName, FourDigitsAtLeast) {
  // Four digits is a minimum and not a width: 7 becomes 0007, while 10000 keeps its five digits.
  // The largest 64-bit value shows that the number is not narrowed on the way.
  const struct {
    uint64_t g;
    const char* want;
  } cases[] = {{0, "t.w#g0000"},     {7, "t.w#g0007"},     {10, "t.w#g0010"},   {999, "t.w#g0999"},
               {1234, "t.w#g1234"},  {9999, "t.w#g9999"},  {10000, "t.w#g10000"},
               {UINT64_MAX, "t.w#g18446744073709551615"}};
  for (const auto& c : cases) EXPECT_EQ(mc::kernels::group_name("t.w", c.g), c.want) << c.g;
  EXPECT_EQ(mc::kernels::group_name("", 3), "#g0003");
}

TEST(GridRunsJoin, RowsAndRefusals) {
  // At stride 8 the 24 bytes of a are 3 rows and the 40 bytes of b are 5, so b's run starts at row
  // 3. The 12 bytes of odd leave a remainder of 4.
  const Bytes a(3 * 8), b(5 * 8), odd(12);
  auto runs = mc::kernels::grid_runs_join("t", {a, b}, 8, false);
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(runs.value()[0].first_row, 0u);
  EXPECT_EQ(runs.value()[1].first_row, 3u);
  EXPECT_EQ(runs.value()[1].rows, 5u);
  EXPECT_EQ(mc::kernels::grid_runs_join("t", {a, odd}, 8, false).error(), "grid: tensor t: run 1 is 12 B, not whole rows at stride 8");
  // Zero is a multiple of 8, yet an empty run is refused: a run has to bring at least one row.
  EXPECT_EQ(mc::kernels::grid_runs_join("t", {Bytes{}}, 8, false).error(), "grid: tensor t: run 0 is 0 B, not whole rows at stride 8");
  EXPECT_EQ(mc::kernels::grid_runs_join("t", {a}, 0, false).error(), "grid: tensor t: an empty run list (or stride 0)");
  EXPECT_EQ(mc::kernels::grid_runs_join("t", {}, 8, false).error(), "grid: tensor t: an empty run list (or stride 0)");
  // The last argument says the runs are coded. The same 12 bytes are then judged as a frame and
  // not by the stride, so the refusal differs from the one for plain runs.
  EXPECT_EQ(mc::kernels::grid_runs_join("t", {odd}, 8, true).error(),
            "grid: tensor t: coded run 0: bf16e4_run_short: 12 B, no frame line");
  const std::vector<uint16_t> vals(2 * 4, 0x3F80);
  const Bytes frame = moe_compute_test::e4_frame_write(vals, 2, 4, 0, 1);
  // A coded run's row count cannot come from its byte length. Each frame holds 2 rows of 4 values,
  // so the second one starts at row 2.
  EXPECT_EQ(mc::kernels::grid_runs_join("t", {frame, frame}, 8, true).value()[1].first_row, 2u);
}

TEST(StepGridBytes, LentGridsInPlaceOrJoined) {
  const std::vector<uint16_t> vals(2 * 4, 0x3F80);
  const Bytes frame = moe_compute_test::e4_frame_write(vals, 2, 4, 0, 1);
  const Bytes a(3 * 8), b(5 * 8);
  // The plain grid states 8 rows, the sum of its runs of 3 and 5. The coded one states 2 rows of 8
  // bytes, the size of four bf16 values once decoded.
  const std::vector<mc::kernels::LentGrid> lent = {{"coded", {frame}, 2, 8, 8, mc::kernels::ElemForm::Bf16e4},
                                          {"plain", {a, b}, 8, 8, 8, mc::kernels::ElemForm::Bf16}};
  auto bytes = mc::kernels::step_grid_bytes(lent);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(bytes.value().slices[0].data(), frame.data());  // one coded run stays a plain slice
  EXPECT_TRUE(bytes.value().run_tables[0].empty());
  // Slices and run tables are indexed like the lent list. Only the grid of two runs needs a table
  // here, and its size is asserted because the next line reads entry 1.
  ASSERT_EQ(bytes.value().run_tables[1].size(), 2u);
  EXPECT_EQ(bytes.value().run_tables[1][1].first_row, 3u);
  const auto views = mc::kernels::step_grid_views(lent, bytes.value());
  EXPECT_TRUE(mc::kernels::grid_views_check(views).ok());
  const std::vector<mc::kernels::LentGrid> bad = {{"odd", {a, Bytes(12)}, 4, 8, 8, mc::kernels::ElemForm::Bf16}};
  EXPECT_EQ(mc::kernels::step_grid_bytes(bad).error(), "grid: tensor odd: run 1 is 12 B, not whole rows at stride 8");
}

TEST(GridViews, SortCheckAndDuplicates) {
  const Bytes b(16);
  // Given in the reverse of the expected order. The comparison is by bytes, so the capital B
  // (0x42) comes before b (0x62), and a name comes before the longer names it begins.
  std::vector<mc::kernels::GridView> v = {view_of("a.b.c", b, 2, 8, 8), view_of("a.b", b, 2, 8, 8), view_of("a.B", b, 2, 8, 8)};
  auto sorted = mc::kernels::grid_views_check(v);
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(sorted.value()[0].name, "a.B");
  EXPECT_EQ(sorted.value()[1].name, "a.b");
  EXPECT_EQ(sorted.value()[2].name, "a.b.c");
  // The second a.b is not next to the first in the given list, so finding it depends on the names
  // being ordered first.
  v.push_back(view_of("a.b", b, 2, 8, 8));
  EXPECT_EQ(mc::kernels::grid_views_check(v).error(), "grid_dup: a.b given twice");
  // A stride of 6 would make rows of 8 bytes overlap. The next two cases are a grid with no rows
  // and one that needs 24 bytes but has 16.
  EXPECT_EQ(mc::kernels::grid_views_check({view_of("x", b, 2, 8, 6)}).error(), "grid_shape: x: rows 2 row_bytes 8 stride 6");
  EXPECT_EQ(mc::kernels::grid_views_check({view_of("x", b, 0, 8, 8)}).error(), "grid_shape: x: rows 0 row_bytes 8 stride 8");
  EXPECT_EQ(mc::kernels::grid_views_check({view_of("x", b, 3, 8, 8)}).error(),
            "grid_short: x: 16 B for 3 rows at stride 8");
  // A stride near 2^64 must not wrap into a fit.
  EXPECT_FALSE(mc::kernels::grid_views_check({view_of("x", b, 3, 8, uint64_t{1} << 63)}).ok());
}

// The order of a step's views is a stable sort of their names whatever the
// list looks like: sorted, reversed, a host's sorted runs in any order (an
// odd count, runs of one), shuffled with duplicate names (their first-given
// order kept), and both sides of the short lists' own path.
TEST(GridViews, ManyViewsSortAsAStableSortOfTheirNames) {
  const Bytes b(16);
  // Seven tensors of nine groups give 63 names. The padded group numbers keep each tensor's nine
  // names in ascending order, which makes the sorted runs that the layer list consists of.
  std::vector<std::string> names;
  for (const char* t : {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
                        "self_attn.o_proj.weight", "mlp.gate_proj.weight", "mlp.up_proj.weight", "mlp.down_proj.weight"}) {
    for (int g = 0; g < 9; ++g) names.push_back(mc::kernels::group_name(std::string("model.layers.3.") + t, g));
  }
  const std::vector<std::string> small = {"model.layers.3.input_layernorm.weight", "model.layers.3.self_attn.q_norm.weight",
                                          "model.layers.3.post_attention_layernorm.weight"};
  std::vector<std::string> layer = small;
  layer.insert(layer.end(), names.begin(), names.end());
  std::vector<std::string> sorted = layer;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> reversed(sorted.rbegin(), sorted.rend());
  std::vector<std::string> shuffled = layer;
  // A fixed seed gives the same shuffle on every run, so a failure can be repeated. It must not be
  // zero, because this xorshift would then stay at zero.
  uint64_t x = 88172645463325252ull;
  for (size_t i = shuffled.size(); i > 1; --i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::swap(shuffled[i - 1], shuffled[x % i]);
  }
  std::vector<std::string> dups = shuffled;
  // Twenty names are inserted again at place 5 and the first one is added at the end, giving 87
  // views from 66. The iterators come from shuffled because inserting a vector's own range into
  // itself is not allowed.
  dups.insert(dups.begin() + 5, shuffled.begin() + 10, shuffled.begin() + 30);
  dups.push_back(shuffled[0]);
  std::vector<std::string> single_runs = {"z", "y", "x", "a", "b", "c", "w", "v", "d", "e", "u", "t",
                                          "f", "s", "r", "g", "q", "p", "h", "o", "n"};
  // Both lists are strictly descending and differ by one name in length. If the limit of the short
  // path moves, these lengths have to move with it.
  const std::vector<std::string> twenty(sorted.rbegin(), sorted.rbegin() + 20);
  const std::vector<std::string> twenty_one(sorted.rbegin(), sorted.rbegin() + 21);
  const std::vector<const std::vector<std::string>*> lists = {&sorted, &reversed,    &layer,  &shuffled,
                                                               &dups,   &single_runs, &twenty, &twenty_one};
  for (const std::vector<std::string>* list : lists) {
    std::vector<mc::kernels::GridView> views;
    // Each view's row count tells it apart from a view of the same name.
    for (size_t i = 0; i < list->size(); ++i) views.push_back(view_of((*list)[i], b, i + 1, 8, 8));
    // The expected order is made from a copy before the real sort changes views in place. It uses
    // the kernels' own name comparison, so what is tested here is the sorting and not the
    // comparison.
    std::vector<mc::kernels::GridView> want = views;
    std::stable_sort(want.begin(), want.end(), [](const auto& p, const auto& q) {
      return mc::kernels::grid_name_less(p.name, q.name);
    });
    // These views are only sorted, never passed to grid_views_check: their row counts go far
    // beyond the 16 shared bytes and would be refused as short.
    mc::kernels::grid_dup_sort(views);
    ASSERT_EQ(views.size(), want.size());
    for (size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(views[i].name, want[i].name) << "list of " << list->size() << ", place " << i;
      // Equal names hide a swap of two duplicates; the row count, which is the view's first place
      // plus one, reveals it.
      EXPECT_EQ(views[i].rows, want[i].rows) << "list of " << list->size() << ", place " << i;
      EXPECT_EQ(views[i].bytes.data(), b.data());
    }
  }
}

TEST(GridTermDecode, FormsAndRefusals) {
  const Bytes b(16);
  mc::kernels::GridTermIn t;
  t.name = "w";
  t.bin = std::span<const uint8_t>(b);
  t.rows = 2;
  t.row_bytes = 8;
  t.stride = 8;
  // A packed element name is accepted but decodes to plain bytes. The steps below reuse t and
  // change one thing at a time, so the element has to be valid again before the last case can
  // reach the check of bin.
  t.form_atom = "mxfp4x16";
  EXPECT_EQ(mc::kernels::grid_term_decode(t).value().form, mc::kernels::ElemForm::Bytes);
  t.form_atom = "int4";
  EXPECT_EQ(mc::kernels::grid_term_decode(t).error(),
            "grid: tensor w: elem :int4 is not a grid element (bf16 | f32 | u8 | mxfp4x16 | e8m0x8 | fp8e4m3x8 | bf16e4)");
  t.form_atom.reset();
  EXPECT_EQ(mc::kernels::grid_term_decode(t).error(), "grid: tensor w: elem is not an atom (the door states the stored element)");
  t.form_atom = "bf16";
  t.bin_is_other = true;
  EXPECT_EQ(mc::kernels::grid_term_decode(t).error(), "grid: tensor w: bin is neither a binary nor a list of run binaries");
}

TEST(SmallTensors, WidthsAndGroups) {
  const Bytes bf = {0x80, 0x3F, 0x00, 0x40, 0, 0, 0, 0};  // 1.0, 2.0, 0, 0 as bf16
  Bytes f(16);
  const float fv[4] = {1, 2, 3, 4};
  std::memcpy(f.data(), fv, 16);
  const Bytes twelve(12);
  // Little-endian bf16: group 2 holds 1.0 twice and group 3 holds 2.0 twice.
  const Bytes g2 = {0x80, 0x3F, 0x80, 0x3F}, g3 = {0x00, 0x40, 0x00, 0x40};
  std::vector<mc::kernels::GridView> v = {view_of("bf", bf, 1, 8, 8), view_of("f", f, 1, 16, 16, mc::kernels::ElemForm::F32),
                                 view_of("twelve", twelve, 1, 12, 12), view_of("t#g0002", g2, 1, 4, 4),
                                 view_of("t#g0003", g3, 1, 4, 4)};
  auto sorted = mc::kernels::grid_views_check(v).value();
  const mc::kernels::GridCells reader(sorted);
  EXPECT_EQ(mc::kernels::small_tensor_f32(reader, "bf", 4).value(), (std::vector<float>{1, 2, 0, 0}));
  EXPECT_EQ(mc::kernels::small_tensor_f32(reader, "f", 4).value(), (std::vector<float>{1, 2, 3, 4}));
  // Four elements take 8 bytes as bf16 or 16 as f32. Twelve bytes match neither, although the view
  // is marked bf16.
  EXPECT_EQ(mc::kernels::small_tensor_f32(reader, "twelve", 4).error(), "small_shape: twelve holds 12 B, not 4 bf16 / f32 elements");
  EXPECT_EQ(mc::kernels::small_tensor_f32(reader, "nope", 4).error(), "grid_missing: nope");
  // The range 2 to 4 excludes its end, so groups 2 and 3 are read and joined in order. The empty
  // range 4 to 4 gives an empty result and no error, although no group 4 exists.
  EXPECT_EQ(mc::kernels::tensor_rows_f32({2, 4, 0, true}, reader, "t", 2).value(), (std::vector<float>{1, 1, 2, 2}));
  EXPECT_TRUE(mc::kernels::tensor_rows_f32({4, 4, 0, true}, reader, "t", 2).value().empty());
  EXPECT_EQ(mc::kernels::group_name("x.3.w1", 12), "x.3.w1#g0012");
  EXPECT_EQ(mc::kernels::expert_name("m.gate_up_proj", 7), "m.gate_up_proj#e007");
  EXPECT_EQ(mc::kernels::expert_name("m", 1234), "m#e1234");
  EXPECT_EQ(reader.slice("f", 4, 8).value().size(), 8u);
  // Offset 12 plus 8 ends at byte 20, past the 16-byte row.
  EXPECT_EQ(reader.slice("f", 12, 8).error(), "grid_range: f: [12, +8) crosses a 16 B row");
}

TEST(EmbedRows, FetchThroughTheReader) {
  // Three rows of 2 x 2 bf16: row r holds r + 1 (0x3F80, 0x4000, 0x4040) in every place.
  Bytes table;
  for (uint16_t v : {0x3F80, 0x4000, 0x4040})
    for (int j = 0; j < 4; ++j) table.insert(table.end(), {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)});
  auto views = mc::kernels::grid_views_check({view_of("emb", table, 3, 8, 8)}).value();
  const mc::kernels::GridCells reader(views);
  const std::vector<uint32_t> ids = {2, 0};
  // The last argument is a position in ids, not a row: position 0 holds id 2, whose row is 3.0,
  // scaled by 0.5 to 1.5. Position 1 holds id 0, so 1.0 times 2.0 gives 2.
  EXPECT_EQ(mc::kernels::embed_row_fetch(reader, "emb", ids, 2, 2, 0.5f, 0).value(), (mc::kernels::Row{1.5f, 1.5f, 1.5f, 1.5f}));
  EXPECT_EQ(mc::kernels::embed_row_fetch(reader, "emb", ids, 2, 2, 2.0f, 1).value(), (mc::kernels::Row{2, 2, 2, 2}));
  EXPECT_EQ(mc::kernels::embed_row_fetch(reader, "gone", ids, 2, 2, 1.0f, 0).error(), "grid_missing: gone");
  // Position 2 is past the two ids. That is a caller's mistake and panics, while an unknown tensor
  // name is an ordinary error.
  EXPECT_THROW((void)mc::kernels::embed_row_fetch(reader, "emb", ids, 2, 2, 1.0f, 2), base::Panic);
  EXPECT_EQ(mc::kernels::bf16_block_widen(reader, "emb", 1, 4).value(), (mc::kernels::Row{2, 2, 2, 2}));
}

uint16_t stage_one(uint8_t packed, uint8_t scale, int which) {
  // Sixteen packed bytes are 32 four-bit values sharing one scale byte, and they widen to 64 bytes
  // of bf16. Only the first byte is set, so which 0 reads its low half and 1 its high half.
  Bytes p(16, 0), s(1, scale);
  p[0] = packed;
  mc::kernels::MxPair pair({p, {}, 16}, {s, {}, 1}, 1, 32);
  Bytes out(64);
  mc::kernels::mxfp4_decode(pair, 0, 1, out.data(), out.size());
  uint16_t v;
  std::memcpy(&v, out.data() + 2 * which, 2);
  return v;
}

TEST(MxPair, StagingRules) {
  EXPECT_EQ(stage_one(0x21, 127, 0), 0x3F00);  // 0.5
  EXPECT_EQ(stage_one(0x21, 127, 1), 0x3F80);  // 1.0
  EXPECT_EQ(stage_one(0x21, 128, 0), 0x3F80);
  EXPECT_EQ(stage_one(0x21, 128, 1), 0x4000);
  // A scale byte s means 2^(s-127), so 0.5 at scale 0 is 2^-128. bf16 subnormals count in steps of
  // 2^-133, which makes this 32 steps, or 0x0020.
  EXPECT_EQ(stage_one(0x21, 0, 0), 0x0020);  // 2^-128, a subnormal
  EXPECT_EQ(stage_one(0x21, 0, 1), 0x0040);  // 2^-127
  EXPECT_EQ(stage_one(0x21, 255, 0), 0x7FC0);
  // The value 8 is negative zero, and its sign has to survive each of these scales.
  for (int v : {0, 1, 2, 127, 252, 253, 254}) EXPECT_EQ(stage_one(0x08, static_cast<uint8_t>(v), 0), 0x8000) << v;
  EXPECT_EQ(stage_one(0x07, 254, 0), 0x7F80);  // 6 x 2^127 overflows to +inf
  // The value is -6.0 (0xC0C0) scaled by 2^-125. One power of two is 128 in the bits of a bf16, so
  // the exponent is lowered by subtracting 125 times 128.
  EXPECT_EQ(stage_one(0x0F, 2, 0), 0x8000 | ((0xC0C0 & 0x7FFF) - 125 * 128));
}

TEST(MxPair, ReadRefusalsAndProduct) {
  const Bytes packed8(4 * 8), packed16(4 * 16), scale2(4 * 2);
  auto reader_of = [](std::vector<mc::kernels::GridView> v) { return mc::kernels::grid_views_check(std::move(v)).value(); };
  {
    auto v = reader_of({view_of("m.weight_packed", packed8, 4, 8, 8)});
    EXPECT_EQ(mc::kernels::GridCells(v).matrix("m").error(), "mx_pair: m.weight_packed without m.weight_scale (refused, never guessed)");
  }
  {
    auto v = reader_of({view_of("m.weight_scale", scale2, 4, 2, 2)});
    EXPECT_EQ(mc::kernels::GridCells(v).matrix("m").error(), "mx_pair: m.weight_scale without m.weight_packed (refused, never guessed)");
    // With neither half present the name is simply not found; the pair message is kept for a
    // matrix of which one half exists.
    EXPECT_EQ(mc::kernels::GridCells(v).matrix("q").error(), "grid_missing: q");
  }
  {
    auto v = reader_of({view_of("m.weight_packed", packed8, 4, 8, 8), view_of("m.weight_scale", scale2, 4, 2, 2)});
    EXPECT_EQ(mc::kernels::GridCells(v).matrix("m").error(), "mx_shape: in_dim 16 is not a positive multiple of 32");
  }
  {
    // Sixteen packed bytes are 32 values, one block a row, which calls for one scale byte; the two
    // given do not agree with that.
    auto v = reader_of({view_of("m.weight_packed", packed16, 4, 16, 16), view_of("m.weight_scale", scale2, 4, 2, 2)});
    EXPECT_EQ(mc::kernels::GridCells(v).matrix("m").error(), "mx_pair: m: packed [4 x 16 B] and scale [4 x 2 B] disagree");
  }
  // A real pair multiplies like its staged bf16 rows.
  // Two blocks a row (scale rows must be an even byte count like every grid row).
  Bytes p(4 * 32), s(4 * 2, 127);
  // The factor 37 is odd, so the 128 bytes are all different and cover many value pairs. The
  // changed scales put a large, a tiny and a very small block into rows 1, 2 and 3.
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 37 + 5);
  s[2] = 130;
  s[5] = 0;
  s[6] = 1;
  auto v = reader_of({view_of("m.weight_packed", p, 4, 32, 32), view_of("m.weight_scale", s, 4, 2, 2)});
  const mc::kernels::GridCells reader(v);
  auto op = reader.matrix("m");
  ASSERT_TRUE(op.ok()) << op.error();
  ASSERT_EQ(op.value().form, mc::kernels::ViewForm::Staged);
  const auto& staged = op.value().operand->staged;
  Bytes bf(4 * 128);
  staged.weight->stage(0, 4, bf.data(), bf.size());
  std::vector<float> x(64);
  for (int i = 0; i < 64; ++i) x[i] = 0.25f * static_cast<float>(i - 9);
  moe_compute_test::ThreadFan fan(2);
  auto got = mc::kernels::grid_gemm(fan, *op.value().operand, 4, 64, {x}, 4);
  auto want = mc::kernels::grid_gemm(fan, mc::kernels::FlatOperand{bf}, 4, 64, {x}, 1);
  ASSERT_TRUE(got.ok()) << got.error();
  // Exact equality, not nearness: decoding while multiplying must give the same floats as
  // multiplying rows decoded beforehand.
  EXPECT_EQ(got.value(), want.value());
}

}  // namespace
