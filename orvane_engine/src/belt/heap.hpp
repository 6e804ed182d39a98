// Keeping the process's resident memory in check.
//
// The engine shares its process with the Erlang VM and holds large, changing
// amounts of heap: page copies, scan buffers, lent grid buffers and the belt.
// Two things bound it:
// - At library load the C library's allocator is tuned once: few arenas
//   (twice the worker pool's width), and mmap and trim thresholds of 32 MiB.
// - The `heap-governor` thread watches RSS four times a second against a
//   memory ceiling learnt from /proc and the cgroup, moves the belt's budget
//   within the elastic range the budget plan set (growing it while the belt is
//   full, evicting and memory is plentiful; shrinking it under pressure), and
//   gives freed heap back to the kernel with malloc_trim.
//
// The governor's decisions are pure functions of what it measured
// (belt_step_decide, trim_decide, governor_ceiling); governor_round sequences
// one round over a GovernorHost, which does every read and every change, so a
// test drives rounds with a fake clock and fake figures. The thread prints
// nothing and never builds the belt: until a page reader builds it, the
// governor only measures and trims.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/runtime/memory.hpp"

namespace orvane_engine::belt {

// ---- Malloc tuning -------------------------------------------------------

inline constexpr int kMallocThreshold = 32 << 20;

struct MallocTuning {
  int arena_max = 0;  // 2 * max(width, 1), at most 2,147,483,647
  int mmap_threshold = kMallocThreshold;
  int trim_threshold = kMallocThreshold;
};
MallocTuning malloc_tuning_for(uint64_t pool_width);

// Applies malloc_tuning_for(pool_width) with mallopt (M_ARENA_MAX, then
// M_MMAP_THRESHOLD, then M_TRIM_THRESHOLD; the results are ignored). Only the
// first call of the process acts. The load callback passes the worker pool's
// width.
void heap_tuning_init(uint64_t pool_width);

// ---- Published figures ---------------------------------------------------

// What the governor publishes (read by the belt witness report). Atomic
// stores and adds; readers take each figure on its own.
struct GovernorFigures {
  std::atomic<uint64_t> governor_running{0};
  std::atomic<uint64_t> heap_ceiling{0};
  std::atomic<uint64_t> heap_rss{0};
  std::atomic<uint64_t> heap_trims{0};
  std::atomic<uint64_t> heap_ceiling_trims{0};
  std::atomic<uint64_t> heap_released_bytes{0};
  std::atomic<uint64_t> heap_last_trim_ns{0};
  std::atomic<uint64_t> belt_grows{0};
  std::atomic<uint64_t> belt_shrinks{0};
};

// The process-wide figures.
GovernorFigures& heap_figures();

// ---- Reading the process and the machine ---------------------------------

// RSS from the text of /proc/self/statm: the second field (resident pages)
// times `page_size`; nullopt when it is missing or not a count.
std::optional<uint64_t> statm_rss(std::string_view statm, uint64_t page_size);

// /proc/self/statm under `root`, read now.
std::optional<uint64_t> process_rss(uint64_t page_size, std::string_view root = "");

// The governor's own ceiling facts, read every 10 s:
// MemTotal from the first "MemTotal:" line of a /proc/meminfo text (its
// second field times 1024).
std::optional<uint64_t> governor_memtotal(std::string_view meminfo);
// The v2 memory.max of the cgroup named by the "0::" line of
// /proc/self/cgroup, under `root`; nullopt for "max" or anything unreadable.
std::optional<uint64_t> governor_cgroup_limit(std::string_view root);

// The ceiling: the smaller of the known facts; `previous` when neither is.
uint64_t governor_ceiling(std::optional<uint64_t> memtotal, std::optional<uint64_t> cgroup_limit,
                          uint64_t previous);

// ---- The belt and the lent buffers as the governor sees them -------------

struct BeltFigures {
  bool built = false;  // the process-wide belt exists
  bool armed = false;
  bool process_wide = false;
  uint64_t stripe_budget = 0;    // current budget / 256
  uint64_t elastic_ceiling = 0;  // 0: never grow
  uint64_t evicted_pages = 0;    // the belt's eviction count so far
  uint64_t resident_bytes = 0;
  uint64_t budget() const { return stripe_budget * runtime::kBeltStripes; }
};

// Bytes of the grid lend buffer pool.
struct LentFigures {
  uint64_t in_use = 0;
  uint64_t idle = 0;
};

// What the governor sees of a belt (an unbuilt belt when `belt` is null).
BeltFigures belt_figures_of(const belt::Belt* belt);

// Sets the belt's stripe budget to new_budget / 256; when that is lower than
// before, evicts every stripe down to it at once. (Freeing idle lent buffers
// of the grid lend pool, which a shrink of the process belt also does, waits
// for that pool.)
void apply_belt_budget(belt::Belt& belt, uint64_t new_budget);

// ---- Decisions -----------------------------------------------------------

enum class BeltMove { kNone, kGrow, kShrink };
struct BeltDecision {
  BeltMove move = BeltMove::kNone;
  uint64_t new_budget = 0;  // bytes, already within [1 MiB, elastic ceiling]
};

// One elastic belt step. `mem` is a fresh /proc/meminfo; `evicted_before` the
// eviction count at the previous step. Pressure (RSS above 70 % of the
// ceiling, or MemAvailable under an eighth of MemTotal) shrinks the budget by
// max(1/8, what brings RSS to 60 % and MemAvailable back to a quarter), not
// below 512 MiB; otherwise a belt at least 90 % full that evicted since the
// last step grows by min(1/4, the room under 60 % of the ceiling and above a
// quarter of MemTotal available, the elastic ceiling), when that is at least
// 256 MiB. The caller has checked belt_step_eligible.
BeltDecision belt_step_decide(const BeltFigures& belt, const runtime::MemInfo& mem, uint64_t rss, uint64_t ceiling,
                              uint64_t evicted_before);

// A belt that is built, armed and elastic, under a known ceiling.
bool belt_step_eligible(const BeltFigures& belt, uint64_t ceiling);

enum class TrimKind { kNone, kPlain, kCeiling };

// Whether to trim (the caller has checked that a second has passed since the
// last trim): at 75 % of a known ceiling (a ceiling trim); else when RSS is
// above both max(budget / 4, 1 GiB) plus the lent bytes and
// max(budget / 8, 512 MiB) plus the RSS measured after the last trim.
TrimKind trim_decide(uint64_t rss, uint64_t ceiling, uint64_t belt_budget, const LentFigures& lent,
                     uint64_t rss_after_last_trim);

// ---- Rounds --------------------------------------------------------------

// Every read and change a round makes.
class GovernorHost {
 public:
  virtual ~GovernorHost() = default;
  virtual uint64_t now_ms() = 0;  // monotonic, since the governor started
  virtual std::optional<uint64_t> rss() = 0;
  virtual std::optional<uint64_t> memtotal_fact() = 0;
  virtual std::optional<uint64_t> cgroup_limit_fact() = 0;
  virtual runtime::MemInfo meminfo() = 0;
  virtual BeltFigures belt() = 0;
  virtual LentFigures lent() = 0;
  // Sets the belt's stripe budget to new_budget / 256; when that is lower
  // than before, evicts every stripe down to it and, for the process-wide
  // belt, frees idle lent buffers until the lent bytes are at most new_budget.
  virtual void set_belt_budget(uint64_t new_budget) = 0;
  // malloc_trim(0); answers its duration in nanoseconds.
  virtual uint64_t trim() = 0;
};

// The governor's private state between rounds (times in host milliseconds).
struct GovernorState {
  std::optional<uint64_t> facts_ms;      // when the ceiling facts were last read
  std::optional<uint64_t> last_trim_ms;  // none before the first trim
  uint64_t rss_after_last_trim = 0;
  uint64_t last_belt_ms = 0;
  uint64_t evicted_at_last_step = 0;
};

inline constexpr uint64_t kRoundMs = 250;
inline constexpr uint64_t kFactsEveryMs = 10000;
inline constexpr uint64_t kBeltStepEveryMs = 1000;
inline constexpr uint64_t kTrimEveryMs = 1000;

// One round after its sleep: the facts when due, RSS, the belt step when a
// second has passed, the trim decision and the trim.
void governor_round(GovernorState& state, GovernorHost& host, GovernorFigures& figures);

// ---- The thread ----------------------------------------------------------

enum class GovernorStart { kDisabled, kStarted, kSpawnFailed };

// Starts the detached `heap-governor` thread unless `enabled` is false;
// `create` is pthread_create (a test injects a refusal). A failed spawn
// leaves governor_running at 0 and reports nothing.
using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
GovernorStart governor_spawn(bool enabled, ThreadCreate create);

// The process's one start, forced by the load callback after the tuning:
// KORVEL_HEAP_GOVERNOR "false" or "0" keeps the thread from starting. Later
// calls answer the first call's outcome.
GovernorStart heap_governor_start();

// The thread body: rounds every 250 ms for the life of the process.
[[noreturn]] void heap_governor_main();

}  // namespace orvane_engine::belt
