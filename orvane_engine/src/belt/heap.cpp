/*
 * Compares the process's resident memory with a ceiling and responds with two levers, the belt's
 * budget and malloc_trim. governor_round drives the flow: it takes readings from a GovernorHost,
 * hands them to decision functions that touch nothing, applies the answer through the same host
 * and publishes the outcome in GovernorFigures. The order in a round matters: the ceiling is
 * refreshed before RSS is judged, and the belt moves before the trim decision, so a shrink and its
 * trim can share one round. GovernorState carries the timestamps and baselines from one round to
 * the next. ProcessHost supplies the real readings, and heap_governor_main repeats rounds on its
 * own thread.
 */
#include "orvane_engine/src/belt/heap.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "base/src/count_parse.hpp"
#include "base/src/file_read.hpp"
#include "orvane_engine/src/runtime/settings.hpp"

namespace orvane_engine::belt {

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kGrowStepMin = 256 * runtime::kMiB;

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
// The 128-bit product cannot wrap, so an oversized count clamps to the largest value instead of
// turning into a small, plausible one.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  u128 p = static_cast<u128>(a) * b;
  return p > kU64Max ? kU64Max : static_cast<uint64_t>(p);
}
// ceiling * num / den with the product in 128 bits (den > num, so it fits).
uint64_t share(uint64_t ceiling, uint64_t num, uint64_t den) {
  // Multiplying first keeps the precision: ceiling 10 at 700/1000 gives 7000 / 1000 = 7, where
  // dividing first would give 0.
  return static_cast<uint64_t>(static_cast<u128>(ceiling) * num / den);
}

// The `index`-th white-space-separated field of `text`, if there is one.
std::optional<std::string_view> field(std::string_view text, size_t index) {
  for (size_t i = 0;; ++i) {
    while (!text.empty() && base::is_ascii_space(text.front())) text.remove_prefix(1);
    // Space is dropped before this test, so trailing blanks do not count as an empty last field:
    // index 1 of "12 " is nullopt.
    if (text.empty()) return std::nullopt;
    size_t end = 0;
    while (end < text.size() && !base::is_ascii_space(text[end])) ++end;
    if (i == index) return text.substr(0, end);
    text.remove_prefix(end);
  }
}

// The first line of `text` that is at least `min_len` bytes long and begins
// with `prefix`.
std::optional<std::string_view> first_line(std::string_view text, std::string_view prefix, size_t min_len) {
  while (true) {
    size_t nl = text.find('\n');
    // On a last line without a newline nl is npos and substr takes the rest, so that line is still
    // tested before the search gives up.
    std::string_view line = text.substr(0, nl);
    if (line.size() >= min_len && line.starts_with(prefix)) return line;
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

uint64_t page_size() {
  long ps = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 on failure; the fallback keeps the RSS product from becoming nonsense.
  return ps < 1 ? 4096 : static_cast<uint64_t>(ps);
}

// Trims, then measures again to learn what the trim achieved. If the second reading fails,
// rss_before stands in and the released bytes grow by 0; the same happens through sat_sub when
// other threads pushed RSS up meanwhile. The RSS stored in the state is the baseline trim_decide
// measures regrowth from, and `now` is the round's time from before the trim, so the trim's own
// duration counts towards the next interval.
void do_trim(GovernorState& state, GovernorHost& host, GovernorFigures& figures, uint64_t now, uint64_t rss_before,
             bool ceiling_trim) {
  figures.heap_last_trim_ns.store(host.trim());
  const uint64_t rss_after = host.rss().value_or(rss_before);
  figures.heap_rss.store(rss_after);
  figures.heap_released_bytes.fetch_add(sat_sub(rss_before, rss_after));
  figures.heap_trims.fetch_add(1);
  if (ceiling_trim) figures.heap_ceiling_trims.fetch_add(1);
  state.rss_after_last_trim = rss_after;
  state.last_trim_ms = now;
}

// The real process: /proc, the clock, malloc_trim and the process-wide belt.
class ProcessHost final : public GovernorHost {
 public:
  ProcessHost() : start_(std::chrono::steady_clock::now()), page_size_(page_size()) {}

  uint64_t now_ms() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  }
  std::optional<uint64_t> rss() override { return process_rss(page_size_); }
  std::optional<uint64_t> memtotal_fact() override {
    base::Result<std::string> f = base::read_file("/proc/meminfo");
    return f.ok() ? governor_memtotal(f.value()) : std::nullopt;
  }
  std::optional<uint64_t> cgroup_limit_fact() override { return governor_cgroup_limit(""); }
  runtime::MemInfo meminfo() override { return runtime::meminfo_read(); }
  // Never builds the belt: until a page reader has, the governor only
  // measures and trims.
  BeltFigures belt() override { return belt_figures_of(belt::belt_if_built()); }
  // The grid lend buffer pool is not part of the engine yet: no lent bytes.
  LentFigures lent() override { return LentFigures{}; }
  void set_belt_budget(uint64_t new_budget) override {
    if (belt::Belt* b = belt::belt_if_built()) apply_belt_budget(*b, new_budget);
  }
  uint64_t trim() override {
    auto t0 = std::chrono::steady_clock::now();
    ::malloc_trim(0);
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }

 private:
  std::chrono::steady_clock::time_point start_;
  uint64_t page_size_;
};

// Gives the loop the signature pthread_create wants; no return value is needed because
// heap_governor_main never returns.
void* governor_entry(void*) { heap_governor_main(); }

}  // namespace

