/*
 * Runs the steps of a forward session, either one call per stage or a whole pass in step_run. A
 * step takes the state lock, then the lend lock if it reads lent grids, and holds the window lock
 * just long enough to copy the window. It builds checked weight views that live for the step, runs
 * the stage on the state, and sends an exchange answer through the session's window if one is set.
 * A begin, a run from layer 0 or an adopted state must come before the other stages. Closing drops
 * the state first and the leases after it.
 */
#include "moe_compute/src/forward/session.hpp"

#include "moe_compute/src/forward/mixer.hpp"
#include "moe_compute/src/forward/mlp_half.hpp"
#include "moe_compute/src/forward/row_jobs.hpp"
#include "moe_compute/src/kernels/gemm_tile.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::forward {

namespace {

constexpr const char* kLockPoisoned = "fwd: the session was poisoned by an earlier panic";
constexpr const char* kLendPoisoned = "fwd: the session's lend was poisoned by an earlier panic";
constexpr const char* kClosed = "fwd_order: the session is closed";

// The checked, name-sorted views of a step and the run tables they point
// into; lives for the step.
struct StepViews {
  kernels::StepGridBytes lent_bytes;
  std::vector<kernels::GridView> views;
};

// Lent grids join the call's own views before the check, so both kinds pass the same test and the
// reader sees one list. A null lend means the step reads only the views of its call.
base::Result<StepViews> step_views(std::vector<kernels::GridView> own, const LendState* lend) {
  StepViews sv;
  if (lend && !lend->grids.empty()) {
    auto b = kernels::step_grid_bytes(lend->grids);
    if (!b.ok()) return base::error(b.take_error());
    // The views are built from the tables held in sv, because b ends with this block.
    sv.lent_bytes = std::move(b).value();
    for (kernels::GridView& v : kernels::step_grid_views(lend->grids, sv.lent_bytes)) own.push_back(std::move(v));
  }
  auto checked = kernels::grid_views_check(std::move(own));
  if (!checked.ok()) return base::error(checked.take_error());
  sv.views = std::move(checked).value();
  return sv;
}

// Runs body(state) under the state lock, or answers the lock's refusals.
template <class T, class F>
base::Result<T> under_state(FwdSession& fs, F&& body) {
  // The guard is taken even after a panic under the lock, so the poisoning comes back as an error
  // the caller can read.
  base::MutexGuard g(fs.state_lock, base::even_poisoned);
  if (g.was_poisoned()) return base::error(kLockPoisoned);
  // session_close sets the flag under this same lock, so a body that has started cannot have the
  // session closed beneath it.
  if (fs.closed.load(std::memory_order_acquire)) return base::error(kClosed);
  // The body gets the optional itself: begin has to fill it, and the other steps test it to see
  // whether begin has run.
  return body(fs.state);
}

// The layer, experts and resume steps read the session's lent grids too,
// under the lend lock, held to the end of the step.
template <class T, class F>
base::Result<T> under_lend(FwdSession& fs, F&& body) {
  // This lock comes second, after the state lock. A path that took them the other way round could
  // deadlock with a running step. Holding it over the body keeps release_all from ending a lease
  // while the step's views still point to its grid.
  base::MutexGuard g(fs.lend_lock, base::even_poisoned);
  if (g.was_poisoned()) return base::error(kLendPoisoned);
  return body(fs.lend);
}

constexpr const char* kWindowPoisoned = "fwd: the session's window was poisoned by an earlier panic";

// One maker for the whole process, null until window_ops_install. The release store there pairs
// with the acquire load in ops_of, so a step that sees the maker also sees what was set up before
// it.
std::atomic<WindowOpsMaker> g_window_ops{nullptr};

// The session's window, copied under its lock.
base::Result<SessionWindow> session_window(FwdSession& fs) {
  // The lock covers the copy and not the exchange, so session_window_set need not wait for a
  // running step. That step goes on with the window it copied.
  base::MutexGuard g(fs.window_lock, base::even_poisoned);
  if (g.was_poisoned()) return base::error(kWindowPoisoned);
  return fs.window;
}

// Without an installed maker the fallback still reports the session's own rank count, so the width
// check in fwd_run_stage_loop passes and the error appears at the first exchange that is
// attempted.
TpWindowOps ops_of(const SessionWindow& w, FwdSession& fs) {
  WindowOpsMaker m = g_window_ops.load(std::memory_order_acquire);
  if (m) return m(w, fs);
  TpWindowOps ops;
  ops.ranks = [n = fs.size] { return n; };
  ops.exchange = [](ExchangeKind k, uint64_t layer, std::span<const float>,
                    const std::vector<uint64_t>&) -> base::Result<Parts> {
    return base::error("EXCHANGE_RED " + exchange_kind_text(k, layer) + ": no TP window transport is installed");
  };
  return ops;
}

// A step's exchange through the session's window, when it holds one.
base::Result<StepAnswer> step_window_exchange(kernels::fan::Fan& fan, FwdSession& fs, SessionState& s,
                                              base::Result<StepAnswer> a, const kernels::WeightReader& reader) {
  if (!a.ok() || a.value().tag != StepAnswer::Tag::Exchange) return a;
  auto w = session_window(fs);
  if (!w.ok()) return base::error(w.take_error());
  // With no window the exchange goes back to the caller, who gathers the ranks' parts and returns
  // them through step_resume.
  if (!w.value().present) return a;
  return tp_exchange_step(fan, s, std::move(a).value(), reader, ops_of(w.value(), fs));
}

// The finish, with the head's exchange through the window ops.
base::Result<FinishAnswer> finish_through(kernels::fan::Fan& fan, SessionState& s, const kernels::WeightReader& reader,
                                          const Pick& pick, const TpWindowOps& ops) {
  // The first call may answer with an exchange instead of a result. The exchange is then run
  // against the state, and the same pick is asked again. One round is allowed: a second exchange
  // is an error, so this cannot loop.
  auto f = finish_pick(fan, s, reader, pick);
  if (!f.ok() || f.value().kind != FinishAnswer::Kind::Exchange) return f;
  // Copied before the move below, since the message about a second exchange still needs its kind
  // and layer.
  const StepAnswer ex = f.value().exchange;
  auto a = tp_exchange_step(fan, s, std::move(f.value().exchange), reader, ops);
  if (!a.ok()) return base::error(a.take_error());
  if (!a.value().is_done()) {
    return base::error("fwd_run: the head's window answered " + step_answer_text(a.value()));
  }
  auto g = finish_pick(fan, s, reader, pick);
  if (g.ok() && g.value().kind == FinishAnswer::Kind::Exchange) {
    return base::error("fwd_run: a second " + exchange_kind_text(ex.kind, ex.layer) +
                       " exchange after the head's window is not a value");
  }
  return g;
}

}  // namespace

