// vector_search_bench: exact L2 top-k over a shard of float runs (96-d) and
// of layout-1 pieces (64-d), and Hamming top-k over 352-bit code containers,
// beside FAISS (IndexFlatL2, IndexBinaryFlat) on the same data at the same
// thread count. Rounds alternate ours and the peer's; a round counts only
// when our top-10 ids equal the peer's, except where distances tie within
// 1e-6 (FAISS reassociates its sums, so its distances differ in the last
// bits). Every figure line prints both rates and the ratio against its goal.
// Also: the cold scan of the runs log beside fio reading it with O_DIRECT,
// and the k-NN index over four shards beside FAISS IndexHNSWFlat and
// IndexFlatL2 (recall@10 and queries/s at three Ef, link time beside build).
//
// Run through vector_search_bench.sh, which installs the peer; the
// environment it sets: VECTOR_BENCH_PYTHON, VECTOR_BENCH_PEER,
// VECTOR_BENCH_DIR, and the optional VECTOR_BENCH_SIZES, VECTOR_BENCH_KNN_SIZES,
// VECTOR_BENCH_ROUNDS.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/fio_peer.hpp"
#include "bench/common/harness.hpp"
#include "bench/common/log_fixture.hpp"
#include "bench/common/peer_process.hpp"
#include "bench/common/process_io.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/vectors/hamming.hpp"
#include "orvane_engine/src/vectors/knn_link.hpp"
#include "orvane_engine/src/vectors/l2_scan.hpp"
#include "orvane_engine/src/write/append.hpp"

namespace {

namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;
namespace vectors = orvane_engine::vectors;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kK = 10;

using bench::env_or;

std::vector<uint64_t> sizes(const char* name = "VECTOR_BENCH_SIZES", const char* dflt = "100000,300000,1000000") {
  std::vector<uint64_t> out;
  std::stringstream in(env_or(name, dflt));
  for (std::string w; std::getline(in, w, ',');) out.push_back(std::stoull(w));
  return out;
}

void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The containers of one vector: a run (lines then header) or pieces.
void lay_vector(std::vector<uint8_t>& out, uint64_t id, const float* x, uint64_t d, bool run) {
  if (!run) {
    for (uint64_t j = 0; 11 * j < d; ++j) {
      const size_t at = out.size();
      out.resize(at + 64, 0);
      const uint64_t n = std::min<uint64_t>(11, d - 11 * j);
      out[at] = 0x42;
      out[at + 1] = static_cast<uint8_t>(n);
      put(out, at + 2, 1, 4);
      put(out, at + 8, 16 * id + j, 8);
      std::memcpy(out.data() + at + 16, x + 11 * j, 4 * n);
    }
    return;
  }
  const uint64_t cells = d - d / 2 + 1, lines = (cells + 6) / 7;
  std::vector<uint8_t> stream(56 * lines, 0);
  put(stream, 0, id, 8);
  std::memcpy(stream.data() + 8, x, 4 * d);
  for (uint64_t k = 0; k < lines; ++k) {
    const size_t at = out.size();
    out.resize(at + 64, 0);
    out[at] = 0x48;
    out[at + 1] = static_cast<uint8_t>(k + 1 < lines ? 7 : cells - 7 * (lines - 1));
    put(out, at + 2, 1, 4);
    put(out, at + 6, k, 2);
    std::memcpy(out.data() + at + 8, stream.data() + 56 * k, 56);
  }
  const size_t at = out.size();
  out.resize(at + 64, 0);
  out[at] = 0x44;
  out[at + 1] = 1;
  put(out, at + 2, 1, 4);
  put(out, at + 8, id, 8);
  put(out, at + 16, d, 4);
  put(out, at + 20, lines, 4);
  put(out, at + 24, 1, 4);
  out[at + 28] = 1;
}

void write_file(const std::string& path, const void* data, size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, bytes, f) != bytes) {
    std::fprintf(stderr, "vector_search_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

struct PeerAnswer {
  bool ok = false;
  double qps = 0;
  std::vector<std::vector<std::pair<uint64_t, double>>> lists;
};

PeerAnswer run_peer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {env_or("VECTOR_BENCH_PYTHON", "/usr/bin/python3"), env_or("VECTOR_BENCH_PEER", "")};
  argv.insert(argv.end(), args.begin(), args.end());
  const bench::ProgramRun run = bench::run_program(argv);
  PeerAnswer a;
  if (!run.ok) {
    std::fprintf(stderr, "faiss: %s\n", run.error.c_str());
    return a;
  }
  std::stringstream in(run.out);
  std::string line;
  std::getline(in, line);
  a.qps = std::atof(line.c_str());
  while (std::getline(in, line)) {
    std::stringstream words(line);
    std::vector<std::pair<uint64_t, double>> row;
    for (std::string w; words >> w;) {
      const size_t colon = w.find(':');
      row.emplace_back(std::stoull(w.substr(0, colon)), std::atof(w.c_str() + colon + 1));
    }
    a.lists.push_back(std::move(row));
  }
  a.ok = true;
  return a;
}

// Our ids against the peer's, position by position; a differing id is
// accepted where the two distances there tie within 1e-6 (relative).
template <class Ours>
bool answers_check(const std::vector<Ours>& ours, const PeerAnswer& peer, double (*dist)(const typename Ours::value_type&),
                   uint64_t (*id)(const typename Ours::value_type&)) {
  if (peer.lists.size() != ours.size()) return false;
  for (size_t j = 0; j < ours.size(); ++j) {
    if (peer.lists[j].size() != ours[j].size()) return false;
    for (size_t r = 0; r < ours[j].size(); ++r) {
      if (id(ours[j][r]) == peer.lists[j][r].first) continue;
      const double a = dist(ours[j][r]), b = peer.lists[j][r].second;
      if (std::fabs(a - b) > 1e-6 * std::max(1.0, std::fabs(a))) return false;
    }
  }
  return true;
}

using bench::median;

std::unique_ptr<store::ShardEngine> open_shard(const std::string& path) {
  auto opened = opening::shard_open_body(path, true, std::nullopt, false, lifecycle::LockWait{});
  if (!opened.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.error().text().c_str());
    std::exit(1);
  }
  return std::move(opened.value());
}

