// The f32-widen GEMM beside OpenBLAS, in one run.
//
// Decode: one f32 row times a 4096 x 4096 weight (GEMV); prefill: 64 rows
// times the same weight (GEMM). Ours multiplies the bf16 weight on the
// engine's worker pool at its full width with one sequential fused dot
// product per output; OpenBLAS multiplies the same values widened to f32
// (cblas_sgemv / cblas_sgemm) on as many threads. Rounds alternate the sides.
// Every round checks ours against OpenBLAS within a tolerance that the two
// summation orders allow.
//
// The last lines are the ratios of our rate to OpenBLAS's (goals: GEMV at
// least 0.80, 64-row GEMM at least 0.40).
//
// Token: the decode products of one token of a qwen3-shaped model of about
// 0.6 B parameters (per layer q of 2048 x 1024, k and v of 1024 x 1024 as
// one fused batch, o of 1024 x 2048, gate and up of 3072 x 1024 fused, down
// of 1024 x 3072; then the tied head of 151,936 x 1024; GEMM_TOKEN_LAYERS
// layers, default 28, about 1.2 GB of bf16 weights in one grid), one row
// each, one batch per product or fused pair as a decode step hands them
// over, in weight bytes per second: through the
// engine pool's C entry (as moventa calls it), through plain unpinned
// threads as many as the pool's workers (bench/forward/plain_fan.hpp), and
// a read sweep of the same bytes on as many threads. The head's answers of
// the two fans are checked bit for bit; each fan's side counts the
// process's sleeps per token (voluntary context switches). Goals: the pool at least 0.95 of
// plain threads and at least 0.70 of the sweep. Beside them, without a goal,
// the products on one thread against a sweep on one thread.
//
// Layers: the same layers' products without the head, whole, beside rank 0
// of two over them stored cut (q, k, v, gate and up in 128-row groups, o and
// down in 128-column groups, each group its own tensor, through the calls a
// cut session makes), per product and in all, on the pool and on one thread,
// in weight bytes per second. Goal: the cut products in all at least 0.95 of
// the whole ones per byte; the per-product and one-thread lines say which
// product falls short and whether the pool or the kernel is the cause. Each
// cut case checks the last layer's answers bit for bit: the row-cut
// products' against the first half of the whole products' rows, the
// column-cut o's and down's against their groups' dot products summed in
// group order, each product and both sums computed one value at a time
// from the whole weights.
//
// Layers timed (BM_LayersTimed, no goal): every product of the same layers,
// whole and cut, through the pool with each batch timed from the caller and
// each job from its claimer, per batch in microseconds: its wall time, the
// lead (the call to the first job's start), the idle end (the first
// claimer out of work to the last job's end), the join (the last job's end
// to the call's return), the busy share (the jobs' time over the claimers'
// time), and per product its wall time, idle end, spread (the busiest
// claimer's CPU time over an even share of the pool's width; 1 is even)
// and its jobs' own time per KiB of its weights.
// They say whether a cut batch loses its pace per byte inside its jobs or
// around them. bench/forward/layers_ab.sh alternates two builds on the
// layers case.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <immintrin.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/forward/plain_fan.hpp"
#include "bench/forward/pool_fan.hpp"
#include "bench/common/harness.hpp"
#include "moe_compute/src/kernels/fuse.hpp"
#include "moe_compute/src/kernels/gemm.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"
#include "orvane_engine/src/runtime/pool_entry.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace {

namespace runtime = orvane_engine::runtime;
namespace mc = moe_compute;

constexpr uint64_t kN = 4096, kK = 4096;

using bench::PoolFan;

PoolFan& pool_fan() {
  static PoolFan* f = [] {
    runtime::worker_pool_start();
    openblas_set_num_threads(static_cast<int>(runtime::pool_size_once().width));
    return new PoolFan;
  }();
  return *f;
}

struct Data {
  std::vector<uint16_t> w16;
  std::vector<float> w32;
  std::vector<float> x;  // 64 rows
  Data() : w16(kN * kK), w32(kN * kK), x(64 * kK) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1, 1);
    for (size_t i = 0; i < w16.size(); ++i) {
      const float f = d(rng);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      w16[i] = static_cast<uint16_t>(b >> 16);
      b = static_cast<uint32_t>(w16[i]) << 16;
      std::memcpy(&w32[i], &b, 4);
    }
    for (auto& v : x) v = d(rng);
  }
  mc::kernels::ActRows rows(uint64_t m) const {
    mc::kernels::ActRows r;
    for (uint64_t i = 0; i < m; ++i) r.emplace_back(x.data() + i * kK, kK);
    return r;
  }
};

