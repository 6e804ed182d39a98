// Fork-join latency of the worker pool beside libgomp, in one run.
//
// For batches of 1x, 4x and 16x the pool width of trivial jobs (each bumps a
// counter of its own), six sides run the same jobs: run_scoped over a batch
// of caller-built tasks, the C entry that moventa calls (a function over
// indices), libgomp's `parallel for` over the indices with schedule(dynamic)
// and with schedule(static), and libgomp's `parallel for` over the same
// caller-built tasks run_scoped gets, dynamic and static, on as many threads
// as the pool has workers. Each of ours is held to libgomp in its own form. Rounds
// alternate the sides, ours then the peer's, so that a drift of the machine
// reaches both alike; each round runs a few untimed batches, then times
// batches for `--round-ms` milliseconds (at least a few batches). A side starts its round after a pause, long enough that the other
// side's threads have stopped spinning and gone to sleep. Every job's counter
// is checked after every round: a job that ran twice or never fails the run.
//
// Printed per side: the median time per batch over the rounds, with the
// fastest and the slowest round. Per width and side of ours, the ratio of its
// time to the better of libgomp's two of its form in the same round, as the median with
// the min and max over the rounds (goal: a median of at most 1.5x). The last
// line names the worst of those medians.
//
// The peer is set up as the pool is: as many threads as the pool has
// workers, pinned one per CPU in the order of the pool's CPUs (the bench
// starts itself again with OMP_PROC_BIND and OMP_PLACES set, unless the
// caller set either or passed --peer-unpinned), and its default wait policy,
// whose threads poll a while between regions before they sleep, as the
// pool's workers do. Both configurations are printed first. On a machine
// busy with other work a side can stall for whole scheduler ticks in a
// round; a width whose figures show that gets no verdict rather than a
// ratio. Read the figures from an otherwise quiet machine.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/runtime/job_slots.hpp"
#include "bench/common/harness.hpp"
#include "orvane_engine/src/runtime/core_pin.hpp"
#include "orvane_engine/src/runtime/pool_entry.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace {

namespace runtime = orvane_engine::runtime;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.5;
constexpr int kUntimed = 50;   // batches run before each round's clock starts
constexpr int kMinTimed = 20;  // batches timed in a round at the least
constexpr auto kPause = std::chrono::milliseconds(100);

using bench::bump;
using bench::Jobs;

void bump_c(void* ctx, uint64_t i) { bump(*static_cast<Jobs*>(ctx), i); }

runtime::Tasks batch_tasks(Jobs& j);

void run_pool(Jobs& j) { runtime::run_scoped(batch_tasks(j)); }

void run_c_entry(Jobs& j) { engine_pool_run_c(&j, j.slots.size(), bump_c); }

void run_omp_dynamic(Jobs& j) {
  const int64_t n = static_cast<int64_t>(j.slots.size());
#pragma omp parallel for schedule(dynamic)
  for (int64_t i = 0; i < n; ++i) bump(j, static_cast<uint64_t>(i));
}

// The peer of run_scoped: libgomp runs the same batch of caller-built tasks
// (made per batch as run_scoped's caller makes them), so both sides pay for
// building the tasks and moving them to the threads that run them.
runtime::Tasks batch_tasks(Jobs& j) {
  const uint64_t n = j.slots.size();
  runtime::Tasks tasks;
  tasks.reserve(n);
  for (uint64_t i = 0; i < n; ++i) tasks.emplace_back([&j, i] { bump(j, i); });
  return tasks;
}

void run_omp_tasks_dynamic(Jobs& j) {
  runtime::Tasks tasks = batch_tasks(j);
  const int64_t n = static_cast<int64_t>(tasks.size());
#pragma omp parallel for schedule(dynamic)
  for (int64_t i = 0; i < n; ++i) tasks[static_cast<size_t>(i)]();
}

void run_omp_tasks_static(Jobs& j) {
  runtime::Tasks tasks = batch_tasks(j);
  const int64_t n = static_cast<int64_t>(tasks.size());
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) tasks[static_cast<size_t>(i)]();
}

void run_omp_static(Jobs& j) {
  const int64_t n = static_cast<int64_t>(j.slots.size());
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < n; ++i) bump(j, static_cast<uint64_t>(i));
}

// What a side runs: a batch of caller-built tasks, or a loop over indices.
enum class Form { tasks, indices };

struct Side {
  const char* name;
  void (*run)(Jobs&);
  bool ours;
  Form form;
  std::vector<double> round_us;  // mean time per batch of each round
  uint64_t batches = 0;          // timed, over all rounds
};

