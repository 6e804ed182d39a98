// Fork-join latency of the worker pool beside OpenMP.
//
// Each iteration hands out one trivial job per pool worker and waits for all
// of them: BM_PoolRunScoped through worker_pool::run_scoped, BM_PoolCEntry
// through the C entry that moventa calls, BM_OmpParallelFor as an OpenMP
// `parallel for` over the same number of jobs on as many threads. The Wide
// pair does the same with four jobs per worker. Every side runs one round
// before it is timed, so thread start-up is not counted. After the run the
// pool's time is printed as a multiple of OpenMP's (goal: at most 1.5).
//
// OpenMP runs with its default wait policy, whose threads spin between
// regions; OMP_WAIT_POLICY=passive in the environment shows its sleeping
// form instead. A spinning OpenMP team is at the mercy of any other load on
// the machine (one descheduled thread holds up the whole region), so read
// its numbers from a quiet machine.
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

uint64_t workers() { return wp::pool_size_once().width; }

void pool_round(uint64_t n) {
  auto& s = slots();
  wp::Tasks tasks;
  tasks.reserve(n);
  for (uint64_t i = 0; i < n; ++i) tasks.emplace_back([&s, i] { s[i % s.size()].n.fetch_add(1, std::memory_order_relaxed); });
  wp::run_scoped(std::move(tasks));
}

void pool_run_scoped(benchmark::State& state, uint64_t per_worker) {
  wp::worker_pool_start();
  const uint64_t n = per_worker * workers();
  pool_round(n);
  for (auto _ : state) pool_round(n);
  state.counters["jobs"] = static_cast<double>(n);
}
void BM_PoolRunScoped(benchmark::State& state) { pool_run_scoped(state, 1); }
void BM_PoolRunScopedWide(benchmark::State& state) { pool_run_scoped(state, 4); }

void bump_slot(void* ctx, uint64_t i) {
  auto& s = *static_cast<std::vector<Slot>*>(ctx);
  s[i % s.size()].n.fetch_add(1, std::memory_order_relaxed);
}

void BM_PoolCEntry(benchmark::State& state) {
  wp::worker_pool_start();
  const uint64_t n = workers();
  engine_pool_run_c(&slots(), n, bump_slot);
  for (auto _ : state) engine_pool_run_c(&slots(), n, bump_slot);
  state.counters["jobs"] = static_cast<double>(n);
}

void omp_round(int64_t n) {
  auto& s = slots();
#pragma omp parallel for schedule(static, 1)
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i) % s.size()].n.fetch_add(1, std::memory_order_relaxed);
}

void omp_parallel_for(benchmark::State& state, uint64_t per_worker) {
  omp_set_num_threads(static_cast<int>(workers()));
  const int64_t n = static_cast<int64_t>(per_worker * workers());
  omp_round(n);
  for (auto _ : state) omp_round(n);
  state.counters["jobs"] = static_cast<double>(n);
}
void BM_OmpParallelFor(benchmark::State& state) { omp_parallel_for(state, 1); }
void BM_OmpParallelForWide(benchmark::State& state) { omp_parallel_for(state, 4); }

BENCHMARK(BM_PoolRunScoped)->UseRealTime();
BENCHMARK(BM_PoolCEntry)->UseRealTime();
BENCHMARK(BM_OmpParallelFor)->UseRealTime();
BENCHMARK(BM_PoolRunScopedWide)->UseRealTime();
BENCHMARK(BM_OmpParallelForWide)->UseRealTime();

void print_ratio(const bench::RatioReporter& r, const char* what, const char* ours, const char* peer) {
  const auto ratio = r.time_ratio(ours, peer);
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
  print_ratio(reporter, "run_scoped / OpenMP fork-join latency", "BM_PoolRunScoped/real_time",
              "BM_OmpParallelFor/real_time");
  print_ratio(reporter, "C entry / OpenMP fork-join latency", "BM_PoolCEntry/real_time", "BM_OmpParallelFor/real_time");
  print_ratio(reporter, "run_scoped / OpenMP, four jobs per worker", "BM_PoolRunScopedWide/real_time",
              "BM_OmpParallelForWide/real_time");
  benchmark::Shutdown();
  return 0;
}
