// The column-backed group count and grouped sum over a column store of ROWS
// rows, beside DuckDB in memory at our pool's width running the same GROUP
// BY over the same values (bench/column/column_peer/group_peer.js), alternating in
// rounds, at three row counts:
//
//   BM_GroupCount/<rows>  two digit specs {a, 0, 1, 9} and {b, 0, 10, 9}, 100
//       groups. Peer: SELECT b * 10 + a, count(*) FROM t GROUP BY 1.
//   BM_SumGrouped/<rows>  the sum of v per k mod 1000. Peer: SELECT k,
//       sum(v) FROM t GROUP BY k.
//   Goal for each: at least DuckDB's rows per second.
//
// Row i holds a = i % 10, b = (i / 10) % 10, k = i % 1000 and
// v = 2 x ((i * 2654435761) % 2000001 - 1000000) (even, so never the empty
// value of a column), which both sides make on their
// own. The store (four value blocks, as the checkpoint leaves them) is
// written here and sits in the page cache as a built store does. Both sides'
// answers are checked against the same figure (the sum over the groups g of
// (g + 1) x the group's answer) worked out by the writer.
//
// Environment:
//   COLUMN_GROUP_BENCH_ROWS  row counts (default 1000000,10000000,100000000)
//   COLUMN_GROUP_BENCH_DIR   where the stores go (default: the current folder)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/peer_process.hpp"
#include "bench/common/harness.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/column/answers/group_count.hpp"
#include "orvane_engine/src/column/answers/sum_grouped.hpp"
#include "orvane_engine/src/column/column_format.hpp"
#include "orvane_engine/src/column/column_gate.hpp"

