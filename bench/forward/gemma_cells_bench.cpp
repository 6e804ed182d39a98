// One Gemma token over synthetic CELL reads of the full geometry, beside the
// machine's memory bandwidth and OpenBLAS, in one run.
//
// The weights are pooled cells (bench and tests share the writer): a 256 MiB
// pool of random bf16 lines behind every large tensor, so the products stream
// from memory, not from cache. Measured at the engine pool's full width:
//   - Token: token begin, three layers (layer pre, expert partials, layer
//     post) and the finish over the 262144-row head;
//   - Experts: the expert partials of one layer (eight experts, gate/up and
//     down);
//   - Head: the finish alone;
//   - Sweep: a plain multi-threaded read of a 1 GiB buffer, as many threads;
//   - OpenBLAS: cblas_sgemv over the expert and head shapes in f32.
// bytes_per_second counts the bf16 weight bytes a product multiplies (OpenBLAS:
// its f32 bytes); items_per_second the multiply-adds.
//
// The last lines are the ratios: expert and head products against the sweep
// (goal 0.70 each), and their multiply-add rates against OpenBLAS's.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/forward/pool_fan.hpp"
#include "bench/common/harness.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/gemv.hpp"
#include "moe_compute/src/gemma/gemma_steps.hpp"
#include "moe_compute/tests/gemma_model_fixture.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace {

namespace runtime = orvane_engine::runtime;
namespace mc = moe_compute;
namespace g = moe_compute::gemma;

// Setup and the token case both loop over this count, so the reads prepared and the layers timed
// stay the same.
constexpr uint64_t kLayersRun = 3;
constexpr uint64_t kPoolLines = uint64_t{1} << 22;  // 256 MiB
// Two matrices, gate/up (kExpertGateUp rows of kHid) and down (kHid rows of kExpertHalf), at two
// bytes per bf16 weight. Half of this number is therefore the multiply-adds of one expert.
constexpr uint64_t kExpertBytes = (g::kExpertGateUp * g::kHid + g::kHid * g::kExpertHalf) * 2;
constexpr uint64_t kHeadBytes = g::kVocab * g::kHid * 2;

using bench::PoolFan;

// The static initializer runs its lambda once: it starts the pool, installs the fan over it and
// gives OpenBLAS the same thread count. Later calls return the stored width. The fan is static so
// that it outlives the lambda.
uint64_t width() {
  static const uint64_t w = [] {
    runtime::worker_pool_start();
    static PoolFan fan;
    mc::kernels::fan::install(fan);
    openblas_set_num_threads(static_cast<int>(runtime::pool_size_once().width));
    return runtime::pool_size_once().width;
  }();
  return w;
}

// The reader is opened over the other two members, so the three are kept and moved together and
// have one lifetime.
struct Step {
  gemma_test::CellRead cells;
  std::vector<uint8_t> items;
  g::CellReader reader;
};
Step step_read(const gemma_test::SyntheticGemma& m, std::vector<uint64_t> only,
               std::optional<g::RowGroups> groups = {}) {
  auto cells = m.b.build(std::move(only));
  auto items = cells.item_bytes();
  auto r = g::CellReader::open(cells.data, cells.map, items, groups);
  if (!r.ok()) std::abort();
  // The moves come after the open. Moving a std::vector hands over its heap buffer, so the item
  // bytes keep their address.
  return Step{std::move(cells), std::move(items), std::move(r).value()};
}
// Passed for the embed and head reads; the layer and expert reads are opened without groups.
const g::RowGroups kTriple{gemma_test::kGroupFirst, gemma_test::kGroups, gemma_test::kGroupRows};

