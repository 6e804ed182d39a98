// The I/O conveyor sweeping one file with O_DIRECT, 64 reads of 1 MiB in
// flight into its registered 64 MiB slab, into a consumer that counts edge
// containers (one pass of the adjacency fold's simplest kind); beside fio
// reading the same file the same way (io_uring, direct, sequential, 1 MiB,
// depth 64, one thread, unpinned as the conveyor's plain host leaves it),
// once with registered buffers as the conveyor has them and once without.
// Each side reads the file twice per round. Goal: at least 90 % of fio's
// bandwidth.
//
// Also a lease from the "page" ring pool beside building such a ring from
// nothing, which is what the pool saves.
//
// Checks: every sweep hands over the file's bytes, and its edge count and
// the sum of the containers' first words equal a plain buffered read's.
//
// The file is $CONVEYOR_BENCH_FILE when set (bench/io/conveyor_bench.sh makes
// one), else one made once in the temp dir.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/bench_input.hpp"
#include "bench/common/fio_peer.hpp"
#include "bench/common/harness.hpp"

#include "io_conveyor/src/lib.hpp"
#include "orvane_engine/src/io/ring.hpp"

namespace {

namespace io = orvane_engine::io;

constexpr uint64_t kDefaultFileBytes = 1ull << 30;
constexpr int kPasses = 2;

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

uint64_t sweep_bytes() {
  std::error_code ec;
  return std::filesystem::file_size(bench_file(), ec) / 4096 * 4096;
}

// What a sweep sees, whatever order its chunks complete in.
struct Tally {
  uint64_t edges = 0;
  uint64_t first_words = 0;  // wrapping sum of every container's first 8 bytes
  void add(const uint8_t* chunk, size_t len) {
    for (size_t i = 0; i < len; i += 64) {
      edges += (chunk[i] >> 4) == 2;
      uint64_t w;
      std::memcpy(&w, chunk + i, 8);
      first_words += w;
    }
  }
  bool operator==(const Tally&) const = default;
};

const Tally* plain_tally() {
  static const std::optional<Tally> t = []() -> std::optional<Tally> {
    Tally t;
    if (!bench::read_plain(bench_file(), sweep_bytes(), [&](const uint8_t* b, size_t n, uint64_t) { t.add(b, n); })) {
      return std::nullopt;
    }
    return t;
  }();
  return t ? &*t : nullptr;
}

void BM_ConveyorSweep(benchmark::State& state) {
  const std::string& path = bench_file();
  const uint64_t size = sweep_bytes();
  const Tally* want = size == 0 ? nullptr : plain_tally();
  if (want == nullptr) {
    state.SkipWithError(("no readable bench file at " + path).c_str());
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    Tally seen;
    const io_conveyor::Consumer count_edges = [&](const uint8_t* chunk, size_t len) { seen.add(chunk, len); };
    auto run = io_conveyor::conveyor_run(io_conveyor::ConveyorJob{path, 0, size, 0}, count_edges);
    if (!run.ok()) {
      state.SkipWithError(run.error().text().c_str());
      return;
    }
    if (run.value() != size || !(seen == *want)) {
      state.SkipWithError("the sweep's bytes differ from a plain read of the file");
      return;
    }
    bytes += run.value();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ConveyorSweep)->Iterations(kPasses)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageRingLease(benchmark::State& state) {
  for (auto _ : state) {
    auto lease = io::ring_pool_take(io::page_ring_pool());
    if (!lease.ok() || lease.value().buf() == nullptr || lease.value().buf_len() != io::kPageRingBufLen) {
      state.SkipWithError(lease.ok() ? "the leased ring has no 1 MiB buffer" : lease.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(lease.value().buf());
  }
}
BENCHMARK(BM_PageRingLease);

void BM_PageRingCreate(benchmark::State& state) {
  for (auto _ : state) {
    auto ring = io::ring_create(io::kPageRingBufLen);
    if (!ring.ok() || ring.value()->buf.addr() == nullptr || ring.value()->buf.len() != io::kPageRingBufLen) {
      state.SkipWithError(ring.ok() ? "the ring has no 1 MiB buffer" : ring.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(ring.value()->buf.addr());
  }
}
BENCHMARK(BM_PageRingCreate)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench::FioJob job{.file = bench_file(), .rw = "read", .block = io_conveyor::kConveyorChunk,
                    .depth = io_conveyor::kConveyorSlots, .size = sweep_bytes(), .loops = kPasses};
  bench::register_fio("BM_FioSweep/plain", job);
  job.fixedbufs = true;
  bench::register_fio("BM_FioSweep/fixedbufs", job);
  const std::string bps = "bytes_per_second";
  return bench::run_rounds(argc, argv, 5,
                           {
                               {"ring lease / ring build, time", "BM_PageRingLease", "BM_PageRingCreate", "time", 0},
                               {"sweep 1 MiB x 64: conveyor / fio", "BM_ConveyorSweep", "BM_FioSweep/plain", bps, 0.90},
                               {"sweep 1 MiB x 64: conveyor / fio --fixedbufs", "BM_ConveyorSweep",
                                "BM_FioSweep/fixedbufs", bps, 0.90},
                           });
}
