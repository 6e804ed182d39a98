#include "orvane_engine/src/runtime/worker_pool.hpp"

#include "orvane_engine/src/runtime/pool_sizing.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>


namespace orvane_engine::runtime {
namespace {

using runtime::Checked;

// ---- A pool of the test's own -----------------------------------------------------------

// A barrier that gives up after a while, so a missing wake fails the test
// instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(size_t n) : n_(n) {}
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> l(m_);
    if (++arrived_ == n_) cv_.notify_all();
    return cv_.wait_for(l, std::chrono::seconds(20), [this] { return arrived_ >= n_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t n_, arrived_ = 0;
};

PoolHandle start_pool(uint64_t workers, uint64_t primaries, std::vector<uint64_t> service = {}) {
  PoolConfig c;
  c.workers = workers;
  c.primary_width = primaries;
  c.service = std::move(service);
  auto p = PoolHandle::start(std::move(c));
  if (!p.is_ok()) throw std::runtime_error(p.refusal());
  return p.value();
}

// One pool for the tests that only need some pool: workers never exit.
const PoolHandle& shared_pool() {
  static const PoolHandle pool = start_pool(4, 2);
  return pool;
}

// The CPUs this process may run on, in order.
std::vector<uint64_t> allowed_cpus() {
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) throw std::runtime_error("sched_getaffinity failed");
  std::vector<uint64_t> cpus;
  for (uint64_t c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  return cpus;
}

// A pool of `workers` primaries pinned one per allowed CPU (round the
// allowed CPUs again when there are fewer), and the CPUs they sit on.
std::pair<PoolHandle, std::vector<uint64_t>> start_pinned_pool(uint64_t workers) {
  const std::vector<uint64_t> allowed = allowed_cpus();
  PoolConfig c;
  c.workers = workers;
  c.primary_width = workers;
  for (uint64_t i = 0; i < workers; ++i) c.cpus.push_back(allowed[i % allowed.size()]);
  std::vector<uint64_t> cpus = c.cpus;
  auto p = PoolHandle::start(std::move(c));
  if (!p.is_ok()) throw std::runtime_error(p.refusal());
  return {p.value(), cpus};
}

// Pins the calling thread to one CPU.
bool pin_here(uint64_t cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

TEST(WorkerPool, ZeroAndOneTask) {
  const PoolHandle& pool = shared_pool();
  pool.run_scoped({});
  std::thread::id ran_on;
  Tasks one;
  one.emplace_back([&ran_on] { ran_on = std::this_thread::get_id(); });
  pool.run_scoped(std::move(one));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(on_pool_worker());
}

TEST(WorkerPool, EveryTaskRunsOnceUnderConcurrentCallers) {
  const PoolHandle& pool = shared_pool();
  static constexpr size_t kCallers = 4, kTasks = 500;
  std::vector<std::atomic<int>> hits(kCallers * kTasks);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 3; ++round) {
        Tasks tasks;
        for (size_t i = 0; i < kTasks; ++i) tasks.emplace_back([&hits, c, i] { hits[c * kTasks + i]++; });
        pool.run_scoped(std::move(tasks));
      }
    });
  }
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 3) << i;
  EXPECT_EQ(pool.extra_values()[2], 0u);  // nothing left in flight
}

