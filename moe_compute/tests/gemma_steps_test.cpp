/*
 * Runs the engine's steps on a synthetic model and compares them with a double-precision
 * reference, with plain loops or with the engine's own result under other conditions. A token goes
 * through token_begin, then layer_pre, moe_partials and layer_post for each layer, and finish at
 * the end; a WcStage carries the residual, the caches and the staged half layer between these
 * calls. Each step opens a read of the items it needs. The later tests cover refusals, ties, short
 * weights and the order of expert halves.
 */
#include "moe_compute/src/gemma/gemma_steps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "moe_compute/src/kernels/gemv.hpp"
#include "moe_compute/src/gemma/gemma_timing.hpp"
#include "moe_compute/tests/gemma_model_fixture.hpp"
#include "moe_compute/tests/gemma_test_fan.hpp"

namespace g = moe_compute::gemma;
using gemma_test::panic_text;
using gemma_test::SyntheticGemma;

namespace {

// Comparing bits is stricter than comparing floats: 0.0 and -0.0 are equal as floats but not here.
uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// One step's read over the model's builder, open for the step.
struct Read {
  // The reader is declared last and so destroyed first, before the cells it borrows.
  gemma_test::CellRead cells;
  std::vector<uint8_t> items;
  g::CellReader reader;
};
// Opens a read of just the listed items. Here and in the helpers below a refusal is thrown with
// its text, so that a test stops at the step that failed.
Read read_of(const SyntheticGemma& m, std::vector<uint64_t> only, std::optional<g::RowGroups> groups = {}) {
  auto cells = m.b.build(std::move(only));
  auto items = cells.item_bytes();
  auto r = g::CellReader::open(cells.data, cells.map, items, groups);
  if (!r.ok()) throw std::runtime_error(r.error());
  return Read{std::move(cells), std::move(items), std::move(r).value()};
}
const g::RowGroups kTriple{gemma_test::kGroupFirst, gemma_test::kGroups, gemma_test::kGroupRows};

// The engine's steps of one layer; answers the layer pre's answer.
g::LayerPreAnswer run_layer(const SyntheticGemma& m, g::WcStage& st, uint64_t l, uint64_t width = 0) {
  // Stays open to the end of the function, since layer_post uses the same view as layer_pre.
  const Read lr = read_of(m, m.layer_read(l));
  auto view = g::layer_view(lr.reader, l);
  if (!view.ok()) throw std::runtime_error(view.error());
  // Width 0 keeps the width the view came with.
  if (width) view.value().width = width;
  auto pre = g::layer_pre(view.value(), st, l);
  if (!pre.ok()) throw std::runtime_error(pre.error());
  // The experts are known only once layer_pre has answered, which is why they need a second read.
  const Read er = read_of(m, m.expert_read(l, pre.value().experts));
  g::GemmaView ev = g::reader_view(er.reader);
  if (width) ev.width = width;
  auto parts = g::moe_partials(ev, l, pre.value().moe_in, pre.value().experts);
  if (!parts.ok()) throw std::runtime_error(parts.error());
  // Must follow the layer_pre of the same layer: it finishes what that call staged in st.
  auto post = g::layer_post(view.value(), st, l, parts.value());
  if (!post.ok()) throw std::runtime_error(post.error());
  return pre.value();
}

// The embedding read ends with this call; what the layers need from it is by then in the stage's
// residual.
void begin(const SyntheticGemma& m, g::WcStage& st, uint64_t token, uint64_t pos) {
  const Read r = read_of(m, m.embed_read(token), kTriple);
  auto s = g::token_begin(r.reader, st, token, pos);
  if (!s.ok()) throw std::runtime_error(s.error());
}

// The largest difference divided by the largest wanted value, not a ratio per element. For want
// {2, 0.001} and got {2, 0.003} it is 0.002 / 2 = 0.001, although the second element is three
// times too large.
double max_rel(const std::vector<float>& got, const gemma_test::Vec& want) {
  double err = 0, mag = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    err = std::max(err, std::fabs(got[i] - want[i]));
    mag = std::max(mag, std::fabs(want[i]));
  }
  return err / mag;
}