void window_ops_install(WindowOpsMaker maker) { g_window_ops.store(maker, std::memory_order_release); }

// Handle 0 clears the window: it is stored with present false, and later steps hand their
// exchanges back to the caller. The deadline is checked in that case too, so a clearing call must
// also pass a non-zero one.
base::Status session_window_set(FwdSession& fs, uint64_t handle, uint64_t frame_session, uint32_t deadline_ms) {
  if (handle != 0 && fs.size == 1) return base::error("fwd_invalid: a TP window for a session of one rank");
  if (deadline_ms == 0) return base::error("fwd_invalid: a TP window with a 0 ms deadline");
  base::MutexGuard g(fs.window_lock, base::even_poisoned);
  if (g.was_poisoned()) return base::error(kWindowPoisoned);
  fs.window = SessionWindow{handle != 0, handle, frame_session, deadline_ms};
  return base::ok_status();
}

uint64_t LendState::release_all() {
  // The grid views go first because they rest on the leases. The lease list is moved out and
  // emptied before any release function runs, so a second call finds nothing and returns 0. The
  // count includes leases without a release function. No lock is taken here: the caller holds
  // lend_lock or, like the destructor, is the last user.
  grids.clear();
  const uint64_t n = leases.size();
  std::vector<std::pair<kernels::GridReleaseFn, void*>> taken = std::move(leases);
  leases.clear();
  for (auto& [release, lease] : taken) {
    if (release) release(lease);
  }
  return n;
}

FwdSession::FwdSession(std::shared_ptr<const spec::FwdSpec> s, uint64_t t, uint64_t r, uint64_t n)
    : spec(std::move(s)), texts(t), rank(r), size(n) {}

// Covers a session that was never closed. After session_close the list is already empty and this
// does nothing.
FwdSession::~FwdSession() {
  lend.release_all();
}