MallocTuning malloc_tuning_for(uint64_t pool_width) {
  constexpr uint64_t kIntMax = std::numeric_limits<int>::max();
  MallocTuning t;
  // Width 8 gives 16 arenas and width 0 counts as 1, giving 2. The clamp to the int range comes
  // before the cast, so a huge width cannot turn negative.
  t.arena_max = static_cast<int>(std::min(sat_mul(2, std::max<uint64_t>(pool_width, 1)), kIntMax));
  return t;
}

void heap_tuning_init(uint64_t pool_width) {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, and a later call with another width
  // changes nothing.
  std::call_once(once, [pool_width] {
    const MallocTuning t = malloc_tuning_for(pool_width);
    ::mallopt(M_ARENA_MAX, t.arena_max);
    ::mallopt(M_MMAP_THRESHOLD, t.mmap_threshold);
    ::mallopt(M_TRIM_THRESHOLD, t.trim_threshold);
  });
}

GovernorFigures& heap_figures() {
  // Built on first use, so the figures can be read, all zero, even when the governor thread was
  // never started.
  static GovernorFigures figures;
  return figures;
}

std::optional<uint64_t> statm_rss(std::string_view statm, uint64_t page) {
  // Fields count from 0: "5000 1200 300" with 4096-byte pages gives 1200 * 4096 = 4,915,200 bytes.
  std::optional<std::string_view> resident = field(statm, 1);
  if (!resident) return std::nullopt;
  std::optional<uint64_t> pages = base::parse_count(*resident);
  if (!pages) return std::nullopt;
  return sat_mul(*pages, page);
}

std::optional<uint64_t> process_rss(uint64_t page, std::string_view root) {
  base::Result<std::string> f = base::read_file_under(root, "/proc/self/statm");
  return f.ok() ? statm_rss(f.value(), page) : std::nullopt;
}

std::optional<uint64_t> governor_memtotal(std::string_view meminfo) {
  std::optional<std::string_view> line = first_line(meminfo, "MemTotal:", 9);
  if (!line) return std::nullopt;
  // Field 0 is the label itself. "MemTotal: 16384 kB" yields 16384, which becomes 16,777,216
  // bytes.
  std::optional<std::string_view> kb = field(*line, 1);
  if (!kb) return std::nullopt;
  std::optional<uint64_t> v = base::parse_count(*kb);
  if (!v) return std::nullopt;
  return sat_mul(*v, 1024);
}

std::optional<uint64_t> governor_cgroup_limit(std::string_view root) {
  base::Result<std::string> self = base::read_file_under(root, "/proc/self/cgroup");
  if (!self.ok()) return std::nullopt;
  std::optional<std::string_view> line = first_line(self.value(), "0::", 3);
  if (!line) return std::nullopt;
  // The minimum length of 3 makes this substr valid: "0::/app" leaves "/app".
  std::string_view path = base::trim_ascii_space(line->substr(3));
  // The root cgroup adds no path component, so the name below does not get a doubled slash.
  if (path == "/") path = {};
  base::Result<std::string> max = base::read_file_under(root, "/sys/fs/cgroup" + std::string(path) + "/memory.max");
  if (!max.ok()) return std::nullopt;
  return base::parse_count(base::trim_ascii_space(max.value()));
}

uint64_t governor_ceiling(std::optional<uint64_t> memtotal, std::optional<uint64_t> cgroup_limit, uint64_t previous) {
  if (memtotal && cgroup_limit) return std::min(*memtotal, *cgroup_limit);
  if (memtotal) return *memtotal;
  if (cgroup_limit) return *cgroup_limit;
  // With both facts missing the last known ceiling stays in force. Before any fact was read that
  // is 0, which turns off belt steps and ceiling trims.
  return previous;
}

