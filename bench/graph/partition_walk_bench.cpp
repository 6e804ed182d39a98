// Partition walks over seeded Barabasi-Albert graphs (both directions of
// every attachment), split by id over four fat images: a whole BFS from the
// first hub, node-local (one drive, ungated) and over two simulated nodes
// (the level protocol, cuts moved in-process), beside igraph's BFS (its C
// core through Debian's python3-igraph) on the same edge list. The reached
// set (count and digest) must equal igraph's before a figure counts. Figures
// are edges followed per second; goal >= 1.0x igraph at 10M edges, and the
// cost per edge from the smallest to the largest size within 1.3x.
//
// WALK_SIZES: edge counts, "1000000,10000000" by default (--quick: 1000000
// and one round); WALK_ROUNDS (5); WALK_DIR (the temp dir, O_DIRECT);
// WALK_PYTHON (/usr/bin/python3); WALK_PEER (bench/graph/graph_reach_peer.py).
//
// WALK_COLD=1 (the script runs it with KORVEL_FIFO_RES_BYTES=0): the same
// node-local walk with the belt disarmed, device pages read per second
// beside fio's random 4 KiB direct reads (qd 256, io_uring, fixed buffers)
// of an image file; goal >= 0.8x in every round. After one untimed walk, a
// round alternates WALK_COLD_SLICES times (3) whole walks for a second or
// more with fio for about as long.
//
// WALK_PARTITION=1: shard_partition_by_disk's engine split of batches of
// 64 MiB, 256 MiB and 1 GiB (WALK_PARTITION_MIB, a comma list) beside a
// memcpy of the same bytes at the pool's width, and cluster route + scatter
// of each batch's ids beside a one-thread memcpy, in alternating rounds;
// goals >= 0.5x.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/splitmix.hpp"
#include "bench/common/fio_peer.hpp"
#include "bench/common/harness.hpp"
#include "bench/common/peer_process.hpp"
#include "orvane_engine/src/fatnode/fat_open.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/walks/cluster_route.hpp"
#include "orvane_engine/src/walks/level_step.hpp"
#include "orvane_engine/src/walks/local_drive.hpp"
#include "orvane_engine/src/walks/partition_by_disk.hpp"
#include "orvane_engine/tests/fat_image_fixture.hpp"

