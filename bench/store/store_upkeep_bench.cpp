// Store upkeep beside fio, in alternating rounds (bench/common/harness.hpp).
//
// Relocation with the belt emptied: K ids, one at the head of every fourth
// page of a log of S MiB (K = S * 64: 65,536 ids in 1 GiB), moved by one
// relocate_batch, beside fio reading those pages (read:12k, 4 KiB, O_DIRECT,
// io_uring, depth 64) and then writing the packed K * 64 bytes; bytes per
// second are the bytes of the pages read (goal 0.7x). A round counts once
// every moved id is fetched with its bytes and .reloc holds K records.
//
// Runway: one appender of 1 MiB lock-free batches, S MiB in all, with the
// runway armed (1 s margin; timing starts after the first margin) beside
// the same appender without it (goal 0.8x: the runway writes every byte
// twice); fio writing the bytes twice sequentially with O_DIRECT, bytes per
// second of the bytes appended, is printed as the floor. A round counts once
// the log read back past the engine holds every appended byte.
//
//   STORE_UPKEEP_BENCH_DIR  where the logs go (default /tmp); must take O_DIRECT
//   STORE_UPKEEP_BENCH_MIB  the three sizes, comma-separated (default 32,64,128)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/common/log_fixture.hpp"
#include "bench/common/fio_peer.hpp"
#include "bench/common/harness.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/upkeep/runway_writer.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/read/fetch_one.hpp"
#include "orvane_engine/src/residency/resident_purge.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/write/append.hpp"
#include "orvane_engine/src/write/relocate.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace upkeep = orvane_engine::upkeep;
namespace store = orvane_engine::store;
namespace residency = orvane_engine::residency;
namespace fs = std::filesystem;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPerPage = 64;

std::string bench_dir() { return bench::bench_dir("STORE_UPKEEP_BENCH_DIR"); }

std::string bench_path(const std::string& tag) {
  return bench_dir() + "/store_upkeep_bench_" + std::to_string(::getpid()) + "_" + tag + ".log";
}

using bench::remove_store;

// A node container of `id`, written here byte by byte as the engine's
// format has it: family 1, generation 1, the id, then a payload of its own.
void node(uint8_t* c, uint64_t id) {
  std::memset(c, 0, 64);
  c[0] = 0x10;
  c[2] = 1;
  std::memcpy(c + 8, &id, 8);
  std::memset(c + 16, static_cast<int>(id % 251), 48);
}

struct Template {
  std::string path;
  std::vector<uint64_t> targets;
};

// Ids past the dense range: the open's rebuild indexes them by their log
// offsets and makes no image, which would hold them instead of the log.
constexpr uint64_t kIdBase = uint64_t{1} << 40;

