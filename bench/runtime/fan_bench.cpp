// Dispatch of trivial jobs through the Fan beside OpenMP.
//
// BM_FanDispatch hands EnginePoolFan a batch of n jobs and waits for them,
// over the engine pool's C entry exactly as moventa reaches it once
// install_engine_pool/3 has run: boxed jobs, their slots, the trampoline.
// BM_OmpParallelFor runs a `parallel for` of n iterations on as many threads
// as the pool is wide. Job or iteration i bumps counter i of its own on both
// sides; after the timed loop every counter must equal the batches run, or
// the benchmark fails. n is the pool's width (one job per worker) and four
// times it (what the band split and the fan_grain calibration hand out).
// Both sides alternate round by round; the last line is the Fan's time as a
// multiple of OpenMP's at four jobs per worker (goal: at most 1.5).
//
// OpenMP runs with its default wait policy, whose threads spin between
// regions; read its numbers from a quiet machine.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/runtime/job_slots.hpp"
#include "bench/common/harness.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "orvane_engine/src/runtime/pool_entry.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace {

namespace mc = moe_compute;

uint64_t width() { return engine_pool_query_c(0); }

mc::kernels::fan::Fan& the_fan() {
  mc::kernels::engine_pool_set(mc::kernels::EnginePool{&engine_pool_run_c, &engine_pool_query_c});
  mc::kernels::install_engine_pool_fan();
  return mc::kernels::fan::installed();
}

// Fails the benchmark when a job did not run once in each of `batches`.
void check_jobs(benchmark::State& state, const bench::Jobs& jobs, uint64_t batches) {
  const int64_t bad = jobs.first_wrong(batches);
  if (bad < 0) return;
  const std::string why = "job " + std::to_string(bad) + " ran " +
                          std::to_string(jobs.slots[static_cast<size_t>(bad)].n.load()) + " times in " +
                          std::to_string(batches) + " batches";
  state.SkipWithError(why.c_str());
}

void fan_round(mc::kernels::fan::Fan& fan, bench::Jobs& slots) {
  const uint64_t n = slots.slots.size();
  std::vector<mc::kernels::fan::Job> jobs;
  jobs.reserve(n);
  for (uint64_t i = 0; i < n; ++i) jobs.emplace_back([&slots, i] { bench::bump(slots, i); });
  fan.run(std::move(jobs));
}

void fan_dispatch(benchmark::State& state, uint64_t per_worker) {
  mc::kernels::fan::Fan& fan = the_fan();
  const uint64_t n = per_worker * width();
  bench::Jobs slots(n);
  fan_round(fan, slots);
  for (auto _ : state) fan_round(fan, slots);
  state.counters["jobs"] = static_cast<double>(n);
  check_jobs(state, slots, 1 + state.iterations());
}

void omp_round(bench::Jobs& slots) {
  const int64_t n = static_cast<int64_t>(slots.slots.size());
#pragma omp parallel for schedule(static, 1)
  for (int64_t i = 0; i < n; ++i) bench::bump(slots, static_cast<uint64_t>(i));
}

void omp_parallel_for(benchmark::State& state, uint64_t per_worker) {
  omp_set_num_threads(static_cast<int>(width()));
  const uint64_t n = per_worker * width();
  bench::Jobs slots(n);
  omp_round(slots);
  for (auto _ : state) omp_round(slots);
  state.counters["jobs"] = static_cast<double>(n);
  check_jobs(state, slots, 1 + state.iterations());
}

void BM_FanDispatch(benchmark::State& state) { fan_dispatch(state, 1); }
void BM_OmpParallelFor(benchmark::State& state) { omp_parallel_for(state, 1); }
void BM_FanDispatchWide(benchmark::State& state) { fan_dispatch(state, 4); }
void BM_OmpParallelForWide(benchmark::State& state) { omp_parallel_for(state, 4); }

BENCHMARK(BM_FanDispatch)->UseRealTime();
BENCHMARK(BM_OmpParallelFor)->UseRealTime();
BENCHMARK(BM_FanDispatchWide)->UseRealTime();
BENCHMARK(BM_OmpParallelForWide)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::vector<bench::Ratio> ratios = {
      {"Fan / OpenMP, one job per worker", "BM_FanDispatch", "BM_OmpParallelFor", "time", 1.5},
      {"Fan / OpenMP, four jobs per worker", "BM_FanDispatchWide", "BM_OmpParallelForWide", "time", 1.5},
  };
  return bench::run_rounds(argc, argv, 5, ratios);
}