const Data& data() {
  static const Data d;
  return d;
}

std::vector<float> blas(uint64_t m) {
  const Data& d = data();
  std::vector<float> y(m * kN);
  if (m == 1) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kN, kK, 1.0f, d.w32.data(), kK, d.x.data(), 1, 0.0f, y.data(), 1);
  } else {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), kN, kK, 1.0f, d.x.data(), kK,
                d.w32.data(), kK, 0.0f, y.data(), kN);
  }
  return y;
}

bool close(const mc::kernels::F32Rows& ours, const std::vector<float>& peer, uint64_t m) {
  if (ours.size() != m) return false;
  for (uint64_t r = 0; r < m; ++r) {
    if (ours[r].size() != kN) return false;
    for (uint64_t c = 0; c < kN; ++c) {
      if (!(std::fabs(ours[r][c] - peer[r * kN + c]) <= 1e-3f * (1.0f + std::fabs(peer[r * kN + c])))) return false;
    }
  }
  return true;
}

void BM_Ours(benchmark::State& state) {
  const uint64_t m = static_cast<uint64_t>(state.range(0));
  PoolFan& fan = pool_fan();
  const Data& d = data();
  const mc::kernels::GemmOperand op(std::in_place_type<mc::kernels::FlatOperand>,
                           mc::kernels::FlatOperand{{reinterpret_cast<const uint8_t*>(d.w16.data()), d.w16.size() * 2}});
  const mc::kernels::ActRows rows = d.rows(m);
  mc::kernels::F32Rows out;
  for (auto _ : state) {
    auto r = mc::kernels::grid_gemm(fan, op, kN, kK, rows, fan.width(1));
    out = std::move(r).value();
    benchmark::DoNotOptimize(out.data());
  }
  if (!close(out, blas(m), m)) state.SkipWithError("ours differs from OpenBLAS beyond the order tolerance");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m * kN * kK));
}

void BM_OpenBlas(benchmark::State& state) {
  const uint64_t m = static_cast<uint64_t>(state.range(0));
  pool_fan();
  std::vector<float> y;
  for (auto _ : state) {
    y = blas(m);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m * kN * kK));
}

// ---- One token's decode products.

struct TokenTensor {
  const char* tail;
  uint64_t n, k;
};
constexpr TokenTensor kLayerTensors[] = {{"q", 2048, 1024}, {"k", 1024, 1024},    {"v", 1024, 1024},
                                         {"o", 1024, 2048}, {"gate", 3072, 1024}, {"up", 3072, 1024},
                                         {"down", 1024, 3072}};
constexpr TokenTensor kHead = {"head", 151936, 1024};

// The weights as the named tensors of one grid, read as a decode step reads
// them: q, k and v fused into one batch, o alone, gate and up fused, down
// alone, then the head.
struct TokenModel {
  uint64_t layers = 0;
  std::vector<std::string> names;
  std::vector<uint16_t*> weights;
  std::vector<mc::kernels::GridView> views;
  std::unique_ptr<mc::kernels::GridCells> reader;
  uint64_t bytes = 0;
  std::vector<float> x;
  TokenModel() : x(kHead.n, 0.0f) {
    layers = std::stoull(bench::env_or("GEMM_TOKEN_LAYERS", "28"));
    std::vector<TokenTensor> all;
    for (uint64_t l = 0; l < layers; ++l) {
      for (const TokenTensor& t : kLayerTensors) {
        names.push_back(name(l, t.tail));
        all.push_back(t);
      }
    }
    names.push_back(kHead.tail);
    all.push_back(kHead);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < all.size(); ++i) {
      const TokenTensor& t = all[i];
      auto* w = static_cast<uint16_t*>(std::aligned_alloc(4096, (t.n * t.k * 2 + 4095) / 4096 * 4096));
      for (uint64_t j = 0; j < t.n * t.k; ++j) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Exponents near one, signs mixed: no value overflows a sum.
        w[j] = static_cast<uint16_t>(0x3c00u | (state & 0x80ffu));
      }
      weights.push_back(w);
      bytes += t.n * t.k * 2;
      mc::kernels::GridView v;
      v.name = names[i];
      v.bytes = {reinterpret_cast<const uint8_t*>(w), t.n * t.k * 2};
      v.row_bytes = 2 * t.k;
      v.stride = v.row_bytes;
      v.rows = t.n;
      views.push_back(std::move(v));
    }
    views = mc::kernels::grid_views_check(std::move(views)).value();
    reader = std::make_unique<mc::kernels::GridCells>(views);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-1, 1);
    for (auto& v : x) v = d(rng);
  }
  static std::string name(uint64_t layer, const char* tail) {
    return "l" + std::to_string(1000 + layer) + "." + tail;
  }
};

