// The adjacency fold and the pack build beside their peers, same edges,
// same run. For each size a log of power-law edges (seeded) is written, with
// the same edges as a "u v" list for igraph. Then, in alternating rounds:
// - the pack build beside the I/O floor fio measures on the same files (two
//   log reads, the 40-byte spill records written and read back, the pack
//   written): goal <= 1.5x;
// - the degree fold reading the pack beside fio reading the same file in the
//   same shape (sequential 1 MiB reads at the fold's depth through io_uring
//   and the page cache, as the fold's readers read, one job per reader range
//   of the fold, as many passes over the file as the fold makes), the fold's
//   answer checked against the edges written: goal >= 0.8x fio;
// - degree, WCC, PageRank (20 iterations) and triangles over the pack beside
//   igraph (python3-igraph, bench/graph/coloc_igraph_peer.py) loading the edge list
//   and answering the same question, answers checked against each other
//   first: ours over igraph's load plus kernel, goal <= 1.0x at the largest
//   size; igraph's kernel alone is printed beside.
// Last, our cost per edge from the smallest size to the largest, and from
// the second smallest to the largest: goal <= 1.3x; WCC's also per edge and
// sweep (its sweeps grow with the graph's diameter and are part of its
// answer). A kernel at 1 M edges runs for tens of milliseconds, so the
// smaller sizes run more rounds (10 M / m times as many, up to 5 times) and
// their medians judge the growth.
// The goal lines come last, with the load average beside the run.
//
// COLOC_FOLD_SIZES (edges, comma-separated; default 1M, 4M, 10M),
// COLOC_FOLD_ROUNDS (default 5; rounds at the sizes of 10 M edges and up),
// COLOC_FOLD_DIR (a folder that takes
// O_DIRECT; default the temp folder), COLOC_FOLD_PACK_ONLY=1 (only the pack
// build beside its floor, each round printed), COLOC_FOLD_KERNELS_ONLY=1
// (only the four kernels and their cost per edge, each round printed; no
// igraph, whose 40 M graph does not fit beside ours: degree and WCC are
// checked against the edges as written, triangles and the PageRank top
// against the first round; the log goes once the pack is built), COLOC_FOLD_PYTHON (a python3 that
// imports igraph; default /usr/bin/python3), COLOC_FOLD_PEER (the igraph
// script; default bench/graph/coloc_igraph_peer.py of the source tree).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/splitmix.hpp"
#include "bench/common/fio_peer.hpp"
#include "bench/common/harness.hpp"
#include "bench/common/peer_process.hpp"
#include "orvane_engine/src/fatnode/fat_build_seam.hpp"
#include "orvane_engine/src/image/fold_adjacency.hpp"
#include "orvane_engine/src/image/fold_pass.hpp"
#include "orvane_engine/src/image/image_list.hpp"
#include "orvane_engine/src/image/pack_build.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace {

namespace image = orvane_engine::image;
namespace fatnode = orvane_engine::fatnode;

using bench::median;

void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

double secs_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The answers igraph gives for degree and WCC, worked out here from the
// edges as they are written, for sizes where igraph is not run.
struct EdgeReference {
  std::vector<uint32_t> degree;  // in + out, a loop twice
  std::vector<uint32_t> parent;  // union-find over the ends
  uint32_t root(uint32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  }
  void add(uint64_t a, uint64_t b) {
    ++degree[a];
    ++degree[b];
    const uint32_t x = root(static_cast<uint32_t>(a)), y = root(static_cast<uint32_t>(b));
    if (x != y) parent[std::max(x, y)] = std::min(x, y);
  }
  // Max degree, components among vertices with an edge, and the largest.
  std::array<uint64_t, 3> answers() {
    std::vector<uint32_t> size(parent.size(), 0);
    uint64_t top = 0, comps = 0, largest = 0;
    for (uint32_t v = 0; v < parent.size(); ++v) {
      if (degree[v] == 0) continue;
      top = std::max<uint64_t>(top, degree[v]);
      const uint32_t r = root(v);
      if (size[r]++ == 0) ++comps;
      largest = std::max<uint64_t>(largest, size[r]);
    }
    return {top, comps, largest};
  }
};

