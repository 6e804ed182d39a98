// The column-backed count of `value > x` over a column store of ROWS u64
// values (the gate finding the block, then the ranges over the pool), beside
// DuckDB in memory with all its threads running
// SELECT count(*) FROM t WHERE v > x over the same values
// (bench/column/column_peer/peer.js), alternating in rounds.
//
// The values are v_i = (i * 6364136223846793005 + 1442695040888963407) mod
// 2^64, which both sides make on their own; x = 2^63, so about half pass.
// The column store is written here, region header and lines, as the
// checkpoint leaves it; it sits in the page cache as a built store does.
// Both counts are checked against the count the writer made.
//
// Environment:
//   COLUMN_COUNT_BENCH_ROWS  rows (default 100,000,000)
//   COLUMN_COUNT_BENCH_DIR   where the store goes (default: the current folder)
//   COLUMN_COUNT_BENCH_PEER  the peer script (default bench/column/column_peer/peer.js)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/peer_process.hpp"
#include "bench/common/harness.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/column/column_format.hpp"
#include "orvane_engine/src/column/column_gate.hpp"
#include "orvane_engine/src/column/column_scan.hpp"

namespace {

namespace fs = std::filesystem;
namespace column = orvane_engine::column;
namespace store = orvane_engine::store;

constexpr uint64_t kA = 6364136223846793005ull;
constexpr uint64_t kB = 1442695040888963407ull;
constexpr uint64_t kThreshold = 1ull << 63;
constexpr uint32_t kKey = 24;
constexpr int kPeerIterations = 10;

using bench::env_or;

struct Input {
  uint64_t rows = 0;
  std::string store;
  uint64_t expected = 0;  // values above the threshold
};
Input g_in;
// As a shard keeps its store's mapping between scans.
store::ColumnMapCache g_maps;

// The store of one value column over the rows: header, lines, padding.
bool write_store(const std::string& path, uint64_t rows, uint64_t& expected) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  column::ColumnHeader h{.flags = column::kColumnComplete, .key = kKey, .kind = 0, .slot_count = rows,
                        .watermark = 4096, .shard_index = 0, .digest = {}};
  std::vector<uint8_t> buf;
  buf.reserve(1 << 20);
  const auto head = column::encode_column_header(h);
  buf.insert(buf.end(), head.begin(), head.end());
  uint64_t off = 0;
  bool ok = true;
  const auto drain = [&] {
    ok = ok && ::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(buf.size());
    off += buf.size();
    buf.clear();
  };
  expected = 0;
  for (uint64_t first = 0; first < rows; first += 7) {
    std::array<uint64_t, 7> w{};
    for (uint64_t k = 0; k < 7; ++k) {
      const uint64_t i = first + k;
      w[k] = i < rows ? i * kA + kB : column::kColumnEmpty;
      if (i < rows && w[k] == column::kColumnEmpty) w[k] = 0;  // the sentinel is never a value here
      expected += i < rows && w[k] > kThreshold;
    }
    const auto line = column::encode_column_line(w);
    buf.insert(buf.end(), line.begin(), line.end());
    if (buf.size() >= (1u << 20)) drain();
  }
  drain();
  ok = ok && ::ftruncate(fd, static_cast<off_t>(column::column_region_bytes(rows))) == 0;
  // The gate reads a block only under the digest its header carries.
  ok = ok && column::column_block_digest_stamp(fd, path, 0, column::column_region_containers(rows)).ok();
  ::close(fd);
  return ok;
}

void BM_ColumnCount(benchmark::State& state) {
  const uint64_t width = orvane_engine::runtime::pool_size_once().width;
  for (auto _ : state) {
    auto block = column::column_gate_at(g_in.store, kKey);
    if (!block.ok() || !block.value() || !block.value()->usable) {
      state.SkipWithError("the gate found no usable block");
      return;
    }
    auto count = column::column_block_count(*block.value(), 0, kThreshold, width, &g_maps);
    if (!count.ok() || !count.value() || *count.value() != g_in.expected) {
      state.SkipWithError("the column count differs from the writer's");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_in.rows));
  state.counters["width"] = static_cast<double>(width);
}

void BM_PeerDuckdb(benchmark::State& state) {
  const std::string script = env_or("COLUMN_COUNT_BENCH_PEER", std::string(KORVEL_SOURCE_DIR) + "/bench/column/column_peer/peer.js");
  if (!fs::exists(fs::path(script).parent_path() / "node_modules/@duckdb/node-api")) {
    state.SkipWithError("the peer is not installed (bench/column/column_count_bench.sh installs it)");
    return;
  }
  for (auto _ : state) {
    const auto run = bench::run_count_peer({"node", script, std::to_string(g_in.rows), std::to_string(kThreshold),
                                            std::to_string(kPeerIterations),
                                            std::to_string(orvane_engine::runtime::pool_size_once().width)});
    if (!run.ok) {
      state.SkipWithError(("the peer failed: " + run.why).c_str());
      return;
    }
    if (run.count != g_in.expected) {
      state.SkipWithError(("DuckDB counted " + std::to_string(run.count) + ", the writer " +
                           std::to_string(g_in.expected)).c_str());
      return;
    }
    state.SetIterationTime(run.ms / 1000.0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_in.rows));
}

}  // namespace

int main(int argc, char** argv) {
  g_in.rows = std::strtoull(env_or("COLUMN_COUNT_BENCH_ROWS", "100000000").c_str(), nullptr, 10);
  if (g_in.rows == 0) {
    std::fprintf(stderr, "column_count_bench: COLUMN_COUNT_BENCH_ROWS must be a count above 0\n");
    return 1;
  }
  const fs::path dir = fs::path(env_or("COLUMN_COUNT_BENCH_DIR", ".")) /
                       ("column_count_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  g_in.store = (dir / "t.log.col").string();
  if (!write_store(g_in.store, g_in.rows, g_in.expected)) {
    std::fprintf(stderr, "column_count_bench: cannot write %s\n", g_in.store.c_str());
    fs::remove_all(dir);
    return 1;
  }
  std::printf("Column of %llu u64 values (%.1f MiB of store), count of v > 2^63 = %llu\n",
              static_cast<unsigned long long>(g_in.rows),
              static_cast<double>(column::column_region_bytes(g_in.rows)) / (1 << 20),
              static_cast<unsigned long long>(g_in.expected));
  benchmark::RegisterBenchmark("BM_ColumnCount", BM_ColumnCount)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_PeerDuckdb", BM_PeerDuckdb)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  const int status = bench::run_rounds(
      argc, argv, 5, {{"column count: ours / DuckDB (rows per second)", "BM_ColumnCount", "BM_PeerDuckdb", "items_per_second", 1.0}});
  fs::remove_all(dir);
  return status;
}
