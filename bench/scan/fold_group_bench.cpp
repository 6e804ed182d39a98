// The group-by histogram answered from a fold: a shard of ROWS node records
// (ids 1.., the u64 at byte 24 the id) with the fold of byte 24 modulo 64
// installed, asked group_by_hist(24, 64), printed beside DuckDB in memory at
// our pool's width running SELECT u % 64, count(*) FROM t GROUP BY 1 over the
// same values (bench/column/column_peer/group_peer.js), in alternating rounds, at
// three row counts. No goal: the fold answers without reading a page, so
// the figure shows what keeping it costs nothing at question time. Both
// answers are checked against the writer's (the sum over the groups g of
// (g + 1) x the group's count).
//
// Environment:
//   FOLD_GROUP_BENCH_ROWS  row counts (default 1000000,10000000,100000000)
//   FOLD_GROUP_BENCH_DIR   where the shards go (default /tmp)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/peer_process.hpp"
#include "bench/common/harness.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/column/group_by_hist.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/fold_spec.hpp"

namespace {

namespace fs = std::filesystem;
namespace column = orvane_engine::column;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;

using bench::env_or;

struct Input {
  uint64_t rows = 0;
  std::unique_ptr<store::ShardEngine> engine;
  std::string check;
};

std::string check_of(const std::vector<uint64_t>& counts) {
  unsigned __int128 c = 0;
  for (size_t g = 0; g < counts.size(); ++g) c += static_cast<unsigned __int128>(g + 1) * counts[g];
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(c % 10)));
    c /= 10;
  } while (c != 0);
  return s;
}

void BM_FoldGroup(benchmark::State& state, Input* in) {
  for (auto _ : state) {
    auto r = column::group_by_hist(*in->engine, 24, 64);
    if (!r.ok() || !r.value().matched || check_of(r.value().counts) != in->check) {
      state.SkipWithError("the fold's answer differs from the writer's");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in->rows));
}

void BM_PeerMod64(benchmark::State& state, Input* in) {
  const std::string script = std::string(KORVEL_SOURCE_DIR) + "/bench/column/column_peer/group_peer.js";
  if (!fs::exists(fs::path(script).parent_path() / "node_modules/@duckdb/node-api")) {
    state.SkipWithError("the peer is not installed (bench/column/column_group_bench.sh installs it)");
    return;
  }
  for (auto _ : state) {
    const auto run = bench::run_check_peer({"node", script, std::to_string(in->rows), "mod64", "5",
                                            std::to_string(orvane_engine::runtime::pool_size_once().width)});
    if (!run.ok) {
      state.SkipWithError(("the peer failed: " + run.why).c_str());
      return;
    }
    if (run.answer != in->check) {
      state.SkipWithError("DuckDB's answer differs from the writer's");
      return;
    }
    state.SetIterationTime(run.ms / 1000.0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in->rows));
}

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = env_or("FOLD_GROUP_BENCH_DIR", "/tmp") + "/fold_group_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  std::vector<std::unique_ptr<Input>> inputs;
  std::vector<bench::Ratio> ratios;
  std::stringstream sizes(env_or("FOLD_GROUP_BENCH_ROWS", "1000000,10000000,100000000"));
  for (std::string part; std::getline(sizes, part, ',');) {
    auto in = std::make_unique<Input>();
    in->rows = std::strtoull(part.c_str(), nullptr, 10);
    auto opened = opening::shard_open_body(tmpl + "/s" + part + ".log", true, std::nullopt, false);
    if (in->rows == 0 || !opened.ok()) {
      std::fprintf(stderr, "fold_group_bench: no shard for %s rows\n", part.c_str());
      return 1;
    }
    in->engine = std::move(opened.value());
    if (orvane_engine::write::set_fold_spec(*in->engine, orvane_engine::write::fold_hist24_spec())) return 1;
    std::vector<uint64_t> counts(64, 0);
    std::vector<uint8_t> batch;
    for (uint64_t id = 1; id <= in->rows; ++id) {
      uint8_t c[64] = {};
      c[0] = 0x10;
      c[2] = 1;
      std::memcpy(c + 8, &id, 8);
      std::memcpy(c + 24, &id, 8);
      ++counts[id % 64];
      batch.insert(batch.end(), c, c + 64);
      if (batch.size() == (1u << 20) || id == in->rows) {
        if (!orvane_engine::write::shard_append_body(*in->engine, batch.data(), batch.size()).ok()) return 1;
        batch.clear();
      }
    }
    in->check = check_of(counts);
    Input* at = in.get();
    const std::string tag = "/" + part;
    benchmark::RegisterBenchmark(("BM_FoldGroup" + tag).c_str(), [at](benchmark::State& s) { BM_FoldGroup(s, at); })
        ->Iterations(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_PeerMod64" + tag).c_str(), [at](benchmark::State& s) { BM_PeerMod64(s, at); })
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    ratios.push_back({"group_by_hist from the fold / DuckDB GROUP BY v % 64, " + part + " rows",
                      "BM_FoldGroup" + tag, "BM_PeerMod64" + tag, "items_per_second", 0.0});
    inputs.push_back(std::move(in));
  }
  const int status = bench::run_rounds(argc, argv, 5, ratios);
  for (auto& in : inputs) lifecycle::shard_engine_drop(std::move(in->engine));
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return status;
}
