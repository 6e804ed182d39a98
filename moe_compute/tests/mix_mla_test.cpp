/*
 * Exercises the latent attention kernels with small random and hand-made inputs. The helpers draw
 * settings, caches, queries and spans from a seeded generator, and the kernels run on a thread fan
 * of a chosen width. Attention is first compared bit for bit across fan widths, vector settings
 * and cache layouts, then against a double-precision softmax. The other cases pin the span rules,
 * the split and scaling of one row's projections, the choice of head rows in a weight matrix, and
 * the refusal of buffers that are too short.
 */
#include "moe_compute/src/kernels/mix_mla.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
using mc::kernels::fan::F32Row;
using mc::kernels::fan::F32Rows;

namespace {

// Values depend on the seed and on the order of calls, so two generators with the same seed give
// equal inputs only while the calls match in order and size.
std::vector<float> rnd(std::mt19937& g, size_t n) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

// Compares bytes, not float values: 0 and -0 count as different, and a NaN equals the same NaN.
// The empty test keeps a null data pointer away from memcmp.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 4 * a.size()) == 0);
}

// Keeps q_head equal to nope + rope, which row preparation insists on, and turns rope off when r
// is 0.
mc::kernels::MlaSettings settings(uint64_t H, uint64_t kl, uint64_t r) {
  mc::kernels::MlaSettings s;
  s.heads = H;
  s.nope = 4;
  s.rope = r;
  s.q_head = 4 + r;
  s.kv_lora = kl;
  s.v = 4;
  s.rope_on = r > 0;
  s.scale = 0.3f;
  s.kv_norm = {0, 1e-6f, 0};
  s.kv_norm_w = std::vector<float>(kl, 1.0f);
  return s;
}

// One step's attention inputs over texts whose caches hold `cached` earlier
// positions (the first `prefix` of them in a shared prefix) plus the call's
// rows, already appended.
struct Step {
  std::vector<mc::kernels::CallSpan> spans;
  std::vector<mc::kernels::LatentCache> caches;
  std::vector<std::vector<float>> pre_l, pre_k;
  std::vector<F32Rows> latent_q;
  std::vector<mc::kernels::MlaRowPrep> preps;
  // Holds pointers into the members above and to the caller's settings, so the Step must stay in
  // place and the settings must outlive the kernel call.
  mc::kernels::MlaAttnInputs in;
};

// Lays the texts' rows end to end. With rows {3, 1, 5} and cached 4, the spans are 0..3, 3..4 and
// 4..9, and the texts hold 7, 5 and 9 positions.
void make_step(Step& st, std::mt19937& g, const mc::kernels::MlaSettings& s, const std::vector<uint64_t>& rows,
               uint64_t cached, uint64_t prefix) {
  uint64_t row = 0;
  st.caches.resize(rows.size());
  st.pre_l.resize(rows.size());
  st.pre_k.resize(rows.size());
  for (size_t t = 0; t < rows.size(); ++t) {
    st.spans.push_back({t, row, row + rows[t], uint32_t(cached)});
    for (uint64_t p = 0; p < cached + rows[t]; ++p) {
      // Drawn before the destination is chosen, so moving positions into the prefix leaves the
      // random sequence unchanged.
      auto l = rnd(g, s.kv_lora), k = rnd(g, s.rope);
      auto& dl = p < prefix ? st.pre_l[t] : st.caches[t].latent;
      auto& dk = p < prefix ? st.pre_k[t] : st.caches[t].kpe;
      dl.insert(dl.end(), l.begin(), l.end());
      dk.insert(dk.end(), k.begin(), k.end());
    }
    // Set after the loop, once the prefix vectors have their final contents.
    st.caches[t].pre_latent = st.pre_l[t];
    st.caches[t].pre_kpe = st.pre_k[t];
    row += rows[t];
  }
  st.latent_q.assign(s.heads, {});
  for (uint64_t h = 0; h < s.heads; ++h)
    for (uint64_t k = 0; k < row; ++k) st.latent_q[h].push_back(rnd(g, s.kv_lora));
  // q_pe holds the heads one after another, rope floats each. The rows' own latents and rope keys
  // already went into the caches.
  for (uint64_t k = 0; k < row; ++k) st.preps.push_back({{}, {}, rnd(g, s.heads * s.nope), rnd(g, s.heads * s.rope)});
  st.in.s = &s;
  st.in.spans = st.spans;
  for (auto& c : st.caches) st.in.caches.push_back(&c);
  st.in.latent_q = &st.latent_q;
  st.in.preps = &st.preps;
}

}  // namespace