namespace {

namespace fatnode = orvane_engine::fatnode;
namespace walks = orvane_engine::walks;
using orvane_engine::store::ShardEngine;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kParts = 4;

using bench::median;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

struct Walked {
  std::vector<uint64_t> ids;
  uint64_t edges = 0;
};

walks::WalkArgs args_for(const std::vector<ShardEngine*>& stores, const std::vector<uint64_t>& parts) {
  walks::WalkArgs a;
  a.images = stores;
  for (size_t i = 0; i < stores.size(); ++i) a.position_image.push_back(i);
  a.shard_gs = parts;
  a.partitions = kParts;
  a.max_level = UINT32_MAX - 1;
  a.seeds = {{0, 0}};
  return a;
}

// The whole walk inside one drive, as the node-local NIF runs it on a dirty
// scheduler.
Walked local_walk(const std::vector<ShardEngine*>& stores) {
  walks::LocalDrive d;
  d.begin = args_for(stores, {0, 1, 2, 3});
  d.collect = true;
  walks::GateContext g;
  g.hooks = walks::default_gate_hooks();
  walks::DriveOutcome out = walks::local_slice(d, false, 0, g);
  if (out.kind != walks::DriveOutcome::kDone) {
    std::fprintf(stderr, "local walk: %s\n", out.error.c_str());
    std::exit(1);
  }
  return {std::move(out.answer.collected), out.answer.work};
}

// Two nodes: node k holds the images of partitions k and k + 2; a step's
// outgoing ids go to the node of their disk (= partition).
Walked two_node_walk(const std::vector<ShardEngine*>& stores) {
  std::vector<std::unique_ptr<walks::WalkState>> nodes;
  for (uint64_t k = 0; k < 2; ++k) {
    auto w = walks::partition_walk_new(args_for({stores[k], stores[k + 2]}, {k, k + 2}));
    if (!w.ok()) {
      std::fprintf(stderr, "walk: %s\n", w.error().c_str());
      std::exit(1);
    }
    w.value()->collect_on = true;
    nodes.push_back(std::move(w.value()));
  }
  Walked out;
  std::vector<std::vector<walks::CutPair>> in(2);
  for (uint32_t level = 0;; ++level) {
    std::vector<std::vector<walks::CutPair>> next(2);
    bool more = false;
    for (uint64_t k = 0; k < 2; ++k) {
      auto s = walks::partition_walk_step(*nodes[k], level, in[k], 0);
      if (!s.ok()) {
        std::fprintf(stderr, "step: %s\n", s.error().c_str());
        std::exit(1);
      }
      out.edges += s.value().edges;
      more = more || s.value().more;
      for (const walks::CutPair& p : s.value().out) next[(p.first % kParts) % 2].push_back(p);
    }
    in = std::move(next);
    if (!more && in[0].empty() && in[1].empty()) break;
  }
  for (auto& w : nodes) {
    auto ids = walks::take_collected(*w);
    out.ids.insert(out.ids.end(), ids.value().begin(), ids.value().end());
    walks::partition_walk_finish(*w);
  }
  return out;
}

uint64_t digest_of(std::vector<uint64_t> ids) {
  uint64_t d = 0;
  for (uint64_t v : ids) d += v * base::kSplitmixGamma;
  return d;
}

struct PeerRound {
  bool ok = false;
  double secs = 0;
  uint64_t count = 0, digest = 0;
};

PeerRound igraph_bfs(const std::string& edges, uint64_t n) {
  const std::string peer = env_or("WALK_PEER", KORVEL_SOURCE_DIR "/bench/graph/graph_reach_peer.py");
  bench::ProgramRun run = bench::run_program({env_or("WALK_PYTHON", "/usr/bin/python3"), peer, "igraph", edges,
                                              std::to_string(n), "0"});
  PeerRound r;
  if (!run.ok) {
    std::fprintf(stderr, "igraph: %s\n", run.error.c_str());
    return r;
  }
  std::istringstream in(run.out);
  in >> r.secs >> r.count >> r.digest;
  r.ok = !in.fail();
  return r;
}

void ratio_line(const std::string& what, const std::vector<double>& ratios, double goal) {
  bench::goal_line(what, ratios, goal);
}

int partition_at(uint64_t mib, int rounds) {
  const uint64_t bytes = mib << 20;
  std::vector<uint8_t> batch(bytes);
  uint64_t s = 7;
  for (uint64_t at = 0; at < bytes; at += 64) {
    batch[at] = (at / 64) % 3 == 0 ? 0x20 : 0x10;
    const uint64_t id = base::splitmix64_next(s), src = base::splitmix64_next(s);
    std::memcpy(&batch[at + 8], &id, 8);
    std::memcpy(&batch[at + 16], &src, 8);
  }
  const uint64_t width = std::max<uint64_t>(1, orvane_engine::runtime::pool_size_once().width);
  std::vector<double> ours, peer, ratios;
  // The targets are consecutive pieces of one area, allocated and touched
  // once, and the memcpy writes the same area: the figure is the passes over
  // the batch, and a 1 GiB batch needs only twice its size resident.
  std::vector<uint8_t> copy(bytes, 1);
  std::vector<walks::PartitionTarget> targets;
  const auto sizing = walks::partition_plan(batch, 64, 8, 0);
  if (!sizing.ok()) return 1;
  uint64_t placed = 0;
  for (uint64_t t : sizing.value().totals) {
    targets.push_back({copy.data() + placed, t});
    placed += t;
  }
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto plan = walks::partition_plan(batch, 64, 8, 0);
    if (!walks::partition_scatter(batch, plan.value(), 64, 8, 0, targets).ok()) return 1;
    const double a = secs_since(t0);
    t0 = Clock::now();
    orvane_engine::runtime::Tasks tasks;
    for (uint64_t k = 0; k < width; ++k) {
      tasks.emplace_back([&, k] {
        const uint64_t per = (bytes / width) / 64 * 64;
        const uint64_t from = k * per, to = k + 1 == width ? bytes : from + per;
        std::memcpy(copy.data() + from, batch.data() + from, to - from);
      });
    }
    orvane_engine::runtime::run_scoped(std::move(tasks));
    const double b = secs_since(t0);
    ours.push_back(bytes / a);
    peer.push_back(bytes / b);
    ratios.push_back(b / a);
  }
  std::printf("partition_by_disk %llu MiB over 8 disks: ours %.3g B/s, memcpy x%llu %.3g B/s (%s)\n",
              static_cast<unsigned long long>(mib), median(ours), static_cast<unsigned long long>(width), median(peer),
              bench::load_average().c_str());
  ratio_line("partition_by_disk/" + std::to_string(mib) + "MiB/memcpy", ratios, 0.5);
  // Route and scatter: the ids of the batch over 8 destinations, then the
  // 8-byte reply rows back into batch order.
  const uint64_t n = bytes / 64;
  std::vector<uint8_t> ids(n * 8), dest_of(64);
  for (uint64_t i = 0; i < n; ++i) std::memcpy(&ids[8 * i], &batch[64 * i + 8], 8);
  for (uint64_t k = 0; k < 64; ++k) dest_of[k] = static_cast<uint8_t>(k % 8);
  std::vector<uint8_t> back(n * 8);
  std::vector<uint8_t>().swap(batch);  // the route needs only the ids
  // Beside the call as it is (its lists allocated fresh, so it pays their
  // page faults), the same route filling lists allocated and touched once, as
  // the memcpy's destination is: the NIF fills binaries the VM allocates, and
  // the gap between the two is the cost of first touching the lists.
  const auto route_sizing = walks::cluster_route_plan(ids, 64, dest_of);
  if (!route_sizing.ok()) return 1;
  std::vector<std::vector<uint8_t>> held_lists;
  for (uint64_t t : route_sizing.value().totals) held_lists.emplace_back(8 * t, 1);
  std::vector<double> held_ratios;
  ratios.clear();
  ours.clear();
  peer.clear();
  for (int r = 0; r < rounds; ++r) {
    std::fill(back.begin(), back.end(), 0);
    auto t0 = Clock::now();
    auto routed = walks::cluster_route_ids(ids, 64, dest_of);
    std::vector<std::span<const uint8_t>> parts;
    for (const auto& l : routed.value().lists) parts.emplace_back(l);
    walks::cluster_scatter(routed.value().dest, parts, 8, back.data());
    const double a = secs_since(t0);
    if (back != ids) {
      std::fprintf(stderr, "route + scatter did not give the ids back\n");
      return 1;
    }
    std::fill(back.begin(), back.end(), 0);
    t0 = Clock::now();
    auto plan = walks::cluster_route_plan(ids, 64, dest_of);
    std::vector<uint8_t*> into;
    for (auto& l : held_lists) into.push_back(l.data());
    walks::cluster_route_fill(ids, plan.value(), into);
    parts.clear();
    for (const auto& l : held_lists) parts.emplace_back(l);
    walks::cluster_scatter(plan.value().dest, parts, 8, back.data());
    const double h = secs_since(t0);
    if (back != ids) {
      std::fprintf(stderr, "route + scatter into held lists did not give the ids back\n");
      return 1;
    }
    t0 = Clock::now();
    std::memcpy(copy.data(), ids.data(), ids.size());
    std::memcpy(copy.data() + ids.size(), ids.data(), ids.size());
    const double b = secs_since(t0);
    ours.push_back(2.0 * ids.size() / a);
    peer.push_back(2.0 * ids.size() / b);
    ratios.push_back(b / a);
    held_ratios.push_back(b / h);
    std::printf("  route round %d: fresh lists %.1f ms, held lists %.1f ms, memcpy %.1f ms\n", r, a * 1e3, h * 1e3,
                b * 1e3);
  }
  std::printf("route + scatter %llu ids: ours %.3g B/s, one-thread memcpy %.3g B/s (%s)\n",
              static_cast<unsigned long long>(n), median(ours), median(peer), bench::load_average().c_str());
  std::printf("route + scatter into lists allocated once / memcpy: %.2fx [%.2f .. %.2f]\n", median(held_ratios),
              *std::min_element(held_ratios.begin(), held_ratios.end()),
              *std::max_element(held_ratios.begin(), held_ratios.end()));
  ratio_line("route+scatter/" + std::to_string(n) + "/memcpy", ratios, 0.5);
  return 0;
}

