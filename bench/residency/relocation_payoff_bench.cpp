// What the janitor's relocation step buys a cold batch fetch of hot ids, in
// alternating rounds beside fio (bench/common/harness.hpp), in two runs of
// the program:
//
// RELOCATION_BENCH_MODE=before: H hot ids, one per 64 KiB of a log of
// H x 64 KiB (each hot id on a page of 64 records; the pages between hold
// pads), fetched cold through fetch_batch (the body of shard_fetch_batch/2;
// the shard's warm slots and belt pages dropped before each batch), pages per
// second, beside fio --rw=randread --bs=4k --iodepth=256 --direct=1 reading
// as many random pages of the same log. Goal: at least 85 % of fio.
//
// RELOCATION_BENCH_MODE=after: the same store after the janitor's steps
// (janitor_step, the body of its relocation step: the first remembers the
// ids the batches asked for, the second relocates those asked for again),
// which pack the H hot ids into H / 64 pages at the log's tail; the same
// cold batch, beside fio --rw=read --bs=1M over those pages (in blocks of
// their size when fewer than 256). Both sides read
// their bytes `kAfterRepeats` times a round (fio as loops, ours as as many
// cold batches), and the ratio is ours / fio in bytes of relocated pages per
// second: within 1.5x of fio's time is at least 0.667.
//
// Every fetch is checked: each container answered carries the id asked.
//
//   RELOCATION_BENCH_DIR  where the logs go (default /tmp); must take O_DIRECT
//   RELOCATION_BENCH_HOT  hot ids per log, a comma list (default 4096,8192,16384)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/fio_peer.hpp"
#include "bench/common/log_fixture.hpp"
#include "bench/common/harness.hpp"

#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/read/fetch_door.hpp"
#include "orvane_engine/src/residency/janitor_relocation.hpp"
#include "orvane_engine/src/residency/resident_purge.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace residency = orvane_engine::residency;

constexpr const char* kProgram = "relocation_payoff_bench";
constexpr uint64_t kPage = 4096;
constexpr uint64_t kPagesPerHot = 16;
// Ids past the dense range: the store has no image, its reads go to the log.
constexpr uint64_t kBig = 1ull << 36;
constexpr uint64_t kAfterRepeats = 32;

[[noreturn]] void die(const std::string& what) { bench::fixture_die(kProgram, what); }

std::string bench_dir() { return bench::bench_dir("RELOCATION_BENCH_DIR"); }

std::vector<uint64_t> sizes() {
  const char* v = std::getenv("RELOCATION_BENCH_HOT");
  std::vector<uint64_t> out;
  std::stringstream in(v != nullptr && *v != 0 ? v : "4096,8192,16384");
  for (std::string part; std::getline(in, part, ',');) {
    const uint64_t n = std::stoull(part);
    if (n == 0 || n % 64 != 0) die("RELOCATION_BENCH_HOT takes multiples of 64, not " + part);
    out.push_back(n);
  }
  return out;
}

struct Store {
  uint64_t hot_n = 0;
  std::string log;
  std::unique_ptr<store::ShardEngine> engine;
  std::vector<uint64_t> hot;  // shuffled
  uint64_t tail_before = 0;   // the log's end before the relocation
  uint64_t tail_bytes = 0;    // what the relocation wrote past it, whole pages
};
std::vector<std::unique_ptr<Store>> g_stores;

using bench::remove_store;

uint64_t hot_id(uint64_t h) { return kBig + 64 * h + 7; }

// H pages of 64 records, each followed by 15 pages of pads.
void write_log(const std::string& path, uint64_t hot_n) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> group(kPage * kPagesPerHot);
  for (uint64_t h = 0; h < hot_n; ++h) {
    for (uint64_t k = 0; k < 64; ++k) bench::fill_record(group.data() + 64 * k, kBig + 64 * h + k);
    for (uint64_t at = kPage; at < group.size(); at += 64) orvane_engine::write_pad(group.data() + at);
    if (::write(fd, group.data(), group.size()) != static_cast<ssize_t>(group.size())) die("short write to " + path);
  }
  if (::fsync(fd) != 0) die("fsync of " + path);
  ::close(fd);
}

// The fetch alone: what a round times.
std::string door_fetch_unchecked(Store& s, std::vector<uint8_t>& out) {
  store::ShardEngine* engines[] = {s.engine.get()};
  static const uint32_t routes[] = {0};
  const orvane_engine::read::FetchRouting routing{engines, 1, routes};
  out.assign(64 * s.hot.size(), 0);
  auto r = orvane_engine::read::fetch_batch(routing, s.hot, out.data(), out.size(), std::nullopt, false);
  return r.ok() ? "" : r.error().text();
}

// Each slot holds the container of the id asked there.
std::string check_answers(const Store& s, const std::vector<uint8_t>& out) {
  std::vector<uint8_t> want(64);
  for (size_t i = 0; i < s.hot.size(); ++i) {
    bench::fill_record(want.data(), s.hot[i]);
    if (std::memcmp(out.data() + 64 * i, want.data(), 64) != 0) {
      return "slot " + std::to_string(i) + " is not the container of id " + std::to_string(s.hot[i]);
    }
  }
  return "";
}

std::string door_fetch(Store& s, std::vector<uint8_t>& out) {
  const std::string failed = door_fetch_unchecked(s, out);
  return failed.empty() ? check_answers(s, out) : failed;
}

