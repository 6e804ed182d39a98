// The forward session on one rank: a tiny qwen3 model written here, run
// through begin, every layer step and the finish, against a double-precision
// reference of the same formulas written in this test; prefill against
// token-by-token continuations and Fan widths bit for bit; the order machine
// and its poisoning as one table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "moe_compute/src/forward/begin.hpp"
#include "moe_compute/src/forward/exchange.hpp"
#include "moe_compute/src/forward/finish.hpp"
#include "moe_compute/src/forward/mixer.hpp"
#include "moe_compute/src/forward/mlp_half.hpp"
#include "moe_compute/src/forward/moe.hpp"
#include "moe_compute/src/forward/prefix.hpp"
#include "moe_compute/src/forward/session.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"
#include "moe_compute/src/spec/fwd_spec.hpp"
#include "moe_compute/tests/forward_model_fixture.hpp"
#include "moe_compute/tests/forward_tp_fixture.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
namespace fw = moe_compute::forward;
using fwd_test::Model;
using fwd_test::Tensor;
using fwd_test::Vec;
using fwd_test::MemWindow;

using moe_compute_test::installed_fan;

namespace {

// These mirror the JSON below and size the weights, the reference and the expected answers, so a
// change to one side needs the other. kHeads * kHd = 32 = kH.
constexpr uint64_t kH = 32, kHeads = 4, kKv = 2, kHd = 8, kI = 48, kVocab = 64, kLayers = 2;

// The embeddings are not tied here, so the head is a tensor of its own, which qwen3_model adds and
// the reference multiplies by.
const char* kQwen3 = R"({"model_type":"qwen3","hidden_act":"silu","hidden_size":32,"num_hidden_layers":2,
 "num_attention_heads":4,"num_key_value_heads":2,"head_dim":8,"rms_norm_eps":1e-6,"rope_theta":10000,
 "intermediate_size":48,"vocab_size":64,"tie_word_embeddings":false})";

// A spec that cannot be read is recorded as a test failure with the reader's message. The shared
// pointer to const lets several sessions use one spec without changing it.
std::shared_ptr<const mc::spec::FwdSpec> spec_of(const char* config) {
  auto s = mc::spec::model_spec_read(config, std::nullopt, std::nullopt, std::nullopt);
  if (!s.ok()) ADD_FAILURE() << s.error();
  return std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
}

Model qwen3_model(uint64_t seed) {
  Model m(seed);
  m.add("model.embed_tokens.weight", kVocab, kH, 1.0);
  for (uint64_t l = 0; l < kLayers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    fwd_test::add_qk_norm_attention(m, p, kH, kHeads, kKv, kHd);
    m.add(p + "mlp.gate_proj.weight", kI, kH, 0.3);
    m.add(p + "mlp.up_proj.weight", kI, kH, 0.3);
    m.add(p + "mlp.down_proj.weight", kH, kI, 0.3);
  }
  m.add("model.norm.weight", 1, kH, 0.2, 1.0);
  m.add("lm_head.weight", kVocab, kH, 0.3);
  return m;
}

// The qwen3 forward in doubles: per text, the logits of its last token.
std::vector<Vec> qwen3_reference(const Model& m, const std::vector<std::vector<uint32_t>>& texts) {
  const double eps = 1e-6;
  std::vector<Vec> out;
  for (const auto& text : texts) {
    // Fresh keys and values for each text, with positions starting at 0 again: texts in one batch
    // must not attend to each other, and the reference keeps them apart by construction.
    std::vector<std::vector<Vec>> K(kLayers), V(kLayers);
    Vec last;
    for (size_t pos = 0; pos < text.size(); ++pos) {
      const Tensor& e = m["model.embed_tokens.weight"];
      Vec x(e.v.begin() + text[pos] * kH, e.v.begin() + (text[pos] + 1) * kH);
      for (uint64_t l = 0; l < kLayers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        const Vec xn = fwd_test::rms(x, &m[p + "input_layernorm.weight"], eps);
        const Vec o = fwd_test::qk_norm_attention(m, p, xn, pos, kHeads, kKv, kHd, K[l], V[l]);
        // The attention reads the normed row, but its output is added to the row before the norm;
        // the MLP half below does the same.
        for (uint64_t i = 0; i < kH; ++i) x[i] += o[i];
        const Vec xm = fwd_test::rms(x, &m[p + "post_attention_layernorm.weight"], eps);
        const Vec g = fwd_test::matvec(m[p + "mlp.gate_proj.weight"], xm);
        const Vec u = fwd_test::matvec(m[p + "mlp.up_proj.weight"], xm);
        Vec a(kI);
        for (uint64_t i = 0; i < kI; ++i) a[i] = fwd_test::silu(g[i]) * u[i];
        const Vec d = fwd_test::matvec(m[p + "mlp.down_proj.weight"], a);
        for (uint64_t i = 0; i < kH; ++i) x[i] += d[i];
      }
      // Overwritten at each position, so only the final token's row reaches the norm and the head.
      last = x;
    }
    out.push_back(fwd_test::matvec(m["lm_head.weight"], fwd_test::rms(last, &m["model.norm.weight"], eps)));
  }
  return out;
}