TEST(WorkerPool, NestedRunStaysInlineOnItsWorker) {
  const PoolHandle& pool = shared_pool();
  static constexpr int kOuter = 6, kInner = 5;
  struct Seen {
    std::thread::id outer;
    bool on_worker = false;
    std::atomic<int> next{0};
    std::array<std::thread::id, kInner> thread{};
    std::array<int, kInner> order{};  // the index run k-th
  };
  std::vector<Seen> seen(kOuter);
  // Two outer tasks run at once, so one at least is a worker's (the caller
  // claims outer tasks too).
  Rendezvous two(2);
  Tasks outer;
  for (int o = 0; o < kOuter; ++o) {
    outer.emplace_back([&pool, &seen, &two, o] {
      two.arrive_and_wait();
      Seen& s = seen[o];
      s.outer = std::this_thread::get_id();
      s.on_worker = on_pool_worker();
      Tasks inner;
      for (int i = 0; i < kInner; ++i) {
        inner.emplace_back([&s, i] {
          s.order[s.next++] = i;
          s.thread[i] = std::this_thread::get_id();
        });
      }
      pool.run_scoped(std::move(inner));
    });
  }
  pool.run_scoped(std::move(outer));
  int on_workers = 0;
  for (int o = 0; o < kOuter; ++o) {
    ASSERT_EQ(seen[o].next.load(), kInner);
    // The caller's tasks nest through the pool like any other caller's.
    if (!seen[o].on_worker) continue;
    ++on_workers;
    for (int i = 0; i < kInner; ++i) {
      EXPECT_EQ(seen[o].thread[i], seen[o].outer);
      EXPECT_EQ(seen[o].order[i], i);
    }
  }
  EXPECT_GE(on_workers, 1);
}

TEST(WorkerPool, WorkersAreNamed) {
  const PoolHandle& pool = start_pool(2, 2);
  std::vector<std::string> names(2);
  Rendezvous both(2);
  Tasks tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.emplace_back([&names, &both, i] {
      both.arrive_and_wait();  // the caller's task and a worker's run at once
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      names[i] = on_pool_worker() ? buf : "caller";
    });
  }
  pool.run_scoped(std::move(tasks));
  EXPECT_EQ(names[0], "vuzariv-pool");
  EXPECT_EQ(names[1], "caller");  // the caller ran the last task itself
}

TEST(WorkerPool, FailingTaskLetsTheOthersRunAndTheNextRunStillPools) {
  const PoolHandle pool = start_pool(4, 4);
  constexpr int kTasks = 8;
  std::vector<std::atomic<int>> ran(kTasks);
  Tasks tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&ran, i] {
      if (i == 2) throw std::runtime_error("task two failed");
      ran[i]++;
    });
  }
  try {
    pool.run_scoped_or_inline(std::move(tasks), 0, 0);
    FAIL() << "the failure was not raised on the caller";
  } catch (const TaskPanicked& e) {
    EXPECT_STREQ(e.what(), kTaskPanickedText);
  }
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(ran[i].load(), i == 2 ? 0 : 1) << i;
  auto v = pool.extra_values();
  EXPECT_EQ(v[2], 0u) << "the failed run is still counted in flight";
  EXPECT_EQ(v[1], 1u);

  // The next mode-0 run goes to the pool, not inline.
  std::atomic<int> more{0};
  Tasks next;
  for (int i = 0; i < 4; ++i) next.emplace_back([&more] { more++; });
  pool.run_scoped_or_inline(std::move(next), 0, 0);
  EXPECT_EQ(more.load(), 4);
  v = pool.extra_values();
  EXPECT_EQ(v[0], 0u);  // inline_runs
  EXPECT_EQ(v[1], 2u);  // pooled_runs
  EXPECT_EQ(v[4], 12u);  // pooled_tasks
}

