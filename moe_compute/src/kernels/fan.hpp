// The Fan: the one fan-out executor of the model library, its set-once
// installation, the per-thread width hint, the fan-out threshold `fan_grain`
// and the band split through which nearly every kernel reaches it.
//
// The kernels room under it (GEMM and GEMV, weight readers, norms, attention,
// rope, MLA, the delta rule, n-grams) computes rows and answers results; the
// Gemma steps, the forward pass and the NIF entries call it, and it reads
// nothing above the spec records it is handed.
//
// The library starts no thread of its own. Kernels hand the installed Fan a
// batch of jobs and block until all of them have run. The only Fan of this
// system is EnginePoolFan, which runs the jobs on the engine library's worker
// pool once the host has handed that pool over (engine_pool_set); until then
// every use of it panics with the not-installed text, so a computing NIF
// raises nif_panicked.
//
// Results never depend on the split: a band map answers its rows in row order
// whatever order the bands ran in, and each row is computed by one call of
// the row function.
//
// Thread-safety: the installed-Fan cell, the engine pool cell and fan_grain
// are written once under one-time initialisers and read without a lock
// afterwards. The width hint is per thread. Band jobs share the row function
// (so it must be safe to call concurrently) and write only their own slot.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/panic.hpp"
#include "base/src/result.hpp"

namespace moe_compute::kernels {

// A violated invariant or a call that must abort; the NIF layer raises it as
// nif_panicked.
using PanicError = base::Panic;
using base::panic;

namespace fan {

// A boxed, run-once job with no arguments and no result.
using Job = std::function<void()>;

class Fan {
 public:
  // Runs every job and returns only when all have run; re-raises on the
  // calling thread the first panic a job raised.
  virtual void run(std::vector<Job> jobs) = 0;
  // Worker threads behind the Fan.
  virtual uint64_t workers() = 0;
  // Parts a caller should split its work into: 1 = wide, 0 = decode-size.
  virtual uint64_t width(uint8_t wide_hint) = 0;

 protected:
  ~Fan() = default;
};

// Stores `f` when no Fan is installed yet; a later install does nothing.
void install(Fan& f);
bool is_installed();
// The installed Fan; panics when there is none.
Fan& installed();

extern const char* const kNoFanText;

// ---- Width hint ---------------------------------------------------------------

// The calling thread's hint: 1 (wide) until a forward step sets it.
uint8_t wide_hint();
void set_wide_hint(uint8_t hint);

// Sets the hint for a scope and restores the saved one when the scope ends,
// also by a panic.
class WideHintScope {
 public:
  explicit WideHintScope(uint8_t hint) : saved_(wide_hint()) { set_wide_hint(hint); }
  ~WideHintScope() { set_wide_hint(saved_); }
  WideHintScope(const WideHintScope&) = delete;
  WideHintScope& operator=(const WideHintScope&) = delete;