// Runs one whole token untimed to prepare the reads. The routing of a layer depends on the stage
// left by the layers before it, so its expert read can be built only after its layer_pre has run.
struct Model {
  // Declared first because members are initialized in declaration order and the embed and head
  // reads are built from it.
  gemma_test::SyntheticGemma m{kPoolLines, 3, kLayersRun};
  std::vector<Step> layers, experts;
  Step embed, head;
  std::vector<std::vector<uint64_t>> routed;
  // It also serves as the input of the expert, head and OpenBLAS cases, which spares them the
  // steps before.
  std::vector<float> moe_in;  // layer 0's
  Model() : embed(step_read(m, m.embed_read(77), kTriple)), head(step_read(m, m.head_read(), kTriple)) {
    // Puts the pool and the installed fan in place before the steps below compute anything.
    width();
    g::WcStage st;
    // Token 77 has to match the id given to embed_read above, and BM_Token has to begin with the
    // same one.
    if (!g::token_begin(embed.reader, st, 77, 0).ok()) std::abort();
    for (uint64_t l = 0; l < kLayersRun; ++l) {
      layers.push_back(step_read(m, m.layer_read(l)));
      // Taken after the push, from the stored Step. A later push may move the Steps, so the view
      // is not used past this iteration.
      auto view = g::layer_view(layers.back().reader, l);
      auto pre = g::layer_pre(view.value(), st, l);
      if (!pre.ok()) std::abort();
      if (l == 0) moe_in = pre.value().moe_in;
      routed.push_back(pre.value().experts);
      experts.push_back(step_read(m, m.expert_read(l, pre.value().experts)));
      auto parts = g::moe_partials(g::reader_view(experts.back().reader), l, pre.value().moe_in, pre.value().experts);
      // layer_post gets the same stage as layer_pre, and the next layer goes on from it; skipping
      // it here would change the routing found for later layers.
      if (!parts.ok() || !g::layer_post(view.value(), st, l, parts.value()).ok()) std::abort();
    }
  }
};
// Built on first use and kept until the process ends. The sweep calls width() alone and does not
// pay for it.
const Model& model() {
  static const Model* m = new Model;
  return *m;
}

uint64_t token_bytes() {
  // The head matrix plus one embedding row of kHid bf16 values.
  uint64_t b = kHeadBytes + 2 * g::kHid;
  for (uint64_t l = 0; l < kLayersRun; ++l) {
    const auto s = g::layer_shape(l);
    const uint64_t attn = (g::kQHeads * s.hd + 2 * s.kv * s.hd) * g::kHid + g::kHid * g::kQHeads * s.hd;
    // The factor 2 turns the attention and feed-forward weight counts into bytes; kExpertBytes is
    // in bytes already and stays outside it.
    b += (attn + 3 * g::kFfn * g::kHid) * 2 + g::kRouted * kExpertBytes;
  }
  return b;
}

void BM_Token(benchmark::State& state) {
  const Model& md = model();
  uint32_t token = 0;
  for (auto _ : state) {
    // A fresh stage per iteration, so that each one repeats the setup's token from the start and
    // should reach the same routing.
    g::WcStage st;
    if (!g::token_begin(md.embed.reader, st, 77, 0).ok()) state.SkipWithError("token begin");
    for (uint64_t l = 0; l < kLayersRun; ++l) {
      auto view = g::layer_view(md.layers[l].reader, l);
      auto pre = g::layer_pre(view.value(), st, l);
      // The expert read of a layer was built for the experts routed at setup, so a different
      // choice could not be served from it.
      if (!pre.ok() || pre.value().experts != md.routed[l]) state.SkipWithError("the routing changed between runs");
      auto parts = g::moe_partials(g::reader_view(md.experts[l].reader), l, pre.value().moe_in, md.routed[l]);
      if (!parts.ok() || !g::layer_post(view.value(), st, l, parts.value()).ok()) state.SkipWithError("layer");
    }
    auto t = g::finish(g::head_view(md.head.reader).value(), st);
    token = t.value();
    benchmark::DoNotOptimize(token);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * token_bytes()));
}

// Uses layer 0's stored input and routing, so that no routing work is timed.
void BM_Experts(benchmark::State& state) {
  const Model& md = model();
  for (auto _ : state) {
    auto parts = g::moe_partials(g::reader_view(md.experts[0].reader), 0, md.moe_in, md.routed[0]);
    benchmark::DoNotOptimize(parts.value().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g::kRouted * kExpertBytes));
  // Each bf16 weight is two bytes and is multiplied once, so half the bytes are the multiply-adds.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g::kRouted * kExpertBytes / 2));
}