// The reader is built over the view vector, so the vector sits on the heap and keeps its address
// when a StepReader is moved. The reader is declared last and is therefore destroyed first, while
// its views still exist.
struct StepReader {
  std::unique_ptr<std::vector<mc::kernels::GridView>> views;
  std::unique_ptr<mc::kernels::GridCells> reader;
};

// Builds a reader over the model without the tensors named in skip. The checked list is moved to
// its final heap place before the reader is made from it.
StepReader reader_of(const Model& m, const std::vector<std::string>& skip = {}) {
  StepReader r;
  auto checked = mc::kernels::grid_views_check(m.views(skip));
  EXPECT_TRUE(checked.ok()) << checked.error();
  r.views = std::make_unique<std::vector<mc::kernels::GridView>>(std::move(checked.value()));
  r.reader = std::make_unique<mc::kernels::GridCells>(*r.views);
  return r;
}

std::vector<uint32_t> all_ids() {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < kVocab; ++i) ids.push_back(i);
  return ids;
}

// Every layer, then the logits of every id per answered text.
std::vector<float> layers_and_logits(mc::kernels::fan::Fan& fan, fw::SessionState& s, const mc::kernels::WeightReader& reader) {
  // Layers go in ascending order, and each must finish in a single call: with one rank and all
  // weights in the reader there is nothing to wait for.
  for (uint64_t l = 0; l < s.spec->layers.size(); ++l) {
    auto a = fw::layer_mixer_step(fan, s, l, reader);
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
    // gtest's ASSERT macros need a void function, so a failed step is recorded by EXPECT and the
    // helper leaves with an empty vector.
    if (!a.ok()) return {};
    EXPECT_TRUE(a.value().is_done());
  }
  fw::Pick p;
  p.kind = fw::Pick::Kind::Logits;
  p.ids = all_ids();
  // The answer is one flat vector, text after text: with 64 ids, the logits of text 1 start at
  // index 64.
  auto f = fw::finish_pick(fan, s, reader, p);
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error());
  return f.ok() ? f.value().floats : std::vector<float>{};
}

}  // namespace

TEST(ForwardSession, Qwen3MatchesTheDoubleReference) {
  installed_fan();
  const auto spec = spec_of(kQwen3);
  const Model m = qwen3_model(7);
  // Lengths 5 and 2 in one batch, so the last token sits at a different position in each text.
  const std::vector<std::vector<uint32_t>> texts = {{3, 17, 41, 5, 9}, {60, 2}};
  const auto want = qwen3_reference(m, texts);
  StepReader r = reader_of(m);
  auto b = fw::session_begin(installed_fan(), spec, texts, *r.reader, 0, 1);
  ASSERT_TRUE(b.ok()) << b.error();
  const std::vector<float> got = layers_and_logits(installed_fan(), b.value().state, *r.reader);
  ASSERT_EQ(got.size(), 2 * kVocab);
  for (size_t t = 0; t < 2; ++t) {
    for (uint64_t i = 0; i < kVocab; ++i) {
      // The session's result is held against doubles, so the bound is absolute near 0 and relative
      // for large logits: 0.002 at 0, 0.006 at a logit of 2.
      EXPECT_NEAR(got[t * kVocab + i], want[t][i], 2e-3 * (1.0 + std::fabs(want[t][i]))) << t << " " << i;
    }
  }
  // Greedy tokens agree where the top-2 gap is wider than the tolerance.
  fw::Pick sample;
  sample.kind = fw::Pick::Kind::Sample;
  // A second finish on the same state: asking for logits leaves the session able to sample as
  // well.
  auto ids = fw::finish_pick(installed_fan(), b.value().state, *r.reader, sample);
  ASSERT_TRUE(ids.ok()) << ids.error();
  for (size_t t = 0; t < 2; ++t) {
    std::vector<double> sorted = want[t];
    // Sorting through reverse iterators puts the largest value first, so entries 0 and 1 are the
    // top two.
    std::sort(sorted.rbegin(), sorted.rend());
    // Two logits near 1 may each be off by 0.004 under the bound above and could trade places when
    // they are closer than that allows. Such a text is skipped, not failed.
    if (sorted[0] - sorted[1] < 1e-2) continue;
    EXPECT_EQ(ids.value().ids[t], std::max_element(want[t].begin(), want[t].end()) - want[t].begin());
  }
}

