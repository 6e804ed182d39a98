/*
 * Tests the DeltaNet kernels and the mixer that runs a whole layer from stored weights. Kernel
 * tests fill the inputs by hand and run single convolution or recurrence items; mixer tests build
 * tensors in memory, wrap them in a reader and pass spans of rows with per-text states. A state
 * carries the convolution ring, the recurrence matrix and the position between calls, so a later
 * call must start at the position the earlier one left. Results must match bit for bit across
 * thread counts and call splits; a tolerance applies where float rounding differs by design.
 */
#include "moe_compute/src/kernels/mix_delta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "moe_compute/src/kernels/weight_reader.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
using mc::kernels::fan::F32Row;
using mc::kernels::fan::F32Rows;

namespace {

// Turns a throw into its message so a test can compare it with "". An exception whose message is
// empty would look like no throw, and one not derived from std::exception passes through.
template <class F>
std::string panic_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Tensors written by the test as bf16 or f32 grids.
struct Weights {
  std::map<std::string, std::vector<uint8_t>> bytes;
  std::vector<mc::kernels::GridView> views;
  // Adding a name again replaces the tensor, which the refusal test uses to swap A_log. A reader
  // built earlier must not be expected to follow; call reader() again after a change.
  void add(const std::string& name, const std::vector<float>& v, uint64_t rows, bool f32) {
    std::vector<uint8_t> b;
    for (float x : v) {
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      if (f32) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(bits >> (8 * i)));
      } else {
        // Bf16 keeps the upper half of the float, low byte first, by cutting and not rounding.
        // 1.0f is 0x3F800000, so it is stored as 80 3F.
        b.push_back(uint8_t(bits >> 16));
        b.push_back(uint8_t(bits >> 24));
      }
    }
    bytes[name] = std::move(b);
    rows_[name] = {rows, f32};
  }
  mc::kernels::GridCells reader() {
    views.clear();
    for (auto& [name, b] : bytes) {
      mc::kernels::GridView g;
      g.name = name;
      g.bytes = b;
      g.rows = rows_[name].first;
      // The column count is not stored; it follows from the byte size, so rows must be nonzero and
      // divide the data evenly. The 64 x 16 bf16 in_proj_qkv has 2048 B, giving 32 B a row.
      g.row_bytes = b.size() / g.rows;
      g.stride = g.row_bytes;
      g.form = rows_[name].second ? mc::kernels::ElemForm::F32 : mc::kernels::ElemForm::Bf16;
      views.push_back(g);
    }
    mc::kernels::grid_dup_sort(views);
    return mc::kernels::GridCells(views);
  }
  std::map<std::string, std::pair<uint64_t, bool>> rows_;
};

// Each call advances the shared generator, so adding, removing or reordering calls changes the
// values of every tensor drawn afterwards.
std::vector<float> rnd(std::mt19937& g, size_t n, float s = 0.5f) {
  std::uniform_real_distribution<float> d(-s, s);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

// A Qwen DeltaNet layer: 2 key heads, 4 value heads, dims 8, conv 3, hidden 16.
mc::spec::DeltaSpec qwen_spec() {
  mc::spec::DeltaSpec s;
  s.l2_eps = {1, 1e-6f};
  s.k_heads = 2;
  s.v_heads = 4;
  s.k_head_dim = 8;
  s.v_head_dim = 8;
  s.conv_kernel = 3;
  s.gate_kind = 2;
  s.eps = 1e-6f;
  s.sigmoid_gate = true;
  return s;
}

constexpr uint64_t kHidden = 16;

void qwen_weights(Weights& w, std::mt19937& g, const mc::spec::DeltaSpec& s) {
  // C counts the fused q, k and v channels: 2 * 2 * 8 for q and k plus 4 * 8 for v gives 64. The
  // value width vt is 32.
  const uint64_t C = 2 * s.k_heads * s.k_head_dim + s.v_heads * s.v_head_dim, vt = s.v_heads * s.v_head_dim;
  const std::string p = "model.layers.0.linear_attn.";
  w.add(p + "in_proj_qkv.weight", rnd(g, C * kHidden), C, false);
  w.add(p + "in_proj_z.weight", rnd(g, vt * kHidden), vt, false);
  w.add(p + "in_proj_a.weight", rnd(g, s.v_heads * kHidden), s.v_heads, false);
  w.add(p + "in_proj_b.weight", rnd(g, s.v_heads * kHidden), s.v_heads, false);
  // One row per channel with conv_kernel taps in it, so the convolution is depthwise: 64 rows of 3
  // values.
  w.add(p + "conv1d.weight", rnd(g, C * s.conv_kernel), C, true);
  w.add(p + "dt_bias", rnd(g, s.v_heads), 1, true);
  w.add(p + "A_log", rnd(g, s.v_heads), 1, true);
  w.add(p + "norm.weight", rnd(g, s.v_head_dim, 2.0f), 1, true);
  w.add(p + "out_proj.weight", rnd(g, kHidden * vt), kHidden, false);
}

// The ring keeps conv_kernel - 1 past inputs per channel, here 64 * 2 = 128 floats. The recurrence
// holds a k_head_dim x v_head_dim matrix per value head, here 4 * 64 = 256 floats. Zeros and
// position 0 stand for a text that has not started.
std::vector<mc::kernels::DeltaState> fresh_states(const mc::spec::DeltaSpec& s, size_t texts) {
  const uint64_t C = 2 * s.k_heads * s.k_head_dim + s.v_heads * s.v_head_dim;
  return std::vector<mc::kernels::DeltaState>(
      texts, {std::vector<float>(C * (s.conv_kernel - 1), 0.0f),
              std::vector<float>(s.v_heads * s.k_head_dim * s.v_head_dim, 0.0f), 0});
}

// Comparing bytes is stricter than ==: 0.0 and -0.0 differ, while NaNs with equal bits match. The
// empty check keeps memcmp from being handed a null pointer.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 4 * a.size()) == 0);
}

}  // namespace

