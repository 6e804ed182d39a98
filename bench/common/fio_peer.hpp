// fio as the peer of a read benchmark, run as a benchmark of the same program
// so that its rounds alternate with ours (bench/common/harness.hpp).
//
// One iteration is one fio run of one job on one thread (io_uring, O_DIRECT),
// configured as the reader it is compared with: block size, queue depth,
// access pattern, the same file and bytes, and the techniques the reader uses
// that fio also offers (registered buffers, huge-page buffers, a polling
// submission thread). Its time is fio's own runtime; its bytes and items are
// the bytes and reads fio reports, which must be what was asked.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/peer_process.hpp"
#include "bench/common/harness.hpp"

namespace bench {

struct FioJob {
  std::string file;
  std::string rw;           // "read" (sequential), "randread" or "write" (sequential)
  std::string engine = "io_uring";  // fio's --ioengine (psync for positioned reads)
  uint64_t block = 0;       // bytes per read
  uint32_t depth = 1;       // reads in flight
  uint64_t offset = 0;      // where in the file the job's bytes begin
  uint64_t size = 0;        // bytes of the file from `offset` that the job covers
  uint32_t loops = 1;       // passes over `size` (when runtime is 0)
  uint64_t io_size = 0;     // > 0: only that many bytes, at random places of `size` for randread, or
                            // at the places a pattern with holes ("read:12k") gives (--io_size)
  uint32_t runtime_s = 0;   // > 0: time-based, that many seconds
  bool direct = true;       // O_DIRECT (--direct=1); false reads and writes through the page cache
  bool fixedbufs = false;   // buffers registered with the ring (--fixedbufs)
  bool hugepages = false;   // buffers on huge pages (--iomem=shmhuge)
  bool sqpoll = false;      // a kernel submission thread (--sqthread_poll)
  // Writes only: every run starts from no file and fio lays nothing out
  // first (--fallocate=none), so each write extends the file, as an
  // appender's writes extend its log.
  bool fresh_file = false;
  // > 1: that many jobs (threads of writers), each on a file of its own,
  // "<file>.<job>", covering `size` of it at `depth`; reported together.
  uint32_t jobs = 1;
  // > 0 with jobs > 1: the jobs share `file` instead, job k reading `size`
  // bytes from offset + k x offset_increment (--offset_increment).
  uint64_t offset_increment = 0;
};

// The files a job's run writes or reads.
inline std::vector<std::string> fio_files(const FioJob& j) {
  if (j.jobs <= 1 || j.offset_increment > 0) return {j.file};
  std::vector<std::string> files;
  for (uint32_t k = 0; k < j.jobs; ++k) files.push_back(j.file + "." + std::to_string(k));
  return files;
}

inline std::vector<std::string> fio_argv(const FioJob& j) {
  std::vector<std::string> a = {"fio",
                                "--name=peer",
                                j.jobs <= 1 || j.offset_increment > 0 ? "--filename=" + j.file
                                                                      : "--filename_format=" + j.file + ".$jobnum",
                                j.direct ? "--direct=1" : "--direct=0",
                                "--ioengine=" + j.engine,
                                "--rw=" + j.rw,
                                "--bs=" + std::to_string(j.block),
                                "--iodepth=" + std::to_string(j.depth),
                                "--offset=" + std::to_string(j.offset),
                                "--size=" + std::to_string(j.size),
                                "--numjobs=" + std::to_string(std::max<uint32_t>(j.jobs, 1)),
                                "--group_reporting",
                                "--output-format=json"};
  if (j.runtime_s > 0) {
    a.push_back("--time_based");
    a.push_back("--runtime=" + std::to_string(j.runtime_s));
  } else {
    a.push_back("--loops=" + std::to_string(j.loops));
  }
  if (j.io_size > 0) a.push_back("--io_size=" + std::to_string(j.io_size));
  if (j.offset_increment > 0) a.push_back("--offset_increment=" + std::to_string(j.offset_increment));
  if (j.fixedbufs) a.push_back("--fixedbufs");
  if (j.hugepages) a.push_back("--iomem=shmhuge");
  if (j.sqpoll) a.push_back("--sqthread_poll=1");
  if (j.fresh_file) a.push_back("--fallocate=none");
  return a;
}

// Free huge pages and their size, from /proc/meminfo.
inline std::pair<uint64_t, uint64_t> free_huge_pages() {
  std::ifstream f("/proc/meminfo");
  std::string line;
  uint64_t free_pages = 0, page_kib = 0;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string key;
    uint64_t v = 0;
    s >> key >> v;
    if (key == "HugePages_Free:") free_pages = v;
    if (key == "Hugepagesize:") page_kib = v;
  }
  return {free_pages, page_kib << 10};
}

// What one fio run moved and how long it took by fio's own clock; `error`
// says why a run is not to be counted.
struct FioFigures {
  std::string error;
  double bytes = 0, ios = 0, seconds = 0;
};

