// The I/O conveyor sweeping one file with O_DIRECT, 64 reads of 1 MiB in
// flight, into a consumer that counts edge containers (one pass of the
// adjacency fold's simplest kind); and a lease from the "page" ring pool
// beside building such a ring from nothing, which is what the pool saves.
// The file is $CONVEYOR_BENCH_FILE when set (the comparison script passes the
// file it also gives fio), else one made once in the temp dir.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_input.hpp"

#include "io_conveyor/src/lib.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace {

namespace io = orvane_engine::io;

constexpr uint64_t kDefaultFileBytes = 1ull << 30;

// A log of containers in the fold's shape: every other one an edge (family
// 2) from a source to a destination id, the rest node containers.
const std::string& bench_file() {
  auto containers = [id = uint64_t{0}](std::vector<uint8_t>& block, uint64_t) mutable {
    for (size_t c = 0; c < block.size(); c += 64, ++id) {
      block[c] = (id & 1) != 0 ? 0x21 : 0x11;
      const uint64_t src = id % 1'000'003;
      const uint64_t dst = (id * 7919) % 1'000'003;
      std::memcpy(&block[c + 8], &id, 8);
      std::memcpy(&block[c + 16], &src, 8);
      std::memcpy(&block[c + 24], &dst, 8);
    }
  };
  return bench::input_file("CONVEYOR_BENCH_FILE", "conveyor_bench.log", kDefaultFileBytes, containers);
}

void BM_ConveyorSweep(benchmark::State& state) {
  const std::string& path = bench_file();
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec) / 4096 * 4096;
  if (ec || size == 0) {
    state.SkipWithError(("no bench file at " + path).c_str());
    return;
  }
  uint64_t edges = 0;
  uint64_t bytes = 0;
  const io_conveyor::Consumer count_edges = [&](const uint8_t* chunk, size_t len) {
    for (size_t i = 0; i < len; i += 64) edges += (chunk[i] >> 4) == 2;
  };
  for (auto _ : state) {
    auto run = io_conveyor::conveyor_run(io_conveyor::ConveyorJob{path, 0, size, 0}, count_edges);
    if (!run.ok()) {
      state.SkipWithError(run.error().text().c_str());
      break;
    }
    bytes += run.value();
  }
  benchmark::DoNotOptimize(edges);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ConveyorSweep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageRingLease(benchmark::State& state) {
  for (auto _ : state) {
    auto lease = io::ring_pool_take(io::page_ring_pool());
    if (!lease.ok()) {
      state.SkipWithError(lease.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(lease.value().buf());
  }
}
BENCHMARK(BM_PageRingLease);

void BM_PageRingCreate(benchmark::State& state) {
  for (auto _ : state) {
    auto ring = io::ring_create(io::kPageRingBufLen);
    if (!ring.ok()) {
      state.SkipWithError(ring.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(ring.value()->buf.addr());
  }
}
BENCHMARK(BM_PageRingCreate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
