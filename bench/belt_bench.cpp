// Lookups of resident pages on one belt from 1 up to every core at once.
// per_core is the lookups each thread made per second; with 256 stripes
// under reader locks it should stay near the single-thread figure.
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvane_engine/src/fifo/belt.hpp"

namespace {

namespace fifo = orvane_engine::fifo;

constexpr uint64_t kFiles = 4;
constexpr uint64_t kPagesPerFile = 16384;  // 256 MiB resident in all

fifo::Belt& resident_belt() {
  static fifo::Belt* const belt = [] {
    auto* b = new fifo::Belt(1ull << 30, fifo::hash_key());
    std::vector<uint8_t> page(fifo::kPageBytes, 0x5A);
    for (uint64_t f = 0; f < kFiles; ++f) {
      for (uint64_t p = 0; p < kPagesPerFile; ++p) {
        b->admit(f, 0, p * fifo::kPageBytes, fifo::PageRef::new_single(page.data()), 0, 0, fifo::kNoClass);
      }
    }
    return b;
  }();
  return *belt;
}

void BM_BeltLookupResident(benchmark::State& state) {
  fifo::Belt& belt = resident_belt();
  std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
  uint64_t found = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      const uint64_t r = rng();
      fifo::PageRef ref = belt.lookup_at(r % kFiles, 0, ((r >> 8) % kPagesPerFile) * fifo::kPageBytes);
      found += ref.present();
      benchmark::DoNotOptimize(ref.data());
    }
    n += 64;
  }
  if (found != n) state.SkipWithError("a resident page was missing");
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["per_core"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_BeltLookupResident)
    ->ThreadRange(1, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