 private:
  uint8_t saved_;
};

// ---- fan_grain ----------------------------------------------------------------

inline constexpr uint64_t kGrainMin = 4096;
inline constexpr uint64_t kGrainMax = 4194304;

// A monotonic clock in nanoseconds; tests inject their own.
using Clock = std::function<int64_t()>;
int64_t monotonic_ns();

// Runs n jobs that do nothing through `f`.
void fan_trivial_batch(Fan& f, uint64_t n);

// The threshold from the median dispatch time of one full trivial batch and
// the median time of one 65,536-element reference pass (nanoseconds), clamped
// to [kGrainMin, kGrainMax].
uint64_t fan_grain_from(uint64_t dispatch_ns, uint64_t pass_ns);

// One whole calibration against `f` with the given hint and clock: three
// untimed and fifteen timed trivial batches, then three untimed and fifteen
// timed reference passes.
uint64_t fan_grain_calibrate(Fan& f, uint8_t hint, const Clock& clock);

// Calibrates once per process, on the calling thread, with the installed Fan
// and that thread's hint; a calibration that panicked (no Fan yet) is tried
// again by the next caller.
void fan_grain_once();
// fan_grain, calibrating first when needed.
uint64_t fan_grain();

// rows x max(width, 1) in 64 bits, an overflow counting as the largest value.
uint64_t fan_work(uint64_t rows, uint64_t width);
// Whether that work is above fan_grain, so that fanning out pays.
bool fan_worth_it(uint64_t rows, uint64_t width);

// ---- Band split ---------------------------------------------------------------

// rows in `bands` contiguous bands of `band_rows` rows, the last holding the
// remainder: at most four bands per unit of width.
struct BandSplit {
  uint64_t band_rows = 0;
  uint64_t bands = 0;
};
BandSplit band_split(uint64_t rows, uint64_t width);

// One result per row, in row order: f(row) for every row below `rows`, the
// rows split into bands that run as one batch on `fan`.
template <class T, class F>
std::vector<T> band_map(Fan& fan, uint64_t rows, const F& f) {
  std::vector<T> out;
  if (rows == 0) return out;
  const BandSplit split = band_split(rows, fan.width(wide_hint()));
  std::vector<std::vector<T>> slots(split.bands);
  std::vector<Job> jobs;
  jobs.reserve(split.bands);
  for (uint64_t i = 0; i < split.bands; ++i) {
    const uint64_t first = i * split.band_rows;
    const uint64_t end = std::min(first + split.band_rows, rows);
    std::vector<T>* slot = &slots[i];
    jobs.emplace_back([&f, slot, first, end] {
      slot->reserve(end - first);
      for (uint64_t r = first; r < end; ++r) slot->push_back(f(r));
    });
  }
  fan.run(std::move(jobs));
  out.reserve(rows);
  for (auto& s : slots) {
    for (auto& v : s) out.push_back(std::move(v));
  }
  return out;
}

template <class T, class F>
std::vector<T> band_map(uint64_t rows, const F& f) {
  return band_map<T>(installed(), rows, f);
}

using F32Row = std::vector<float>;
using F32Rows = std::vector<F32Row>;

// The members of the band map family, by what the row function answers.
// One output row per row.
template <class F>
F32Rows fan_gemm_dispatch(uint64_t rows, const F& f) {
  return band_map<F32Row>(rows, f);
}
// A list of rows, or a failure text, per row.
template <class F>
std::vector<base::Result<F32Rows>> fan_grid_bands(uint64_t rows, const F& f) {
  return band_map<base::Result<F32Rows>>(rows, f);
}
// A list of rows per row.
template <class F>
std::vector<F32Rows> fan_segment_bands(uint64_t rows, const F& f) {
  return band_map<F32Rows>(rows, f);
}
// The caller's own per-row value.
template <class T, class F>
std::vector<T> fan_row_bands(uint64_t rows, const F& f) {
  return band_map<T>(rows, f);
}

// The in-place variant: f(index, item) once for every item, the items split
// like the rows of a band map. No items: returns without asking the Fan.
template <class Item, class F>
void band_dispatch(Fan& fan, std::vector<Item>& items, const F& f) {
  const uint64_t rows = items.size();
  if (rows == 0) return;
  const BandSplit split = band_split(rows, fan.width(wide_hint()));
  std::vector<Job> jobs;
  jobs.reserve(split.bands);
  Item* base = items.data();
  for (uint64_t i = 0; i < split.bands; ++i) {
    const uint64_t first = i * split.band_rows;
    const uint64_t end = std::min(first + split.band_rows, rows);
    jobs.emplace_back([&f, base, first, end] {
      for (uint64_t r = first; r < end; ++r) f(r, base[r]);
    });
  }
  fan.run(std::move(jobs));
}

template <class Item, class F>
void band_dispatch(std::vector<Item>& items, const F& f) {
  if (items.empty()) return;
  band_dispatch(installed(), items, f);
}

}  // namespace fan

// ---- The engine pool ------------------------------------------------------------

// The engine library's pool C entry, ABI 1: run calls trampoline(ctx, i) once
// for every i below n, several at a time on the pool's workers, and returns
// when all have returned (from a pool worker it runs them inline, so batches
// nest); query(0) answers the full width, query(1) the decode width.
using EnginePoolRun = void (*)(void* ctx, uint64_t n, void (*trampoline)(void* ctx, uint64_t index));
using EnginePoolQuery = uint64_t (*)(uint32_t kind);

struct EnginePool {
  EnginePoolRun run = nullptr;
  EnginePoolQuery query = nullptr;
};

// Stores the pair when the cell is empty (of concurrent callers exactly one
// stores); answers whether this call stored it. The cell is never replaced.
bool engine_pool_set(EnginePool pool);
// The stored pair, or null fields while the cell is empty.
EnginePool engine_pool();

// The Fan over the engine library's worker pool. While no pool has been
// handed over, each operation panics with kEnginePoolNotInstalledText (run
// drops its jobs unrun first). A job's panic is caught on the worker and
// raised again on the calling thread after the whole batch; the first one
// caught wins. Nothing unwinds into the engine's C code.
class EnginePoolFan final : public fan::Fan {
 public:
  void run(std::vector<fan::Job> jobs) override;
  uint64_t workers() override;
  uint64_t width(uint8_t wide_hint) override;

  // What run does, over the given pool in place of the installed one.
  static void run_on(const EnginePool& pool, std::vector<fan::Job> jobs);

  // The one process-wide instance.
  static EnginePoolFan& instance();
};

extern const char* const kEnginePoolNotInstalledText;

// Installs EnginePoolFan as the Fan unless a Fan is installed already; the
// computing NIF bodies call it first.
void install_engine_pool_fan();

}  // namespace moe_compute::kernels
