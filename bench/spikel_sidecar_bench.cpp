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

#include "spikel/src/mmap.hpp"

namespace {

constexpr size_t kFileBytes = size_t{256} << 20;

std::string make_file() {
  const std::string path = (std::filesystem::temp_directory_path() / "spikel_sidecar_bench.bin").string();
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == kFileBytes) return path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {};
  std::vector<uint8_t> block(1 << 20);
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  for (size_t done = 0; done < kFileBytes; done += block.size()) {
    for (auto& b : block) {
      s ^= s << 13, s ^= s >> 7, s ^= s << 17;
      b = static_cast<uint8_t>(s);
    }
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
  }
  ::fsync(fd);
  ::close(fd);
  return path;
}

const std::string& bench_file() {
  static const std::string path = [] {
    const char* given = std::getenv("SPIKEL_SIDECAR_FILE");
    return given != nullptr && *given != '\0' ? std::string(given) : make_file();
  }();
  return path;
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