TEST(WorkerPool, RunScopedOrInlineChoosesByModeAndLoad) {
  const PoolHandle pool = start_pool(3, 3);
  auto batch = [](std::vector<std::thread::id>& where, int n) {
    where.assign(n, {});
    Tasks t;
    for (int i = 0; i < n; ++i) t.emplace_back([&where, i] { where[i] = std::this_thread::get_id(); });
    return t;
  };
  auto all_here = [](const std::vector<std::thread::id>& where) {
    for (auto id : where)
      if (id != std::this_thread::get_id()) return false;
    return true;
  };
  std::vector<std::thread::id> where;

  pool.run_scoped_or_inline(batch(where, 4), 1, 1);  // mode 1, hint below 2: inline
  EXPECT_TRUE(all_here(where));
  EXPECT_EQ(pool.extra_values()[0], 1u);

  pool.run_scoped_or_inline(batch(where, 1), 0, 0);  // a single task is neither
  EXPECT_EQ(pool.extra_values()[0], 1u);
  EXPECT_EQ(pool.extra_values()[1], 0u);

  // Mode 0 while another run is in flight: inline.
  std::mutex m;
  std::condition_variable cv;
  bool release = false, started = false;
  std::thread busy([&] {
    Tasks hold;
    for (int i = 0; i < 2; ++i) {
      hold.emplace_back([&] {
        std::unique_lock<std::mutex> l(m);
        started = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      });
    }
    pool.run_scoped(std::move(hold));
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return started; });
  }
  pool.run_scoped_or_inline(batch(where, 4), 0, 0);
  EXPECT_TRUE(all_here(where));
  EXPECT_EQ(pool.extra_values()[0], 2u);
  EXPECT_GE(pool.extra_values()[3], 2u);  // the peak saw both runs
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  busy.join();

  pool.run_scoped_or_inline(batch(where, 4), 1, 2);  // mode 1, hint 2: pooled
  EXPECT_EQ(pool.extra_values()[1], 1u);
  EXPECT_EQ(pool.extra_values()[4], 4u);
  EXPECT_EQ(pool.extra_values()[2], 0u);
}

TEST(WorkerPool, WideBatchReachesTheIdleWorkers) {
  // One primary and three idle workers: only a batch wider than the sleeping
  // primaries wakes the idle tier, and all four tasks must run at once.
  const PoolHandle pool = start_pool(4, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the workers go to sleep
  Rendezvous all(5);
  std::atomic<int> met{0};
  Tasks tasks;
  for (int i = 0; i < 5; ++i) tasks.emplace_back([&] { met += all.arrive_and_wait() ? 1 : 0; });
  pool.run_scoped(std::move(tasks));
  EXPECT_EQ(met.load(), 5);
}

// The scheduler state letter of one of this process's threads ('R', 'S', ...).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t paren = line.rfind(')');  // the name may hold spaces or parentheses
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

TEST(WorkerPool, AnIdlePoolSleeps) {
  // Workers poll a little for the next batch before they sleep: a pool left
  // idle must still end up asleep, primaries and idle workers alike, and wake
  // for the next batch.
  const PoolHandle pool = start_pool(4, 2);
  for (int round = 0; round < 2; ++round) {
    // Batches until every worker has taken part in one. The idle workers run
    // SCHED_IDLE, so on a loaded machine they may wait long for a CPU; a
    // batch that needed them all at once could time out.
    std::mutex m;
    std::set<pid_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> l(m);
        if (seen.size() == 4) break;
      }
      Tasks tasks;
      for (int i = 0; i < 8; ++i) {
        tasks.emplace_back([&] {
          if (on_pool_worker()) {
            std::lock_guard<std::mutex> l(m);
            seen.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
      }
      pool.run_scoped(std::move(tasks));
    }
    const std::vector<pid_t> tids(seen.begin(), seen.end());
    ASSERT_EQ(tids.size(), 4u) << "every worker takes part in some batch, round " << round;
    std::string states;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      states.clear();
      for (pid_t tid : tids) states += thread_state(tid);
    } while (states != "SSSS" && std::chrono::steady_clock::now() < give_up);
    EXPECT_EQ(states, "SSSS") << "round " << round;
  }
}

TEST(WorkerPool, BatchesMeetWorkersPollingSleepingAndBetween) {
  // Small batches from several callers, spaced so that they find the workers
  // busy, polling, about to sleep or asleep: every task runs exactly once and
  // no run waits forever (a lost hand-off or wake would hang; the watchdog
  // turns that into a failure).
  const PoolHandle pool = start_pool(4, 3);
  std::atomic<bool> finished{false};
  std::thread watchdog([&finished] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished.load()) {
      std::fprintf(stderr, "a run never finished\n");
      std::abort();
    }
  });
  static constexpr int kCallers = 3, kRounds = 150;
  const int gaps_us[] = {0, 5, 30, 45, 55, 70, 120, 2000};
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        const int n = 2 + (round + c) % 5;
        std::vector<std::atomic<int>> hits(n);
        Tasks tasks;
        for (int i = 0; i < n; ++i) tasks.emplace_back([&hits, i] { hits[i]++; });
        pool.run_scoped(std::move(tasks));
        for (int i = 0; i < n; ++i) wrong += hits[i].load() == 1 ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::microseconds(gaps_us[(round * 7 + c) % std::size(gaps_us)]));
      }
    });
  }
  for (auto& t : callers) t.join();
  finished = true;
  watchdog.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pool.extra_values()[2], 0u);
}

