/*
 * Checks the parser that turns a trailer of 64-bit words into a view of rows stored in 64-byte
 * lines, and the cursor that walks those rows. IndexWriter builds a trailer word by word, and
 * tests then overwrite, append or cut words to reach a given refusal. Error texts are compared in
 * full, so both the wording and which check fires first are pinned. Accepted views are walked
 * slice by slice against the data buffer. The trailer bytes must outlive a view, while a test that
 * wants only the error text can let them go.
 */
#include "moe_compute/src/kernels/cells_read.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/src/panic.hpp"

namespace mc = moe_compute;

namespace {

struct Sub {
  uint64_t type, rows, row_bytes, rank;
  std::array<uint64_t, 4> dims;
};

// The index words as the engine writes them, from the trailer layout.
struct IndexWriter {
  // Word 0 is the version and word 1 the object count. The count has to grow with each object
  // appended, or the parser finds trailing words or a header past the end.
  std::vector<uint64_t> w = {1, 0};
  void failed(uint64_t state, uint64_t detail) {
    // A failed object is a header of five words and nothing more: state, detail, and zeros for run
    // base, sub count and block count.
    ++w[1];
    w.insert(w.end(), {state, detail, 0, 0, 0});
  }
  // blocks: {label, start line} pairs
  void present(uint64_t run_base, const std::vector<Sub>& subs, const std::vector<std::pair<uint64_t, uint64_t>>& blocks) {
    ++w[1];
    w.insert(w.end(), {1, 0, run_base, subs.size(), blocks.size()});
    // Subs share one run of data lines, so each records the line at which its rows start. Block
    // heads are not counted here.
    uint64_t line = 0;
    for (const Sub& s : subs) {
      w.insert(w.end(), {s.type, s.rows, s.row_bytes, line, s.rank, s.dims[0], s.dims[1], s.dims[2], s.dims[3]});
      // A row takes whole lines of 56 payload bytes, rounded up: 56 B gives 1 line, 57 B gives 2,
      // and 3 rows of 100 B advance the count by 6.
      line += s.rows * ((s.row_bytes + 55) / 56);
    }
    for (auto [label, start] : blocks) w.insert(w.end(), {label, start});
  }
  std::vector<uint8_t> bytes() const {
    // The words are copied in the host's byte order, which matches the little-endian words the
    // reader expects only on a little-endian host.
    std::vector<uint8_t> b(w.size() * 8);
    if (!b.empty()) std::memcpy(b.data(), w.data(), b.size());
    return b;
  }
};

std::vector<uint8_t> items_of(std::vector<uint64_t> ids) {
  std::vector<uint8_t> b(ids.size() * 8);
  if (!b.empty()) std::memcpy(b.data(), ids.data(), b.size());
  return b;
}

std::string read_text(uint64_t data_len, const IndexWriter& ix, std::vector<uint64_t> items) {
  // The trailer bytes are a temporary that is gone after this statement, so only the status and
  // the error text may be used from the result, not its view.
  auto r = mc::kernels::bin_cells_read(data_len, ix.bytes(), items_of(std::move(items)));
  return r.ok() ? "ok" : r.error();
}

TEST(BinCells, RefusalsInOrder) {
  IndexWriter one;
  // The version is right but the count word is absent, and the refusal still prints the version it
  // found.
  one.w = {1};
  EXPECT_EQ(read_text(0, one, {}), "cell_map_invalid: version Some(1), this view reads 1");
  IndexWriter empty;
  empty.w = {};
  EXPECT_EQ(read_text(0, empty, {}), "cell_map_invalid: version None, this view reads 1");
  EXPECT_EQ(mc::kernels::bin_cells_read(0, {}, std::vector<uint8_t>(7)).error(), "items: 7 B is not a whole number of u64-LE words");

  IndexWriter base;
  // The run base of 100 is not a multiple of the 64-byte line, while the bases in the accepted
  // trailers are.
  base.present(100, {{0, 2, 10, 1, {10, 0, 0, 0}}}, {{0, 0}});
  EXPECT_EQ(read_text(4096, base, {1}), "cell_map_invalid: object 0: 1 subs, 1 blocks, run_base 100");

  IndexWriter rank;
  // The rank says two dims, yet a third, 4, is set.
  rank.present(0, {{0, 2, 10, 2, {10, 3, 4, 0}}}, {{0, 0}});
  EXPECT_EQ(read_text(4096, rank, {1}), "cell_map_invalid: object 0 sub 0: 2 dims [10, 3, 4, 0]");

  IndexWriter lines;  // 57 B rows take 2 lines, so 3 rows need 6 lines + a head line
  lines.present(0, {{0, 3, 57, 1, {57, 0, 0, 0}}}, {{0, 0}});
  EXPECT_EQ(read_text(7 * 64, lines, {1}), "ok");
  EXPECT_EQ(read_text(7 * 64 - 1, lines, {1}),
            "cell_map_invalid: object 0 block 0 (label 0, 6 lines) ends past the buffer (447 B)");

  IndexWriter blocks;
  blocks.present(0, {{0, 4, 56, 1, {56, 0, 0, 0}}}, {{0, 0}, {5, 5}});
  EXPECT_EQ(read_text(4096, blocks, {1}), "cell_map_invalid: object 0 block 0: data_before 0, next 5, data lines 4");

  IndexWriter failed;
  // Item 9 sits at position 0, and the refusal names both, so the caller's own number can be told
  // from the index in the read.
  failed.failed(3, 5);
  EXPECT_EQ(read_text(0, failed, {9}), "bin_cells: item 9 (object 0) failed its read: state 3, detail 5");
  // The last word written by failed() is the block count.
  failed.w.back() = 2;  // a failed object that names blocks
  EXPECT_EQ(read_text(0, failed, {9}), "cell_map_invalid: object 0 failed (state 3) yet names 0 subs and 2 blocks");

  IndexWriter three;
  // One row of 56 B needs a head line and a data line, so 128 B is just enough and the refusals
  // below come from the items or the extra word.
  for (int i = 0; i < 3; ++i) three.present(0, {{0, 1, 56, 1, {56, 0, 0, 0}}}, {{0, 0}});
  EXPECT_EQ(read_text(128, three, {1, 2}), "bin_cells: 2 items for a 3-object read, or items not strictly ascending");
  EXPECT_EQ(read_text(128, three, {5, 5, 6}), "bin_cells: 3 items for a 3-object read, or items not strictly ascending");
  three.w.push_back(0);
  EXPECT_EQ(read_text(128, three, {1, 2, 3}), "cell_map_invalid: 1 trailing words after 3 objects");

  IndexWriter huge;
  // At nine words, or 72 B, a sub, 2^62 subs come to a multiple of 2^64 bytes. A size computed
  // with wrapping arithmetic would be 0 and seem to fit.
  huge.w = {1, 1, 1, 0, 0, uint64_t{1} << 62, 1};
  EXPECT_EQ(read_text(0, huge, {1}), "cell_map_invalid: object 0: sub count 4611686018427387904");
  IndexWriter past;
  // Two objects are announced but only one header follows. Object 0 has state 4, yet the broken
  // map is reported ahead of its failed read.
  past.w = {1, 2, 4, 0, 0, 0, 0};
  EXPECT_EQ(read_text(0, past, {1, 2}), "cell_map_invalid: object 1's header past the map");
}

TEST(BinCells, ViewsGroupsAndRowSlices) {
  // Object 0: one sub of 3 rows x 100 B (2 lines a row), blocks at lines 0 and 4,
  // the second block's head at label 10. Object 1: 2 rows; object 2: 1 row.
  IndexWriter ix;
  ix.present(0, {{7, 3, 100, 2, {3, 25, 0, 0}}}, {{0, 0}, {10, 4}});
  ix.present(1024, {{7, 2, 100, 1, {100, 0, 0, 0}}}, {{0, 0}});
  ix.present(2048, {{7, 1, 100, 1, {100, 0, 0, 0}}}, {{0, 0}});
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 64);
  // The view borrows the trailer, which lives as long as the call's binary.
  const std::vector<uint8_t> trailer = ix.bytes();
  auto bc = mc::kernels::bin_cells_read(data.size(), trailer, items_of({4, 8, 9}));
  ASSERT_TRUE(bc.ok()) << bc.error();
  const mc::kernels::CellsView& v = *bc.value().view;
  auto cell = mc::kernels::cell_view_object(v, data.data(), data.size(), 0, 0);
  ASSERT_TRUE(cell.ok());
  EXPECT_EQ(cell.value().lines_per_row, 2u);
  EXPECT_EQ(cell.value().dims, (std::array<uint64_t, 4>{3, 25, 0, 0}));
  auto cur = mc::kernels::cell_cursor(cell.value(), 0, 3);
  // A slice is one contiguous piece, so it stops where a block ends even if the cursor has rows
  // left: rows 0 and 1 come here, row 2 in the next call.
  auto a = mc::kernels::cell_row_slice(cur);  // lines 0..3 of block 0: bytes 64..320
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data() - data.data(), 64);
  EXPECT_EQ(a->size(), 4u * 64);
  auto b = mc::kernels::cell_row_slice(cur);  // lines 4..5 of block 1: after its head at label 10
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data() - data.data(), 11 * 64);
  EXPECT_EQ(b->size(), 2u * 64);
  EXPECT_FALSE(mc::kernels::cell_row_slice(cur));

  EXPECT_EQ(mc::kernels::cell_view_object(v, data.data(), 100, 0, 0).error(),
            "cell_view_mismatch: the index was parsed for 4096 B, the buffer has 100 B");
  EXPECT_EQ(mc::kernels::cell_view_object(v, data.data(), data.size(), 3, 0).error(), "cell_view_range: object 3 of 3");
  EXPECT_EQ(mc::kernels::cell_view_object(v, data.data(), data.size(), 0, 1).error(), "cell_view_range: sub 1 of 1 (object 0)");

  // Groups of 2 rows: the last (object 2) may hold fewer; a middle one may not.
  auto tail = mc::kernels::cell_groups_read(v, data.data(), data.size(), 1, 2, 2);
  ASSERT_TRUE(tail.ok()) << tail.error();
  EXPECT_EQ(tail.value().total_rows, 3u);
  // Object 1 has 2 rows where 3 are asked and is not the last group, so it is refused.
  EXPECT_EQ(mc::kernels::cell_groups_read(v, data.data(), data.size(), 0, 3, 3).error(),
            "cell_groups_shape: group 1 is 2 rows x 100 B (type 7); group 0 100 B (type 7); 3 rows per group");
  EXPECT_EQ(mc::kernels::cell_groups_read(v, data.data(), data.size(), 2, 2, 1).error(),
            "cell_groups_shape: groups 2..+2 of a 3-object read, 1 rows each");
}

