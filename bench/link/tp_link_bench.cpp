// The link's two collectives beside OpenMPI and iperf3 on loopback.
//
// For 2 and 4 ranks, each a child process on its own loopback address, the
// exchange (tp_entry_exchange: every rank's part to every peer) and the
// all-reduce (tp_entry_window over f32 values) run with parts of 4 KiB,
// 256 KiB and 4 MiB; rank 0 times them. This machine's kernel may lack
// kernel TLS, so the links are armed through the tests' user-space record
// layer (AES-256-GCM in a carrier thread per socket): the figures include
// that layer's encryption and its extra copy, which kernel TLS would not have.
// Beside them, in the same run: MPI_Allgather and MPI_Allreduce of the same
// sizes and ranks through OpenMPI over TCP on loopback (the tp_mpi_peer
// program under mpirun), and iperf3's loopback bandwidth as the floor every
// TCP collective sits on. The last lines are the ratios against the goals:
// at least OpenMPI's throughput at 4 MiB, lower latency than OpenMPI at 4 KiB.
//
// Usage: tp_link_bench [--mpi-peer=PATH] [--rounds=N]
// Without --mpi-peer (or without mpirun / iperf3 on PATH) those columns say
// unavailable. bench/link/tp_link_bench.sh installs the peers and runs this.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/tp_abi.hpp"
#include "bench/common/peer_process.hpp"
#include "bench/common/harness.hpp"
#include "orvane_engine/src/link/window.hpp"
#include "orvane_engine/tests/tp_group.hpp"

namespace tl = orvane_engine::link;
namespace tpa = base::tp_abi;

namespace {

const size_t kSizes[] = {4096, 262144, 4194304};

int calls_for(size_t bytes) { return bytes <= 4096 ? 2000 : bytes <= 262144 ? 200 : 20; }

// One round of ours: "<op> <ranks> <bytes> <us>" lines from rank 0.
std::string our_round(uint64_t ranks) {
  const auto got = tp_test::run_group(ranks, [](tp_test::Rank& me) {
    std::ostringstream lines;
    std::vector<uint8_t> header(32, 0);
    for (size_t bytes : kSizes) {
      const std::vector<uint32_t> expect(me.ranks, static_cast<uint32_t>(bytes));
      std::vector<uint8_t> part(bytes, static_cast<uint8_t>(me.rank));
      std::vector<uint8_t> out(bytes * (me.ranks - 1));
      const uint32_t len = static_cast<uint32_t>(bytes);
      std::memcpy(header.data() + 24, &len, 4);
      tpa::TpErrorRecord err{};
      const int calls = calls_for(bytes);
      auto exchange = [&] {
        return tl::tp_entry_table().exchange(me.window->handle(), header.data(), part.data(), part.size(),
                                             expect.data(), me.ranks, out.data(), out.size(), 30000, &err);
      };
      std::vector<float> data(bytes / 4), sum(bytes / 4);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i % 97) * 0.5f + me.rank;
      auto reduce = [&] {
        return tl::tp_entry_table().window(me.window->handle(), header.data(), data.data(), data.size(), data.size(),
                                           0, sum.data(), sum.size(), 30000, &err);
      };
      for (int op = 0; op < 2; ++op) {
        for (int i = 0; i < calls / 10 + 1; ++i) {
          if ((op == 0 ? exchange() : reduce()) < 0) return "fail " + std::string(reinterpret_cast<char*>(err.msg), err.len);
        }
        const uint64_t t0 = tl::now_us();
        for (int i = 0; i < calls; ++i) {
          if ((op == 0 ? exchange() : reduce()) < 0) return "fail " + std::string(reinterpret_cast<char*>(err.msg), err.len);
        }
        const double us = static_cast<double>(tl::now_us() - t0) / calls;
        lines << (op == 0 ? "allgather " : "allreduce ") << bytes << " " << us << "\n";
      }
      // What the last calls handed back, against what the inputs imply: the
      // peers' parts in rank order without our own, each a run of its rank's
      // byte; and per value the rank-order sum of every rank's input (half
      // integers this small add exactly, so the bits must agree).
      size_t at = 0;
      for (uint64_t r = 0; r < me.ranks; ++r) {
        if (r == me.rank) continue;
        for (size_t i = 0; i < bytes; ++i, ++at) {
          if (out[at] != static_cast<uint8_t>(r)) {
            return "fail allgather " + std::to_string(me.ranks) + " ranks " + std::to_string(bytes) + " bytes: rank " +
                   std::to_string(me.rank) + " got " + std::to_string(out[at]) + " at byte " + std::to_string(i) +
                   " of rank " + std::to_string(r) + "'s part";
          }
        }
      }
      for (size_t i = 0; i < sum.size(); ++i) {
        float want = 0;
        for (uint64_t r = 0; r < me.ranks; ++r) want += static_cast<float>(i % 97) * 0.5f + static_cast<float>(r);
        if (sum[i] != want) {
          return "fail allreduce " + std::to_string(me.ranks) + " ranks " + std::to_string(bytes) + " bytes: rank " +
                 std::to_string(me.rank) + " value " + std::to_string(i) + " is " + std::to_string(sum[i]) +
                 ", the inputs sum to " + std::to_string(want);
        }
      }
    }
    return lines.str();
  });
  // A rank other than 0 that found a wrong answer says so in its own text.
  for (const std::string& g : got) {
    if (g.rfind("fail", 0) == 0 || g.rfind("link", 0) == 0) return g;
  }
  return got[0];
}

