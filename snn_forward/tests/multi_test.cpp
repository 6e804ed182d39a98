/*
 * Checks multi_forward, which scores one input against each whole row of a weight buffer under a
 * mask. Edge cases with written-out scores come first, and random inputs are then compared with
 * ref_multi in every runnable form.
 */
#include "snn_forward/src/multi.hpp"

#include <gtest/gtest.h>

#include "snn_forward/tests/test_util.hpp"

namespace {

using namespace snn_test;
using snn::Form;
using Scores = std::vector<int64_t>;

Scores ref_multi(const Bytes& x, const Bytes& w, const Bytes& m) {
  // The empty test also keeps the row count below from dividing by zero.
  if (x.empty() || w.size() < x.size()) return {};
  const size_t n = std::min(x.size(), m.size());
  Scores s;
  // Integer division drops a partial last row: 10 weight bytes with a 4-byte x give 2 rows.
  for (size_t r = 0; r < w.size() / x.size(); ++r) s.push_back(ref_masked(x, std::span(w).subspan(r * x.size()), m, n));
  return s;
}

TEST(MultiForward, EdgeCases) {
  const Bytes x = bytes({0x0F, 0xF0, 0x55, 0xAA});
  const Bytes not_x = bytes({0xF0, 0x0F, 0xAA, 0x55});
  struct Case {
    const char* name;
    Bytes x, w, m;
    Scores want;
  } cases[] = {
      {"empty x", {}, bytes({1, 2, 3}), bytes({0xFF}), {}},
      {"weights shorter than x", x, bytes({1, 2, 3}), Bytes(4, 0xFF), {}},
      {"two and a half rows", x, [&] { Bytes w = x; w.insert(w.end(), not_x.begin(), not_x.end()); w.push_back(1);
                                       w.push_back(2); return w; }(), Bytes(4, 0xFF), {32, -32}},
      {"empty mask", x, Bytes(12, 0x3C), {}, {0, 0, 0}},
      {"mask shorter than x", x, not_x, bytes({0xFF}), {-8}},
      {"mask longer than x", x, x, Bytes(9, 0xFF), {32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Form f : runnable_forms()) EXPECT_EQ(snn::multi_forward(c.x, c.w, c.m, f), c.want);
  }
}

// Lengths of x on and off the 64-byte grid, row counts on and off groups of
// four, masks shorter, equal and longer.
TEST(MultiForward, FormsAgreeWithReference) {
  std::mt19937_64 rng(21);
  for (size_t len : {1, 5, 63, 64, 65, 128, 200, 257}) {
    for (size_t rows : {1, 2, 3, 4, 5, 8, 11}) {
      const Bytes x = random_bytes(rng, len);
      // The extra 0 to len - 1 bytes never complete another row.
      const Bytes w = random_bytes(rng, len * rows + rng() % len);
      // The mask has len - 1, len or len + 1 bytes, which is empty at the shortest for len 1.
      const Bytes m = random_bytes(rng, len + (rng() % 3) - 1);
      const Scores want = ref_multi(x, w, m);
      for (Form f : runnable_forms()) ASSERT_EQ(snn::multi_forward(x, w, m, f), want) << len << " " << rows;
      // The row kernel gets a single length for x and the mask, so it is called only when the mask
      // has at least len bytes.
      if (snn::use_avx512() && m.size() >= len) {
        ASSERT_EQ(snn::avx512::multi_forward_rows(x.data(), w.data(), m.data(), rows, len), want);
      }
    }
  }
}

}  // namespace
