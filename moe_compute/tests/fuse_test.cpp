/*
 * Checks the fused bf16-by-float matrix products, and the calls built on them for groups, sums and
 * owned blocks, against a plain sequential FMA loop. Each product test fills a Store with seeded
 * random tensors, takes a reader over its bytes, runs the kernels through a thread fan and
 * compares with Store::reference. Sizes, part counts and, in several tests, fan widths vary, while
 * the expected numbers stay the same, since splitting the work must not change a result. Tensors
 * must be added before the reader is taken, and the Store and the activations must outlive the
 * calls that read them. The kernel counters and the vector-FMA switch are shared by the whole
 * process, so tests compare counter differences and set the switch back.
 */
#include "moe_compute/src/kernels/fuse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "compute_base/tests/e4_writer.hpp"
#include "moe_compute/src/kernels/gemm_tile.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;

namespace {

// A bf16 value is the upper half of a float32, so shifting it up by 16 bits widens it exactly:
// 0x3C00 becomes 0x3C000000, which is 0.0078125. The memcpy reinterprets the bits without breaking
// the aliasing rules.
float widen(uint16_t b) {
  const uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Named bf16 tensors with a reader over them, and the sequential-FMA answer.
struct Store {
  // names, data, ks and pads are parallel: index i describes one tensor in all of them, so they
  // may only grow together, as add() does.
  std::vector<std::string> names;
  std::vector<std::vector<uint16_t>> data;
  std::vector<uint64_t> ks;
  std::vector<uint64_t> pads;  // values between rows
  std::vector<mc::kernels::GridView> views;

  // Adds n rows of k values, each row followed by pad extra ones. The fixed seed gives the same
  // tensor on every run.
  void add(const std::string& name, uint64_t n, uint64_t k, uint32_t seed, uint64_t pad = 0) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> w(n * (k + pad));
    // Magnitudes run from 0x3C00 to 0x41FF, that is 0.0078125 to 31.875, with a random sign, so no
    // NaN, infinity or subnormal gets in. The padding is filled with such values too, so a kernel
    // that read past a row's end would give a different answer.
    for (auto& v : w) v = static_cast<uint16_t>(0x3C00 + rng() % 0x0600) | static_cast<uint16_t>((rng() & 1) << 15);
    names.push_back(name);
    data.push_back(std::move(w));
    ks.push_back(k);
    pads.push_back(pad);
  }
  // Rebuilds views from scratch, so it covers the tensors added so far and may be called again.
  // The views point into data rather than holding the values, so the Store has to stay alive while
  // the reader is in use.
  mc::kernels::GridCells reader() {
    views.clear();
    for (size_t i = 0; i < names.size(); ++i) {
      mc::kernels::GridView v;
      v.name = names[i];
      v.bytes = {reinterpret_cast<const uint8_t*>(data[i].data()), data[i].size() * 2};
      // Sizes are in bytes here, at two per value: with k = 24 and pad = 3 a row holds 48 bytes
      // and the next one starts 54 bytes on.
      v.row_bytes = 2 * ks[i];
      v.stride = 2 * (ks[i] + pads[i]);
      v.rows = data[i].size() / (ks[i] + pads[i]);
      // The last row needs no padding after it.
      v.bytes = v.bytes.first((v.rows - 1) * v.stride + v.row_bytes);
      views.push_back(std::move(v));
    }
    // value() is taken without a look at the error, so the tensors added must form valid views.
    // The test that builds views by hand from this list needs the checked ones left here.
    views = mc::kernels::grid_views_check(std::move(views)).value();
    return mc::kernels::GridCells(views);
  }
  // The expected answer for tensor rows [r0, r0 + n), one output per row, for each activation row
  // in x. x0 is the first activation column used, which lets a column-cut group read its own slice
  // of a longer row. The name must have been added before, as the index found is used unchecked.
  mc::kernels::F32Rows reference(const std::string& name, uint64_t r0, uint64_t n, const std::vector<std::vector<float>>& x,
                        uint64_t x0 = 0) const {
    const size_t i = std::find(names.begin(), names.end(), name) - names.begin();
    const uint64_t k = ks[i], step = k + pads[i];
    mc::kernels::F32Rows out(x.size(), std::vector<float>(n));
    for (size_t r = 0; r < x.size(); ++r)
      for (uint64_t c = 0; c < n; ++c) {
        float acc = 0;
        // One accumulator, ascending m and a single rounding per step define the exact bits. Float
        // addition is not associative, so another order or a separate multiply and add could
        // change the last bits and fail the exact comparisons.
        for (uint64_t m = 0; m < k; ++m) acc = std::fma(widen(data[i][(r0 + c) * step + m]), x[r][x0 + m], acc);
        out[r][c] = acc;
      }
    return out;
  }
};

// m activation rows of k values in [-1, 1), the same for the same seed.
std::vector<std::vector<float>> act(uint64_t m, uint64_t k, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<std::vector<float>> x(m, std::vector<float>(k));
  for (auto& row : x)
    for (auto& v : row) v = d(rng);
  return x;
}

// The result only refers to the rows of x, so x must stay alive and keep its size while the spans
// are in use.
mc::kernels::ActRows spans(const std::vector<std::vector<float>>& x) {
  mc::kernels::ActRows r;
  for (const auto& row : x) r.emplace_back(row);
  return r;
}

TEST(FusedBands, Plan) {
  // 64 + 192 rows over 8 parts make 32 rows a band, so the first entry is cut in 2 and the second
  // in 6. Band bounds count from the start of their own entry, and no band spans two entries.
  auto p = mc::kernels::fused_band_plan({64, 192}, 8);
  std::vector<std::tuple<size_t, uint64_t, uint64_t>> got;
  for (auto& b : p) got.emplace_back(b.entry, b.a, b.b);
  EXPECT_EQ(got, (std::vector<std::tuple<size_t, uint64_t, uint64_t>>{
                     {0, 0, 32}, {0, 32, 64}, {1, 0, 32}, {1, 32, 64}, {1, 64, 96}, {1, 96, 128}, {1, 128, 160},
                     {1, 160, 192}}));
  // 10 rows are fewer than the smallest band, so the entry stays whole despite the 4 parts asked
  // for.
  auto ten = mc::kernels::fused_band_plan({10}, 4);
  ASSERT_EQ(ten.size(), 1u);
  EXPECT_EQ(ten[0].b, 10u);
  // Bands stay at least 16 rows, boundaries at multiples of 4.
  auto three = mc::kernels::fused_band_plan({37}, 100);
  ASSERT_EQ(three.size(), 2u);  // floor(37 / 16) = 2 bands
  // Half of 37 is 18, and the multiple of 4 below it is 16, where the second band starts.
  EXPECT_EQ(three[1].a, 16u);
}

// The count function has to agree with the plan it stands in for, so both are run on the same
// inputs. The row counts include no rows, 15 and 16 on either side of the smallest band, and 37,
// which does not divide evenly; the part counts go far beyond what the rows can fill.
TEST(FusedBands, CountOfEqualEntriesIsThePlansSize) {
  for (uint64_t entries : {1, 2, 8, 12, 24}) {
    for (uint64_t n : {0, 1, 15, 16, 37, 128, 1024}) {
      for (uint64_t parts : {1, 4, 28, 60, 1000}) {
        EXPECT_EQ(mc::kernels::fused_band_count_equal(entries, n, parts),
                  mc::kernels::fused_band_plan(std::vector<uint64_t>(entries, n), parts).size())
            << entries << " " << n << " " << parts;
      }
    }
  }
}

TEST(GemmMany, FusedEqualsSingleAndTheReference) {
  Store s;
  s.add("q", 64, 40, 1);
  s.add("k", 192, 40, 2);
  s.add("v", 37, 40, 3);
  const mc::kernels::GridCells reader = s.reader();
  const auto x = act(3, 40, 9);
  for (uint64_t width : moe_compute_test::test_widths()) {
    moe_compute_test::ThreadFan fan(width);
    for (uint64_t parts : {0, 1, 4, 16}) {
      // An entry gives the tensor, the activations, the output rows wanted, the row width, the
      // first row and the tensor's total rows: "k" asks for rows 50 to 149 of 192. The last entry
      // has no activation rows and must still keep its place in the answer, as an empty result.
      std::vector<mc::kernels::MatrixEntry> entries = {
          {"q", spans(x), 64, 40, 0, 64}, {"k", spans(x), 100, 40, 50, 192}, {"v", spans(x), 37, 40, 0, 37},
          {"q", {}, 64, 40, 0, 64}};
      auto out = mc::kernels::gemm_many(fan, reader, entries, parts);
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(out.value()[0], s.reference("q", 0, 64, x));
      EXPECT_EQ(out.value()[1], s.reference("k", 50, 100, x));
      EXPECT_EQ(out.value()[2], s.reference("v", 0, 37, x));
      EXPECT_TRUE(out.value()[3].empty());
    }
  }
  moe_compute_test::ThreadFan fan(2);
  // The counter is shared by the process and other tests raise it too, so only the difference from
  // this reading means something.
  const uint64_t before = mc::kernels::KernelCounters::instance().fused_fans.load();
  // A width of 41 values expects 82 bytes a row while "q" has 40 values, or 80 bytes. One bad
  // entry fails the whole call although "v" is fine, and the pass is still counted once.
  auto bad = mc::kernels::gemm_many(fan, reader, {{"q", spans(x), 64, 41, 0, 64}, {"v", spans(x), 37, 40, 0, 37}}, 4);
  EXPECT_EQ(bad.error(), "q: view_shape: grid [64 x 80 B], expected [64 x 82 B]");
  EXPECT_EQ(mc::kernels::KernelCounters::instance().fused_fans.load(), before + 1);
  auto missing = mc::kernels::gemm_many(fan, reader, {{"nope", spans(x), 4, 40, 0, 4}}, 4);
  EXPECT_EQ(missing.error(), "grid_missing: nope");
}

TEST(GemmMats, GroupsSumsAndOwnedBlocks) {
  Store s;
  s.add("t#g0003", 256, 8, 3);
  s.add("t#g0004", 256, 8, 4);
  s.add("s#g0000", 5, 4, 5);
  s.add("s#g0001", 5, 4, 6);
  s.add("o#g0001", 128, 8, 7);
  s.add("o#g0002", 44, 8, 8);
  s.add("whole", 300, 8, 9);
  const mc::kernels::GridCells reader = s.reader();
  moe_compute_test::ThreadFan fan(3);
  const auto x = act(2, 8, 1);
  // The GroupPart reads as 256 rows a group, 8 groups in the tensor, and the half-open range [3,
  // 5). Only groups 3 and 4 are in the store, so touching another one would fail; their outputs
  // are joined to 2 * 256 = 512 per activation row.
  auto mats = mc::kernels::gemm_mats(fan, true, reader, {{"t", spans(x), 0, 8, mc::kernels::GroupPart{256, 8, 3, 5, 0}}}, 4);
  ASSERT_TRUE(mats.ok()) << mats.error();
  ASSERT_EQ(mats.value()[0][0].size(), 512u);
  auto g3 = s.reference("t#g0003", 0, 256, x), g4 = s.reference("t#g0004", 0, 256, x);
  for (size_t r = 0; r < 2; ++r) {
    g3[r].insert(g3[r].end(), g4[r].begin(), g4[r].end());
    EXPECT_EQ(mats.value()[0][r], g3[r]);
  }
  // An empty group range still gives one result per activation row, each with no outputs. The sum
  // over an empty range further down differs: there the outer list itself is empty.
  auto none = mc::kernels::gemm_rows_multi(fan, true, reader, {{"t", {256, 8, 5, 5, 0}}}, 8, spans(x), 4);
  ASSERT_EQ(none.value()[0].size(), 2u);
  EXPECT_TRUE(none.value()[0][0].empty());

  // Here the groups cut the columns, not the rows: each has the same 5 outputs but its own 4 of
  // the 8 activation columns. Group 0 takes columns 0 to 3 and group 1 columns 4 to 7, hence the
  // offsets 0 and 4 in the references.
  auto sum = mc::kernels::gemm_group_sum(fan, true, reader, "s", {4, 0, 0, 2}, 5, spans(x), 2);
  ASSERT_TRUE(sum.ok()) << sum.error();
  const auto a = s.reference("s#g0000", 0, 5, x, 0), b = s.reference("s#g0001", 0, 5, x, 4);
  for (size_t r = 0; r < 2; ++r)
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sum.value()[r][i], a[r][i] + b[r][i]);
  EXPECT_TRUE(mc::kernels::gemm_group_sum(fan, true, reader, "s", {4, 0, 1, 1}, 5, spans(x), 2).value().empty());

