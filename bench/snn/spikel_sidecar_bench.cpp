// Throughput of sidecar_load on one 256 MiB weight file: one whole-file
// O_DIRECT read through a private ring, all 64 reads of 4 MiB in flight at
// once, into a fresh buffer advised for huge pages (its allocation and tail
// zeroing included). Beside it, fio reading the same file the same way
// (io_uring, direct, sequential, 4 MiB, depth 64, one thread), into ordinary
// pages and into huge pages. Each side reads the file three times per round.
// Goal: at least 80 % of fio's bandwidth.
//
// Checks: each load is a direct read whose bytes equal a plain buffered read
// of the file.
//
// The file is $SPIKEL_SIDECAR_FILE when set (bench/snn/spikel_sidecar_bench.sh
// makes one), else one made once in the temp dir.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/bench_input.hpp"
#include "bench/common/fio_peer.hpp"
#include "bench/common/harness.hpp"

#include "spikel/src/mmap.hpp"

namespace {

constexpr size_t kFileBytes = size_t{256} << 20;
constexpr int kPasses = 3;

const std::string& bench_file() {
  return bench::input_file("SPIKEL_SIDECAR_FILE", "spikel_sidecar_bench.bin", kFileBytes, bench::random_fill());
}

uint64_t file_bytes() {
  std::error_code ec;
  return std::filesystem::file_size(bench_file(), ec);
}

// A digest of bytes laid end to end from offset 0, whatever the pieces.
struct Digest {
  uint64_t sum = 0, weighted = 0, words = 0;
  void add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      sum += w;
      weighted += w * ++words;
    }
  }
  bool operator==(const Digest&) const = default;
};

const Digest* plain_digest() {
  static const std::optional<Digest> d = []() -> std::optional<Digest> {
    Digest d;
    if (file_bytes() % 8 != 0 ||
        !bench::read_plain(bench_file(), 0, [&](const uint8_t* b, size_t n, uint64_t) { d.add(b, n); })) {
      return std::nullopt;
    }
    return d;
  }();
  return d ? &*d : nullptr;
}

void BM_SidecarLoad(benchmark::State& state) {
  const Digest* want = plain_digest();
  if (want == nullptr) {
    state.SkipWithError(("no readable bench file of whole words at " + bench_file()).c_str());
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    const auto load = spikel::sidecar_load(bench_file());
    if (!load.ok()) {
      state.SkipWithError(load.error().text.c_str());
      return;
    }
    if (load.image().read() != spikel::SidecarRead::direct) {
      state.SkipWithError(("direct read refused: " + load.image().direct_refusal()).c_str());
      return;
    }
    state.PauseTiming();
    Digest got;
    got.add(load.image().bytes().data(), load.image().size());
    state.ResumeTiming();
    if (!(got == *want)) {
      state.SkipWithError("the loaded bytes differ from a plain read of the file");
      return;
    }
    bytes += load.image().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SidecarLoad)->Iterations(kPasses)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The geometry sidecar_load gives this file: its block size and depth.
  const spikel::SidecarGeometry g = spikel::sidecar_geometry(std::max<uint64_t>(file_bytes(), 1));
  bench::FioJob job{.file = bench_file(), .rw = "read", .block = g.chunk_bytes,
                    .depth = static_cast<uint32_t>(g.chunks), .size = file_bytes(), .loops = kPasses};
  bench::register_fio("BM_FioLoad/plain", job);
  job.hugepages = true;
  bench::register_fio("BM_FioLoad/hugepages", job);
  const std::string geometry =
      std::to_string(g.chunk_bytes >> 20) + " MiB x " + std::to_string(g.chunks);
  return bench::run_rounds(argc, argv, 5,
                           {
                               {"load " + geometry + ": sidecar_load / fio", "BM_SidecarLoad", "BM_FioLoad/plain",
                                "bytes_per_second", 0.80},
                               {"load " + geometry + ": sidecar_load / fio --iomem=shmhuge", "BM_SidecarLoad",
                                "BM_FioLoad/hugepages", "bytes_per_second", 0.80},
                           });
}