TEST(ForwardSession, PrefillEqualsTokenByTokenAndEveryFanWidth) {
  installed_fan();
  const auto spec = spec_of(kQwen3);
  const Model m = qwen3_model(11);
  StepReader r = reader_of(m);
  const std::vector<uint32_t> text = {5, 8, 13, 21, 34, 55};
  std::vector<float> prefill;
  for (uint64_t w : moe_compute_test::test_widths()) {
    // Each width gets its own fan and its own session, so the runs share only the weights and the
    // spec.
    moe_compute_test::ThreadFan fan(w);
    auto b = fw::session_begin(fan, spec, {text}, *r.reader, 0, 1);
    ASSERT_TRUE(b.ok()) << b.error();
    const auto got = layers_and_logits(fan, b.value().state, *r.reader);
    // The first width's logits become the baseline. The later widths must equal it exactly, so
    // splitting the work differently may not change the order in which floats are summed.
    if (prefill.empty()) prefill = got;
    EXPECT_EQ(got, prefill) << "width " << w;
  }
  // The same text again, started with its first token only; the other five are appended one at a
  // time to this one state.
  auto b = fw::session_begin(installed_fan(), spec, {{text[0]}}, *r.reader, 0, 1);
  ASSERT_TRUE(b.ok());
  std::vector<float> last = layers_and_logits(installed_fan(), b.value().state, *r.reader);
  for (size_t i = 1; i < text.size(); ++i) {
    auto c = fw::session_continue(installed_fan(), b.value().state, {{text[i]}}, 1, *r.reader);
    ASSERT_TRUE(c.ok()) << c.error();
    // Every continuation needs all layers run before the next token is added. Only the last logits
    // are kept, since only then has the state seen the full text.
    last = layers_and_logits(installed_fan(), b.value().state, *r.reader);
  }
  // Bit equality, so a token's attention must give the same floats whether the earlier keys came
  // from this run or from previous ones.
  EXPECT_EQ(last, prefill);
}

namespace {

// Rows [r0, r1) and columns [c0, c1) of a tensor, as bf16 bytes.
std::vector<uint8_t> block(const Tensor& t, uint64_t r0, uint64_t r1, uint64_t c0, uint64_t c1) {
  std::vector<uint8_t> out;
  for (uint64_t r = r0; r < r1; ++r) {
    // Two bytes per element, stored row by row. Row 3 of a 32-column tensor with columns 8 to 16
    // gives the bytes from 2 * 104 = 208 up to 224.
    out.insert(out.end(), t.bytes.begin() + 2 * (r * t.cols + c0), t.bytes.begin() + 2 * (r * t.cols + c1));
  }
  return out;
}

// The same weights stored as a cut store keeps them: attention projections
// in head groups (the output projection by input columns), the MLP in
// 128-row blocks of its intermediate (the down projection by columns), the
// head also in 128-row groups.
Model cut_of(const Model& m) {
  // The seed plays no part in the weights here: every tensor is added with bytes taken from m, so
  // both stores hold the same values.
  Model c(0);
  auto copy = [&](const std::string& n) {
    const Tensor& t = m[n];
    c.add_bytes(n, t.rows, t.cols, t.bytes);
  };
  copy("model.embed_tokens.weight");
  copy("model.norm.weight");
  copy("lm_head.weight");
  // The vocabulary of 64 is below 128, so group 0 is the entire head. The head is stored under its
  // plain name too.
  c.add_bytes(mc::kernels::group_name("lm_head.weight", 0), kVocab, kH, m["lm_head.weight"].bytes);
  for (uint64_t l = 0; l < kLayers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    // Norm weights are not cut; they keep their plain names and full size.
    for (const char* n : {"input_layernorm.weight", "post_attention_layernorm.weight", "self_attn.q_norm.weight",
                          "self_attn.k_norm.weight"}) {
      copy(p + n);
    }
    // Head h owns rows h * 8 to h * 8 + 8 of the query projection, since rows are outputs there,
    // but the same range of columns in the output projection, where the heads are inputs. Head 1
    // takes 8 to 16 in both.
    for (uint64_t h = 0; h < kHeads; ++h) {
      const std::string q = p + "self_attn.q_proj.weight", o = p + "self_attn.o_proj.weight";
      c.add_bytes(mc::kernels::group_name(q, h), kHd, kH, block(m[q], h * kHd, (h + 1) * kHd, 0, kH));
      c.add_bytes(mc::kernels::group_name(o, h), kH, kHd, block(m[o], 0, kH, h * kHd, (h + 1) * kHd));
    }
    // Keys and values have only two heads, so their projections split into two groups of 8 rows,
    // not four.
    for (uint64_t g = 0; g < kKv; ++g) {
      for (const char* n : {"self_attn.k_proj.weight", "self_attn.v_proj.weight"}) {
        c.add_bytes(mc::kernels::group_name(p + n, g), kHd, kH, block(m[p + n], g * kHd, (g + 1) * kHd, 0, kH));
      }
    }
    // The intermediate of 48 also fits one 128-row block, so the bytes go in unsliced and only the
    // name changes; the down projection below is the same case by columns.
    for (const char* n : {"mlp.gate_proj.weight", "mlp.up_proj.weight"}) {
      c.add_bytes(mc::kernels::group_name(p + n, 0), kI, kH, m[p + n].bytes);
    }
    c.add_bytes(mc::kernels::group_name(p + "mlp.down_proj.weight", 0), kH, kI, m[p + "mlp.down_proj.weight"].bytes);
  }
  return c;
}

}  // namespace