TEST(DeltaKernelTest, ConvRingAtTwoTaps) {
  mc::kernels::DeltaInputs in;
  in.conv_k = 2;
  in.channels = 1;
  in.k_total = 1;
  // Taps run from oldest to newest: 0.25 weighs the previous input and 2.0 the current one.
  in.conv_w = {0.25f, 2.0f};
  const F32Rows src = {{1.0f}, {-3.0f}, {0.5f}};
  in.fused = &src;
  std::vector<float> ring = {0.0f}, out(2);
  // The three numbers are the first source row, the row count and the channel. Output and ring are
  // written through to the vectors above, which the checks below read.
  mc::kernels::DeltaConvItem it{out, ring, 0, 2, 0};
  mc::kernels::delta_conv_run(in, it);
  auto silu = [](float x) { return x / (expf(-x) + 1.0f); };
  EXPECT_EQ(out[0], silu(0.0f * 0.25f + 1.0f * 2.0f));  // a fresh ring: w1 x alone
  // The previous input now comes from row 0 of the same call and not from the ring: 0.25 - 6 =
  // -5.75 before the SiLU.
  EXPECT_EQ(out[1], silu(1.0f * 0.25f + -3.0f * 2.0f));
  EXPECT_EQ(ring[0], -3.0f);  // the channel's last input
  std::vector<float> one(1);
  // Continues at source row 2 with the ring left at -3, so the sum is -0.75 + 1 = 0.25. A ring
  // that was not updated would show up here.
  mc::kernels::DeltaConvItem next{one, ring, 2, 1, 0};
  mc::kernels::delta_conv_run(in, next);
  EXPECT_EQ(one[0], silu(-3.0f * 0.25f + 0.5f * 2.0f));
  EXPECT_EQ(ring[0], 0.5f);
  // Rows past the source or a ring of the wrong size panic.
  mc::kernels::DeltaConvItem past{out, ring, 2, 2, 0};
  EXPECT_NE(panic_text([&] { mc::kernels::delta_conv_run(in, past); }), "");
  std::vector<float> big_ring(2);
  // With two taps the ring must hold exactly one value per channel, so a ring of two is refused
  // even though it is large enough.
  mc::kernels::DeltaConvItem wrong{one, big_ring, 0, 1, 0};
  EXPECT_NE(panic_text([&] { mc::kernels::delta_conv_run(in, wrong); }), "");
}

TEST(DeltaKernelTest, SoftplusThresholdsAndTheGateForms) {
  // Above 20 the function returns its input; 20 itself still takes the log1p branch. Minus
  // infinity gives exactly 0, which makes the decay exp(-0 * a) = 1, so a gate of minus infinity
  // keeps the state whole.
  EXPECT_EQ(mc::kernels::delta_softplus(30.0f), 30.0f);
  EXPECT_EQ(mc::kernels::delta_softplus(20.0f), log1pf(expf(20.0f)));
  EXPECT_EQ(mc::kernels::delta_softplus(-INFINITY), 0.0f);
}