// Random trailers, words drawn near the values that matter: none may read
// outside the two binaries (the sanitizer build runs this too), and any
// index accepted must give views whose row slices stay inside the data.
TEST(BinCells, RandomTrailersStayInside) {
  // The fixed seed makes every run draw the same trailers, so a failure can be repeated.
  std::mt19937_64 rng(11);
  auto pick = [&]() -> uint64_t {
    switch (rng() % 6) {
      case 0: return rng() % 4;
      case 1: return rng() % 16 * 64;
      // Values just under 2^64 make a careless addition wrap, and the single bits of the next case
      // do the same to a multiplication.
      case 2: return ~uint64_t{0} - rng() % 3;
      case 3: return uint64_t{1} << (rng() % 64);
      case 4: return rng() % 200;
      default: return rng();
    }
  };
  int accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    IndexWriter ix;
    const int objects = 1 + rng() % 3;
    for (int o = 0; o < objects; ++o) {
      const uint64_t rows = 1 + rng() % 3, rb = 1 + rng() % 120;
      ix.present(rng() % 4 * 64, {{0, rows, rb, 1, {rb, 0, 0, 0}}}, {{0, 0}});
    }
    const int damage = rng() % 4;
    // Between 0 and 3 words are overwritten, so some trailers stay intact and reach the accepting
    // path.
    for (int d = 0; d < damage; ++d) ix.w[rng() % ix.w.size()] = pick();
    if (rng() % 8 == 0) ix.w.resize(rng() % (ix.w.size() + 1));
    const uint64_t data_len = rng() % 12 * 64;
    const std::vector<uint8_t> idx = ix.bytes();
    // The index gets a heap block of its own with a single spare byte, so an eight-byte read
    // beyond the index leaves the block and the sanitizer can see it.
    auto* exact = new uint8_t[idx.size() + 1];
    if (!idx.empty()) std::memcpy(exact, idx.data(), idx.size());
    std::vector<uint8_t> data(data_len);
    std::vector<uint64_t> items(objects);
    // The items ascend strictly and match the number of objects written, so an undamaged trailer
    // is not refused on their account.
    for (int i = 0; i < objects; ++i) items[i] = i + 1;
    auto r = mc::kernels::bin_cells_read(data_len, std::span<const uint8_t>(exact, idx.size()), items_of(items));
    if (r.ok()) {
      ++accepted;
      const mc::kernels::CellsView& v = *r.value().view;
      for (uint64_t o = 0; o < v.objects(); ++o) {
        auto c = mc::kernels::cell_view_object(v, data.data(), data.size(), o, 0);
        ASSERT_TRUE(c.ok()) << c.error();
        auto cur = mc::kernels::cell_cursor(c.value(), 0, c.value().rows);
        while (auto s = mc::kernels::cell_row_slice(cur)) {
          ASSERT_GE(s->data(), data.data());
          ASSERT_LE(s->data() + s->size(), data.data() + data.size());
        }
      }
    }
    // The view borrows this block, so it is freed only after the slices have been walked.
    delete[] exact;
  }
  // Without this floor the test would also pass if every trailer were refused and no slice were
  // ever checked.
  EXPECT_GT(accepted, 100);
}

}  // namespace