TEST(MlaTest, CallSpansCheckTexts) {
  const std::vector<int64_t> pos = {5, 0, 2};
  struct Case {
    std::vector<mc::kernels::CallSpan> spans;
    uint64_t rows;
    std::string want;
  };
  // A span reads text, first row, end row, start position. The end is exclusive and the start must
  // equal that text's entry in pos.
  const Case cases[] = {
      {{{0, 0, 2, 5}, {1, 2, 3, 0}}, 3, ""},
      {{{0, 0, 2, 5}, {1, 3, 4, 0}}, 4, "fwd_spans: span 3..4 does not continue the rows at 2"},
      {{{0, 0, 2, 5}, {1, 2, 1, 0}}, 2, "fwd_spans: span 2..1 does not continue the rows at 2"},
      {{{3, 0, 2, 5}}, 2, "fwd_spans: text 3 of a session with 3 texts"},
      {{{0, 0, 2, 5}, {0, 2, 3, 5}}, 3, "fwd_spans: text 0 appears twice in one call"},
      {{{0, 0, 2, 4}}, 2, "fwd_spans: text 0 starts at position 4, its state holds 5"},
      {{{0, 0, 2, 5}}, 3, "fwd_spans: the spans cover 2 of 3 rows"},
      {{}, 1, "fwd_spans: the spans cover 0 of 1 rows"},
  };
  for (const auto& c : cases) {
    auto st = mc::kernels::call_spans_check(pos, c.spans, c.rows);
    EXPECT_EQ(st.ok() ? std::string() : st.error(), c.want);
  }
  std::vector<int> states(2);
  const mc::kernels::CallSpan twice[] = {{1, 0, 1, 0}, {1, 1, 2, 0}};
  // The same duplicate that call_spans_check reports as text is an exception here.
  EXPECT_THROW(mc::kernels::check_spans(states, twice), std::exception);
}

TEST(MlaTest, AFreshTextsFirstOutputIsItsOwnLatent) {
  std::mt19937 g(1);
  for (uint64_t r : {2, 8}) {
    const mc::kernels::MlaSettings s = settings(3, 8, r);
    Step st;
    make_step(st, g, s, {1}, 0, 0);
    moe_compute_test::ThreadFan fan(2);
    // With a single position the softmax weight is 1 whatever the score, so the output must equal
    // the cached latent exactly. One span and three heads make three items.
    auto items = mc::kernels::mla_attention_items(fan, st.in);
    ASSERT_EQ(items.size(), 3u);
    for (const auto& it : items) EXPECT_TRUE(same_bits(it.out, st.caches[0].latent));
  }
}