  // 300 rows make blocks of 128, 128 and 44. Rank 1 of 2 owns blocks 1 and 2, so it answers 128 +
  // 44 = 172 outputs. Block 0 is not in the store, so reading it would fail.
  auto owned = mc::kernels::gemm_owned_blocks(fan, reader, {"o", 1, 2, true}, 300, 8, spans(x));
  ASSERT_TRUE(owned.ok()) << owned.error();
  ASSERT_EQ(owned.value()[0].size(), 172u);
  auto o1 = s.reference("o#g0001", 0, 128, x), o2 = s.reference("o#g0002", 0, 44, x);
  o1[0].insert(o1[0].end(), o2[0].begin(), o2[0].end());
  EXPECT_EQ(owned.value()[0], o1[0]);
  // With the flag false the tensor is read under its plain name, without a group suffix, and the
  // single rank gets all 300 rows.
  auto whole = mc::kernels::gemm_owned_blocks(fan, reader, {"whole", 0, 1, false}, 300, 8, spans(x));
  EXPECT_EQ(whole.value(), s.reference("whole", 0, 300, x));
}

// Several requests in one pass write each group straight into its place in
// the request's answer: groups one after another (a padded one, one read
// from runs through the copying path, so at a column past 0), a whole
// tensor, a request with no rows; bit for bit what the fused pass over the
// same entries answers appended in order, and the sequential FMA.
TEST(GemmMats, RequestsInOnePassEqualTheFusedEntriesAppended) {
  Store s;
  s.add("p#g0000", 40, 24, 41);
  s.add("p#g0001", 40, 24, 42, 3);
  s.add("p#g0002", 40, 24, 43);
  s.add("r#g0000", 20, 24, 44);
  s.add("r#g0001", 20, 24, 45);
  s.add("w", 30, 24, 46);
  (void)s.reader();
  // r#g0001 as three runs at a wider stride.
  const size_t ri = 4;
  // A row is 48 bytes and the stride 54, so 6 bytes of 0xCC filler sit between rows and would show
  // up in the result if they were read.
  const uint64_t k = 24, rstride = 2 * k + 6;
  std::vector<std::vector<uint8_t>> run_bytes;
  std::vector<mc::kernels::RunEntry> runs;
  // Runs of 7, 1 and 12 rows cover the 20 rows without a gap; the run of a single row puts two run
  // boundaries next to each other.
  for (auto [a, b] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 7}, {7, 8}, {8, 20}}) {
    std::vector<uint8_t> bytes((b - a) * rstride, 0xCC);
    for (uint64_t r = a; r < b; ++r) std::memcpy(bytes.data() + (r - a) * rstride, s.data[ri].data() + r * k, 2 * k);
    runs.push_back({{}, a, b - a});
    run_bytes.push_back(std::move(bytes));
  }
  // The runs refer to the buffers in run_bytes, so their bytes are set once all buffers are in
  // place, and run_bytes must outlive the reader.
  for (size_t i = 0; i < runs.size(); ++i) runs[i].bytes = run_bytes[i];
  std::vector<mc::kernels::GridView> views = s.views;
  for (auto& v : views) {
    if (v.name != "r#g0001") continue;
    // Clearing bytes leaves the runs as the only source of this tensor. Its row count and row size
    // stay as reader() set them; just the stride changes to that of the copied rows.
    v.bytes = {};
    v.runs = runs;
    v.stride = rstride;
  }
  auto checked = mc::kernels::grid_views_check(views);
  ASSERT_TRUE(checked.ok()) << checked.error();
  const mc::kernels::GridCells reader(checked.value());
  using GP = mc::kernels::GroupPart;
  for (uint64_t m : {1, 3}) {
    const auto x = act(m, k, static_cast<uint32_t>(m));
    // A grouped request leaves its row count at 0 and takes it from the GroupPart, while a whole
    // tensor states 30. The fifth request has a GroupPart but is expected to answer like the whole
    // "w", with 30 outputs rather than 7. The fourth has no activation rows, and it and the last
    // start at group 1.
    const std::vector<mc::kernels::MatrixRequest> requests = {
        {"p", spans(x), 0, k, GP{40, 3, 0, 3, 0}}, {"r", spans(x), 0, k, GP{20, 2, 0, 2, 0}},
        {"w", spans(x), 30, k, std::nullopt},     {"p", {}, 0, k, GP{40, 3, 1, 3, 0}},
        {"w", spans(x), 30, k, GP{7, 1, 0, 1, 2}}, {"p", spans(x), 0, k, GP{40, 3, 1, 3, 0}}};
    // The tensors each request should read, in output order and parallel to requests. The loop
    // below flattens them into 11 fused entries, so both lists must change together.
    const std::vector<std::vector<std::string>> names = {{"p#g0000", "p#g0001", "p#g0002"}, {"r#g0000", "r#g0001"},
                                                         {"w"}, {"p#g0001", "p#g0002"}, {"w"}, {"p#g0001", "p#g0002"}};
    std::vector<mc::kernels::MatrixEntry> entries;
    for (size_t i = 0; i < requests.size(); ++i) {
      for (const std::string& n : names[i]) {
        const uint64_t rows = n == "w" ? 30 : n[0] == 'p' ? 40 : 20;
        entries.push_back({n, requests[i].rows, rows, k, 0, rows});
      }
    }
    for (uint64_t width : moe_compute_test::test_widths()) {
      moe_compute_test::ThreadFan fan(width);
      for (uint64_t parts : {1, 2, 8}) {
        auto many = mc::kernels::gemm_many(fan, reader, entries, parts);
        ASSERT_TRUE(many.ok()) << many.error();
        // Read after gemm_many, so the difference checked below belongs to gemm_mats alone.
        const uint64_t fans = mc::kernels::KernelCounters::instance().fused_fans.load();
        auto mats = mc::kernels::gemm_mats(fan, true, reader, requests, parts);
        ASSERT_TRUE(mats.ok()) << mats.error();
        // Every request's groups in one pass (none with one part).
        EXPECT_EQ(mc::kernels::KernelCounters::instance().fused_fans.load(), fans + (parts >= 2 ? 1 : 0));
        ASSERT_EQ(mats.value().size(), requests.size());
        size_t e = 0;
        for (size_t i = 0; i < requests.size(); ++i) {
          mc::kernels::F32Rows want(requests[i].rows.size()), ref(requests[i].rows.size());
          for (const std::string& n : names[i]) {
            for (size_t r = 0; r < want.size(); ++r) {
              want[r].insert(want[r].end(), many.value()[e][r].begin(), many.value()[e][r].end());
            }
            const auto one = s.reference(n, 0, entries[e].n, x);
            for (size_t r = 0; r < ref.size(); ++r) ref[r].insert(ref[r].end(), one[r].begin(), one[r].end());
            // e walks the flat entries in the order they were built. It must advance for the
            // request without rows as well, or later requests would be compared with the wrong
            // tensors.
            ++e;
          }
          EXPECT_EQ(mats.value()[i], want) << m << " " << width << " " << parts << " request " << i;
          EXPECT_EQ(mats.value()[i], ref) << m << " " << width << " " << parts << " request " << i;
        }
      }
    }
  }
  // A group that is not there fails the pass by its name.
  moe_compute_test::ThreadFan fan(2);
  const auto x = act(1, k, 5);
  // Groups 2 and 3 are asked for; group 2 exists and group 3 does not, so the error has to name
  // the exact group rather than "p".
  auto bad = mc::kernels::gemm_mats(fan, true, reader, {{"p", spans(x), 0, k, GP{40, 4, 2, 4, 0}}}, 4);
  EXPECT_EQ(bad.error(), "grid_missing: p#g0003");
}