BeltFigures belt_figures_of(const belt::Belt* belt) {
  BeltFigures f;
  // The defaults describe an unbuilt belt, which belt_step_eligible rejects.
  if (belt == nullptr) return f;
  f.built = true;
  f.armed = belt->armed();
  f.process_wide = belt->installed();
  f.stripe_budget = belt->stripe_budget();
  f.elastic_ceiling = belt->elastic_ceiling();
  f.evicted_pages = belt->counters().pages_evicted->load(std::memory_order_relaxed);
  f.resident_bytes = belt->counters().resident_bytes->load(std::memory_order_relaxed);
  return f;
}

void apply_belt_budget(belt::Belt& belt, uint64_t new_budget) {
  const uint64_t stripe = new_budget / runtime::kBeltStripes;
  // The exchange returns the budget that was really in force, so only a true decrease pays for
  // evictions; a raise needs no further work.
  const uint64_t old = belt.exchange_stripe_budget(stripe);
  if (stripe < old) belt.shrink_stripes(stripe);
}

bool belt_step_eligible(const BeltFigures& belt, uint64_t ceiling) {
  // An elastic ceiling of 0 rules out shrinking here as well as growing. Without that test the
  // final clamp in belt_step_decide would cut such a belt down to kBeltArmBytes.
  return belt.built && belt.armed && belt.elastic_ceiling != 0 && ceiling != 0;
}

BeltDecision belt_step_decide(const BeltFigures& belt, const runtime::MemInfo& mem, uint64_t rss, uint64_t ceiling,
                              uint64_t evicted_before) {
  const uint64_t budget = belt.budget();
  const bool facts = mem.memtotal && mem.memavailable;
  const uint64_t t = mem.memtotal.value_or(0);
  const uint64_t a = mem.memavailable.value_or(0);
  // When either memory fact is missing `low` stays false, and pressure rests on RSS alone.
  const bool low = facts && a < t / 8;
  const bool pressure = rss > share(ceiling, 700, 1000) || low;

  BeltDecision d;
  uint64_t proposed = 0;
  if (pressure) {
    // Pressure starts at 70 % but the step aims for 60 %, so a shrink tries to get well clear of
    // the trigger. With a 10 GiB ceiling, RSS 8 GiB and a 4 GiB budget, need is 8 - 6 = 2 GiB,
    // which beats budget / 8, and 2 GiB is proposed.
    uint64_t need = sat_sub(rss, share(ceiling, 600, 1000));
    if (low) need = std::max(need, sat_sub(t / 4, a));
    const uint64_t step = std::max(budget / 8, need);
    proposed = std::max(sat_sub(budget, step), runtime::kBeltFloorBytes);
    // A budget already at or under the floor would otherwise be raised to it while memory is
    // short.
    if (proposed >= budget) return d;
    d.move = BeltMove::kShrink;
  } else {
    // Also keeps the subtraction elastic_ceiling - budget below from wrapping.
    if (belt.elastic_ceiling <= budget) return d;
    // No evictions since the last step means the belt is not short of space, so a larger budget
    // would gain nothing.
    if (belt.evicted_pages <= evicted_before) return d;
    if (sat_mul(belt.resident_bytes, 10) < sat_mul(budget, 9)) return d;
    // Between 60 % and 70 % of the ceiling room is 0 and there is no RSS pressure, so RSS alone
    // moves the budget neither way and it does not swing back and forth.
    uint64_t room = sat_sub(share(ceiling, 600, 1000), rss);
    if (facts) room = std::min(room, sat_sub(a, t / 4));
    // With a 4 GiB budget, 1.6 GiB of room and an elastic ceiling of 6 GiB, the step is min(1,
    // 1.6, 2) = 1 GiB.
    const uint64_t step = std::min({budget / 4, room, belt.elastic_ceiling - budget});
    if (step < kGrowStepMin) return d;
    proposed = budget + step;
    d.move = BeltMove::kGrow;
  }
  // The ceiling also binds a shrink whose floor lies above it; kBeltArmBytes is applied last and
  // wins over both.
  d.new_budget = std::max(std::min(proposed, belt.elastic_ceiling), runtime::kBeltArmBytes);
  return d;
}

