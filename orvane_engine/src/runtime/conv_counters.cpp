/*
 * Carries the engine's counters from single bumps to one flat report. A bump made while its thread
 * has an attempt open waits in that thread's ledger, and commit adds it to the shared counter
 * while close drops it. A report walks kRegistry in order, calls the taking function of each block
 * and appends the values, after checking that the declared starts and widths tile the wire
 * exactly. Pool and belt values come through two installed source pointers and read as zeros until
 * those are set. Counter traffic is relaxed throughout; only the source pointers use release and
 * acquire, because a reader follows them into another object.
 */
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "base/src/panic.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

namespace orvane_engine::runtime {

namespace {


// ---------------------------------------------------------------------------
// The attempt ledger

struct LedgerFlags {
  bool busy = false;  // inside a ledger operation on this thread
  bool gone = false;  // the thread's ledger has been freed at thread exit
};
// Kept apart from Ledger because it has no destructor to run: it stays readable during thread exit
// after the ledger itself is destroyed, which the check in ledger() depends on.
thread_local LedgerFlags t_flags;

struct Ledger {
  // Bumps in call order, one entry per bump, so the same counter may appear several times. The
  // pointers are followed at commit, so a counter must outlive the attempt that bumped it.
  std::vector<std::pair<Counter*, uint64_t>> entries;
  ~Ledger() {
    // Thread exit with an attempt still open discards its held bumps. Clearing the flag sends
    // later bumps from other thread-exit destructors straight to their counters; otherwise
    // counter_bump would come back to the freed ledger and panic.
    detail::t_attempt_open = false;
    t_flags.gone = true;
  }
};

// The thread's ledger, made on its first use.
Ledger& ledger() {
  if (t_flags.gone) base::panic("attempt ledger: used after this thread's ledger was freed at thread exit");
  thread_local Ledger l;
  return l;
}

// Marks a ledger operation in progress, so that a bump from inside one on the
// same thread is caught instead of corrupting the list.
class BusyGuard {
 public:
  BusyGuard() {
    if (t_flags.busy) base::panic("attempt ledger: re-entered from inside a ledger operation on this thread");
    t_flags.busy = true;
  }
  ~BusyGuard() { t_flags.busy = false; }
  // A copy would clear the busy flag at its own destruction, while the first guard's operation was
  // still running.
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
};

// ---------------------------------------------------------------------------
// Derived sources

std::atomic<const PoolCounterSource*> g_pool_source{nullptr};
std::atomic<const BeltCounterSource*> g_belt_source{nullptr};

// ---------------------------------------------------------------------------
// Taking blocks

template <auto& Block>
std::vector<uint64_t> take_block() {
  // Block is a template argument, so each instantiation is a plain function without parameters and
  // fits the bare function pointer in CounterSection.
  return Block.values();
}

template <size_t Width>
std::vector<uint64_t> take_zeros() {
  return std::vector<uint64_t>(Width, 0);
}

template <class Slot>
constexpr size_t at(Slot s) {
  return static_cast<size_t>(s);
}

std::vector<uint64_t> take_snapshot() {
  using runtime::Snapshot;
  auto v = take_block<runtime::snapshot>();
  // Overwrites the copy only, so these positions report 0 even if something bumped the stored
  // counters.
  v[at(Snapshot::kZero2)] = v[at(Snapshot::kZero3)] = v[at(Snapshot::kZero12)] = 0;
  return v;
}

std::vector<uint64_t> take_vec_run() {
  auto v = take_block<runtime::vec_run_extra>();
  v[at(runtime::VecRunExtra::kZero5)] = 0;
  return v;
}

std::vector<uint64_t> take_pool() {
  // The acquire pairs with the release store in set_pool_counter_source, so the fields of the
  // source are visible before stats is called through it.
  const PoolCounterSource* src = g_pool_source.load(std::memory_order_acquire);
  if (src == nullptr) return take_zeros<5>();
  const auto s = src->stats();
  return {s.begin(), s.end()};
}

// Returns null both when no source is installed and when the belt does not exist yet, so that
// callers report zeros and a report does not build the belt through them.
const BeltCounterSource* built_belt() {
  const BeltCounterSource* src = g_belt_source.load(std::memory_order_acquire);
  return src != nullptr && src->built() ? src : nullptr;
}

std::vector<uint64_t> take_prefetch_lane() {
  using runtime::PrefetchLaneExtra;
  auto v = take_block<runtime::prefetch_lane_extra>();
  // The three references point into v, so v must not be resized while they are in use. Zeroing
  // them first hides whatever the block's own slots 2 to 4 hold when there is no belt.
  uint64_t& sum = v[at(PrefetchLaneExtra::kBeltStripeFigureSum)];
  uint64_t& used = v[at(PrefetchLaneExtra::kBeltLaneUsed)];
  uint64_t& wasted = v[at(PrefetchLaneExtra::kBeltLaneWasted)];
  sum = used = wasted = 0;
  if (const auto* belt = built_belt()) {
    sum = belt->stripe_figure_sum();
    const auto lane = belt->lane_figures();
    used = lane[0];
    wasted = lane[1];
  }
  return v;
}

std::vector<uint64_t> take_graph_prefetch() {
  if (const auto* belt = built_belt()) {
    const auto g = belt->graph_figures();
    return {g.begin(), g.end()};
  }
  return take_zeros<2>();
}

// Goes by the installed source alone and skips built_belt(), because rate_figures builds the belt
// itself. In the report that triggers the build, the lane and graph blocks come earlier in the
// registry and may therefore still read 0.
std::vector<uint64_t> take_cascade_rate() {
  const BeltCounterSource* src = g_belt_source.load(std::memory_order_acquire);
  if (src == nullptr) return take_zeros<20>();
  const auto r = src->rate_figures();
  return {r.begin(), r.end()};
}


// Each start equals the previous start plus its width: write_extra begins at 22 + 8 = 30, and the
// last block ends at 250 + 3 = 253, which is WIRE_LEN. Widening or inserting a block therefore
// moves the start of every block after it, and WIRE_LEN with them.
const CounterSection kRegistry[] = {
    {"snapshot", take_snapshot, 0, 22},
    {"sat_extra", take_block<sat_extra>, 22, 8},
    {"write_extra", take_block<write_extra>, 30, 8},
    {"janitor_extra", take_block<janitor_extra>, 38, 1},
    {"op_extra", take_block<op_extra>, 39, 20},
    {"page_extra", take_block<page_extra>, 59, 2},
    {"predict_extra", take_block<predict_extra>, 61, 1},
    {"spill_extra", take_block<spill_extra>, 62, 4},
    {"janitor_locate_extra", take_block<janitor_locate_extra>, 66, 1},
    {"integrity_extra", take_block<integrity_extra>, 67, 4},
    {"open_extra", take_block<open_extra>, 71, 9},
    {"predict_state_extra", take_block<predict_state_extra>, 80, 4},
    {"live_fold_extra", take_block<live_fold_extra>, 84, 13},
    {"pool_extra", take_pool, 97, 5},
    {"walk_extra", take_block<walk_extra>, 102, 9},
    {"wring_life_extra", take_block<wring_life_extra>, 111, 7},
    {"wring_idle_extra", take_block<wring_idle_extra>, 118, 3},
    {"count_overlay_extra", take_block<count_overlay_extra>, 121, 6},
    {"scratch_extra", take_block<scratch_extra>, 127, 1},
    {"prefetch_lane_extra", take_prefetch_lane, 128, 5},
    {"col_census_extra", take_block<col_census_extra>, 133, 2},
    {"vec_run_extra", take_vec_run, 135, 6},
    {"image_heal_extra", take_block<image_heal_extra>, 141, 4},
    {"object_extra", take_block<object_extra>, 145, 7},
    {"graph_prefetch_extra", take_graph_prefetch, 152, 2},
    {"idle_fold_extra", take_zeros<3>, 154, 3},
    {"aia_extra", take_block<aia_extra>, 157, 11},
    {"walk_sched_extra", take_block<walk_sched_extra>, 168, 8},
    {"legacy_image_extra", take_block<legacy_image_extra>, 176, 7},
    {"resident_get_extra", take_block<resident_get_extra>, 183, 3},
    {"g5_lend_extra", take_block<g5_lend_extra>, 186, 10},
    {"cascade_rate_extra", take_cascade_rate, 196, 20},
    {"cascade_motor_extra", take_block<cascade_motor_extra>, 216, 17},
    {"belt_bound_extra", take_block<belt_bound_extra>, 233, 2},
    {"edge_index_extra", take_block<edge_index_extra>, 235, 4},
    {"runway_extra", take_block<runway_extra>, 239, 11},
    {"edge_backfill_extra", take_block<edge_backfill_extra>, 250, 3},
};

std::string registry_fault_text(const std::string& detail) { return "conveyor wire registry fault: " + detail; }

}  // namespace

[[noreturn]] void counter_index_panic(size_t index, size_t width) {
  base::panic("counter index " + std::to_string(index) + " is past its block of " + std::to_string(width));
}

// ---------------------------------------------------------------------------
// Updates

void gauge_sub(Counter& c, uint64_t delta) {
  uint64_t cur = c.load(std::memory_order_relaxed);
  // Subtracts at most what is there: with 5 stored and a delta of 8 it writes 0 instead of
  // wrapping round. A failed exchange reloads cur, so the clamp is computed afresh on each try.
  while (!c.compare_exchange_weak(cur, cur - std::min(cur, delta), std::memory_order_relaxed)) {
  }
}

void counter_max(Counter& c, uint64_t value) {
  uint64_t cur = c.load(std::memory_order_relaxed);
  // Stops without writing once the stored value is at least as large, including when another
  // thread raised it between tries.
  while (cur < value && !c.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

// ---------------------------------------------------------------------------
// The attempt ledger

void detail::counter_ledger_hold(Counter& c, uint64_t delta) {
  Ledger& l = ledger();
  const BusyGuard busy;
  l.entries.emplace_back(&c, delta);
}

void attempt_ledger_open() {
  Ledger& l = ledger();
  const BusyGuard busy;
  if (detail::t_attempt_open) base::panic("attempt ledger: an attempt is already open on this thread (attempts never nest)");
  detail::t_attempt_open = true;
  l.entries.clear();
}

void attempt_ledger_commit() {
  Ledger& l = ledger();
  const BusyGuard busy;
  // With no attempt open the list is empty, so a commit then adds nothing and does not panic.
  detail::t_attempt_open = false;
  // Adds directly, not through counter_bump, so nothing re-enters the ledger under the guard. The
  // adds are separate, so a concurrent report may see only part of an attempt.
  for (const auto& [counter, delta] : l.entries) counter->fetch_add(delta, std::memory_order_relaxed);
  l.entries.clear();
}

void attempt_ledger_close() {
  Ledger& l = ledger();
  const BusyGuard busy;
  detail::t_attempt_open = false;
  l.entries.clear();
}

// ---------------------------------------------------------------------------
// The wire registry

std::span<const CounterSection> counter_registry() { return kRegistry; }

std::vector<std::string> registry_faults(std::span<const CounterSection> registry) {
  std::vector<std::string> faults;
  for (size_t i = 0; i < registry.size(); ++i) {
    const CounterSection& a = registry[i];
    if (a.width == 0) {
      faults.push_back("block " + std::string(a.name) + " at " + std::to_string(a.first) + " has width 0");
    }
    // Compares every pair, so neighbours and distant blocks are both caught; three blocks sharing
    // a name give three faults.
    for (size_t j = i + 1; j < registry.size(); ++j) {
      const CounterSection& b = registry[j];
      if (b.first == a.first) {
        faults.push_back("COLLISION: blocks " + std::string(a.name) + " and " + std::string(b.name) +
                         " both start at wire " + std::to_string(a.first));
      }
      if (b.name == a.name) faults.push_back("DUPLICATE NAME: " + std::string(a.name) + " appears twice");
    }
  }
  // The wire position expected for the next block. An empty registry leaves it at 0, which the
  // final length check reports.
  uint64_t p = 0;
  for (const CounterSection& s : registry) {
    if (p != s.first) {
      const bool gap = p < s.first;
      faults.push_back("block " + std::string(s.name) + " starts at " + std::to_string(s.first) +
                       " but the wire is at " + std::to_string(p) + " (a " + (gap ? "GAP" : "OVERLAP") +
                       " of " + std::to_string(gap ? s.first - p : p - s.first) + ")");
    }
    // Resumes from the declared start, not the expected one, so one misplaced block is not
    // reported again for each block after it. If 22 is expected and a block of width 8 starts at
    // 24, that is a GAP of 2 and the next block is expected at 32.
    p = s.first + s.width;
  }
  if (p != WIRE_LEN) {
    faults.push_back("blocks sum to " + std::to_string(p) + " but WIRE_LEN says " + std::to_string(WIRE_LEN));
  }
  return faults;
}

std::vector<uint64_t> conveyor_wire(std::span<const CounterSection> registry) {
  // Checked before any block is read, and all faults go into a single panic message.
  const auto faults = registry_faults(registry);
  if (!faults.empty()) {
    std::string joined;
    for (const auto& f : faults) joined += (joined.empty() ? "" : "; ") + f;
    base::panic(registry_fault_text(joined));
  }
  std::vector<uint64_t> wire;
  wire.reserve(WIRE_LEN);
  for (const CounterSection& s : registry) {
    const std::vector<uint64_t> values = s.take_values();
    // Compares the hand-written width with what the block really yields, for instance after a
    // CounterBlock was resized without its registry row.
    if (values.size() != s.width) {
      base::panic(registry_fault_text("block " + std::string(s.name) + " produced " + std::to_string(values.size()) +
                                " u64 but the registry says " + std::to_string(s.width)));
    }
    if (wire.size() != s.first) {
      base::panic(registry_fault_text("block " + std::string(s.name) + " was placed at " + std::to_string(wire.size()) +
                                " but the registry says " + std::to_string(s.first)));
    }
    wire.insert(wire.end(), values.begin(), values.end());
  }
  return wire;
}

void set_pool_counter_source(const PoolCounterSource* source) {
  g_pool_source.store(source, std::memory_order_release);
}

void set_belt_counter_source(const BeltCounterSource* source) {
  g_belt_source.store(source, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Write-window counters and per-disk read bytes

void write_window_note_queued(uint64_t k) {
  counter_max(write_window_counters[0], k);
  // Buckets double in size: 0 and 1 go to bucket 0, 2 and 3 to 1, 4 to 7 to 2, and 64 upwards to
  // 6. So k = 5 has bit width 3, bucket 2, and lands in slot 3. Without the k < 2 case, 0 would
  // wrap on the subtraction and end in the top bucket.
  const uint64_t bucket = k < 2 ? 0 : std::min<uint64_t>(std::bit_width(k) - 1, 6);
  write_window_counters[1 + bucket].fetch_add(1, std::memory_order_relaxed);
}

void write_window_note_append(uint64_t ns) {
  // Slot 8 sums the time and slot 9 counts the calls, giving a mean per window. A take between the
  // two adds splits one call across two windows.
  write_window_counters[8].fetch_add(ns, std::memory_order_relaxed);
  write_window_counters[9].fetch_add(1, std::memory_order_relaxed);
}

void write_window_note_multi_append(uint64_t ns) {
  write_window_counters[10].fetch_add(ns, std::memory_order_relaxed);
  write_window_counters[11].fetch_add(1, std::memory_order_relaxed);
}

std::array<uint64_t, kWriteWindowCounters> write_window_take() {
  std::array<uint64_t, kWriteWindowCounters> out{};
  // The exchange reads and zeroes in one step, so a concurrent add falls into this window or the
  // next and is not lost, as it could be between a load and a store.
  for (size_t i = 0; i < out.size(); ++i) out[i] = write_window_counters[i].exchange(0, std::memory_order_relaxed);
  return out;
}

std::array<uint64_t, kDiskSlots> disk_read_bytes_snapshot() {
  std::array<uint64_t, kDiskSlots> out{};
  // A slot is the file key modulo 16, so shards whose keys differ by a multiple of 16, such as 3
  // and 19, share one total.
  for (size_t i = 0; i < out.size(); ++i) out[i] = disk_read_bytes[i].load(std::memory_order_relaxed);
  return out;
}

}  // namespace orvane_engine::runtime