TEST(WorkerPool, SpacedBatchesFromACallerBesideAWorker) {
  // The caller shares its CPU with a worker, which may be polling, asleep
  // alone (then it is not woken) or asleep with others when a batch comes:
  // every task runs exactly once and no run waits forever.
  auto [pool, cpus] = start_pinned_pool(3);
  std::atomic<int> wrong{0};
  std::thread caller([&, cpus = cpus] {
    if (!pin_here(cpus[0])) {
      wrong = -1;
      return;
    }
    const int gaps_us[] = {0, 5, 45, 70, 300};
    for (int round = 0; round < 100; ++round) {
      const int n = 2 + round % 7;
      std::vector<std::atomic<int>> hits(n);
      Tasks tasks;
      for (int i = 0; i < n; ++i) tasks.emplace_back([&hits, i] { hits[i]++; });
      pool.run_scoped(std::move(tasks));
      for (int i = 0; i < n; ++i) wrong += hits[i].load() == 1 ? 0 : 1;
      std::this_thread::sleep_for(std::chrono::microseconds(gaps_us[round % std::size(gaps_us)]));
    }
  });
  caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkerPool, NarrowBatchStaysOnThePrimaries) {
  // Worker 0 is the primary; 1 to 3 are pinned beside it and run SCHED_IDLE.
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  uint64_t cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  PoolConfig c;
  c.workers = 4;
  c.primary_width = 1;
  c.cpus = {cpu, cpu, cpu, cpu};
  const auto started = PoolHandle::start(std::move(c));
  ASSERT_TRUE(started.is_ok());
  const PoolHandle& pool = started.value();
  int on_idle = 0;
  for (int round = 0; round < 50; ++round) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pool.sleeping_primaries() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // Two tasks: the caller keeps one, the other is queued while the primary
    // sleeps, so no idle worker is woken for it.
    int policy = -1;
    Tasks tasks;
    tasks.emplace_back([&policy] { policy = sched_getscheduler(0); });
    tasks.emplace_back([] {});
    pool.run_scoped(std::move(tasks));
    on_idle += policy == SCHED_IDLE ? 1 : 0;
  }
  EXPECT_EQ(on_idle, 0);
}

TEST(WorkerPool, CallerOnAServiceCpuOnlyWaits) {
  std::vector<uint64_t> every_cpu;
  for (uint64_t c = 0; c < CPU_SETSIZE; ++c) every_cpu.push_back(c);
  const PoolHandle pool = start_pool(3, 3, every_cpu);
  for (const auto& [n, caller_runs] : {std::pair<int, bool>{3, false}, {4, true}}) {
    std::vector<std::thread::id> where(n);
    Tasks tasks;
    for (int i = 0; i < n; ++i) tasks.emplace_back([&where, i] { where[i] = std::this_thread::get_id(); });
    pool.run_scoped(std::move(tasks));
    int here = 0;
    for (auto id : where) here += id == std::this_thread::get_id() ? 1 : 0;
    EXPECT_EQ(here, caller_runs ? 1 : 0) << n;
    if (caller_runs) {
      EXPECT_EQ(where.back(), std::this_thread::get_id());
    }
  }
}

int spawned = 0;
int spawn_twice_then_refuse(void* (*body)(void*), void* arg) {
  if (++spawned > 2) return EAGAIN;
  return spawn_detached(body, arg);
}

