// Whole-shard scans beside the floors they are judged by, in alternating
// rounds (bench/common/harness.hpp):
//
//   BM_CountResident / BM_HistResident  the count comparison and the
//       histogram of one field over a shard whose dense image is resident
//       on a belt, with all workers. Peer: BM_SweepFloor, a plain
//       multi-threaded sweep that sums one u64 per 64-byte container over
//       the same bytes held in one buffer (the memory-bandwidth floor).
//       Goal: at least 60 % of the floor's bytes per second.
//   BM_CountCold  the same count with the belt disarmed, so every image page
//       comes from the device (after one untimed cold count that builds
//       the process's scan rings, as a user's later counts find them).
//       Peer: fio reading the image file as the sweep reads it: a job per
//       sweep task over its share (--numjobs, --offset_increment), 1 MiB
//       reads (--rw=read --bs=1M --direct=1) at the task's depth, from
//       registered buffers on huge pages (--fixedbufs --iomem=shmhuge), as
//       the sweep's rings are. Goal: at least 80 %.
//
// The fixture: a log of node records (ids from 1, a field at byte 16 that is
// a function of the id) written with plain file writes, and an open that
// rebuilds its dense image over all of it. Every scan's answer is checked
// against the count worked out from the ids.
//
// Size: SHARD_SCAN_BENCH_MILLIONS, containers in millions (default 16, a
// 1 GiB image; 100 for the figure the scans are judged by needs about 13 GB
// of disk and a belt of 7 GiB). The files live in a fresh folder under
// $SHARD_SCAN_BENCH_DIR (default /tmp), which must take O_DIRECT.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/log_fixture.hpp"
#include "bench/common/fio_peer.hpp"
#include "bench/common/harness.hpp"

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/scan/scan_cmp.hpp"
#include "orvane_engine/src/scan/scan_live.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace io = orvane_engine::io;
namespace belt = orvane_engine::belt;
namespace runtime = orvane_engine::runtime;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kField = 16;
constexpr uint64_t kThreshold = 1ull << 62;
constexpr uint64_t kBuckets = 64;

struct Fixture {
  std::string dir, log;
  uint64_t ids = 0;
  std::unique_ptr<store::ShardEngine> engine;
  std::unique_ptr<belt::Belt> resident;  // holds the whole image
  std::unique_ptr<belt::Belt> disarmed;
  std::vector<uint64_t> floor_bytes;     // the image's bytes in one buffer
  uint64_t image_bytes = 0;
  uint64_t width = 1;
};
Fixture g;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "shard_scan_bench: %s\n", what.c_str());
  std::exit(1);
}

uint64_t field_of(uint64_t id) { return id * 0x9E3779B97F4A7C15ull; }

uint64_t want_count() {
  uint64_t n = 0;
  for (uint64_t id = 1; id <= g.ids; ++id) n += field_of(id) > kThreshold ? 1 : 0;
  return n;
}

void write_log() {
  const int fd = ::open(g.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + g.log + ": " + std::strerror(errno));
  std::vector<uint8_t> buf(kMiB);
  const uint64_t per = kMiB / 64;
  for (uint64_t id = 1; id <= g.ids; id += per) {
    const uint64_t n = std::min(per, g.ids + 1 - id);
    std::memset(buf.data(), 0, buf.size());
    for (uint64_t i = 0; i < n; ++i) {
      uint8_t* c = buf.data() + 64 * i;
      const uint64_t me = id + i, v = field_of(me);
      const uint32_t gen = 1;
      c[0] = 0x10;
      std::memcpy(c + 2, &gen, 4);
      std::memcpy(c + 8, &me, 8);
      std::memcpy(c + kField, &v, 8);
    }
    const uint64_t len = (64 * n + 4095) & ~uint64_t{4095};
    if (::pwrite(fd, buf.data(), len, static_cast<off_t>(64 * (id - 1))) != static_cast<ssize_t>(len)) {
      die("short write to " + g.log);
    }
  }
  if (::fsync(fd) != 0) die("fsync failed");
  ::close(fd);
}

void build() {
  const char* base = std::getenv("SHARD_SCAN_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/shard_scan_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a folder from " + tmpl);
  g.dir = tmpl;
  g.log = tmpl + "/shard.log";
  write_log();
  auto opened = opening::shard_open_with_env(g.log, std::nullopt);
  if (!opened.ok()) die("open failed: " + opened.error().text());
  g.engine = std::move(opened.value());
  const io::DataFilesRef files = io::data_files_get(g.engine->data_files);
  if (!files || files->slot_count < g.ids) die("the open built no image over the log");
  g.image_bytes = (64 + 64 * files->slot_count + 4095) & ~uint64_t{4095};
  g.width = std::max<uint64_t>(orvane_engine::runtime::pool_size_once().width, 1);
  g.resident = std::make_unique<belt::Belt>(2 * g.image_bytes + 64 * kMiB, runtime::HashKey{0x5ca1ab1e, 0xfeedface});
  g.disarmed = std::make_unique<belt::Belt>(0, runtime::HashKey{1, 2});
  // The floor's buffer: the image's bytes, read once.
  g.floor_bytes.assign(g.image_bytes / 8, 0);
  const int fd = ::open((g.log + ".arith").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::pread(fd, g.floor_bytes.data(), g.image_bytes, 0) != static_cast<ssize_t>(g.image_bytes)) {
    die("cannot read the image back");
  }
  ::close(fd);
}

template <class Kind>
bool scan(Kind& kind, belt::Belt* belt, uint64_t width) {
  orvane_engine::scan::LiveScanOptions o;
  o.width = width;
  o.belt = belt;
  return orvane_engine::scan::scan_live(*g.engine, kind, o).ok();
}