TEST(ForwardSession, ACutStoreOnOneRankAnswersTheUncutBits) {
  installed_fan();
  const Model m = qwen3_model(13);
  const Model cut = cut_of(m);
  // The cut is switched on by the fourth argument alone; the model config stays the same, so the
  // two specs differ only in how the weights are stored and read.
  auto cut_spec_or = mc::spec::model_spec_read(kQwen3, std::nullopt, std::nullopt, std::string_view(R"({"tp_cut":true})"));
  ASSERT_TRUE(cut_spec_or.ok()) << cut_spec_or.error();
  const auto cut_spec = std::make_shared<const mc::spec::FwdSpec>(std::move(cut_spec_or.value()));
  StepReader whole = reader_of(m), groups = reader_of(cut);
  const std::vector<std::vector<uint32_t>> texts = {{3, 9, 27, 17}};
  auto a = fw::session_begin(installed_fan(), spec_of(kQwen3), texts, *whole.reader, 0, 1);
  auto b = fw::session_begin(installed_fan(), cut_spec, texts, *groups.reader, 0, 1);
  ASSERT_TRUE(a.ok() && b.ok());
  const auto want = layers_and_logits(installed_fan(), a.value().state, *whole.reader);
  const auto got = layers_and_logits(installed_fan(), b.value().state, *groups.reader);
  ASSERT_EQ(got.size(), kVocab);
  // The logits are held to a bound of 1e-4 relative to their size, while the sampled ids further
  // down must be equal.
  for (uint64_t i = 0; i < kVocab; ++i) EXPECT_NEAR(got[i], want[i], 1e-4f * (1 + std::fabs(want[i]))) << i;
  fw::Pick sample;
  sample.kind = fw::Pick::Kind::Sample;
  auto sa = fw::finish_pick(installed_fan(), a.value().state, *whole.reader, sample);
  auto sb = fw::finish_pick(installed_fan(), b.value().state, *groups.reader, sample);
  ASSERT_TRUE(sa.ok() && sb.ok()) << (sb.ok() ? "" : sb.error());
  EXPECT_EQ(sa.value().ids, sb.value().ids);
}

namespace {

// A linear search for a named counter. A name that was never recorded reads as 0, so the check on
// the number of windows fails for a rank that counted none.
uint64_t stage(const fw::SessionState& s, const std::string& name) {
  for (const auto& [n, v] : s.stage_times) {
    if (n == name) return v;
  }
  return 0;
}

// Builds a new spec on each call, so every rank's thread in the tests below reads and owns its
// own.
std::shared_ptr<const mc::spec::FwdSpec> cut_spec() {
  auto s = mc::spec::model_spec_read(kQwen3, std::nullopt, std::nullopt, std::string_view(R"({"tp_cut":true})"));
  if (!s.ok()) ADD_FAILURE() << s.error();
  return std::make_shared<const mc::spec::FwdSpec>(std::move(s.value()));
}

}  // namespace