// The reference's greedy token, checked to lead every other distinct capped
// logit by more than the tolerance (rows may repeat in the pooled table).
uint32_t reference_token(const SyntheticGemma& m, const gemma_test::RefSession& ref) {
  const gemma_test::Vec logits = gemma_test::ref_logits(m, ref);
  uint64_t best = 0;
  for (uint64_t t = 1; t < logits.size(); ++t) {
    // The strict comparison keeps the lowest index among equal logits, the same rule as
    // greedy_pick.
    if (logits[t] > logits[best]) best = t;
  }
  double second = -INFINITY;
  for (double v : logits) {
    // Repeated rows give exactly equal logits, so equality with the best leaves out its copies as
    // well as itself.
    if (v != logits[best]) second = std::max(second, v);
  }
  // A smaller lead could be turned round by float rounding in the engine, and a different token
  // would then prove nothing. EXPECT is used because ASSERT returns without a value, which this
  // function cannot do.
  EXPECT_GT(logits[best] - second, 1e-3);
  return static_cast<uint32_t>(best);
}

uint32_t engine_finish(const SyntheticGemma& m, const g::WcStage& st) {
  // The head scores every token, so this read holds all 4096 row groups next to the output norm.
  const Read hr = read_of(m, m.head_read(), kTriple);
  auto hv = g::head_view(hr.reader);
  if (!hv.ok()) throw std::runtime_error(hv.error());
  auto picked = g::finish(hv.value(), st);
  if (!picked.ok()) throw std::runtime_error(picked.error());
  return picked.value();
}

// Two tokens (positions 0 and 1) through all thirty layers and the head.
// Each layer beside the double reference of the same layer from the same
// input: the same experts and a residual within 2e-4 of the reference's
// largest value. And the first token end to end beside a reference that
// runs on its own from the embedding: the same greedy token.
TEST(GemmaSteps, TokensThroughAllLayersMatchTheDoubleReference) {
  gemma_test::test_fan();
  const SyntheticGemma m(8192, 5);
  g::WcStage st;
  // ref takes over the engine's residual before each layer, while alone is never corrected.
  gemma_test::RefSession ref, alone;
  uint64_t token = 4242;
  gemma_test::ref_begin(m, alone, token, 0);
  for (uint64_t pos = 0; pos < 2; ++pos) {
    begin(m, st, token, pos);
    gemma_test::ref_begin(m, ref, token, pos);
    ASSERT_LT(max_rel(st.residual, ref.residual), 1e-6);
    for (uint64_t l = 0; l < g::kLayers; ++l) {
      // Starting from the engine's input keeps errors of earlier layers out of this layer's
      // comparison. The caches in ref remain its own, built from its own keys and values.
      ref.residual.assign(st.residual.begin(), st.residual.end());
      const auto want = gemma_test::ref_layer_pre(m, ref, l);
      const auto got = run_layer(m, st, l);
      // Compared before the numbers, and in order: with other experts the residuals could not be
      // expected to agree.
      ASSERT_EQ(got.experts, want.experts) << "layer " << l << " position " << pos;
      ASSERT_LT(max_rel(got.moe_in, want.moe_in), 2e-4) << l;
      gemma_test::ref_layer_post(m, ref, l, want);
      ASSERT_LT(max_rel(st.residual, ref.residual), 2e-4) << l;
      if (pos == 0) {
        const auto own = gemma_test::ref_layer_pre(m, alone, l);
        ASSERT_EQ(own.experts, got.experts) << "layer " << l;
        gemma_test::ref_layer_post(m, alone, l, own);
      }
    }
    const uint32_t picked = engine_finish(m, st);
    EXPECT_EQ(picked, reference_token(m, ref)) << "position " << pos;
    if (pos == 0) {
      // The bound is looser than the 2e-4 for one layer because here the differences of all thirty
      // layers add up.
      EXPECT_LT(max_rel(st.residual, alone.residual), 1e-2);
      EXPECT_EQ(picked, reference_token(m, alone));
    }
    // The engine's own choice becomes the token at position 1, where attention has an earlier
    // position to look at.
    token = picked;
  }
  // Layer 5 has full attention, and its cache grows by 1024 values a position (2 heads of 512).
  // Layer 0 is a sliding layer, whose ring has its full 1024 slots of 2048 values after just two
  // positions.
  EXPECT_EQ(st.k_cache.at(5).size(), 2u * 1024);
  EXPECT_EQ(st.k_cache.at(0).size(), 1024u * 2048);
  // No timing without KORVEL_TIMING=1: every counter stayed 0.
  for (uint64_t v : g::stages_take()) EXPECT_EQ(v, 0u);
}