TEST(MlaTest, EveryWidthAndAPrefixGiveTheSameBitsAndAgreeWithDoubles) {
  // r 0 and 8 take the vector kernel where the CPU has one, r 2 the
  // portable one; both are checked against the portable bits.
  for (uint64_t r : {0, 2, 8}) {
    std::mt19937 g(4);
    const mc::kernels::MlaSettings s = settings(4, 16, r);
    Step a;
    make_step(a, g, s, {3, 1, 5}, 4, 0);
    Step b;
    std::mt19937 g2(4);
    make_step(b, g2, s, {3, 1, 5}, 4, 3);  // the same values, three positions from a prefix
    moe_compute_test::ThreadFan one(1);
    // The reference bits come from one worker with the vector kernel off. The switch outlives this
    // call, so it is turned on again before the compared runs.
    mc::kernels::gemm_tile::set_vector_fma(false);
    const auto want = mc::kernels::mla_attention_items(one, a.in);
    mc::kernels::gemm_tile::set_vector_fma(true);
    for (uint64_t w : {1, 3, 16}) {
      moe_compute_test::ThreadFan fan(w);
      // Width 3 also takes the inputs whose first three positions sit in the prefix.
      const auto got = mc::kernels::mla_attention_items(fan, w == 3 ? b.in : a.in);
      for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_bits(got[i].out, want[i].out)) << r << " " << w << " " << i;
    }
    // Double-precision softmax over the latent and rope dot products.
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const auto& sp = a.spans[want[i].span];
      // Items run span by span with the heads inside, so item 6 of 4 heads is span 1, head 2.
      const uint64_t h = i % s.heads;
      const auto& c = a.caches[sp.text];
      for (uint64_t o = 0; o < sp.rows(); ++o) {
        // A row attends to positions 0..p, itself included: the second row of a span starting at 4
        // has p = 5 and six scores.
        const uint64_t p = sp.pos + o, row = sp.first + o;
        std::vector<double> sc(p + 1);
        double m = -INFINITY, z = 0;
        for (uint64_t d = 0; d <= p; ++d) {
          double dot = 0;
          for (uint64_t k = 0; k < s.kv_lora; ++k) dot += double(a.latent_q[h][row][k]) * c.latent[d * s.kv_lora + k];
          for (uint64_t k = 0; k < r; ++k) dot += double(a.preps[row].q_pe[h * r + k]) * c.kpe[d * r + k];
          sc[d] = dot * s.scale;
          m = std::max(m, sc[d]);
        }
        // Subtracting the largest score keeps every exponent at or below 0, so exp cannot overflow
        // and z is at least 1.
        for (auto& x : sc) z += (x = std::exp(x - m));
        for (uint64_t k = 0; k < s.kv_lora; ++k) {
          double acc = 0;
          for (uint64_t d = 0; d <= p; ++d) acc += sc[d] / z * c.latent[d * s.kv_lora + k];
          worst = std::max(worst, std::abs(acc - want[i].out[o * s.kv_lora + k]));
        }
      }
    }
    EXPECT_LT(worst, 1e-5);
    // The regrouping hands head i the slices of items f * H + i.
    const auto slices = mc::kernels::mla_out_slices(want, a.spans, 9, s.heads, s.kv_lora);
    ASSERT_EQ(slices.size(), 4u);
    // Row 3 is the sole row of span 1. Equal pointers show that slices refer to the items'
    // storage, so the items must outlive them.
    EXPECT_EQ(slices[2][3].data(), want[1 * 4 + 2].out.data());
    // Row 8 is the fifth row of span 2, hence the offset of four rows.
    EXPECT_EQ(slices[1][8].data(), want[2 * 4 + 1].out.data() + 4 * s.kv_lora);
    EXPECT_EQ(slices[0][8].size(), s.kv_lora);
  }
}