namespace {

namespace fs = std::filesystem;
namespace column = orvane_engine::column;
namespace store = orvane_engine::store;

constexpr int kPeerIterations = 5;
constexpr uint32_t kKeyA = 16, kKeyB = 24, kKeyV = 32, kKeyK = 40;

using bench::env_or;

uint64_t value_of(uint32_t key, uint64_t i) {
  switch (key) {
    case kKeyA: return i % 10;
    case kKeyB: return (i / 10) % 10;
    case kKeyK: return i % 1000;
    // Even, so never -1: the empty value of a column.
    default: return static_cast<uint64_t>((static_cast<int64_t>((i * 2654435761ull) % 2000001) - 1000000) * 2);
  }
}

std::string decimal(__int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (u != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return neg ? "-" + s : s;
}

struct Input {
  uint64_t rows = 0;
  std::string store;
  std::string count_check, sum_check;  // the writer's figures
  std::vector<column::ColumnBlock> count_blocks;
  column::ColumnBlock group, value;
  store::ColumnMapCache maps;
};

// The four value blocks of the rows, in key order a, b, v, k.
bool write_store(Input& in) {
  const int fd = ::open(in.store.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const uint64_t block = column::column_region_bytes(in.rows);
  bool ok = true;
  const std::array<uint32_t, 4> keys = {kKeyA, kKeyB, kKeyV, kKeyK};
  for (size_t b = 0; b < keys.size(); ++b) {
    column::ColumnHeader h{.flags = column::kColumnComplete, .key = keys[b], .kind = 0, .slot_count = in.rows,
                          .watermark = 4096, .shard_index = 0, .digest = {}};
    std::vector<uint8_t> buf;
    const auto head = column::encode_column_header(h);
    buf.insert(buf.end(), head.begin(), head.end());
    uint64_t off = b * block;
    for (uint64_t first = 0; first < in.rows; first += 7) {
      std::array<uint64_t, 7> w{};
      for (uint64_t k = 0; k < 7; ++k) w[k] = first + k < in.rows ? value_of(keys[b], first + k) : column::kColumnEmpty;
      const auto line = column::encode_column_line(w);
      buf.insert(buf.end(), line.begin(), line.end());
      if (buf.size() >= (1u << 20)) {
        ok = ok && ::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(buf.size());
        off += buf.size();
        buf.clear();
      }
    }
    ok = ok && ::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(buf.size());
  }
  ok = ok && ::ftruncate(fd, static_cast<off_t>(keys.size() * block)) == 0;
  // The gate reads a block only under the digest its header carries.
  for (size_t b = 0; b < keys.size(); ++b) {
    ok = ok && column::column_block_digest_stamp(fd, in.store, b * block, column::column_region_containers(in.rows)).ok();
  }
  ::close(fd);
  std::vector<uint64_t> counts(100, 0);
  std::vector<__int128> sums(1000, 0);
  for (uint64_t i = 0; i < in.rows; ++i) {
    ++counts[value_of(kKeyA, i) + 10 * value_of(kKeyB, i)];
    sums[value_of(kKeyK, i)] += static_cast<int64_t>(value_of(kKeyV, i));
  }
  __int128 c = 0, s = 0;
  for (size_t g = 0; g < counts.size(); ++g) c += static_cast<__int128>(g + 1) * counts[g];
  for (size_t g = 0; g < sums.size(); ++g) s += static_cast<__int128>(g + 1) * sums[g];
  in.count_check = decimal(c);
  in.sum_check = decimal(s);
  return ok;
}

std::optional<column::ColumnBlock> gate(const Input& in, uint32_t key) {
  auto b = column::column_gate_at(in.store, key);
  if (!b.ok() || !b.value() || !b.value()->usable) return std::nullopt;
  return *b.value();
}

const std::vector<column::GroupSpec> kSpecs = {{kKeyA, 0, 1, 9}, {kKeyB, 0, 10, 9}};

void BM_GroupCount(benchmark::State& state, Input* in) {
  for (auto _ : state) {
    auto r = column::column_blocks_group_count(in->count_blocks, kSpecs, 100, in->maps);
    __int128 check = 0;
    if (r.ok() && r.value()) {
      for (size_t g = 0; g < r.value()->size(); ++g) check += static_cast<__int128>(g + 1) * (*r.value())[g];
    }
    if (!r.ok() || !r.value() || decimal(check) != in->count_check) {
      state.SkipWithError("the group count differs from the writer's");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in->rows));
}

void BM_SumGrouped(benchmark::State& state, Input* in) {
  for (auto _ : state) {
    auto r = column::column_blocks_sum_grouped(in->group, in->value, 1000, in->maps);
    __int128 check = 0;
    if (r.ok() && r.value()) {
      for (size_t g = 0; g < r.value()->size(); ++g) {
        const auto& x = (*r.value())[g];
        const __int128 sum = static_cast<__int128>((static_cast<unsigned __int128>(static_cast<uint64_t>(x.high)) << 64) | x.low);
        check += static_cast<__int128>(g + 1) * sum;
      }
    }
    if (!r.ok() || !r.value() || decimal(check) != in->sum_check) {
      state.SkipWithError("the grouped sum differs from the writer's");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in->rows));
}

void BM_Peer(benchmark::State& state, Input* in, const std::string& query) {
  const std::string script = std::string(KORVEL_SOURCE_DIR) + "/bench/column/column_peer/group_peer.js";
  if (!fs::exists(fs::path(script).parent_path() / "node_modules/@duckdb/node-api")) {
    state.SkipWithError("the peer is not installed (bench/column/column_group_bench.sh installs it)");
    return;
  }
  const std::string& want = query == "count" ? in->count_check : in->sum_check;
  for (auto _ : state) {
    const auto run = bench::run_check_peer({"node", script, std::to_string(in->rows), query,
                                            std::to_string(kPeerIterations),
                                            std::to_string(orvane_engine::runtime::pool_size_once().width)});
    if (!run.ok) {
      state.SkipWithError(("the peer failed: " + run.why).c_str());
      return;
    }
    const std::string& check = run.answer;
    if (check != want) {
      state.SkipWithError(("DuckDB answered " + check + ", the writer " + want).c_str());
      return;
    }
    state.SetIterationTime(run.ms / 1000.0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in->rows));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::path(env_or("COLUMN_GROUP_BENCH_DIR", ".")) /
                       ("column_group_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::unique_ptr<Input>> inputs;
  std::vector<bench::Ratio> ratios;
  std::stringstream sizes(env_or("COLUMN_GROUP_BENCH_ROWS", "1000000,10000000,100000000"));
  for (std::string part; std::getline(sizes, part, ',');) {
    auto in = std::make_unique<Input>();
    in->rows = std::strtoull(part.c_str(), nullptr, 10);
    if (in->rows == 0) {
      std::fprintf(stderr, "column_group_bench: COLUMN_GROUP_BENCH_ROWS holds row counts above 0\n");
      fs::remove_all(dir);
      return 1;
    }
    in->store = (dir / ("t" + part + ".log.col")).string();
    if (!write_store(*in)) {
      std::fprintf(stderr, "column_group_bench: cannot write %s\n", in->store.c_str());
      fs::remove_all(dir);
      return 1;
    }
    auto a = gate(*in, kKeyA), b = gate(*in, kKeyB), v = gate(*in, kKeyV), k = gate(*in, kKeyK);
    if (!a || !b || !v || !k) {
      std::fprintf(stderr, "column_group_bench: the gate found no usable block in %s\n", in->store.c_str());
      fs::remove_all(dir);
      return 1;
    }
    in->count_blocks = {*a, *b};
    in->group = *k;
    in->value = *v;
    Input* at = in.get();
    const std::string tag = "/" + part;
    benchmark::RegisterBenchmark(("BM_GroupCount" + tag).c_str(), [at](benchmark::State& s) { BM_GroupCount(s, at); })
        ->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_PeerCount" + tag).c_str(), [at](benchmark::State& s) { BM_Peer(s, at, "count"); })
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_SumGrouped" + tag).c_str(), [at](benchmark::State& s) { BM_SumGrouped(s, at); })
        ->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_PeerSum" + tag).c_str(), [at](benchmark::State& s) { BM_Peer(s, at, "sum"); })
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    ratios.push_back({"group count, 100 groups: ours / DuckDB, " + part + " rows", "BM_GroupCount" + tag,
                      "BM_PeerCount" + tag, "items_per_second", 1.0});
    ratios.push_back({"grouped sum, 1000 groups: ours / DuckDB, " + part + " rows", "BM_SumGrouped" + tag,
                      "BM_PeerSum" + tag, "items_per_second", 1.0});
    inputs.push_back(std::move(in));
  }
  const int status = bench::run_rounds(argc, argv, 5, ratios);
  fs::remove_all(dir);
  return status;
}