// Runs one timed round of `side`; false (after saying why) when a job ran
// other than once per batch.
bool time_round(Side& side, Jobs& jobs, std::chrono::milliseconds budget) {
  std::this_thread::sleep_for(kPause);
  jobs.reset();
  for (int i = 0; i < kUntimed; ++i) side.run(jobs);
  const auto t0 = Clock::now();
  const auto until = t0 + budget;
  uint64_t batches = 0;
  // The clock is read every few batches only, so that it costs next to nothing.
  while (batches < kMinTimed || Clock::now() < until) {
    for (int i = 0; i < 8; ++i) side.run(jobs);
    batches += 8;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  side.round_us.push_back(us / static_cast<double>(batches));
  side.batches += batches;
  const uint64_t want = kUntimed + batches;
  if (const int64_t bad = jobs.first_wrong(want); bad >= 0) {
    std::fprintf(stderr, "pool_bench: %s, %zu jobs: job %lld ran %llu times in a round of %llu batches\n", side.name,
                 jobs.slots.size(), static_cast<long long>(bad),
                 static_cast<unsigned long long>(jobs.slots[static_cast<size_t>(bad)].n.load()),
                 static_cast<unsigned long long>(want));
    return false;
  }
  return true;
}

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return true;
  return false;
}

std::string cpu_list_text(const std::vector<uint64_t>& cpus, const char* open, const char* close) {
  std::string out;
  for (const uint64_t c : cpus) {
    if (!out.empty()) out += ',';
    out += open + std::to_string(c) + close;
  }
  return out;
}