// A shard log and the files the engine keeps beside it.
void remove_shard_files(const std::string& path) {
  for (const char* s : {"", ".sb", ".arith", ".varith", ".parith", ".runs", ".col", ".reloc", ".id"}) {
    std::filesystem::remove(path + s);
  }
}

std::unique_ptr<store::ShardEngine> fresh_shard(const std::string& path) {
  remove_shard_files(path);
  return open_shard(path);
}

// Appends in batches of about 64 MiB, each a whole number of `unit`-byte
// vectors (a batch that cut a run from its header would be refused).
void append_all(store::ShardEngine& e, const std::vector<uint8_t>& bytes, size_t unit = 64) {
  const size_t kBatch = std::max<size_t>(unit, (size_t{64} << 20) / unit * unit);
  for (size_t at = 0; at < bytes.size(); at += kBatch) {
    const size_t n = std::min(kBatch, bytes.size() - at);
    auto r = orvane_engine::write::shard_append_body(e, bytes.data() + at, n);
    if (!r.ok()) {
      std::fprintf(stderr, "append: %s\n", r.error().c_str());
      std::exit(1);
    }
  }
}

// Cold: every round reopens the shard (a fresh belt file key, so no page of
// it is on the belt) after dropping the log from the page cache, and times
// one q = 1 scan of the whole log; fio then reads the same log with
// O_DIRECT, 1 MiB reads at depth 32 on io_uring. VECTOR_BENCH_L2_PIECES
// (MiB, comma-separated; 0 reads each task's range whole) times the scan
// with its tasks taking pieces of those lengths, each in every round, the
// engine's own length last.
// The cold scan's query and the answer the peer gives for it over the
// vectors written.
struct ColdQuery {
  std::vector<float> qs;
  PeerAnswer want;
};
ColdQuery cold_query(const std::string& base, uint64_t n, uint64_t d, uint64_t threads,
                     std::uniform_real_distribution<float>& u, std::mt19937_64& rng) {
  ColdQuery c;
  c.qs.resize(d);
  for (float& x : c.qs) x = u(rng);
  write_file(base + ".q", c.qs.data(), 4 * c.qs.size());
  c.want = run_peer({"l2", base + ".f32", std::to_string(n), std::to_string(d), base + ".q", "1", std::to_string(kK),
                     std::to_string(threads)});
  return c;
}

// What the scan's tasks did with a call's time, from the engine's counters:
// the time they spent in the visits of read pieces (scoring), and the pages
// they put on the belt.
struct ScanFigures {
  uint64_t visit_ns, read_ns, admitted;
};
ScanFigures scan_figures() {
  using orvane_engine::runtime::OpExtra;
  using orvane_engine::runtime::Snapshot;
  return {orvane_engine::runtime::op_extra[OpExtra::kTieredVisitNs].load(),
          orvane_engine::runtime::op_extra[OpExtra::kTieredReadNs].load(),
          orvane_engine::runtime::snapshot[Snapshot::kBeltPagesAdmitted].load()};
}
std::string scan_figures_text(const ScanFigures& a, const ScanFigures& b, double secs) {
  char text[160];
  std::snprintf(text, sizeof text, "tasks' reading %.2f s, of it visiting %.2f s, over %.2f s; %llu pages onto the belt",
                (b.read_ns - a.read_ns) / 1e9, (b.visit_ns - a.visit_ns) / 1e9, secs,
                static_cast<unsigned long long>(b.admitted - a.admitted));
  return text;
}

