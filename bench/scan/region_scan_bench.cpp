// The read-path measurements beside fio on the same files, in alternating
// rounds (bench/common/harness.hpp), at three log sizes:
//
//   BM_Region/<MiB>    scan_region_uring over the whole log with the belt
//       disarmed, 64 reads of 1 MiB in flight. Peer: BM_FioUring/<MiB>, fio
//       --ioengine=io_uring --rw=read --bs=1M --iodepth=64 --direct=1
//       --fixedbufs. Goal: at least 90 % of fio's bytes per second.
//   BM_RegionSmallPages/<MiB>  the same scan through a ring whose buffer is on
//       small pages, as every region ran before those longer than one run
//       took a huge-page one: a same-binary before (no goal).
//   BM_Checksum/<MiB>  read_scan_checksum, 1 MiB O_DIRECT positioned reads.
//       Peer: BM_FioPsync/<MiB>, fio --ioengine=psync --bs=1M --direct=1.
//       Goal: at least 90 %.
//   BM_Striped/<MiB>   striped_scan_region over four shards of a quarter of
//       the size each, one pinned thread per shard. Peer: BM_FioJobs/<MiB>,
//       fio as for BM_FioUring with --numjobs=4, one job per shard's log.
//       Goal: at least 85 %.
//
// Each log is written with plain file writes (node records, ids from 1) and
// opened as a shard; every answer is checked against the checksum worked out
// while writing. The files live in a fresh folder under
// $REGION_SCAN_BENCH_DIR (default /tmp), which must take O_DIRECT; the sizes
// are $REGION_SCAN_BENCH_MIB (default 256,1024,4096). The striped scan's four
// logs double the bytes on disk, so $REGION_SCAN_BENCH_STRIPED_MIB names the
// sizes it runs at (default every size; "none" for none): the 4 GiB region
// alone needs 4 GiB of files, with its stripes 8.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/fio_peer.hpp"
#include "bench/common/log_fixture.hpp"
#include "bench/common/harness.hpp"

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/scan/measure/checksum.hpp"
#include "orvane_engine/src/scan/measure/region_scan.hpp"
#include "orvane_engine/src/scan/measure/striped.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/opening/open.hpp"

namespace {

namespace scan = orvane_engine::scan;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace belt = orvane_engine::belt;
namespace runtime = orvane_engine::runtime;

constexpr uint64_t kMiB = 1ull << 20;

struct Log {
  uint64_t mib = 0;
  std::string path;
  std::unique_ptr<store::ShardEngine> engine;
  scan::RegionAnswer region;
  scan::ChecksumAnswer checksum;
};

std::string g_dir;
// Per size, the four quarter-size logs the striped scan and fio's four jobs read.
std::vector<std::vector<std::unique_ptr<Log>>> g_stripes;
std::vector<std::unique_ptr<Log>> g_logs;
std::unique_ptr<belt::Belt> g_disarmed;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "region_scan_bench: %s\n", what.c_str());
  std::exit(1);
}

// The log of `mib` MiB of node records, with the answers both scans owe.
void write_log(Log& log) {
  const int fd = ::open(log.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + log.path + ": " + std::strerror(errno));
  std::vector<uint8_t> buf(kMiB, 0);
  uint64_t id = 1;
  for (uint64_t m = 0; m < log.mib; ++m) {
    for (uint64_t i = 0; i < kMiB / 64; ++i, ++id) {
      uint8_t* c = buf.data() + 64 * i;
      const uint32_t gen = 1;
      c[0] = 0x10;
      std::memcpy(c + 2, &gen, 4);
      std::memcpy(c + 8, &id, 8);
      const uint64_t v = id * 0x9E3779B97F4A7C15ull;
      std::memcpy(c + 16, &v, 8);
    }
    for (uint64_t p = 0; p < kMiB; p += 4096) {
      uint64_t w;
      std::memcpy(&w, buf.data() + p, 8);
      log.region.checksum ^= w;
    }
    scan::checksum_fold(log.checksum, buf.data(), kMiB);
    if (::pwrite(fd, buf.data(), kMiB, static_cast<off_t>(m * kMiB)) != static_cast<ssize_t>(kMiB)) die("short write");
  }
  log.region.bytes = log.mib * kMiB;
  if (::fsync(fd) != 0) die("fsync failed");
  ::close(fd);
}

void BM_Region(benchmark::State& state, Log* log) {
  for (auto _ : state) {
    auto r = scan::scan_region_uring(*log->engine, 0, ~uint64_t{0}, 64, nullptr, g_disarmed.get());
    if (!r.ok() || r.value() != log->region) {
      state.SkipWithError("the region scan did not answer the log's checksum");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log->region.bytes));
}

// The same scan with its ring leased from the small-page "scan" pool, as
// every region ran before those longer than one run moved to huge pages.
void BM_RegionSmallPages(benchmark::State& state, Log* log) {
  for (auto _ : state) {
    auto r = scan::scan_region_uring(*log->engine, 0, ~uint64_t{0}, 64, &orvane_engine::io::scan_ring_pool(),
                                     g_disarmed.get());
    if (!r.ok() || r.value() != log->region) {
      state.SkipWithError("the region scan did not answer the log's checksum");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log->region.bytes));
}

void BM_Checksum(benchmark::State& state, Log* log) {
  for (auto _ : state) {
    auto r = scan::read_scan_checksum(*log->engine);
    if (!r.ok() || r.value() != log->checksum) {
      state.SkipWithError("the checksum is not the log's");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log->region.bytes));
}

