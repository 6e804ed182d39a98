/*
 * Checks the n-gram embedding block, from hashing token windows into table ids to the output rows
 * and the state carried between calls. A small spec yields the hash tables, a tensor store holds
 * matching random weights, and a thread fan runs the block over them. One call over seven tokens
 * is the reference for the same tokens split over two calls, with a reader that counts embedding
 * fetches. The remaining cases feed wrong specs, shapes, states and buffers, and expect a refusal
 * by text or an exception, with the state's tokens and position unchanged after a refusal.
 */
#include "moe_compute/src/kernels/ngram_ple.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>

#include "moe_compute/src/kernels/weight_reader.hpp"
#include "moe_compute/tests/thread_fan.hpp"

namespace mc = moe_compute;
using mc::kernels::fan::F32Row;
using mc::kernels::fan::F32Rows;

namespace {

const std::string kP = "model.layers.2.ple.";

// Two window lengths (2 and 3 tokens) with 2 heads each make 4 tables, so each table supplies 8 /
// 4 = 2 floats of dim.
mc::spec::NgramPleSpec spec() {
  mc::spec::NgramPleSpec s;
  s.layer = 2;
  s.streams = 2;
  s.hidden = 4;
  s.dim = 8;
  s.ngram = 3;
  s.heads_per = 2;
  s.conv_k = 3;
  s.base = 10;
  s.vocab = 50;
  s.divisible_by = 4;
  s.shards = 3;
  s.eps = 1e-6f;
  s.eos_id = 1;
  return s;
}

// Owns the tensor bytes and makes views of them on request. Each writer sets both t and forms
// under the same name, and build reads the two together.
struct Tensors {
  std::map<std::string, std::pair<std::vector<uint8_t>, uint64_t>> t;  // bytes, rows
  std::vector<mc::kernels::GridView> views;
  // Keeps the upper 16 bits of each float, so the stored value is cut off toward zero, not
  // rounded.
  void bf16(const std::string& n, const std::vector<float>& v, uint64_t rows) {
    std::vector<uint8_t> b;
    for (float x : v) {
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      b.push_back(uint8_t(bits >> 16));
      b.push_back(uint8_t(bits >> 24));
    }
    t[n] = {b, rows};
    forms[n] = mc::kernels::ElemForm::Bf16;
  }
  void f32(const std::string& n, const std::vector<float>& v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    t[n] = {b, 1};
    forms[n] = mc::kernels::ElemForm::F32;
  }
  void i64(const std::string& n, const std::vector<int64_t>& v) {
    std::vector<uint8_t> b(v.size() * 8);
    std::memcpy(b.data(), v.data(), b.size());
    t[n] = {b, 1};
    forms[n] = mc::kernels::ElemForm::Bytes;
  }
  // Rebuilds every view from the current tensors, so call it again after changing or erasing one.
  // The result refers to a member that the next build overwrites.
  const std::vector<mc::kernels::GridView>& build() {
    views.clear();
    for (auto& [n, e] : t) {
      mc::kernels::GridView g;
      g.name = n;
      g.bytes = e.first;
      g.rows = e.second;
      // Needs a nonzero row count that divides the bytes evenly: a shard of 80 bytes in 20 rows
      // gives 4 bytes per row, two bf16 values.
      g.row_bytes = e.first.size() / e.second;
      g.stride = g.row_bytes;
      g.form = forms[n];
      views.push_back(g);
    }
    mc::kernels::grid_dup_sort(views);
    return views;
  }
  std::map<std::string, mc::kernels::ElemForm> forms;
};

// The step's reader, counting the row slices it answers.
class CountingReader final : public mc::kernels::WeightReader {
 public:
  explicit CountingReader(const std::vector<mc::kernels::GridView>& v) : inner_(v) {}
  base::Result<std::vector<uint8_t>> view(std::string_view n) const override { return inner_.view(n); }
  base::Result<std::vector<uint8_t>> slice(std::string_view n, uint64_t o, uint64_t l) const override {
    slices.fetch_add(1);
    return inner_.slice(n, o, l);
  }
  std::optional<mc::kernels::TensorShape> shape(std::string_view n) const override { return inner_.shape(n); }
  base::Result<mc::kernels::TensorView> matrix(std::string_view n) const override { return inner_.matrix(n); }
  base::Result<mc::kernels::TensorView> rows(std::string_view n, uint64_t f, uint64_t c, uint64_t w) const override {
    return inner_.rows(n, f, c, w);
  }
  bool is_cell_read() const override { return false; }
  std::string name() const override { return "counting"; }
  // Atomic because fan workers may read at the same time, and mutable because slice is const.
  mutable std::atomic<uint64_t> slices{0};

