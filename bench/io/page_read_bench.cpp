// Random 4 KiB O_DIRECT page reads through read_pages_batch with the belt
// disarmed, at queue depths 64, 128 and 256: every page goes to the device.
// Each call asks for 4096 distinct random pages, so the window stays full
// for most of the call. Beside it, at each depth, fio reading the same file
// the same way (io_uring, direct, randread, 4 KiB, one thread), once with
// registered buffers as the page ring has them and once without; with a
// polling submission thread too when KORVEL_URING_SQPOLL gives the page
// rings one. Goal: at least 85 % of fio's reads per second.
//
// Checks: every call answers each page asked for, and each page's bytes
// equal a plain buffered read of that page.
//
// The file is $PAGE_READ_BENCH_FILE when set (bench/io/page_read_bench.sh makes
// one), else one made once in the temp dir.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/bench_input.hpp"
#include "bench/common/fio_peer.hpp"
#include "bench/common/harness.hpp"

#include "orvane_engine/src/belt/heap.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/io/page_read.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace {

namespace belt = orvane_engine::belt;
namespace runtime = orvane_engine::runtime;
namespace io = orvane_engine::io;

constexpr uint64_t kDefaultFileBytes = 1ull << 30;
constexpr size_t kPagesPerCall = 4096;
constexpr uint64_t kDepths[] = {64, 128, 256};

const std::string& bench_file() {
  return bench::input_file("PAGE_READ_BENCH_FILE", "page_read_bench.bin", kDefaultFileBytes, bench::random_fill());
}

uint64_t file_pages() {
  std::error_code ec;
  return std::filesystem::file_size(bench_file(), ec) / belt::kPageBytes;
}

// "" when the map holds every page of the batch with the bytes a buffered
// read of `plain_fd` gives.
std::string check_batch(const io::PageMap& got, const std::vector<uint64_t>& batch, int plain_fd) {
  if (got.size() != batch.size()) return "the call answered " + std::to_string(got.size()) + " pages";
  std::vector<uint8_t> want(belt::kPageBytes);
  for (uint64_t page : batch) {
    const uint8_t* bytes = got.page(page);
    if (bytes == nullptr) return "page " + std::to_string(page) + " is missing";
    if (::pread(plain_fd, want.data(), want.size(), static_cast<off_t>(page)) != static_cast<ssize_t>(want.size()) ||
        std::memcmp(bytes, want.data(), want.size()) != 0) {
      return "page " + std::to_string(page) + " differs from a plain read";
    }
  }
  return "";
}

void BM_ReadPagesBatchDisarmed(benchmark::State& state) {
  // The malloc tuning the library applies at load: page copies come back
  // from the heap without a trim and a fault per call.
  static const bool tuned = (orvane_engine::belt::heap_tuning_init(8), true);
  (void)tuned;
  const std::string& path = bench_file();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError(("cannot open " + path + " with O_DIRECT").c_str());
    return;
  }
  const uint64_t pages_in_file = file_pages();
  const int plain_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (pages_in_file < 2 * kPagesPerCall || plain_fd < 0) {
    ::close(fd);
    if (plain_fd >= 0) ::close(plain_fd);
    state.SkipWithError("the file is too small or unreadable");
    return;
  }
  belt::Belt disarmed(0, runtime::hash_key());
  orvane_engine::store::ShardEngine engine(path, ::dup(fd));
  engine.durable_end.store(pages_in_file * belt::kPageBytes);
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
      const uint64_t p = (rng() % pages_in_file) * belt::kPageBytes;
      if (seen.insert(p).second) batch.push_back(p);
    }
    state.ResumeTiming();
    auto r = io::read_pages_batch(pages_of, fd, io::kClassOwnFile, batch, depth, {}, false);
    state.PauseTiming();
    const std::string wrong = r.ok() ? check_batch(r.value(), batch, plain_fd) : r.error().text();
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      state.ResumeTiming();
      break;
    }
    read += r.value().size();
    state.ResumeTiming();
  }
  ::posix_fadvise(plain_fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(plain_fd);
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(read));
}
BENCHMARK(BM_ReadPagesBatchDisarmed)
    ->Arg(kDepths[0])
    ->Arg(kDepths[1])
    ->Arg(kDepths[2])
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const bool sqpoll = orvane_engine::runtime::uring_sqpoll();
  std::vector<bench::Ratio> ratios;
  for (const uint64_t depth : kDepths) {
    const std::string d = std::to_string(depth);
    bench::FioJob job{.file = bench_file(), .rw = "randread", .block = belt::kPageBytes,
                      .depth = static_cast<uint32_t>(depth), .size = file_pages() * belt::kPageBytes, .runtime_s = 1,
                      .sqpoll = sqpoll};
    const std::string fio = sqpoll ? "BM_FioRandRead/sqpoll/" : "BM_FioRandRead/";
    bench::register_fio(fio + "plain/" + d, job);
    job.fixedbufs = true;
    bench::register_fio(fio + "fixedbufs/" + d, job);
    const std::string what = "depth " + d + ": read_pages_batch / fio" + (sqpoll ? " --sqthread_poll" : "");
    ratios.push_back({what, "BM_ReadPagesBatchDisarmed/" + d, fio + "plain/" + d, "items_per_second", 0.85});
    ratios.push_back({what + " --fixedbufs", "BM_ReadPagesBatchDisarmed/" + d, fio + "fixedbufs/" + d,
                      "items_per_second", 0.85});
  }
  return bench::run_rounds(argc, argv, 5, ratios);
}
