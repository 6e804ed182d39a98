// What an armed fold costs the appends that keep it current, in alternating
// rounds (bench/common/harness.hpp): 1 MiB batches of node records from 1
// and 4 appender threads to a fresh shard, with a histogram fold of byte 24
// modulo 64 installed before the clock runs (BM_Folded) and with none
// (BM_Plain), at three sizes of bytes per round. Goal: the folded appends
// keep at least 90 % of the plain appends' bytes per second.
//
// Checks: after each round durable_end is the bytes written, and the fold's
// count is the number of records appended (every id is new).
//
// Sizes: $FOLD_APPEND_BENCH_MIB (default 32,128,512); the files live in
// $FOLD_APPEND_BENCH_DIR (default /tmp).
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/log_fixture.hpp"
#include "bench/common/harness.hpp"

#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/fold_spec.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;

constexpr uint64_t kMiB = 1ull << 20;
// Set once in main before a benchmark runs, then only read, so the benchmark bodies share it
// without a lock.
std::string g_dir;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fold_append_bench: %s\n", what.c_str());
  std::exit(1);
}

using bench::remove_store;

// Fills buf with whole 64-byte records of consecutive ids. The value at byte 24 is the id times an
// odd constant, so on a little-endian host id 1 puts 0x15 there (21 modulo 64) and id 2 puts 0x2A
// (42). Since the factor is odd, 64 consecutive ids reach 64 different remainders and spread
// evenly over the histogram.
void fill(std::vector<uint8_t>& buf, uint64_t first_id) {
  for (uint64_t i = 0; i < buf.size() / 64; ++i) {
    uint8_t* c = buf.data() + 64 * i;
    std::memset(c, 0, 64);
    const uint64_t id = first_id + i, v = id * 0x9E3779B97F4A7C15ull;
    const uint32_t gen = 1;
    c[0] = 0x10;
    std::memcpy(c + 2, &gen, 4);
    std::memcpy(c + 8, &id, 8);
    std::memcpy(c + 24, &v, 8);
  }
}

void BM_Appends(benchmark::State& state, uint64_t mib, uint64_t appenders, bool folded) {
  const std::string path = g_dir + "/shard.log";
  // Batches of 1 MiB per thread, at least one: 32 MiB from 4 appenders gives 8 each, while 2 MiB
  // from 4 gives 1 each and so writes 4 MiB. The totals below are therefore computed from
  // per_thread, not from mib.
  const uint64_t per_thread = std::max<uint64_t>(mib / appenders, 1);
  for (auto _ : state) {
    state.PauseTiming();
    remove_store(path);
    auto opened = opening::shard_open_body(path, true, std::nullopt, false);
    if (!opened.ok()) {
      state.SkipWithError(opened.error().text().c_str());
      return;
    }
    store::ShardEngine& engine = *opened.value();
    // A truthy result from set_fold_spec is taken as failure. The fold goes in while the shard is
    // still empty, so its count can be compared with the whole round.
    if (folded && orvane_engine::write::set_fold_spec(engine, orvane_engine::write::fold_hist_spec(24, 64).value())) {
      state.SkipWithError("the fold could not be installed");
      return;
    }
    // The whole round is held in memory before the clock runs, so the timed part does not include
    // generating records.
    std::vector<std::vector<std::vector<uint8_t>>> batches(appenders);
    for (uint64_t t = 0; t < appenders; ++t) {
      for (uint64_t b = 0; b < per_thread; ++b) {
        std::vector<uint8_t> buf(kMiB);
        // Each batch has 16,384 ids of its own. With per_thread 8, thread 1 starts at 1 + 8 *
        // 16384 = 131073, right after thread 0's last id. An overlap would break the rule that
        // every id is new.
        fill(buf, 1 + (t * per_thread + b) * (kMiB / 64));
        batches[t].push_back(std::move(buf));
      }
    }
    std::atomic<bool> failed{false};
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < appenders; ++t) {
      // t is captured by value because the loop changes it while the threads run; the rest is
      // captured by reference and outlives the join below.
      threads.emplace_back([&, t] {
        for (const auto& buf : batches[t]) {
          if (!orvane_engine::write::shard_append_body(engine, buf.data(), buf.size()).ok()) failed.store(true);
        }
      });
    }
    for (auto& th : threads) th.join();
    state.PauseTiming();
    const uint64_t total = appenders * per_thread * kMiB;
    // The first failed check sets the text and the later ones are skipped, so a refused append is
    // not reported as a wrong durable_end.
    std::string wrong;
    if (failed.load()) wrong = "an append was refused";
    if (wrong.empty() && engine.durable_end.load() != total) wrong = "durable_end is not the bytes written";
    if (wrong.empty() && folded) {
      // A fold without figures fails the round too. For 32 MiB the expected count is 524,288.
      const auto f = orvane_engine::write::fold_figures(engine);
      if (!f || static_cast<uint64_t>(f->count) != total / 64) wrong = "the fold does not count every record";
    }
    // engine refers into opened, so everything read from it must come before this move. The files
    // are removed only after the engine is dropped.
    lifecycle::shard_engine_drop(std::move(opened.value()));
    remove_store(path);
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      return;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * appenders * per_thread * kMiB));
}

// An unset or empty variable gives the default list. A part that parses to 0, such as text or the
// gap in "32,,128", ends the program.
std::vector<uint64_t> sizes() {
  const char* env = std::getenv("FOLD_APPEND_BENCH_MIB");
  std::stringstream in(env != nullptr && *env != 0 ? env : "32,128,512");
  std::vector<uint64_t> out;
  for (std::string part; std::getline(in, part, ',');) {
    const uint64_t mib = std::strtoull(part.c_str(), nullptr, 10);
    if (mib == 0) die("FOLD_APPEND_BENCH_MIB holds sizes in MiB, 1 and up, separated by commas");
    out.push_back(mib);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("FOLD_APPEND_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/fold_append_bench.XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl is the real folder name from here on.
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a folder from " + tmpl);
  g_dir = tmpl;
  std::vector<bench::Ratio> ratios;
  for (uint64_t mib : sizes()) {
    for (uint64_t appenders : {uint64_t{1}, uint64_t{4}}) {
      const std::string tag = "/" + std::to_string(mib) + "MiB/" + std::to_string(appenders);
      for (bool folded : {false, true}) {
        const std::string name = std::string(folded ? "BM_Folded" : "BM_Plain") + tag;
        // Captured by value: the body runs inside run_rounds, when these loop variables are gone.
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { BM_Appends(s, mib, appenders, folded); })
            ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
      }
      ratios.push_back({"folded / plain appends, " + std::to_string(mib) + " MiB from " + std::to_string(appenders),
                        "BM_Folded" + tag, "BM_Plain" + tag, "bytes_per_second", 0.9});
    }
  }
  const int rc = bench::run_rounds(argc, argv, 5, ratios);
  // With an error_code a failed cleanup does not throw, and the exit code stays that of the
  // rounds.
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