base::Result<StepAnswer> step_begin(kernels::fan::Fan& fan, FwdSession& fs, const Texts& texts, std::vector<kernels::GridView> views) {
  if (texts.size() != fs.texts) {
    return base::error("fwd_invalid: " + n2s(texts.size()) + " texts for a session of " + n2s(fs.texts));
  }
  return under_state<StepAnswer>(fs, [&](std::optional<SessionState>& st) -> base::Result<StepAnswer> {
    if (st) return base::error("fwd_order: begin twice");
    auto sv = step_views(std::move(views), nullptr);
    if (!sv.ok()) return base::error(sv.take_error());
    kernels::GridCells reader(sv.value().views);
    auto b = session_begin(fan, fs.spec, texts, reader, fs.rank, fs.size);
    if (!b.ok()) return base::error(b.take_error());
    // The state is stored only when session_begin succeeds, so a failed begin can be tried again.
    // It is stored before the exchange, which works on it. If the exchange then fails, the state
    // stays and another begin is refused.
    st = std::move(b.value().state);
    return step_window_exchange(fan, fs, *st, std::move(b.value().answer), reader);
  });
}

base::Result<StepAnswer> step_continue(kernels::fan::Fan& fan, FwdSession& fs, const Texts& texts,
                                       std::vector<kernels::GridView> views) {
  return under_state<StepAnswer>(fs, [&](std::optional<SessionState>& st) -> base::Result<StepAnswer> {
    if (!st) return base::error("fwd_order: continue before begin");
    if (texts.size() != fs.texts) {
      return base::error("fwd_invalid: " + n2s(texts.size()) + " texts for a session of " + n2s(fs.texts));
    }
    auto sv = step_views(std::move(views), nullptr);
    if (!sv.ok()) return base::error(sv.take_error());
    kernels::GridCells reader(sv.value().views);
    return step_window_exchange(fan, fs, *st, session_continue(fan, *st, texts, fs.texts, reader), reader);
  });
}

base::Result<StepAnswer> step_layer(kernels::fan::Fan& fan, FwdSession& fs, uint64_t layer, std::vector<kernels::GridView> views) {
  return under_state<StepAnswer>(fs, [&](std::optional<SessionState>& st) -> base::Result<StepAnswer> {
    if (!st) return base::error("fwd_order: layer before begin");
    return under_lend<StepAnswer>(fs, [&](LendState& lend) -> base::Result<StepAnswer> {
      auto sv = step_views(std::move(views), &lend);
      if (!sv.ok()) return base::error(sv.take_error());
      kernels::GridCells reader(sv.value().views);
      return step_window_exchange(fan, fs, *st, layer_mixer_step(fan, *st, layer, reader), reader);
    });
  });
}

// The second half of a layer whose step_layer answered Need. The caller brings the named weights
// as views of this call or lends them beforehand.
base::Result<StepAnswer> step_experts(kernels::fan::Fan& fan, FwdSession& fs, uint64_t layer, std::vector<kernels::GridView> views) {
  return under_state<StepAnswer>(fs, [&](std::optional<SessionState>& st) -> base::Result<StepAnswer> {
    if (!st) return base::error("fwd_order: experts before begin");
    return under_lend<StepAnswer>(fs, [&](LendState& lend) -> base::Result<StepAnswer> {
      auto sv = step_views(std::move(views), &lend);
      if (!sv.ok()) return base::error(sv.take_error());
      kernels::GridCells reader(sv.value().views);
      return step_window_exchange(fan, fs, *st, fwd_experts_step(fan, *st, layer, reader), reader);
    });
  });
}

// For a caller that carries exchanges itself: parts answers the exchange named by the last step.
// The resumed stage may ask for another exchange, which again goes through the window if one is
// set and otherwise back to the caller.
base::Result<StepAnswer> step_resume(kernels::fan::Fan& fan, FwdSession& fs, ExchangeKind kind, uint64_t layer, Parts parts,
                                     std::vector<kernels::GridView> views) {
  return under_state<StepAnswer>(fs, [&](std::optional<SessionState>& st) -> base::Result<StepAnswer> {
    if (!st) return base::error("fwd_order: resume before begin");
    return under_lend<StepAnswer>(fs, [&](LendState& lend) -> base::Result<StepAnswer> {
      auto sv = step_views(std::move(views), &lend);
      if (!sv.ok()) return base::error(sv.take_error());
      kernels::GridCells reader(sv.value().views);
      return step_window_exchange(fan, fs, *st, fwd_resume_step(fan, *st, kind, layer, std::move(parts), reader),
                                  reader);
    });
  });
}