// A column-cut tensor (o_proj, down) is summed over its groups in one pass
// over the output rows: bit for bit the fused pass over the groups summed in
// group order (what the sum always was) and the sequential FMA of each group,
// with the same kernel counters, at band edges (outputs short of, at and past
// a block of eight and a band), narrow and odd group widths, padded rows,
// groups not from 0, every row count the pass serves and one past it.
TEST(GemmGroupSum, CutGroupsInOnePassEqualTheFusedPassSummed) {
  // n outputs, groups [g0, g1) of w columns each, the number of activation rows, the parts to
  // split into, and the padding values after each row. {8, 16, 2, 5, 3, 2, 0} sums groups 2, 3 and
  // 4, each 16 wide, into 8 outputs for 3 activation rows.
  struct Case {
    uint64_t n, w, g0, g1, rows, parts, pad;
  };
  const Case cases[] = {
      {1024, 128, 0, 12, 1, 15, 0}, {1024, 128, 12, 24, 1, 60, 0}, {1000, 128, 0, 8, 2, 15, 0},
      {7, 128, 0, 3, 1, 4, 0},      {8, 16, 2, 5, 3, 2, 0},        {9, 8, 0, 2, 4, 7, 3},
      {100, 5, 1, 4, 1, 3, 1},      {300, 130, 0, 2, 2, 1, 0},     {37, 24, 0, 1, 1, 8, 0},
      {64, 128, 0, 4, 5, 6, 0},     {255, 40, 3, 9, 4, 0, 2},
      // A short last band (1,024 rows over 7 parts), and more parts than
      // blocks of eight rows.
      {1024, 128, 0, 8, 3, 7, 0},   {130, 16, 0, 3, 2, 60, 0},
  };
  mc::kernels::KernelCounters& kc = mc::kernels::KernelCounters::instance();
  auto counters = [&] {
    return std::vector<uint64_t>{kc.kernel_f32widen_calls.load(), kc.fused_fans.load(), kc.fused_matrices.load()};
  };
  for (const Case& c : cases) {
    for (const bool vector : {true, false}) {
      SCOPED_TRACE("n " + std::to_string(c.n) + " w " + std::to_string(c.w) + " groups [" + std::to_string(c.g0) +
                   ", " + std::to_string(c.g1) + ") rows " + std::to_string(c.rows) + " parts " +
                   std::to_string(c.parts) + (vector ? "" : " scalar"));
      Store s;
      for (uint64_t g = c.g0; g < c.g1; ++g) {
        s.add(mc::kernels::group_name("d", g), c.n, c.w, static_cast<uint32_t>(100 + g), c.pad);
      }
      const mc::kernels::GridCells reader = s.reader();
      moe_compute_test::ThreadFan fan(4);
      const uint64_t groups = c.g1 - c.g0;
      // The rows are 3 values longer than the groups need, so a kernel that took its width from
      // the row length instead of from w would be caught.
      const auto x = act(c.rows, groups * c.w + 3, static_cast<uint32_t>(c.n));
      const bool was = mc::kernels::gemm_tile::vector_fma();
      mc::kernels::gemm_tile::set_vector_fma(vector);
      // The fused pass over the groups, summed in group order.
      const auto before_fused = counters();
      std::vector<mc::kernels::WholeEntry> entries;
      for (uint64_t g = c.g0; g < c.g1; ++g) {
        mc::kernels::ActRows part;
        // Columns count from the first group summed, not from group 0: with g0 = 12 and w = 128,
        // group 13 reads columns 128 to 255.
        for (const auto& row : x) part.push_back(std::span<const float>(row).subspan((g - c.g0) * c.w, c.w));
        entries.push_back({mc::kernels::group_name("d", g), std::move(part), c.n, c.w});
      }
      auto fused = mc::kernels::gemm_many_views(fan, reader, entries, c.parts);
      const auto after_fused = counters();
      auto got = mc::kernels::gemm_group_sum(fan, true, reader, "d", {c.w, 0, c.g0, c.g1}, c.n, spans(x), c.parts);
      const auto after_sum = counters();
      // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and
      // would otherwise leave the scalar form switched on for later tests.
      mc::kernels::gemm_tile::set_vector_fma(was);
      ASSERT_TRUE(fused.ok()) << fused.error();
      ASSERT_TRUE(got.ok()) << got.error();
      // The sum starts as a copy of the first group's answer and adds the others in ascending
      // order. Each addition rounds, so another order could give other bits. With a single group
      // nothing is added.
      mc::kernels::F32Rows want = fused.value()[0];
      for (uint64_t g = 1; g < groups; ++g)
        for (uint64_t r = 0; r < c.rows; ++r)
          for (uint64_t i = 0; i < c.n; ++i) want[r][i] += fused.value()[g][r][i];
      mc::kernels::F32Rows seq;
      for (uint64_t g = c.g0; g < c.g1; ++g) {
        const auto p = s.reference(mc::kernels::group_name("d", g), 0, c.n, x, (g - c.g0) * c.w);
        if (g == c.g0) {
          seq = p;
        } else {
          for (uint64_t r = 0; r < c.rows; ++r)
            for (uint64_t i = 0; i < c.n; ++i) seq[r][i] += p[r][i];
        }
      }
      ASSERT_EQ(got.value().size(), c.rows);
      for (uint64_t r = 0; r < c.rows; ++r) {
        ASSERT_EQ(got.value()[r].size(), c.n);
        for (uint64_t i = 0; i < c.n; ++i) {
          uint32_t a, b, q;
          // The bits are compared, not the floats, since == would let +0 pass for -0.
          std::memcpy(&a, &got.value()[r][i], 4);
          std::memcpy(&b, &want[r][i], 4);
          std::memcpy(&q, &seq[r][i], 4);
          ASSERT_EQ(a, b) << "row " << r << " output " << i;
          ASSERT_EQ(a, q) << "row " << r << " output " << i;
        }
      }
      // The snapshots enclose exactly one call each, so the two differences are the cost of the
      // fused pass and of the sum, and the sum must count as the same work.
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(after_sum[i] - after_fused[i], after_fused[i] - before_fused[i]) << "counter " << i;
      }
    }
  }
  // A group the reader lacks, or of another shape, is answered as before.
  Store s;
  s.add("e#g0000", 16, 8, 1);
  s.add("e#g0001", 16, 9, 2);
  s.add("f#g0000", 16, 8, 3);
  const mc::kernels::GridCells reader = s.reader();
  moe_compute_test::ThreadFan fan(2);
  const auto x = act(1, 16, 4);
  // Both groups are asked for at 8 columns, or 16 bytes a row. "e" has a second group of 9
  // columns, 18 bytes, and "f" has no second group, so each error names group 1.
  EXPECT_EQ(mc::kernels::gemm_group_sum(fan, true, reader, "e", {8, 0, 0, 2}, 16, spans(x), 4).error(),
            "e#g0001: view_shape: grid [16 x 18 B], expected [16 x 16 B]");
  EXPECT_EQ(mc::kernels::gemm_group_sum(fan, true, reader, "f", {8, 0, 0, 2}, 16, spans(x), 4).error(),
            "grid_missing: f#g0001");
}

