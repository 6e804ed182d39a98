// The full build of a shard's arith image from its log: 50 million node
// records (ids 1 .. N, generation 1, a 3.2 GB log; N rounded up to whole MiB
// of containers) by default, beside fio
// reading the same log bytes sequentially (--rw=read --bs=1M --iodepth=64
// --direct=1) in alternating rounds (bench/common/harness.hpp).
//
// Figures: containers per second (items_per_second), the build's time
// against fio's (the ratio printed last), and the peak resident memory of
// the process during the build beside the build's RAM budget
// (coloc_ram_budget(), KORVEL_COLOC_RAM_BUDGET): counters peak_rss_MiB and
// ram_budget_MiB. The peak is the kernel's high-water mark, reset before each
// build; the fixture itself holds 1 MiB.
//
// Checks, after each build: the build answers N placed containers and N + 1
// slots, the image's header (read here from the file layout) says the same
// and is complete (its magic u64 stored little-endian, so the file holds
// "1ALEVROK"), and a sample of slots holds the bytes written for their
// ids. Before every round the log is dropped from the page cache and the
// image removed, so every build starts from the device.
//
// Size: ARITH_BUILD_BENCH_MILLIONS, containers in millions (default 50). The
// files live in a fresh folder under $ARITH_BUILD_BENCH_DIR (default the temp
// dir), which must take O_DIRECT.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/fio_peer.hpp"
#include "bench/common/log_fixture.hpp"
#include "bench/common/harness.hpp"

#include "orvane_engine/src/image/arith_build.hpp"
#include "orvane_engine/src/image/build_frame.hpp"

namespace {

namespace image = orvane_engine::image;

constexpr const char* kProgram = "arith_build_bench";

struct Layout {
  std::string dir;
  std::string log;    // dir/shard.log
  std::string image;  // dir/shard.log.arith
  uint64_t count = 0;  // containers in the log
};

Layout g_layout;

[[noreturn]] void die(const std::string& what) { bench::fixture_die(kProgram, what); }

uint64_t env_millions(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  const size_t n = std::strlen(v);
  if (n > 5 || std::strspn(v, "0123456789") != n || std::strtoull(v, nullptr, 10) == 0) {
    die(std::string(name) + " must be a whole number of millions, not '" + v + "'");
  }
  return std::strtoull(v, nullptr, 10);
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The high-water mark of resident memory since the last reset, in bytes.
uint64_t peak_rss() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    uint64_t kib = 0;
    if (key == "VmHWM:" && f >> kib) return kib << 10;
    f.ignore(1 << 16, '\n');
  }
  return 0;
}

// Starts the high-water mark again from what is resident now.
void reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// What the built image must hold; empty when it holds it.
std::string check_image(const image::ArithBuildResult& r) {
  const uint64_t n = g_layout.count;
  const auto num = [](uint64_t v) { return std::to_string(v); };
  if (r.placed != n || r.slot_count != n + 1) {
    return "the build placed " + num(r.placed) + " containers in " + num(r.slot_count) + " slots, not " + num(n) +
           " in " + num(n + 1);
  }
  const int fd = ::open(g_layout.image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "no image at " + g_layout.image;
  std::string wrong;
  uint8_t header[64];
  if (::pread(fd, header, 64, 0) != 64) {
    wrong = "the image has no header";
  } else if (std::memcmp(header + 8, "1ALEVROK", 8) != 0 || (header[0] & 0xF1) != 0x91 ||
             le64(header + 16) != n + 1) {
    wrong = "the image header is not a complete arith header of " + num(n + 1) + " slots";
  }
  for (uint64_t k = 0; k <= 16 && wrong.empty(); ++k) {
    const uint64_t id = 1 + (n - 1) * k / 16;
    uint8_t got[64], want[64];
    if (::pread(fd, got, 64, static_cast<off_t>(64 + 64 * id)) != 64) {
      wrong = "slot " + num(id) + " lies past the image's end";
    } else {
      bench::fill_record(want, id);
      if (std::memcmp(got, want, 64) != 0) wrong = "slot " + num(id) + " holds other bytes than id " + num(id);
    }
  }
  ::close(fd);
  return wrong;
}

void BM_ArithFullBuild(benchmark::State& state) {
  uint64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(g_layout.image.c_str());
    bench::drop_cached(g_layout.log);
    reset_peak_rss();
    const image::ArithOutput out{image::spill_run_path(g_layout.image, "arithnew"), g_layout.image, image::ImageKind::kArith};
    state.ResumeTiming();
    auto built = image::build_arith_node_store(g_layout.log, {&out, 1}, 1, 0, 0, false, nullptr);
    state.PauseTiming();
    peak = std::max(peak, peak_rss());
    const std::string wrong = built.ok() ? check_image(built.value()[0]) : "the build failed: " + built.error().text();
    ::unlink(g_layout.image.c_str());
    state.ResumeTiming();
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(g_layout.count));
  state.SetBytesProcessed(static_cast<int64_t>(g_layout.count * bench::kRecordBytes));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak >> 20);
  state.counters["ram_budget_MiB"] = static_cast<double>(image::coloc_ram_budget() >> 20);
}

void build_fixture(uint64_t millions) {
  const char* base = std::getenv("ARITH_BUILD_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/arith_build_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a folder from " + tmpl);
  g_layout.dir = tmpl;
  g_layout.log = tmpl + "/shard.log";
  g_layout.image = g_layout.log + ".arith";
  g_layout.count = millions * 1'000'000;
  // Whole MiB of containers, so that fio reads the same bytes in its blocks.
  const uint64_t per_mib = bench::kLogMiB / bench::kRecordBytes;
  g_layout.count += (per_mib - g_layout.count % per_mib) % per_mib;
  bench::write_records(kProgram, g_layout.log, 1, g_layout.count * bench::kRecordBytes);
}

void remove_fixture() {
  ::unlink(g_layout.image.c_str());
  ::unlink(g_layout.log.c_str());
  ::rmdir(g_layout.dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t millions = env_millions("ARITH_BUILD_BENCH_MILLIONS", 50);
  build_fixture(millions);
  const uint64_t bytes = g_layout.count * bench::kRecordBytes;
  std::printf("log of %llu containers (%llu MiB) in %s\n", static_cast<unsigned long long>(g_layout.count),
              static_cast<unsigned long long>(bytes >> 20), g_layout.dir.c_str());

  benchmark::RegisterBenchmark("BM_ArithFullBuild", BM_ArithFullBuild)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  const bench::FioJob whole{.file = g_layout.log, .rw = "read", .block = bench::kLogMiB, .depth = 64, .size = bytes};
  benchmark::RegisterBenchmark("BM_FioReadLog",
                               [whole](benchmark::State& state) {
                                 bench::drop_cached(g_layout.log);
                                 bench::fio_iteration(state, whole);
                               })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);

  const std::vector<bench::Ratio> ratios = {
      {"arith image full build / fio read of the log", "BM_ArithFullBuild", "BM_FioReadLog", "time", 0},
  };
  const int rc = bench::run_rounds(argc, argv, 3, ratios);
  remove_fixture();
  return rc;
}
