/*
 * Decides whether and how finely row work is split, and runs the resulting jobs on the engine's
 * worker pool. Work size is compared with a threshold measured once from the installed Fan, and
 * the band split turns rows and width into job ranges. A batch then moves its jobs into locked
 * slots, the pool calls the trampoline per index, and a caught exception travels back through the
 * run context to the calling thread. The Fan pointer, the pool pair and the threshold are
 * process-wide and set once, so a Fan and a pool must be in place before the first measurement.
 */
#include "moe_compute/src/kernels/fan.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <time.h>

namespace moe_compute::kernels {

namespace fan {

const char* const kNoFanText = "moe_compute::fan: no Fan installed (the host must call moe_compute::fan::install at start)";

namespace {
std::once_flag install_once;
std::atomic<Fan*> cell{nullptr};
thread_local uint8_t t_wide_hint = 1;
}  // namespace

void install(Fan& f) {
  // Only the address is kept, so the Fan must outlive every later use. The release store pairs
  // with the acquire load in installed(), which lets other threads see a fully built object.
  std::call_once(install_once, [&f] { cell.store(&f, std::memory_order_release); });
}

bool is_installed() { return cell.load(std::memory_order_acquire) != nullptr; }

Fan& installed() {
  Fan* f = cell.load(std::memory_order_acquire);
  if (f == nullptr) panic(kNoFanText);
  return *f;
}

uint8_t wide_hint() { return t_wide_hint; }
void set_wide_hint(uint8_t hint) { t_wide_hint = hint; }

// ---- fan_grain ----------------------------------------------------------------

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void fan_trivial_batch(Fan& f, uint64_t n) {
  std::vector<Job> jobs;
  jobs.reserve(n);
  for (uint64_t i = 0; i < n; ++i) jobs.emplace_back([] {});
  f.run(std::move(jobs));
}

namespace {

constexpr int kTimed = 15;
constexpr int kWarm = 3;
constexpr size_t kRefLen = 65536;

// The eighth smallest of fifteen timings of `body`, after three untimed runs.
template <class Body>
uint64_t median_ns(const Clock& clock, const Body& body) {
  for (int i = 0; i < kWarm; ++i) body();
  std::array<uint64_t, kTimed> times{};
  for (auto& t : times) {
    const int64_t start = clock();
    body();
    const int64_t stop = clock();
    // A clock that stands still or steps back counts as 0; the unsigned cast would otherwise turn
    // a negative difference into a huge time.
    t = stop > start ? static_cast<uint64_t>(stop - start) : 0;
  }
  std::sort(times.begin(), times.end());
  return times[7];
}

// RMS-like work over the reference data: single precision, sums in index
// order from zero.
float reference_pass(const std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  // The small addend keeps the divisor above zero even when all the data is zero.
  const float scale = 1.0f / std::sqrt(s / 65536.0f + 0.000001f);
  float r = 0.0f;
  for (float x : v) r += x * scale;
  return r;
}

// Where the passes' results go, so that no pass can be left out.
std::atomic<float> g_reference_sink{0.0f};

}  // namespace

// Work whose estimated time is twice the dispatch cost sets the threshold. With 20,000 ns dispatch
// and a 32,768 ns pass, one element costs 0.5 ns and the grain is 2 * 20,000 / 0.5 = 80,000. The
// 0.001 floor prevents a division by zero when the pass measured 0.
uint64_t fan_grain_from(uint64_t dispatch_ns, uint64_t pass_ns) {
  const double per_element = std::max(static_cast<double>(pass_ns) * std::ldexp(1.0, -16), 0.001);
  const double g = 2.0 * static_cast<double>(dispatch_ns) / per_element;
  uint64_t grain = 0;
  if (!(g > 0.0)) {
    grain = 0;
  } else if (g >= 18446744073709551616.0) {
    grain = UINT64_MAX;
  } else {
    grain = static_cast<uint64_t>(g);
  }
  return std::clamp(grain, kGrainMin, kGrainMax);
}

uint64_t fan_grain_calibrate(Fan& f, uint8_t hint, const Clock& clock) {
  const uint64_t w = f.width(hint);
  // Uses four jobs per unit of width, like band_split: width 8 gives 32 jobs and width 0 gives 1.
  const uint64_t n = std::min<uint64_t>(std::max<uint64_t>(w > UINT64_MAX / 4 ? UINT64_MAX : 4 * w, 1), 1'048'576);
  const uint64_t dispatch = median_ns(clock, [&] { fan_trivial_batch(f, n); });

  std::vector<float> v(kRefLen);
  for (size_t i = 0; i < kRefLen; ++i) v[i] = static_cast<float>(i % 997) * 0.001f;
  volatile float sum = 0.0f;
  const uint64_t pass = median_ns(clock, [&] { sum = sum + reference_pass(v); });
  g_reference_sink.store(sum, std::memory_order_relaxed);
  return fan_grain_from(dispatch, pass);
}

namespace {
std::once_flag grain_once;
std::atomic<uint64_t> grain_value{0};
}  // namespace

void fan_grain_once() {
  // Concurrent first callers wait here until the value is stored, so fan_grain does not return the
  // initial 0.
  std::call_once(grain_once, [] {
    grain_value.store(fan_grain_calibrate(installed(), wide_hint(), monotonic_ns), std::memory_order_release);
  });
}

uint64_t fan_grain() {
  fan_grain_once();
  return grain_value.load(std::memory_order_acquire);
}

uint64_t fan_work(uint64_t rows, uint64_t width) {
  const uint64_t w = std::max<uint64_t>(width, 1);
  uint64_t work = 0;
  if (__builtin_mul_overflow(rows, w, &work)) return UINT64_MAX;
  return work;
}

bool fan_worth_it(uint64_t rows, uint64_t width) { return fan_work(rows, width) > fan_grain(); }

// ---- Band split ---------------------------------------------------------------

BandSplit band_split(uint64_t rows, uint64_t width) {
  if (rows == 0) return {};
  uint64_t t = width > UINT64_MAX / 4 ? UINT64_MAX : 4 * width;
  if (t == 0) t = 1;
  t = std::min(t, rows);
  // Both divisions round up without the overflow that adding the divisor first could cause. For 10
  // rows at width 1, t is 4, the band size is 3 and there are 4 bands of 3, 3, 3 and 1 rows.
  const uint64_t b = std::max<uint64_t>(1, rows / t + (rows % t != 0));
  return BandSplit{b, rows / b + (rows % b != 0)};
}

}  // namespace fan

// ---- The engine pool ------------------------------------------------------------

namespace {

std::once_flag pool_once;
std::atomic<EnginePoolRun> pool_run{nullptr};
std::atomic<EnginePoolQuery> pool_query{nullptr};

// A 32-bit futex lock: 0 free, 1 held, 2 held with waiters. Held only to move
// a job or a panic payload, never while a job runs.
class FutexLock {
 public:
  void lock() noexcept {
    uint32_t c = 0;
    if (word_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    // Exchanging in 2 either takes a lock that was just freed or marks it as contended. A lock
    // taken this way stays at 2, which may cause one needless wake but loses no waiter.
    if (c != 2) c = word_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      // The kernel sleeps only while the word is still 2, so an unlock between the exchange and
      // this call is not missed.
      futex(FUTEX_WAIT_PRIVATE, 2);
      c = word_.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() noexcept {
    if (word_.exchange(0, std::memory_order_release) == 2) futex(FUTEX_WAKE_PRIVATE, 1);
  }

 private:
  void futex(int op, uint32_t val) noexcept {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), op, val, nullptr, nullptr, 0);
  }
  std::atomic<uint32_t> word_{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == 4);

struct JobSlot {
  FutexLock lock;
  fan::Job job;
};

struct RunContext {
  JobSlot* slots = nullptr;
  uint64_t n = 0;
  FutexLock panic_lock;
  std::exception_ptr panic;
};

// Called by the engine's workers once per index. Nothing leaves it by
// unwinding: the engine's run is C and would take an unwound job for a
// finished one.
extern "C" void pool_job_trampoline(void* context, uint64_t i) noexcept {
  auto* ctx = static_cast<RunContext*>(context);
  if (i >= ctx->n) return;
  JobSlot& slot = ctx->slots[i];
  slot.lock.lock();
  fan::Job job = std::move(slot.job);
  // A moved-from std::function has an unspecified value; clearing it makes a repeated call for
  // this index return without running anything.
  slot.job = nullptr;
  slot.lock.unlock();
  if (!job) return;
  std::exception_ptr caught;
  try {
    job();
  } catch (...) {
    caught = std::current_exception();
  }
  // Freed after it ran, also when it panicked; a destructor that throws is a
  // panic of the job like any other.
  try {
    fan::Job done = std::move(job);
  } catch (...) {
    if (!caught) caught = std::current_exception();
  }
  if (!caught) return;
  ctx->panic_lock.lock();
  if (!ctx->panic) ctx->panic = std::move(caught);
  ctx->panic_lock.unlock();
}

EnginePool pool_or_panic() {
  EnginePool p = engine_pool();
  if (p.run == nullptr || p.query == nullptr) panic(kEnginePoolNotInstalledText);
  return p;
}

}  // namespace

bool engine_pool_set(EnginePool pool) {
  bool stored = false;
  std::call_once(pool_once, [&] {
    // The order matters: query is stored before run, and engine_pool loads run first. A reader
    // that sees run therefore sees query too, and a half-stored pair reads as not installed.
    pool_query.store(pool.query, std::memory_order_release);
    pool_run.store(pool.run, std::memory_order_release);
    stored = true;
  });
  return stored;
}

EnginePool engine_pool() {
  EnginePool p;
  p.run = pool_run.load(std::memory_order_acquire);
  p.query = pool_query.load(std::memory_order_acquire);
  return p;
}

const char* const kEnginePoolNotInstalledText =
    "engine_pool_not_installed: Models' boot installs the engine's ONE pool (install_engine_pool/3 from "
    "ZidezevUdor.ZivudadOvezuv.pool_entry/0); there is no second pool";

void EnginePoolFan::run(std::vector<fan::Job> jobs) { run_on(engine_pool(), std::move(jobs)); }

void EnginePoolFan::run_on(const EnginePool& pool, std::vector<fan::Job> jobs) {
  if (pool.run == nullptr || pool.query == nullptr) {
    jobs.clear();
    panic(kEnginePoolNotInstalledText);
  }
  RunContext ctx;
  ctx.n = jobs.size();
  // The slots hold atomics and cannot be moved, hence a fixed array instead of a growing vector.
  std::unique_ptr<JobSlot[]> slots(new JobSlot[ctx.n]);
  for (uint64_t i = 0; i < ctx.n; ++i) slots[i].job = std::move(jobs[i]);
  std::vector<fan::Job>().swap(jobs);
  ctx.slots = slots.get();
  // The context and slots belong to this call, so the pool must not return before its last
  // trampoline call has. That also allows the panic to be read below without its lock.
  pool.run(&ctx, ctx.n, &pool_job_trampoline);
  slots.reset();
  if (ctx.panic) std::rethrow_exception(ctx.panic);
}

uint64_t EnginePoolFan::workers() { return pool_or_panic().query(0); }

// The numbering is reversed between the two sides: a nonzero hint asks for query 0, and hint 0
// asks for query 1.
uint64_t EnginePoolFan::width(uint8_t wide_hint) { return pool_or_panic().query(wide_hint != 0 ? 0 : 1); }

EnginePoolFan& EnginePoolFan::instance() {
  static EnginePoolFan the_fan;
  return the_fan;
}

void install_engine_pool_fan() {
  // The check is only a shortcut; if two threads both pass it, the once flag in install settles
  // which store happens.
  if (!fan::is_installed()) fan::install(EnginePoolFan::instance());
}

}  // namespace moe_compute::kernels