void BM_CountResident(benchmark::State& state) {
  const uint64_t want = want_count();
  {
    orvane_engine::scan::CountCmpKind warm(kField, 0, kThreshold);  // puts the image on the belt
    if (!scan(warm, g.resident.get(), g.width)) state.SkipWithError("the warming scan failed");
  }
  for (auto _ : state) {
    orvane_engine::scan::CountCmpKind kind(kField, 0, kThreshold);
    if (!scan(kind, g.resident.get(), g.width) || kind.count() != want) {
      state.SkipWithError("the count is not the ids' count");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.image_bytes));
}

void BM_HistResident(benchmark::State& state) {
  for (auto _ : state) {
    orvane_engine::scan::HistKind kind(kField, kBuckets);
    if (!scan(kind, g.resident.get(), g.width)) {
      state.SkipWithError("the histogram failed");
      return;
    }
    uint64_t total = 0;
    for (uint64_t b : kind.buckets()) total += b;
    if (total != g.ids) state.SkipWithError("the histogram does not hold every record");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.image_bytes));
}

void BM_CountCold(benchmark::State& state) {
  const uint64_t want = want_count();
  // The process's first cold count builds the scan rings its sweep tasks
  // lease (a registered buffer each) and starts the worker pool: a user's
  // second count finds them, so the rounds time the count without them.
  static bool warmed = false;
  if (!warmed) {
    orvane_engine::scan::CountCmpKind first(kField, 0, kThreshold);
    if (!scan(first, g.disarmed.get(), g.width) || first.count() != want) {
      state.SkipWithError("the first cold count is not the ids' count");
      return;
    }
    warmed = true;
  }
  for (auto _ : state) {
    state.PauseTiming();
    bench::drop_cached(g.log + ".arith");
    state.ResumeTiming();
    orvane_engine::scan::CountCmpKind kind(kField, 0, kThreshold);
    if (!scan(kind, g.disarmed.get(), g.width) || kind.count() != want) {
      state.SkipWithError("the cold count is not the ids' count");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.image_bytes));
}

// One u64 of each container summed, the buffer split evenly over as many
// threads as the pool is wide.
void BM_SweepFloor(benchmark::State& state) {
  const uint64_t words = g.floor_bytes.size();
  for (auto _ : state) {
    std::vector<uint64_t> sums(g.width, 0);
    std::vector<std::thread> threads;
    const uint64_t per = (words / 8 + g.width - 1) / g.width * 8;
    for (uint64_t t = 0; t < g.width; ++t) {
      threads.emplace_back([&, t] {
        const uint64_t a = std::min(words, t * per), b = std::min(words, a + per);
        uint64_t s = 0;
        for (uint64_t i = a + kField / 8; i < b; i += 8) s += g.floor_bytes[i];
        sums[t] = s;
      });
    }
    for (auto& th : threads) th.join();
    uint64_t s = 0;
    for (uint64_t v : sums) s += v;
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.image_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  const char* m = std::getenv("SHARD_SCAN_BENCH_MILLIONS");
  const uint64_t millions = m != nullptr && *m != 0 ? std::strtoull(m, nullptr, 10) : 16;
  if (millions == 0 || millions > 1000) die("SHARD_SCAN_BENCH_MILLIONS must be 1..1000");
  g.ids = millions * 1000000;
  build();
  std::printf("%llu M containers, image %llu MiB, %llu workers, in %s\n", static_cast<unsigned long long>(millions),
              static_cast<unsigned long long>(g.image_bytes / kMiB), static_cast<unsigned long long>(g.width),
              g.dir.c_str());

  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> resident[] = {
      {"BM_CountResident", BM_CountResident}, {"BM_HistResident", BM_HistResident}, {"BM_SweepFloor", BM_SweepFloor}};
  for (const auto& [name, fn] : resident) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_CountCold", BM_CountCold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  // fio reads the image as the sweep does: a job per task over its share,
  // each with the task's reads of 1 MiB in flight, from registered buffers
  // on huge pages.
  const uint64_t tasks = orvane_engine::scan::sweep_task_count(g.image_bytes, g.width, orvane_engine::io::uring_qd(32));
  const uint64_t share = std::max<uint64_t>(g.image_bytes / kMiB / tasks, 1) * kMiB;
  const bench::FioJob image{.file = g.log + ".arith",
                            .rw = "read",
                            .block = kMiB,
                            .depth = static_cast<uint32_t>(orvane_engine::io::uring_qd(32)),
                            .size = share,
                            .fixedbufs = true,
                            .hugepages = true,
                            .jobs = static_cast<uint32_t>(tasks),
                            .offset_increment = share};
  std::printf("fio: %llu jobs of %llu MiB at depth %u\n", static_cast<unsigned long long>(tasks),
              static_cast<unsigned long long>(share / kMiB), image.depth);
  benchmark::RegisterBenchmark("BM_FioReadImage", [image](benchmark::State& state) {
    bench::drop_cached(image.file);
    bench::fio_iteration(state, image);
  })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

  const std::vector<bench::Ratio> ratios = {
      {"resident count / u64 sweep floor", "BM_CountResident", "BM_SweepFloor", "bytes_per_second", 0.6},
      {"resident histogram / u64 sweep floor", "BM_HistResident", "BM_SweepFloor", "bytes_per_second", 0.6},
      {"cold count / fio read of the image", "BM_CountCold", "BM_FioReadImage", "bytes_per_second", 0.8},
  };
  const int rc = bench::run_rounds(argc, argv, 5, ratios);
  lifecycle::shard_engine_drop(std::move(g.engine));
  std::error_code ec;
  std::filesystem::remove_all(g.dir, ec);
  return rc;
}