TEST(MlaTest, RowPrepRopeInterleaveAndPositionScaling) {
  mc::kernels::MlaSettings s = settings(1, 2, 4);
  s.rope_interleave = true;
  const std::vector<float> q = {1, 2, 3, 4, 10, 20, 11, 21}, kv = {3, 4, 30, 40, 31, 41};
  // The query is 4 plain floats then 4 rope floats; kv is 2 latent floats then the rope key.
  // Position 0 rotates by nothing, so the interleave shows alone: {10, 20, 11, 21} becomes {10,
  // 11, 20, 21}.
  auto p = mc::kernels::mla_row_prep(s, q, kv, 0);
  EXPECT_EQ(p.q_nope, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(p.q_pe, (std::vector<float>{10, 11, 20, 21}));
  EXPECT_EQ(p.k_pe, (std::vector<float>{30, 31, 40, 41}));
  EXPECT_EQ(p.latent, mc::kernels::rms_norm_row(s.kv_norm, std::vector<float>{3, 4}, s.kv_norm_w));
  s.rope_on = false;
  s.pos_scaling = true;
  s.beta = 0.5f;
  s.span = 8.0f;
  EXPECT_EQ(mc::kernels::mla_row_prep(s, q, kv, 7).q_pe, (std::vector<float>{10, 20, 11, 21}));  // below the span: c = 1
  // Position 8 over span 8 gives 1, so c = ln 2 * 0.5 + 1, about 1.347. Position 7 giving exactly
  // 1 shows that whole spans are counted.
  const float c = logf(1.0f + 1.0f) * 0.5f + 1.0f;
  auto scaled = mc::kernels::mla_row_prep(s, q, kv, 8);
  EXPECT_EQ(scaled.q_nope[1], 2.0f * c);
  EXPECT_EQ(scaled.k_pe, (std::vector<float>{30, 40, 31, 41}));  // keys are never scaled
  // G - nope != r, or short rows, abort.
  s.q_head = 7;
  EXPECT_THROW(mc::kernels::mla_row_prep(s, q, kv, 0), std::exception);
  s.q_head = 8;
  EXPECT_THROW(mc::kernels::mla_row_prep(s, std::span<const float>(q).first(7), kv, 0), std::exception);
}

TEST(MlaTest, HeadGemmsPickEachHeadsRows) {
  // kv_b_proj.k_t of 3 heads x a = 2 rows over in width 4, bf16 values that
  // are exact in f32.
  std::vector<uint8_t> bytes;
  std::vector<float> w(3 * 2 * 4);
  for (size_t i = 0; i < w.size(); ++i) w[i] = float(int(i % 7) - 3);
  for (float x : w) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    // A bf16 value is the upper half of the f32 bits, stored low byte first. Small integers from
    // -3 to 3 lose nothing.
    bytes.push_back(uint8_t(b >> 16));
    bytes.push_back(uint8_t(b >> 24));
  }
  mc::kernels::GridView v;
  v.name = "kv_b_proj.k_t";
  v.bytes = bytes;
  v.rows = 6;
  v.row_bytes = 8;
  v.stride = 8;
  std::vector<mc::kernels::GridView> views = {v};
  mc::kernels::GridCells reader(views);
  const std::vector<float> x = {1, 2, 3, 4};
  mc::kernels::ActRows rows = {x};
  moe_compute_test::ThreadFan fan(3);
  // Starts at head 1 and runs two heads, each with its own input rows.
  auto got = mc::kernels::mla_head_gemms(fan, reader, 1, false, "kv_b_proj.k_t", 2, 4, {rows, rows}, 2);
  ASSERT_TRUE(got.ok()) << got.error();
  for (uint64_t n = 0; n < 2; ++n) {
    for (uint64_t o = 0; o < 2; ++o) {
      float want = 0;
      // Head 1 owns rows 2 and 3. Row 2 is {-2, -1, 0, 1}, which with x gives 0; row 3 is {2, 3,
      // -3, -2}, which gives -9.
      for (int k = 0; k < 4; ++k) want += w[((1 + n) * 2 + o) * 4 + k] * x[k];
      EXPECT_EQ(got.value()[n][0][o], want) << n << " " << o;
    }
  }
  // With the flag set, the name looked up carries a per-head suffix, which this reader does not
  // hold. That comes back as an error, not an exception.
  auto missing = mc::kernels::mla_head_gemms(fan, reader, 0, true, "kv_b_proj.k_t", 2, 4, {rows}, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "grid_missing: kv_b_proj.k_t#g0000");
}

TEST(MlaTest, CachesAndBuffersShorterThanTheirShapesPanic) {
  std::mt19937 g(6);
  moe_compute_test::ThreadFan fan(3);
  for (int trial = 0; trial < 60; ++trial) {
    const mc::kernels::MlaSettings s = trial % 8 < 4 ? settings(2, 4, 2) : settings(2, 8, 8);
    Step st;
    make_step(st, g, s, {uint64_t(trial % 3 + 1)}, trial % 4, trial % 2);
    // Drop some of what the rows need: a cached position, a latent query, a
    // rope key, or claim a later start position.
    switch (trial % 4) {
      // At least one row was appended, so the resize cannot wrap below zero.
      case 0: st.caches[0].latent.resize(st.caches[0].latent.size() - s.kv_lora); break;
      case 1: st.latent_q[1].back().resize(3); break;
      case 2: st.caches[0].kpe.clear(); break;
      // The last row would now read two positions past the end of the cache.
      default: st.spans[0].pos += 2; break;
    }
    // Handed over again so that the kernel sees the altered start position.
    st.in.spans = st.spans;
    EXPECT_THROW(mc::kernels::mla_attention_items(fan, st.in), std::exception) << trial;
  }
}