 private:
  mc::kernels::GridCells inner_;
};

std::vector<float> rnd(std::mt19937& g, size_t n) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

void layer(Tensors& w, const mc::spec::NgramPleSpec& s, const mc::kernels::NgramTables& t) {
  std::mt19937 g(17);
  const uint64_t I = s.streams * s.hidden;
  w.bf16(kP + "key_proj.weight", rnd(g, I * s.dim), I);
  w.bf16(kP + "value_proj.weight", rnd(g, s.hidden * s.dim), s.hidden);
  w.f32(kP + "norm_key.weight", rnd(g, I));
  w.f32(kP + "norm_query.weight", rnd(g, I));
  w.f32(kP + "norm_conv.weight", rnd(g, I));
  w.f32(kP + "conv1d.weight", rnd(g, I * s.conv_k));
  std::vector<int64_t> m(t.multipliers.begin(), t.multipliers.end());
  // These three buffers are written from the derived tables because the block compares stored
  // buffers with its own derivation and refuses a difference.
  w.i64(kP + "ple_embedding.layer_multipliers", m);
  w.i64(kP + "ple_embedding.ngram_heads_offsets", t.offsets);
  w.i64(kP + "ple_embedding.ngram_heads_vocab_sizes", t.vocab_sizes);
  for (int shard = 0; shard < 3; ++shard) {
    // Three shards of 20 rows cover the 60 table rows, two floats each.
    w.bf16(kP + "ple_embedding.ngram_embedding.shard_" + std::to_string(shard) + ".weight", rnd(g, 20 * 2), 20);
  }
}

// A new text starts with ngram - 1 = 2 boundary tokens, so its first token already has a full
// window, plus an empty history and position 0.
std::vector<mc::kernels::NgramState> fresh(const mc::spec::NgramPleSpec& s, size_t n) {
  return std::vector<mc::kernels::NgramState>(n, {std::vector<uint32_t>(s.ngram - 1, s.eos_id), {}, 0});
}

// Compares row count, row widths and then bytes, so even a difference in the sign of zero fails.
bool same(const F32Rows& a, const F32Rows& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), 4 * a[i].size()) != 0) return false;
  }
  return true;
}

}  // namespace

TEST(NgramTest, HashTablesOfTheExample) {
  mc::spec::NgramPleSpec s = spec();
  const auto t = mc::kernels::ngram_hash_params(s);
  // The sizes are the four primes that follow base 10, and each offset is the sum of the sizes
  // before it: 11, then 11 + 13 = 24, then 24 + 17 = 41.
  EXPECT_EQ(t.vocab_sizes, (std::vector<int64_t>{11, 13, 17, 19}));
  EXPECT_EQ(t.offsets, (std::vector<int64_t>{0, 11, 24, 41}));
  // 11 + 13 + 17 + 19 = 60, already a multiple of 4, so no padding rows are added.
  EXPECT_EQ(t.total_rows, 60u);
  ASSERT_EQ(t.multipliers.size(), 3u);
  for (auto m : t.multipliers) EXPECT_EQ(m % 2, 1u);
  // Every id of a token lands in its own table.
  const std::vector<uint32_t> toks = {1, 1, 7, 9, 1, 3};
  const auto ids = mc::kernels::ngram_ids(s, t, toks);
  // The first two tokens serve as context alone, so six tokens yield ids for four, with four ids
  // apiece.
  ASSERT_EQ(ids.size(), 4u * 4);
  for (size_t i = 0; i < ids.size(); ++i) {
    const size_t x = i % 4;
    EXPECT_GE(ids[i], t.offsets[x]);
    EXPECT_LT(ids[i], t.offsets[x] + t.vocab_sizes[x]);
  }
  // A boundary token before b makes every earlier token read as the boundary.
  const auto a = mc::kernels::ngram_ids(s, t, std::vector<uint32_t>{5, 1, 3});
  const auto b = mc::kernels::ngram_ids(s, t, std::vector<uint32_t>{8, 1, 3});
  EXPECT_EQ(a, b);
}