// WALK_PARTITION_MIB: batch sizes in MiB, comma-separated, smallest first.
int partition_bench(int rounds) {
  std::stringstream ss(env_or("WALK_PARTITION_MIB", "64,256,1024"));
  for (std::string item; std::getline(ss, item, ',');) {
    if (partition_at(std::stoull(item), rounds) != 0) return 1;
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  orvane_engine::runtime::worker_pool_start();
  bool quick = false;
  for (int i = 1; i < argc; ++i) quick = quick || std::strcmp(argv[i], "--quick") == 0;
  const int rounds = quick ? 1 : std::atoi(env_or("WALK_ROUNDS", "5"));
  if (std::getenv("WALK_PARTITION") != nullptr) return partition_bench(rounds);
  const std::string sizes = env_or("WALK_SIZES", quick ? "1000000" : "1000000,10000000");
  const std::string dir = std::string(env_or("WALK_DIR", std::filesystem::temp_directory_path().c_str())) +
                          "/partition_walk_bench." + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const bool cold = std::getenv("WALK_COLD") != nullptr;
  bool failed = false;
  std::vector<std::pair<uint64_t, double>> per_edge;
  std::stringstream ss(sizes);
  for (std::string item; std::getline(ss, item, ',');) {
    const uint64_t m = std::stoull(item);
    // Barabasi-Albert, 4 attachments per node, each edge both ways.
    const uint64_t attach = 4;
    const uint64_t n = std::max<uint64_t>(m / (2 * attach), attach + 1);
    std::vector<std::vector<uint32_t>> adj(n);
    std::vector<uint32_t> ends;
    ends.reserve(m);
    uint64_t s = 42 + m;
    const std::string edges = dir + "/edges.txt";
    FILE* out = std::fopen(edges.c_str(), "w");
    for (uint32_t v = 1; v < n; ++v) {
      for (uint64_t k = 0; k < attach; ++k) {
        const uint32_t t = ends.empty() ? 0 : ends[base::splitmix64_next(s) % ends.size()];
        adj[v].push_back(t);
        adj[t].push_back(v);
        std::fprintf(out, "%u %u\n%u %u\n", v, t, t, v);
        ends.push_back(t);
        ends.push_back(v);
      }
    }
    std::fclose(out);
    ends = {};
    std::vector<std::unique_ptr<ShardEngine>> owned;
    std::vector<ShardEngine*> stores;
    std::vector<std::string> paths;
    for (uint64_t g = 0; g < kParts; ++g) {
      fat_fixture::FatGraph fg;
      fg.n = n;
      fg.adj.resize(n);
      for (uint64_t r = g; r < n; r += kParts) fg.adj[r] = adj[r];
      const std::string path = dir + "/p" + std::to_string(g) + ".fat";
      const std::vector<uint8_t> bytes = fat_fixture::write_image(fg);
      FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
      auto opened = fatnode::open_fatnode(path);
      if (!opened.ok()) {
        std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
        return 1;
      }
      stores.push_back(opened.value().get());
      owned.push_back(std::move(opened.value()));
      paths.push_back(path);
    }
    adj = {};
    if (cold) {
      bench::FioJob job;
      job.file = paths[0];
      job.rw = "randread";
      job.block = 4096;
      job.depth = 256;
      job.fixedbufs = true;
      job.size = std::filesystem::file_size(paths[0]) / 4096 * 4096;
      // A round is WALK_COLD_SLICES pieces (3), each whole walks for at
      // least a second and then fio for about as long (a 10 M walk takes
      // seconds).
      const int slices = std::max(1, std::atoi(env_or("WALK_COLD_SLICES", "3")));
      std::vector<double> ours, fio, ratios;
      uint64_t pages = 0;
      auto& done = orvane_engine::runtime::snapshot[orvane_engine::runtime::Snapshot::kPageReadCompletions];
      // One walk first, not timed: the walk's own tables and the pool's
      // threads are warm before the first round, as they are in the rest.
      (void)local_walk(stores);
      for (int r = 0; r < rounds && !failed; ++r) {
        uint64_t read = 0;
        const std::optional<bench::FioRound> round = bench::fio_sliced_round(slices, job, [&] {
          const uint64_t before = done.load();
          (void)local_walk(stores);
          read += done.load() - before;
          return true;
        });
        if (!round) {
          failed = true;
          break;
        }
        const uint64_t walks_run = round->runs();
        const double secs = round->secs(), iops = round->fio_iops();
        pages = read / walks_run;
        ours.push_back(static_cast<double>(read) / secs);
        fio.push_back(iops);
        ratios.push_back(ours.back() / iops);
        std::printf("  cold round %d: %llu walks of %llu pages in %.3f s, ours %.3g pages/s, fio %.3g reads/s (%s), "
                    "ratio %.2f\n",
                    r, static_cast<unsigned long long>(walks_run), static_cast<unsigned long long>(pages), secs,
                    ours.back(), iops, round->fio_each().c_str(), ratios.back());
        std::fflush(stdout);
      }
      std::printf("cold walk %llu edges: %llu device pages; ours %.3g pages/s, fio randread qd256 %.3g reads/s (%s)\n",
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(pages), median(ours), median(fio),
                  bench::load_average().c_str());
      bench::goal_line_every("cold/" + std::to_string(m) + " ours/fio", ratios, 0.8);
      std::fflush(stdout);
      for (auto& o : owned) orvane_engine::lifecycle::shard_engine_drop(std::move(o));
      continue;
    }
    // Warm: the images' pages onto the belt, and the layers checked against igraph.
    Walked first = local_walk(stores);
    const uint64_t digest = digest_of(first.ids);
    const PeerRound check = igraph_bfs(edges, n);
    if (!check.ok || check.count != first.ids.size() || check.digest != digest) {
      std::fprintf(stderr, "igraph reached %llu ids, the walk %zu: no figure\n",
                   static_cast<unsigned long long>(check.count), first.ids.size());
      failed = true;
      continue;
    }
    std::vector<double> local_rates, two_rates, ig_rates, local_ratios, two_ratios;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      Walked a = local_walk(stores);
      const double ta = secs_since(t0);
      t0 = Clock::now();
      Walked b = two_node_walk(stores);
      const double tb = secs_since(t0);
      const PeerRound ig = r == 0 ? check : igraph_bfs(edges, n);
      if (a.ids.size() != first.ids.size() || b.ids.size() != first.ids.size() || b.edges != a.edges || !ig.ok) {
        std::fprintf(stderr, "round %d: the walks disagree\n", r);
        failed = true;
        break;
      }
      const double e = static_cast<double>(a.edges);
      local_rates.push_back(e / ta);
      two_rates.push_back(e / tb);
      ig_rates.push_back(e / ig.secs);
      local_ratios.push_back(ig.secs / ta);
      two_ratios.push_back(ig.secs / tb);
    }
    std::printf("walk %llu edges (%llu nodes, 4 images): %zu reached, %llu edges followed; node-local %.3g edges/s, "
                "2 nodes %.3g edges/s, igraph %.3g edges/s\n",
                static_cast<unsigned long long>(m), static_cast<unsigned long long>(n), first.ids.size(),
                static_cast<unsigned long long>(first.edges), median(local_rates), median(two_rates), median(ig_rates));
    ratio_line("local/" + std::to_string(m) + " ours/igraph", local_ratios, 1.0);
    ratio_line("2-node/" + std::to_string(m) + " ours/igraph", two_ratios, 1.0);
    per_edge.emplace_back(m, 1.0 / median(local_rates));
    std::fflush(stdout);
    for (auto& o : owned) orvane_engine::lifecycle::shard_engine_drop(std::move(o));
  }
  if (per_edge.size() >= 2) {
    const double growth = per_edge.back().second / per_edge.front().second;
    bench::goal_line("cost-per-edge " + std::to_string(per_edge.front().first) + " -> " +
                         std::to_string(per_edge.back().first),
                     {growth}, 1.3, true);
  }
  std::filesystem::remove_all(dir);
  return failed ? 1 : 0;
}