// Two and three ranks over the cut store, each rank on its own thread with
// its exchanges through an in-memory window: one rank's logits, and the host
// route's bits (both sum in rank order).
TEST(ForwardTp, WindowRouteEqualsOneRankAndTheHostRoute) {
  installed_fan();
  const Model m = qwen3_model(21);
  const Model cut = cut_of(m);
  StepReader whole = reader_of(m), groups = reader_of(cut);
  const std::vector<std::vector<uint32_t>> texts = {{5, 9, 5, 30}, {2}};
  // The baseline comes from the uncut store on one rank, so the comparison covers the cut and the
  // exchanges together.
  auto one = fw::session_begin(installed_fan(), spec_of(kQwen3), texts, *whole.reader, 0, 1);
  ASSERT_TRUE(one.ok());
  const std::vector<float> want = layers_and_logits(installed_fan(), one.value().state, *whole.reader);
  fw::Pick p;
  p.kind = fw::Pick::Kind::Logits;
  p.ids = all_ids();
  // Both counts exceed the single 128-row block of the MLP and of the vocabulary, so some rank has
  // no share of these and still has to take part in the exchange. Three ranks also split the four
  // heads unevenly.
  for (uint64_t n : {2u, 3u}) {
    MemWindow win(n);
    // Sized before the threads start, with one slot per rank. A thread writes only to its own
    // index, so the vectors never grow and need no lock.
    std::vector<std::vector<float>> got(n);
    std::vector<std::string> errors(n);
    std::vector<uint64_t> windows(n);
    std::vector<std::thread> threads;
    for (uint64_t r = 0; r < n; ++r) {
      // The rank is captured by value because the loop goes on changing r; the rest is captured by
      // reference and outlives the threads, which are joined in the same scope.
      threads.emplace_back([&, r] {
        const fw::TpWindowOps ops = win.ops(r, n);
        auto b = fw::session_begin(installed_fan(), cut_spec(), texts, *groups.reader, r, n);
        if (!b.ok()) {
          // A thread leaves its message here and returns; the main thread asserts on it after the
          // join.
          errors[r] = b.error();
          return;
        }
        fw::SessionState s = std::move(b.value().state);
        // On several ranks begin ends in an exchange of its own, for the embedding. It must be
        // finished before the first layer, which needs the full rows.
        auto a = fw::tp_exchange_step(installed_fan(), s, std::move(b.value().answer), *groups.reader, ops);
        if (!a.ok() || !a.value().is_done()) {
          errors[r] = a.ok() ? "begin not done" : a.error();
          return;
        }
        // Given the window, the loop carries out the attention and MLP exchanges itself and does
        // not hand them back to the caller.
        auto loop = fw::fwd_run_stage_loop(installed_fan(), s, 0, *groups.reader, ops);
        if (!loop.ok()) {
          errors[r] = loop.error();
          return;
        }
        // The first finish yields the head's exchange and not the logits. Once that exchange has
        // gone through, the same pick is asked again and returns the floats.
        auto f = fw::finish_pick(installed_fan(), s, *groups.reader, p);
        if (!f.ok() || f.value().kind != fw::FinishAnswer::Kind::Exchange) {
          errors[r] = f.ok() ? "no head exchange" : f.error();
          return;
        }
        auto h = fw::tp_exchange_step(installed_fan(), s, f.value().exchange, *groups.reader, ops);
        auto g = fw::finish_pick(installed_fan(), s, *groups.reader, p);
        if (!h.ok() || !g.ok()) {
          errors[r] = !h.ok() ? h.error() : g.error();
          return;
        }
        got[r] = g.value().floats;
        windows[r] = stage(s, "tp: windows (count)");
      });
    }
    // All threads are joined before the first ASSERT: an early return with a joinable thread would
    // end the whole process in std::thread's destructor.
    for (auto& t : threads) t.join();
    for (uint64_t r = 0; r < n; ++r) {
      ASSERT_EQ(errors[r], "") << "rank " << r << " of " << n;
      // Embed, Attn + Mlp per layer, Head.
      EXPECT_EQ(windows[r], 2 + 2 * kLayers) << r;
      ASSERT_EQ(got[r].size(), want.size());
      // Every rank sums the same parts in the same order, so the ranks agree bit for bit. The
      // one-rank answer sums in other groups and is compared with a tolerance below.
      EXPECT_EQ(got[r], got[0]);
    }
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[0][i], want[i], 1e-4f * (1 + std::fabs(want[i]))) << i;
  }
}

TEST(ForwardTp, WindowOfOtherRankCountIsRefusedBeforeAnythingIsSent) {
  installed_fan();
  const Model cut = cut_of(qwen3_model(3));
  StepReader groups = reader_of(cut);
  MemWindow win(2);
  auto b = fw::session_begin(installed_fan(), cut_spec(), {{1, 2}}, *groups.reader, 1, 4);
  ASSERT_TRUE(b.ok()) << b.error();
  // The session is rank 1 of 4 and the window has 2 ranks. The answer is passed as an lvalue here
  // because the same exchange is tried again further down.
  auto a = fw::tp_exchange_step(installed_fan(), b.value().state, b.value().answer, *groups.reader, win.ops(1, 2));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "fwd_run_tp: the Embed exchange of rank 1 of 4 through a window of 2 ranks");
  EXPECT_EQ(win.sent(), 0u);
  EXPECT_TRUE(b.value().state.pending.has_value());
  // A window that fails leaves the exchange pending.
  fw::TpWindowOps failing;
  // Reports the matching count of 4, so the rank check passes and the failure comes from the
  // exchange itself.
  failing.ranks = [] { return uint64_t{4}; };
  failing.exchange = [](fw::ExchangeKind, uint64_t, std::span<const float>,
                        const std::vector<uint64_t>&) -> base::Result<fw::Parts> {
    return base::error("EXCHANGE_RED Embed: timeout");
  };
  auto c = fw::tp_exchange_step(installed_fan(), b.value().state, b.value().answer, *groups.reader, failing);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "EXCHANGE_RED Embed: timeout");
  EXPECT_TRUE(b.value().state.pending.has_value());
  // The pending exchange can still be described after two failed tries. The text has two tokens of
  // 32 floats, so the owner's part is 64 long and the other ranks send none.
  auto lens = fw::pending_exchange_parts(b.value().state);
  ASSERT_TRUE(lens.ok());
  // The one vocabulary group falls to the last rank of four.
  EXPECT_EQ(lens.value(), (std::vector<uint64_t>{0, 0, 0, 2 * kH}));
}