TEST(NgramTest, ThreeThenFourTokensEqualSevenAndDuplicatesAreFetchedOnce) {
  const auto s = spec();
  const auto t = mc::kernels::ngram_hash_params(s);
  Tensors w;
  layer(w, s, t);
  const auto& views = w.build();
  std::mt19937 g(2);
  const std::vector<uint32_t> toks = {4, 4, 4, 4, 9, 1, 4};
  F32Rows rows;
  for (int i = 0; i < 7; ++i) rows.push_back(rnd(g, 8));
  moe_compute_test::ThreadFan one(1);
  CountingReader reader(views);
  auto st7 = fresh(s, 1);
  const mc::kernels::CallSpan all{0, 0, 7, 0};
  auto want = mc::kernels::ngram_ple_block(one, s, t, kP, st7, {&all, 1}, toks, rows, reader);
  ASSERT_TRUE(want.ok()) << want.error();
  // 7 tokens x 4 ids, but the repeated 4s hash alike: each distinct id once.
  std::vector<uint32_t> kept = {1, 1};
  kept.insert(kept.end(), toks.begin(), toks.end());
  auto ids = mc::kernels::ngram_ids(s, t, kept);
  std::sort(ids.begin(), ids.end());
  // The count must be read before later calls reuse the reader, since slices keeps growing.
  EXPECT_EQ(reader.slices.load(), uint64_t(std::unique(ids.begin(), ids.end()) - ids.begin()));
  EXPECT_LT(reader.slices.load(), 28u);
  EXPECT_EQ(st7[0].position, 7);
  // The state keeps the last ngram - 1 tokens, here the 1 and 4 that end the text.
  EXPECT_EQ(st7[0].tokens, (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(st7[0].history.size(), 6u);
  for (uint64_t width : {1, 3, 16}) {
    moe_compute_test::ThreadFan fan(width);
    auto st = fresh(s, 2);
    st[1].position = 9;
    // Text 1 comes first and starts at position 9, so spans need not follow the order of the
    // texts. Its random row must leave text 0's results unchanged.
    const mc::kernels::CallSpan first[] = {{1, 0, 1, 9}, {0, 1, 4, 0}};
    F32Rows r1 = {rnd(g, 8)};
    r1.insert(r1.end(), rows.begin(), rows.begin() + 3);
    std::vector<uint32_t> t1 = {3, 4, 4, 4};
    auto a = mc::kernels::ngram_ple_block(fan, s, t, kP, st, first, t1, r1, reader);
    ASSERT_TRUE(a.ok()) << a.error();
    // Continues text 0 at position 3 with its remaining four tokens. Their windows and convolution
    // reach back into what the first call left in the state.
    const mc::kernels::CallSpan second{0, 0, 4, 3};
    auto b = mc::kernels::ngram_ple_block(fan, s, t, kP, st, {&second, 1}, std::span(toks).subspan(3),
                                 F32Rows(rows.begin() + 3, rows.end()), reader);
    ASSERT_TRUE(b.ok()) << b.error();
    // Drops row 0, which belongs to text 1, before joining text 0's three and four rows.
    F32Rows joined(a.value().begin() + 1, a.value().end());
    joined.insert(joined.end(), b.value().begin(), b.value().end());
    EXPECT_TRUE(same(joined, want.value())) << width;
    EXPECT_EQ(st[0].tokens, st7[0].tokens);
    EXPECT_EQ(st[0].position, 7);
    EXPECT_TRUE(same(st[0].history, st7[0].history));
    EXPECT_EQ(st[1].position, 10);
  }
}

TEST(NgramTest, RefusalsLeaveTheStatesAsTheyWere) {
  const auto s = spec();
  const auto t = mc::kernels::ngram_hash_params(s);
  Tensors w;
  layer(w, s, t);
  moe_compute_test::ThreadFan fan(3);
  const F32Rows rows(2, F32Row(8, 0.5f));
  const std::vector<uint32_t> toks = {5, 6};
  const mc::kernels::CallSpan span{0, 0, 2, 0};
  // Takes the states by value so that each case starts from its own copy, and rebuilds the views
  // so that edits to the tensors take effect.
  auto answer = [&](std::vector<mc::kernels::NgramState> st, const F32Rows& r, std::span<const uint32_t> ids, mc::kernels::CallSpan sp,
                    mc::spec::NgramPleSpec spec_used) {
    mc::kernels::GridCells reader(w.build());
    const auto before = st[0].tokens;
    // An end of 0 passes no span at all, which makes the empty call.
    auto out = mc::kernels::ngram_ple_block(fan, spec_used, t, kP, st, {&sp, sp.end > 0 ? 1u : 0u}, ids, r, reader);
    if (out.ok()) return std::string("ok");
    EXPECT_EQ(st[0].tokens, before);
    EXPECT_EQ(st[0].position, 0);
    return out.error();
  };
  auto bad = s;
  bad.heads_per = 0;
  EXPECT_EQ(answer(fresh(s, 1), rows, toks, span, bad),
            "ngram_spec: ngram 3 heads_per 0 conv_k 3 shards 3 streams 2 hidden 4 base 10");
  EXPECT_EQ(answer(fresh(s, 1), rows, std::vector<uint32_t>{5}, span, s), "ngram_rows: 1 token ids for 2 rows");
  EXPECT_EQ(answer(fresh(s, 1), F32Rows{F32Row(8), F32Row(7)}, toks, span, s),
            "ngram_shape: a stream row holds 7 floats, 8 expected");
  EXPECT_EQ(answer(fresh(s, 1), rows, toks, {0, 0, 2, 4}, s), "fwd_spans: text 0 starts at position 4, its state holds 0");
  auto odd = fresh(s, 1);
  // Seven rows of the right width are refused, whereas the seven-token run leaves six.
  odd[0].history.assign(7, F32Row(8));
  EXPECT_EQ(answer(odd, rows, toks, span, s), "ngram_state: a state of another geometry");
  EXPECT_EQ(answer(fresh(s, 1), {}, {}, {0, 0, 0, 0}, s), "ok");
  // Three int64 values are 24 bytes where four tables need 32, so the size is refused before any
  // value is compared.
  w.i64(kP + "ple_embedding.ngram_heads_offsets", {0, 11, 24});
  EXPECT_EQ(answer(fresh(s, 1), rows, toks, span, s),
            "ngram_buffer_shape: " + kP + "ple_embedding.ngram_heads_offsets holds 24 B, not 4 int64");
  // The size is right but one value differs, 25 for 24, and the message lists both versions in
  // full.
  w.i64(kP + "ple_embedding.ngram_heads_offsets", {0, 11, 25, 41});
  EXPECT_EQ(answer(fresh(s, 1), rows, toks, span, s),
            "ngram_buffers_mismatch: " + kP +
                "ple_embedding.ngram_heads_offsets is [0, 11, 25, 41], the derivation from the config gives [0, 11, 24, "
                "41]");
  // Restored first, or the mismatch above would be reported instead of the lost shard.
  w.i64(kP + "ple_embedding.ngram_heads_offsets", t.offsets);
  w.t.erase(kP + "ple_embedding.ngram_embedding.shard_1.weight");
  const std::string got = answer(fresh(s, 1), rows, std::vector<uint32_t>{30, 31}, span, s);
  // Either answer is accepted, because the result depends on whether the hashed ids fall in the
  // erased shard.
  EXPECT_TRUE(got == "ok" || got.rfind("grid_missing: ", 0) == 0) << got;
}

TEST(NgramTest, ShortTablesAndBadSizesPanicAndRandomShapesAreRefused) {
  auto s = spec();
  auto t = mc::kernels::ngram_hash_params(s);
  const std::vector<uint32_t> toks = {1, 2, 3};
  auto short_t = t;
  // Leaves three offsets for four tables.
  short_t.offsets.pop_back();
  EXPECT_THROW(mc::kernels::ngram_ids(s, short_t, toks), std::exception);
  auto zero = t;
  // A size of 0 would be a division by zero when the hash is reduced to the table.
  zero.vocab_sizes[1] = 0;
  EXPECT_THROW(mc::kernels::ngram_ids(s, zero, toks), std::exception);
  auto neg = t;
  neg.vocab_sizes[0] = -7;  // a negative size still lands in [offset, offset + 7)
  const auto neg_ids = mc::kernels::ngram_ids(s, neg, toks);
  EXPECT_GE(neg_ids[0], 0);
  EXPECT_LT(neg_ids[0], 7);
  // Random stream and state shapes: refused by text or answered, never a
  // read past a row (the sanitizer build checks that).
  Tensors w;
  layer(w, s, t);
  mc::kernels::GridCells reader(w.build());
  moe_compute_test::ThreadFan fan(3);
  std::mt19937 g(12);
  std::uniform_int_distribution<int> small(0, 9);
  for (int trial = 0; trial < 100; ++trial) {
    const uint64_t n = small(g) % 4;
    // Every fifth trial draws a row width from 0 to 9; the others use the expected 8.
    F32Rows rows(n, F32Row(trial % 5 == 0 ? small(g) : 8, 0.25f));
    std::vector<uint32_t> ids(trial % 7 == 0 ? small(g) % 4 : n);
    for (auto& x : ids) x = small(g);
    auto st = fresh(s, 2);
    // May leave 0 to 3 context tokens where the hash needs exactly 2.
    if (trial % 6 == 0) st[0].tokens.resize(small(g) % 4);
    if (trial % 4 == 0) st[1].history.assign(small(g), F32Row(small(g) % 2 ? 8 : 3));
    // Text trial % 3 repeats text 1 or names text 2 of two states in two trials out of three, and
    // every ninth trial claims position 1 for a state at 0. With n below 2 the first span is
    // empty.
    const mc::kernels::CallSpan spans[] = {{uint64_t(trial % 3), 0, n / 2, 0}, {1, n / 2, n, uint32_t(trial % 9 == 0)}};
    auto out = mc::kernels::ngram_ple_block(fan, s, t, kP, st, spans, ids, rows, reader);
    if (out.ok()) {
      EXPECT_EQ(out.value().size(), n);
    }
  }
}