TEST(WorkerPool, SpawnFailureRefusesTheStart) {
  spawned = 0;
  PoolConfig c;
  c.workers = 4;
  c.primary_width = 4;
  c.spawn = spawn_twice_then_refuse;
  const auto p = PoolHandle::start(std::move(c));
  ASSERT_FALSE(p.is_ok());
  EXPECT_EQ(p.refusal(), "spawn vuzariv-pool worker: " + std::string(std::strerror(EAGAIN)) + " (os error 11)");
}

// ---- Batch shapes ------------------------------------------------------------------------

// One batch of a given shape: `tasks` tasks, each running `inner` tasks of a
// nested run when inner > 1, task `failing` (if any) throwing instead;
// boxed tasks through run_scoped, or unboxed indices through run_indexed.
struct Shape {
  const char* name;
  uint64_t tasks;
  uint64_t inner;
  int64_t failing;
  bool indexed = false;
};

// Runs the shape once on `pool` and answers what went wrong, or "".
std::string run_shape(const PoolHandle& pool, const Shape& s) {
  const uint64_t inner = std::max<uint64_t>(1, s.inner);
  std::vector<std::atomic<int>> hits(s.tasks * inner);
  std::vector<uint64_t> plain(s.tasks, 0);  // written by its own task only, read after the run
  auto body = [&](uint64_t i) {
    if (static_cast<int64_t>(i) == s.failing) throw std::runtime_error("shape task failed");
    plain[i] = i + 1;
    if (inner == 1) {
      hits[i]++;
      return;
    }
    Tasks nested;
    for (uint64_t k = 0; k < inner; ++k) nested.emplace_back([&hits, i, k, inner] { hits[i * inner + k]++; });
    pool.run_scoped(std::move(nested));
  };
  bool raised = false;
  try {
    if (s.indexed) {
      using Body = decltype(body);
      pool.run_indexed(&body, s.tasks, [](void* ctx, uint64_t i) { (*static_cast<Body*>(ctx))(i); });
    } else {
      Tasks tasks;
      for (uint64_t i = 0; i < s.tasks; ++i) tasks.emplace_back([&body, i] { body(i); });
      pool.run_scoped(std::move(tasks));
    }
  } catch (const TaskPanicked&) {
    raised = true;
  }
  if (raised != (s.failing >= 0)) return raised ? "raised without a failing task" : "the failure was not raised";
  for (uint64_t i = 0; i < s.tasks; ++i) {
    const bool failed = static_cast<int64_t>(i) == s.failing;
    if (plain[i] != (failed ? 0 : i + 1)) return "task " + std::to_string(i) + " left a wrong slot";
    for (uint64_t k = 0; k < inner; ++k) {
      const int h = hits[i * inner + k].load();
      if (h != (failed ? 0 : 1)) return "task " + std::to_string(i) + "." + std::to_string(k) + " ran " + std::to_string(h);
    }
  }
  return "";
}

std::vector<Shape> shapes_for(uint64_t width) {
  return {
      {"one task", 1, 0, -1},
      {"two tasks", 2, 0, -1},
      {"width", width, 0, -1},
      {"width + 1", width + 1, 0, -1},
      {"4x width", 4 * width, 0, -1},
      {"16x width", 16 * width, 0, -1},
      {"nested: width of 4x width", width, 4 * width, -1},
      {"nested: 4x width of width", 4 * width, width, -1},
      {"failing first of 16x width", 16 * width, 0, 0},
      {"failing middle of 4x width", 4 * width, 0, static_cast<int64_t>(2 * width)},
      {"failing last (the caller's) of width", width, 0, static_cast<int64_t>(width - 1)},
      {"failing in nested 4x width", 4 * width, width, 1},
      {"indexed: two", 2, 0, -1, true},
      {"indexed: width", width, 0, -1, true},
      {"indexed: 16x width", 16 * width, 0, -1, true},
      {"indexed: nested 4x width of width", 4 * width, width, -1, true},
      {"indexed: failing middle of 4x width", 4 * width, 0, static_cast<int64_t>(width), true},
  };
}

