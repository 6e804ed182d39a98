// The adjacency fold over a colocated pack beside fio. For each size a log
// of power-law edges (seeded) is written and packed (the build's time is
// printed); then, in alternating rounds, the degree fold reads the pack
// while fio reads the same file the way the fold does (sequential, 1 MiB
// direct reads at depth 64 through io_uring with registered buffers, one
// job: the fold has one reader). The fold's answer is checked against the
// edges written before a figure counts. Goal: BytesRead per second at least
// 0.8x fio's. The other kernels' times are printed beside.
//
// COLOC_FOLD_SIZES (edges, comma-separated; default 1M, 4M, 10M),
// COLOC_FOLD_ROUNDS (default 5), COLOC_FOLD_DIR (a folder that takes
// O_DIRECT; default the temp folder).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/fio_peer.hpp"
#include "bench/peer_process.hpp"
#include "orvane_engine/src/graph/fat_build_seam.hpp"
#include "orvane_engine/src/image/fold_adjacency.hpp"
#include "orvane_engine/src/image/image_list.hpp"
#include "orvane_engine/src/image/pack_build.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace {

namespace cs = orvane_engine::colocate_stream;
namespace graph = orvane_engine::graph;

constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += kMix);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

double secs_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// m edges over m / 10 nodes, sources skewed to low ids. Ids are unique and
// every edge has its own rel (its number), so the pack keeps all m.
void write_log(const std::string& path, uint64_t m) {
  const uint64_t n = std::max<uint64_t>(m / 10, 16);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<uint8_t> buf(64 * 4096, 0);
  uint64_t s = 7 + m, at = 0;
  for (uint64_t i = 0; i < m; ++i) {
    uint8_t* c = buf.data() + 64 * at;
    std::memset(c, 0, 64);
    const double u = static_cast<double>(splitmix(s) >> 11) / static_cast<double>(1ull << 53);
    c[0] = 0x20;
    c[2] = 1;
    c[6] = 1;
    put64(c + 8, i + 1);
    put64(c + 16, static_cast<uint64_t>(static_cast<double>(n) * u * u));
    put64(c + 24, splitmix(s) % n);
    put64(c + 32, i);
    if (++at == 4096) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      at = 0;
    }
  }
  if (at > 0) std::fwrite(buf.data(), 1, 64 * at, f);
  // Zero-filled to a whole page, then one zero page: the log's end.
  const uint64_t len = 64 * m;
  const uint64_t pad = (4096 - len % 4096) % 4096 + 4096;
  std::vector<uint8_t> zero(pad, 0);
  std::fwrite(zero.data(), 1, zero.size(), f);
  std::fclose(f);
}

}  // namespace

int main() {
  orvane_engine::worker_pool::worker_pool_start();
  const char* sizes_env = std::getenv("COLOC_FOLD_SIZES");
  const std::string sizes = sizes_env ? sizes_env : "1000000,4000000,10000000";
  const int rounds = std::getenv("COLOC_FOLD_ROUNDS") ? std::atoi(std::getenv("COLOC_FOLD_ROUNDS")) : 5;
  const std::string dir_base = std::getenv("COLOC_FOLD_DIR") ? std::getenv("COLOC_FOLD_DIR")
                                                             : std::filesystem::temp_directory_path().string();
  const std::string dir = dir_base + "/coloc_fold_bench." + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  bool failed = false;
  std::stringstream ss(sizes);
  for (std::string item; std::getline(ss, item, ',');) {
    const uint64_t m = std::stoull(item);
    const std::string log = dir + "/edges.log", pack = log + ".coloc";
    write_log(log, m);
    auto live = graph::log_liveness(log);
    const auto tb = std::chrono::steady_clock::now();
    auto built = cs::pack_build(log, pack, 1, *live);
    const double build_secs = secs_since(tb);
    if (!built.ok() || built.value().edges != m) {
      std::fprintf(stderr, "pack of %llu edges: %s\n", static_cast<unsigned long long>(m),
                   built.ok() ? "edge count differs" : built.error().text().c_str());
      failed = true;
      break;
    }
    std::printf("pack %llu edges: built in %.3f s (%.3g edges/s), log %llu bytes, pack %llu bytes\n",
                static_cast<unsigned long long>(m), build_secs, static_cast<double>(m) / build_secs,
                static_cast<unsigned long long>(std::filesystem::file_size(log)),
                static_cast<unsigned long long>(std::filesystem::file_size(pack)));
    const std::string one[] = {pack};
    auto list = cs::open_image_files(one);
    if (!list.ok()) {
      std::fprintf(stderr, "open: %s\n", list.error().text().c_str());
      failed = true;
      break;
    }
    bench::FioJob job;
    job.file = pack;
    job.rw = "read";
    job.block = 1 << 20;
    job.depth = 64;
    job.fixedbufs = true;
    cs::FoldRequest req;
    req.kind = cs::FoldKindTag::kDegree;
    std::vector<double> ours, fio, ratios;
    for (int r = 0; r < rounds && !failed; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto got = cs::fold_adjacency(list.value(), req);
      const double secs = secs_since(t0);
      if (!got.ok() || got.value().edges_seen != m) {
        std::fprintf(stderr, "degree fold: %s\n", got.ok() ? "edge count differs" : got.error().text().c_str());
        failed = true;
        break;
      }
      job.size = got.value().bytes_read / 4096 * 4096;
      const bench::ProgramRun run = bench::run_program(bench::fio_argv(job));
      const size_t at = run.out.find("\"read\" : {");
      const double bw = run.ok && at != std::string::npos ? bench::json_number(run.out, "bw_bytes", at) : -1;
      if (bw <= 0) {
        std::fprintf(stderr, "fio: %s\n", run.ok ? "no figures" : run.error.c_str());
        failed = true;
        break;
      }
      ours.push_back(static_cast<double>(got.value().bytes_read) / secs);
      fio.push_back(bw);
      ratios.push_back(ours.back() / bw);
    }
    if (failed) break;
    std::printf("degree %llu edges: ours %.3g B/s, fio read bs=1M qd64 %.3g B/s\n", static_cast<unsigned long long>(m),
                median(ours), median(fio));
    std::printf("ratio degree/%llu ours/fio: median %.2fx (min %.2f, max %.2f) goal >= 0.80x %s\n",
                static_cast<unsigned long long>(m), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), median(ratios) >= 0.8 ? "met" : "NOT met");
    const std::pair<const char*, cs::FoldKindTag> kernels[] = {{"wcc", cs::FoldKindTag::kWcc},
                                                               {"pagerank(20)", cs::FoldKindTag::kPagerank},
                                                               {"triangles", cs::FoldKindTag::kTriangle}};
    for (const auto& [name, kind] : kernels) {
      req.kind = kind;
      req.iterations = 20;
      const auto t0 = std::chrono::steady_clock::now();
      auto got = cs::fold_adjacency(list.value(), req);
      const double secs = secs_since(t0);
      if (!got.ok()) {
        std::fprintf(stderr, "%s: %s\n", name, got.error().text().c_str());
        failed = true;
        break;
      }
      std::printf("%s %llu edges: %.3f s, %.1f ns per edge\n", name, static_cast<unsigned long long>(m), secs,
                  secs * 1e9 / static_cast<double>(m));
    }
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return failed ? 1 : 0;
}