void l2_cold(const std::string& base, std::unique_ptr<store::ShardEngine>& e, uint64_t d, int rounds,
             const ColdQuery& cold) {
  const std::string log = base + ".log";
  const uint64_t bytes = std::filesystem::file_size(log);
  bench::FioJob job;
  job.file = log;
  job.rw = "read";
  job.block = 1 << 20;
  job.depth = 32;
  job.size = bytes / job.block * job.block;
  // The ways the scan is timed in every round: other piece lengths, then
  // other caps on the reads in flight, then the engine's own way last.
  std::vector<vectors::L2ScanWay> ways;
  auto way_of = [](uint64_t piece, uint64_t depth, uint64_t tasks, bool by_total) {
    vectors::L2ScanWay w;
    w.piece_bytes = piece;
    w.reads_in_flight = depth;
    w.tasks = tasks;
    w.admit_by_scan_total = by_total;
    return w;
  };
  for (const uint64_t mib : sizes("VECTOR_BENCH_L2_PIECES", "")) {
    const uint64_t b = mib == 0 ? UINT64_MAX : mib << 20;
    if (b != vectors::kL2ScanPieceBytes) ways.push_back(way_of(b, 0, 0, false));
  }
  for (const uint64_t depth : sizes("VECTOR_BENCH_L2_DEPTHS", "")) {
    if (depth != 0) ways.push_back(way_of(vectors::kL2ScanPieceBytes, depth, 0, false));
  }
  for (const uint64_t tasks : sizes("VECTOR_BENCH_L2_TASKS", "")) {
    if (tasks != 0) ways.push_back(way_of(vectors::kL2ScanPieceBytes, 0, tasks, false));
  }
  if (env_or("VECTOR_BENCH_L2_ADMIT_TOTAL", "0") == "1") {
    ways.push_back(way_of(vectors::kL2ScanPieceBytes, 0, 0, true));
  }
  ways.push_back(vectors::L2ScanWay{});
  auto piece_name = [](const vectors::L2ScanWay& w) {
    std::string name = w.piece_bytes == UINT64_MAX ? std::string("whole ranges")
                                                   : std::to_string(w.piece_bytes >> 20) + " MiB pieces";
    if (w.reads_in_flight != 0) name += ", at most " + std::to_string(w.reads_in_flight) + " reads in flight";
    if (w.tasks != 0) name += ", " + std::to_string(w.tasks) + " tasks";
    if (w.admit_by_scan_total) name += ", belt admission by the scan's total";
    return name;
  };
  const vectors::QueryBlock block{cold.qs.data(), cold.qs.size(), 1, d};
  const PeerAnswer& want = cold.want;
  std::vector<std::vector<double>> ours(ways.size()), ratios(ways.size());
  std::vector<double> peer;
  for (int r = 0; r < rounds && job.size > 0; ++r) {
    std::vector<double> round_bps;
    std::vector<std::string> round_dev;
    bool same = true;
    for (const vectors::L2ScanWay& way : ways) {
      lifecycle::shard_engine_drop(std::move(e));
      bench::drop_cached(log);
      e = open_shard(log);
      store::ShardEngine* engines[] = {e.get()};
      const bench::DeviceStat ds0 = bench::device_stat(log.c_str());
      const ScanFigures f0 = scan_figures();
      const auto t0 = Clock::now();
      auto got = vectors::top_k_l2_way(engines, block, kK, way);
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      const bench::DeviceStat ds1 = bench::device_stat(log.c_str());
      const ScanFigures f1 = scan_figures();
      same = same && got.ok() && want.ok &&
             answers_check<std::vector<vectors::Candidate>>(
                 got.value(), want, [](const vectors::Candidate& c) { return double(c.distance); },
                 [](const vectors::Candidate& c) { return c.id; });
      round_bps.push_back(bytes / secs);
      round_dev.push_back(bench::device_stat_text(ds0, ds1, secs) + "; " + scan_figures_text(f0, f1, secs));
    }
    if (!same) {
      std::fprintf(stderr, "round %d: the cold scan failed or its answer differs from the peer's; not counted\n", r);
      continue;
    }
    bench::drop_cached(log);
    const bench::DeviceStat df0 = bench::device_stat(log.c_str());
    const auto tf = Clock::now();
    const bench::ProgramRun run = bench::run_program(bench::fio_argv(job));
    const double fio_wall = std::chrono::duration<double>(Clock::now() - tf).count();
    const bench::DeviceStat df1 = bench::device_stat(log.c_str());
    const size_t at = run.ok ? run.out.find("\"read\" : {") : std::string::npos;
    const double fio_bytes = at == std::string::npos ? 0 : bench::json_number(run.out, "io_bytes", at);
    const double fio_secs = at == std::string::npos ? 0 : bench::json_number(run.out, "runtime", at) / 1e3;
    if (fio_bytes != static_cast<double>(job.size) || fio_secs <= 0) {
      std::fprintf(stderr, "round %d: fio read no whole log (%s); not counted\n", r, run.ok ? "short" : run.error.c_str());
      continue;
    }
    peer.push_back(fio_bytes / fio_secs);
    // fio's wall time includes its start-up, so its depth reads a little low.
    std::printf("  cold round %d: fio %.4g B/s (%s); %s\n", r, peer.back(),
                bench::device_stat_text(df0, df1, fio_wall).c_str(), bench::load_average().c_str());
    for (size_t i = 0; i < ways.size(); ++i) {
      ours[i].push_back(round_bps[i]);
      ratios[i].push_back(round_bps[i] / peer.back());
      std::printf("    ours, %s: %.4g B/s, %.2fx (%s)\n", piece_name(ways[i]).c_str(), round_bps[i], ratios[i].back(),
                  round_dev[i].c_str());
    }
    std::fflush(stdout);
  }
  for (size_t i = 0; i < ways.size(); ++i) {
    std::printf("exact L2 cold runs d=%llu q=1 k=10 over %llu log bytes, %s: ours %.4g B/s, fio read bs=1M iodepth=32 "
                "direct %.4g B/s\n",
                static_cast<unsigned long long>(d), static_cast<unsigned long long>(bytes), piece_name(ways[i]).c_str(),
                median(ours[i]), median(peer));
  }
  for (size_t i = 0; i + 1 < ways.size(); ++i) {
    bench::goal_line("exact_l2_cold/" + std::to_string(bytes) + " " + piece_name(ways[i]) + " ours/fio", ratios[i], 0.8);
  }
  bench::goal_line("exact_l2_cold/" + std::to_string(bytes) + " ours/fio", ratios.back(), 0.8);
}

