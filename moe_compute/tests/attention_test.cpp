/*
 * Checks the batched attention kernel, its row ranges, its work bands and the sigmoid gate by
 * recomputing their answers independently. make_call fills a Call with random queries, keys and
 * values, run sends it through attention_batched, and naive or reference_f64 walk the same
 * AttnText records one row and head at a time. The naive result must match bit for bit, the double
 * precision one only within a bound. The texts refer to storage inside their Call, so that Call
 * has to outlive them. The last tests feed broken shapes and expect an exception, or at least no
 * read past the rows.
 */
#include "moe_compute/src/kernels/attention.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "moe_compute/src/kernels/gemm_tile.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
using mc::kernels::fan::F32Row;
using mc::kernels::fan::F32Rows;

namespace {

// Turns the outcome of f into a string: the message of a std::exception, or the empty string when
// f returns normally. Comparing the result with "" therefore tests whether f threw at all.
template <class F>
std::string panic_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Draws from [-1, 1) and advances the shared generator, so the content of a row depends on how
// many were drawn before it.
F32Row random_row(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  F32Row r(n);
  for (auto& v : r) v = d(rng);
  return r;
}

// Compares representations and not values, so 0.0f and -0.0f count as different. Sizes are
// compared first, since memcmp is given the length of the row in a.
bool same_bits(const F32Rows& a, const F32Rows& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    // An empty vector may return a null data(), which memcmp must not be given even for zero
    // bytes.
    if (!a[i].empty() && std::memcmp(a[i].data(), b[i].data(), 4 * a[i].size()) != 0) return false;
  }
  return true;
}

// One text of a test call, in whichever form, with the rows it owns.
struct TextCase {
  F32Rows q;
  F32Rows k_own, v_own;      // cached form: own positions
  F32Rows k_pre, v_pre;      // cached form: prefix positions
  // Flat storage of the cached form, Z * hd floats per position: k0 and v0 hold the prefix
  // positions, k1 and v1 those after them.
  std::vector<float> k0, k1, v0, v1;
  uint64_t lo = 0, hi = 0, p0 = 0;
};

// Keys or values of position i as the formulas read them.
const float* kv_at(const mc::kernels::AttnText& t, bool keys, uint64_t i) {
  // A set k_rows selects the in-call form for keys and values alike. Either way the result points
  // at one position's floats for all groups, and group u starts at u * hd.
  if (t.k_rows) return (keys ? *t.k_rows : *t.v_rows)[i].data();
  return (keys ? t.k_cache : t.v_cache).row(i);
}

// The attention of every row straight from the formulas: f32 with the same
// fused chains and the same orders, one row and head at a time.
F32Rows naive(const std::vector<mc::kernels::AttnText>& texts, uint64_t H, uint64_t hd, float scale, uint64_t Z,
              const mc::kernels::AttnMask& mask) {
  F32Rows out;
  // Consecutive heads share one key and value group: with H 8 and Z 2, heads 0 to 3 read group 0
  // and heads 4 to 7 read group 1.
  const uint64_t hpg = H / Z;
  for (const auto& t : texts) {
    for (uint64_t j = 0; j < t.queries.size(); ++j) {
      F32Row o(H * hd, 0.0f);
      // Query row j of a text stands at position p0 + j, on the same scale as lo and hi.
      const auto r = mc::kernels::visible_range(mask, t.lo, t.hi, t.p0 + j);
      for (uint64_t h = 0; h < H; ++h) {
        const uint64_t u = h / hpg;
        // A row that sees nothing keeps the zeros it was created with.
        if (r.lo >= r.hi) continue;
        std::vector<float> s;
        for (uint64_t i = r.lo; i < r.hi; ++i) {
          float acc = 0.0f;
          // The fused step rounds once per term and d runs upwards. Float addition is not
          // associative, so another order or a separate multiply and add could change the last
          // bits.
          for (uint64_t d = 0; d < hd; ++d) acc = std::fma(t.queries[j][h * hd + d], kv_at(t, true, i)[u * hd + d], acc);
          s.push_back(scale == 1.0f ? acc : scale * acc);
        }
        // Subtracting the largest score makes the largest exponential exp(0) = 1. The sum is then
        // at least 1 for finite scores, and no term can overflow.
        float m = -INFINITY;
        for (float v : s) m = v > m ? v : m;
        float sum = 0.0f;
        for (float& v : s) {
          v = expf(v - m);
          sum += v;
        }
        // Multiplying by the rounded reciprocal can differ in the last bit from dividing each
        // weight by sum, so the bitwise comparison depends on this form.
        const float inv = 1.0f / sum;
        for (uint64_t i = r.lo; i < r.hi; ++i) {
          const float w = s[i - r.lo] * inv;
          for (uint64_t l = 0; l < hd; ++l) o[h * hd + l] = std::fma(w, kv_at(t, false, i)[u * hd + l], o[h * hd + l]);
        }
      }
      out.push_back(std::move(o));
    }
  }
  return out;
}