TrimKind trim_decide(uint64_t rss, uint64_t ceiling, uint64_t belt_budget, const LentFigures& lent,
                     uint64_t rss_after_last_trim) {
  // An unknown ceiling must be excluded first, since any RSS would satisfy a comparison with 0.
  if (ceiling != 0 && static_cast<u128>(sat_mul(rss, 1000)) >= static_cast<u128>(ceiling) * 750) {
    return TrimKind::kCeiling;
  }
  const uint64_t above_belt =
      sat_add(sat_add(std::max(belt_budget / 4, runtime::kGiB), lent.in_use), lent.idle);
  // Demands regrowth since the last trim, so a trim that freed little is not repeated every
  // second. With an 8 GiB budget and 6 GiB left after the last trim, a plain trim waits until RSS
  // passes 7 GiB.
  const uint64_t above_last = sat_add(std::max(belt_budget / 8, runtime::kBeltFloorBytes), rss_after_last_trim);
  return rss > above_belt && rss > above_last ? TrimKind::kPlain : TrimKind::kNone;
}

void governor_round(GovernorState& state, GovernorHost& host, GovernorFigures& figures) {
  // Ceiling facts on the first round, then every 10 s.
  const uint64_t facts_now = host.now_ms();
  if (!state.facts_ms || facts_now - *state.facts_ms >= kFactsEveryMs) {
    const std::optional<uint64_t> memtotal = host.memtotal_fact();
    const std::optional<uint64_t> cgroup = host.cgroup_limit_fact();
    figures.heap_ceiling.store(governor_ceiling(memtotal, cgroup, figures.heap_ceiling.load()));
    // Stamped even when both reads failed, so the next attempt also waits the full interval.
    state.facts_ms = facts_now;
  }

  const std::optional<uint64_t> rss = host.rss();
  // Ends the round with last_belt_ms untouched, so a belt step that was due is still due next
  // round.
  if (!rss) return;
  figures.heap_rss.store(*rss);

  const uint64_t now = host.now_ms();
  // Before the first trim the interval counts as endless, so that trim need not wait.
  const uint64_t since_trim = state.last_trim_ms ? now - *state.last_trim_ms : kU64Max;
  const uint64_t ceiling = figures.heap_ceiling.load();

  if (now - state.last_belt_ms >= kBeltStepEveryMs) {
    state.last_belt_ms = now;
    const BeltFigures belt = host.belt();
    BeltDecision d;
    if (belt_step_eligible(belt, ceiling)) {
      d = belt_step_decide(belt, host.meminfo(), *rss, ceiling, state.evicted_at_last_step);
    }
    // Updated at each step, also when the belt was not eligible or did not move, so the next step
    // sees only evictions that came after this one.
    state.evicted_at_last_step = belt.evicted_pages;
    if (d.move != BeltMove::kNone) {
      host.set_belt_budget(d.new_budget);
      (d.move == BeltMove::kGrow ? figures.belt_grows : figures.belt_shrinks).fetch_add(1);
    }
    // Memory just given back by the belt is best returned at once.
    if (d.move == BeltMove::kShrink && since_trim >= kTrimEveryMs) {
      // Uses the RSS from before the shrink, so the released bytes include what the evictions gave
      // back. Returning keeps it to one trim a round.
      do_trim(state, host, figures, now, *rss, false);
      return;
    }
  }

  if (since_trim < kTrimEveryMs) return;
  // Read again because the step above may have changed the budget. An unbuilt belt counts as 0,
  // which leaves trim_decide its fixed minimums.
  const BeltFigures belt = host.belt();
  const uint64_t budget = belt.built ? belt.budget() : 0;
  const TrimKind kind = trim_decide(*rss, ceiling, budget, host.lent(), state.rss_after_last_trim);
  if (kind != TrimKind::kNone) do_trim(state, host, figures, now, *rss, kind == TrimKind::kCeiling);
}

GovernorStart governor_spawn(bool enabled, ThreadCreate create) {
  if (!enabled) return GovernorStart::kDisabled;
  pthread_t thread;
  // pthread_create returns an error number, so any non-zero value is a refusal; `thread` then
  // holds no usable id and must not be detached.
  if (create(&thread, nullptr, &governor_entry, nullptr) != 0) {
    heap_figures().governor_running.store(0);
    return GovernorStart::kSpawnFailed;
  }
  ::pthread_detach(thread);
  return GovernorStart::kStarted;
}

GovernorStart heap_governor_start() {
  static const GovernorStart outcome = governor_spawn(runtime::heap_governor_enabled(), &::pthread_create);
  return outcome;
}

void heap_governor_main() {
  ::pthread_setname_np(::pthread_self(), "heap-governor");
  GovernorFigures& figures = heap_figures();
  figures.governor_running.store(1);
  // Host and state belong to this thread alone and need no lock; the host's clock starts here.
  ProcessHost host;
  GovernorState state;
  while (true) {
    // sleep_for resumes an interrupted sleep for the time that is left.
    std::this_thread::sleep_for(std::chrono::milliseconds(kRoundMs));
    governor_round(state, host, figures);
  }
}

}  // namespace orvane_engine::belt