// The floor of a warm scan: `threads` threads each sum the u64 words of
// their share of the bytes, passes repeated for 0.2 s.
double sweep_bytes_per_s(const std::vector<uint8_t>& bytes, uint64_t threads) {
  const uint64_t words = bytes.size() / 8, per = (words + threads - 1) / threads;
  std::vector<uint64_t> sums(threads, 0);
  uint64_t passes = 0;
  const auto t0 = Clock::now();
  double secs = 0;
  do {
    std::vector<std::thread> team;
    for (uint64_t t = 0; t < threads; ++t) {
      team.emplace_back([&, t] {
        const uint64_t a = std::min(words, t * per), b = std::min(words, a + per);
        uint64_t s0 = 0, s1 = 0;
        for (uint64_t i = a; i < b; ++i) {
          uint64_t w;
          std::memcpy(&w, bytes.data() + 8 * i, 8);
          (i & 1 ? s1 : s0) += w;
        }
        sums[t] += s0 + s1;
      });
    }
    for (std::thread& th : team) th.join();
    ++passes;
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (secs < 0.2);
  uint64_t all = 0;
  for (const uint64_t v : sums) all += v;
  benchmark::DoNotOptimize(all);
  return passes * double(bytes.size()) / secs;
}

void l2_case(const std::string& dir, uint64_t n, uint64_t d, bool runs, int rounds, uint64_t threads,
             bool cold_only = false) {
  std::mt19937_64 rng(n * 131 + d);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> data(n * d);
  for (float& x : data) x = u(rng);
  const std::string base = dir + "/vector_bench_" + (runs ? "runs" : "pieces") + "_" + std::to_string(n);
  write_file(base + ".f32", data.data(), 4 * data.size());
  // The cold scan alone asks the peer once, so its vectors' file can go
  // before the log is laid: at 1 M x 768 the two take 6.6 GB of disk.
  std::optional<ColdQuery> cold;
  if (cold_only && runs) {
    cold = cold_query(base, n, d, threads, u, rng);
    std::filesystem::remove(base + ".f32");
  }
  std::vector<uint8_t> log;
  log.reserve(n * 64 * (runs ? (d + 2) / 14 + 2 : 6));
  for (uint64_t i = 0; i < n; ++i) lay_vector(log, i, data.data() + i * d, d, runs);
  // The peer reads the vectors from the file: at 1 M x 768 this copy is
  // 3 GB the rest of the case has no use for.
  std::vector<float>().swap(data);
  auto e = fresh_shard(base + ".log");
  append_all(*e, log, log.size() / std::max<uint64_t>(n, 1));
  // Only the warm rounds' sweep reads the log's bytes again.
  if (cold_only) std::vector<uint8_t>().swap(log);
  store::ShardEngine* engines[] = {e.get()};
  // Warm: one untimed scan first, so that the figures are of a log already
  // durable and on the belt (the first scan after the appends waits for
  // their tail and reads the pages in).
  {
    std::vector<float> warm(d);
    for (float& x : warm) x = u(rng);
    const auto t0 = Clock::now();
    auto got = vectors::top_k_l2(engines, vectors::QueryBlock{warm.data(), warm.size(), 1, d}, kK);
    std::printf("exact L2 %s n=%llu d=%llu: first scan after the appends %.3g s\n", runs ? "runs" : "pieces",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(d),
                std::chrono::duration<double>(Clock::now() - t0).count());
    if (!got.ok()) {
      std::fprintf(stderr, "top_k_l2: %s\n", got.error().c_str());
      return;
    }
  }
  for (const uint64_t q : {1u, 16u, 100u}) {
    if (cold_only) break;
    std::vector<float> qs(q * d);
    for (float& x : qs) x = u(rng);
    write_file(base + ".q", qs.data(), 4 * qs.size());
    const vectors::QueryBlock block{qs.data(), qs.size(), q, d};
    std::vector<double> ours, peer, ratios, swept, sweep_ratios;
    for (int r = 0; r < rounds; ++r) {
      uint64_t calls = 0;
      std::vector<std::vector<vectors::Candidate>> answer;
      const auto t0 = Clock::now();
      double secs = 0;
      do {
        auto got = vectors::top_k_l2(engines, block, kK);
        if (!got.ok()) {
          std::fprintf(stderr, "top_k_l2: %s\n", got.error().c_str());
          return;
        }
        answer = std::move(got.value());
        ++calls;
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
      } while (secs < 0.2);
      const PeerAnswer p = run_peer({"l2", base + ".f32", std::to_string(n), std::to_string(d), base + ".q",
                                     std::to_string(q), std::to_string(kK), std::to_string(threads)});
      const bool same = p.ok && answers_check<std::vector<vectors::Candidate>>(
                                    answer, p, [](const vectors::Candidate& c) { return double(c.distance); },
                                    [](const vectors::Candidate& c) { return c.id; });
      if (!same) {
        std::fprintf(stderr, "round %d: the answers differ from the peer's; not counted\n", r);
        continue;
      }
      ours.push_back(calls * q / secs);
      peer.push_back(p.qps);
      ratios.push_back(ours.back() / p.qps);
      if (q == 1) {
        swept.push_back(sweep_bytes_per_s(log, threads));
        sweep_ratios.push_back(calls * double(log.size()) / secs / swept.back());
      }
    }
    if (q == 1) {
      std::printf("exact L2 %s n=%llu q=1 log bytes: ours %.4g B/s, memory read sweep of the same bytes %.4g B/s\n",
                  runs ? "runs" : "pieces", static_cast<unsigned long long>(n), median(sweep_ratios) * median(swept),
                  median(swept));
      bench::goal_line(std::string("exact_l2_bytes/") + (runs ? "runs" : "pieces") + "/" + std::to_string(n) +
                           " ours/sweep",
                       sweep_ratios, 0.7);
    }
    const bool goal_applies = q < 100;
    std::printf("exact L2 %s n=%llu d=%llu q=%llu k=10: ours %.4g q/s, faiss IndexFlatL2 %.4g q/s (%llu threads)\n",
                runs ? "runs" : "pieces", static_cast<unsigned long long>(n), static_cast<unsigned long long>(d),
                static_cast<unsigned long long>(q), median(ours), median(peer), static_cast<unsigned long long>(threads));
    if (!goal_applies) std::printf("at q=%llu the peer's GEMM reassociates its sums: the ratio is printed only\n",
                                   static_cast<unsigned long long>(q));
    bench::goal_line(std::string("exact_l2/") + (runs ? "runs" : "pieces") + "/" + std::to_string(n) + "/q" +
                         std::to_string(q) + " ours/faiss",
                     ratios, goal_applies ? 1.0 : 0.0);
  }
  if (runs) {
    if (!cold) cold = cold_query(base, n, d, threads, u, rng);
    l2_cold(base, e, d, rounds, *cold);
  }
  lifecycle::shard_engine_drop(std::move(e));
  remove_shard_files(base + ".log");
  for (const char* s : {".f32", ".q"}) std::filesystem::remove(base + s);
}

void hamming_case(const std::string& dir, uint64_t n, int rounds, uint64_t threads) {
  std::mt19937_64 rng(n * 7 + 1);
  std::vector<uint8_t> codes(n * 44);
  for (uint8_t& b : codes) b = static_cast<uint8_t>(rng());
  const std::string base = dir + "/vector_bench_codes_" + std::to_string(n);
  write_file(base + ".bin", codes.data(), codes.size());
  std::vector<uint8_t> log(n * 64, 0);
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t* c = log.data() + 64 * i;
    c[0] = 0x40;
    c[2] = 1;
    std::memcpy(c + 8, &i, 8);
    std::memcpy(c + 16, codes.data() + 44 * i, 44);
  }
  auto e = fresh_shard(base + ".log");
  append_all(*e, log);
  std::vector<uint8_t> q(44);
  for (uint8_t& b : q) b = static_cast<uint8_t>(rng());
  write_file(base + ".q", q.data(), q.size());
  std::vector<double> ours, peer, ratios;
  for (int r = 0; r < rounds; ++r) {
    uint64_t calls = 0;
    std::vector<vectors::CodeCandidate> answer;
    const auto t0 = Clock::now();
    double secs = 0;
    do {
      auto got = vectors::top_k_hamming(*e, q, kK);
      if (!got.ok()) {
        std::fprintf(stderr, "top_k_hamming: %s\n", got.error().text().c_str());
        return;
      }
      answer = std::move(got.value());
      ++calls;
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (secs < 0.2);
    const PeerAnswer p = run_peer({"binary", base + ".bin", std::to_string(n), "44", base + ".q", "1", std::to_string(kK),
                                   std::to_string(threads)});
    // Equal distances order by id here and in no fixed order there: the
    // distances must agree place by place, the ids where they do not tie.
    bool same = p.ok && p.lists.size() == 1 && p.lists[0].size() == answer.size();
    for (size_t i = 0; same && i < answer.size(); ++i) same = answer[i].distance == p.lists[0][i].second;
    if (!same) {
      std::fprintf(stderr, "round %d: the answers differ from the peer's; not counted\n", r);
      continue;
    }
    ours.push_back(calls * double(n) / secs);
    peer.push_back(p.qps * double(n));
    ratios.push_back(ours.back() / peer.back());
  }
  std::printf("hamming n=%llu 352-bit codes k=10: ours %.4g codes/s, faiss IndexBinaryFlat %.4g codes/s\n",
              static_cast<unsigned long long>(n), median(ours), median(peer));
  bench::goal_line("hamming/" + std::to_string(n) + " ours/faiss", ratios, 1.0);
  lifecycle::shard_engine_drop(std::move(e));
  remove_shard_files(base + ".log");
  for (const char* s : {".bin", ".q"}) std::filesystem::remove(base + s);
}

// k-NN: n clustered 64-d vectors as layout-1 pieces over four shards (vector
// i is node i + 1 of shard i mod 4), linked in batches, then queried at each
// Ef one query per call and in batches of 100; beside FAISS IndexHNSWFlat
// (M 16, efConstruction 200, efSearch = Ef) and IndexFlatL2 on the same
// vectors. Recall@10 of both is judged against the flat index's answers.
constexpr uint64_t kKnnDims = 64, kKnnShards = 4, kKnnQueries = 200, kKnnBatch = 100;
constexpr uint64_t kKnnEfs[] = {16, 64, 200};

struct HnswPeer {
  bool ok = false;
  double build_s = 0, flat_qps1 = 0;
  std::vector<std::array<double, 3>> per_ef;  // recall, one-query q/s, batch q/s
  std::vector<std::vector<uint64_t>> truth;
};

HnswPeer run_hnsw_peer(const std::string& data, uint64_t n, const std::string& queries, uint64_t threads) {
  std::string efs;
  for (const uint64_t ef : kKnnEfs) efs += (efs.empty() ? "" : ",") + std::to_string(ef);
  const bench::ProgramRun run = bench::run_program(
      {env_or("VECTOR_BENCH_PYTHON", "/usr/bin/python3"), env_or("VECTOR_BENCH_PEER", ""), "hnsw", data,
       std::to_string(n), std::to_string(kKnnDims), queries, std::to_string(kKnnQueries), std::to_string(kK),
       std::to_string(threads), efs});
  HnswPeer p;
  if (!run.ok) {
    std::fprintf(stderr, "faiss: %s\n", run.error.c_str());
    return p;
  }
  std::stringstream in(run.out);
  in >> p.build_s >> p.flat_qps1;
  for (size_t e = 0; e < std::size(kKnnEfs); ++e) {
    std::array<double, 3> f{};
    in >> f[0] >> f[1] >> f[2];
    p.per_ef.push_back(f);
  }
  for (uint64_t j = 0; j < kKnnQueries; ++j) {
    std::vector<uint64_t> row(kK);
    for (uint64_t& id : row) in >> id;
    p.truth.push_back(std::move(row));
  }
  p.ok = static_cast<bool>(in);
  return p;
}

// hnswlib's HNSW over the same vectors at Ef 64, its threads set to ours.
struct HnswlibPeer {
  bool ok = false;
  double build_s = 0, qps1 = 0;
  std::vector<std::vector<uint64_t>> ids;
};

HnswlibPeer run_hnswlib_peer(const std::string& data, uint64_t n, const std::string& queries, uint64_t threads) {
  const bench::ProgramRun run = bench::run_program(
      {env_or("VECTOR_BENCH_PYTHON", "/usr/bin/python3"), env_or("VECTOR_BENCH_PEER", ""), "hnswlib", data,
       std::to_string(n), std::to_string(kKnnDims), queries, std::to_string(kKnnQueries), std::to_string(kK),
       std::to_string(threads), "64"});
  HnswlibPeer p;
  if (!run.ok) {
    std::fprintf(stderr, "hnswlib: %s\n", run.error.c_str());
    return p;
  }
  std::stringstream in(run.out);
  in >> p.build_s >> p.qps1;
  for (uint64_t j = 0; j < kKnnQueries; ++j) {
    std::vector<uint64_t> row(kK);
    for (uint64_t& id : row) in >> id;
    p.ids.push_back(std::move(row));
  }
  p.ok = static_cast<bool>(in);
  return p;
}

double recall_at_k(const std::vector<std::vector<vectors::Candidate>>& got, const std::vector<std::vector<uint64_t>>& truth,
                   uint64_t first) {
  double hits = 0;
  for (size_t j = 0; j < got.size(); ++j) {
    for (const vectors::Candidate& c : got[j]) {
      hits += std::count(truth[first + j].begin(), truth[first + j].end(), c.id - 1) > 0 ? 1 : 0;
    }
  }
  return hits / (static_cast<double>(kK) * static_cast<double>(got.size()));
}

void knn_case(const std::string& dir, uint64_t n, int rounds, uint64_t threads) {
  const uint64_t d = kKnnDims;
  std::mt19937_64 rng(n * 17 + 3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> centres(64 * d);
  for (float& x : centres) x = u(rng);
  auto clustered = [&](float* out) {
    const float* c = centres.data() + d * (rng() % 64);
    for (uint64_t t = 0; t < d; ++t) out[t] = c[t] + noise(rng);
  };
  std::vector<float> data(n * d), qs(kKnnQueries * d);
  for (uint64_t i = 0; i < n; ++i) clustered(data.data() + i * d);
  for (uint64_t j = 0; j < kKnnQueries; ++j) clustered(qs.data() + j * d);
  const std::string base = dir + "/vector_bench_knn_" + std::to_string(n);
  write_file(base + ".f32", data.data(), 4 * data.size());
  write_file(base + ".q", qs.data(), 4 * qs.size());
  std::vector<std::unique_ptr<store::ShardEngine>> owned;
  std::vector<store::ShardEngine*> engines;
  std::vector<std::vector<uint8_t>> logs(kKnnShards);
  for (uint64_t i = 0; i < n; ++i) lay_vector(logs[i % kKnnShards], i + 1, data.data() + i * d, d, false);
  for (uint64_t s = 0; s < kKnnShards; ++s) {
    owned.push_back(fresh_shard(base + "_" + std::to_string(s) + ".log"));
    engines.push_back(owned.back().get());
    append_all(*engines.back(), logs[s]);
  }
  logs.clear();
  // Links of one shard run in sequence: build, append, next build.
  constexpr uint64_t kLinkBatch = 2000;
  const auto l0 = Clock::now();
  uint64_t linked = 0, reads = 0, digest = 0xcbf29ce484222325ull;
  for (uint64_t from = 0; from < n; from += kLinkBatch * kKnnShards) {
    std::vector<std::vector<uint64_t>> ids(kKnnShards);
    for (uint64_t i = from; i < std::min(n, from + kLinkBatch * kKnnShards); ++i) ids[i % kKnnShards].push_back(i + 1);
    auto got = vectors::knn_link(engines, ids, d, {});
    if (!got.ok()) {
      std::fprintf(stderr, "knn_link: %s\n", got.error().c_str());
      return;
    }
    linked += got.value().counts.linked;
    reads += got.value().counts.reads;
    for (uint64_t s = 0; s < kKnnShards; ++s) {
      for (const uint8_t b : got.value().containers[s]) digest = (digest ^ b) * 0x100000001b3ull;
      append_all(*engines[s], got.value().containers[s]);
    }
  }
  const double link_s = std::chrono::duration<double>(Clock::now() - l0).count();
  // The digest of every container the links answered, in order: a change of
  // the link's speed must leave it as it was.
  std::printf("k-NN n=%llu link output digest %016llx, reads %llu\n", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(digest), static_cast<unsigned long long>(reads));
  const HnswPeer p = run_hnsw_peer(base + ".f32", n, base + ".q", threads);
  std::printf("k-NN n=%llu d=64 over 4 shards: linked %llu in %.3g s; faiss IndexHNSWFlat build %.3g s\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(linked), link_s, p.build_s);
  if (!p.ok) {
    std::fprintf(stderr, "k-NN n=%llu: no peer answer; no figures\n", static_cast<unsigned long long>(n));
    return;
  }
  std::printf("ratio knn_link/%llu ours/faiss build time: %.2fx (printed only)\n", static_cast<unsigned long long>(n),
              link_s / p.build_s);
  // hnswlib: the build beside the link, and its recall and one-query rate at
  // Ef 64 against the flat index's answers. The link ran once (a second
  // would find every node linked); the peer's builds alternate with our
  // query rounds below.
  // Also at the link's own parallelism: one build per shard, each in
  // sequence, so at most kKnnShards threads.
  std::vector<double> lib_builds, lib_one, lib_recall, link_vs_lib, link_vs_lib_shards;
  auto hnswlib_round = [&] {
    const HnswlibPeer narrow = run_hnswlib_peer(base + ".f32", n, base + ".q", std::min(threads, kKnnShards));
    if (narrow.ok && narrow.build_s > 0) link_vs_lib_shards.push_back(link_s / narrow.build_s);
    const HnswlibPeer lib = run_hnswlib_peer(base + ".f32", n, base + ".q", threads);
    if (!lib.ok || lib.build_s <= 0) return;
    double hits = 0;
    for (uint64_t j = 0; j < kKnnQueries; ++j) {
      for (const uint64_t id : lib.ids[j]) hits += std::count(p.truth[j].begin(), p.truth[j].end(), id) > 0 ? 1 : 0;
    }
    lib_builds.push_back(lib.build_s);
    lib_one.push_back(lib.qps1);
    lib_recall.push_back(hits / static_cast<double>(kK * kKnnQueries));
    link_vs_lib.push_back(link_s / lib.build_s);
  };
  // Rounds alternate the peer and ours: the peer's run of every Ef (the
  // first round's is the one above), then ours at every Ef.
  constexpr size_t kEfs = std::size(kKnnEfs);
  std::array<std::vector<double>, kEfs> one, batch, peer_one, peer_batch, vs_flat, vs_hnsw;
  std::array<double, kEfs> recall{}, peer_recall{};
  std::vector<double> flat;
  for (int r = 0; r < rounds; ++r) {
    const HnswPeer pr = r == 0 ? p : run_hnsw_peer(base + ".f32", n, base + ".q", threads);
    hnswlib_round();
    if (!pr.ok) {
      std::fprintf(stderr, "round %d: no peer answer; not counted\n", r);
      continue;
    }
    for (size_t e = 0; e < kEfs; ++e) {
      const uint64_t ef = kKnnEfs[e];
      std::vector<std::vector<vectors::Candidate>> answers;
      bool failed = false;
      const auto t0 = Clock::now();
      for (uint64_t j = 0; j < kKnnQueries && !failed; ++j) {
        auto got = vectors::knn_top_k(engines, qs.data() + j * d, d, 1, d, kK, ef, {});
        failed = !got.ok();
        if (!failed) answers.push_back(std::move(got.value().lists[0]));
      }
      const double secs1 = std::chrono::duration<double>(Clock::now() - t0).count();
      const auto t1 = Clock::now();
      for (uint64_t j = 0; j < kKnnQueries && !failed; j += kKnnBatch) {
        failed = !vectors::knn_top_k(engines, qs.data() + j * d, kKnnBatch * d, kKnnBatch, d, kK, ef, {}).ok();
      }
      const double secs100 = std::chrono::duration<double>(Clock::now() - t1).count();
      if (failed) {
        std::fprintf(stderr, "round %d: knn_top_k failed; not counted\n", r);
        continue;
      }
      recall[e] = recall_at_k(answers, p.truth, 0);
      peer_recall[e] = pr.per_ef[e][0];
      one[e].push_back(kKnnQueries / secs1);
      batch[e].push_back(kKnnQueries / secs100);
      peer_one[e].push_back(pr.per_ef[e][1]);
      peer_batch[e].push_back(pr.per_ef[e][2]);
      if (pr.flat_qps1 > 0) vs_flat[e].push_back(one[e].back() / pr.flat_qps1);
      if (pr.per_ef[e][1] > 0) vs_hnsw[e].push_back(one[e].back() / pr.per_ef[e][1]);
      if (e == 0) flat.push_back(pr.flat_qps1);
    }
  }
  for (size_t e = 0; e < kEfs; ++e) {
    const uint64_t ef = kKnnEfs[e];
    const std::string at = "knn/" + std::to_string(n) + "/ef" + std::to_string(ef);
    std::printf("k-NN n=%llu Ef=%llu: recall@10 ours %.3f, hnsw %.3f; one query per call ours %.4g q/s, hnsw %.4g q/s, "
                "flat %.4g q/s; batches of 100 ours %.4g q/s, hnsw %.4g q/s\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(ef), recall[e], peer_recall[e],
                median(one[e]), median(peer_one[e]), median(flat), median(batch[e]), median(peer_batch[e]));
    bench::goal_line(at + " ours/hnsw one-query", vs_hnsw[e], 0);
    if (ef != 64) {
      bench::goal_line(at + " ours/flat one-query", vs_flat[e], 0);
      continue;
    }
    const bool recall_met = !one[e].empty() && recall[e] >= peer_recall[e] - 0.03;
    std::printf("recall %s ours - hnsw: %+.3f (goal >= -0.03)%s\n", at.c_str(), recall[e] - peer_recall[e],
                recall_met ? " ok" : " BELOW GOAL");
    bench::goal_line(at + " ours/flat one-query", vs_flat[e], 10.0);
  }
  std::printf("k-NN n=%llu hnswlib (M 16, ef_construction 200, %llu threads): build %.3g s [%.3g .. %.3g]; Ef=64 "
              "recall@10 %.3f, one query per call %.4g q/s; our link %.3g s\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(threads), median(lib_builds),
              lib_builds.empty() ? 0.0 : *std::min_element(lib_builds.begin(), lib_builds.end()),
              lib_builds.empty() ? 0.0 : *std::max_element(lib_builds.begin(), lib_builds.end()), median(lib_recall),
              median(lib_one), link_s);
  bench::goal_line("knn_link/" + std::to_string(n) + " ours/hnswlib build time at " +
                       std::to_string(std::min(threads, kKnnShards)) + " threads (one per shard)",
                   link_vs_lib_shards, 0);
  bench::goal_line("knn_link/" + std::to_string(n) + " ours/hnswlib build time", link_vs_lib, 2.0, true);
  for (auto& o : owned) lifecycle::shard_engine_drop(std::move(o));
  for (uint64_t s = 0; s < kKnnShards; ++s) {
    remove_shard_files(base + "_" + std::to_string(s) + ".log");
  }
  for (const char* s : {".f32", ".q"}) std::filesystem::remove(base + s);
}

}  // namespace

int main() {
  const std::string dir = env_or("VECTOR_BENCH_DIR", ".");
  const int rounds = std::max(1, std::atoi(env_or("VECTOR_BENCH_ROUNDS", "3").c_str()));
  const uint64_t threads = std::max<uint64_t>(orvane_engine::runtime::pool_size_once().width, 1);
  // VECTOR_BENCH_PARTS: which of l2, hamming and knn run (all by default;
  // l2runs: the run cases of l2 alone; l2cold: only their cold scan beside
  // fio, each round printed);
  // VECTOR_BENCH_RUN_DIMS: the widths of the run cases (96 by default;
  // 768 is the width the layout is for).
  const std::string parts = env_or("VECTOR_BENCH_PARTS", "l2,hamming,knn");
  auto part = [&](const char* name) { return ("," + parts + ",").find("," + std::string(name) + ",") != std::string::npos; };
  const std::vector<uint64_t> run_dims = sizes("VECTOR_BENCH_RUN_DIMS", "96");
  for (const uint64_t n : sizes()) {
    if (part("l2") || part("l2runs") || part("l2cold")) {
      const bool cold_only = !part("l2") && !part("l2runs");
      for (const uint64_t d : run_dims) l2_case(dir, n, d, true, rounds, threads, cold_only);
    }
    if (part("l2")) l2_case(dir, n, 64, false, rounds, threads);
    if (part("hamming")) hamming_case(dir, 10 * n, rounds, threads);
  }
  if (part("knn")) {
    for (const uint64_t n : sizes("VECTOR_BENCH_KNN_SIZES", "20000,50000,200000")) knn_case(dir, n, rounds, threads);
  }
  return 0;
}