void BM_Striped(benchmark::State& state, std::vector<std::unique_ptr<Log>>* logs) {
  std::vector<store::ShardEngine*> engines;
  scan::StripePair want;
  for (auto& l : *logs) {
    engines.push_back(l->engine.get());
    want.a += l->region.checksum;
    want.b += l->region.bytes;
  }
  for (auto _ : state) {
    auto r = scan::striped_scan_region(engines, 64, g_disarmed.get());
    if (!r.ok() || r.value() != want) {
      state.SkipWithError("the striped region scan did not answer the logs' checksums");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * want.b));
}

std::unique_ptr<Log> open_log(const std::string& path, uint64_t mib) {
  auto log = std::make_unique<Log>();
  log->mib = mib;
  log->path = path;
  write_log(*log);
  auto opened = opening::shard_open_with_env(log->path, std::nullopt);
  if (!opened.ok()) die("open failed: " + opened.error().text());
  log->engine = std::move(opened.value());
  return log;
}

// The sizes in MiB that `var` lists, or `fallback` when it is unset or empty.
std::vector<uint64_t> sizes(const char* var, const std::string& fallback) {
  const char* env = std::getenv(var);
  std::stringstream in(env != nullptr && *env != 0 ? env : fallback);
  std::vector<uint64_t> out;
  if (in.str() == "none") return out;
  for (std::string part; std::getline(in, part, ',');) {
    const uint64_t mib = std::strtoull(part.c_str(), nullptr, 10);
    if (mib == 0 || mib > (1u << 20)) die(std::string(var) + " holds sizes in MiB, 1 and up, separated by commas");
    out.push_back(mib);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("REGION_SCAN_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/region_scan_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a folder from " + tmpl);
  g_dir = tmpl;
  g_disarmed = std::make_unique<belt::Belt>(0, runtime::HashKey{3, 4});
  std::vector<bench::Ratio> ratios;
  const std::vector<uint64_t> all = sizes("REGION_SCAN_BENCH_MIB", "256,1024,4096");
  std::string every;
  for (uint64_t mib : all) every += (every.empty() ? "" : ",") + std::to_string(mib);
  const std::vector<uint64_t> striped_at = sizes("REGION_SCAN_BENCH_STRIPED_MIB", every);
  g_stripes.resize(all.size());
  for (size_t k = 0; k < all.size(); ++k) {
    const uint64_t mib = all[k];
    auto log = open_log(g_dir + "/shard" + std::to_string(mib) + ".log", mib);
    const std::string tag = "/" + std::to_string(mib);
    Log* at = log.get();
    benchmark::RegisterBenchmark(("BM_Region" + tag).c_str(), [at](benchmark::State& s) { BM_Region(s, at); })
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_RegionSmallPages" + tag).c_str(),
                                 [at](benchmark::State& s) { BM_RegionSmallPages(s, at); })
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    ratios.push_back({"cold region scan on a small-page buffer (before) / fio io_uring, " + std::to_string(mib) + " MiB",
                      "BM_RegionSmallPages" + tag, "BM_FioUring" + tag, "bytes_per_second", 0});
    benchmark::RegisterBenchmark(("BM_Checksum" + tag).c_str(), [at](benchmark::State& s) { BM_Checksum(s, at); })
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    bench::register_fio("BM_FioUring" + tag, bench::FioJob{.file = log->path, .rw = "read", .block = kMiB,
                                                           .depth = 64, .size = mib * kMiB, .fixedbufs = true});
    bench::register_fio("BM_FioPsync" + tag, bench::FioJob{.file = log->path, .rw = "read", .engine = "psync",
                                                           .block = kMiB, .depth = 1, .size = mib * kMiB});
    ratios.push_back({"cold region scan / fio io_uring, " + std::to_string(mib) + " MiB", "BM_Region" + tag,
                      "BM_FioUring" + tag, "bytes_per_second", 0.9});
    ratios.push_back({"sequential checksum / fio psync, " + std::to_string(mib) + " MiB", "BM_Checksum" + tag,
                      "BM_FioPsync" + tag, "bytes_per_second", 0.9});
    g_logs.push_back(std::move(log));
    if (std::find(striped_at.begin(), striped_at.end(), mib) == striped_at.end()) continue;
    // The striped scan's four logs, named as fio's jobs name their files.
    const std::string striped = g_dir + "/striped" + std::to_string(mib) + ".log";
    const uint64_t quarter = std::max<uint64_t>(mib / 4, 1);
    for (uint32_t j = 0; j < 4; ++j) g_stripes[k].push_back(open_log(striped + "." + std::to_string(j), quarter));
    auto* stripes = &g_stripes[k];
    benchmark::RegisterBenchmark(("BM_Striped" + tag).c_str(), [stripes](benchmark::State& s) { BM_Striped(s, stripes); })
        ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    bench::register_fio("BM_FioJobs" + tag, bench::FioJob{.file = striped, .rw = "read", .block = kMiB, .depth = 64,
                                                          .size = quarter * kMiB, .fixedbufs = true, .jobs = 4});
    ratios.push_back({"striped region over 4 shards / fio 4 jobs, " + std::to_string(mib) + " MiB", "BM_Striped" + tag,
                      "BM_FioJobs" + tag, "bytes_per_second", 0.85});
  }
  const int rc = bench::run_rounds(argc, argv, 5, ratios);
  for (auto& log : g_logs) lifecycle::shard_engine_drop(std::move(log->engine));
  for (auto& set : g_stripes) {
    for (auto& log : set) lifecycle::shard_engine_drop(std::move(log->engine));
  }
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