// {op, bytes} -> microseconds per call, from "<op> <bytes> <us>" lines.
std::map<std::pair<std::string, size_t>, double> parse(const std::string& text) {
  std::map<std::pair<std::string, size_t>, double> m;
  std::istringstream in(text);
  std::string op;
  size_t bytes;
  double us;
  while (in >> op >> bytes >> us) m[{op, bytes}] = us;
  return m;
}

std::string mpi_round(const std::string& peer, uint64_t ranks) {
  std::vector<std::string> argv = {"mpirun", "--allow-run-as-root", "--oversubscribe", "-np", std::to_string(ranks),
                                   "--mca", "btl", "tcp,self", "--mca", "btl_tcp_if_include", "lo",
                                   "--mca", "pml", "ob1", peer};
  for (size_t bytes : kSizes) {
    argv.push_back(std::to_string(bytes));
    argv.push_back(std::to_string(calls_for(bytes)));
  }
  bench::ProgramRun run = bench::run_program(argv);
  if (!run.ok) {
    std::fprintf(stderr, "mpirun: %s\n", run.error.c_str());
    // The peer's own "fail" line says its answer was wrong; keep it.
    return run.out.find("fail") != std::string::npos ? run.out : std::string();
  }
  return run.out;
}

// iperf3's loopback bandwidth in MiB/s, or a negative number.
double iperf_mib_s() {
  const pid_t server = fork();
  if (server == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("iperf3", "iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", "5391", static_cast<char*>(nullptr));
    _exit(127);
  }
  usleep(300 * 1000);
  bench::ProgramRun run = bench::run_program({"iperf3", "-c", "127.0.0.1", "-p", "5391", "-t", "2", "-J"});
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  if (!run.ok) return -1;
  const size_t end = run.out.find("\"sum_received\"");
  const double bits = bench::json_number(run.out, "bits_per_second", end == std::string::npos ? 0 : end);
  return bits < 0 ? bits : bits / 8 / (1 << 20);
}