const TokenModel& token_model() {
  static const TokenModel m;
  return m;
}

mc::kernels::F32Rows check_ok(base::Result<mc::kernels::F32Rows> r) {
  if (!r.ok()) mc::kernels::panic("token: " + r.error());
  return std::move(r).value();
}

// The answers of one layer's products, in kLayerTensors' order (q, k, v,
// o, gate, up, down); a product that did not run has none.
using LayerAnswers = std::array<mc::kernels::F32Rows, std::size(kLayerTensors)>;

// The layers' products of a token, one batch after the other, whole
// tensors; `only` picks one product (0 q/k/v, 1 o, 2 gate/up, 3 down), -1
// every one. The answers of the last layer.
LayerAnswers token_layers(mc::kernels::fan::Fan& fan, int only) {
  const TokenModel& m = token_model();
  const uint64_t parts = fan.width(0);
  const mc::kernels::ActRows x1k = {std::span<const float>(m.x.data(), 1024)};
  const mc::kernels::ActRows x2k = {std::span<const float>(m.x.data(), 2048)};
  const mc::kernels::ActRows x3k = {std::span<const float>(m.x.data(), 3072)};
  LayerAnswers last;
  for (uint64_t l = 0; l < m.layers; ++l) {
    const auto n = [l](const char* tail) { return TokenModel::name(l, tail); };
    if (only < 0 || only == 0) {
      auto qkv = mc::kernels::gemm_many(
          fan, *m.reader, {{n("q"), x1k, 2048, 1024, 0, 2048}, {n("k"), x1k, 1024, 1024, 0, 1024},
                           {n("v"), x1k, 1024, 1024, 0, 1024}}, parts);
      if (!qkv.ok()) mc::kernels::panic("token: " + qkv.error());
      benchmark::DoNotOptimize(qkv.value().data());
      for (int t = 0; t < 3; ++t) last[t] = std::move(qkv.value()[t]);
    }
    if (only < 0 || only == 1) {
      last[3] = check_ok(mc::kernels::tensor_gemm(fan, *m.reader, n("o"), 1024, 2048, x2k, parts));
      benchmark::DoNotOptimize(last[3].data());
    }
    if (only < 0 || only == 2) {
      auto gu = mc::kernels::gemm_many(
          fan, *m.reader, {{n("gate"), x1k, 3072, 1024, 0, 3072}, {n("up"), x1k, 3072, 1024, 0, 3072}}, parts);
      if (!gu.ok()) mc::kernels::panic("token: " + gu.error());
      benchmark::DoNotOptimize(gu.value().data());
      for (int t = 0; t < 2; ++t) last[4 + t] = std::move(gu.value()[t]);
    }
    if (only < 0 || only == 3) {
      last[6] = check_ok(mc::kernels::tensor_gemm(fan, *m.reader, n("down"), 1024, 3072, x3k, parts));
      benchmark::DoNotOptimize(last[6].data());
    }
  }
  return last;
}

// Every product of a token, one batch after the other; the head's answer.
mc::kernels::fan::F32Row token(mc::kernels::fan::Fan& fan) {
  const TokenModel& m = token_model();
  const uint64_t parts = fan.width(0);
  const mc::kernels::ActRows x1k = {std::span<const float>(m.x.data(), 1024)};
  token_layers(fan, -1);
  return check_ok(mc::kernels::tensor_gemm(fan, *m.reader, kHead.tail, kHead.n, kHead.k, x1k, parts))[0];
}

