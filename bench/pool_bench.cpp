// Fork-join latency of the worker pool beside OpenMP.
//
// Each iteration hands out one trivial job per pool worker and waits for all
// of them: BM_PoolRunScoped through worker_pool::run_scoped, BM_PoolCEntry
// through the C entry that moventa calls, BM_OmpParallelFor as an OpenMP
// `parallel for` over the same number of jobs on as many threads. After the
// run the pool's time is printed as a multiple of OpenMP's (goal: at most 1.5).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "orvane_engine/src/worker_pool.hpp"

namespace {

namespace wp = orvane_engine::worker_pool;

// Each job bumps its own slot, so none is optimised away and none shares a line.
struct alignas(64) Slot {
  std::atomic<uint64_t> n{0};
};
std::vector<Slot>& slots() {
  static std::vector<Slot> s(1024);
  return s;
}

uint64_t jobs() { return wp::pool_size_once().width; }

void BM_PoolRunScoped(benchmark::State& state) {
  wp::worker_pool_start();
  const uint64_t n = jobs();
  auto& s = slots();
  for (auto _ : state) {
    wp::Tasks tasks;
    tasks.reserve(n);
    for (uint64_t i = 0; i < n; ++i) tasks.emplace_back([&s, i] { s[i % s.size()].n.fetch_add(1, std::memory_order_relaxed); });
    wp::run_scoped(std::move(tasks));
  }
  state.counters["jobs"] = static_cast<double>(n);
}

void bump_slot(void* ctx, uint64_t i) {
  auto& s = *static_cast<std::vector<Slot>*>(ctx);
  s[i % s.size()].n.fetch_add(1, std::memory_order_relaxed);
}

void BM_PoolCEntry(benchmark::State& state) {
  wp::worker_pool_start();
  const uint64_t n = jobs();
  for (auto _ : state) engine_pool_run_c(&slots(), n, bump_slot);
  state.counters["jobs"] = static_cast<double>(n);
}

void BM_OmpParallelFor(benchmark::State& state) {
  const int64_t n = static_cast<int64_t>(jobs());
  omp_set_num_threads(static_cast<int>(n));
  auto& s = slots();
  for (auto _ : state) {
#pragma omp parallel for schedule(static, 1)
    for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i) % s.size()].n.fetch_add(1, std::memory_order_relaxed);
  }
  state.counters["jobs"] = static_cast<double>(n);
}

BENCHMARK(BM_PoolRunScoped)->UseRealTime();
BENCHMARK(BM_PoolCEntry)->UseRealTime();
BENCHMARK(BM_OmpParallelFor)->UseRealTime();

void print_ratio(const bench::RatioReporter& r, const char* what, const char* ours) {
  const auto ratio = r.time_ratio(ours, "BM_OmpParallelFor/real_time");
  if (!ratio) {
    std::printf("%-44s n/a\n", what);
    return;
  }
  std::printf("%-44s %8.2fx  (goal <= 1.50x: %s)\n", what, *ratio, *ratio <= 1.5 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "run_scoped / OpenMP fork-join latency", "BM_PoolRunScoped/real_time");
  print_ratio(reporter, "C entry / OpenMP fork-join latency", "BM_PoolCEntry/real_time");
  benchmark::Shutdown();
  return 0;
}