TEST(DeltaKernelTest, AUnitKeyOnAZeroStateAndAMinusInfinityGate) {
  // One head, k_dim 3, v_dim 2; the conv output is given directly.
  mc::kernels::DeltaInputs in;
  in.k_dim = 3;
  in.v_dim = 2;
  in.k_total = 3;
  // Three q, three k and two v channels make 8; value (channel c, row t) sits at conv[2 * c + t].
  in.channels = 8;
  in.heads = 1;
  in.ratio = 1;
  in.l2_mode = 0;
  in.l2_eps = 1e-12f;
  in.gate_kind = 0;
  in.out_eps = 1e-6f;
  in.scale = 1.0f;
  // This gate kind takes one value per key dimension, hence three per row and three dt_bias
  // entries.
  const F32Rows gate = {{-INFINITY, -INFINITY, -INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
  const F32Rows beta = {{0.0f}, {0.0f}}, z = {{0, 0}, {0, 0}};
  in.gate = &gate;
  in.beta = &beta;
  in.z = &z;
  in.dt_bias = {0, 0, 0};
  in.a = {1.0f};
  in.norm_w = {1, 1};
  // Row 0: q = e1, k = e0, v = (2, -4). Row 1: k = 0 leaves the state.
  const std::vector<float> conv = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, -4, 0};  // channel-major, 2 rows
  std::vector<float> state(6, 0.0f);
  mc::kernels::DeltaRuleItem it{conv, state, std::vector<float>(4, 0.0f), 0, 2, 0};
  mc::kernels::delta_rule_run(in, it);
  // Row 0 reads 0 from the empty state, so the update is v times sigmoid(0) = 0.5, or (1, -2),
  // written along k = e0 into the first state row. Row 1 has decay 1 and a zero key, so nothing
  // changes. The exact comparison also needs the unit key to stay exactly 1 after normalization.
  EXPECT_EQ(state, (std::vector<float>{1.0f, -2.0f, 0, 0, 0, 0}));
  // Zero q on row 0 (it is e1 and row 1 of S is zero): output zero.
  EXPECT_EQ(it.out[0], 0.0f);
  EXPECT_EQ(it.out[1], 0.0f);
  // A short gate row panics instead of reading past it.
  const F32Rows short_gate = {{0.0f}, {0.0f}};
  in.gate = &short_gate;
  mc::kernels::DeltaRuleItem again{conv, state, std::vector<float>(4, 0.0f), 0, 2, 0};
  EXPECT_NE(panic_text([&] { mc::kernels::delta_rule_run(in, again); }), "");
}

TEST(DeltaMixerTest, SplitCallsEqualOneCallAndEveryWidthAgrees) {
  std::mt19937 g(21);
  const mc::spec::DeltaSpec spec = qwen_spec();
  Weights w;
  qwen_weights(w, g, spec);
  auto reader = w.reader();
  F32Rows rows;
  for (int i = 0; i < 7; ++i) rows.push_back(rnd(g, kHidden, 1.0f));
  const mc::kernels::HeadShare share{0, 4, 4, false};
  // Runs one span over all of r for text 0. The span lists text, first row, end row and start
  // position, and pos must equal the position held in st.
  auto run = [&](mc::kernels::fan::Fan& fan, std::vector<mc::kernels::DeltaState>& st, const F32Rows& r, uint32_t pos) {
    mc::kernels::DeltaTimings tm;
    const mc::kernels::CallSpan span{0, 0, r.size(), pos};
    auto out = mc::kernels::delta_mixer(fan, spec, "model.layers.0.", st, {&span, 1}, r, reader, tm, share);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    // The count matches the four in_proj tensors; out_proj is not part of it.
    EXPECT_EQ(tm.projections, 4u);
    return out.ok() ? std::move(out).value() : F32Rows{};
  };
  moe_compute_test::ThreadFan one(1);
  auto st7 = fresh_states(spec, 1);
  const F32Rows all = run(one, st7, rows, 0);
  // Stops the test if the reference run failed, since the loops below index all seven rows.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(st7[0].position, 7u);
  // The reference is one call on one thread. Width 3 does not divide the 4 heads evenly and width
  // 16 exceeds them, so uneven and idle bands are covered.
  for (uint64_t width : {1, 3, 16}) {
    moe_compute_test::ThreadFan fan(width);
    auto st = fresh_states(spec, 1);
    F32Rows a = run(fan, st, F32Rows(rows.begin(), rows.begin() + 3), 0);
    // Starts at position 3 because the first call consumed three rows; ring and matrix carry over
    // in st.
    F32Rows b = run(fan, st, F32Rows(rows.begin() + 3, rows.end()), 3);
    a.insert(a.end(), b.begin(), b.end());
    for (size_t r = 0; r < 7; ++r) EXPECT_TRUE(same_bits(a[r], all[r])) << "width " << width << " row " << r;
    EXPECT_TRUE(same_bits(st[0].state, st7[0].state));
    EXPECT_TRUE(same_bits(st[0].conv, st7[0].conv));
  }
}

TEST(DeltaMixerTest, RefusalsInTheirOrder) {
  std::mt19937 g(5);
  mc::spec::DeltaSpec spec = qwen_spec();
  Weights w;
  qwen_weights(w, g, spec);
  F32Rows rows = {rnd(g, kHidden), rnd(g, kHidden)};
  const mc::kernels::CallSpan span{0, 0, 2, 0};
  moe_compute_test::ThreadFan fan(3);
  // Spec and states are taken by value so that one case cannot affect the next, and the reader is
  // rebuilt because later cases replace A_log.
  auto refusal = [&](mc::spec::DeltaSpec s, mc::kernels::HeadShare share, std::vector<mc::kernels::DeltaState> st, mc::kernels::CallSpan sp) {
    auto reader = w.reader();
    mc::kernels::DeltaTimings tm;
    auto out = mc::kernels::delta_mixer(fan, s, "model.layers.0.", st, {&sp, 1}, rows, reader, tm, share);
    return out.ok() ? std::string("ok") : out.error();
  };
  const mc::kernels::HeadShare whole{0, 4, 4, false};
  auto bad_spec = spec;
  bad_spec.v_heads = 3;
  // Three value heads cannot be split evenly over two key heads. The share still names 4 heads,
  // which would not fit this layer either, so the spec is checked before the share.
  EXPECT_EQ(refusal(bad_spec, whole, fresh_states(spec, 1), span), "delta_spec: 3 v heads over 2 k heads");
  // The range ends past head 4. The cut flag would also be refused for this layer, as a case below
  // shows, so the range is reported first.
  EXPECT_EQ(refusal(spec, {3, 5, 4, true}, fresh_states(spec, 1), span), "delta_heads: heads [3, 5) of 4");
  EXPECT_EQ(refusal(spec, {0, 2, 4, false}, fresh_states(spec, 1), span),
            "delta_heads: heads [0, 2) of 4 over an uncut store (only a cut store is shared across ranks)");
  EXPECT_EQ(refusal(spec, {0, 8, 8, false}, fresh_states(spec, 1), span), "delta_heads: a share of 8 heads for a layer of 4");
  EXPECT_EQ(refusal(spec, {0, 4, 4, true}, fresh_states(spec, 1), span),
            "fwd_component_not_built: the Qwen DeltaNet over a cut store (its fused in_proj_qkv has no head-group layout)");
  EXPECT_EQ(refusal(spec, whole, fresh_states(spec, 1), {0, 0, 2, 1}),
            "fwd_spans: text 0 starts at position 1, its state holds 0");
  auto wrong_ring = fresh_states(spec, 2);
  wrong_ring[1].conv.resize(wrong_ring[1].conv.size() + 48);  // sized for conv_k 4; a text without rows
  EXPECT_EQ(refusal(spec, whole, wrong_ring, span), "delta_state: a state of another geometry");
  // A_log padded past the heads: +0.0 is accepted, -0.0 is not.
  w.add("model.layers.0.linear_attn.A_log", {0.1f, 0.2f, 0.3f, 0.4f, 0.0f, 0.0f}, 1, true);
  EXPECT_EQ(refusal(spec, whole, fresh_states(spec, 1), span), "ok");
  // -0.0f compares equal to 0.0f, so the padding check has to look at the sign as well as the
  // value. The entry number in the message counts from zero.
  w.add("model.layers.0.linear_attn.A_log", {0.1f, 0.2f, 0.3f, 0.4f, 0.0f, -0.0f}, 1, true);
  EXPECT_EQ(refusal(spec, whole, fresh_states(spec, 1), span),
            "delta_a_log: model.layers.0.linear_attn.A_log stores 6 values for 4 heads and entry 5 is -0 (the padding "
            "past the heads must be exactly 0.0)");
  // Four heads need 8 B as bf16 or 16 B as f32, and padding can only make an f32 run longer than
  // that. Three floats are 12 B and fit none of these.
  w.add("model.layers.0.linear_attn.A_log", {0.1f, 0.2f, 0.3f}, 1, true);
  EXPECT_EQ(refusal(spec, whole, fresh_states(spec, 1), span),
            "small_shape: model.layers.0.linear_attn.A_log holds 12 B: not 4 bf16 / f32 heads, nor an F32 run padded "
            "past 4");
}

// A share with begin equal to end succeeds with an empty store and states that have no buffers, so
// it needs neither weights nor a state geometry. Positions must still advance, or the next call on
// this rank would fail the position check.
TEST(DeltaMixerTest, AnEmptyShareOnlyAdvancesPositions) {
  mc::spec::DeltaSpec spec = qwen_spec();
  spec.gate_kind = 0;
  spec.k_heads = spec.v_heads = 4;
  Weights none;
  auto reader = none.reader();
  std::vector<mc::kernels::DeltaState> st(2);
  st[1].position = 5;
  // Text 1 takes rows 0 to 2 from position 5 and ends at 8; text 0 takes row 3 from position 0 and
  // ends at 1. Spans need not follow text order.
  const mc::kernels::CallSpan spans[] = {{1, 0, 3, 5}, {0, 3, 4, 0}};
  F32Rows rows(4, F32Row(kHidden, 1.0f));
  moe_compute_test::ThreadFan fan(2);
  mc::kernels::DeltaTimings tm;
  auto out = mc::kernels::delta_mixer(fan, spec, "p.", st, spans, rows, reader, tm, {2, 2, 4, true});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out.value().empty());
  EXPECT_EQ(st[1].position, 8u);
  EXPECT_EQ(st[0].position, 1u);
}