void BM_Head(benchmark::State& state) {
  const Model& md = model();
  g::WcStage st;
  st.residual = md.moe_in;
  // The view is made before the loop, which leaves finish as the timed work.
  const g::GemmaView view = g::head_view(md.head.reader).value();
  for (auto _ : state) {
    auto t = g::finish(view, st);
    benchmark::DoNotOptimize(t.value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHeadBytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kHeadBytes / 2));
}

// Adds the buffer up as 64-bit lanes in four independent sums, so that the loads need not wait on
// one chain of additions. The pointer must be 32-byte aligned for the aligned loads. The sum may
// wrap; it exists to keep the reads from being optimized away.
__attribute__((target("avx2"))) uint64_t sweep_part(const uint8_t* p, uint64_t n) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  // Whole 128-byte blocks are read and a shorter tail is left out: with n = 300 the loop reads 256
  // bytes.
  for (uint64_t i = 0; i + 128 <= n; i += 128) {
    a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  a = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
  alignas(32) uint64_t w[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(w), a);
  return w[0] + w[1] + w[2] + w[3];
}

void BM_Sweep(benchmark::State& state) {
  const uint64_t n = uint64_t{1} << 30, t = width();
  static uint8_t* buf = [] {
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, uint64_t{1} << 30));
    // Writes one byte in each 4096-byte step, so that the pages are backed by memory before the
    // timing starts.
    for (uint64_t i = 0; i < (uint64_t{1} << 30); i += 4096) p[i] = static_cast<uint8_t>(i >> 12);
    return p;
  }();
  std::vector<uint64_t> sums(t);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    // Rounding down to 128 keeps each part aligned and made of whole blocks. With 24 threads a
    // part is 44739200 bytes, and 1024 bytes of the 1 GiB stay unread; the byte count below uses
    // the same formula.
    const uint64_t part = n / t / 128 * 128;
    // The index is captured by value because the loop goes on changing it; each thread writes its
    // own sum.
    for (uint64_t i = 0; i < t; ++i) threads.emplace_back([&, i] { sums[i] = sweep_part(buf + i * part, part); });
    for (auto& th : threads) th.join();
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (n / t / 128 * 128) * t));
}

// The same products in f32 through OpenBLAS.
struct BlasShapes {
  // One row-major matrix per routed expert of layer 0, in routing order, so index 0 is the expert
  // that the check in BM_OpenBlasExperts compares.
  std::vector<std::vector<float>> gu, dn;
  std::vector<float> head;
  BlasShapes() {
    const Model& md = model();
    for (uint64_t e : md.routed[0]) {
      const uint64_t it = g::expert_item(0, e);
      std::vector<float> a(g::kExpertGateUp * g::kHid), b(g::kHid * g::kExpertHalf);
      for (uint64_t r = 0; r < g::kExpertGateUp; ++r) {
        const auto row = md.m.row(it, 0, r, g::kHid);
        std::copy(row.begin(), row.end(), a.begin() + r * g::kHid);
      }
      for (uint64_t r = 0; r < g::kHid; ++r) {
        const auto row = md.m.row(it, 1, r, g::kExpertHalf);
        std::copy(row.begin(), row.end(), b.begin() + r * g::kExpertHalf);
      }
      gu.push_back(std::move(a));
      dn.push_back(std::move(b));
    }
  }
  // Kept out of the constructor so that the expert case does not pay for the large f32 head. The
  // library may call a benchmark function several times, and the test for empty makes later calls
  // return at once.
  void head_build() {
    if (!head.empty()) return;
    head.resize(g::kVocab * g::kHid);
    // Each row writes its own kHid floats, so the rows can be filled in parallel without a lock.
    gemma_test::parallel_rows(g::kVocab, [&](uint64_t t) {
      const auto row = model().m.embed_row(t);
      std::copy(row.begin(), row.end(), head.begin() + t * g::kHid);
    });
  }
};
BlasShapes& blas() {
  static BlasShapes* b = new BlasShapes;
  return *b;
}

