// The node-local walk: a partition walk whose images all live on this node,
// run to its end inside one chain of NIF calls. Before each level on a
// normal scheduler a gate charges the VM's timeslice and judges, from the
// level's frontier and node-wide averages of past levels, whether the level
// fits in what is left of a 1 ms slice touching only belt-resident pages:
// run, yield, too big or cold. Any verdict but run leaves the walk at its
// level for the NIF layer to reschedule.
//
// The clock, the VM's timeslice charge and the belt lookups are hooks, so a
// test can judge levels with a clock and a belt of its own.
//
// Thread-safety: a LocalWalk is used by one call at a time (its owner's
// lock); the node-wide averages are relaxed words that only steer the gate.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_engine/src/walks/walk_state.hpp"

namespace orvane_engine::walks {

enum : uint8_t { kVerdictRun = 0, kVerdictYield = 1, kVerdictBig = 2, kVerdictCold = 3 };

struct GateHooks {
  uint64_t (*now_ns)() = nullptr;
  // The VM's timeslice charge: true when the slice is used up.
  bool (*consume)(void* env, int percent) = nullptr;
  // Whether a page of a store is on the belt (kind 0 rank pages, 1 node pages).
  bool (*resident)(ShardEngine& store, uint8_t kind, uint64_t page) = nullptr;
  uint64_t width = 0;  // 0: the pool width
};
// Monotonic clock, no charge (the NIF installs the VM's), the process belt.
GateHooks default_gate_hooks();

struct GateContext {
  GateHooks hooks;
  void* env = nullptr;
  uint64_t last_charge_ns = 0;
  uint64_t call_start_ns = 0;
};

struct LocalWalk {
  std::unique_ptr<WalkState> walk;
  uint32_t level = 0;
  uint32_t level_limit = 0;
  std::vector<uint64_t> micros;
  uint64_t visited = 0, work = 0;
};

struct LocalAnswer {
  uint64_t visited = 0, work = 0;
  std::vector<uint64_t> level_counts, micros;
  std::array<uint64_t, 7> budget{};
  std::vector<uint64_t> collected;
};

struct DriveOutcome {
  enum Kind { kDone, kStop, kError } kind = kDone;
  uint8_t verdict = kVerdictRun;
  std::optional<uint32_t> level;  // of a failing step
  std::string error;
  LocalAnswer answer;
};

// The drive of one node-local walk kept between the calls of its chain:
// the begin arguments until the walk exists, then the walk.
struct LocalDrive {
  std::optional<WalkArgs> begin;
  bool collect = false;
  uint64_t depth = 0;
  LocalWalk lw;
  uint8_t reason = 255;  // 255: never left the normal scheduler; else 0 big, 1 cold, 2 dirty_mode
  uint32_t moved_level = 0;
  uint32_t yields = 0;
};

// Runs levels until the walk ends, a step fails or the gate (when given)
// stops; a finished walk is finished (its budgets released).
DriveOutcome partition_walk_local_drive(LocalWalk& lw, uint64_t depth, GateContext* gate);

// The gate's verdict for level L, with the work units it judged.
std::pair<uint8_t, uint64_t> local_frontier_step(GateContext& g, WalkState& w, uint32_t level);

// Before a walk begins on a normal scheduler: whether to leave it at once:
// nullopt (stay), kVerdictBig (seeds >= pool width), kVerdictCold (a seed's
// rank-table page not on the belt), or 4 for the dirty mode.
inline constexpr uint8_t kLeaveDirtyMode = 4;
std::optional<uint8_t> local_begin_verdict(const WalkArgs& a, uint32_t mode, const GateHooks& hooks);

// One slice of a drive: begins the walk when it has not begun (leaving the
// normal scheduler first when `check` is on and the mode or the seeds say
// so: DriveOutcome::kStop with verdict kVerdictBig, kVerdictCold or
// kLeaveDirtyMode), then drives it, gated when `check` is on and the mode is
// not open.
DriveOutcome local_slice(LocalDrive& d, bool check, uint32_t mode, GateContext& gate);

// The node-wide counters of the chain: a normal-scheduler slice's CPU and
// wall time; a stop (yield, or a move with its reason); a walk finished
// without leaving the normal scheduler.
void local_note_slice(uint64_t cpu_ns, uint64_t wall_ns);
// Records a stop in the drive: a yield is counted, a move sets the reason and
// the level. Answers the scheduler flags of the continuation (0 normal, 1
// dirty CPU, 2 dirty I/O).
unsigned local_note_stop(LocalDrive& d, uint8_t verdict);
void local_note_finished_normal();

// The node-wide averages (step ns, work units), for tests.
void local_gate_averages_reset();

}  // namespace orvane_engine::walks