// The relocation log of `mib` MiB, written once per size: target k heads
// page 4k, every other container is a filler id.
const Template& reloc_template(uint64_t mib) {
  static std::vector<std::pair<uint64_t, std::unique_ptr<Template>>> made;
  for (const auto& [m, t] : made) {
    if (m == mib) return *t;
  }
  auto t = std::make_unique<Template>();
  t->path = bench_path("reloc_" + std::to_string(mib));
  remove_store(t->path);
  const uint64_t pages = mib * (1 << 20) / kPage;
  const uint64_t k = pages / 4;
  uint64_t filler = kIdBase + k;
  const int fd = ::open(t->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  std::vector<uint8_t> chunk(256 * kPage);
  for (uint64_t p = 0; p < pages; p += 256) {
    for (uint64_t q = 0; q < 256 && p + q < pages; ++q) {
      for (uint64_t j = 0; j < kPerPage; ++j) {
        const bool target = (p + q) % 4 == 0 && j == 0;
        node(chunk.data() + q * kPage + j * 64, target ? kIdBase + (p + q) / 4 : filler++);
      }
    }
    const uint64_t len = std::min<uint64_t>(256, pages - p) * kPage;
    if (::pwrite(fd, chunk.data(), len, static_cast<off_t>(p * kPage)) != static_cast<ssize_t>(len)) std::abort();
  }
  ::close(fd);
  for (uint64_t id = 0; id < k; ++id) t->targets.push_back(kIdBase + id);
  made.emplace_back(mib, std::move(t));
  return *made.back().second;
}

// A copy of the template and the files beside it under `to`.
void copy_store(const std::string& from, const std::string& to) {
  remove_store(to);
  const fs::path p(from);
  for (const auto& f : fs::directory_iterator(p.parent_path())) {
    const std::string name = f.path().filename().string();
    if (!name.starts_with(p.filename().string())) continue;
    fs::copy_file(f.path(), to + name.substr(p.filename().string().size()));
  }
}

void BM_Relocate(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  const Template& t = reloc_template(mib);
  const std::string path = bench_path("reloc_round");
  for (auto _ : state) {
    copy_store(t.path, path);
    auto opened = opening::shard_open_with_env(path, std::nullopt);
    if (!opened.ok()) {
      state.SkipWithError(("open: " + opened.error().text()).c_str());
      return;
    }
    store::ShardEngine& e = *opened.value();
    (void)residency::shard_fifo_clear_body(e);
    const std::vector<orvane_engine::write::RelocateShard> batch{{&e, t.targets}};
    const auto t0 = std::chrono::steady_clock::now();
    auto moved = orvane_engine::write::relocate_batch(batch);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::string error;
    if (!moved.ok()) {
      error = "relocate: " + moved.error();
    } else if (moved.value().relocated != t.targets.size()) {
      error = "relocated " + std::to_string(moved.value().relocated) + " of " + std::to_string(t.targets.size());
    }
    uint8_t want[64];
    for (uint64_t id : t.targets) {
      if (!error.empty()) break;
      node(want, id);
      const orvane_engine::read::FetchOneAnswer got = orvane_engine::read::fetch_one(e, id);
      if (got.outcome != orvane_engine::read::FetchOneAnswer::kFound || std::memcmp(got.container.data(), want, 64) != 0) {
        error = "id " + std::to_string(id) + " lost its bytes";
      }
    }
    struct stat st{};
    if (error.empty() && (::stat((path + ".reloc").c_str(), &st) != 0 ||
                          static_cast<uint64_t>(st.st_size) != 64 + 16 * t.targets.size())) {
      error = ".reloc holds not one record per moved id";
    }
    lifecycle::shard_engine_drop(std::move(opened.value()));
    remove_store(path);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.targets.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.targets.size() * kPage));
}

// fio reading the pages the relocation reads, then writing what it packs.
void BM_FioRelocate(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  const Template& t = reloc_template(mib);
  const uint64_t k = t.targets.size();
  const bench::FioJob read{.file = t.path, .rw = "read:12k", .block = kPage, .depth = 64, .size = mib << 20,
                           .io_size = k * kPage};
  const uint64_t packed = k * 64;
  const bench::FioJob write{.file = bench_path("fio_packed"), .rw = "write", .block = std::min<uint64_t>(packed, 1 << 20),
                            .depth = 4, .size = packed, .fresh_file = true};
  for (auto _ : state) {
    const bench::FioFigures r = bench::fio_run(read);
    const bench::FioFigures w = r.error.empty() ? bench::fio_run(write) : r;
    (void)std::remove(write.file.c_str());
    if (!w.error.empty()) {
      state.SkipWithError(w.error.c_str());
      return;
    }
    state.SetIterationTime(r.seconds + w.seconds);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * kPage));
}

// The runway switch is read at the arm: set for this open only.
struct RunwayEnv {
  explicit RunwayEnv(bool on) {
    if (on) {
      ::setenv("KORVEL_LOG_RUNWAY", "1", 1);
      ::setenv("KORVEL_LOG_RUNWAY_MARGIN_MS", "1000", 1);
    } else {
      ::unsetenv("KORVEL_LOG_RUNWAY");
    }
  }
  ~RunwayEnv() {
    ::unsetenv("KORVEL_LOG_RUNWAY");
    ::unsetenv("KORVEL_LOG_RUNWAY_MARGIN_MS");
  }
};

constexpr uint64_t kBatch = 1 << 20;

void batch_bytes(std::vector<uint8_t>& b, uint64_t first) {
  for (uint64_t j = 0; j < kBatch / 64; ++j) node(b.data() + j * 64, first + j);
}

