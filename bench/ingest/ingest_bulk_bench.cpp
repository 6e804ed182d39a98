// The bulk edge-list ingest into a fresh shard, for profiles and for what
// load does not change: the seconds, the bytes the device read and wrote
// for it (/proc/self/io), the peak resident set, per write shape. "before"
// writes, waits for and folds every window alone with the image refresh
// free to run at its usual mark, as the ingest did; "now" is the NIF's
// shape, with every id the ingest has not written answered absent unasked
// on the fresh shard and its windows kept in the append mirror for the
// refresh, the windows folded on a thread of the ingest's own while it
// writes the next ones; "readback" is "now" with the refresh reading the
// whole tail back from the log; "inline" is "now" with the folds on the
// ingest's thread. The ingest thread's CPU is printed beside the seconds:
// what load does least to. All must answer the same counts and lay the
// same log (its size and digest are printed).
//
// Usage: ingest_bulk_bench LIST DIR [rounds] [--before | --readback | --inline | --now]
//   DIR must take O_DIRECT; the shard logs go there and are removed after
//   each round. A shape named runs that shape only (for perf record or
//   valgrind --tool=callgrind ingest_bulk_bench LIST DIR 1 --now); shapes
//   named with commas between them (--inline,--now) alternate.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/sha256.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_bulk.hpp"
#include "orvane_engine/src/ingest/edgelist/edgelist_passes.hpp"
#include "orvane_engine/src/lifecycle/close.hpp"
#include "orvane_engine/src/opening/open.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"

namespace {

namespace ingest = orvane_engine::ingest;

struct Io {
  uint64_t read = 0;
  uint64_t written = 0;
};

Io device_bytes() {
  std::ifstream in("/proc/self/io");
  Io io;
  std::string key;
  uint64_t v = 0;
  while (in >> key >> v) {
    if (key == "read_bytes:") io.read = v;
    if (key == "write_bytes:") io.written = v;
  }
  return io;
}

uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// CPU seconds (user and system) of the calling thread, or of the process.
double cpu_seconds(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The SHA-256 of the file's bytes, read after the timing, as hex: the shapes
// must lay the same log.
std::string file_digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  base::Sha256 h;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    h.update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  std::string hex;
  for (const uint8_t b : h.final()) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

void remove_shard(const std::string& log) {
  const std::filesystem::path p(log);
  for (const auto& f : std::filesystem::directory_iterator(p.parent_path())) {
    if (f.path().filename().string().rfind(p.filename().string(), 0) == 0) std::filesystem::remove(f.path());
  }
}

struct Shape {
  const char* name;
  ingest::BulkLimits limits;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ingest_bulk_bench LIST DIR [rounds] [--before | --readback | --inline | --now]\n");
    return 2;
  }
  const std::string list = argv[1];
  const std::string dir = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const std::string only = argc > 4 ? argv[4] : "";
  std::vector<Shape> shapes;
  ingest::BulkLimits read_back;
  read_back.mirror_tail = false;
  ingest::BulkLimits inline_folds;
  inline_folds.fold_beside = false;
  const std::vector<Shape> all = {{"before", {0, ingest::kLaidIdsMax, ingest::kBulkWindow, false, false, false}},
                                  {"readback", read_back},
                                  {"inline", inline_folds},
                                  {"now", ingest::BulkLimits{}}};
  for (const Shape& s : all) {
    const std::string flag = std::string("--") + s.name;
    if (only.empty() || ("," + only + ",").find("," + flag + ",") != std::string::npos) shapes.push_back(s);
  }
  if (shapes.empty()) {
    std::fprintf(stderr, "no shape %s\n", only.c_str());
    return 2;
  }
  const uint64_t list_bytes = std::filesystem::file_size(list);
  std::printf("list %s: %.1f MB; load %s\n", list.c_str(), list_bytes / 1e6, load_average().c_str());
  int status = 0;
  // The first run's answer; every later run, of either shape, must equal it.
  std::optional<std::tuple<uint64_t, uint64_t, uint64_t, std::string>> first;
  for (int r = 1; r <= rounds; ++r) {
    for (const Shape& shape : shapes) {
      const std::string log = dir + "/bulk_bench_" + std::to_string(::getpid()) + ".log";
      remove_shard(log);
      // As the NIF opens a shard.
      auto opened = orvane_engine::opening::shard_open_with_env(log, std::nullopt);
      if (!opened.ok()) {
        std::fprintf(stderr, "open %s: %s\n", log.c_str(), opened.error().text().c_str());
        return 1;
      }
      std::unique_ptr<orvane_engine::store::ShardEngine> engine = std::move(opened.value());
      const Io before = device_bytes();
      const double cpu0 = cpu_seconds(RUSAGE_SELF);
      const auto t0 = std::chrono::steady_clock::now();
      const double ingest_cpu0 = cpu_seconds(RUSAGE_THREAD);
      // Held here too, the refresh the ingest held back runs at this hold's
      // release, timed on its own.
      std::optional<orvane_engine::store::RefreshHold> outer;
      if (shape.limits.hold_refresh) outer.emplace(*engine);
      auto got = ingest::ingest_edgelist_bulk(*engine, list, std::nullopt, shape.limits);
      const auto t_written = std::chrono::steady_clock::now();
      const double thread_cpu0 = cpu_seconds(RUSAGE_THREAD);
      if (outer) ingest::let_go_and_refresh(*outer, *engine);
      const double refresh_cpu = cpu_seconds(RUSAGE_THREAD) - thread_cpu0;
      const double ingest_cpu = cpu_seconds(RUSAGE_THREAD) - ingest_cpu0;
      const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double refresh_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_written).count();
      const Io after = device_bytes();
      const auto t1 = std::chrono::steady_clock::now();
      orvane_engine::lifecycle::shard_engine_drop(std::move(engine));
      const double close_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
      const uint64_t log_bytes = std::filesystem::file_size(log);
      const std::string digest = file_digest(log);
      remove_shard(log);
      if (!got.ok()) {
        std::fprintf(stderr, "%s: %s\n", shape.name, got.error().c_str());
        status = 1;
        continue;
      }
      std::printf(
          "round %d %-8s %.3f s (%.1f MB/s of list; the refresh held back %.3f s of it, %.3f s of CPU), %.3f s of "
          "CPU on the ingest's thread, %.3f s in all, close %.3f s; nodes %llu edges %llu; log %.1f MB (SHA-256 %.16s); device read %.1f MB written %.1f MB; peak "
          "RSS %.0f MB; load %s\n",
          r, shape.name, secs, list_bytes / 1e6 / secs, refresh_secs, refresh_cpu, ingest_cpu, cpu, close_secs, static_cast<unsigned long long>(got.value().nodes),
          static_cast<unsigned long long>(got.value().edges), log_bytes / 1e6,
          digest.c_str(), (after.read - before.read) / 1e6,
          (after.written - before.written) / 1e6, peak_rss_kib() / 1e3, load_average().c_str());
      std::fflush(stdout);
      const auto answer = std::make_tuple(got.value().nodes, got.value().edges, log_bytes, digest);
      if (!first) {
        first = answer;
      } else if (answer != *first) {
        std::fprintf(stderr, "round %d %s: its counts or its log differ from the first run's\n", r, shape.name);
        status = 1;
      }
    }
  }
  return status;
}
