// The log scans of edges beside the floor they are judged by, in alternating
// rounds (bench/common/harness.hpp), at three sizes:
//
//   BM_ValueHist/<n>M  the value histogram (decimal digits of the u64 at byte
//       40) of a log of n million edge containers resident on the belt, with
//       all workers. Peer: BM_SweepFloor/<n>M, a plain multi-threaded sweep
//       that sums one u64 per 64-byte container over the same bytes held in
//       one buffer. Goal: at least 60 % of the floor's bytes per second.
//   BM_EdgeDst/<n>M  the in-degree per destination of one relation over the
//       same log (n / 16 million skewed destinations), all workers. Peers: the
//       same floor (no goal), and BM_DuckDst/<n>M, DuckDB in memory at our
//       pool's width running SELECT dst, count(*) FROM e WHERE rel = ? GROUP
//       BY dst over the same (rel, dst) pairs (bench/column/column_peer/edge_peer.js).
//       Goal: at least DuckDB's edges per second.
//
// The fixture: edges written with plain file writes (no tombstones), four
// relations, destinations drawn from a skewed spread; the pairs also go to a
// CSV file the peer loads. Every answer, ours and DuckDB's, is checked against
// the counts worked out while writing before its figure counts.
//
//   BM_JoinCount/<n>M  shard_join_count_cmp's engine call (field at byte 40
//       below a threshold) over a second log of n / 4 million node records,
//       asked about n / 8 million distinct ids in shuffled order (about half
//       of them absent), all workers. Peer: BM_DuckJoin/<n>M, DuckDB in
//       memory at our pool's width running SELECT count(*) FROM q JOIN n ON
//       q.id = n.id WHERE n.v < ? over the same records and ids
//       (bench/column/column_peer/join_peer.js). Goal: at least DuckDB's ids per
//       second.
//
// EDGE_SCAN_BENCH_TOMBSTONES=1 appends tombstones for 1 % of the ids after the
// edges: the scans then judge every edge against them (an edge is gone when
// its own id or its source's is tombstoned), and the answers worked out while
// writing, and the pairs DuckDB is given, hold only the live edges.
//
// EDGE_SCAN_BENCH_DST_ONLY=1 runs the edge-destination counts and DuckDB's
// GROUP BY alone: no copy of the log for the floor and no node log, so that a
// 50 M edge log (3.2 GB on the belt) fits the memory of a shared machine.
//
// EDGE_SCAN_BENCH_TWO_READS=1 also times the edge-destination counts made to
// read a tombstoned log a second time instead of judging its edges on what
// the sweep kept (BM_EdgeDstTwoReads, a same-binary "before").
//
// EDGE_SCAN_BENCH_CAP_MIB: the cap the edge-destination counts are given
// (default 64 GiB); a cap below twice an eighth of the log keeps the counts
// in each task's own map.
//
// Sizes: EDGE_SCAN_BENCH_MILLIONS, three comma-separated counts of edges in
// millions (default 1,2,4). The logs live in a fresh folder under
// $EDGE_SCAN_BENCH_DIR (default /tmp), which must take O_DIRECT.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdint>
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

#include "bench/common/peer_process.hpp"
#include "bench/common/harness.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/scan/edge/edge_dst_counts.hpp"
#include "orvane_engine/src/scan/edge/value_histogram.hpp"
#include "orvane_engine/src/scan/join_count.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace {

namespace scan = orvane_engine::scan;
namespace opening = orvane_engine::opening;
namespace lifecycle = orvane_engine::lifecycle;
namespace store = orvane_engine::store;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kValueAt = 40;
constexpr uint64_t kRel = 1;
constexpr int kPeerIterations = 3;