TEST(ForwardTp, PartsSumRowsAndRouteShares) {
  // Width 2, three ranks: the first sends nothing, the second rows {1, 2} and {3, 4}, the third
  // only {10, 20}. A short part adds to the leading rows, so row 0 becomes {11, 22} and row 1
  // stays {3, 4}.
  const auto rows = fw::parts_sum_rows({{}, {1, 2, 3, 4}, {10, 20}}, 2);
  EXPECT_EQ(rows, (fw::Rows{{11, 22}, {3, 4}}));
  mc::spec::MoeSpec moe;
  // 300 experts make three groups of 128, the last one only partly filled. Rank 1's width is still
  // two full groups, 256, and not the 172 experts that remain.
  moe.experts = 300;
  moe.latent = mc::spec::kNoLatent;
  // Three score groups over two ranks: [0, 1) and [1, 3), the same share
  // the route step's cut router reads.
  EXPECT_EQ(fw::route_part_widths(moe, 0, 2), (std::pair<uint64_t, uint64_t>{0, 128}));
  EXPECT_EQ(fw::route_part_widths(moe, 1, 2), (std::pair<uint64_t, uint64_t>{0, 256}));
  EXPECT_EQ(fw::block_range(3, 1, 2), (std::pair<uint64_t, uint64_t>{1, 3}));
  // With a listed router there are no scores to share, so the width drops to 0 for the same spec.
  moe.router_listed = true;
  EXPECT_EQ(fw::route_part_widths(moe, 1, 2), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(ForwardPrefix, ASnapshotSharesItsBaseUntilTheTextAppends) {
  installed_fan();
  const Model m = qwen3_model(8);
  StepReader r = reader_of(m);
  auto b = fw::session_begin(installed_fan(), spec_of(kQwen3), {{1, 2, 3}}, *r.reader, 0, 1);
  ASSERT_TRUE(b.ok());
  // The layers run before the snapshot, so that it covers all three positions; the logits returned
  // are not needed.
  layers_and_logits(installed_fan(), b.value().state, *r.reader);
  auto p1 = fw::session_snapshot(b.value().state, 0);
  ASSERT_TRUE(p1.ok()) << p1.error();
  EXPECT_EQ(p1.value()->position, 3u);
  // A second session starts from the snapshot alone, without the text or a new begin.
  auto s2 = fw::prefix_session_state(spec_of(kQwen3), {p1.value()}, 0, 1);
  ASSERT_TRUE(s2.ok()) << s2.error();
  auto p2 = fw::session_snapshot(s2.value(), 0);
  ASSERT_TRUE(p2.ok());
  for (uint64_t l = 0; l < kLayers; ++l) {
    // Compares addresses, not contents: a snapshot of a session that has appended nothing must
    // hand on the same base without copying it.
    EXPECT_EQ(p2.value()->entries[l].base.get(), p1.value()->entries[l].base.get()) << l;
  }
  ASSERT_TRUE(fw::session_continue(installed_fan(), s2.value(), {{4}}, 1, *r.reader).ok());
  layers_and_logits(installed_fan(), s2.value(), *r.reader);
  auto p3 = fw::session_snapshot(s2.value(), 0);
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(p3.value()->position, 4u);
  // p1 still holds the old base, so this reference stays valid after the second session has moved
  // on to a merged one.
  const auto& old_base = *p1.value()->entries[0].base;
  const auto& merged = *p3.value()->entries[0].base;
  EXPECT_NE(&merged, &old_base);
  // Three positions became four: the size divided by 3 is one position's share, and four of them
  // fill the merged base.
  EXPECT_EQ(merged.k.size(), old_base.k.size() / 3 * 4);
  // The old keys are the unchanged front of the merged ones; the new position is appended after
  // them, and the first snapshot's own data is left as it was.
  EXPECT_TRUE(std::equal(old_base.k.begin(), old_base.k.end(), merged.k.begin()));
}

namespace {

// A test lend pair: run j of value v lends `store` bytes unless the value is
// listed with another state for that run; counts leases and releases.
struct FakeLend {
  // The lend pair is two plain function pointers, so the fake keeps its state in statics. They
  // carry over between tests, which is why reset has to run first. The 64 bytes are one run of a
  // lend_item.
  static inline std::vector<uint8_t> store = std::vector<uint8_t>(64, 7);
  static inline uint64_t leases = 0, releases = 0, asked = 0;
  static inline uint8_t bad_state = 0;
  // UINT64_MAX matches no value used here, so by default every run is lent.
  static inline uint64_t bad_value = UINT64_MAX, bad_run = 0;
  static void* lend(uint64_t, const mc::kernels::GridLendRequest* req, uint64_t n, uint64_t, uint64_t* ptr, uint64_t* len,
                    uint8_t* state) {
    asked += n;
    // A run with the bad state is skipped, but the others in the call are still answered and a
    // lease is still returned. The caller therefore holds a lease it must give back even when it
    // rejects the answer.
    for (uint64_t i = 0; i < n; ++i) {
      if (req[i].value_id == bad_value && req[i].run == bad_run) {
        state[i] = bad_state;
        continue;
      }
      ptr[i] = reinterpret_cast<uint64_t>(store.data());
      len[i] = store.size();
      state[i] = 255;
    }
    // The running count serves as the handle: the first lease is 1, so it is never null and no two
    // are alike until a reset.
    return reinterpret_cast<void*>(++leases);
  }
  static void release(void*) { ++releases; }
  // bad_run and bad_state may keep old values, since they are read only when bad_value matches.
  static void reset() { leases = releases = asked = 0, bad_value = UINT64_MAX; }
};

// An item of k runs with one 64-byte row each; the stride equals the row size, so rows lie without
// gaps. With k = 2 it asks for 128 bytes.
fw::LendItem lend_item(const std::string& name, uint64_t value, uint32_t k) {
  fw::LendItem it;
  it.name = name;
  it.value = value;
  it.runs = k;
  it.rows = k;
  it.row_bytes = 64;
  it.stride = 64;
  return it;
}

}  // namespace

TEST(ForwardLend, LendsAllRunsOrKeepsNothing) {
  const mc::kernels::GridLendEntry pair{&FakeLend::lend, &FakeLend::release};
  FakeLend::reset();
  {
    fw::LendState st;
    auto a = fw::lend_session_runs(st, pair, 1, {lend_item("a", 1, 2), lend_item("b", 2, 1)}, 1 << 20);
    ASSERT_TRUE(a.ok()) << a.error();
    // Two items with 2 + 1 runs of 64 bytes give 2 and 192.
    EXPECT_EQ(a.value(), (std::pair<uint64_t, uint64_t>{2, 3 * 64}));
    EXPECT_EQ(st.grids.size(), 2u);
    EXPECT_EQ(st.grids[0].runs.size(), 2u);
    // State 9 on the third run of a later call: one release, nothing kept.
    FakeLend::bad_value = 3;
    FakeLend::bad_run = 2;
    FakeLend::bad_state = 9;
    auto r = fw::lend_session_runs(st, pair, 1, {lend_item("c", 3, 3)}, 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "grid_lend: c run 2 (value 3) answered state 9 (not lent)");
    // The one release is for the refused call's own lease. The lease and the two grids of the
    // first call are untouched, as the next two checks show.
    EXPECT_EQ(FakeLend::releases, 1u);
    EXPECT_EQ(st.grids.size(), 2u);
    EXPECT_EQ(st.leases.size(), 1u);
    // K = 0 and a null set are refused before the engine is asked.
    const uint64_t asked = FakeLend::asked;
    // The first item is valid, yet the whole list is refused because of the second, and the count
    // of asked runs does not move.
    auto z = fw::lend_session_runs(st, pair, 1, {lend_item("d", 4, 1), lend_item("e", 5, 0)}, 1);
    EXPECT_EQ(z.error(), "grid_lend: e asked with K = 0 runs");
    EXPECT_EQ(fw::lend_session_runs(st, pair, 0, {lend_item("d", 4, 1)}, 1).error(), "grid_lend: a null engine set");
    EXPECT_EQ(FakeLend::asked, asked);
    FakeLend::bad_value = UINT64_MAX;
    ASSERT_TRUE(fw::lend_session_runs(st, pair, 1, {lend_item("f", 6, 1)}, 1).ok());
    // Two calls succeeded, so two leases are given back; with the one from the refused call the
    // total is 3.
    EXPECT_EQ(st.release_all(), 2u);
    EXPECT_EQ(FakeLend::releases, 3u);
    EXPECT_TRUE(st.grids.empty());
    // A second call finds an empty list and returns 0, so releasing twice does no harm.
    EXPECT_EQ(st.release_all(), 0u);
  }
  // Close releases once; the destructor after it finds nothing.
  FakeLend::reset();
  {
    fw::FwdSession fs(spec_of(kQwen3), 1, 0, 1);
    fw::LendState& st = fs.lend;
    ASSERT_TRUE(fw::lend_session_runs(st, pair, 1, {lend_item("g", 1, 1)}, 1).ok());
    ASSERT_TRUE(fw::lend_session_runs(st, pair, 1, {lend_item("h", 2, 1)}, 1).ok());
    EXPECT_TRUE(fw::session_close(fs));
    EXPECT_EQ(FakeLend::releases, 2u);
  }
  // Checked after the scope has ended: the count is still 2, so the destructor did not release the
  // closed session's leases again.
  EXPECT_EQ(FakeLend::releases, 2u);
  // A session dropped without a close releases in its destructor.
  FakeLend::reset();
  {
    fw::FwdSession fs(spec_of(kQwen3), 1, 0, 1);
    ASSERT_TRUE(fw::lend_session_runs(fs.lend, pair, 1, {lend_item("g", 1, 1)}, 1).ok());
  }
  EXPECT_EQ(FakeLend::releases, 1u);
}

// A lent tensor serves the layer step; the same name in the step's terms too
// is a duplicate.
TEST(ForwardLend, LentGridsServeTheLayerStepAndADuplicateIsRefused) {
  installed_fan();
  const Model m = qwen3_model(4);
  const std::string lent = "model.layers.0.mlp.up_proj.weight";
  // The unary plus turns a lambda without captures into the plain function pointer that the entry
  // holds.
  const mc::kernels::GridLendEntry pair{+[](uint64_t, const mc::kernels::GridLendRequest*, uint64_t n, uint64_t, uint64_t* ptr,
                                   uint64_t* len, uint8_t* state) -> void* {
                                 // The pointers given out must outlive the call, so the model is a
                                 // static. It has the same seed as m, so the lent bytes equal the
                                 // ones that are left out of the views.
                                 static const Model held = qwen3_model(4);
                                 const auto& bytes = held["model.layers.0.mlp.up_proj.weight"].bytes;
                                 for (uint64_t i = 0; i < n; ++i) {
                                   ptr[i] = reinterpret_cast<uint64_t>(bytes.data());
                                   len[i] = bytes.size();
                                   state[i] = 255;
                                 }
                                 return reinterpret_cast<void*>(1);
                               },
                               +[](void*) {}};
  fw::FwdSession fs(spec_of(kQwen3), 1, 0, 1);
  auto b = fw::step_begin(installed_fan(), fs, {{1, 2}}, m.views());
  ASSERT_TRUE(b.ok()) << b.error();
  fw::LendItem it = lend_item(lent, 9, 1);
  // Replaces lend_item's single 64-byte row with the real shape: 48 rows of 32 bf16 values, which
  // is 64 bytes a row with no gap.
  it.rows = kI;
  it.row_bytes = it.stride = 2 * kH;
  ASSERT_TRUE(fw::lend_session_runs(fs.lend, pair, 1, {it}, UINT64_MAX).ok());
  auto dup = fw::step_layer(installed_fan(), fs, 0, m.views());
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "grid_dup: " + lent + " given twice");
  // Without the name in the views the lent grid is the only source of that tensor. The refused
  // call before did not use up layer 0, so the same step can be asked again.
  auto a = fw::step_layer(installed_fan(), fs, 0, m.views({lent}));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a.value().is_done());
}