// Rank 0 of two over the same layers stored cut, as a cut store hands them
// to a rank: q, k, v, gate and up as 128-row groups (slices of the whole
// tensors), o and down as 128-column groups, each its own contiguous tensor.
// Half the layers' bytes.
struct CutModel {
  std::vector<std::string> names;
  std::vector<std::vector<uint16_t>> copies;
  std::vector<mc::kernels::GridView> views;
  std::unique_ptr<mc::kernels::GridCells> reader;
  uint64_t bytes = 0;
  CutModel() {
    const TokenModel& m = token_model();
    struct Cut {
      const char* tail;
      uint64_t groups;  // rank 0's share
      bool columns;
    };
    constexpr Cut kCuts[] = {{"q", 8, false},    {"k", 4, false},  {"v", 4, false},    {"o", 8, true},
                             {"gate", 12, false}, {"up", 12, false}, {"down", 12, true}};
    for (uint64_t l = 0; l < m.layers; ++l) {
      for (size_t t = 0; t < std::size(kCuts); ++t) {
        const TokenTensor& whole = kLayerTensors[t];
        const uint16_t* w = m.weights[l * std::size(kLayerTensors) + t];
        for (uint64_t g = 0; g < kCuts[t].groups; ++g) {
          names.push_back(mc::kernels::group_name(TokenModel::name(l, kCuts[t].tail), g));
          mc::kernels::GridView v;
          if (kCuts[t].columns) {
            std::vector<uint16_t> c(whole.n * 128);
            for (uint64_t r = 0; r < whole.n; ++r) std::memcpy(&c[r * 128], w + r * whole.k + g * 128, 256);
            copies.push_back(std::move(c));
            v.bytes = {reinterpret_cast<const uint8_t*>(copies.back().data()), whole.n * 256};
            v.rows = whole.n;
            v.row_bytes = 256;
          } else {
            v.bytes = {reinterpret_cast<const uint8_t*>(w + g * 128 * whole.k), 128 * whole.k * 2};
            v.rows = 128;
            v.row_bytes = 2 * whole.k;
          }
          v.stride = v.row_bytes;
          bytes += v.bytes.size();
          views.push_back(std::move(v));
        }
      }
    }
    for (size_t i = 0; i < views.size(); ++i) views[i].name = names[i];
    views = mc::kernels::grid_views_check(std::move(views)).value();
    reader = std::make_unique<mc::kernels::GridCells>(views);
  }
};

const CutModel& cut_model() {
  static const CutModel m;
  return m;
}

// Rank 0's layer products over the cut store, through the calls a cut
// session makes; `only` as in token_layers. The answers of the last layer.
LayerAnswers cut_layers(mc::kernels::fan::Fan& fan, int only) {
  const TokenModel& m = token_model();
  const CutModel& c = cut_model();
  const uint64_t parts = fan.width(0);
  const mc::kernels::ActRows x1k = {std::span<const float>(m.x.data(), 1024)};
  const mc::kernels::ActRows x1536 = {std::span<const float>(m.x.data(), 1536)};
  LayerAnswers last;
  for (uint64_t l = 0; l < m.layers; ++l) {
    const auto n = [l](const char* tail) { return TokenModel::name(l, tail); };
    if (only < 0 || only == 0) {
      using GP = mc::kernels::GroupPart;
      auto qkv = mc::kernels::gemm_mats(fan, true, *c.reader,
                                        {{n("q"), x1k, 1024, 1024, GP{128, 16, 0, 8, 0}},
                                         {n("k"), x1k, 512, 1024, GP{128, 8, 0, 4, 0}},
                                         {n("v"), x1k, 512, 1024, GP{128, 8, 0, 4, 0}}},
                                        parts);
      if (!qkv.ok()) mc::kernels::panic("cut token: " + qkv.error());
      for (int t = 0; t < 3; ++t) last[t] = std::move(qkv.value()[t]);
    }
    if (only < 0 || only == 1) {
      last[3] = check_ok(mc::kernels::gemm_group_sum(fan, true, *c.reader, n("o"),
                                                     mc::kernels::GroupDesc{128, 16, 0, 8}, 1024, x1k, parts));
    }
    if (only < 0 || only == 2) {
      auto gu = mc::kernels::gemm_owned_blocks_many(
          fan, *c.reader, {{n("gate"), 0, 2, true}, {n("up"), 0, 2, true}}, 3072, 1024, x1k, parts);
      if (!gu.ok()) mc::kernels::panic("cut token: " + gu.error());
      for (int t = 0; t < 2; ++t) last[4 + t] = std::move(gu.value()[t]);
    }
    if (only < 0 || only == 3) {
      last[6] = check_ok(mc::kernels::gemm_group_sum(fan, true, *c.reader, n("down"),
                                                     mc::kernels::GroupDesc{128, 24, 0, 12}, 1024, x1536, parts));
    }
  }
  return last;
}