namespace {

// A KDA layer of 4 heads (k = v = 8 dims, conv 3, hidden 16), stored both
// whole and cut into per-head groups ("{}#g{:04}") from the same values.
struct Kda {
  static constexpr uint64_t H = 4, D = 8, K = 3;
  mc::spec::DeltaSpec spec;
  Weights w;
  explicit Kda(bool full_rank, uint32_t gate_kind) {
    spec.l2_eps = {1, 1e-6f};
    spec.k_heads = spec.v_heads = H;
    spec.k_head_dim = spec.v_head_dim = D;
    spec.conv_kernel = K;
    spec.gate_kind = gate_kind;
    spec.gate_lower_bound = -5.0f;
    spec.full_rank_gate = full_rank;
    spec.eps = 1e-6f;
    std::mt19937 g(33);
    const std::string p = "model.layers.0.self_attn.";
    // Stores a matrix whose rows belong to heads, then each head's block of consecutive rows. For
    // q_proj (8 rows a head, 16 columns) head 1 gets values 128 to 255. Bf16 cutting works value
    // by value, so a group holds the same bits as its part of the whole.
    auto rows_tensor = [&](const std::string& n, uint64_t per_head, uint64_t cols) {
      const auto v = rnd(g, H * per_head * cols);
      w.add(p + n, v, H * per_head, false);
      for (uint64_t h = 0; h < H; ++h) {
        w.add(mc::kernels::group_name(p + n, h), {v.begin() + h * per_head * cols, v.begin() + (h + 1) * per_head * cols},
              per_head, false);
      }
    };
    // The same cut for f32 tensors stored as a single row. For dt_bias with 8 values a head, head
    // 1 gets values 8 to 15.
    auto f32_heads = [&](const std::string& n, uint64_t per_head, float scale) {
      auto v = rnd(g, H * per_head, scale);
      w.add(p + n, v, 1, true);
      for (uint64_t h = 0; h < H; ++h) {
        w.add(mc::kernels::group_name(p + n, h), {v.begin() + h * per_head, v.begin() + (h + 1) * per_head}, 1, true);
      }
    };
    rows_tensor("q_proj.weight", D, kHidden);
    rows_tensor("k_proj.weight", D, kHidden);
    rows_tensor("v_proj.weight", D, kHidden);
    rows_tensor("b_proj.weight", 1, kHidden);
    rows_tensor("f_b_proj.weight", D, D);
    // Maps the hidden row to a small vector shared by the heads, so it has no groups and each rank
    // reads it whole. The same holds for g_a_proj, A_log and o_norm.
    w.add(p + "f_a_proj.weight", rnd(g, D * kHidden), D, false);
    if (full_rank) {
      rows_tensor("g_proj.weight", D, kHidden);
    } else {
      w.add(p + "g_a_proj.weight", rnd(g, D * kHidden), D, false);
      rows_tensor("g_b_proj.weight", D, D);
    }
    f32_heads("q_conv1d.weight", D * K, 0.5f);
    f32_heads("k_conv1d.weight", D * K, 0.5f);
    f32_heads("v_conv1d.weight", D * K, 0.5f);
    f32_heads("dt_bias", D, 0.5f);
    w.add(p + "A_log", rnd(g, H), 1, true);
    w.add(p + "o_norm.weight", rnd(g, D, 2.0f), 1, true);
    // The output projection's column groups: head h's v_dim input columns.
    const auto o = rnd(g, kHidden * H * D);
    w.add(p + "o_proj.weight", o, kHidden, false);
    for (uint64_t h = 0; h < H; ++h) {
      std::vector<float> part;
      // A head owns columns here, which are not contiguous in a row-major matrix, so its 8 values
      // are gathered from each of the 16 rows. Head 1 in row 2 takes values 2 * 32 + 8 = 72 to 79.
      for (uint64_t r = 0; r < kHidden; ++r) part.insert(part.end(), o.begin() + r * H * D + h * D, o.begin() + r * H * D + (h + 1) * D);
      w.add(mc::kernels::group_name(p + "o_proj.weight", h), part, kHidden, false);
    }
  }
  // Sized for the heads of one share, not for the layer: 2 heads have 3 * 2 * 8 = 48 channels, so
  // 96 ring values and 128 matrix values.
  std::vector<mc::kernels::DeltaState> states(uint64_t heads) const {
    const uint64_t C = 3 * heads * D;
    return {{std::vector<float>(C * (K - 1), 0.0f), std::vector<float>(heads * D * D, 0.0f), 0}};
  }
};

}  // namespace

