// The column-backed popcount of a bit column (the gate's block, its extent
// split over the pool) beside the u64 sweep floor: as many threads as the
// pool is wide summing every u64 of the same bytes held in one buffer, in
// alternating rounds (bench/common/harness.hpp), at three sizes. Goal: at
// least 60 % of the floor's bytes per second.
//
// The store (one bit column, 448 rows a line, as the checkpoint leaves it)
// is written here and sits in the page cache as a built store does; the
// popcount is checked against the bits the writer set.
//
// Environment:
//   COLUMN_POPCOUNT_BENCH_ROWS  row counts (default 100000000,1000000000,4000000000)
//   COLUMN_POPCOUNT_BENCH_DIR   where the stores go (default: the current folder)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/harness.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/column/answers/popcount.hpp"
#include "orvane_engine/src/column/column_format.hpp"
#include "orvane_engine/src/column/column_gate.hpp"

namespace {

namespace fs = std::filesystem;
namespace column = orvane_engine::column;
namespace store = orvane_engine::store;

constexpr uint32_t kKey = 40;

using bench::env_or;

struct Input {
  uint64_t rows = 0;
  std::string store;
  uint64_t bits = 0;
  uint64_t extent = 0;
  column::ColumnBlock block;
  store::ColumnMapCache maps;
  std::vector<uint64_t> floor;  // the extent's bytes in one buffer
};

bool write_store(Input& in) {
  const int fd = ::open(in.store.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  column::ColumnHeader h{.flags = column::kColumnComplete, .key = kKey, .kind = column::kColumnKindBits,
                        .slot_count = in.rows, .watermark = 4096, .shard_index = 0, .digest = {}};
  std::vector<uint8_t> buf;
  const auto head = column::encode_column_header(h);
  buf.insert(buf.end(), head.begin(), head.end());
  uint64_t off = 0, x = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  for (uint64_t first = 0; first < in.rows; first += column::kBitsPerLine) {
    std::array<uint64_t, 7> w{};
    for (uint64_t k = 0; k < 7; ++k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const uint64_t from = first + 64 * k;
      const uint64_t keep = from >= in.rows ? 0 : (in.rows - from >= 64 ? ~uint64_t{0} : (uint64_t{1} << (in.rows - from)) - 1);
      w[k] = x & keep;
      in.bits += static_cast<uint64_t>(std::popcount(w[k]));
    }
    const auto line = column::encode_column_line(w);
    buf.insert(buf.end(), line.begin(), line.end());
    if (buf.size() >= (1u << 20)) {
      ok = ok && ::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(buf.size());
      off += buf.size();
      buf.clear();
    }
  }
  ok = ok && ::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(buf.size());
  ok = ok && ::ftruncate(fd, static_cast<off_t>(column::column_region_bytes(in.rows))) == 0;
  // The gate reads a block only under the digest its header carries.
  ok = ok && column::column_block_digest_stamp(fd, in.store, 0, column::column_region_containers(in.rows)).ok();
  ::close(fd);
  return ok;
}

void BM_Popcount(benchmark::State& state, Input* in) {
  for (auto _ : state) {
    auto r = column::column_block_popcount(in->block, in->maps);
    if (!r.ok() || !r.value() || r.value()->set_bits != in->bits || r.value()->n != in->rows) {
      state.SkipWithError("the popcount differs from the writer's");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->extent));
}

void BM_SweepFloor(benchmark::State& state, Input* in) {
  const uint64_t width = std::max<uint64_t>(orvane_engine::runtime::pool_size_once().width, 1);
  const uint64_t words = in->floor.size();
  for (auto _ : state) {
    std::vector<uint64_t> sums(width, 0);
    std::vector<std::thread> threads;
    const uint64_t per = (words + width - 1) / width;
    for (uint64_t t = 0; t < width; ++t) {
      threads.emplace_back([&, t] {
        const uint64_t a = std::min(words, t * per), b = std::min(words, a + per);
        uint64_t s = 0;
        for (uint64_t i = a; i < b; ++i) s += in->floor[i];
        sums[t] = s;
      });
    }
    for (auto& th : threads) th.join();
    uint64_t s = 0;
    for (uint64_t v : sums) s += v;
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->extent));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::path(env_or("COLUMN_POPCOUNT_BENCH_DIR", ".")) /
                       ("column_popcount_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::unique_ptr<Input>> inputs;
  std::vector<bench::Ratio> ratios;
  std::stringstream sizes(env_or("COLUMN_POPCOUNT_BENCH_ROWS", "100000000,1000000000,4000000000"));
  for (std::string part; std::getline(sizes, part, ',');) {
    auto in = std::make_unique<Input>();
    in->rows = std::strtoull(part.c_str(), nullptr, 10);
    in->store = (dir / ("b" + part + ".log.col")).string();
    if (in->rows == 0 || !write_store(*in)) {
      std::fprintf(stderr, "column_popcount_bench: cannot write %s (rows above 0?)\n", in->store.c_str());
      fs::remove_all(dir);
      return 1;
    }
    auto block = column::column_gate_at(in->store, kKey);
    if (!block.ok() || !block.value() || !block.value()->usable) {
      std::fprintf(stderr, "column_popcount_bench: the gate found no usable block\n");
      fs::remove_all(dir);
      return 1;
    }
    in->block = *block.value();
    in->extent = (64 + 64 * column::column_bit_lines(in->rows) + 4095) / 4096 * 4096;
    in->floor.assign(in->extent / 8, 0);
    const int fd = ::open(in->store.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, in->floor.data(), in->extent, 0) != static_cast<ssize_t>(in->extent)) {
      std::fprintf(stderr, "column_popcount_bench: cannot read the store back\n");
      fs::remove_all(dir);
      return 1;
    }
    ::close(fd);
    Input* at = in.get();
    const std::string tag = "/" + part;
    benchmark::RegisterBenchmark(("BM_Popcount" + tag).c_str(), [at](benchmark::State& s) { BM_Popcount(s, at); })
        ->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_SweepFloor" + tag).c_str(), [at](benchmark::State& s) { BM_SweepFloor(s, at); })
        ->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
    ratios.push_back({"popcount / u64 sweep floor, " + part + " rows", "BM_Popcount" + tag, "BM_SweepFloor" + tag,
                      "bytes_per_second", 0.6});
    inputs.push_back(std::move(in));
  }
  const int status = bench::run_rounds(argc, argv, 5, ratios);
  fs::remove_all(dir);
  return status;
}