// Cold batches: the shard's warm slots and belt pages dropped before each
// (not timed), so that every page is read from the device.
void BM_ColdHotBatch(benchmark::State& state, Store* s, uint64_t repeats) {
  std::vector<uint8_t> out;
  for (auto _ : state) {
    double seconds = 0;
    for (uint64_t r = 0; r < repeats; ++r) {
      (void)residency::purge_resident(*s->engine);
      (void)residency::shard_fifo_clear_body(*s->engine);
      const auto t0 = std::chrono::steady_clock::now();
      std::string wrong = door_fetch_unchecked(*s, out);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Checked outside the timed part, as fio checks nothing.
      if (wrong.empty()) wrong = check_answers(*s, out);
      if (!wrong.empty()) {
        state.SkipWithError(wrong.c_str());
        return;
      }
    }
    state.SetIterationTime(seconds);
  }
  // Before: a page per hot id. After: the pages the relocation wrote.
  const uint64_t pages = repeats == 1 ? s->hot.size() : repeats * (s->tail_bytes / kPage);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pages));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pages * kPage));
}

Store& open_store(uint64_t hot_n) {
  auto s = std::make_unique<Store>();
  s->hot_n = hot_n;
  s->log = bench_dir() + "/relocation_payoff_" + std::to_string(::getpid()) + "_" + std::to_string(hot_n) + ".log";
  remove_store(s->log);
  write_log(s->log, hot_n);
  bench::drop_cached(s->log);
  auto opened = opening::shard_open_body(s->log, true, std::nullopt, false);
  if (!opened.ok()) die("open of " + s->log + ": " + opened.error().text());
  s->engine = std::move(opened.value());
  for (uint64_t h = 0; h < hot_n; ++h) s->hot.push_back(hot_id(h));
  std::mt19937_64 rng(hot_n);
  std::shuffle(s->hot.begin(), s->hot.end(), rng);
  s->tail_before = hot_n * kPagesPerHot * kPage;
  g_stores.push_back(std::move(s));
  return *g_stores.back();
}

// The janitor's two steps: the first remembers what the batch asked for, the
// second relocates what the next batch asked for again.
void relocate(Store& s) {
  std::vector<uint8_t> out;
  residency::JanitorStepOutcome last;
  for (int step = 0; step < 2; ++step) {
    if (const std::string wrong = door_fetch(s, out); !wrong.empty()) die("fetch before a step: " + wrong);
    auto r = residency::janitor_step(*s.engine, 0);
    if (!r.ok()) die("janitor step: " + r.error());
    last = r.value();
  }
  std::printf("%llu hot ids: the janitor's second step relocated %llu ids, %llu pages before, %llu after\n",
              static_cast<unsigned long long>(s.hot_n), static_cast<unsigned long long>(last.relocated),
              static_cast<unsigned long long>(last.pages_before), static_cast<unsigned long long>(last.pages_after));
  if (last.relocated != s.hot_n || last.pages_after != s.hot_n / 64) die("the step did not pack the hot ids");
  bench::drop_cached(s.log);
  struct stat st {};
  if (::stat(s.log.c_str(), &st) != 0) die("stat of " + s.log);
  s.tail_bytes = (static_cast<uint64_t>(st.st_size) - s.tail_before + kPage - 1) / kPage * kPage;
  std::printf("%llu hot ids: the log grew by %llu bytes at its tail\n", static_cast<unsigned long long>(s.hot_n),
              static_cast<unsigned long long>(s.tail_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode_env = std::getenv("RELOCATION_BENCH_MODE");
  const std::string mode = mode_env != nullptr && *mode_env != 0 ? mode_env : "before";
  if (mode != "before" && mode != "after") die("RELOCATION_BENCH_MODE must be before or after");
  std::vector<bench::Ratio> ratios;
  for (const uint64_t n : sizes()) {
    Store& s = open_store(n);
    const std::string k = std::to_string(n);
    const uint64_t log_bytes = n * kPagesPerHot * kPage;
    std::printf("%s: %llu hot ids over a log of %llu MiB (%s)\n", mode.c_str(), static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(log_bytes >> 20), s.log.c_str());
    if (mode == "before") {
      benchmark::RegisterBenchmark(("BM_ColdHotBatch/" + k).c_str(),
                                   [&s](benchmark::State& st) { BM_ColdHotBatch(st, &s, 1); })
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      const bench::FioJob job{.file = s.log, .rw = "randread", .block = kPage, .depth = 256, .size = log_bytes,
                              .io_size = n * kPage};
      bench::register_fio("BM_FioRandRead4k/" + k, job);
      ratios.push_back({k + " hot ids, cold batch before relocation pages/s / fio randread 4k qd256",
                        "BM_ColdHotBatch/" + k, "BM_FioRandRead4k/" + k, "items_per_second", 0.85});
    } else {
      relocate(s);
      benchmark::RegisterBenchmark(("BM_ColdHotBatchRelocated/" + k).c_str(),
                                   [&s](benchmark::State& st) { BM_ColdHotBatch(st, &s, kAfterRepeats); })
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      const bench::FioJob job{.file = s.log, .rw = "read", .block = std::min<uint64_t>(1 << 20, s.tail_bytes), .depth = 1, .offset = s.tail_before,
                              .size = s.tail_bytes, .loops = kAfterRepeats};
      bench::register_fio("BM_FioRead1M/" + k, job);
      ratios.push_back({k + " hot ids, cold batch after relocation / fio read 1M of the relocated pages (bytes/s)",
                        "BM_ColdHotBatchRelocated/" + k, "BM_FioRead1M/" + k, "bytes_per_second", 1 / 1.5});
    }
  }
  const int rc = bench::run_rounds(argc, argv, 5, ratios);
  for (auto& s : g_stores) {
    lifecycle::shard_engine_drop(std::move(s->engine));
    remove_store(s->log);
  }
  return rc;
}