base::Result<std::vector<uint64_t>> step_part_lens(FwdSession& fs) {
  return under_state<std::vector<uint64_t>>(
      fs, [&](std::optional<SessionState>& st) -> base::Result<std::vector<uint64_t>> {
        if (!st) return base::error("fwd_order: part lengths before begin");
        auto f = pending_exchange_parts(*st);
        if (!f.ok()) return f;
        // The pending lengths are counted in floats and the answer is in bytes, so a part of 256
        // floats is reported as 1024.
        for (uint64_t& v : f.value()) v *= 4;
        return f;
      });
}

base::Result<FinishAnswer> step_finish(kernels::fan::Fan& fan, FwdSession& fs, std::vector<kernels::GridView> views, const Pick& pick) {
  return under_state<FinishAnswer>(fs, [&](std::optional<SessionState>& st) -> base::Result<FinishAnswer> {
    if (!st) return base::error("fwd_order: finish before begin");
    auto sv = step_views(std::move(views), nullptr);
    if (!sv.ok()) return base::error(sv.take_error());
    kernels::GridCells reader(sv.value().views);
    auto w = session_window(fs);
    if (!w.ok()) return base::error(w.take_error());
    if (w.value().present && fs.size > 1) return finish_through(fan, *st, reader, pick, ops_of(w.value(), fs));
    return finish_pick(fan, *st, reader, pick);
  });
}

// Runs the layers from start on and stops at the first whose experts the reader does not hold.
// With 4 layers, start 0 and experts lacking at layer 2, the outcome is {false, 2, need}: layers 0
// and 1 are finished, and layer 2 has run its mixer and still awaits its experts step. A start
// equal to the layer count runs no layer.
base::Result<LoopOutcome> fwd_run_stage_loop(kernels::fan::Fan& fan, SessionState& s, uint64_t start,
                                             const kernels::WeightReader& reader, const TpWindowOps& ops) {
  // Exchange parts are framed per rank, so the window and the session must agree on how many ranks
  // there are.
  if (const uint64_t w = ops.ranks(); w != s.size) {
    return base::error("fwd_run_tp: a session of rank " + n2s(s.rank) + " of " + n2s(s.size) + " through a window of " +
                       n2s(w) + " ranks");
  }
  const uint64_t L = s.spec->layers.size();
  for (uint64_t l = start; l < L; ++l) {
    auto m = layer_mixer_step(fan, s, l, reader);
    if (!m.ok()) return base::error(m.take_error());
    auto a = tp_exchange_step(fan, s, std::move(m).value(), reader, ops);
    if (!a.ok()) return base::error(a.take_error());
    if (a.value().tag == StepAnswer::Tag::Done) continue;
    if (a.value().tag == StepAnswer::Tag::Need) {
      // Tested before the experts step, so the layer is left waiting and can go on once the
      // weights are there.
      if (!need_held(reader, a.value().need)) return LoopOutcome{false, l, std::move(a.value().need)};
      auto x = fwd_experts_step(fan, s, l, reader);
      if (!x.ok()) return base::error(x.take_error());
      auto e = tp_exchange_step(fan, s, std::move(x).value(), reader, ops);
      if (!e.ok()) return base::error(e.take_error());
      // The experts step already had all it needed, so anything but Done, including another Need,
      // ends the run.
      if (e.value().tag != StepAnswer::Tag::Done) {
        return base::error("fwd_run: layer " + n2s(l) + "'s experts answered " + step_answer_text(e.value()) +
                           " after their windows");
      }
      continue;
    }
    // Done and Need are dealt with above, so what is left is an exchange that its windows did not
    // settle.
    return base::error("fwd_run: layer " + n2s(l) + " still answered the " +
                       exchange_kind_text(a.value().kind, a.value().layer) + " exchange after its windows");
  }
  return LoopOutcome{};
}