// libgomp reads its settings when it is loaded: to pin its threads as the
// pool's workers are, the bench starts itself again with them set. Returns
// only when it does not (or cannot).
void pin_peer_like_pool(int argc, char** argv) {
  if (has_flag(argc, argv, "--peer-unpinned")) return;
  if (std::getenv("OMP_PROC_BIND") != nullptr || std::getenv("OMP_PLACES") != nullptr) return;
  const std::string places = cpu_list_text(orvane_engine::runtime::engine_cpu_list(), "{", "}");
  setenv("OMP_PLACES", places.c_str(), 1);
  setenv("OMP_PROC_BIND", "close", 1);
  execv("/proc/self/exe", argv);
  std::fprintf(stderr, "pool_bench: cannot start again with libgomp pinned (%s); its threads float\n",
               std::strerror(errno));
  unsetenv("OMP_PLACES");
  unsetenv("OMP_PROC_BIND");
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// A side whose median round took this many times its fastest stalled in
// most rounds (preempted for scheduler ticks), and so did libgomp when its
// better median is this many times ours (its spinning threads then wait a
// tick per batch): the machine is too busy for a ratio at that width. A few
// stalled rounds only move the max.
constexpr double kStalled = 4.0;

int parse_arg(int argc, char** argv, const char* flag, int fallback) {
  const size_t len = std::strlen(flag);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], flag, len) == 0 && argv[i][len] == '=') {
      const int v = std::atoi(argv[i] + len + 1);
      if (v > 0) return v;
      std::fprintf(stderr, "pool_bench: %s wants a positive count\n", flag);
      std::exit(2);
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Before --rounds is taken out of argv: starting again must keep it.
  pin_peer_like_pool(argc, argv);
  const int rounds = bench::take_rounds_flag(&argc, argv, 11);
  const auto round_ms = std::chrono::milliseconds(parse_arg(argc, argv, "--round-ms", 20));
  runtime::worker_pool_start();
  const uint64_t width = runtime::pool_size_once().width;
  omp_set_num_threads(static_cast<int>(width));
  const std::vector<uint64_t>& cpus = orvane_engine::runtime::engine_cpu_list();
  std::printf("pool: %llu workers pinned to CPUs %s, plus the calling thread; idle workers poll 50 us, and on "
              "until 1 ms after the latest batch, then sleep\n",
              static_cast<unsigned long long>(width), cpu_list_text(cpus, "", "").c_str());
  std::printf("libgomp: %d threads, the calling thread among them; OMP_PROC_BIND=%s OMP_PLACES=%s (%d places); "
              "OMP_WAIT_POLICY=%s GOMP_SPINCOUNT=%s\n",
              omp_get_max_threads(), env_or("OMP_PROC_BIND", "unset"), env_or("OMP_PLACES", "unset"),
              omp_get_num_places(), env_or("OMP_WAIT_POLICY", "unset (poll, then sleep)"),
              env_or("GOMP_SPINCOUNT", "unset"));
  std::printf("%d rounds of %lld ms per side and width\n", rounds, static_cast<long long>(round_ms.count()));

  struct Worst {
    double ratio = 0;
    std::string where;
  } worst;
  std::string stalled;  // widths without a verdict
  for (const uint64_t per_worker : {1, 4, 16}) {
    Jobs jobs(per_worker * width);
    Side sides[] = {{"run_scoped", run_pool, true, Form::tasks, {}, 0},
                    {"libgomp dynamic", run_omp_dynamic, false, Form::indices, {}, 0},
                    {"C entry", run_c_entry, true, Form::indices, {}, 0},
                    {"libgomp static", run_omp_static, false, Form::indices, {}, 0},
                    {"gomp dyn, tasks", run_omp_tasks_dynamic, false, Form::tasks, {}, 0},
                    {"gomp stat, tasks", run_omp_tasks_static, false, Form::tasks, {}, 0}};
    for (int r = 0; r < rounds; ++r) {
      for (Side& s : sides) {
        if (!time_round(s, jobs, round_ms)) return 1;
      }
    }
    std::printf("%llux width (%zu jobs), microseconds per batch:\n", static_cast<unsigned long long>(per_worker),
                jobs.slots.size());
    double peer_best = 0;  // libgomp's better median, to tell a stalled peer
    double ours_best = 0;
    bool stall = false;
    for (Side& s : sides) {
      const bench::Spread f = bench::spread(s.round_us);
      std::printf("  %-16s median %8.2f  min %8.2f  max %8.2f  (%llu batches)\n", s.name, f.median, f.min, f.max,
                  static_cast<unsigned long long>(s.batches));
      if (f.median > kStalled * f.min) stall = true;
      double& best = s.ours ? ours_best : peer_best;
      best = best == 0 ? f.median : std::min(best, f.median);
    }
    if (peer_best > kStalled * ours_best) stall = true;
    if (stall) {
      std::printf("  a side stalled (median round over %.0fx its fastest, or libgomp over %.0fx ours): no verdict at this width\n",
                  kStalled, kStalled);
      stalled += (stalled.empty() ? "" : ", ") + std::to_string(per_worker) + "x";
    }
    // Round by round: our time over the better of libgomp's two of the same
    // form in the same round (run_scoped against libgomp running the same
    // caller-built tasks, the C entry against libgomp's loop over indices).
    // run_scoped is also shown against the loop over indices, without a goal:
    // that gap is the cost of building and moving the tasks.
    const auto peer_rounds = [&](Form form) {
      std::vector<double> best(static_cast<size_t>(rounds));
      for (size_t r = 0; r < best.size(); ++r) {
        for (const Side& s : sides)
          if (!s.ours && s.form == form) best[r] = best[r] == 0 ? s.round_us[r] : std::min(best[r], s.round_us[r]);
      }
      return best;
    };
    const std::vector<double> peer_tasks = peer_rounds(Form::tasks), peer_indices = peer_rounds(Form::indices);
    const auto ratio = [&](const Side& s, const std::vector<double>& peer) {
      std::vector<double> ratios;
      for (size_t r = 0; r < peer.size(); ++r) ratios.push_back(s.round_us[r] / peer[r]);
      return bench::spread(ratios);
    };
    for (const Side& s : sides) {
      if (!s.ours) continue;
      if (s.form == Form::tasks) {
        const bench::Spread loop = ratio(s, peer_indices);
        std::printf("  %-16s / libgomp's better loop over indices, round by round %.2fx [%.2f .. %.2f] (no goal)\n",
                    s.name, loop.median, loop.min, loop.max);
      }
      const bench::Spread q = ratio(s, s.form == Form::tasks ? peer_tasks : peer_indices);
      const bool below = q.median > kGoal;
      std::printf("  %-16s / libgomp's better %s, round by round %.2fx [%.2f .. %.2f] (goal <= %.2f) %s\n", s.name,
                  s.form == Form::tasks ? "on the same tasks" : "loop over indices", q.median, q.min, q.max, kGoal,
                  stall ? "no verdict" : below ? "BELOW GOAL" : "ok");
      if (stall) continue;
      if (q.median > worst.ratio) {
        worst.ratio = q.median;
        worst.where = std::string(s.name) + " at " + std::to_string(per_worker) + "x width";
      }
    }
  }
  if (!stalled.empty()) std::printf("no verdict at %s width: the machine is too busy\n", stalled.c_str());
  if (worst.where.empty()) {
    std::printf("no width gave a verdict; goal <= %.2fx: UNKNOWN\n", kGoal);
    return 0;
  }
  std::printf("worst median ratio to libgomp's better round: %.2fx (%s); goal <= %.2fx: %s%s\n", worst.ratio,
              worst.where.c_str(), kGoal, worst.ratio > kGoal ? "BELOW GOAL" : "met",
              stalled.empty() ? "" : " at the widths measured");
  return 0;
}
