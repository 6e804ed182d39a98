// Throughput of sidecar_load on one 256 MiB weight file: one whole-file
// O_DIRECT read through a private ring, including the aligned buffer and its
// zero fill. The file is $SPIKEL_SIDECAR_FILE when set (the comparison script
// passes the file it also gives fio), else one made once in the temp dir.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_input.hpp"

#include "spikel/src/mmap.hpp"

namespace {

constexpr size_t kFileBytes = size_t{256} << 20;

const std::string& bench_file() {
  return bench::input_file("SPIKEL_SIDECAR_FILE", "spikel_sidecar_bench.bin", kFileBytes, bench::random_fill());
}

void BM_SidecarLoad(benchmark::State& state) {
  const std::string& path = bench_file();
  uint64_t bytes = 0;
  for (auto _ : state) {
    const auto load = spikel::sidecar_load(path);
    if (!load.ok()) {
      state.SkipWithError(load.error().text.c_str());
      return;
    }
    if (load.image().read() != spikel::SidecarRead::direct) {
      state.SkipWithError(("direct read refused: " + load.image().direct_refusal()).c_str());
      return;
    }
    benchmark::DoNotOptimize(load.image().bytes().data());
    bytes += load.image().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SidecarLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
