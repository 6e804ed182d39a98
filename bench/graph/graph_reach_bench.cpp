// Warm reachability over seeded power-law graphs, beside igraph's BFS (its C
// core, through Debian's python3-igraph) on the same edge list, in
// alternating rounds; networkx's BFS printed beside as the pure-Python peer
// at the sizes it can hold. The reachable sets are compared (count and a
// digest of the ids) before a figure counts. Figures are out-edge entries
// examined per second; the goal is at least 2x igraph.
//
// Sizes: GRAPH_REACH_SIZES, "nodes:edges,..." (default 250000:2500000,
// 1000000:10000000, 4000000:40000000); rounds: GRAPH_REACH_ROUNDS (5);
// files go to GRAPH_REACH_DIR (default the temp dir, which must take
// O_DIRECT); the peers run under GRAPH_REACH_PYTHON (/usr/bin/python3). The
// peer script is GRAPH_REACH_PEER (bench/graph/graph_reach_peer.py
// beside the source). bench/graph/graph_reach_bench.sh installs the peers.
//
// With GRAPH_COLD=1 (the script's second run, with KORVEL_FIFO_RES_BYTES=0 so
// the belt is disarmed and every page comes from the device) it measures the
// cold traversal of the same images instead: node-table pages read per
// second beside fio's random 4 KiB O_DIRECT reads at queue depth 256 through
// io_uring on the image file (registered buffers, as our page rings have),
// alternating in GRAPH_COLD_SLICES (3) pieces a round of at least a second
// each side; goal at least 0.8x fio in every round.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/splitmix.hpp"
#include "bench/common/fio_peer.hpp"
#include "bench/common/harness.hpp"
#include "bench/common/peer_process.hpp"
#include "orvane_engine/src/fatnode/fat_open.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/graph/traverse.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace {

namespace graph = orvane_engine::graph;
namespace fatnode = orvane_engine::fatnode;

struct PeerRound {
  bool ok = false;
  double secs = 0;
  uint64_t count = 0, digest = 0;
  std::string error;
};

// Debian's python3-igraph and python3-networkx live in the system's Python.
std::string python() {
  const char* p = std::getenv("GRAPH_REACH_PYTHON");
  return p != nullptr ? p : "/usr/bin/python3";
}

PeerRound run_peer(const std::string& script, const char* kind, const std::string& edges, uint64_t n, uint64_t seed) {
  PeerRound r;
  bench::ProgramRun run = bench::run_program({python(), script, kind, edges, std::to_string(n), std::to_string(seed)});
  if (!run.ok) {
    r.error = run.error;
    return r;
  }
  std::istringstream in(run.out);
  in >> r.secs >> r.count >> r.digest;
  r.ok = !in.fail();
  if (!r.ok) r.error = "unreadable answer: " + run.out;
  return r;
}

}  // namespace