void BM_Append(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  const bool runway = state.range(1) != 0;
  const std::string path = bench_path(runway ? "runway" : "plain");
  std::vector<uint8_t> b(kBatch);
  for (auto _ : state) {
    remove_store(path);
    std::string error;
    {
      RunwayEnv env(runway);
      auto opened = opening::shard_open_with_env(path, std::nullopt);
      if (!opened.ok()) {
        state.SkipWithError(("open: " + opened.error().text()).c_str());
        return;
      }
      store::ShardEngine& e = *opened.value();
      auto armed = upkeep::arm_log_runway(e);
      if (!armed.ok() || armed.value() != runway) error = "the runway did not arm as asked";
      if (runway) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      std::vector<uint64_t> at;
      const auto t0 = std::chrono::steady_clock::now();
      for (uint64_t k = 0; k < mib && error.empty(); ++k) {
        batch_bytes(b, k * (kBatch / 64) + 1);
        auto r = orvane_engine::write::shard_append_body(e, b.data(), b.size());
        if (!r.ok()) error = "append: " + r.error();
        else at.push_back(r.value());
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      lifecycle::shard_engine_drop(std::move(opened.value()));
      // Read back past the engine, after its close.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<uint8_t> got(kBatch);
      for (uint64_t k = 0; k < at.size() && error.empty(); ++k) {
        batch_bytes(b, k * (kBatch / 64) + 1);
        if (::pread(fd, got.data(), kBatch, static_cast<off_t>(at[k])) != static_cast<ssize_t>(kBatch) ||
            got != b) {
          error = "batch " + std::to_string(k) + " is not in the log";
        }
      }
      if (fd >= 0) ::close(fd);
    }
    remove_store(path);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib * kBatch));
}

// fio writing the appended bytes twice, as the runway's zeros and then the
// appends do; its figure is the bytes appended per second.
void BM_FioTwice(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  const bench::FioJob job{.file = bench_path("fio_twice"), .rw = "write", .block = kBatch, .depth = 1,
                          .size = mib << 20, .loops = 2, .fresh_file = true};
  for (auto _ : state) {
    const bench::FioFigures f = bench::fio_run(job);
    (void)std::remove(job.file.c_str());
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      return;
    }
    state.SetIterationTime(f.seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (mib << 20)));
}

std::vector<int64_t> sizes() {
  std::vector<int64_t> out;
  const char* v = std::getenv("STORE_UPKEEP_BENCH_MIB");
  std::stringstream s(v != nullptr && *v != 0 ? v : "32,64,128");
  for (std::string item; std::getline(s, item, ',');) {
    const long long m = std::atoll(item.c_str());
    if (m > 0) out.push_back(m);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::Ratio> ratios;
  const auto once = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  for (const int64_t mib : sizes()) {
    const std::string m = std::to_string(mib);
    once(benchmark::RegisterBenchmark("BM_Relocate", BM_Relocate)->Arg(mib));
    once(benchmark::RegisterBenchmark("BM_FioRelocate", BM_FioRelocate)->Arg(mib));
    ratios.push_back({"relocation of " + std::to_string(mib * 64) + " ids, one per fourth page of " + m +
                          " MiB, belt emptied / fio reading those pages and writing them packed",
                      "BM_Relocate/" + m, "BM_FioRelocate/" + m, "bytes_per_second", 0.7});
  }
  for (const int64_t mib : sizes()) {
    const std::string m = std::to_string(mib);
    once(benchmark::RegisterBenchmark("BM_Append", BM_Append)->Args({mib, 1}));
    once(benchmark::RegisterBenchmark("BM_Append", BM_Append)->Args({mib, 0}));
    once(benchmark::RegisterBenchmark("BM_FioTwice", BM_FioTwice)->Arg(mib));
    ratios.push_back({m + " MiB of 1 MiB lock-free appends, runway on (1 s margin) / runway off",
                      "BM_Append/" + m + "/1", "BM_Append/" + m + "/0", "bytes_per_second", 0.8});
    ratios.push_back({m + " MiB, runway on / fio writing the bytes twice (the floor)", "BM_Append/" + m + "/1",
                      "BM_FioTwice/" + m, "bytes_per_second", 0});
  }
  const int rc = bench::run_rounds(argc, argv, 3, ratios);
  for (const int64_t mib : sizes()) remove_store(bench_path("reloc_" + std::to_string(mib)));
  return rc;
}