base::Result<RunAnswer> step_run(kernels::fan::Fan& fan, FwdSession& fs, const Texts& texts, uint64_t start,
                                 std::vector<kernels::GridView> views, const Pick& pick) {
  if (fs.spec->ngram_ple) {
    return base::error("fwd_run_fed: this model's n-gram rows depend on the tokens: the stage loop serves it");
  }
  auto win = session_window(fs);
  if (!win.ok()) return base::error(win.take_error());
  // A run has no caller between its stages to carry parts by hand, so several ranks need a window
  // from the start.
  if (fs.size != 1 && !win.value().present) {
    return base::error("fwd_run_tp: rank " + n2s(fs.rank) + " of " + n2s(fs.size) +
                       " has no TP window (fwd_window/4 after the links are up): the stage loop serves it");
  }
  const TpWindowOps ops = win.value().present ? ops_of(win.value(), fs) : no_window_ops();
  // A run does not read the session's lent grids: experts lent earlier do not count as held here,
  // and the loop answers Need for them unless this call's views bring them.
  auto sv = step_views(std::move(views), nullptr);
  if (!sv.ok()) return base::error(sv.take_error());
  kernels::GridCells reader(sv.value().views);
  return under_state<RunAnswer>(fs, [&](std::optional<SessionState>& st) -> base::Result<RunAnswer> {
    // Only a run from layer 0 feeds tokens. A later start goes on with the pass already in the
    // state and ignores texts.
    if (start == 0) {
      if (texts.size() != fs.texts) {
        return base::error("fwd_invalid: " + n2s(texts.size()) + " texts for a session of " + n2s(fs.texts));
      }
      // A starting value only, since both branches below replace it.
      base::Result<StepAnswer> a = StepAnswer::done();
      // An existing state means the texts are appended to what the session has fed, so the same
      // call serves the first pass and later ones.
      if (st) {
        a = session_continue(fan, *st, texts, fs.texts, reader);
      } else {
        auto b = session_begin(fan, fs.spec, texts, reader, fs.rank, fs.size);
        if (!b.ok()) return base::error(b.take_error());
        st = std::move(b.value().state);
        a = std::move(b.value().answer);
      }
      if (!a.ok()) return base::error(a.take_error());
      a = tp_exchange_step(fan, *st, std::move(a).value(), reader, ops);
      if (!a.ok()) return base::error(a.take_error());
      if (!a.value().is_done()) {
        return base::error("fwd_run: the begin answered " + step_answer_text(a.value()) + " after its windows");
      }
    } else if (!st) {
      return base::error("fwd_order: fwd_run from a later layer before begin");
    }
    auto loop = fwd_run_stage_loop(fan, *st, start, reader, ops);
    if (!loop.ok()) return base::error(loop.take_error());
    RunAnswer out;
    // The finish is skipped and the state kept. The caller can run step_experts for this layer and
    // then start again at the one after it.
    if (!loop.value().all_done) {
      out.need = true;
      out.layer = loop.value().layer;
      out.entries = std::move(loop.value().entries);
      return out;
    }
    auto f = win.value().present && fs.size > 1 ? finish_through(fan, *st, reader, pick, ops)
                                                : finish_pick(fan, *st, reader, pick);
    if (!f.ok()) return base::error(f.take_error());
    out.finish = std::move(f).value();
    return out;
  });
}

base::Result<std::shared_ptr<const Prefix>> step_snapshot(FwdSession& fs, uint64_t text) {
  return under_state<std::shared_ptr<const Prefix>>(
      fs, [&](std::optional<SessionState>& st) -> base::Result<std::shared_ptr<const Prefix>> {
        if (!st) return base::error("fwd_order: snapshot before begin");
        return session_snapshot(*st, text);
      });
}

// Text k continues from prefixes[k], which must not be null. One snapshot may be listed several
// times, and those texts then share its bases. An empty list is refused as a session of 0 texts,
// and one refused install drops the whole state.
base::Result<SessionState> prefix_session_state(std::shared_ptr<const spec::FwdSpec> spec,
                                                const std::vector<std::shared_ptr<const Prefix>>& prefixes,
                                                uint64_t rank, uint64_t size) {
  auto st = session_from_prefixes(std::move(spec), prefixes.size(), rank, size);
  if (!st.ok()) return st;
  for (uint64_t k = 0; k < prefixes.size(); ++k) {
    if (auto r = prefix_install(st.value(), k, *prefixes[k]); !r.ok()) return base::error(r.error());
  }
  return st;
}

// Gives the session a ready state, such as one from prefix_session_state, so its next tokens go in
// through step_continue and not step_begin. Whatever state was there is replaced. Nothing is
// compared with fs, so spec, text count, rank and size must already match.
void session_state_adopt(FwdSession& fs, SessionState state) {
  base::MutexGuard g(fs.state_lock, base::even_poisoned);
  fs.state = std::move(state);
}