TEST(ForwardTp, MoeResumeChecksTheWaitAndTheRouteHash) {
  installed_fan();
  const Model m = qwen3_model(2);
  StepReader r = reader_of(m);
  mc::spec::MoeSpec moe;
  moe.hidden = 4;
  moe.experts = 8;
  moe.latent = mc::spec::kNoLatent;
  const mc::forward::MoeArgs args{*r.reader, 0, 8, 0, 2, 3, 1, true};
  // Each call below gets a fresh waiting state, so an earlier refusal cannot influence a later
  // case. The state holds one row of four zeros.
  auto state = [] {
    fw::MoeLayerState st;
    st.x = fw::Rows{std::vector<float>(4, 0.0f)};
    st.rows = st.x;
    st.route_hash = 0x0badf00d;
    st.wait = fw::MoeWait::AwaitMlp;
    return st;
  };
  // A rank's part is its four values followed by the route hash. The hash's bits are copied into
  // the float; a numeric conversion of 0x0badf00d would round, since a float keeps only 24
  // significant bits.
  auto part = [](uint32_t hash, float v) {
    std::vector<float> p(4, v);
    float f;
    std::memcpy(&f, &hash, 4);
    p.push_back(f);
    return p;
  };
  // The hashes agree and the lengths are right, so only the exchange kind can cause this refusal.
  auto wrong_kind = fw::moe_exchange_resume(installed_fan(), args, moe, state(), fw::ExchangeKind::Latent, 3,
                                            {part(0x0badf00d, 1), part(0x0badf00d, 2)});
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_EQ(wrong_kind.error(), "fwd_order: the exchange Latent(3) answered to layer 3 waiting in AwaitMlp");
  // Only rank 1's hash differs. Partial sums over different experts must not be added together, so
  // the mismatch is an error naming both hashes.
  auto hash = fw::moe_exchange_resume(installed_fan(), args, moe, state(), fw::ExchangeKind::Mlp, 3,
                                      {part(0x0badf00d, 1), part(0x12, 2)});
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error(),
            "fwd_exchange: rank 1 selected different experts than rank 0 for layer 3 (route hash 00000012 vs 0badf00d)");
  // The part has 2 floats where 1 row of 4 plus the hash needs 5.
  auto shorter = fw::moe_exchange_resume(installed_fan(), args, moe, state(), fw::ExchangeKind::Mlp, 3,
                                         {part(0x0badf00d, 1), {1, 2}});
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error(), "fwd_invalid: rank 1's mlp partial holds 2 floats, expected 1 rows x 4 + the route hash");
  auto ok = fw::moe_exchange_resume(installed_fan(), args, moe, state(), fw::ExchangeKind::Mlp, 3,
                                    {part(0x0badf00d, 1), part(0x0badf00d, 2)});
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The parts are added value by value, 1 + 2 = 3, and the hash at the end of each is not part of
  // the row.
  EXPECT_EQ(ok.value().outcome.rows, (fw::Rows{std::vector<float>(4, 3.0f)}));
}