TEST(WorkerPool, EveryBatchShapeRunsEachTaskOnceAlsoUnderConcurrentCallers) {
  // A pool with an idle tier and one without; batches from one caller and
  // from several at once, so that batches queue behind each other.
  for (const auto& [workers, primaries] : {std::pair<uint64_t, uint64_t>{4, 2}, {4, 4}}) {
    const PoolHandle pool = start_pool(workers, primaries);
    const auto shapes = shapes_for(workers);
    for (int callers : {1, 3}) {
      std::vector<std::string> wrong(callers);
      std::vector<std::thread> threads;
      for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
          for (int round = 0; round < 20 && wrong[c].empty(); ++round) {
            for (size_t k = 0; k < shapes.size() && wrong[c].empty(); ++k) {
              const Shape& s = shapes[(k + c + round) % shapes.size()];
              if (std::string why = run_shape(pool, s); !why.empty()) wrong[c] = std::string(s.name) + ": " + why;
            }
          }
        });
      }
      for (auto& t : threads) t.join();
      for (int c = 0; c < callers; ++c) {
        EXPECT_EQ(wrong[c], "") << workers << " workers, " << primaries << " primaries, caller " << c << " of "
                                << callers;
      }
      EXPECT_EQ(pool.extra_values()[2], 0u);
    }
  }
}

TEST(WorkerPool, EveryBatchShapeRunsEachTaskOnceWithTheCallerBesideAWorker) {
  // Callers pinned to the CPUs of workers, which then leave their claims to
  // the caller: the batches are cut without that worker, and it is not woken
  // for them, yet every task runs exactly once also when it does come.
  auto [pool, cpus] = start_pinned_pool(4);
  const auto shapes = shapes_for(4);
  for (int callers : {1, 3}) {
    std::vector<std::string> wrong(callers);
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        if (!pin_here(cpus[static_cast<size_t>(c) % cpus.size()])) {
          wrong[c] = "cannot pin the caller";
          return;
        }
        for (int round = 0; round < 20 && wrong[c].empty(); ++round) {
          for (size_t k = 0; k < shapes.size() && wrong[c].empty(); ++k) {
            const Shape& s = shapes[(k + c + round) % shapes.size()];
            if (std::string why = run_shape(pool, s); !why.empty()) wrong[c] = std::string(s.name) + ": " + why;
          }
          // Now and then long enough for the workers to go to sleep.
          if (round % 4 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int c = 0; c < callers; ++c) EXPECT_EQ(wrong[c], "") << "caller " << c << " of " << callers;
  }
}

TEST(WorkerPool, TheRangeOfAWorkerBusyElsewhereIsTakenOver) {
  // One worker is held by a task of another run; a wide batch then cut for
  // every worker must still finish, its claimers taking over the range of the
  // one that never comes.
  for (const bool indexed : {false, true}) {
    const PoolHandle pool = start_pool(4, 4);
    std::atomic<bool> held{false}, release{false}, gave_up{false};
    std::thread other([&] {
      Tasks two;
      two.emplace_back([&] {
        held = true;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!release.load()) {
          if (std::chrono::steady_clock::now() > give_up) {
            gave_up = true;
            return;
          }
          std::this_thread::yield();
        }
      });
      two.emplace_back([&] {
        while (!held.load()) std::this_thread::yield();
      });
      pool.run_scoped(std::move(two));
    });
    while (!held.load()) std::this_thread::yield();
    const Shape wide{"16x width", 64, 0, -1, indexed};
    for (int round = 0; round < 20; ++round) EXPECT_EQ(run_shape(pool, wide), "") << "round " << round;
    EXPECT_FALSE(gave_up.load()) << "the batch waited for the busy worker";
    release = true;
    other.join();
  }
}