void BM_OpenBlasExperts(benchmark::State& state) {
  BlasShapes& b = blas();
  const Model& md = model();
  // The down product takes a constant vector, since the activation between the two products is not
  // part of this measurement.
  std::vector<float> h(g::kExpertGateUp), a(g::kExpertHalf, 0.5f), y(g::kHid);
  for (auto _ : state) {
    for (size_t e = 0; e < b.gu.size(); ++e) {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, g::kExpertGateUp, g::kHid, 1.0f, b.gu[e].data(), g::kHid,
                  md.moe_in.data(), 1, 0.0f, h.data(), 1);
      cblas_sgemv(CblasRowMajor, CblasNoTrans, g::kHid, g::kExpertHalf, 1.0f, b.dn[e].data(), g::kExpertHalf,
                  a.data(), 1, 0.0f, y.data(), 1);
    }
    benchmark::DoNotOptimize(y.data());
  }
  // Check: the first routed expert's gate/up product agrees with OpenBLAS's
  // within what the two summation orders allow.
  const g::CellReader& r = md.experts[0].reader;
  // The check runs after the timed loop and adds nothing to the measured time.
  const std::vector<uint64_t> first = {md.routed[0][0]};
  mc::kernels::MatrixView v;
  v.form = mc::kernels::MatrixView::Form::Cells;
  v.cell = r.cell(r.group_slices(0, first).value()[0].object, 0).value();
  const auto ours = mc::kernels::gemma_dispatch(mc::kernels::Elem::Bf16, v, g::kExpertGateUp, g::kHid, md.moe_in, width());
  cblas_sgemv(CblasRowMajor, CblasNoTrans, g::kExpertGateUp, g::kHid, 1.0f, b.gu[0].data(), g::kHid, md.moe_in.data(),
              1, 0.0f, h.data(), 1);
  for (uint64_t i = 0; i < g::kExpertGateUp; ++i) {
    // Written as a negated <= so that a NaN fails as well. The bound is relative with a floor:
    // 0.004 for a reference of 3, 0.001 near zero.
    if (!(std::fabs(ours.value()[i] - h[i]) <= 1e-3f * (1.0f + std::fabs(h[i])))) {
      state.SkipWithError("ours differs from OpenBLAS beyond the order tolerance");
      break;
    }
  }
  // An f32 weight takes twice the bytes of a bf16 one; the multiply-adds below are the same count
  // as in BM_Experts.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g::kRouted * kExpertBytes * 2));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g::kRouted * kExpertBytes / 2));
}

void BM_OpenBlasHead(benchmark::State& state) {
  BlasShapes& b = blas();
  b.head_build();
  const Model& md = model();
  std::vector<float> y(g::kVocab);
  for (auto _ : state) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, g::kVocab, g::kHid, 1.0f, b.head.data(), g::kHid, md.moe_in.data(), 1,
                0.0f, y.data(), 1);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHeadBytes * 2));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kHeadBytes / 2));
}

// The work is spread over other threads, so rates must come from wall time, not from the calling
// thread's CPU time.
BENCHMARK(BM_Token)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Experts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Head)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sweep)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenBlasExperts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenBlasHead)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The names the library gives to the counters set by SetBytesProcessed and SetItemsProcessed.
  // The OpenBLAS ratios use items, because bytes would credit f32 twice for the same multiply-add.
  const std::string bps = "bytes_per_second", ips = "items_per_second";
  return bench::run_rounds(argc, argv, 3,
                           {
                               {"expert products bf16 / read sweep", "BM_Experts", "BM_Sweep", bps, 0.70},
                               {"head product bf16 / read sweep", "BM_Head", "BM_Sweep", bps, 0.70},
                               {"expert products / OpenBLAS sgemv f32 (multiply-adds)", "BM_Experts",
                                "BM_OpenBlasExperts", ips, 1.0},
                               {"head product / OpenBLAS sgemv f32 (multiply-adds)", "BM_Head", "BM_OpenBlasHead", ips,
                                1.0},
                               {"token weight GB/s / read sweep (no goal)", "BM_Token", "BM_Sweep", bps, 0.0},
                           });
}