// The same in double precision from the textbook softmax.
std::vector<std::vector<double>> reference_f64(const std::vector<mc::kernels::AttnText>& texts, uint64_t H, uint64_t hd,
                                               double scale, uint64_t Z, const mc::kernels::AttnMask& mask) {
  std::vector<std::vector<double>> out;
  const uint64_t hpg = H / Z;
  for (const auto& t : texts) {
    for (uint64_t j = 0; j < t.queries.size(); ++j) {
      std::vector<double> o(H * hd, 0.0);
      const auto r = mc::kernels::visible_range(mask, t.lo, t.hi, t.p0 + j);
      for (uint64_t h = 0; h < H && r.lo < r.hi; ++h) {
        const uint64_t u = h / hpg;
        std::vector<double> s;
        double m = -INFINITY, sum = 0;
        for (uint64_t i = r.lo; i < r.hi; ++i) {
          double acc = 0;
          for (uint64_t d = 0; d < hd; ++d) acc += double(t.queries[j][h * hd + d]) * kv_at(t, true, i)[u * hd + d];
          s.push_back(acc * scale);
          m = std::max(m, s.back());
        }
        // The inner assignment stores the exponential back into s while summing it, and the next
        // loop divides those stored values by sum.
        for (double& v : s) sum += (v = std::exp(v - m));
        for (uint64_t i = r.lo; i < r.hi; ++i) {
          for (uint64_t l = 0; l < hd; ++l) o[h * hd + l] += s[i - r.lo] / sum * kv_at(t, false, i)[u * hd + l];
        }
      }
      out.push_back(std::move(o));
    }
  }
  return out;
}

// Owns everything one attention_batched call reads. The k_rows and v_rows pointers in texts lead
// back into this object, so a plain copy still points at the source's rows until it is bound
// again.
struct Call {
  std::vector<TextCase> cases;
  F32Rows k_call, v_call;  // in-call form
  std::vector<mc::kernels::AttnText> texts;
  // Query rows over all texts, which is also the number of output rows.
  uint64_t rows = 0;
};

// texts of the given row counts; cached texts get `cached` earlier
// positions of which `prefix` come from a prefix segment.
void make_call(Call& c, std::mt19937& rng, bool in_call, const std::vector<uint64_t>& rows, uint64_t H, uint64_t Z,
               uint64_t hd, uint64_t cached, uint64_t prefix) {
  // Sized once up front so that no case moves after a text has been built from its vectors.
  c.cases.resize(rows.size());
  uint64_t row0 = 0;
  for (auto n : rows) c.rows += n;
  if (in_call) {
    for (uint64_t i = 0; i < c.rows; ++i) {
      c.k_call.push_back(random_row(rng, Z * hd));
      c.v_call.push_back(random_row(rng, Z * hd));
    }
  }
  for (size_t x = 0; x < rows.size(); ++x) {
    TextCase& tc = c.cases[x];
    for (uint64_t j = 0; j < rows[x]; ++j) tc.q.push_back(random_row(rng, H * hd));
    mc::kernels::AttnText t;
    if (in_call) {
      // All in-call texts share one list of rows and each sees only its own slice. Row counts 3,
      // 0, 9, 1 give the ranges [0, 3), [3, 3), [3, 12) and [12, 13).
      t.k_rows = &c.k_call;
      t.v_rows = &c.v_call;
      t.lo = row0;
      t.hi = row0 + rows[x];
      t.p0 = row0;
    } else {
      // In the cached form positions count from 0 within each text and the queries are the last
      // ones: 5 cached positions and 3 rows give 8 in total, with the queries at 5, 6 and 7.
      const uint64_t total = cached + rows[x];
      for (uint64_t i = 0; i < total; ++i) {
        auto k = random_row(rng, Z * hd), v = random_row(rng, Z * hd);
        auto& kd = i < prefix ? tc.k0 : tc.k1;
        auto& vd = i < prefix ? tc.v0 : tc.v1;
        kd.insert(kd.end(), k.begin(), k.end());
        vd.insert(vd.end(), v.begin(), v.end());
      }
      // Built only after the loop has filled the vectors, because an insert may reallocate and
      // leave an earlier view dangling. The last two values are the floats per position and the
      // number of positions in the first segment.
      t.k_cache = {tc.k0, tc.k1, Z * hd, prefix};
      t.v_cache = {tc.v0, tc.v1, Z * hd, prefix};
      t.lo = 0;
      t.hi = total;
      t.p0 = cached;
    }
    row0 += rows[x];
    c.texts.push_back(t);
  }
  for (size_t x = 0; x < rows.size(); ++x) c.texts[x].queries = c.cases[x].q;
}

