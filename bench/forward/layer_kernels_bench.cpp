// attention_batched and delta_rule_run on the engine pool's full width. The
// attention cases print their shapes so that layer_kernels_bench.sh can time
// PyTorch's scaled_dot_product_attention on the same ones; the delta case
// runs a plain loop of the same recurrence beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "moe_compute/src/kernels/attention.hpp"
#include "moe_compute/src/kernels/mix_delta.hpp"
#include "orvane_engine/src/runtime/pool_entry.hpp"

namespace {

namespace mc = moe_compute;
using mc::kernels::fan::F32Row;
using mc::kernels::fan::F32Rows;

// Four query heads share one key/value head (32 / 8), so a query row has 4096 floats and a cache
// row 1024.
constexpr uint64_t kHeads = 32, kGroups = 8, kHd = 128;

// The engine pool's entry points are set before the fan over them is installed; each case that
// needs the fan gets it here.
mc::kernels::fan::Fan& the_fan() {
  mc::kernels::engine_pool_set(mc::kernels::EnginePool{&engine_pool_run_c, &engine_pool_query_c});
  mc::kernels::install_engine_pool_fan();
  return mc::kernels::fan::installed();
}

// A fixed seed gives the same values on each call, so the delta case and its plain loop work on
// equal inputs.
std::vector<float> rnd(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

// One text: `rows` query rows at the end of a causal cache of `cached` + rows.
void attention(benchmark::State& state, uint64_t cached, uint64_t rows) {
  mc::kernels::fan::Fan& fan = the_fan();
  const uint64_t width = kGroups * kHd, positions = cached + rows;
  const std::vector<float> k = rnd(positions * width, 1), v = rnd(positions * width, 2);
  F32Rows q;
  // Seeds from 3 upward keep the query rows distinct from the caches, which use 1 and 2.
  for (uint64_t r = 0; r < rows; ++r) q.push_back(rnd(kHeads * kHd, 3 + r));
  mc::kernels::AttnText t;
  t.queries = q;
  t.k_cache = {{}, k, width, 0};
  t.v_cache = {{}, v, width, 0};
  t.lo = 0;
  t.hi = positions;
  // Query row r sits at position cached + r. In decode_1024 that is 1023, the last of 1024
  // positions; in prefill_512 row 0 sees itself alone.
  t.p0 = cached;
  const std::vector<mc::kernels::AttnText> texts = {t};
  F32Rows out(rows, F32Row(kHeads * kHd, 0.0f));
  const float scale = 1.0f / std::sqrt(float(kHd));
  for (auto _ : state) {
    // Cleared inside the loop so that each pass starts from zeros, as the first one does.
    for (auto& o : out) std::fill(o.begin(), o.end(), 0.0f);
    mc::kernels::attention_batched(fan, texts, rows, out, kHeads, kHd, scale, kGroups, {true, std::nullopt});
    benchmark::DoNotOptimize(out[0][0]);
  }
  // What was timed, against softmax attention written out in doubles for a
  // few rows and heads (row r sees positions 0 .. cached + r).
  for (const uint64_t r : {uint64_t{0}, rows / 2, rows - 1}) {
    // Heads 0, 17 and 31, which fall in groups 0, 4 and 7.
    for (const uint64_t h : {uint64_t{0}, kHeads / 2 + 1, kHeads - 1}) {
      const uint64_t g = h / (kHeads / kGroups), seen = cached + r + 1;
      std::vector<double> w(seen);
      double top = -INFINITY, sum = 0;
      for (uint64_t p = 0; p < seen; ++p) {
        double d = 0;
        for (uint64_t i = 0; i < kHd; ++i) d += double(q[r][h * kHd + i]) * k[p * width + g * kHd + i];
        w[p] = d * scale;
        top = std::max(top, w[p]);
      }
      // Subtracting the largest score first makes the largest term exp(0) = 1, so nothing
      // overflows and the sum is at least 1. The same pass stores each weight back for the loop
      // below.
      for (double& x : w) sum += (x = std::exp(x - top));
      for (uint64_t i = 0; i < kHd; ++i) {
        double want = 0;
        for (uint64_t p = 0; p < seen; ++p) want += w[p] / sum * v[p * width + g * kHd + i];
        // The negated comparison also catches NaN, for which a plain > would be false.
        if (!(std::fabs(out[r][h * kHd + i] - want) <= 1e-4 * (1 + std::fabs(want)))) {
          state.SkipWithError("attention_batched differs from the double-precision reference");
          return;
        }
      }
    }
  }
  state.counters["threads"] = double(fan.width(1));
  // Carries the shape for the peer run: decode_8192 gives "peer_shape q=1 kv=8192".
  state.SetLabel("peer_shape q=" + std::to_string(rows) + " kv=" + std::to_string(positions));
}

// Delta rule: one text, 16 value heads over 16 key heads of 128 x 128.
constexpr uint64_t kDHeads = 16, kDk = 128, kDv = 128, kTokens = 64;

// Fixed inputs for both delta cases. The input struct points at this object's own gate, beta and
// z, so the object must stay where it was built: a copy would still point at the first one's rows.
struct DeltaCase {
  mc::kernels::DeltaInputs in;
  std::vector<float> conv;
  F32Rows gate, beta, z;
  DeltaCase() {
    // The channels hold queries, then keys, then values: 0 to 2047, 2048 to 4095 and 4096 to 6143,
    // which makes C = 6144.
    const uint64_t kt = kDHeads * kDk, C = 2 * kt + kDHeads * kDv;
    in.k_dim = kDk;
    in.v_dim = kDv;
    in.k_total = kt;
    in.channels = C;
    in.heads = kDHeads;
    in.ratio = 1;
    in.gate_kind = 0;
    in.scale = 1.0f / std::sqrt(float(kDk));
    conv = rnd(C * kTokens, 9);
    for (uint64_t r = 0; r < kTokens; ++r) {
      // The seeds of the three row sets run over 10 to 73, 100 to 163 and 200 to 263, so no two
      // rows share one.
      gate.push_back(rnd(kDHeads * kDk, 10 + r));
      beta.push_back(rnd(kDHeads, 100 + r));
      z.push_back(rnd(kDHeads * kDv, 200 + r));
    }
    in.gate = &gate;
    in.beta = &beta;
    in.z = &z;
    in.dt_bias = rnd(kDHeads * kDk, 7);
    in.a = std::vector<float>(kDHeads, 0.5f);
    in.norm_w = std::vector<float>(kDv, 1.0f);
  }
};

// The same recurrence as a plain loop: one thread, scalar, no scratch reuse,
// with the rule's output norm and gate.
// Runs every head over every token from the states given and, when `outs`
// is given, keeps each head's output rows (token-major, v_dim each).
void plain_delta(const DeltaCase& c, std::vector<std::vector<float>>& S, std::vector<std::vector<float>>* outs) {
  const auto& in = c.in;
  std::vector<float> out(kDv);
  for (uint64_t h = 0; h < kDHeads; ++h) {
    for (uint64_t t = 0; t < kTokens; ++t) {
      std::vector<float> q(kDk), k(kDk), v(kDv), kv(kDv, 0.0f);
      for (uint64_t i = 0; i < kDk; ++i) {
        // The tokens of one channel lie next to each other. For head 1, i = 2, t = 5 the query is
        // at (128 + 2) * 64 + 5 = 8325 and the key, 2048 channels later, at 139397.
        q[i] = c.conv[(h * kDk + i) * kTokens + t];
        k[i] = c.conv[(in.k_total + h * kDk + i) * kTokens + t];
      }
      for (uint64_t j = 0; j < kDv; ++j) v[j] = c.conv[(2 * in.k_total + h * kDv + j) * kTokens + t];
      for (auto* x : {&q, &k}) {
        double ss = 0;
        for (float e : *x) ss += double(e * e);
        // The epsilon under the root keeps the factor finite when the vector is all zeros.
        const float inv = 1.0f / std::sqrt(float(ss) + in.l2_eps);
        for (float& e : *x) e *= inv;
      }
      // The query alone takes the scale, after its normalization; the key stays at about unit
      // length.
      for (float& e : q) e *= in.scale;
      // The head's state is updated in place, so it carries over from token to token and from one
      // call to the next.
      float* s = S[h].data();
      for (uint64_t i = 0; i < kDk; ++i) {
        const float x = c.gate[t][h * kDk + i] + in.dt_bias[h * kDk + i];
        // One decay factor per key row, applied to all its value columns before the state is read.
        const float g = expf(mc::kernels::delta_softplus(x) * -in.a[h]);
        for (uint64_t j = 0; j < kDv; ++j) s[i * kDv + j] *= g;
      }
      for (uint64_t i = 0; i < kDk; ++i)
        for (uint64_t j = 0; j < kDv; ++j) kv[j] = std::fma(k[i], s[i * kDv + j], kv[j]);
      // A sigmoid: a raw beta of 0 gives a step of 0.5.
      const float beta = 1.0f / (expf(-c.beta[t][h]) + 1.0f);
      for (uint64_t j = 0; j < kDv; ++j) v[j] = (v[j] - kv[j]) * beta;
      std::fill(out.begin(), out.end(), 0.0f);
      for (uint64_t i = 0; i < kDk; ++i)
        for (uint64_t j = 0; j < kDv; ++j) {
          s[i * kDv + j] = std::fma(k[i], v[j], s[i * kDv + j]);
          // Row i has just been updated, so the output already includes this token's own write.
          out[j] = std::fma(q[i], s[i * kDv + j], out[j]);
        }
      // The output norm and the sigmoid output gate, as the rule ends.
      double os = 0;
      for (float e : out) os += double(e * e);
      // Divides by the root mean square over the value columns, again with an epsilon against a
      // zero output.
      const float rs = 1.0f / std::sqrt(float(os / double(kDv)) + in.out_eps);
      for (uint64_t j = 0; j < kDv; ++j) {
        out[j] = (1.0f / (expf(-c.z[t][h * kDv + j]) + 1.0f)) * ((out[j] * rs) * in.norm_w[j]);
      }
      benchmark::DoNotOptimize(out[0]);
      if (outs != nullptr) (*outs)[h].insert((*outs)[h].end(), out.begin(), out.end());
    }
  }
}

void delta_rule(benchmark::State& state) {
  mc::kernels::fan::Fan& fan = the_fan();
  DeltaCase c;
  std::vector<std::vector<float>> states(kDHeads, std::vector<float>(kDk * kDv, 0.0f));
  for (auto _ : state) {
    std::vector<mc::kernels::DeltaRuleItem> items;
    for (uint64_t h = 0; h < kDHeads; ++h) {
      // One item per head, covering tokens 0 to kTokens, so the heads can run as separate jobs.
      items.push_back({c.conv, states[h], std::vector<float>(kTokens * kDv, 0.0f), 0, kTokens, h});
    }
    mc::kernels::fan::band_dispatch(fan, items, [&c](uint64_t, mc::kernels::DeltaRuleItem& it) { mc::kernels::delta_rule_run(c.in, it); });
    benchmark::DoNotOptimize(items[0].out[0]);
  }
  // One pass from zero states, against the plain loop from zero states.
  std::vector<std::vector<float>> ours(kDHeads, std::vector<float>(kDk * kDv, 0.0f)), plain = ours;
  // The check makes a pass of its own, so its result does not depend on how many iterations were
  // timed.
  std::vector<mc::kernels::DeltaRuleItem> items;
  for (uint64_t h = 0; h < kDHeads; ++h) {
    items.push_back({c.conv, ours[h], std::vector<float>(kTokens * kDv, 0.0f), 0, kTokens, h});
  }
  mc::kernels::fan::band_dispatch(fan, items, [&c](uint64_t, mc::kernels::DeltaRuleItem& it) { mc::kernels::delta_rule_run(c.in, it); });
  std::vector<std::vector<float>> want(kDHeads);
  plain_delta(c, plain, &want);
  for (uint64_t h = 0; h < kDHeads; ++h) {
    for (size_t i = 0; i < want[h].size(); ++i) {
      if (!(std::fabs(items[h].out[i] - want[h][i]) <= 1e-3f * (1.0f + std::fabs(want[h][i])))) {
        state.SkipWithError("delta_rule_run differs from the plain loop");
        return;
      }
    }
  }
  // A rate counter, which the library divides by the elapsed time: 64 tokens per iteration.
  state.counters["tokens/s"] = benchmark::Counter(double(kTokens) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The states live outside the loop and go on from one iteration to the next. With no output list
// given, the rows are computed but not kept.
void delta_plain_loop(benchmark::State& state) {
  DeltaCase c;
  std::vector<std::vector<float>> S(kDHeads, std::vector<float>(kDk * kDv, 0.0f));
  for (auto _ : state) plain_delta(c, S, nullptr);
  state.counters["tokens/s"] = benchmark::Counter(double(kTokens) * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// The arguments are cached positions and query rows, so the decode cases end at 1024 and 8192
// positions, while the prefill starts from an empty cache.
BENCHMARK_CAPTURE(attention, decode_1024, 1023, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(attention, decode_8192, 8191, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(attention, prefill_512, 0, 512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(delta_rule)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(delta_plain_loop)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