TEST(WorkerPool, ALongTaskDoesNotHoldBackTheRestOfItsBatch) {
  // Task 0 waits until every other queued task has run: they must be taken
  // by the other workers while its worker is busy, not kept for it.
  const PoolHandle pool = start_pool(4, 4);
  constexpr int kTasks = 64;
  std::atomic<int> others{0};
  std::atomic<bool> waited_out{false};
  Tasks tasks;
  tasks.emplace_back([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (others.load() < kTasks - 2) {
      if (std::chrono::steady_clock::now() > give_up) {
        waited_out = true;
        return;
      }
      std::this_thread::yield();
    }
  });
  for (int i = 1; i < kTasks - 1; ++i) tasks.emplace_back([&others] { others++; });
  tasks.emplace_back([] {});  // the caller's own
  pool.run_scoped(std::move(tasks));
  EXPECT_FALSE(waited_out.load());
  EXPECT_EQ(others.load(), kTasks - 2);
}

TEST(WorkerPool, ABatchWiderThanThePoolReachesEveryWorker) {
  // Of 4x width tasks, the first each thread runs meets the first of every
  // other (the caller's own among them) and holds its thread until all have
  // come: only when every worker took part in the batch do they all meet.
  // Rounds on one pool, since an idle worker left asleep shows only when it
  // woke before the primaries did.
  for (const auto& [workers, primaries] : {std::pair<uint64_t, uint64_t>{4, 2}, {4, 4}}) {
    const PoolHandle pool = start_pool(workers, primaries);
    for (int round = 0; round < 8; ++round) {
      const size_t n = 4 * workers;
      Rendezvous all(workers + 1);
      std::mutex m;
      std::set<std::thread::id> seen;
      std::atomic<int> met{0}, rest{0};
      Tasks tasks;
      for (size_t i = 0; i < n; ++i) {
        tasks.emplace_back([&] {
          bool first = false;
          {
            std::lock_guard<std::mutex> l(m);
            first = seen.insert(std::this_thread::get_id()).second;
          }
          if (first) {
            met += all.arrive_and_wait() ? 1 : 0;
          } else {
            rest++;
          }
        });
      }
      pool.run_scoped(std::move(tasks));
      EXPECT_EQ(met.load(), static_cast<int>(workers + 1)) << primaries << " primaries, round " << round;
      EXPECT_EQ(rest.load(), static_cast<int>(n - workers - 1));
    }
  }
}

TEST(WorkerPoolDeathTest, AWorkerFindingTheQueueLockPoisonedEndsTheProcess) {
  // Returning quietly would leave every later caller waiting for workers
  // that are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const PoolHandle pool = start_pool(2, 1);
        Tasks t;
        for (int i = 0; i < 4; ++i) t.emplace_back([] {});
        pool.run_scoped(std::move(t));
        pool.poison_queue_lock();
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "worker_pool: a vuzariv-pool worker cannot go on: the task queue lock is poisoned; aborting");
}

// ---- The process pool -------------------------------------------------------------------

TEST(ProcessPool, RunsOnTheEngineCpus) {
  worker_pool_start();
  const PoolSize& size = pool_size_once();
  const uint64_t engine_cpus = runtime::engine_cpu_list().size();
  EXPECT_EQ(size.width, size.quota_limited ? std::max<uint64_t>(1, std::min(size.quota, engine_cpus)) : engine_cpus);
  // Enough tasks that each worker takes some; every task sees its thread
  // pinned to a single engine CPU or is the caller's.
  const size_t n = 8 * size.width;
  std::vector<int> cpu_of(n, -1);
  std::vector<char> pinned(n, 0);
  Tasks tasks;
  for (size_t i = 0; i < n; ++i) {
    tasks.emplace_back([&, i] {
      if (!on_pool_worker()) return;
      cpu_set_t set;
      sched_getaffinity(0, sizeof set, &set);
      pinned[i] = CPU_COUNT(&set) == 1;
      cpu_of[i] = sched_getcpu();
    });
  }
  run_scoped(std::move(tasks));
  const auto& cpus = runtime::engine_cpu_list();
  for (size_t i = 0; i < n; ++i) {
    if (cpu_of[i] < 0) continue;
    EXPECT_TRUE(pinned[i]);
    EXPECT_NE(std::find(cpus.begin(), cpus.end(), static_cast<uint64_t>(cpu_of[i])), cpus.end());
  }
}


}  // namespace
}  // namespace orvane_engine::runtime