// "12.3 [11.9 .. 13.0]" of per-round figures.
std::string spread_text(const std::vector<double>& v, const char* fmt) {
  if (v.empty()) return "n/a";
  const bench::Spread s = bench::spread(v);
  char a[32], b[32], c[32], line[112];
  std::snprintf(a, sizeof a, fmt, s.median);
  std::snprintf(b, sizeof b, fmt, s.min);
  std::snprintf(c, sizeof c, fmt, s.max);
  std::snprintf(line, sizeof line, "%s [%s .. %s]", a, b, c);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::take_rounds_flag(&argc, argv, 3);
  std::string peer;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--mpi-peer=", 0) == 0) {
      peer = a.substr(11);
    } else {
      std::fprintf(stderr, "tp_link_bench: unknown flag %s\n", a.c_str());
      return 1;
    }
  }
  std::printf("tp_link_bench: links armed through the tests' user-space record layer (AES-256-GCM in user space),\n"
              "not kernel TLS; OpenMPI over TCP on loopback, unencrypted. %d rounds, median [min .. max].\n",
              rounds);
  using Key = std::tuple<uint64_t, std::string, size_t>;
  // Per-round figures of each side, and the ratios of the rounds both ran.
  std::map<Key, std::vector<double>> ours, theirs, ratios;
  for (int round = 0; round < rounds; ++round) {
    for (uint64_t ranks : {2, 4}) {
      const std::string mine = our_round(ranks);
      if (mine.rfind("fail", 0) == 0 || mine.rfind("link", 0) == 0) {
        std::printf("%s\n", mine.c_str());
        return 1;
      }
      const auto ours_now = parse(mine);
      for (auto& [k, us] : ours_now) ours[{ranks, k.first, k.second}].push_back(us);
      if (peer.empty()) continue;
      const std::string text = mpi_round(peer, ranks);
      if (const size_t f = text.find("fail"); f != std::string::npos) {
        std::printf("OpenMPI %s\n", text.substr(f, text.find('\n', f) - f).c_str());
        return 1;
      }
      for (auto& [k, mpi] : parse(text)) {
        const Key key{ranks, k.first, k.second};
        theirs[key].push_back(mpi);
        const auto it = ours_now.find(k);
        if (it == ours_now.end() || mpi <= 0 || it->second <= 0) continue;
        // Throughput at 4 MiB: theirs / ours in time, higher is better;
        // latency at 4 KiB and the rest: ours / theirs, lower is better.
        ratios[key].push_back(k.second == 4194304 ? mpi / it->second : it->second / mpi);
      }
    }
  }
  const double floor = iperf_mib_s();
  if (floor > 0) {
    std::printf("iperf3 loopback: %.0f MiB/s (the floor)\n", floor);
  } else {
    std::printf("iperf3 loopback: unavailable\n");
  }
  std::printf("%-5s %-9s %9s %32s %32s %10s %10s\n", "ranks", "op", "bytes", "ours_us", "openmpi_us", "ours_MiB/s",
              "mpi_MiB/s");
  std::vector<std::string> verdicts;
  for (auto& [key, v] : ours) {
    const auto& [ranks, op, bytes] = key;
    const std::vector<double>& mpi = theirs[key];
    const double us = bench::spread(v).median;
    const double mpi_us = mpi.empty() ? -1 : bench::spread(mpi).median;
    char mpi_mib[32] = "n/a";
    if (mpi_us > 0) std::snprintf(mpi_mib, sizeof mpi_mib, "%.1f", bytes / mpi_us / 1.048576);
    std::printf("%-5llu %-9s %9zu %32s %32s %10.1f %10s\n", static_cast<unsigned long long>(ranks), op.c_str(), bytes,
                spread_text(v, "%.1f").c_str(), spread_text(mpi, "%.1f").c_str(), bytes / us / 1.048576, mpi_mib);
    if (bytes != 4194304 && bytes != 4096) continue;
    char what[96];
    std::snprintf(what, sizeof what, bytes == 4194304 ? "%s %llu ranks 4 MiB: throughput, ours / OpenMPI"
                                                      : "%s %llu ranks 4 KiB: latency, ours / OpenMPI",
                  op.c_str(), static_cast<unsigned long long>(ranks));
    const auto r = ratios.find(key);
    if (r == ratios.end() || r->second.empty()) {
      verdicts.push_back(std::string(what) + " n/a (OpenMPI unavailable)");
      continue;
    }
    const bench::Spread s = bench::spread(r->second);
    const bool below = bytes == 4194304 ? s.median < 1 : s.median >= 1;
    char line[200];
    std::snprintf(line, sizeof line, "%-48s %.3f [%.3f .. %.3f] (goal %s 1) %s", what, s.median, s.min, s.max,
                  bytes == 4194304 ? ">=" : "<", below ? "BELOW GOAL" : "ok");
    verdicts.push_back(line);
  }
  if (peer.empty()) std::printf("OpenMPI: unavailable (no --mpi-peer)\n");
  for (const std::string& v : verdicts) std::printf("%s\n", v.c_str());
  // A missed goal is a finding, not a failure; only a wrong answer fails.
  return 0;
}
