// Random 4 KiB O_DIRECT page reads through read_pages_batch with the belt
// disarmed, at queue depths 64, 128 and 256: every page goes to the device.
// Each call asks for 4096 distinct random pages, so the window stays full
// for most of the call. The file is $PAGE_READ_BENCH_FILE when set (the
// comparison script passes the file it also gives fio), else one made once
// in the temp dir.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_input.hpp"

#include "orvane_engine/src/heap.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/shard/engine.hpp"

namespace {

namespace fifo = orvane_engine::fifo;
namespace io = orvane_engine::io;

constexpr uint64_t kDefaultFileBytes = 1ull << 30;
constexpr size_t kPagesPerCall = 4096;

const std::string& bench_file() {
  return bench::input_file("PAGE_READ_BENCH_FILE", "page_read_bench.bin", kDefaultFileBytes, bench::random_fill());
}

void BM_ReadPagesBatchDisarmed(benchmark::State& state) {
  // The malloc tuning the library applies at load: page copies come back
  // from the heap without a trim and a fault per call.
  static const bool tuned = (orvane_engine::heap::heap_tuning_init(8), true);
  (void)tuned;
  const std::string& path = bench_file();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError(("cannot open " + path + " with O_DIRECT").c_str());
    return;
  }
  std::error_code ec;
  const uint64_t pages_in_file = std::filesystem::file_size(path, ec) / fifo::kPageBytes;
  if (pages_in_file < 2 * kPagesPerCall) {
    ::close(fd);
    state.SkipWithError("the file is too small");
    return;
  }
  fifo::Belt disarmed(0, fifo::hash_key());
  orvane_engine::shard::ShardEngine engine(path, ::dup(fd));
  engine.durable_end.store(pages_in_file * fifo::kPageBytes);
  const io::ShardPages pages_of = engine.pages(&disarmed);

  std::mt19937_64 rng(42);
  std::vector<uint64_t> batch;
  std::unordered_set<uint64_t> seen;
  const uint64_t depth = static_cast<uint64_t>(state.range(0));
  uint64_t read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    seen.clear();
    while (batch.size() < kPagesPerCall) {
      const uint64_t p = (rng() % pages_in_file) * fifo::kPageBytes;
      if (seen.insert(p).second) batch.push_back(p);
    }
    state.ResumeTiming();
    auto r = io::read_pages_batch(pages_of, fd, io::kClassOwnFile, batch, depth, {}, false);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    read += r.value().size();
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(read));
  state.counters["iops"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadPagesBatchDisarmed)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
