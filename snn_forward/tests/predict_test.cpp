#include "snn_forward/src/predict.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "snn_forward/tests/test_util.hpp"

namespace {

using namespace snn_test;
using snn::Form;

std::span<const uint8_t> clamp(const Bytes& b, uint64_t i, uint64_t w) {
  unsigned __int128 start = static_cast<unsigned __int128>(i) * w;
  if (start >= b.size()) return {};
  return std::span(b).subspan(static_cast<size_t>(start), std::min<uint64_t>(w, b.size() - start));
}

Bytes ref_predict(const Bytes& in, const Bytes& w, const Bytes& m, uint64_t ns, uint64_t nr, uint64_t rb) {
  Bytes out(ns);
  if (nr == 0) return out;
  for (uint64_t i = 0; i < ns; ++i) {
    const auto s = clamp(in, i, rb);
    std::vector<int64_t> scores;
    for (uint64_t r = 0; r < nr; ++r) {
      const auto row = clamp(w, r, rb);
      scores.push_back(ref_masked(s, row, m, std::min({s.size(), row.size(), m.size()})));
    }
    out[i] = static_cast<uint8_t>(ref_select(scores, s));
  }
  return out;
}

Bytes predict(const Bytes& in, const Bytes& w, const Bytes& m, uint64_t ns, uint64_t nr, uint64_t rb, Form f) {
  Bytes out(snn::forward_predict_size(ns, nr), 0xEE);
  snn::forward_predict(in, w, m, ns, nr, rb, out, f);
  return out;
}

TEST(ForwardPredict, TieBreakingCases) {
  // The row_bytes 0 answers follow from the keys of the offset basis alone.
  uint64_t best_of4 = 0;
  for (uint64_t r = 1; r < 4; ++r) {
    if (ref_splitmix(14695981039346656037ull ^ r) > ref_splitmix(14695981039346656037ull ^ best_of4)) best_of4 = r;
  }
  ASSERT_EQ(best_of4, 3u);
  struct Case {
    const char* name;
    Bytes in, w, m;
    uint64_t ns, nr, rb;
    Bytes want;
  } cases[] = {
      {"no samples", bytes({1}), bytes({1}), bytes({0xFF}), 0, 1, 1, {}},
      {"no rows", bytes({1, 2}), bytes({1}), bytes({0xFF}), 2, 0, 1, bytes({0, 0})},
      {"row_bytes 0, one row", bytes({1}), bytes({1}), bytes({0xFF}), 3, 1, 0, bytes({0, 0, 0})},
      {"row_bytes 0, two rows", bytes({1}), bytes({1}), bytes({0xFF}), 3, 2, 0, bytes({0, 0, 0})},
      {"row_bytes 0, four rows", bytes({1}), bytes({1}), bytes({0xFF}), 3, 4, 0, bytes({3, 3, 3})},
      {"identical rows, the sample's hash decides", bytes({0x00, 0xFF}), bytes({0x5A, 0x5A}), bytes({0xFF}), 2, 2, 1,
       bytes({0, 1})},
      {"a row past the weights wins over a negative score", bytes({0x00}), bytes({0xFF}), bytes({0xFF}), 1, 2, 1,
       bytes({1})},
      {"a unique best row ignores keys", bytes({0x0F}), bytes({0xF0, 0x0F, 0x00}), bytes({0xFF}), 1, 3, 1,
       bytes({1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ref_predict(c.in, c.w, c.m, c.ns, c.nr, c.rb), c.want);
    for (Form f : runnable_forms()) EXPECT_EQ(predict(c.in, c.w, c.m, c.ns, c.nr, c.rb, f), c.want);
  }
}

TEST(ForwardPredict, ShortBuffersAndWideIndices) {
  std::mt19937_64 rng(31);
  // Inputs for two of five samples: the last three are empty and all tie.
  const Bytes w = random_bytes(rng, 6 * 4), m(4, 0xFF), in = random_bytes(rng, 8);
  for (Form f : runnable_forms()) {
    const Bytes got = predict(in, w, m, 5, 6, 4, f);
    EXPECT_EQ(got, ref_predict(in, w, m, 5, 6, 4));
    EXPECT_EQ(got[2], got[3]);
    EXPECT_EQ(got[3], got[4]);
    // An empty mask: every score 0, every sample a tie decided by its hash.
    EXPECT_EQ(predict(in, w, {}, 2, 6, 4, f), ref_predict(in, w, {}, 2, 6, 4));
    // A mask shorter than the rows.
    EXPECT_EQ(predict(in, w, bytes({0x81}), 2, 6, 4, f), ref_predict(in, w, bytes({0x81}), 2, 6, 4));
  }
  // 301 rows, only rows 256 and 300 agree fully: the bytes are 0 and 44.
  Bytes rows(301, 0x00);
  rows[256] = 0xAA;
  rows[300] = 0x55;
  for (Form f : runnable_forms()) EXPECT_EQ(predict(bytes({0xAA, 0x55}), rows, bytes({0xFF}), 2, 301, 1, f), bytes({0, 44}));
  // Positions past 2^64 - 1 lie beyond the buffers: sample 1 and rows 1, 2 of
  // width 2^63 are empty, sample 0 and row 0 are the whole buffers.
  const uint64_t huge = uint64_t{1} << 63;
  for (Form f : runnable_forms()) {
    EXPECT_EQ(predict(bytes({0x00}), bytes({0xFF}), bytes({0xFF}), 2, 3, huge, f),
              ref_predict(bytes({0x00}), bytes({0xFF}), bytes({0xFF}), 2, 3, huge));
  }
}

// Sample counts that leave tiles of 16, of 8 and single samples; rows of 64
// bytes (the tiled kernel) and of other widths; duplicate rows and a sparse
// mask so that ties are frequent.
TEST(ForwardPredict, KernelFormsAgreeWithReference) {
  std::mt19937_64 rng(41);
  for (uint64_t rb : {64, 1, 17, 63, 65, 100, 300}) {
    for (uint64_t ns : {1, 7, 8, 15, 16, 17, 24, 25, 40}) {
      const uint64_t nr = 1 + rng() % 13;
      Bytes w = random_bytes(rng, nr * rb);
      if (nr > 2) std::copy_n(w.begin(), rb, w.begin() + static_cast<long>(rb));  // rows 0 and 1 equal
      Bytes m = random_bytes(rng, rb);
      if (ns % 2) {
        for (auto& b : m) b &= static_cast<uint8_t>(rng() & rng() & rng());  // few mask bits: many ties
      }
      const Bytes in = random_bytes(rng, ns * rb);
      const Bytes want = ref_predict(in, w, m, ns, nr, rb);
      for (Form f : runnable_forms()) ASSERT_EQ(predict(in, w, m, ns, nr, rb, f), want) << rb << " " << ns;
    }
  }
}

TEST(ForwardPredict, CapacityLimits) {
  EXPECT_THROW(snn::forward_predict_size(uint64_t{1} << 63, 1), std::runtime_error);
  EXPECT_THROW(snn::forward_predict_size(1, uint64_t{1} << 60), std::runtime_error);
  EXPECT_EQ(snn::forward_predict_size((uint64_t{1} << 63) - 1, (uint64_t{1} << 60) - 1), (uint64_t{1} << 63) - 1);
  Bytes out(1);
  EXPECT_THROW(snn::forward_predict({}, {}, {}, 2, 1, 1, out), std::runtime_error);
}

}  // namespace