struct Size {
  uint64_t millions = 0;
  std::string log;
  std::unique_ptr<store::ShardEngine> engine;
  std::vector<uint64_t> words;  // the log's bytes, for the floor
  uint64_t bytes = 0;
  std::vector<uint64_t> hist;   // the histogram worked out while writing
  uint64_t rel_edges = 0;       // edges of kRel
  std::string pairs;            // the (rel, dst) pairs as CSV, for DuckDB
  std::string dst_check;        // dst_digest of kRel's counts worked out while writing
  // The join count's side: the node log opened as a shard, the ids asked
  // (little-endian u64s), their CSV forms, and the count worked out while
  // writing.
  std::string node_log, node_csv, id_csv;
  std::unique_ptr<store::ShardEngine> nodes;
  std::vector<uint8_t> ask;
  uint64_t asked = 0;
  uint64_t join_want = 0;
};

constexpr uint64_t kJoinBelow = 1ull << 62;

std::string g_dir;
std::vector<std::unique_ptr<Size>> g_sizes;
uint64_t g_width = 1;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "edge_scan_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string decimal(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// "<groups>:<sum of dst x count>:<sum of dst x count x count>", the figure the
// peer prints for its answer too; `at(i)` gives the i-th (dst, count).
template <typename At>
std::string dst_digest(uint64_t groups, At at) {
  unsigned __int128 weighted = 0, squared = 0;
  for (uint64_t i = 0; i < groups; ++i) {
    const auto [dst, count] = at(i);
    weighted += static_cast<unsigned __int128>(dst) * count;
    squared += static_cast<unsigned __int128>(dst) * count * count;
  }
  return std::to_string(groups) + ":" + decimal(weighted) + ":" + decimal(squared);
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

bool g_tombstones = false;
bool g_dst_only = false;
uint64_t g_cap = 1ull << 36;

// Whether the writer tombstones `id` (1 % of the ids when asked).
bool tombstoned(uint64_t id) { return g_tombstones && mix(id ^ 0x5bd1e995u) % 100 == 0; }

void write_log(Size& s) {
  const uint64_t n = s.millions * 1000000;
  const uint64_t dsts = std::max<uint64_t>(n / 16, 1);
  s.hist.assign(21, 0);
  std::vector<uint64_t> in_degree(dsts + 2, 0);
  std::FILE* csv = std::fopen(s.pairs.c_str(), "w");
  if (csv == nullptr) die("cannot create " + s.pairs + ": " + std::strerror(errno));
  std::string lines;
  const int fd = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + s.log + ": " + std::strerror(errno));
  std::vector<uint8_t> buf(kMiB);
  const uint64_t per = kMiB / 64;
  for (uint64_t first = 0; first < n; first += per) {
    const uint64_t m = std::min(per, n - first);
    std::memset(buf.data(), 0, buf.size());
    for (uint64_t i = 0; i < m; ++i) {
      uint8_t* c = buf.data() + 64 * i;
      const uint64_t k = first + i, h = mix(k + 1);
      const uint64_t id = k + 1, src = 1 + h % (n / 4 + 1);
      // Skewed: a square of a uniform draw puts most edges on few destinations.
      const uint64_t u = (h >> 20) % dsts, dst = 1 + u * u / dsts;
      const uint64_t rel = h >> 62, value = h >> (h % 64);
      const uint32_t gen = 1;
      c[0] = 0x20;
      std::memcpy(c + 2, &gen, 4);
      std::memcpy(c + 8, &id, 8);
      std::memcpy(c + 16, &src, 8);
      std::memcpy(c + 24, &dst, 8);
      std::memcpy(c + 32, &rel, 8);
      std::memcpy(c + kValueAt, &value, 8);
      if (tombstoned(id) || tombstoned(src)) continue;
      ++s.hist[scan::value_digit_bucket(value, 21)];
      if (rel == kRel) {
        ++s.rel_edges;
        ++in_degree[dst];
      }
      char line[48];
      char* end = std::to_chars(line, line + 20, rel).ptr;
      *end++ = ',';
      end = std::to_chars(end, line + 46, dst).ptr;
      *end++ = '\n';
      lines.append(line, end);
    }
    if (std::fwrite(lines.data(), 1, lines.size(), csv) != lines.size()) die("short write to " + s.pairs);
    lines.clear();
    const uint64_t len = (64 * m + 4095) & ~uint64_t{4095};
    if (::pwrite(fd, buf.data(), len, static_cast<off_t>(64 * first)) != static_cast<ssize_t>(len)) {
      die("short write to " + s.log);
    }
  }
  if (std::fclose(csv) != 0) die("cannot write " + s.pairs);
  uint64_t tombs = 0;
  if (g_tombstones) {
    // After the edges, so that each is newer than what it deletes.
    std::vector<uint8_t> log_tail;
    for (uint64_t id = 1; id <= n; ++id) {
      if (!tombstoned(id)) continue;
      uint8_t c[64] = {};
      const uint32_t gen = 2;
      c[0] = 0x01;
      std::memcpy(c + 2, &gen, 4);
      std::memcpy(c + 8, &id, 8);
      log_tail.insert(log_tail.end(), c, c + 64);
      ++tombs;
    }
    log_tail.resize((64 * (n + tombs) + 4095) / 4096 * 4096 - 64 * n, 0);
    if (::pwrite(fd, log_tail.data(), log_tail.size(), static_cast<off_t>(64 * n)) !=
        static_cast<ssize_t>(log_tail.size())) {
      die("short write to " + s.log);
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> counted;
  for (uint64_t d = 0; d < in_degree.size(); ++d) {
    if (in_degree[d] != 0) counted.emplace_back(d, in_degree[d]);
  }
  s.dst_check = dst_digest(counted.size(), [&](uint64_t i) { return counted[i]; });
  if (::fsync(fd) != 0) die("fsync failed");
  ::close(fd);
  s.bytes = (64 * (n + tombs) + 4095) & ~uint64_t{4095};
  if (g_dst_only) return;
  s.words.assign(s.bytes / 8, 0);
  const int rd = ::open(s.log.c_str(), O_RDONLY | O_CLOEXEC);
  if (rd < 0) die("cannot read back");
  // One pread moves at most about 2 GiB, and a 50 M edge log is 3.2 GB.
  auto* into = reinterpret_cast<char*>(s.words.data());
  for (uint64_t at = 0; at < s.bytes;) {
    const ssize_t got = ::pread(rd, into + at, s.bytes - at, static_cast<off_t>(at));
    if (got <= 0) die("cannot read back");
    at += static_cast<uint64_t>(got);
  }
  ::close(rd);
}

void write_nodes(Size& s) {
  const uint64_t m = std::max<uint64_t>(s.millions * 1000000 / 4, 1);
  std::vector<uint8_t> log((64 * m + 4095) / 4096 * 4096, 0);
  std::FILE* csv = std::fopen(s.node_csv.c_str(), "w");
  if (csv == nullptr) die("cannot create " + s.node_csv + ": " + std::strerror(errno));
  std::vector<uint64_t> values(m + 1, 0);
  for (uint64_t k = 0; k < m; ++k) {
    uint8_t* c = log.data() + 64 * k;
    const uint64_t id = k + 1, v = mix(id * 3 + 1);
    const uint32_t gen = 1;
    c[0] = 0x10;
    std::memcpy(c + 2, &gen, 4);
    std::memcpy(c + 8, &id, 8);
    std::memcpy(c + kValueAt, &v, 8);
    values[id] = v;
    std::fprintf(csv, "%llu,%llu\n", static_cast<unsigned long long>(id), static_cast<unsigned long long>(v));
  }
  if (std::fclose(csv) != 0) die("cannot write " + s.node_csv);
  const int fd = ::open(s.node_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::pwrite(fd, log.data(), log.size(), 0) != static_cast<ssize_t>(log.size()) || ::fsync(fd) != 0) {
    die("cannot write " + s.node_log);
  }
  ::close(fd);
  // Every third id from 1 on, those past 3m / 4 moved past the stored ones:
  // about half the ids asked are absent.
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; ids.size() < m / 2; id += 3) ids.push_back(id <= m * 3 / 4 ? id : m + id);
  for (uint64_t i = ids.size(); i > 1; --i) std::swap(ids[i - 1], ids[mix(i) % i]);
  std::FILE* q = std::fopen(s.id_csv.c_str(), "w");
  if (q == nullptr) die("cannot create " + s.id_csv + ": " + std::strerror(errno));
  for (uint64_t id : ids) {
    std::fprintf(q, "%llu\n", static_cast<unsigned long long>(id));
    if (id <= m && values[id] < kJoinBelow) ++s.join_want;
  }
  if (std::fclose(q) != 0) die("cannot write " + s.id_csv);
  s.asked = ids.size();
  s.ask.resize(8 * ids.size());
  if (!ids.empty()) std::memcpy(s.ask.data(), ids.data(), s.ask.size());
}

void BM_JoinCount(benchmark::State& state, Size* s) {
  for (auto _ : state) {
    auto r = scan::join_count_cmp(*s->nodes, s->ask, kValueAt, 2, kJoinBelow);
    if (!r.ok() || r.value() != s->join_want) {
      state.SkipWithError(r.ok() ? "the join count is not the one worked out while writing" : r.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s->asked));
}

void BM_DuckJoin(benchmark::State& state, Size* s) {
  const std::string script = std::string(KORVEL_SOURCE_DIR) + "/bench/column/column_peer/join_peer.js";
  if (!std::filesystem::exists(std::filesystem::path(script).parent_path() / "node_modules/@duckdb/node-api")) {
    state.SkipWithError("the peer is not installed (bench/scan/edge_scan_bench.sh installs it)");
    return;
  }
  for (auto _ : state) {
    const auto run = bench::run_count_peer({"node", script, s->node_csv, s->id_csv, std::to_string(kJoinBelow),
                                            std::to_string(kPeerIterations), std::to_string(g_width)});
    if (!run.ok) {
      state.SkipWithError(("the peer failed: " + run.why).c_str());
      return;
    }
    if (run.count != s->join_want) {
      state.SkipWithError(("DuckDB counted " + std::to_string(run.count) + ", the writer " +
                           std::to_string(s->join_want)).c_str());
      return;
    }
    state.SetIterationTime(run.ms / 1000.0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s->asked));
}

void BM_ValueHist(benchmark::State& state, Size* s) {
  for (auto _ : state) {
    auto r = scan::scan_value_histogram(*s->engine, kValueAt, 21, g_width);
    if (!r.ok() || r.value() != s->hist) {
      state.SkipWithError("the histogram is not the one worked out while writing");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->bytes));
}

void edge_dst(benchmark::State& state, Size* s, bool one_read) {
  std::array<uint64_t, 9> stats{};
  for (auto _ : state) {
    auto r = scan::edge_dst_counts(*s->engine, kRel, g_width, g_cap, 0, scan::kEdgeCountPieceMiB, one_read);
    if (!r.ok() || r.value().stats[2] != s->rel_edges ||
        dst_digest(r.value().pairs.size(), [&](uint64_t i) { return r.value().pairs[i]; }) != s->dst_check) {
      state.SkipWithError("the counts differ from the ones worked out while writing");
      return;
    }
    stats = r.value().stats;
  }
  // Where the last call's time went: its passes (the rest is the merges).
  for (int k = 0; k < 3; ++k) {
    state.counters["pass" + std::to_string(k + 1) + "_ms"] = static_cast<double>(stats[6 + k]) / 1e6;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s->millions * 1000000));
}
void BM_EdgeDst(benchmark::State& state, Size* s) { edge_dst(state, s, true); }
void BM_EdgeDstTwoReads(benchmark::State& state, Size* s) { edge_dst(state, s, false); }

void BM_DuckDst(benchmark::State& state, Size* s) {
  const std::string script = std::string(KORVEL_SOURCE_DIR) + "/bench/column/column_peer/edge_peer.js";
  if (!std::filesystem::exists(std::filesystem::path(script).parent_path() / "node_modules/@duckdb/node-api")) {
    state.SkipWithError("the peer is not installed (bench/scan/edge_scan_bench.sh installs it)");
    return;
  }
  for (auto _ : state) {
    const auto run = bench::run_check_peer({"node", script, s->pairs, std::to_string(kRel),
                                            std::to_string(kPeerIterations), std::to_string(g_width)});
    if (!run.ok) {
      state.SkipWithError(("the peer failed: " + run.why).c_str());
      return;
    }
    const std::string& check = run.answer;
    if (check != s->dst_check) {
      state.SkipWithError(("DuckDB answered " + check + ", the writer " + s->dst_check).c_str());
      return;
    }
    state.SetIterationTime(run.ms / 1000.0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s->millions * 1000000));
}

void BM_SweepFloor(benchmark::State& state, Size* s) {
  const uint64_t words = s->words.size();
  for (auto _ : state) {
    std::vector<uint64_t> sums(g_width, 0);
    std::vector<std::thread> threads;
    const uint64_t per = (words / 8 + g_width - 1) / g_width * 8;
    for (uint64_t t = 0; t < g_width; ++t) {
      threads.emplace_back([&, t] {
        const uint64_t a = std::min(words, t * per), b = std::min(words, a + per);
        uint64_t sum = 0;
        for (uint64_t i = a + kValueAt / 8; i < b; i += 8) sum += s->words[i];
        sums[t] = sum;
      });
    }
    for (auto& th : threads) th.join();
    uint64_t sum = 0;
    for (uint64_t v : sums) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->bytes));
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("EDGE_SCAN_BENCH_MILLIONS");
  std::stringstream list(env != nullptr && *env != 0 ? env : "1,2,4");
  const char* base = std::getenv("EDGE_SCAN_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/edge_scan_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a folder from " + tmpl);
  g_dir = tmpl;
  g_width = std::max<uint64_t>(orvane_engine::runtime::pool_size_once().width, 1);
  const char* tombs = std::getenv("EDGE_SCAN_BENCH_TOMBSTONES");
  g_tombstones = tombs != nullptr && std::string(tombs) == "1";
  const char* dst_only = std::getenv("EDGE_SCAN_BENCH_DST_ONLY");
  g_dst_only = dst_only != nullptr && std::string(dst_only) == "1";
  const char* two_reads = std::getenv("EDGE_SCAN_BENCH_TWO_READS");
  const bool with_two_reads = two_reads != nullptr && std::string(two_reads) == "1";
  if (const char* cap = std::getenv("EDGE_SCAN_BENCH_CAP_MIB"); cap != nullptr && *cap != 0) {
    g_cap = std::strtoull(cap, nullptr, 10) << 20;
  }
  for (std::string item; std::getline(list, item, ',');) {
    auto s = std::make_unique<Size>();
    s->millions = std::strtoull(item.c_str(), nullptr, 10);
    if (s->millions == 0 || s->millions > 200) die("EDGE_SCAN_BENCH_MILLIONS: counts of 1..200 million");
    s->log = g_dir + "/edges_" + item + ".log";
    s->pairs = g_dir + "/pairs_" + item + ".csv";
    write_log(*s);
    auto opened = opening::shard_open_with_env(s->log, std::nullopt);
    if (!opened.ok()) die("open failed: " + opened.error().text());
    s->engine = std::move(opened.value());
    if (!g_dst_only) {
      s->node_log = g_dir + "/nodes_" + item + ".log";
      s->node_csv = g_dir + "/nodes_" + item + ".csv";
      s->id_csv = g_dir + "/ids_" + item + ".csv";
      write_nodes(*s);
      auto nodes = opening::shard_open_with_env(s->node_log, std::nullopt);
      if (!nodes.ok()) die("open failed: " + nodes.error().text());
      s->nodes = std::move(nodes.value());
      (void)scan::join_count_cmp(*s->nodes, s->ask, kValueAt, 2, kJoinBelow);  // puts the records on the belt
    }
    // Puts the log on the belt.
    (void)scan::scan_value_histogram(*s->engine, kValueAt, 21, g_width);
    std::printf("%llu M edges%s, %llu MiB of log, %llu workers\n", static_cast<unsigned long long>(s->millions),
                g_tombstones ? " with 1 % of the ids tombstoned" : "", static_cast<unsigned long long>(s->bytes / kMiB),
                static_cast<unsigned long long>(g_width));
    g_sizes.push_back(std::move(s));
  }
  std::vector<bench::Ratio> ratios, duck;
  for (auto& s : g_sizes) {
    const std::string tag = "/" + std::to_string(s->millions) + "M";
    Size* p = s.get();
    using Fn = void (*)(benchmark::State&, Size*);
    for (const auto& [name, fn] : {std::pair<std::string, Fn>{"BM_ValueHist", BM_ValueHist}, {"BM_EdgeDst", BM_EdgeDst},
                                   {"BM_EdgeDstTwoReads", BM_EdgeDstTwoReads}, {"BM_SweepFloor", BM_SweepFloor}}) {
      if (name == "BM_EdgeDstTwoReads" ? !with_two_reads : g_dst_only && name != "BM_EdgeDst") continue;
      benchmark::RegisterBenchmark((name + tag).c_str(), [fn, p](benchmark::State& st) { fn(st, p); })
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(("BM_DuckDst" + tag).c_str(), [p](benchmark::State& st) { BM_DuckDst(st, p); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    if (with_two_reads) {
      ratios.push_back({"edge destination counts, one read / two reads" + tag, "BM_EdgeDst" + tag,
                        "BM_EdgeDstTwoReads" + tag, "items_per_second", 0});
    }
    if (g_dst_only) {
      duck.push_back({"edge destination counts / DuckDB GROUP BY" + tag, "BM_EdgeDst" + tag, "BM_DuckDst" + tag,
                      "items_per_second", 1.0});
      continue;
    }
    ratios.push_back({"value histogram / u64 sweep floor" + tag, "BM_ValueHist" + tag, "BM_SweepFloor" + tag,
                      "bytes_per_second", 0.6});
    ratios.push_back({"edge destination counts / u64 sweep floor" + tag, "BM_EdgeDst" + tag, "BM_SweepFloor" + tag,
                      "bytes_per_second", 0});
    duck.push_back({"edge destination counts / DuckDB GROUP BY" + tag, "BM_EdgeDst" + tag, "BM_DuckDst" + tag,
                    "items_per_second", 1.0});
    benchmark::RegisterBenchmark(("BM_JoinCount" + tag).c_str(), [p](benchmark::State& st) { BM_JoinCount(st, p); })
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_DuckJoin" + tag).c_str(), [p](benchmark::State& st) { BM_DuckJoin(st, p); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    duck.push_back({"join count / DuckDB join" + tag, "BM_JoinCount" + tag, "BM_DuckJoin" + tag, "items_per_second",
                    1.0});
  }
  // The goal the edge counts are judged by prints last.
  ratios.insert(ratios.end(), duck.begin(), duck.end());
  const int rc = bench::run_rounds(argc, argv, 5, ratios);
  for (auto& s : g_sizes) {
    lifecycle::shard_engine_drop(std::move(s->engine));
    if (s->nodes) lifecycle::shard_engine_drop(std::move(s->nodes));
  }
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return rc;
}