// Gate and up of a cut MLP in one fused pass: every rank's owned blocks, the
// short last block among them or not, equal the sequential FMA of each block
// bit for bit at every width, and so the one-tensor form.
TEST(GemmOwnedBlocks, ManyInOnePassEqualTheSequentialFmaOfEachBlock) {
  struct Case {
    uint64_t n, rank, ranks, parts, rows;
  };
  const Case cases[] = {
      {512, 0, 2, 4, 1}, {512, 1, 2, 15, 1}, {300, 1, 2, 7, 2},  // 300: a short last block of 44 rows
      {300, 0, 2, 2, 3}, {300, 2, 3, 60, 1}, {100, 0, 1, 5, 4},  // 100: one short block only
      {100, 1, 2, 3, 1},                                         // a rank that owns no block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " rank " + std::to_string(c.rank) + "/" + std::to_string(c.ranks) +
                 " parts " + std::to_string(c.parts) + " rows " + std::to_string(c.rows));
    // Blocks hold 128 rows and the division rounds up: 300 rows give (300 + 127) / 128 = 3 blocks,
    // the last with 300 - 256 = 44 rows.
    const uint64_t k = 24, blocks = (c.n + 127) / 128;
    Store s;
    for (const char* t : {"gate", "up"}) {
      for (uint64_t g = 0; g < blocks; ++g) {
        char name[32];
        std::snprintf(name, sizeof name, "%s#g%04llu", t, static_cast<unsigned long long>(g));
        // Gate gets the even seeds and up the odd ones, so no two blocks share their data and a
        // swapped tensor or block would show.
        s.add(name, std::min<uint64_t>(128, c.n - 128 * g), k, static_cast<uint32_t>(g * 2 + (t[0] == 'u')));
      }
    }
    const mc::kernels::GridCells reader = s.reader();
    moe_compute_test::ThreadFan fan(4);
    const auto x = act(c.rows, k, 3);
    auto many = mc::kernels::gemm_owned_blocks_many(fan, reader, {{"gate", c.rank, c.ranks, true}, {"up", c.rank, c.ranks, true}},
                                                    c.n, k, spans(x), c.parts);
    ASSERT_TRUE(many.ok()) << many.error();
    ASSERT_EQ(many.value().size(), 2u);
    // Both bounds round down, so one rank's end is the next one's start and the ranks cover each
    // block once. Three blocks over two ranks give [0, 1) and [1, 3); one block over two ranks
    // gives rank 0 nothing and rank 1 the range [0, 1).
    const uint64_t g0 = c.rank * blocks / c.ranks, g1 = (c.rank + 1) * blocks / c.ranks;
    for (const size_t t : {size_t{0}, size_t{1}}) {
      mc::kernels::F32Rows want(c.rows);
      for (uint64_t g = g0; g < g1; ++g) {
        char name[32];
        std::snprintf(name, sizeof name, "%s#g%04llu", t == 0 ? "gate" : "up", static_cast<unsigned long long>(g));
        const auto part = s.reference(name, 0, std::min<uint64_t>(128, c.n - 128 * g), x);
        for (uint64_t r = 0; r < c.rows; ++r) want[r].insert(want[r].end(), part[r].begin(), part[r].end());
      }
      ASSERT_EQ(many.value()[t].size(), c.rows);
      for (uint64_t r = 0; r < c.rows; ++r) {
        // The sizes must match before the loop below, which indexes both rows up to the expected
        // length.
        ASSERT_EQ(many.value()[t][r].size(), want[r].size());
        for (size_t i = 0; i < want[r].size(); ++i) {
          uint32_t a, b;
          std::memcpy(&a, &many.value()[t][r][i], 4);
          std::memcpy(&b, &want[r][i], 4);
          ASSERT_EQ(a, b) << "tensor " << t << " row " << r << " output " << i;
        }
      }
      auto one = mc::kernels::gemm_owned_blocks(fan, reader, {t == 0 ? "gate" : "up", c.rank, c.ranks, true}, c.n, k, spans(x));
      ASSERT_TRUE(one.ok()) << one.error();
      EXPECT_EQ(one.value(), many.value()[t]);
    }
  }
}