TEST(DeltaMixerTest, KdaHeadSharesOfACutStoreAddUpToTheWholeLayer) {
  for (bool full_rank : {false, true}) {
    for (uint32_t gate_kind : {0u, 1u}) {
      Kda k(full_rank, gate_kind);
      auto reader = k.w.reader();
      std::mt19937 g(8);
      F32Rows rows;
      for (int i = 0; i < 5; ++i) rows.push_back(rnd(g, kHidden, 1.0f));
      const mc::kernels::CallSpan span{0, 0, 5, 0};
      moe_compute_test::ThreadFan fan(3);
      auto whole_states = k.states(4);
      mc::kernels::DeltaTimings tm;
      auto whole = mc::kernels::delta_mixer(fan, k.spec, "model.layers.0.", whole_states, {&span, 1}, rows, reader, tm,
                                   {0, 4, 4, false});
      ASSERT_TRUE(whole.ok()) << whole.error();
      // A full-rank gate has a single g_proj; the low-rank form uses g_a_proj and g_b_proj and so
      // counts one more.
      EXPECT_EQ(tm.projections, full_rank ? 7u : 8u);
      // Each rank returns full hidden rows built from its own heads' columns of o_proj, so adding
      // the ranks must give the whole output.
      F32Rows sum(5, F32Row(kHidden, 0.0f));
      for (uint64_t rank = 0; rank < 2; ++rank) {
        auto st = k.states(2);
        mc::kernels::DeltaTimings t2;
        auto part = mc::kernels::delta_mixer(fan, k.spec, "model.layers.0.", st, {&span, 1}, rows, reader, t2,
                                    {2 * rank, 2 * rank + 2, 4, true});
        ASSERT_TRUE(part.ok()) << part.error();
        // The rank's heads run exactly as in the whole layer.
        const auto& ws = whole_states[0].state;
        // A head's matrix has 8 * 8 = 64 values, so rank 1 compares with values 128 to 255 of the
        // whole state.
        EXPECT_TRUE(same_bits(st[0].state, std::vector<float>(ws.begin() + rank * 2 * 64, ws.begin() + (rank + 1) * 2 * 64)))
            << full_rank << gate_kind << rank;
        for (size_t r = 0; r < 5; ++r)
          for (size_t i = 0; i < kHidden; ++i) sum[r][i] += part.value()[r][i];
      }
      // The partial sums are rounded separately and then added, which is a different order of
      // float additions than in the whole run, so only closeness can be asked.
      for (size_t r = 0; r < 5; ++r)
        for (size_t i = 0; i < kHidden; ++i) EXPECT_NEAR(sum[r][i], whole.value()[r][i], 1e-4) << r << " " << i;
      // The same share over an uncut store is refused.
      auto st = k.states(2);
      // The store still contains the group tensors, so the refusal comes from the false cut flag
      // in the share, not from what is stored.
      auto refused = mc::kernels::delta_mixer(fan, k.spec, "model.layers.0.", st, {&span, 1}, rows, reader, tm, {2, 4, 4, false});
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(),
                "delta_heads: heads [2, 4) of 4 over an uncut store (only a cut store is shared across ranks)");
    }
  }
}