// Output n of the last layer's tensor t on the token's activation row, one
// value at a time: the fused dot product of inputs [0, k) in index order,
// or with `groups` set, the dot products of 128-input groups 0 .. groups - 1
// (each in index order from zero) summed in group order.
float reference_value(int t, uint64_t n, uint64_t k, uint64_t groups) {
  const TokenModel& m = token_model();
  const TokenTensor& whole = kLayerTensors[t];
  const uint16_t* w = m.weights[(m.layers - 1) * std::size(kLayerTensors) + t] + n * whole.k;
  const auto dot = [&](uint64_t a, uint64_t b) {
    float acc = 0.0f;
    for (uint64_t i = a; i < b; ++i) {
      acc = std::fma(std::bit_cast<float>(static_cast<uint32_t>(w[i]) << 16), m.x[i], acc);
    }
    return acc;
  };
  if (groups == 0) return dot(0, k);
  float sum = dot(0, 128);
  for (uint64_t g = 1; g < groups; ++g) sum += dot(g * 128, g * 128 + 128);
  return sum;
}

// What differs between rank 0's cut answers and the whole ones (see the
// Layers note at the top), or nothing. Checks the products that ran.
std::string cut_answers_wrong(const LayerAnswers& whole, const LayerAnswers& cut) {
  for (size_t t = 0; t < std::size(kLayerTensors); ++t) {
    if (cut[t].empty() && whole[t].empty()) continue;
    const TokenTensor& tt = kLayerTensors[t];
    const bool columns = tt.n == 1024 && tt.k > 1024;  // o and down
    const uint64_t n = columns ? tt.n : tt.n / 2;
    const std::string what = std::string("cut ") + tt.tail + ": ";
    if (cut[t].size() != 1 || cut[t][0].size() != n || whole[t].size() != 1 || whole[t][0].size() != tt.n) {
      return what + "an answer of the wrong shape";
    }
    for (uint64_t i = 0; i < n; ++i) {
      const float want = columns ? reference_value(static_cast<int>(t), i, 0, tt.k / 128 / 2) : whole[t][0][i];
      if (std::bit_cast<uint32_t>(cut[t][0][i]) != std::bit_cast<uint32_t>(want)) {
        return what + "output " + std::to_string(i) + " is " + std::to_string(cut[t][0][i]) + ", not " +
               std::to_string(want);
      }
      if (std::bit_cast<uint32_t>(whole[t][0][i]) !=
          std::bit_cast<uint32_t>(reference_value(static_cast<int>(t), i, tt.k, 0))) {
        return std::string("whole ") + tt.tail + ": output " + std::to_string(i) + " differs from its dot product";
      }
    }
  }
  return {};
}

// Weight bytes of product `only` (-1: all) over the layers, whole or cut.
uint64_t layer_bytes(int only, bool cut) {
  const TokenModel& m = token_model();
  uint64_t per_layer = 0;
  const int firsts[] = {0, 3, 4, 6, 7};
  for (int p = 0; p < 4; ++p) {
    if (only >= 0 && p != only) continue;
    for (int t = firsts[p]; t < firsts[p + 1]; ++t) per_layer += kLayerTensors[t].n * kLayerTensors[t].k * 2;
  }
  return m.layers * (cut ? per_layer / 2 : per_layer);
}

mc::kernels::fan::Fan& engine_fan() {
  static mc::kernels::fan::Fan* f = [] {
    mc::kernels::engine_pool_set(mc::kernels::EnginePool{&engine_pool_run_c, &engine_pool_query_c});
    mc::kernels::install_engine_pool_fan();
    return &mc::kernels::fan::installed();
  }();
  return *f;
}

bench::PlainFan& plain_fan() {
  static bench::PlainFan* f = new bench::PlainFan(runtime::pool_size_once().width);
  return *f;
}

const mc::kernels::fan::F32Row& plain_head() {
  static const mc::kernels::fan::F32Row h = token(plain_fan());
  return h;
}

// The process's voluntary context switches so far, every thread's: each is
// a thread that went to sleep (a worker out of work, a caller waiting for its
// batch), and most cost a wake later. Per token they count the sleeps and
// wakes a fan pays, a figure the machine's load hardly moves.
uint64_t sleeps_so_far() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_nvcsw);
}