// Output rows follow the order of the texts, one of H * hd floats per query row, and start at
// zero.
F32Rows run(mc::kernels::fan::Fan& fan, const Call& c, uint64_t H, uint64_t hd, float scale, uint64_t Z,
            const mc::kernels::AttnMask& mask) {
  F32Rows out(c.rows, F32Row(H * hd, 0.0f));
  mc::kernels::attention_batched(fan, c.texts, c.rows, out, H, hd, scale, Z, mask);
  return out;
}

}  // namespace

// Ranges are half open. A causal window of 3 at position 4 gives [2, 5), the position itself and
// two before it, while a two-sided window of 1 at 3 gives [2, 5). Window 0 is empty when causal
// but keeps the position itself when two-sided. The UINT64_MAX rows check that adding the window
// to the position does not wrap.
TEST(AttentionTest, VisibleRangeTable) {
  struct Row {
    bool causal;
    std::optional<uint64_t> w;
    uint64_t lo, hi, p, want_lo, want_hi;
  };
  const Row rows[] = {
      {true, std::nullopt, 0, 10, 4, 0, 5},   {true, 3, 0, 10, 4, 2, 5},    {true, 3, 0, 10, 1, 0, 2},
      {true, 0, 0, 10, 4, 5, 5},              {false, std::nullopt, 2, 6, 3, 2, 6}, {false, 1, 2, 6, 3, 2, 5},
      {false, 1, 2, 6, 5, 4, 6},              {false, 0, 2, 6, 4, 4, 5},    {true, UINT64_MAX, 0, 10, 9, 0, 10},
      {false, UINT64_MAX, 0, 10, 9, 0, 10},
  };
  for (const auto& r : rows) {
    const auto got = mc::kernels::visible_range({r.causal, r.w}, r.lo, r.hi, r.p);
    EXPECT_EQ(got.lo, r.want_lo) << r.causal << " p " << r.p;
    EXPECT_EQ(got.hi, r.want_hi) << r.causal << " p " << r.p;
  }
}