TEST(DeltaKernelTest, RecurrenceAgreesWithDoublesAndIsTheSameAtEveryCut) {
  // Two value heads over one key head (ratio 2), 6 rows, gate kind 2.
  mc::kernels::DeltaInputs in;
  const uint64_t kd = 6, vd = 5, rows = 6, H = 2;
  in.k_dim = kd;
  in.v_dim = vd;
  in.k_total = kd;
  // Both value heads share one q and one k, so there are 6 + 6 + 2 * 5 = 22 channels.
  in.channels = 2 * kd + H * vd;
  in.heads = H;
  in.ratio = 2;
  in.gate_kind = 2;
  in.sigmoid_out_gate = false;
  in.scale = 1.0f / std::sqrt(float(kd));
  std::mt19937 g(13);
  const auto conv = rnd(g, in.channels * rows, 1.0f);
  F32Rows gate, beta, z;
  for (uint64_t r = 0; r < rows; ++r) {
    gate.push_back(rnd(g, H, 2.0f));
    beta.push_back(rnd(g, H, 2.0f));
    z.push_back(rnd(g, H * vd, 2.0f));
  }
  in.gate = &gate;
  in.beta = &beta;
  in.z = &z;
  in.dt_bias = rnd(g, H);
  in.a = {0.7f, 1.3f};
  in.norm_w = rnd(g, vd, 2.0f);
  // Each head gets its own state and output and reads the shared conv, so items can run on any
  // thread in any order. Outputs live in the items, which is why the items are returned.
  auto run_items = [&](mc::kernels::fan::Fan& fan, std::vector<std::vector<float>>& states) {
    std::vector<mc::kernels::DeltaRuleItem> items;
    for (uint64_t h = 0; h < H; ++h) items.push_back({conv, states[h], std::vector<float>(rows * vd, 0.0f), 0, rows, h});
    mc::kernels::fan::band_dispatch(fan, items, [&](uint64_t, mc::kernels::DeltaRuleItem& it) { mc::kernels::delta_rule_run(in, it); });
    return items;
  };
  // A nonzero start makes the decay and the state read matter from the first row.
  std::vector<std::vector<float>> s1(H, std::vector<float>(kd * vd, 0.1f));
  moe_compute_test::ThreadFan one(1);
  const auto want = run_items(one, s1);
  for (bool vec : {false, true}) {
    // This switch is not tied to a fan or an item, so it affects later tests too and has to be set
    // back to true after the loop. Both settings must give the same bits.
    mc::kernels::gemm_tile::set_vector_fma(vec);
    for (uint64_t w : {3, 16}) {
      moe_compute_test::ThreadFan fan(w);
      std::vector<std::vector<float>> s(H, std::vector<float>(kd * vd, 0.1f));
      const auto got = run_items(fan, s);
      for (uint64_t h = 0; h < H; ++h) {
        EXPECT_TRUE(same_bits(got[h].out, want[h].out));
        EXPECT_TRUE(same_bits(s[h], s1[h]));
      }
    }
  }
  mc::kernels::gemm_tile::set_vector_fma(true);
  // The recurrence in double precision from the formulas.
  double worst = 0;
  for (uint64_t h = 0; h < H; ++h) {
    std::vector<double> S(kd * vd, 0.1);
    for (uint64_t t = 0; t < rows; ++t) {
      std::vector<double> q(kd), k(kd), v(vd), o(vd, 0.0);
      for (uint64_t i = 0; i < kd; ++i) {
        // Channels come first in conv, each with 6 consecutive rows: q is channels 0 to 5, k is 6
        // to 11, and v starts at 12 for head 0 and at 17 for head 1.
        q[i] = conv[i * rows + t];
        k[i] = conv[(kd + i) * rows + t];
      }
      for (uint64_t j = 0; j < vd; ++j) v[j] = conv[(2 * kd + h * vd + j) * rows + t];
      for (auto* x : {&q, &k}) {
        double ss = 0;
        for (double e : *x) ss += e * e;
        // The epsilon sits inside the square root. The inputs leave their normalization settings
        // at the defaults, so this reference relies on those agreeing with 1e-6 here and in the
        // output norm.
        for (double& e : *x) e /= std::sqrt(ss + 1e-6);
      }
      for (double& e : q) e /= std::sqrt(double(kd));
      const double xg = double(gate[t][h]) + in.dt_bias[h];
      const double sp = xg > 20 ? xg : std::log1p(std::exp(xg));
      // One decay per head scales the entire matrix. With xg = 0 and a = 0.7, softplus is 0.693
      // and the decay about 0.616.
      const double decay = std::exp(-sp * in.a[h]);
      const double b = 1 / (1 + std::exp(-double(beta[t][h])));
      // Decay must come before the read: kv below is taken from the decayed state, and the
      // correction is relative to that.
      for (double& e : S) e *= decay;
      for (uint64_t j = 0; j < vd; ++j) {
        double kv = 0;
        for (uint64_t i = 0; i < kd; ++i) kv += k[i] * S[i * vd + j];
        // Only the part of v that the state does not already return for this key is written,
        // scaled by the sigmoid of beta.
        const double u = (v[j] - kv) * b;
        for (uint64_t i = 0; i < kd; ++i) S[i * vd + j] += k[i] * u;
        // The query reads after the update, so a row sees its own key and value. Columns do not
        // depend on each other, so finishing one column before the next is equivalent to
        // whole-matrix steps.
        for (uint64_t i = 0; i < kd; ++i) o[j] += q[i] * S[i * vd + j];
      }
      double ms = 0;
      for (double e : o) ms += e * e;
      // RMS norm over this head's 5 values alone; the epsilon keeps the division finite when the
      // output is zero.
      const double rs = 1 / std::sqrt(ms / vd + 1e-6);
      for (uint64_t j = 0; j < vd; ++j) {
        const double zz = z[t][h * vd + j];
        // With the sigmoid output gate off, the gate is SiLU(z), hence the extra factor zz beside
        // the sigmoid.
        const double y = o[j] * rs * in.norm_w[j] * zz / (1 + std::exp(-zz));
        worst = std::max(worst, std::abs(y - want[h].out[t * vd + j]));
      }
    }
  }
  // Checking the reference run is enough: the other runs were already shown to have the same bits.
  EXPECT_LT(worst, 1e-4);
}

