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
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bench/forward/pool_fan.hpp"
#include "bench/common/harness.hpp"
#include "moe_compute/src/kernels/gemm.hpp"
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

BENCHMARK(BM_Ours)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_OpenBlas)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::string ips = "items_per_second";
  return bench::run_rounds(argc, argv, 5,
                           {
                               {"GEMV 1 x 4096 x 4096 bf16 / OpenBLAS f32", "BM_Ours/1", "BM_OpenBlas/1", ips, 0.80},
                               {"GEMM 64 x 4096 x 4096 bf16 / OpenBLAS f32", "BM_Ours/64", "BM_OpenBlas/64", ips, 0.40},
                           });
}