void count_sleeps(benchmark::State& state, uint64_t before) {
  state.counters["sleeps_per_token"] =
      static_cast<double>(sleeps_so_far() - before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

void BM_TokenPool(benchmark::State& state) {
  mc::kernels::fan::Fan& fan = engine_fan();
  const TokenModel& m = token_model();
  mc::kernels::fan::F32Row head;
  (void)token(fan);
  const uint64_t before = sleeps_so_far();
  for (auto _ : state) head = token(fan);
  count_sleeps(state, before);
  if (std::memcmp(head.data(), plain_head().data(), head.size() * 4) != 0) {
    state.SkipWithError("the pool's head answer differs from the plain threads' in its bits");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}

void BM_TokenPlain(benchmark::State& state) {
  bench::PlainFan& fan = plain_fan();
  const TokenModel& m = token_model();
  (void)plain_head();
  const uint64_t before = sleeps_so_far();
  for (auto _ : state) {
    const mc::kernels::fan::F32Row head = token(fan);
    benchmark::DoNotOptimize(head.data());
  }
  count_sleeps(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}

// One thread alone, the caller: the kernel's own pace, against the sweep's
// one thread, says whether a core keeps up with its share of the memory.
void BM_TokenOneThread(benchmark::State& state) {
  static bench::PlainFan* fan = new bench::PlainFan(1);
  const TokenModel& m = token_model();
  for (auto _ : state) {
    const mc::kernels::fan::F32Row head = token(*fan);
    benchmark::DoNotOptimize(head.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}

// The layers' products, whole (range 0) against rank 0's share of them cut
// (range 1), per product kind (the second range: -1 all, 0 q/k/v, 1 o,
// 2 gate/up, 3 down), in weight bytes per second on the engine pool (third
// range 0) or one thread (1).
// A cut run's last answers against the whole layers' and the one-value
// references: the run is an error when they differ.
void check_cut_answers(benchmark::State& state, mc::kernels::fan::Fan& fan, int only, const LayerAnswers& last) {
  if (const std::string wrong = cut_answers_wrong(token_layers(fan, only), last); !wrong.empty()) {
    state.SkipWithError(wrong.c_str());
  }
}

void BM_Layers(benchmark::State& state) {
  static bench::PlainFan* one = new bench::PlainFan(1);
  mc::kernels::fan::Fan& fan = state.range(2) == 0 ? engine_fan() : *one;
  const bool cut = state.range(0) != 0;
  const int only = static_cast<int>(state.range(1));
  LayerAnswers last = cut ? cut_layers(fan, only) : token_layers(fan, only);
  for (auto _ : state) {
    last = cut ? cut_layers(fan, only) : token_layers(fan, only);
    benchmark::DoNotOptimize(last.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * layer_bytes(only, cut)));
  if (cut) check_cut_answers(state, fan, only, last);
}

// The engine's Fan with every batch timed from the caller and every job
// from the thread that ran it: where a batch's time goes beside its jobs.
// Per batch: lead, from the call to the first job's start (the wake);
// idle end, from the first claimer's last job's end to the last job's end
// (claimers out of work while one still runs); join, from the last job's
// end to the call's return; busy, the jobs' time over the claimers' time
// (claimers that ran a job, times the batch's wall).
struct TimedFan final : mc::kernels::fan::Fan {
  using Clock = std::chrono::steady_clock;
  struct Totals {
    double batches = 0, wall_ns = 0, lead_ns = 0, idle_end_ns = 0, join_ns = 0, busy = 0;
    // By the batch's place in its layer (q/k/v, o, gate/up, down: four a layer).
    std::array<double, 4> kind_wall_ns{}, kind_idle_end_ns{}, kind_spread{}, kind_job_ns{};
  } totals;
  static int64_t now() { return Clock::now().time_since_epoch().count(); }
  // The calling thread's CPU time: what a job cost its claimer, without the
  // time other processes held that CPU.
  static int64_t cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  void run(std::vector<mc::kernels::fan::Job> jobs) override {
    struct Mark {
      int64_t start = 0, end = 0, cpu = 0;
      std::thread::id who;
    };
    std::vector<Mark> marks(jobs.size());
    std::vector<mc::kernels::fan::Job> timed;
    timed.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      timed.emplace_back([job = &jobs[i], mark = &marks[i]] {
        mark->who = std::this_thread::get_id();
        mark->start = now();
        const int64_t c0 = cpu_now();
        (*job)();
        mark->cpu = cpu_now() - c0;
        mark->end = now();
      });
    }
    const int64_t t0 = now();
    engine_fan().run(std::move(timed));
    const int64_t t1 = now();
    if (marks.empty()) return;
    int64_t first = INT64_MAX, last = 0;
    double job_ns = 0;
    // Per claimer: its last job's end and its jobs' CPU time.
    struct Claimer {
      std::thread::id who;
      int64_t end, cpu;
    };
    std::vector<Claimer> ends;
    double cpu_ns = 0;
    for (const Mark& m : marks) {
      first = std::min(first, m.start);
      last = std::max(last, m.end);
      job_ns += static_cast<double>(m.end - m.start);
      cpu_ns += static_cast<double>(m.cpu);
      auto it = std::find_if(ends.begin(), ends.end(), [&](const Claimer& e) { return e.who == m.who; });
      if (it == ends.end()) {
        ends.push_back({m.who, m.end, m.cpu});
      } else {
        it->end = std::max(it->end, m.end);
        it->cpu += m.cpu;
      }
    }
    int64_t most_cpu = 0;
    for (const Claimer& e : ends) most_cpu = std::max(most_cpu, e.cpu);
    int64_t first_done = INT64_MAX;
    for (const Claimer& e : ends) first_done = std::min(first_done, e.end);
    const size_t kind = static_cast<size_t>(totals.batches) % 4;
    totals.kind_wall_ns[kind] += static_cast<double>(t1 - t0);
    totals.kind_idle_end_ns[kind] += static_cast<double>(last - first_done);
    totals.kind_job_ns[kind] += job_ns;
    // The busiest claimer's CPU time over an even share of the pool's width.
    totals.kind_spread[kind] += static_cast<double>(most_cpu) * static_cast<double>(width(0)) / std::max(cpu_ns, 1.0);
    totals.batches += 1;
    totals.wall_ns += static_cast<double>(t1 - t0);
    totals.lead_ns += static_cast<double>(first - t0);
    totals.idle_end_ns += static_cast<double>(last - first_done);
    totals.join_ns += static_cast<double>(t1 - last);
    totals.busy += job_ns / (static_cast<double>(ends.size()) * static_cast<double>(std::max<int64_t>(t1 - t0, 1)));
  }
  uint64_t workers() override { return engine_fan().workers(); }
  uint64_t width(uint8_t hint) override { return engine_fan().width(hint); }
};

// The layers' products, whole (range 0) or cut (1), every product, on the
// engine pool through TimedFan: per batch, in microseconds, its wall time,
// lead, idle end and join, and its busy share (see TimedFan).
void BM_LayersTimed(benchmark::State& state) {
  static TimedFan* fan = new TimedFan;
  const bool cut = state.range(0) != 0;
  LayerAnswers last = cut ? cut_layers(*fan, -1) : token_layers(*fan, -1);
  fan->totals = {};
  for (auto _ : state) {
    last = cut ? cut_layers(*fan, -1) : token_layers(*fan, -1);
    benchmark::DoNotOptimize(last.data());
  }
  // The totals are taken before the check, whose whole layers run through
  // the same fan.
  const TimedFan::Totals t = fan->totals;
  if (cut) check_cut_answers(state, *fan, -1, last);
  const double b = std::max(t.batches, 1.0);
  state.counters["batch_us"] = t.wall_ns / b / 1e3;
  state.counters["lead_us"] = t.lead_ns / b / 1e3;
  state.counters["idle_end_us"] = t.idle_end_ns / b / 1e3;
  state.counters["join_us"] = t.join_ns / b / 1e3;
  state.counters["busy"] = t.busy / b;
  const char* kinds[] = {"qkv", "o", "gu", "down"};
  for (size_t k = 0; k < 4; ++k) {
    state.counters[std::string(kinds[k]) + "_us"] = t.kind_wall_ns[k] / (b / 4) / 1e3;
    state.counters[std::string(kinds[k]) + "_idle_end_us"] = t.kind_idle_end_ns[k] / (b / 4) / 1e3;
    state.counters[std::string(kinds[k]) + "_spread"] = t.kind_spread[k] / (b / 4);
    // The jobs' own time per KiB of the product's weights, summed over its
    // claimers: the pace inside the jobs, apart from the batch around them.
    const double kib_a_batch =
        static_cast<double>(layer_bytes(static_cast<int>(k), cut)) / static_cast<double>(token_model().layers) / 1024;
    state.counters[std::string(kinds[k]) + "_job_ns_kib"] = t.kind_job_ns[k] / std::max(kib_a_batch * (b / 4), 1.0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * layer_bytes(-1, cut)));
}

// A Fan of the pool's width that runs every job on the caller, in order:
// the layers' calls through it split into their jobs' work and the caller's
// own (building the entries, the bands and the jobs, joining the answers),
// which no worker can share. bench/forward/layers_serial_callgrind.sh counts
// both with callgrind, a figure the machine's load does not move.
struct SerialFan final : mc::kernels::fan::Fan {
  __attribute__((noinline)) static void serial_jobs_run(std::vector<mc::kernels::fan::Job>& jobs) {
    for (auto& j : jobs) j();
  }
  void run(std::vector<mc::kernels::fan::Job> jobs) override { serial_jobs_run(jobs); }
  uint64_t workers() override { return runtime::pool_size_once().width; }
  uint64_t width(uint8_t) override { return runtime::pool_size_once().width; }
};

// The layers, whole (range 0) or cut (1), through SerialFan after the
// weights are made: a first pass, then one timed.
void BM_LayersSerial(benchmark::State& state) {
  static SerialFan* f = new SerialFan;
  (void)runtime::pool_size_once();  // the machine read once, not in the calls counted
  (void)token_model();
  (void)cut_model();
  const bool cut = state.range(0) != 0;
  LayerAnswers last = cut ? cut_layers(*f, -1) : token_layers(*f, -1);
  for (auto _ : state) {
    last = cut ? cut_layers(*f, -1) : token_layers(*f, -1);
    benchmark::DoNotOptimize(last.data());
  }
}

__attribute__((target("avx2"))) uint64_t sweep_words(const uint16_t* p, uint64_t count) {
  __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
  uint64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 16)));
  }
  alignas(32) uint64_t w[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(w), _mm256_add_epi64(a, b));
  return w[0] + w[1] + w[2] + w[3];
}

// The same weights read once by as many threads, each a share of every
// matrix.
void BM_TokenSweep(benchmark::State& state) {
  const TokenModel& m = token_model();
  const uint64_t t = state.range(0) == 0 ? runtime::pool_size_once().width : static_cast<uint64_t>(state.range(0));
  std::vector<uint64_t> sums(t);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (uint64_t i = 0; i < t; ++i) {
      threads.emplace_back([&, i] {
        uint64_t s = 0;
        for (size_t j = 0; j < m.views.size(); ++j) {
          const uint64_t words = m.views[j].bytes.size() / 2, share = words / t / 32 * 32;
          s += sweep_words(reinterpret_cast<const uint16_t*>(m.views[j].bytes.data()) + i * share, share);
        }
        sums[i] = s;
      });
    }
    for (auto& th : threads) th.join();
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}

BENCHMARK(BM_Ours)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_TokenPool)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TokenPlain)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TokenSweep)->Arg(0)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TokenOneThread)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_TokenSweep)->Arg(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Layers)
    ->ArgsProduct({{0, 1}, {-1, 0, 1, 2, 3}, {0, 1}})
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(BM_LayersTimed)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_OpenBlas)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_LayersSerial)->Arg(0)->Arg(1)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const std::string ips = "items_per_second";
  return bench::run_rounds(argc, argv, 5,
                           {
                               {"GEMV 1 x 4096 x 4096 bf16 / OpenBLAS f32", "BM_Ours/1", "BM_OpenBlas/1", ips, 0.80},
                               {"GEMM 64 x 4096 x 4096 bf16 / OpenBLAS f32", "BM_Ours/64", "BM_OpenBlas/64", ips, 0.40},
                               {"token products, engine pool / plain threads", "BM_TokenPool", "BM_TokenPlain",
                                "bytes_per_second", 0.95},
                               {"token products, engine pool / read sweep", "BM_TokenPool", "BM_TokenSweep/0",
                                "bytes_per_second", 0.70},
                               {"token products, one thread / read sweep on one thread", "BM_TokenOneThread",
                                "BM_TokenSweep/1", "bytes_per_second", 0},
                               {"cut layers / whole layers per byte, q/k/v", "BM_Layers/1/0/0", "BM_Layers/0/0/0",
                                "bytes_per_second", 0},
                               {"cut layers / whole layers per byte, o", "BM_Layers/1/1/0", "BM_Layers/0/1/0",
                                "bytes_per_second", 0},
                               {"cut layers / whole layers per byte, gate/up", "BM_Layers/1/2/0", "BM_Layers/0/2/0",
                                "bytes_per_second", 0},
                               {"cut layers / whole layers per byte, down", "BM_Layers/1/3/0", "BM_Layers/0/3/0",
                                "bytes_per_second", 0},
                               {"cut layers / whole layers per byte, every product", "BM_Layers/1/-1/0",
                                "BM_Layers/0/-1/0", "bytes_per_second", 0.95},
                           },
                           [](const bench::RoundsReporter&) {
                             std::printf("%s (not a quiet machine when above 1); engine pool width %llu\n",
                                         bench::load_average().c_str(),
                                         static_cast<unsigned long long>(runtime::pool_size_once().width));
                           });
}