// Sizes are drawn independently, zeros included, so most do not fit together. Either a normal
// return or a std::exception is accepted; the test fails on a crash or another kind of throw.
TEST(DeltaKernelTest, RandomShapesPanicInsteadOfReadingPastTheirInputs) {
  std::mt19937 g(99);
  std::uniform_int_distribution<int> small(0, 4);
  moe_compute_test::ThreadFan fan(3);
  for (int trial = 0; trial < 400; ++trial) {
    mc::kernels::DeltaInputs in;
    in.k_dim = small(g);
    in.v_dim = small(g);
    in.heads = small(g);
    in.ratio = small(g);
    in.k_total = small(g) * 2;
    in.channels = small(g) * 4;
    in.conv_k = small(g);
    in.gate_kind = trial % 3;
    const uint64_t rows = small(g);
    F32Rows src(small(g), F32Row(small(g) * 3, 0.5f)), gate(small(g), F32Row(small(g) * 2)), beta = gate, z = gate;
    // The inputs keep pointers to these locals, so they must stay alive and in place until both
    // runs are done.
    in.fused = &src;
    in.gate = &gate;
    in.beta = &beta;
    in.z = &z;
    in.conv_w.assign(small(g) * 4, 0.25f);
    in.dt_bias.assign(small(g) * 2, 0.0f);
    in.a.assign(small(g), 1.0f);
    in.norm_w.assign(small(g) * 2, 1.0f);
    std::vector<float> out(small(g)), ring(small(g)), conv(small(g) * 8), state(small(g) * 4);
    mc::kernels::DeltaConvItem c{out, ring, uint64_t(small(g)), rows, uint64_t(small(g))};
    mc::kernels::DeltaRuleItem r{conv, state, std::vector<float>(small(g) * 4), uint64_t(small(g)), rows, uint64_t(small(g))};
    try {
      mc::kernels::delta_conv_run(in, c);
    } catch (const std::exception&) {
    }
    // Has its own try block so that a throw from the convolution does not skip the recurrence for
    // this trial.
    try {
      mc::kernels::delta_rule_run(in, r);
    } catch (const std::exception&) {
    }
  }
}