// The result may not depend on the pool width or on the vector switch, so one expected answer
// serves all six combinations. The causal window 0 shape expects rows of zeros, and head
// dimensions 5 and 7 cover lengths that are no multiple of 8.
TEST(AttentionTest, MatchesTheFormulasBitForBitAtEveryWidth) {
  struct Shape {
    const char* what;
    bool in_call;
    mc::kernels::AttnMask mask;
    uint64_t H, Z, hd, cached, prefix;
    float scale;
  };
  const Shape shapes[] = {
      {"in-call bidirectional", true, {false, std::nullopt}, 4, 2, 8, 0, 0, 0.35f},
      {"in-call window 1", true, {false, 1}, 6, 2, 16, 0, 0, 1.0f},
      {"in-call window 0", true, {false, 0}, 3, 1, 8, 0, 0, 0.5f},
      {"cached causal", false, {true, std::nullopt}, 8, 2, 24, 5, 0, 0.125f},
      {"cached window 3", false, {true, 3}, 5, 5, 8, 6, 2, 1.0f},
      {"cached window 0", false, {true, 0}, 4, 1, 8, 4, 4, 0.7f},
      {"cached odd head dim", false, {true, std::nullopt}, 6, 2, 5, 3, 1, 0.4f},
      {"in-call odd head dim", true, {false, 2}, 2, 1, 7, 0, 0, 1.0f},
      {"cached prefix only", false, {true, std::nullopt}, 10, 2, 8, 9, 9, 0.3f},
  };
  std::mt19937 rng(7);
  for (const auto& s : shapes) {
    Call c;
    // The row counts include a text without rows between two that have some, and a text of a
    // single row.
    make_call(c, rng, s.in_call, {3, 0, 9, 1}, s.H, s.Z, s.hd, s.cached, s.prefix);
    const F32Rows want = naive(c.texts, s.H, s.hd, s.scale, s.Z, s.mask);
    for (bool vec : {true, false}) {
      // The switch outlives this call, so it is turned on again after each shape; otherwise later
      // work would run with it off.
      mc::kernels::gemm_tile::set_vector_fma(vec);
      for (uint64_t w : {1, 3, 16}) {
        moe_compute_test::ThreadFan fan(w);
        EXPECT_TRUE(same_bits(run(fan, c, s.H, s.hd, s.scale, s.Z, s.mask), want)) << s.what << " width " << w
                                                                                   << " vector " << vec;
      }
    }
    mc::kernels::gemm_tile::set_vector_fma(true);
  }
}

TEST(AttentionTest, AgreesWithADoublePrecisionReference) {
  std::mt19937 rng(11);
  // With 60 cached positions every query sees exactly 40: the first stands at 60 and reads [21,
  // 61).
  const mc::kernels::AttnMask mask{true, 40};
  Call c;
    make_call(c, rng, false, {17, 2}, 8, 2, 32, 60, 20);
  moe_compute_test::ThreadFan fan(3);
  const F32Rows got = run(fan, c, 8, 32, 0.17677669f, 2, mask);
  const auto want = reference_f64(c.texts, 8, 32, 0.17677669, 2, mask);
  double worst = 0;
  for (size_t r = 0; r < got.size(); ++r) {
    for (size_t i = 0; i < got[r].size(); ++i) worst = std::max(worst, std::abs(got[r][i] - want[r][i]));
  }
  // f32 dot chains of 32 terms and sums over at most 40 weights.
  EXPECT_LT(worst, 2e-6);
}

// Six of the ten positions lie in the prefix segment of one call and in the own segment of the
// other. Where a position is stored must not change a single bit.
TEST(AttentionTest, APrefixReadsLikeTheTextsOwnPositions) {
  std::mt19937 rng(3);
  Call split;
  make_call(split, rng, false, {4}, 4, 2, 8, 6, 6);
  // The same positions, all in the text's own segment.
  Call whole = split;
  auto& tc = whole.cases[0];
  tc.k1.insert(tc.k1.begin(), tc.k0.begin(), tc.k0.end());
  tc.v1.insert(tc.v1.begin(), tc.v0.begin(), tc.v0.end());
  tc.k0.clear();
  tc.v0.clear();
  // The copied text still refers to the vectors of split, so it is bound again to those of whole.
  // The stride 16 is 2 groups of 8 floats, and the prefix count drops from 6 to 0.
  whole.texts[0].queries = tc.q;
  whole.texts[0].k_cache = {tc.k0, tc.k1, 16, 0};
  whole.texts[0].v_cache = {tc.v0, tc.v1, 16, 0};
  split.texts[0].queries = split.cases[0].q;
  split.texts[0].k_cache = {split.cases[0].k0, split.cases[0].k1, 16, 6};
  split.texts[0].v_cache = {split.cases[0].v0, split.cases[0].v1, 16, 6};
  moe_compute_test::ThreadFan fan(3);
  EXPECT_TRUE(same_bits(run(fan, split, 4, 8, 0.3f, 2, {true, std::nullopt}),
                        run(fan, whole, 4, 8, 0.3f, 2, {true, std::nullopt})));
}