// m edges over m / 10 nodes, sources skewed to low ids. Ids are unique and
// every edge has its own rel (its number), so the pack keeps all m. With a
// reference the edge list is not written (nothing reads it) and the
// reference takes every edge instead.
void write_log(const std::string& path, const std::string& list, uint64_t m, EdgeReference* ref = nullptr) {
  const uint64_t n = std::max<uint64_t>(m / 10, 16);
  FILE* f = std::fopen(path.c_str(), "wb");
  FILE* t = ref == nullptr ? std::fopen(list.c_str(), "w") : nullptr;
  if (ref != nullptr) {
    ref->degree.assign(n, 0);
    ref->parent.resize(n);
    for (uint32_t v = 0; v < n; ++v) ref->parent[v] = v;
  }
  std::vector<uint8_t> buf(64 * 4096, 0);
  uint64_t s = 7 + m, at = 0;
  for (uint64_t i = 0; i < m; ++i) {
    uint8_t* c = buf.data() + 64 * at;
    std::memset(c, 0, 64);
    const double u = static_cast<double>(base::splitmix64_next(s) >> 11) / static_cast<double>(1ull << 53);
    c[0] = 0x20;
    c[2] = 1;
    c[6] = 1;
    put64(c + 8, i + 1);
    const uint64_t src = static_cast<uint64_t>(static_cast<double>(n) * u * u), dst = base::splitmix64_next(s) % n;
    put64(c + 16, src);
    put64(c + 24, dst);
    if (ref != nullptr) {
      ref->add(src, dst);
    } else {
      std::fprintf(t, "%llu %llu\n", static_cast<unsigned long long>(src), static_cast<unsigned long long>(dst));
    }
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
  if (t != nullptr) std::fclose(t);
}

// fio's bandwidth in bytes per second over `job`, or -1.
double fio_bw(const bench::FioJob& job, const char* section) {
  const bench::ProgramRun run = bench::run_program(bench::fio_argv(job));
  const size_t at = run.out.find(std::string("\"") + section + "\" : {");
  const double bw = run.ok && at != std::string::npos ? bench::json_number(run.out, "bw_bytes", at) : -1;
  if (bw <= 0) std::fprintf(stderr, "fio %s: %s\n", section, run.ok ? "no figures" : run.error.c_str());
  return bw;
}

// The seconds fio takes for the pack build's I/O: the log read twice, the
// spill records written and read, the pack written; or -1.
double io_floor(const std::string& dir, const std::string& log, uint64_t m, uint64_t pack_bytes) {
  bench::FioJob r;
  r.file = log;
  r.rw = "read";
  r.block = 1 << 20;
  r.depth = 64;
  r.fixedbufs = true;
  r.size = std::filesystem::file_size(log) / 4096 * 4096;
  const double log_bw = fio_bw(r, "read");
  bench::FioJob w = r;
  w.file = dir + "/floor.spill";
  w.rw = "write";
  w.size = (40 * m + (1 << 20) - 1) / (1 << 20) * (1 << 20);
  w.fresh_file = true;
  std::filesystem::remove(w.file);
  const double spill_w = fio_bw(w, "write");
  bench::FioJob sr = r;
  sr.file = w.file;
  sr.size = w.size;
  const double spill_r = fio_bw(sr, "read");
  std::filesystem::remove(w.file);
  if (log_bw <= 0 || spill_w <= 0 || spill_r <= 0) return -1;
  const double spill = static_cast<double>(40 * m);
  return 2 * static_cast<double>(r.size) / log_bw + spill / spill_w + spill / spill_r +
         static_cast<double>(pack_bytes) / spill_w;
}

// One igraph round: its figures by name.
struct PeerRound {
  bool ok = false;
  std::string error;
  double load = 0;
  std::vector<std::pair<std::string, std::vector<double>>> lines;
  const std::vector<double>* get(const std::string& k) const {
    for (const auto& [name, v] : lines) {
      if (name == k) return &v;
    }
    return nullptr;
  }
};

PeerRound igraph_round(const std::string& python, const std::string& script, const std::string& list) {
  PeerRound p;
  const bench::ProgramRun run = bench::run_program({python, script, list, "0.85"});
  if (!run.ok) {
    p.error = run.error;
    return p;
  }
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::string name;
    ls >> name;
    std::vector<double> v;
    for (double x; ls >> x;) v.push_back(x);
    if (name == "load" && !v.empty()) p.load = v[0];
    p.lines.emplace_back(name, v);
  }
  p.ok = p.get("triangles") != nullptr;
  if (!p.ok) p.error = "igraph answered: " + run.out;
  return p;
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main() {
  orvane_engine::runtime::worker_pool_start();
  const char* sizes_env = std::getenv("COLOC_FOLD_SIZES");
  const std::string sizes = sizes_env ? sizes_env : "1000000,4000000,10000000";
  const bool pack_only = std::getenv("COLOC_FOLD_PACK_ONLY") != nullptr &&
                         std::string(std::getenv("COLOC_FOLD_PACK_ONLY")) == "1";
  const bool kernels_only = std::getenv("COLOC_FOLD_KERNELS_ONLY") != nullptr &&
                            std::string(std::getenv("COLOC_FOLD_KERNELS_ONLY")) == "1";
  const int rounds = std::getenv("COLOC_FOLD_ROUNDS") ? std::atoi(std::getenv("COLOC_FOLD_ROUNDS")) : 5;
  const std::string dir_base = std::getenv("COLOC_FOLD_DIR") ? std::getenv("COLOC_FOLD_DIR")
                                                             : std::filesystem::temp_directory_path().string();
  const std::string python = std::getenv("COLOC_FOLD_PYTHON") ? std::getenv("COLOC_FOLD_PYTHON") : "/usr/bin/python3";
  const std::string script = std::getenv("COLOC_FOLD_PEER") ? std::getenv("COLOC_FOLD_PEER")
                                                            : std::string(KORVEL_SOURCE_DIR) + "/bench/graph/coloc_igraph_peer.py";
  const std::string dir = dir_base + "/coloc_fold_bench." + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::printf("load average at the start: %s\n", loadavg().c_str());
  struct Goal {
    std::string what;
    std::vector<double> ratios;
    double goal;
    bool at_most;
  };
  std::vector<Goal> goals;
  const char* kernel_names[] = {"degree", "wcc", "pagerank", "triangles"};
  const image::FoldKindTag kernel_kinds[] = {image::FoldKindTag::kDegree, image::FoldKindTag::kWcc, image::FoldKindTag::kPagerank,
                                          image::FoldKindTag::kTriangle};
  std::vector<uint64_t> size_list;
  // Per size: the four kernels' median ns per edge, then WCC's per edge and sweep.
  std::vector<std::array<double, 5>> ns_per_edge;
  bool failed = false;
  std::stringstream ss(sizes);
  for (std::string item; std::getline(ss, item, ',') && !failed;) {
    const uint64_t m = std::stoull(item);
    const bool largest = ss.peek() == EOF;
    const std::string log = dir + "/edges.log", pack = log + ".coloc", list_path = dir + "/edges.txt";
    EdgeReference ref;
    write_log(log, list_path, m, kernels_only ? &ref : nullptr);
    const std::array<uint64_t, 3> want = kernels_only ? ref.answers() : std::array<uint64_t, 3>{};
    ref = {};

    // The pack build beside its I/O floor (once, untimed against it, when
    // only the kernels are measured).
    std::vector<double> builds, floors, build_ratios;
    if (kernels_only) {
      auto live = fatnode::log_liveness(log);
      const auto tb = std::chrono::steady_clock::now();
      auto built = image::pack_build(log, pack, 1, *live);
      if (!built.ok() || built.value().edges != m) {
        std::fprintf(stderr, "pack of %llu edges: %s\n", static_cast<unsigned long long>(m),
                     built.ok() ? "edge count differs" : built.error().text().c_str());
        failed = true;
        break;
      }
      std::printf("pack %llu edges: built in %.3f s; pack %llu bytes\n", static_cast<unsigned long long>(m),
                  secs_since(tb), static_cast<unsigned long long>(std::filesystem::file_size(pack)));
      // The kernels read the pack, not the log.
      std::filesystem::remove(log);
    }
    for (int r = 0; r < rounds && !failed && !kernels_only; ++r) {
      std::filesystem::remove(pack);
      auto live = fatnode::log_liveness(log);
      const auto tb = std::chrono::steady_clock::now();
      auto built = image::pack_build(log, pack, 1, *live);
      const double secs = secs_since(tb);
      if (!built.ok() || built.value().edges != m) {
        std::fprintf(stderr, "pack of %llu edges: %s\n", static_cast<unsigned long long>(m),
                     built.ok() ? "edge count differs" : built.error().text().c_str());
        failed = true;
        break;
      }
      const double floor = io_floor(dir, log, m, std::filesystem::file_size(pack));
      if (floor <= 0) {
        failed = true;
        break;
      }
      builds.push_back(secs);
      floors.push_back(floor);
      build_ratios.push_back(secs / floor);
    }
    if (failed) break;
    if (!kernels_only) {
      std::printf("pack %llu edges: built in %.3f s (%.3g edges/s), fio's I/O floor %.3f s; log %llu bytes, pack %llu "
                  "bytes\n",
                  static_cast<unsigned long long>(m), median(builds), static_cast<double>(m) / median(builds),
                  median(floors), static_cast<unsigned long long>(std::filesystem::file_size(log)),
                  static_cast<unsigned long long>(std::filesystem::file_size(pack)));
      goals.push_back({"pack_build/" + item + " ours/fio floor", build_ratios, 1.5, true});
    }
    if (pack_only) {
      for (size_t r = 0; r < builds.size(); ++r) {
        std::printf("  round %zu: built %.3f s, floor %.3f s, ratio %.2f\n", r, builds[r], floors[r], build_ratios[r]);
      }
      continue;
    }

    const std::string one[] = {pack};
    auto list = image::open_image_files(one);
    if (!list.ok()) {
      std::fprintf(stderr, "open: %s\n", list.error().text().c_str());
      failed = true;
      break;
    }
    // fio reads as the fold's readers do: one job per reader range, through
    // the page cache, in the fold's chunks and depth.
    bench::FioJob job;
    job.file = pack;
    job.rw = "read";
    job.direct = false;
    job.block = image::kFoldChunk;
    job.depth = static_cast<uint32_t>(image::kFoldDepth);
    auto plan = image::plan_fold(list.value(), image::fold_readers(0, 0, image::coloc_ram_budget()));
    if (!plan.ok()) {
      std::fprintf(stderr, "plan: %s\n", plan.error().text().c_str());
      failed = true;
      break;
    }
    const uint64_t pass = plan.value().bytes_per_pass;
    job.jobs = static_cast<uint32_t>(std::count_if(plan.value().tasks.begin(), plan.value().tasks.end(),
                                                   [](const image::FoldTask& t) { return t.first < t.last; }));
    job.size = pass / job.jobs / 4096 * 4096;
    job.offset_increment = job.size;
    image::FoldRequest req;
    req.kind = image::FoldKindTag::kDegree;
    std::vector<double> ours, fio, ratios;
    for (int r = 0; r < rounds && !failed && !kernels_only; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto got = image::fold_adjacency(list.value(), req);
      const double secs = secs_since(t0);
      if (!got.ok() || got.value().edges_seen != m) {
        std::fprintf(stderr, "degree fold: %s\n", got.ok() ? "edge count differs" : got.error().text().c_str());
        failed = true;
        break;
      }
      job.loops = static_cast<uint32_t>(got.value().bytes_read / pass);
      const double bw = fio_bw(job, "read");
      if (bw <= 0) {
        failed = true;
        break;
      }
      ours.push_back(static_cast<double>(got.value().bytes_read) / secs);
      fio.push_back(bw);
      ratios.push_back(ours.back() / bw);
    }
    if (failed) break;
    if (!kernels_only) {
      std::printf("degree %llu edges: ours %.3g B/s, fio buffered read bs=1M qd8 x %u jobs %.3g B/s\n",
                  static_cast<unsigned long long>(m), median(ours), job.jobs, median(fio));
      goals.push_back({"degree/" + item + " ours/fio", ratios, 0.8, false});
    }

    // The four kernels beside igraph, in alternating rounds.
    std::array<std::vector<double>, 4> our_secs, peer_kernel, peer_total, kernel_ratios;
    std::vector<double> wcc_sweep_ns;
    uint64_t first_triangles = 0, first_top = 0;
    const int size_rounds =
        kernels_only ? rounds * static_cast<int>(std::clamp<uint64_t>(10000000 / std::max<uint64_t>(m, 1), 1, 5))
                     : rounds;
    for (int r = 0; r < size_rounds && !failed; ++r) {
      std::array<image::FoldResult, 4> answers;
      for (size_t k = 0; k < 4; ++k) {
        req.kind = kernel_kinds[k];
        req.iterations = 20;
        const auto t0 = std::chrono::steady_clock::now();
        auto got = image::fold_adjacency(list.value(), req);
        const double secs = secs_since(t0);
        if (!got.ok()) {
          std::fprintf(stderr, "%s: %s\n", kernel_names[k], got.error().text().c_str());
          failed = true;
          break;
        }
        answers[k] = std::move(got).value();
        our_secs[k].push_back(secs);
      }
      if (failed) break;
      wcc_sweep_ns.push_back(our_secs[1].back() * 1e9 / static_cast<double>(m) /
                             std::max<uint32_t>(answers[1].sweeps, 1));
      if (kernels_only) {
        // Degree and WCC against the edges as written; triangles and the
        // PageRank top against the first round.
        if (r == 0) {
          first_triangles = answers[3].triangles;
          first_top = answers[2].top.empty() ? UINT64_MAX : answers[2].top[0].first;
        }
        const bool same = !answers[0].top.empty() && answers[0].top[0].second == want[0] &&
                          answers[1].components == want[1] && answers[1].largest == want[2] &&
                          answers[3].triangles == first_triangles && !answers[2].top.empty() &&
                          answers[2].top[0].first == first_top;
        if (!same) {
          std::fprintf(stderr, "round %d: answers differ from the edges written: max degree %llu / %llu, components "
                       "%llu / %llu, largest %llu / %llu, triangles %llu / %llu (round 0)\n", r,
                       static_cast<unsigned long long>(answers[0].top.empty() ? 0 : answers[0].top[0].second),
                       static_cast<unsigned long long>(want[0]), static_cast<unsigned long long>(answers[1].components),
                       static_cast<unsigned long long>(want[1]), static_cast<unsigned long long>(answers[1].largest),
                       static_cast<unsigned long long>(want[2]), static_cast<unsigned long long>(answers[3].triangles),
                       static_cast<unsigned long long>(first_triangles));
          failed = true;
          break;
        }
        // WCC's sweeps grow with the graph's diameter, so its cost per edge
        // does too; per edge and sweep is what the layout decides.
        std::printf("  %llu edges round %d: degree %.3f s, wcc %.3f s (%u sweeps, %.2f ns per edge a sweep), pagerank "
                    "%.3f s, triangles %.3f s (%llu); %s\n",
                    static_cast<unsigned long long>(m), r, our_secs[0].back(), our_secs[1].back(), answers[1].sweeps,
                    wcc_sweep_ns.back(), our_secs[2].back(), our_secs[3].back(),
                    static_cast<unsigned long long>(answers[3].triangles), loadavg().c_str());
        std::fflush(stdout);
        continue;
      }
      const PeerRound peer = igraph_round(python, script, list_path);
      if (!peer.ok) {
        std::fprintf(stderr, "igraph: %s (the bench script installs python3-igraph)\n", peer.error.c_str());
        failed = true;
        break;
      }
      // Answers first: a figure counts only over the same answer.
      const auto& deg = *peer.get("degree");
      const auto& wcc = *peer.get("wcc");
      const auto& tri = *peer.get("triangles");
      const auto& pr = *peer.get("pagerank");
      const bool same = deg.size() == 3 && wcc.size() == 3 && tri.size() == 2 && pr.size() == 2 &&
                        !answers[0].top.empty() && static_cast<double>(answers[0].top[0].second) == deg[1] &&
                        static_cast<double>(answers[1].components) == wcc[1] &&
                        static_cast<double>(answers[1].largest) == wcc[2] &&
                        static_cast<double>(answers[3].triangles) == tri[1];
      if (!same) {
        std::fprintf(stderr,
                     "answers differ: max degree %llu / %.0f, components %llu / %.0f, largest %llu / %.0f, triangles "
                     "%llu / %.0f\n",
                     static_cast<unsigned long long>(answers[0].top.empty() ? 0 : answers[0].top[0].second), deg[1],
                     static_cast<unsigned long long>(answers[1].components), wcc[1],
                     static_cast<unsigned long long>(answers[1].largest), wcc[2],
                     static_cast<unsigned long long>(answers[3].triangles), tri[1]);
        failed = true;
        break;
      }
      if (r == 0 && !answers[2].top.empty() && static_cast<double>(answers[2].top[0].first) != pr[1]) {
        // igraph's PageRank converges and teleports over every id below the
        // largest; ours runs the 20 iterations over the ids with an edge.
        std::printf("pagerank %llu edges: top id ours %llu, igraph %.0f\n", static_cast<unsigned long long>(m),
                    static_cast<unsigned long long>(answers[2].top[0].first), pr[1]);
      }
      for (size_t k = 0; k < 4; ++k) {
        const double kernel = (*peer.get(kernel_names[k]))[0];
        peer_kernel[k].push_back(kernel);
        peer_total[k].push_back(peer.load + kernel);
        kernel_ratios[k].push_back(our_secs[k].back() / (peer.load + kernel));
      }
    }
    if (failed) break;
    std::array<double, 5> per_edge{};
    per_edge[4] = median(wcc_sweep_ns);
    for (size_t k = 0; k < 4; ++k) {
      per_edge[k] = median(our_secs[k]) * 1e9 / static_cast<double>(m);
      const double lo = *std::min_element(our_secs[k].begin(), our_secs[k].end()) * 1e9 / static_cast<double>(m);
      const double hi = *std::max_element(our_secs[k].begin(), our_secs[k].end()) * 1e9 / static_cast<double>(m);
      if (kernels_only) {
        std::printf("%s %llu edges: ours %.3f s (%.1f ns per edge [%.1f..%.1f]) over %zu rounds\n", kernel_names[k],
                    static_cast<unsigned long long>(m), median(our_secs[k]), per_edge[k], lo, hi,
                    our_secs[k].size());
        if (k == 1) {
          std::printf("wcc %llu edges: %.2f ns per edge and sweep [%.2f..%.2f]\n", static_cast<unsigned long long>(m),
                      per_edge[4], *std::min_element(wcc_sweep_ns.begin(), wcc_sweep_ns.end()),
                      *std::max_element(wcc_sweep_ns.begin(), wcc_sweep_ns.end()));
        }
        continue;
      }
      std::printf("%s %llu edges: ours %.3f s (%.1f ns per edge [%.1f..%.1f]), igraph load+kernel %.3f s, kernel "
                  "alone %.3f s\n",
                  kernel_names[k], static_cast<unsigned long long>(m), median(our_secs[k]), per_edge[k], lo, hi,
                  median(peer_total[k]), median(peer_kernel[k]));
      goals.push_back({std::string(kernel_names[k]) + "/" + item + " ours/igraph load+kernel", kernel_ratios[k],
                       largest ? 1.0 : 0.0, true});
    }
    size_list.push_back(m);
    ns_per_edge.push_back(per_edge);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  if (failed) return 1;
  // Growth to the largest size from the smallest and, with three sizes or
  // more, from the second smallest.
  for (size_t base = 0; base + 1 < size_list.size() && base < 2; ++base) {
    if (base == 1 && size_list.size() < 3) break;
    const std::string span = std::to_string(size_list.back()) + "/" + std::to_string(size_list[base]);
    for (size_t k = 0; k < 5; ++k) {
      const std::string what = k < 4 ? std::string(kernel_names[k]) + " cost per edge " : "wcc cost per edge and sweep ";
      goals.push_back({what + span, {ns_per_edge.back()[k] / ns_per_edge[base][k]}, 1.3, true});
    }
  }
  std::printf("load average at the end: %s\n", loadavg().c_str());
  for (const Goal& g : goals) bench::goal_line(g.what, g.ratios, g.goal, g.at_most);
  return 0;
}
