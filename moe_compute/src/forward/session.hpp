// One forward session: the model spec it runs, its texts and tensor-parallel
// rank, and behind three poison-marked locks its step state, what it borrowed
// from the engine, and its tensor-parallel window. The step entries below
// take the locks in the one order (state, then lend), check the step order,
// build the step's weight reader and run the step. This is the forward
// room's front: the NIF entries call it; the room stands on the kernels and
// the spec, never on the Gemma cell path beside it.
//
// Thread-safety: any number of threads may call at once; the state lock
// serialises the steps of one session. A panic inside a step leaves the lock
// it held marked, and every later step is refused with the lock's text;
// close still takes the state out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/poison_lock.hpp"
#include "base/src/result.hpp"
#include "moe_compute/src/forward/begin.hpp"
#include "moe_compute/src/forward/exchange.hpp"
#include "moe_compute/src/forward/finish.hpp"
#include "moe_compute/src/forward/lend.hpp"
#include "moe_compute/src/forward/prefix.hpp"
#include "moe_compute/src/forward/session_state.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/grid.hpp"
#include "moe_compute/src/kernels/lend.hpp"

namespace moe_compute::forward {

struct SessionWindow {
  bool present = false;
  uint64_t handle = 0, frame_session = 0;
  uint32_t deadline_ms = 0;
};

// What the session borrowed: the leases in the order they were made, and
// the lent tensors.
struct LendState {
  std::vector<std::pair<kernels::GridReleaseFn, void*>> leases;
  std::vector<kernels::LentGrid> grids;
  // Drops the records, then calls every release once, in order.
  uint64_t release_all();
};

class FwdSession {
 public:
  FwdSession(std::shared_ptr<const spec::FwdSpec> spec, uint64_t texts, uint64_t rank, uint64_t size);
  ~FwdSession();
  FwdSession(const FwdSession&) = delete;
  FwdSession& operator=(const FwdSession&) = delete;

  const std::shared_ptr<const spec::FwdSpec> spec;
  const uint64_t texts, rank, size;

  base::PoisonMutex state_lock{"fwd session state"};
  std::optional<SessionState> state;  // GUARDED_BY(state_lock)
  base::PoisonMutex lend_lock{"fwd session lend"};
  LendState lend;  // GUARDED_BY(lend_lock)
  base::PoisonMutex window_lock{"fwd session window"};
  SessionWindow window;  // GUARDED_BY(window_lock)
  std::atomic<uint64_t> exchange_seq{0};
  std::atomic<bool> closed{false};
};

// The window operations of an attached window, made by the library that
// owns the link (it alone looks at the window's handle). Installed once at
// load; without one an attached window refuses every exchange.
using WindowOpsMaker = TpWindowOps (*)(const SessionWindow& window, FwdSession& fs);
void window_ops_install(WindowOpsMaker maker);

// fwd_window/4: attach (handle != 0) or detach a window.
base::Status session_window_set(FwdSession& fs, uint64_t handle, uint64_t frame_session, uint32_t deadline_ms);

// ---- Step entries ---------------------------------------------------------------

// views: the step's own decoded grid terms, not yet checked.
// fwd_begin/3: Done answers the step's row count.
base::Result<StepAnswer> step_begin(kernels::fan::Fan& fan, FwdSession& fs, const Texts& texts, std::vector<kernels::GridView> views);
base::Result<StepAnswer> step_continue(kernels::fan::Fan& fan, FwdSession& fs, const Texts& texts,
                                       std::vector<kernels::GridView> views);
base::Result<StepAnswer> step_layer(kernels::fan::Fan& fan, FwdSession& fs, uint64_t layer, std::vector<kernels::GridView> views);
base::Result<StepAnswer> step_experts(kernels::fan::Fan& fan, FwdSession& fs, uint64_t layer, std::vector<kernels::GridView> views);
// fwd_resume/4: the pending exchange resumed with every rank's part.
base::Result<StepAnswer> step_resume(kernels::fan::Fan& fan, FwdSession& fs, ExchangeKind kind, uint64_t layer, Parts parts,
                                     std::vector<kernels::GridView> views);
// fwd_part_lens/1: the bytes of each rank's part of the pending exchange.
base::Result<std::vector<uint64_t>> step_part_lens(FwdSession& fs);
base::Result<FinishAnswer> step_finish(kernels::fan::Fan& fan, FwdSession& fs, std::vector<kernels::GridView> views, const Pick& pick);

// fwd_run/5: the begin or continuation (start layer 0), every layer from
// `start` on with the experts steps whose weights the call holds, then the
// finish; or the layer that needs expert weights the call did not bring.
struct RunAnswer {
  bool need = false;
  uint64_t layer = 0;
  std::vector<NeedEntry> entries;
  FinishAnswer finish;
};
base::Result<RunAnswer> step_run(kernels::fan::Fan& fan, FwdSession& fs, const Texts& texts, uint64_t start,
                                 std::vector<kernels::GridView> views, const Pick& pick);

// The stage loop from `start` over a begun state.
struct LoopOutcome {
  bool all_done = true;
  uint64_t layer = 0;
  std::vector<NeedEntry> entries;
};
base::Result<LoopOutcome> fwd_run_stage_loop(kernels::fan::Fan& fan, SessionState& s, uint64_t start, const kernels::WeightReader& reader,
                                             const TpWindowOps& ops);
inline base::Result<LoopOutcome> fwd_run_stage_loop(kernels::fan::Fan& fan, SessionState& s, uint64_t start,
                                                    const kernels::WeightReader& reader) {
  return fwd_run_stage_loop(fan, s, start, reader, no_window_ops());
}

// fwd_snapshot/2: a prefix of one text (the session is unchanged).
base::Result<std::shared_ptr<const Prefix>> step_snapshot(FwdSession& fs, uint64_t text);

// fwd_session_from_prefixes/3: the begun state of a session whose text k
// continues from prefix k; nothing is made on a refusal.
base::Result<SessionState> prefix_session_state(std::shared_ptr<const spec::FwdSpec> spec,
                                                const std::vector<std::shared_ptr<const Prefix>>& prefixes,
                                                uint64_t rank, uint64_t size);
// Puts a built state into a new session.
void session_state_adopt(FwdSession& fs, SessionState state);

// fwd_lend/4: Done {grids, bytes}; `refused` holds the lend's own refusal.
struct LendAnswer {
  bool refused = false;
  std::string text;
  uint64_t grids = 0, bytes = 0;
};
base::Result<LendAnswer> step_lend(FwdSession& fs, uint64_t set, const std::vector<LendItem>& items, uint64_t budget);
// fwd_unlend/1: the leases given back.
base::Result<uint64_t> step_unlend(FwdSession& fs);

// fwd_close/1: whether this call closed it (false: already closed).
bool session_close(FwdSession& fs);

// fwd_timing/1: the stage times, the "bytes: {}" tallies, then the kernel
// counters; empty for a session not begun, closed, or with a poisoned lock.
std::vector<std::pair<std::string, uint64_t>> session_timing(FwdSession& fs);

}  // namespace moe_compute::forward