// Bands of runs and bf16e4 tensors cut their windows across run and frame
// boundaries; the fused answer still equals the single products.
// The fused pass's bands write their columns of each entry's output in
// place: every kernel (1-4 rows, more rows, several row blocks, the scalar
// form), bit for bit as one sequential fused dot product per output.
TEST(GemmMany, BandsInPlaceEqualTheReferenceForEveryKernel) {
  Store s;
  s.add("a", 45, 16384, 31, 8);  // row blocks of 4 activation rows
  s.add("b", 20, 16384, 32);
  const mc::kernels::GridCells reader = s.reader();
  // m is the number of activation rows and vector picks the kernel form; the counts lie at, below
  // and above 4, the size of a row block at this width.
  const struct {
    uint64_t m;
    bool vector;
  } cases[] = {{1, true}, {4, true}, {5, true}, {9, true}, {2, false}, {9, false}};
  for (const auto& c : cases) {
    mc::kernels::gemm_tile::set_vector_fma(c.vector);
    const auto x = act(c.m, 16384, static_cast<uint32_t>(c.m));
    moe_compute_test::ThreadFan fan(3);
    // "a" starts at row 4 and takes 41 rows, ending exactly at its last row, 45, after which no
    // padding follows. The offset checks that a band adds the entry's first row when reading but
    // not when writing its output.
    auto out = mc::kernels::gemm_many(fan, reader, {{"a", spans(x), 41, 16384, 4, 45}, {"b", spans(x), 20, 16384, 0, 20}}, 8);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.value()[0], s.reference("a", 4, 41, x)) << c.m << " " << c.vector;
    EXPECT_EQ(out.value()[1], s.reference("b", 0, 20, x)) << c.m << " " << c.vector;
  }
  // The last case leaves the scalar form on, and the setting outlasts this test, so the vector
  // form is switched on again.
  mc::kernels::gemm_tile::set_vector_fma(true);
}