int main() {
  orvane_engine::runtime::worker_pool_start();
  const char* sizes_env = std::getenv("GRAPH_REACH_SIZES");
  const std::string sizes = sizes_env ? sizes_env : "250000:2500000,1000000:10000000,4000000:40000000";
  const int rounds = std::getenv("GRAPH_REACH_ROUNDS") ? std::atoi(std::getenv("GRAPH_REACH_ROUNDS")) : 5;
  const std::string dir_base = std::getenv("GRAPH_REACH_DIR") ? std::getenv("GRAPH_REACH_DIR")
                                                              : std::filesystem::temp_directory_path().string();
  const std::string peer = std::getenv("GRAPH_REACH_PEER") ? std::getenv("GRAPH_REACH_PEER")
                                                            : std::string(KORVEL_SOURCE_DIR) + "/bench/graph/graph_reach_peer.py";
  const std::string dir = dir_base + "/graph_reach_bench." + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  bool failed = false;
  std::stringstream ss(sizes);
  for (std::string item; std::getline(ss, item, ',');) {
    const uint64_t n = std::stoull(item.substr(0, item.find(':')));
    const uint64_t m = std::stoull(item.substr(item.find(':') + 1));
    // Sources skewed towards low ids (hubs far above degree 10), uniform
    // destinations; seeded, so every run sees the same graph.
    fat_fixture::FatGraph g;
    g.n = n;
    g.adj.resize(n);
    uint64_t s = 42 + n;
    const std::string edges = dir + "/edges.txt";
    FILE* out = std::fopen(edges.c_str(), "w");
    for (uint64_t i = 0; i < m; ++i) {
      const double u = static_cast<double>(base::splitmix64_next(s) >> 11) / static_cast<double>(1ull << 53);
      const uint32_t src = static_cast<uint32_t>(static_cast<double>(n) * u * u * u);
      const uint32_t dst = static_cast<uint32_t>(base::splitmix64_next(s) % n);
      g.adj[src].push_back(dst);
      std::fprintf(out, "%u %u\n", src, dst);
    }
    std::fclose(out);
    const std::string image = dir + "/graph.fat";
    {
      const std::vector<uint8_t> bytes = fat_fixture::write_image(g);
      FILE* f = std::fopen(image.c_str(), "wb");
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    g.adj.clear();
    g.adj.shrink_to_fit();
    auto opened = fatnode::open_fatnode(image);
    if (!opened.ok()) {
      std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
      return 1;
    }
    auto& store = *opened.value();
    const uint64_t seed = 0;
    if (std::getenv("GRAPH_COLD") != nullptr) {
      // Every rank seeds level 0, so the node table is read whole each round.
      const uint64_t node_pages = (64 * n + 4095) / 4096;
      bench::FioJob job;
      job.file = image;
      job.rw = "randread";
      job.block = 4096;
      job.depth = 256;
      job.size = std::filesystem::file_size(image) / 4096 * 4096;
      job.fixedbufs = true;
      // A round is GRAPH_COLD_SLICES pieces (3), each whole traversals for at
      // least a second and then fio for about as long, so that both sides of
      // a round see the device as the other jobs on it leave it then: one
      // traversal of a 2.5 M graph lasts tens of milliseconds, and a round of
      // one of them against a 3-second fio run is decided by what the device
      // serves others in between.
      const int slices = std::max(1, std::atoi(bench::env_or("GRAPH_COLD_SLICES", "3").c_str()));
      std::vector<double> ours, fio, ratios;
      auto& done = orvane_engine::runtime::snapshot[orvane_engine::runtime::Snapshot::kPageReadCompletions];
      auto one_traversal = [&]() -> bool {
        auto got = graph::traverse_fatnode_cold(store, 0, n, 0, 0);
        if (!got.ok() || got.value().live != n) {
          std::fprintf(stderr, "cold traversal: %s\n", got.ok() ? "not every node read" : got.error().text().c_str());
          return false;
        }
        return true;
      };
      // The pool runs for the life of the process and one traversal runs
      // untimed first: its start and the first touch of the traversal's
      // tables are no part of a round (the image's pages stay cold: O_DIRECT,
      // belt disarmed).
      orvane_engine::runtime::worker_pool_start();
      failed = failed || !one_traversal();
      uint64_t completions = 0, traversals_all = 0;
      for (int r = 0; r < rounds && !failed; ++r) {
        const uint64_t before = done.load();
        const std::optional<bench::FioRound> round = bench::fio_sliced_round(slices, job, one_traversal);
        if (!round) {
          failed = true;
          break;
        }
        completions += done.load() - before;
        traversals_all += round->runs();
        const auto rate = [&](const bench::FioPiece& p) { return static_cast<double>(node_pages * p.runs) / p.secs; };
        ours.push_back(static_cast<double>(node_pages * round->runs()) / round->secs());
        fio.push_back(round->fio_iops());
        ratios.push_back(ours.back() / fio.back());
        // Every round and every piece, so that a slow one can be told from the device.
        std::printf("cold %llu nodes round %d: %llu traversals in %.3f s, ours %.3g pages/s (%s), fio %.3g reads/s "
                    "(%s), %.2fx; %s\n",
                    static_cast<unsigned long long>(n), r, static_cast<unsigned long long>(round->runs()),
                    round->secs(), ours.back(), round->each(rate).c_str(), fio.back(), round->fio_each().c_str(),
                    ratios.back(), bench::load_average().c_str());
        std::fflush(stdout);
      }
      if (failed) break;
      std::printf("cold %llu nodes %llu edges: %llu node pages (%.0f device reads a traversal); ours %.3g pages/s, fio "
                  "randread qd256 %.3g reads/s; %s\n",
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(node_pages),
                  static_cast<double>(completions) / static_cast<double>(std::max<uint64_t>(traversals_all, 1)),
                  bench::median(ours), bench::median(fio), bench::load_average().c_str());
      bench::goal_line_every("cold/" + std::to_string(m) + " ours/fio", ratios, 0.8);
      std::fflush(stdout);
      orvane_engine::lifecycle::shard_engine_drop(std::move(opened.value()));
      continue;
    }
    const std::vector<uint64_t> seeds{seed};
    graph::TraverseParams p;
    p.max_levels = UINT32_MAX;
    p.collect = true;
    p.seed_ids = seeds;
    auto warm = graph::traverse_fatnode(store, p);  // the pages onto the belt
    if (!warm.ok()) {
      std::fprintf(stderr, "traverse: %s\n", warm.error().text().c_str());
      return 1;
    }
    std::vector<uint64_t> reached = warm.value().reached;
    std::sort(reached.begin(), reached.end());
    uint64_t digest = 0;
    for (uint64_t v : reached) digest += v * base::kSplitmixGamma;
    const double examined = static_cast<double>(warm.value().edges);
    std::vector<double> ours, igraph_rates, ratios;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto got = graph::reachable_fatnode_seeds(store, seeds, UINT32_MAX, 0);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!got.ok() || got.value() != reached) {
        std::fprintf(stderr, "round %d: our reachable set changed\n", r);
        failed = true;
      }
      const PeerRound ig = run_peer(peer, "igraph", edges, n, seed);
      if (!ig.ok) {
        std::fprintf(stderr, "igraph: %s\n", ig.error.c_str());
        failed = true;
        break;
      }
      if (ig.count != reached.size() || ig.digest != digest) {
        std::fprintf(stderr, "igraph reached %llu ids (digest %llu), ours %zu (digest %llu): no figure\n",
                     static_cast<unsigned long long>(ig.count), static_cast<unsigned long long>(ig.digest),
                     reached.size(), static_cast<unsigned long long>(digest));
        failed = true;
        break;
      }
      ours.push_back(examined / secs);
      igraph_rates.push_back(examined / ig.secs);
      ratios.push_back(ig.secs / secs);
    }
    std::string nx = "networkx: not run above 2.5M edges (a pure-Python graph of this size does not fit)";
    if (m <= 2'500'000) {
      const PeerRound x = run_peer(peer, "networkx", edges, n, seed);
      if (x.ok && x.count == reached.size() && x.digest == digest) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "networkx: %.3g edges/s", examined / x.secs);
        nx = buf;
      } else {
        nx = "networkx: " + (x.ok ? std::string("a different reachable set") : x.error);
      }
    }
    std::printf("reach %llu nodes %llu edges: %zu reached, %.0f entries; ours %.3g edges/s, igraph %.3g edges/s, %s; %s\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(m), reached.size(), examined,
                bench::median(ours), bench::median(igraph_rates), nx.c_str(), bench::load_average().c_str());
    bench::goal_line("reach/" + std::to_string(m) + " ours/igraph", ratios, 2.0);
    std::fflush(stdout);
    orvane_engine::lifecycle::shard_engine_drop(std::move(opened.value()));
  }
  std::filesystem::remove_all(dir);
  return failed ? 1 : 0;
}