TEST(GemmaSteps, FanWidthsGiveTheSameBits) {
  gemma_test::test_fan();
  // Six layers are enough to reach layer 5, the first with full attention.
  const SyntheticGemma m(4096, 8, 6);
  std::vector<std::vector<float>> residuals;
  for (uint64_t w : {uint64_t{1}, uint64_t{3}, gemma_test::full_width()}) {
    // A new stage for each width, so no cache or residual carries over from the run before.
    g::WcStage st;
    begin(m, st, 77, 0);
    for (uint64_t l : {0u, 1u, 2u, 3u, 4u, 5u}) run_layer(m, st, l, w);
    residuals.push_back(st.residual);
  }
  for (size_t i = 1; i < residuals.size(); ++i) {
    // Exact equality means that splitting the work must not change the order in which floats are
    // added up.
    for (size_t j = 0; j < g::kHid; ++j) ASSERT_EQ(bits_of(residuals[i][j]), bits_of(residuals[0][j])) << i << " " << j;
  }
}

// The same seed gives the same vector, so a failure can be repeated.
std::vector<float> random_vec(uint64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// The attention against a plain loop over the stated positions in order.
TEST(GemmaSteps, AttentionWindowAndRing) {
  // Position 0: one position, weight 1, the value head itself.
  {
    const auto q = random_vec(16 * 256, 1);
    // With zero keys the single score is 0, and its weight exp(0) / 1 is exactly 1. The output can
    // therefore be compared with slot 0 of the values without a tolerance.
    std::vector<float> kc(1024 * 2048, 0.0f), vc = random_vec(1024 * 2048, 2);
    const auto out = g::attend(q, kc, vc, 0, 0);
    for (uint64_t h = 0; h < 16; ++h) {
      for (uint64_t j = 0; j < 256; ++j) ASSERT_EQ(out[h * 256 + j], vc[(h / 2) * 256 + j]);
    }
  }
  // Position 1500 of a sliding layer: positions 477..1500, slots 477..1023 then 0..476.
  const auto q = random_vec(16 * 256, 3), kc = random_vec(1024 * 2048, 4), vc = random_vec(1024 * 2048, 5);
  std::vector<uint64_t> slots;
  // A position's slot is its remainder by 1024: position 1024 is in slot 0 and position 1500 in
  // slot 476. The list follows position order, not slot order.
  for (uint64_t p = 477; p <= 1500; ++p) slots.push_back(p % 1024);
  ASSERT_EQ(slots.front(), 477u);
  ASSERT_EQ(slots[1023 - 477], 1023u);
  ASSERT_EQ(slots[1024 - 477], 0u);
  ASSERT_EQ(slots.back(), 476u);
  const auto out = g::attend(q, kc, vc, 1, 1500);
  for (uint64_t h = 0; h < 16; ++h) {
    const uint64_t kvh = h / 2;
    std::vector<float> sc;
    float m = -INFINITY;
    for (uint64_t s : slots) {
      float d = 0;
      // The result is compared bit for bit, so this loop has to round as attend does: a fused
      // multiply-add for each element, and positions from oldest to newest.
      for (uint64_t j = 0; j < 256; ++j) d = std::fma(q[h * 256 + j], kc[s * 2048 + kvh * 256 + j], d);
      sc.push_back(d);
      m = std::max(m, d);
    }
    float sum = 0;
    for (float& d : sc) sum += (d = std::exp(d - m));
    std::vector<float> want(256, 0.0f);
    for (size_t i = 0; i < slots.size(); ++i) {
      // Multiplies by the reciprocal of the sum; dividing by the sum can differ in the last bit.
      for (uint64_t j = 0; j < 256; ++j) want[j] = std::fma(sc[i] * (1.0f / sum), vc[slots[i] * 2048 + kvh * 256 + j], want[j]);
    }
    for (uint64_t j = 0; j < 256; ++j) ASSERT_EQ(bits_of(out[h * 256 + j]), bits_of(want[j])) << h << " " << j;
  }
  // A full-attention cache shorter than the position is never read past.
  EXPECT_NE(panic_text([&] { g::attend(random_vec(16 * 512, 1), std::vector<float>(1024), std::vector<float>(1024), 5, 1); }),
            "<no panic>");
}

TEST(GemmaSteps, RouterOrderAndGreedyPick) {
  std::vector<float> logits(128, 0.0f);
  // Experts 3 and 9 tie and come in index order, as do the zeros that follow them.
  logits[9] = 2.0f;
  logits[3] = 2.0f;
  logits[100] = 5.0f;
  auto order = g::router_order(logits);
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(std::vector<uint64_t>(order.value().begin(), order.value().begin() + 5),
            (std::vector<uint64_t>{100, 3, 9, 0, 1}));
  // NaN compares false with everything and so has no place in a sort; the order is refused and the
  // expert named.
  logits[7] = NAN;
  EXPECT_EQ(g::router_order(logits).error(), "wc_layer_pre: router logit of expert 7 is NaN");
  // Ties go to the lower index and NaN is passed over wherever it stands. With nothing to choose
  // from, as in an empty list or a lone NaN, the answer is 0.
  const struct {
    std::vector<float> v;
    uint32_t want;
  } picks[] = {{{1, 3, 3, 2}, 1}, {{NAN, 1, NAN}, 1}, {{-INFINITY, -INFINITY}, 0}, {{}, 0}, {{NAN}, 0}, {{0, 30, 30}, 1}};
  for (const auto& p : picks) EXPECT_EQ(g::greedy_pick(p.v), p.want);
  // Capping makes two large logits equal: the lower index wins.
  std::vector<float> capped = {400.0f, 500.0f};
  // 400 / 30 is about 13.3, where tanh rounds to 1 in float, so both values become 30.
  for (float& x : capped) x = std::tanh(x / 30.0f) * 30.0f;
  ASSERT_EQ(capped[0], capped[1]);
  EXPECT_EQ(g::greedy_pick(capped), 0u);
}

// A refused step changes nothing, so the same step can be run again.
TEST(GemmaSteps, RefusalsLeaveTheSessionForARetry) {
  gemma_test::test_fan();
  const SyntheticGemma m(4096, 11, 6);
  g::WcStage st;
  begin(m, st, 5, 0);
  const auto before = st.residual;
  {
    const Read r = read_of(m, m.embed_read(5), kTriple);
    // Cut to 32 bits this number would be 5, a token the read does hold, so it has to be refused
    // before any narrowing.
    EXPECT_EQ(g::token_begin(r.reader, st, (uint64_t{1} << 32) + 5, 9).error(),
              "embed 4294967301: a token number past 32 bits");
    // 262144 is one past the last token: 262144 / 64 = 4096 gives item 1004096, one past the last
    // group.
    EXPECT_EQ(g::token_begin(r.reader, st, 262144, 9).error(),
              "embed 262144: bin_cells: `token_embd.weight` (item 1004096) is not in this call's read");
    EXPECT_EQ(st.residual, before);
    // The refused calls asked for position 9, and the stage still stands at 0.
    EXPECT_EQ(st.position, 0u);
  }
  for (uint64_t l : {0u, 1u, 2u, 3u, 4u}) run_layer(m, st, l);
  // A copy taken before the refusal. Running layer 5 on both shows whether the refused attempt
  // left anything behind.
  g::WcStage clean = st;
  // Layer 5 (full attention) with "ffn_up.weight" missing from its read.
  auto items = m.layer_read(5);
  items.erase(std::find(items.begin(), items.end(), *g::item_of_name("blk.5.ffn_up.weight")));
  {
    const Read r = read_of(m, items);
    auto view = g::layer_view(r.reader, 5);
    // The view can be built without this matrix; it is layer_pre that refuses.
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(g::layer_pre(view.value(), st, 5).error(),
              "bin_cells: `blk.5.ffn_up.weight` (item 109) is not in this call's read");
  }
  EXPECT_EQ(st.residual, clean.residual);
  EXPECT_EQ(st.staged_layer, g::kNothingStaged);
  // Had the refused step left its keys here, the retry at position 0 would no longer continue the
  // cache.
  EXPECT_EQ(st.k_cache[5].size(), 0u);
  run_layer(m, st, 5);
  run_layer(m, clean, 5);
  EXPECT_EQ(st.residual, clean.residual);
  // The same full-attention layer again at the same position does not continue its cache.
  {
    const Read r = read_of(m, m.layer_read(5));
    auto view = g::layer_view(r.reader, 5);
    EXPECT_EQ(g::layer_pre(view.value(), st, 5).error(),
              "wc_layer_pre: layer 5 caches 1 positions; position 0 does not continue it");
    // The post in run_layer has already used up the staged layer. The number in the text is the
    // largest 64-bit value, which stands for nothing staged.
    EXPECT_EQ(g::layer_post(view.value(), st, 5, {}).error(),
              "wc_layer_post: layer 5 != staged 18446744073709551615");
  }
  // No token begun.
  g::WcStage empty;
  {
    const Read r = read_of(m, m.layer_read(0));
    auto view = g::layer_view(r.reader, 0);
    EXPECT_EQ(g::layer_pre(view.value(), empty, 0).error(),
              "wc_layer_pre: the residual holds 0 values, not 2816 (no token begun)");
  }
  {
    const Read r = read_of(m, m.head_read(), kTriple);
    EXPECT_EQ(g::finish(g::head_view(r.reader).value(), empty).error(),
              "wc_finish: the residual holds 0 values, not 2816 (no token begun)");
  }
}

// Short or empty small weights are refused as texts when the view is built.
TEST(GemmaSteps, ShortSmallWeightsAreRefused) {
  gemma_test::test_fan();
  // Each count is one below what is needed; 2 bytes are less than a single f32.
  const struct {
    const char* table;
    uint64_t bytes;
    const char* error;
  } cases[] = {
      {"layer_output_scale.weight", 2, "L1 smallw: blk.1.layer_output_scale.weight holds no value"},
      {"attn_q_norm.weight", 255 * 4, "L1 smallw: blk.1.attn_q_norm.weight holds 255 values, needs 256"},
      {"post_ffw_norm.weight", 2815 * 4, "L1 smallw: blk.1.post_ffw_norm.weight holds 2815 values, needs 2816"},
      {"ffn_down_exps.scale", 127 * 4, "L1 smallw: blk.1.ffn_down_exps.scale holds 127 values, needs 128"},
  };
  for (const auto& c : cases) {
    gemma_test::CellBuilder b(64, 1, 1.0f);
    // Gives every item of layer 1 a cell, so the shortened one is the sole reason for a refusal.
    for (uint64_t it : g::layer_items(1)) {
      const std::string& name = g::named_items()[it];
      const bool short_one = name == g::layer_name(1, c.table);
      gemma_test::Sub s;
      s.type = 3;
      s.rows = 1;
      // 2816 * 128 values, the size of the router and so enough for any small weight of the layer.
      s.row_bytes = short_one ? c.bytes : 2816 * 128 * 4;
      s.dims = {s.row_bytes};
      s.bytes.assign(s.row_bytes, 0);
      b.add_object(it, {s});
    }
    const auto read = b.build();
    auto r = g::CellReader::open(read.data, read.map, read.item_bytes(), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(g::layer_view(r.value(), 1).error(), c.error);
  }
  gemma_test::CellBuilder b(64, 1, 1.0f);
  // The read has no embedding at all, and still the text is about the norm: its length is checked
  // first.
  b.add_object(596, {gemma_test::f32_sub(std::vector<float>(2815, 1.0f))});
  const auto read = b.build();
  auto r = g::CellReader::open(read.data, read.map, read.item_bytes(), std::nullopt);
  EXPECT_EQ(g::head_view(r.value()).error(), "output_norm len 2815");
}

TEST(GemmaSteps, LayerPostCombinesTheRoutedRowsOnly) {
  gemma_test::test_fan();
  const SyntheticGemma m(4096, 3, 1);
  g::WcStage st;
  begin(m, st, 9, 0);
  const Read r = read_of(m, m.layer_read(0));
  auto view = g::layer_view(r.reader, 0);
  auto pre = g::layer_pre(view.value(), st, 0);
  ASSERT_TRUE(pre.ok());
  // layer_post uses up the staged state, so every variant below starts from this copy.
  const g::WcStage staged = st;
  const Read er = read_of(m, m.expert_read(0, pre.value().experts));
  auto parts = g::moe_partials(g::reader_view(er.reader), 0, pre.value().moe_in, pre.value().experts);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts.value().size(), 8u);
  // Runs the post on a fresh copy with the given rows and residual. The second call must be
  // refused, which shows that a staged layer can be finished once.
  auto post_with = [&](std::vector<std::vector<float>> rows, std::vector<float> residual) {
    g::WcStage s = staged;
    s.residual = std::move(residual);
    EXPECT_TRUE(g::layer_post(view.value(), s, 0, rows).ok());
    EXPECT_EQ(g::layer_post(view.value(), s, 0, rows).error(), "wc_layer_post: layer 0 != staged 18446744073709551615");
    return s.residual;
  };
  auto nine = parts.value();
  // Eight experts are routed, so a ninth row has no weight to go with it. Its huge values would
  // show at once if it were added.
  nine.push_back(std::vector<float>(2816, 1e6f));
  const auto eight = post_with(parts.value(), staged.residual);
  EXPECT_EQ(post_with(nine, staged.residual), eight);
  // The residual before the post does not enter; a token begun between pre and post does not survive it.
  EXPECT_EQ(post_with(parts.value(), std::vector<float>(2816, 123.0f)), eight);
  // One row: the first routed expert alone.
  EXPECT_NE(post_with({parts.value()[0]}, staged.residual), eight);
  // Rows left out must count the same as rows of zeros.
  auto zeros = parts.value();
  for (size_t i = 1; i < zeros.size(); ++i) std::fill(zeros[i].begin(), zeros[i].end(), 0.0f);
  EXPECT_EQ(post_with({parts.value()[0]}, staged.residual), post_with(zeros, staged.residual));
}

TEST(GemmaSteps, ExpertHalvesFollowTheUpFirstSwitch) {
  gemma_test::test_fan();
  gemma_test::CellBuilder b(8192, 4, 0.05f);
  b.add_pooled(g::expert_item(0, 3), {gemma_test::pooled_sub(1408, 2816), gemma_test::pooled_sub(2816, 704)}, 0);
  // The same expert with its two gate/up halves swapped, as a real cell.
  std::vector<float> gu(1408 * 2816), dn(2816 * 704);
  for (uint64_t r = 0; r < 1408; ++r) {
    // Row 0 takes old row 704 and row 704 takes old row 0, which exchanges the two halves.
    const auto row = b.bf16_row(g::expert_item(0, 3), 0, (r + 704) % 1408, 2816);
    std::copy(row.begin(), row.end(), gu.begin() + r * 2816);
  }
  // The down matrix is copied unchanged, so the two experts differ just in the order of their
  // halves.
  for (uint64_t r = 0; r < 2816; ++r) {
    const auto row = b.bf16_row(g::expert_item(0, 3), 1, r, 704);
    std::copy(row.begin(), row.end(), dn.begin() + r * 704);
  }
  b.add_object(g::expert_item(0, 4), {gemma_test::bf16_sub(1408, 2816, gu), gemma_test::bf16_sub(2816, 704, dn)});
  const auto read = b.build();
  auto r = g::CellReader::open(read.data, read.map, read.item_bytes(), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto x = random_vec(2816, 6);
  const std::vector<uint64_t> experts = {3, 4};
  // Cleared first, so that a value inherited from the shell cannot decide the first call.
  unsetenv("KORVEL_GEMMA_EXP_UP_FIRST");
  auto gate_first = g::moe_partials(g::reader_view(r.value()), 0, x, experts);
  setenv("KORVEL_GEMMA_EXP_UP_FIRST", "", 1);
  auto up_first = g::moe_partials(g::reader_view(r.value()), 0, x, experts);
  // Cleared before the assertion, which may leave the test early; a switch still set would reach
  // later tests in the same process.
  unsetenv("KORVEL_GEMMA_EXP_UP_FIRST");
  ASSERT_TRUE(gate_first.ok() && up_first.ok());
  // Without the switch the swapped halves must matter, or the two equalities below would prove
  // nothing.
  EXPECT_NE(gate_first.value()[0], gate_first.value()[1]);
  // Reading the swapped expert up first restores the original roles, and the other way round. The
  // match is exact because the same products are formed.
  EXPECT_EQ(up_first.value()[1], gate_first.value()[0]);
  EXPECT_EQ(up_first.value()[0], gate_first.value()[1]);
  EXPECT_TRUE(g::moe_partials(g::reader_view(r.value()), 0, x, {}).value().empty());
  // 597 + 0 * 128 + 5 = 602, an expert this read was built without.
  EXPECT_EQ(g::moe_partials(g::reader_view(r.value()), 0, x, std::vector<uint64_t>{5}).error(),
            "bin_cells: `expert` (item 602) is not in this call's read");
}

}  // namespace