TEST(AttentionTest, BandsFollowTheWorkAndTheScoreCap) {
  mc::kernels::AttnText decode;
  decode.lo = 0;
  decode.hi = 8192;
  // The single query stands at the last of 8192 positions and sees all of them, a large cost that
  // still cannot be divided by rows.
  decode.p0 = 8191;
  // One decode row: one band, however wide the pool.
  auto b = mc::kernels::attention_bands({true, std::nullopt}, decode, 1, 1, 8, 4, 16);
  ASSERT_EQ(b.size(), 1u);
  // A causal prefill: later rows see more, so the bands shrink.
  mc::kernels::AttnText pre;
  // Row j sees j + 1 positions, 2080 over all 64 rows. The first 45 rows account for 1035 of them,
  // about half, so bands of equal height would carry unequal work.
  pre.lo = 0;
  pre.hi = 64;
  pre.p0 = 0;
  b = mc::kernels::attention_bands({true, std::nullopt}, pre, 64, 64, 1, 1, 4);
  // Stops here unless there are two bands, since the next line compares the first with the last.
  ASSERT_GE(b.size(), 2u);
  EXPECT_GT(b.front().end - b.front().first, b.back().end - b.back().first);
  EXPECT_EQ(b.front().first, 0u);
  EXPECT_EQ(b.back().end, 64u);
  // A per-row cost above 262,144 bytes: one row per band.
  pre.hi = 70000;
  b = mc::kernels::attention_bands({false, std::nullopt}, pre, 5, 5, 1, 1, 1);
  EXPECT_EQ(b.size(), 5u);
}

TEST(AttentionTest, AWideBandTakesAOneOffBufferAndAgrees) {
  std::mt19937 rng(5);
  // 40,000 cached positions x 4 heads per group: 160,004 floats of scores.
  Call c;
    make_call(c, rng, false, {1}, 4, 1, 8, 40000, 0);
  moe_compute_test::ThreadFan fan(2);
  // The counter carries over from earlier calls, so only its difference is checked. One query row
  // makes one band and hence one extra buffer.
  const uint64_t before = mc::kernels::attention_oneoff_buffers();
  const F32Rows got = run(fan, c, 4, 8, 0.3f, 1, {true, std::nullopt});
  EXPECT_EQ(mc::kernels::attention_oneoff_buffers(), before + 1);
  EXPECT_TRUE(same_bits(got, naive(c.texts, 4, 8, 0.3f, 1, {true, std::nullopt})));
}