inline FioFigures fio_run(const FioJob& job) {
  FioFigures f;
  if (job.fresh_file) {
    for (const std::string& file : fio_files(job)) (void)std::remove(file.c_str());
  }
  const ProgramRun run = run_program(fio_argv(job));
  if (!run.ok) {
    f.error = run.error + " (is fio installed? the bench script installs it)";
    return f;
  }
  // A writing job reports under "write", a reading one under "read".
  const bool writes = job.rw.find("write") != std::string::npos;
  const size_t read_at = run.out.find(writes ? "\"write\" : {" : "\"read\" : {");
  if (read_at == std::string::npos || json_number(run.out, "error") != 0) {
    f.error = "fio answered no figures for its job or an error";
    return f;
  }
  f.bytes = json_number(run.out, "io_bytes", read_at);
  f.ios = json_number(run.out, "total_ios", read_at);
  f.seconds = json_number(run.out, "runtime", read_at) / 1e3;
  const double short_ios = json_number(run.out, "short_ios", read_at);
  const double expected =
      static_cast<double>(job.io_size > 0 ? job.io_size : job.size) * job.loops * std::max<uint32_t>(job.jobs, 1);
  const bool whole = job.runtime_s > 0 ? f.bytes == f.ios * static_cast<double>(job.block) && f.ios > 0
                                       : f.bytes == expected;
  if (!whole || short_ios != 0 || f.seconds <= 0) {
    f.error = "fio read " + std::to_string(static_cast<uint64_t>(f.bytes)) + " bytes in " +
              std::to_string(static_cast<uint64_t>(f.ios)) + " reads, not what was asked";
  }
  return f;
}

// The reads per second one fio run of a reading job reports, for the
// programs that time their rounds themselves; -1 (or fio's 0) after a line on
// standard error saying why there is no figure.
inline double fio_read_iops(const FioJob& job) {
  const ProgramRun run = run_program(fio_argv(job));
  const size_t at = run.out.find("\"read\" : {");
  const double iops = run.ok && at != std::string::npos ? json_number(run.out, "iops", at) : -1;
  if (iops <= 0) std::fprintf(stderr, "fio: %s\n", run.ok ? "no figures" : run.error.c_str());
  return iops;
}

// One round of a reader beside fio in `slices` pieces: `run` (one whole
// read, false when it failed) repeated for at least a second, then `job` for
// about as long, in whole seconds as fio counts them, so that both sides of
// a round see the device as the other jobs on it leave it then: one short
// read against one long fio run is decided by what the device serves others
// in between. Nothing when a run or fio fails (fio says why on standard
// error).
struct FioPiece {
  double secs = 0;      // the reader's, over its runs
  uint64_t runs = 0;
  double fio_iops = 0;  // fio's reads per second over its own
  uint32_t fio_secs = 0;
};

struct FioRound {
  std::vector<FioPiece> pieces;
  double secs() const {
    double s = 0;
    for (const FioPiece& p : pieces) s += p.secs;
    return s;
  }
  uint64_t runs() const {
    uint64_t n = 0;
    for (const FioPiece& p : pieces) n += p.runs;
    return n;
  }
  // fio's reads per second over the round, each piece by its seconds.
  double fio_iops() const {
    double reads = 0, s = 0;
    for (const FioPiece& p : pieces) reads += p.fio_iops * p.fio_secs, s += p.fio_secs;
    return s > 0 ? reads / s : 0;
  }
  // "a b c": fio's rate in each piece, or what `each` makes of each piece.
  template <class Each>
  std::string each(Each&& of) const {
    std::string out;
    for (const FioPiece& p : pieces) {
      char one[32];
      std::snprintf(one, sizeof one, "%s%.3g", out.empty() ? "" : " ", of(p));
      out += one;
    }
    return out;
  }
  std::string fio_each() const { return each([](const FioPiece& p) { return p.fio_iops; }); }
};

template <class Run>
std::optional<FioRound> fio_sliced_round(int slices, FioJob job, Run&& run) {
  FioRound round;
  for (int k = 0; k < slices; ++k) {
    FioPiece piece;
    const auto t0 = std::chrono::steady_clock::now();
    do {
      if (!run()) return std::nullopt;
      ++piece.runs;
      piece.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (piece.secs < 1.0);
    job.runtime_s = static_cast<uint32_t>(std::max<long>(1, std::lround(piece.secs)));
    piece.fio_secs = job.runtime_s;
    piece.fio_iops = fio_read_iops(job);
    if (piece.fio_iops <= 0) return std::nullopt;
    round.pieces.push_back(piece);
  }
  return round;
}

// One fio run as one iteration.
inline void fio_iteration(benchmark::State& state, const FioJob& job) {
  if (job.hugepages) {
    const auto [free_pages, page_bytes] = free_huge_pages();
    // Every job maps its own buffers.
    const uint64_t need = page_bytes == 0 ? 0
                                          : ((uint64_t{job.depth} * job.block + page_bytes - 1) / page_bytes + 1) *
                                                std::max<uint32_t>(job.jobs, 1);
    if (page_bytes == 0 || free_pages < need) {
      unavailable(state, std::to_string(free_pages) + " free huge pages, fio needs " + std::to_string(need) +
                             " (vm.nr_hugepages; the bench script reserves them when it may)");
      return;
    }
  }
  double bytes = 0, ios = 0;
  for (auto _ : state) {
    const FioFigures f = fio_run(job);
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      return;
    }
    bytes = f.bytes;
    ios = f.ios;
    state.SetIterationTime(f.seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(ios));
}

// Registers the fio run under `name`: one run per round, timed by fio.
inline void register_fio(const std::string& name, const FioJob& job) {
  benchmark::RegisterBenchmark(name.c_str(), [job](benchmark::State& state) { fio_iteration(state, job); })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