TEST(GemmMany, BandWindowsOfRunsAndFrames) {
  Store s;
  s.add("r", 70, 24, 21);
  s.add("e", 66, 256, 22);
  const uint64_t rk = 24, rstride = 2 * rk + 4;
  std::vector<std::vector<uint8_t>> run_bytes;
  std::vector<mc::kernels::RunEntry> runs;
  for (auto [a, b] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 13}, {13, 14}, {14, 70}}) {
    std::vector<uint8_t> bytes((b - a) * rstride, 0xCC);
    for (uint64_t r = a; r < b; ++r) std::memcpy(bytes.data() + (r - a) * rstride, s.data[0].data() + r * rk, 2 * rk);
    run_bytes.push_back(std::move(bytes));
  }
  uint64_t first = 0;
  for (auto& b : run_bytes) {
    // Each buffer keeps the 4-byte gap after its last row too, so its size divides evenly by the
    // stride: 13, 1 and 56 rows, starting at rows 0, 13 and 14.
    runs.push_back({b, first, b.size() / rstride});
    first += b.size() / rstride;
  }
  const uint64_t ek = 256;
  std::vector<std::vector<uint8_t>> frames;
  for (auto [a, b] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 21}, {21, 66}}) {
    // "e" was added without padding, so row a starts at value a * ek and the slice can be handed
    // to the frame writer as it is.
    std::vector<uint16_t> part(s.data[1].begin() + a * ek, s.data[1].begin() + b * ek);
    frames.push_back(moe_compute_test::e4_frame_write(part, static_cast<uint32_t>(b - a), ek, 128, 2, 9));
  }
  std::vector<mc::kernels::GridView> views(2);
  views[0].name = "r";
  views[0].runs = runs;
  views[0].rows = 70;
  views[0].row_bytes = 2 * rk;
  views[0].stride = rstride;
  views[1].name = "e";
  // A run is its bytes, its first row and its row count. Here the bytes are encoded frames, while
  // row_bytes and stride below describe the plain bf16 rows, 512 bytes each.
  views[1].runs = {{frames[0], 0, 21}, {frames[1], 21, 45}};
  views[1].rows = 66;
  views[1].row_bytes = 2 * ek;
  views[1].stride = 2 * ek;
  views[1].form = mc::kernels::ElemForm::Bf16e4;
  auto checked = mc::kernels::grid_views_check(views);
  ASSERT_TRUE(checked.ok()) << checked.error();
  const mc::kernels::GridCells reader(checked.value());
  const auto xr = act(2, rk, 3), xe = act(2, ek, 4);
  for (uint64_t width : moe_compute_test::test_widths()) {
    moe_compute_test::ThreadFan fan(width);
    for (uint64_t parts : {1, 4, 16}) {
      // "e" is read from row 3 to row 62, so it begins inside the first frame, takes 18 rows there
      // and 42 from the second, and stops short of that frame's end.
      auto out = mc::kernels::gemm_many(fan, reader, {{"r", spans(xr), 70, rk, 0, 70}, {"e", spans(xe), 60, ek, 3, 66}}, parts);
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(out.value()[0], s.reference("r", 0, 70, xr)) << parts;
      EXPECT_EQ(out.value()[1], s.reference("e", 3, 60, xe)) << parts;
    }
  }
}

}  // namespace