TEST(AttentionTest, RefusesBrokenShapesWithoutReadingPastThem) {
  std::mt19937 rng(9);
  moe_compute_test::ThreadFan fan(3);
  Call c;
  make_call(c, rng, false, {2}, 4, 2, 8, 3, 0);
  F32Rows out(2, F32Row(32, 0.0f));
  // A full row holds 4 heads of 8 floats, 32 in all. The 16 in the message is the 2 heads of a
  // group times 8.
  out[1].resize(31);
  EXPECT_EQ(panic_text([&] { mc::kernels::attention_batched(fan, c.texts, 2, out, 4, 8, 1.0f, 2, {true, {}}); }),
            "attention: an output row of 31 floats for 2 kv groups x 16");
  // Here the call announces one row while its text brings two queries.
  out.assign(1, F32Row(32, 0.0f));
  EXPECT_NE(panic_text([&] { mc::kernels::attention_batched(fan, c.texts, 1, out, 4, 8, 1.0f, 2, {true, {}}); }), "");
  out.assign(2, F32Row(32, 0.0f));
  // Zero groups must be refused before the heads are divided by them. In the call after it, 1 head
  // over 2 groups would leave 0 heads per group.
  EXPECT_NE(panic_text([&] { mc::kernels::attention_batched(fan, c.texts, 2, out, 4, 0, 1.0f, 0, {true, {}}); }), "");
  EXPECT_NE(panic_text([&] { mc::kernels::attention_batched(fan, c.texts, 2, out, 1, 8, 1.0f, 2, {true, {}}); }), "");
  EXPECT_EQ(panic_text([&] { mc::kernels::attention_batched(fan, c.texts, 2, out, 5, 8, 1.0f, 2, {true, {}}); }),
            "attention: 5 heads do not split into 2 kv groups");
  // A window far past the cache reads like no window at all.
  {
    moe_compute_test::ThreadFan f3(3);
    F32Rows a(2, F32Row(32, 0.0f)), b(2, F32Row(32, 0.0f));
    mc::kernels::attention_batched(f3, c.texts, 2, a, 4, 8, 0.5f, 2, {true, UINT64_MAX});
    mc::kernels::attention_batched(f3, c.texts, 2, b, 4, 8, 0.5f, 2, {true, std::nullopt});
    EXPECT_TRUE(same_bits(a, b));
    // The first query stands at position 3, where an unchecked 3 + window + 1 would wrap round to
    // 2 and hide positions that should be visible.
    mc::kernels::attention_batched(f3, c.texts, 2, a, 4, 8, 0.5f, 2, {false, UINT64_MAX - 1});
    mc::kernels::attention_batched(f3, c.texts, 2, b, 4, 8, 0.5f, 2, {false, std::nullopt});
    EXPECT_TRUE(same_bits(a, b));
  }
  // A cache that claims more positions than it holds.
  c.texts[0].hi = 9;
  c.texts[0].p0 = 7;
  EXPECT_NE(panic_text([&] { mc::kernels::attention_batched(fan, c.texts, 2, out, 4, 8, 1.0f, 2, {true, {}}); }), "");
  // Random shapes and lengths: every call answers or panics, never reads
  // outside its rows (the sanitizer build checks that).
  std::uniform_int_distribution<int> small(0, 5);
  for (int trial = 0; trial < 300; ++trial) {
    // Zero is a possible draw for each of these, so empty groups, heads and rows occur too.
    const uint64_t Z = small(rng), hpg = small(rng), hd = small(rng) * 3;
    const uint64_t H = Z * hpg + (trial % 7 == 0 ? 1 : 0);
    Call r;
  // Only the test data is built with at least one group; the kernel below still receives the real
  // Z, zero included.
  make_call(r, rng, trial % 2 == 0, {uint64_t(small(rng)), uint64_t(small(rng))}, H, std::max<uint64_t>(Z, 1),
                       hd, small(rng), small(rng) % 2);
    // The kinds of damage run on different cycles, so they occur alone as well as together; trial
    // 0 qualifies for all of them.
    if (trial % 5 == 0 && !r.cases[0].q.empty()) r.cases[0].q[0].resize(small(rng));
    if (trial % 3 == 0) r.texts[r.texts.size() - 1].hi += small(rng);
    F32Rows o(r.rows, F32Row(H * hd, 0.0f));
    if (trial % 4 == 0 && !o.empty()) o[0].resize(small(rng));
    (void)panic_text([&] {
      // Causal masks fall on odd trials, which use the cached form. Every third trial has no
      // window, and those are also the ones whose last range may have been stretched.
      mc::kernels::attention_batched(fan, r.texts, r.rows, o, H, hd, 0.5f, Z, {trial % 2 == 1, trial % 3 ? std::optional<uint64_t>(small(rng)) : std::nullopt});
    });
  }
}

TEST(AttentionTest, NoTextsStillNeedsAFanAndGatesOnlyTheLeadingFloats) {
  moe_compute_test::ThreadFan fan(3);
  F32Rows none;
  mc::kernels::attention_batched(fan, {}, 0, none, 4, 8, 1.0f, 2, {true, {}});
  F32Rows rows = {{1, 2, 3}, {4}};
  // Row 0 is longer than its gates, so its third float stays as it is; row 1 is shorter, so its
  // second gate has no partner. A gate of 0 halves its value, and a gate of 100 gives a factor
  // that rounds to 1.
  const F32Rows gates = {{0, 100}, {-100, 5}};
  mc::kernels::sigmoid_gate_bands(fan, rows, gates);
  EXPECT_EQ(rows[0][0], 0.5f);
  EXPECT_EQ(rows[0][1], 2.0f);
  EXPECT_EQ(rows[0][2], 3.0f);
  // expf(100) exceeds the float range and becomes infinity, so the expected factor is exactly 0.
  EXPECT_EQ(rows[1][0], 4.0f * (1.0f / (expf(100.0f) + 1.0f)));
  F32Rows more = {{1}, {1}, {1}};
  EXPECT_EQ(panic_text([&] { mc::kernels::sigmoid_gate_bands(fan, more, gates); }),
            "sigmoid_gate_rows: 3 rows for 2 gate rows");
}