base::Result<LendAnswer> step_lend(FwdSession& fs, uint64_t set, const std::vector<LendItem>& items, uint64_t budget) {
  const kernels::GridLendEntry pair = kernels::grid_lend_entry();
  if (pair.lend == nullptr || pair.release == nullptr) return base::error(kGridLendNotInstalled);
  // Tested ahead of under_state so that a closed session gets the same answer as one that has not
  // begun.
  if (fs.closed.load(std::memory_order_acquire)) return base::error("fwd_order: lend before begin");
  return under_state<LendAnswer>(fs, [&](std::optional<SessionState>& st) -> base::Result<LendAnswer> {
    if (!st) return base::error("fwd_order: lend before begin");
    // All items are looked at before the first is lent, so one bad item leaves the lend state
    // untouched.
    for (const LendItem& it : items) {
      if (!it.refusal.empty()) return base::error(it.refusal);
    }
    return under_lend<LendAnswer>(fs, [&](LendState& lend) -> base::Result<LendAnswer> {
      auto r = lend_session_runs(lend, pair, set, items, budget);
      LendAnswer a;
      if (!r.ok()) {
        // A refused lend is a value with its text, not an error, so the caller can tell it from a
        // call out of order or a poisoned lock.
        a.refused = true;
        a.text = r.take_error();
        return a;
      }
      a.grids = r.value().first;
      a.bytes = r.value().second;
      return a;
    });
  });
}

base::Result<uint64_t> step_unlend(FwdSession& fs) {
  // Taken directly and not through under_state, whose closed check would refuse a closed session.
  // Waiting for this lock also lets a running step finish with its grids first.
  base::MutexGuard g(fs.state_lock, base::even_poisoned);
  if (g.was_poisoned()) return base::error(kLockPoisoned);
  return under_lend<uint64_t>(fs, [&](LendState& lend) -> base::Result<uint64_t> { return lend.release_all(); });
}

bool session_close(FwdSession& fs) {
  bool was = false;
  std::optional<SessionState> taken;
  {
    base::MutexGuard g(fs.state_lock, base::even_poisoned);
    was = fs.closed.exchange(true, std::memory_order_acq_rel);
    // Moved out under the lock and destroyed after it, so freeing the caches does not hold up
    // other callers. A moved-from optional still counts as filled, hence the reset.
    taken = std::move(fs.state);
    fs.state.reset();
  }
  taken.reset();
  {
    // Poisoning is ignored so that the leases are released in any case. No new lend can slip in
    // between the two locks, because step_lend tests the closed flag under the state lock.
    base::MutexGuard g(fs.lend_lock, base::even_poisoned);
    fs.lend.release_all();
  }
  // True for the call that closed the session, false for any later one.
  return !was;
}

std::vector<std::pair<std::string, uint64_t>> session_timing(FwdSession& fs) {
  const kernels::KernelCounters& k = kernels::KernelCounters::instance();
  auto v = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  // These counters belong to the process, so they add up the work of all its sessions. The relaxed
  // loads may catch them at slightly different moments. The entry with the fixed value 1 carries
  // its information in its name.
  const std::vector<std::pair<std::string, uint64_t>> counters = {
      {"fused_fans", v(k.fused_fans)},
      {"fused_matrices", v(k.fused_matrices)},
      {"kernel_tile_calls", v(k.kernel_tile_calls)},
      {"kernel_f32widen_calls", v(k.kernel_f32widen_calls)},
      {"kernel_tile: tile-fma/kc1024", 1},
      {"mx_stage_simd_calls", v(k.mx_stage_simd_calls)},
      {"mx_stage_scalar_calls", v(k.mx_stage_scalar_calls)},
      {"mx_tile_calls", v(k.mx_tile_calls)}};
  std::vector<std::pair<std::string, uint64_t>> out;
  {
    base::MutexGuard g(fs.state_lock, base::even_poisoned);
    // Without a readable state the list is empty: the process counters are left out as well.
    if (g.was_poisoned() || !fs.state) return out;
    out = fs.state->stage_times;
    for (const auto& [name, bytes] : fs.state->stage_bytes) out.emplace_back("bytes: " + name, bytes);
  }
  out.insert(out.end(), counters.begin(), counters.end());
  return out;
}

}  // namespace moe_compute::forward
