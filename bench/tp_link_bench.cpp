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
// unavailable. bench/tp_link_bench.sh installs the peers and runs this.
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
#include <vector>

#include "base/src/tp_abi.hpp"
#include "bench/peer_process.hpp"
#include "orvane_engine/src/tp_link/window.hpp"
#include "orvane_engine/tests/tp_group.hpp"

namespace tl = orvane_engine::tp_link;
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
    }
    return lines.str();
  });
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
    return {};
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string peer;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--mpi-peer=", 0) == 0) peer = a.substr(11);
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
  }
  std::printf("tp_link_bench: links armed through the tests' user-space record layer (AES-256-GCM in user space),\n"
              "not kernel TLS; OpenMPI over TCP on loopback, unencrypted. %d rounds, medians.\n",
              rounds);
  // {ranks, op, bytes} -> per-round figures of each side.
  std::map<std::tuple<uint64_t, std::string, size_t>, std::vector<double>> ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    for (uint64_t ranks : {2, 4}) {
      const std::string mine = our_round(ranks);
      if (mine.rfind("fail", 0) == 0 || mine.rfind("link", 0) == 0) {
        std::fprintf(stderr, "tp_link_bench: %s\n", mine.c_str());
        return 1;
      }
      for (auto& [k, us] : parse(mine)) ours[{ranks, k.first, k.second}].push_back(us);
      if (!peer.empty()) {
        for (auto& [k, us] : parse(mpi_round(peer, ranks))) theirs[{ranks, k.first, k.second}].push_back(us);
      }
    }
  }
  const double floor = iperf_mib_s();
  if (floor > 0) {
    std::printf("iperf3 loopback: %.0f MiB/s (the floor)\n", floor);
  } else {
    std::printf("iperf3 loopback: unavailable\n");
  }
  std::printf("%-5s %-9s %9s %12s %12s %10s %10s\n", "ranks", "op", "bytes", "ours_us", "openmpi_us", "ours_MiB/s",
              "mpi_MiB/s");
  std::vector<std::string> verdicts;
  for (auto& [key, v] : ours) {
    const auto& [ranks, op, bytes] = key;
    const double us = median(v);
    const double mpi = theirs.count(key) ? median(theirs[key]) : -1;
    const double mib = bytes / us / 1.048576;
    const double mpi_mib = mpi > 0 ? bytes / mpi / 1.048576 : -1;
    std::printf("%-5llu %-9s %9zu %12.1f %12s %10.1f %10s\n", static_cast<unsigned long long>(ranks), op.c_str(), bytes,
                us, mpi > 0 ? std::to_string(mpi).c_str() : "n/a", mib,
                mpi_mib > 0 ? std::to_string(mpi_mib).c_str() : "n/a");
    if (mpi <= 0) continue;
    char line[200];
    if (bytes == 4194304) {
      std::snprintf(line, sizeof line, "%s %llu ranks 4 MiB: throughput %.2fx OpenMPI (goal >= 1): %s", op.c_str(),
                    static_cast<unsigned long long>(ranks), mpi / us, mpi / us >= 1 ? "met" : "missed");
      verdicts.push_back(line);
    } else if (bytes == 4096) {
      std::snprintf(line, sizeof line, "%s %llu ranks 4 KiB: latency %.2fx OpenMPI's (goal < 1): %s", op.c_str(),
                    static_cast<unsigned long long>(ranks), us / mpi, us < mpi ? "met" : "missed");
      verdicts.push_back(line);
    }
  }
  if (peer.empty()) std::printf("OpenMPI: unavailable (no --mpi-peer)\n");
  for (const std::string& v : verdicts) std::printf("%s\n", v.c_str());
  return 0;
}
